// Compiled into every program that runs the simulated cards under the thread checker.
//
// A stalled card's DMA goes on while its interrupts stay away, and the driver meanwhile writes
// silence into the input half it hands the host: the processor's writes and the bus master's
// meet in the cards' sample memory with no order between them, as on the real card, where the
// host is told the half is no count of the cards'. There is no C++ ordering to check there.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:AsioDirectSound::silentPeriod\n"; }
#endif
