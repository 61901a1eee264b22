// The one header through which the driver, the simulator and the tools reach the system.
// On Windows it is the toolchain's own system headers; elsewhere it is our Win32 subset,
// implemented over POSIX in platform/posix, so the same driver code builds and runs on Linux.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
#include <mmsystem.h>
#include <objbase.h>
#include <unknwn.h>
#else
#include "posix/win32_posix.h"
#endif
