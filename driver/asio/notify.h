// The period notification: an event the kernel-mode driver signals once per completed
// buffer half, and the time-critical thread that turns each signal into a buffer switch.
#pragma once

#include <win32.h>

#include <cstdint>

extern HANDLE g_notifyEvent;
extern HANDLE g_notifyThread;

HANDLE NotifyStart();
BOOL NotifyStop();
DWORD WINAPI NotifyThreadProc(LPVOID event);

// Wakes the period thread and waits until it has ended, unless called on that thread
// itself (a host may release the driver from inside its callback).
void NotifyJoin();
// Closes the period thread's handle once the thread has nothing more to do with the object.
void NotifyCloseThread();

// The switch time in nanoseconds as two 32-bit words, high word first.
struct NanosecondWords {
    uint32_t hi;
    uint32_t lo;
};
NanosecondWords switchTimeNanoseconds(uint32_t milliseconds);
