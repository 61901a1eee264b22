// Runs N periods one at a time through the built module, for counting the instructions of
// the driver's own per-period code under callgrind (bench/callgrind.sh): each period the
// simulated cards signal, the period thread wakes and calls the host's buffer switch, and
// the main thread waits until that has returned before the next one.
//
//   plv3_period_cost [--periods N] [--cards C] [--no-time-info]
//
// The host's callbacks have names of their own (benchHost...) so that callgrind can leave
// them out of the count.
#include <condition_variable>
#include <mutex>

#include "bench_driver.h"

namespace {
std::mutex g_mutex;
std::condition_variable g_changed;
uint64_t g_switches = 0;
int32_t g_timeInfo = 1;

void recordSwitch() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_switches;
    g_changed.notify_one();
}
}  // namespace

// Each toggles callgrind's collection on its entry and exit, so neither calls the other.
extern "C" {
__attribute__((noinline)) void benchHostSwitch(int32_t, ASIOBool) { recordSwitch(); }
__attribute__((noinline)) ASIOTime* benchHostSwitchTimeInfo(ASIOTime* params, int32_t, ASIOBool) {
    recordSwitch();
    return params;
}
void benchHostRateChanged(ASIOSampleRate) {}
int32_t benchHostMessage(int32_t selector, int32_t, void*, double*) {
    return selector == kAsioSupportsTimeInfo ? g_timeInfo : selector == kAsioEngineVersion ? 2 : 0;
}
}

int main(int argc, char** argv) {
    const int periods = bench::intOption(argc, argv, "--periods", 10000);
    const int cards = bench::intOption(argc, argv, "--cards", 8);
    g_timeInfo = bench::flagOption(argc, argv, "--no-time-info") ? 0 : 1;

    bench::Module module;
    bench::simulateCards(cards, 64, 48000);
    sim::Simulator::get().takeCounter();  // each tick moves the counter a period on
    ASIOCallbacks table = {&benchHostSwitch, &benchHostRateChanged, &benchHostMessage, &benchHostSwitchTimeInfo};
    IASIO* asio = module.create();
    std::vector<ASIOBufferInfo> infos;
    if (!bench::openEveryChannel(asio, &table, infos) || asio->start() != ASE_OK)
        bench::fail("the driver did not start");
    for (int p = 0; p < periods; ++p) {
        sim::Simulator::get().tick();
        std::unique_lock<std::mutex> lock(g_mutex);
        g_changed.wait(lock, [&] { return g_switches > uint64_t(p); });
    }
    asio->stop();
    asio->disposeBuffers();
    asio->Release();
    std::printf("%d periods, %llu buffer switches (%s)\n", periods, (unsigned long long)g_switches,
                g_timeInfo ? "bufferSwitchTimeInfo" : "bufferSwitch");
    return g_switches == uint64_t(periods) ? 0 : 1;
}
