// Episodes that once put the period clock off, each as the search found and minimized it
// (bench/period_search.cpp prints them in this form), and the sequences an independent review
// found: the unit suite replays every row. Fields: name, frames, rate, counter ticks a second,
// the cards' ppm against the counter, periods between the run request and the counter read
// after it, the calm tail's lateness, the seed of the draws, and the segments.
#pragma once

#include <vector>

#include "period_episodes.h"

namespace episodes {

inline std::vector<Episode> rows() {
    using K = Kind;
    return {
        {"6,750 wake-ups 0.5-0.9 late, then calm", 256, 48000, 1e7, 0, 0, 0.05, 1, {{K::Load, 6750, 0.5, 0.9}}},
        {"the counter read 0.9 of a period after the run request", 256, 48000, 1e7, 0, 0.9, 0.05, 2, {}},
        {"the counter read 0.5 late, 8 cards at 64 frames", 64, 48000, 1e7, 0, 0.5, 0.1, 3, {}},
        {"a rate change whose first wake-up finds its signal pending 0.3 after its half", 256, 48000, 1e7, 0, 0, 0.05,
         4, {{K::Calm, 400, 0.02}, {K::RateChange, 1, 44100}, {K::Overrun, 1, 1, 0.3 * 256 / 44100 * 1e7}}},
        {"cards 500 ppm slow", 256, 48000, 1e7, -500, 0, 0.05, 5, {{K::Calm, 8000, 0.05}}},
        {"cards 1,000 ppm slow", 64, 48000, 1e9, -1000, 0, 0.1, 6, {{K::Calm, 8000, 0.1}}},
        {"cards 1,000 ppm fast", 64, 48000, 1e9, 1000, 0, 0.1, 7, {{K::Calm, 8000, 0.1}}},
        {"the machine sleeps 3 s", 256, 48000, 1e7, 0, 0, 0.05, 8, {{K::Calm, 500, 0.05}, {K::Sleep, 20, 3}}},
        {"wake-ups uniformly 0-0.95 late, 20,000 of them", 64, 48000, 1e7, 0, 0, 0.05, 9, {{K::Load, 20000, 0, 0.95}}},
        {"uniformly 0-0.95 late on cards 1,000 ppm slow", 64, 48000, 1e7, -1000, 0, 0.05, 10,
         {{K::Load, 20000, 0, 0.95}}},
        {"an overrun, then load for long, then calm", 256, 48000, 1e7, 0, 0, 0.05, 11,
         {{K::Calm, 300, 0.05}, {K::Overrun, 1, 3, 2000}, {K::Load, 6750, 0.5, 0.9}}},
        {"callbacks a thousandth of a period too long on fast cards, with overruns", 64, 48000, 1e7, 300, 0, 0.05, 12,
         {{K::Calm, 1000, 0.05}, {K::NearWhole, 3000, 0.001}, {K::Overrun, 1, 3, 0}, {K::NearWhole, 3000, -0.001}}},
        // Under 64-bit Wine with 8 cards, a first card's run request that took 1.9 periods, the
        // cards started at its end, and a first wake-up 1.3 periods after the first half.
        {"a run request of 1.9 periods, the cards started at its end, a late first wake-up", 64, 48000, 1e7, 0, 0,
         0.05, 13, {{K::Load, 1, 1.28, 1.3}, {K::Calm, 300, 0.05}}, 1.9},
        // Then the line ran on time for a hundred periods, sure of nothing but the start's spread,
        // until the simulated cards' clock thread came 3 periods late.
        {"a run request of 1.1 periods, then a late clock thread", 64, 48000, 1e7, 0, 0, 0.05, 14,
         {{K::Calm, 116, 0.1}, {K::LateBurst, 1, 3.3, 1e-6}, {K::Calm, 300, 0.05}}, 1.1},
        // Under 64-bit Wine with one card: a run request of 1.9 periods, the cards started at its
        // end, calm periods, then the cards' clock thread late by two periods, its second signal
        // 0.38 of a period after the first. The start's doubt had outlived a hundred calm
        // periods, and the late second was counted: a half ahead for the rest of the run.
        {"a run request of 1.9 periods, calm, then a held signal and its late second", 64, 48000, 1e7, 0, 0, 0.05,
         1, {{K::Calm, 60, 0.1}, {K::LateBurst, 1, 2.3, 0.38}, {K::Calm, 300, 0.05}}, 1.9},
        // The counter slewed 400 ppm after 500 calm periods, a thousand more, then a stall of half a
        // second: the period fitted from pins that came seldom still held the old crystal's share,
        // and the stall was counted a half short.
        {"a counter slewed 400 ppm, then a stall of half a second", 64, 48000, 1e7, 0, 0, 0.05, 9509,
         {{K::Calm, 500, 0.05}, {K::DriftChange, 1, -401.253513}, {K::Calm, 1000, 0.05}, {K::Stall, 1, 0.538658954}}},
        // The same at 176.4 kHz: a thousand periods after the slew the fit was still 40 ppm short
        // of the new crystal, and over a stall of 1,700 periods the line came 0.1 of a period late
        // against a doubt of half that.
        {"a counter slewed 320 ppm, then a stall of 1,700 periods", 64, 176400, 1e7, 0, 0, 0.05, 2550,
         {{K::Calm, 250, 0.05}, {K::DriftChange, 1, -322.031928}, {K::Calm, 1000, 0.05}, {K::Stall, 1, 0.623424529}}},
        // Load for 4,400 periods, every wake-up a quarter of a period late or more: the pins, all
        // on the load, were taken for the cards' time and the fit started again on them; the line
        // ran 0.68 of a period late, sure of half a period, and a stall of 88 periods that ended
        // beyond that doubt was counted a half short.
        {"load for 4,400 periods, then a stall of an eighth of a second", 256, 176400, 1e9, 0, 0, 0.05, 21000,
         {{K::Calm, 1000, 0.05}, {K::Load, 4426, 0.236042857, 0.836104909}, {K::Stall, 1, 0.125739317}}},
        // Load of a ninth to a third of a period for 947 periods: the pins on it stayed in the fit,
        // which rose towards them with the line, and a stall counted from that line came a half
        // short.
        {"load a ninth to a third of a period late for 947 periods, then a stall", 1024, 176400, 1e9, 0, 0, 0.05,
         8193, {{K::Calm, 1000, 0.05}, {K::Load, 947, 0.114365069, 0.355813796}, {K::Stall, 1, 0.374173575}}},
        // A burst of nine halves whose late signals came spaced, then the cards took a period
        // 3.7 times shorter: the signals still owed were given up after four of the new periods,
        // and the next late one was counted as a period, a half ahead for good.
        {"a burst of late signals, then a rate change to 176.4 kHz", 32, 48000, 3.579545e6, 0, 0, 0.05, 4017,
         {{K::Calm, 32, 0.05}, {K::LateBurst, 1, 9.28050483, 0.26784176}, {K::RateChange, 1, 176400}}},
        // The cards 470 ppm faster from the thousandth period on, then a stall of half a second:
        // a thousand periods after the change the fit's period was still 180 ppm off the cards',
        // and the stall's 720 periods were counted a half short for good.
        {"cards 470 ppm faster after a thousand periods, then a stall", 32, 44100, 3.579545e6, 0, 0, 0.05, 14853,
         {{K::Calm, 1000, 0.05}, {K::DriftChange, 1, -468.23812}, {K::Calm, 1000, 0.05}, {K::Stall, 1, 0.521588784}}},
        // The same with 230 ppm (the fit 100 ppm off a thousand periods on), then callbacks just
        // short of a period: no wake-up waited long enough to put the line down, it ran later than
        // it may on the fit's period, and the count fell a half behind for good.
        {"cards 230 ppm faster, then callbacks just short of a period", 32, 96000, 1e9, 0, 0, 0.05, 110859,
         {{K::Calm, 1000, 0.05}, {K::DriftChange, 8, -230.969213}, {K::Calm, 1000, 0.05}, {K::NearWhole, 1589, -0.00167823139}}},
        // Cards 210 ppm slower from the 282nd period on, a thousand calm periods, then a stall of
        // 2,400 periods: the line ran early on the old period, and lifts kept it near the wake-ups,
        // but an early line gets no pins, so the period was never measured again; the stall took
        // it 0.56 of a period early, and the count was a half ahead for good.
        {"cards 210 ppm slower, then a stall of 2,400 periods", 32, 176400, 1e9, -378.198024, 0, 0.05, 229175,
         {{K::Calm, 281, 0.101257569}, {K::DriftChange, 1, -168.214293}, {K::Calm, 1000, 0.05}, {K::Stall, 1, 0.441452219}}},
        // The same with 460 ppm, then callbacks of a fiftieth more than a period: the line on the
        // old period ran early under them, and they counted a half ahead for good.
        {"cards 460 ppm slower, then callbacks a fiftieth over a period", 512, 88200, 1e9, -468.99094, 0, 0.05, 43309,
         {{K::Calm, 154, 0.223443492}, {K::DriftChange, 1, -9.24604338}, {K::Calm, 1000, 0.05}, {K::NearWhole, 2086, 0.0205214857}}},
        // Two bursts of held signals: the second's own were let out 4.1 to 4.5 periods after the
        // wake-up that counted their halves by time, the last after the four periods they were
        // owed for then, and it was counted as a period: a half ahead for good.
        {"two bursts of held signals, the second let out over four and a half periods", 64, 48000, 1e9, 0, 0, 0.05,
         124700, {{K::Calm, 32, 0.05}, {K::LateBurst, 1, 3.70515274, 0.188663653}, {K::LateBurst, 1, 4.41307804, 0.178322574}}},
        // Lateness creeping from a sixth to nine tenths of a period lifted the line as a crystal
        // would, 0.85 of a period above the cards; the stall after it took the line to run three
        // quarters late at the most, and was counted a half short for good.
        {"lateness creeping to nine tenths of a period, then a stall", 256, 44100, 1e7, 0, 0, 0.05, 10532,
         {{K::Calm, 1000, 0.05}, {K::Creep, 1460, 0.174857418, 0.917018503}, {K::Stall, 1, 0.14099358}}},
        // Load that eased off, from 0.15 to a tenth of a period late, while the period was still
        // the nominal one: the line leaked up to the wake-ups, and their pins narrowed its doubt
        // to a thousandth of a period while it ran a tenth late. Of a burst of held signals, the
        // first counted its halves by time; the next half's own signal came short of the line's
        // edge by more than that doubt, was taken for a late one, and the count was a half short
        // for good.
        {"load easing off from 0.15 of a period, then a burst of held signals", 128, 96000, 1e7, 0, 0, 0.05, 9278,
         {{K::Calm, 32, 0.05}, {K::Creep, 48, 0.151766974, 0.104166244}, {K::LateBurst, 1, 4.21047357, 1e-06}}},
        {"load of a seventh of a period, then a burst of held signals let out at once", 32, 48000, 1e7, 0, 0, 0.05,
         22275, {{K::Calm, 32, 0.05}, {K::Load, 52, 0.13548341, 0.182606296}, {K::LateBurst, 1, 5.88284405, 1e-06}}},
    };
}

}  // namespace episodes
