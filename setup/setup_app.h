#pragma once

#include "winapp.h"

// Starts the uninstaller that matches the system's bitness, then ends.
// It handles no messages of its own.
class CSetupApp : public CWinAppEx {
public:
    BOOL InitInstance() override;
};
