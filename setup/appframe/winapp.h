#pragma once
// The application framework the launcher is built on: one global object of a
// class derived from CWinAppEx, whose InitInstance does the program's work,
// and an entry point that runs it. Only what a windowless program needs.

#include <windows.h>

class CWinAppEx {
public:
    // Registers the object as the program's one application; construct it as
    // a global, so that it exists before the entry point runs.
    CWinAppEx();
    virtual ~CWinAppEx();

    CWinAppEx(const CWinAppEx&) = delete;
    CWinAppEx& operator=(const CWinAppEx&) = delete;

    // The application's start-up work. FALSE ends the program at once.
    virtual BOOL InitInstance();

    // The message loop. It runs until the quit message and returns the
    // program's exit code.
    virtual int Run();

    // Called once on the way out; returns the exit code.
    virtual int ExitInstance();

    static CWinAppEx* current();

protected:
    // The quit message's code, or 0 when none arrived.
    int exitCode = 0;
};
