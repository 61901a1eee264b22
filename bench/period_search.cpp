// Searches composed episodes for sequences that put the period clock off
// (tests/period_episodes.h): runs N seeded episodes on every core, counts those that end
// wrong, are worse than counting signals or make up periods where none was lost, and prints
// the first counterexamples of each, minimized, as rows for tests/period_episode_rows.h.
//
//   plv3_period_search [--episodes N] [--first SEED] [--show K] [--families K] [--worse 1]
//                      [--list 1] [--trace SEED [--raw 1]]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_driver.h"
#include "period_episodes.h"

int main(int argc, char** argv) {
    const uint64_t episodesToRun = uint64_t(bench::intOption(argc, argv, "--episodes", 1000000));
    const uint64_t first = uint64_t(bench::intOption(argc, argv, "--first", 1));
    const int show = bench::intOption(argc, argv, "--show", 5);
    const size_t listed = size_t(bench::intOption(argc, argv, "--families", 20));
    // --worse 1: list and show only the episodes worse than counting signals.
    const bool onlyWorse = bench::intOption(argc, argv, "--worse", 0) != 0;
    // --list 1: every failing seed and its family, as found (for comparing two clocks).
    const bool list = bench::intOption(argc, argv, "--list", 0) != 0;
    // --trace SEED: every wake-up of that episode, as found and minimized.
    if (const int traced = bench::intOption(argc, argv, "--trace", 0)) {
        // --raw 1: as drawn, not minimized (to compare two clocks on the same episode).
        const episodes::Episode drawn = episodes::random(uint64_t(traced));
        const episodes::Episode e = bench::intOption(argc, argv, "--raw", 0) ? drawn : episodes::minimize(drawn);
        std::printf("%s\n", episodes::row(e).c_str());
        episodes::World(e, stdout).run();
        return 0;
    }
    std::atomic<uint64_t> next{0}, endsWrong{0}, worse{0}, forNothing{0}, wakes{0}, ahead{0};
    std::mutex lock;
    std::vector<episodes::Episode> found;
    // The failures by the primitives their episodes hold, in order, calm left out.
    std::map<std::string, uint64_t> families;
    auto work = [&] {
        for (uint64_t i; (i = next.fetch_add(1)) < episodesToRun;) {
            const episodes::Episode e = episodes::random(first + i);
            const episodes::Outcome o = episodes::run(e);
            wakes += o.wakes;
            ahead += o.clock.ahead > 0;
            endsWrong += o.endsWrong();
            worse += o.worseThanSignals();
            forNothing += o.correctedForNothing();
            if (onlyWorse ? o.worseThanSignals() : o.failed()) {
                std::string family = e.readEarly > 0.0 ? "SlowStart" : "";
                for (const episodes::Segment& g : e.segments)
                    if (g.kind != episodes::Kind::Calm)
                        family += std::string(family.empty() ? "" : " ") + episodes::kindName(g.kind);
                std::lock_guard<std::mutex> guard(lock);
                ++families[family.empty() ? "Calm" : family];
                if (list)
                    std::printf("failing seed %llu%s%s  %s\n", (unsigned long long)e.seed,
                                o.endsWrong() ? " ends-wrong" : "", o.worseThanSignals() ? " worse" : "",
                                family.c_str());
                if (found.size() < size_t(show))
                    found.push_back(e);
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned c = 0; c < cores; ++c)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();
    std::printf("episodes %llu (seeds %llu to %llu), wake-ups %llu\n", (unsigned long long)episodesToRun,
                (unsigned long long)first, (unsigned long long)(first + episodesToRun - 1),
                (unsigned long long)wakes.load());
    std::printf("ending wrong %llu, worse than counting signals %llu, periods made up for nothing %llu, "
                "with a half handed early %llu\n",
                (unsigned long long)endsWrong.load(), (unsigned long long)worse.load(),
                (unsigned long long)forNothing.load(), (unsigned long long)ahead.load());
    std::vector<std::pair<uint64_t, std::string>> byCount;
    for (const auto& f : families)
        byCount.emplace_back(f.second, f.first);
    std::sort(byCount.rbegin(), byCount.rend());
    for (size_t k = 0; k < byCount.size() && k < listed; ++k)
        std::printf("%8llu  %s\n", (unsigned long long)byCount[k].first, byCount[k].second.c_str());
    for (episodes::Episode& e : found) {
        const episodes::Outcome before = episodes::run(e);
        episodes::Episode small = episodes::minimize(e);
        small.name = "seed " + std::to_string(e.seed) + (before.endsWrong() ? ", ends wrong" : "") +
                     (before.worseThanSignals() ? ", worse than signals" : "") +
                     (before.correctedForNothing() ? ", made up for nothing" : "");
        const episodes::Outcome o = episodes::run(small);
        std::printf("%s\n    // clock wrong %llu (ahead %llu, corrections %llu, at the end %llu), signals wrong %llu\n",
                    episodes::row(small).c_str(), (unsigned long long)o.clock.wrong, (unsigned long long)o.clock.ahead,
                    (unsigned long long)o.clock.corrections, (unsigned long long)o.clock.wrongAtEnd,
                    (unsigned long long)o.signals.wrong);
    }
    return endsWrong.load() + worse.load() + forNothing.load() == 0 ? 0 : 1;
}
