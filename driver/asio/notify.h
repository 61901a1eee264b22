// The period notification: an event the kernel-mode driver signals once per completed
// buffer half, and the time-critical thread that turns each signal into a buffer switch.
#pragma once

#include <win32.h>

#include <cstdint>

class AsioDirectSound;
class DriverThread;

extern HANDLE g_notifyEvent;
extern HANDLE g_notifyThread;

// Starts the period thread for `owner` and registers its event through logical card 0.
HANDLE NotifyStart(AsioDirectSound* owner);
// Withdraws the event from the cards. The thread must have been retired before.
BOOL NotifyStop();
DWORD WINAPI NotifyThreadProc(LPVOID thread);

// The live object's period thread, or null.
DriverThread* NotifyPeriodThread();
// Lets go of the period thread: it is woken and waited for (bounded), or, when it is the
// caller or is held inside the host, left to end by itself. A thread held inside the host
// past the bound takes `leftovers` to run as it ends, and the answer is false.
bool NotifyRetire(void (*leftovers)(void*) = nullptr, void* arg = nullptr);
// Withdraws the event from the cards, once the thread is let go of.
BOOL NotifyWithdraw();

// The watch: a thread of ordinary priority that looks at the cards once a second while the
// stream runs (see AsioDirectSound::onWatch), and lets go of it.
bool WatchStart(AsioDirectSound* owner);
DriverThread* WatchThread();
void WatchRetire();

// The switch time in nanoseconds as two 32-bit words, high word first.
struct NanosecondWords {
    uint32_t hi;
    uint32_t lo;
};
NanosecondWords switchTimeNanoseconds(uint32_t milliseconds);
