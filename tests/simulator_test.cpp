// The simulated card's own checks, which the driver's tests rely on to see a half placed
// wrong: a card refuses a half its buffer would run past the sample memory, and never plays
// or records past a half it was given.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "card/cards.h"
#include "sim_fixture.h"

namespace {

class SimulatorTest : public SimFixture {};

// Sizes whose byte count wraps in 32 bits (2^30 frames and more times 4 bytes) must be
// refused like any other size too large for the block, and a card that holds no half must
// play nothing.
TEST_F(SimulatorTest, ACardRefusesAHalfItsBufferWouldRunPastTheSampleMemory) {
    struct Case {
        uint32_t frames;
        bool fits;
    };
    for (Case c : {Case{256, true}, Case{257, false}, Case{0x40000000u, false}, Case{0x40000001u, false},
                   Case{0x80000000u, false}, Case{0xFFFFFFFFu, false}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames");
        startOver(1);
        ASSERT_EQ(CardsOpen(), 1);
        void* memory = nullptr;
        ASSERT_TRUE(CardsMapSampleMemory(&memory, 256 * 4));
        ASSERT_EQ(card().sampleMemorySize(), 256u * 4u);
        card().setBufferFrames(0, c.frames);

        CardsSetChannelBuffer(1, 0, 0, memory);

        EXPECT_EQ(card().cardState(0).bindings[1][0][0], c.fits ? memory : nullptr);
        EXPECT_EQ(card().outOfBoundsBindings(), c.fits ? 0u : 1u);
        const int32_t input = 0;
        CardsRunChannels(1, 1, &input, 0, nullptr);
        card().tick();
        CardsRunChannels(0, 1, &input, 0, nullptr);
        CardsSetChannelBuffer(1, 0, 0, nullptr);
        CardsMapSampleMemory(&memory, 0);
        CardsClose();
    }
}

// A card never plays or records outside the memory it was given: a size that grows under a
// running stream is played and recorded only as far as each half placed reaches (the output
// is silent for the rest of the period), so nothing past a half, and nothing past the block,
// is touched. The last half ends on the block's trailing guard page, where a card that ran on
// would fault.
TEST_F(SimulatorTest, ASizeThatGrowsUnderTheStreamStopsAtTheHalvesPlaced) {
    constexpr uint32_t kFrames = 256, kGrown = 1024;
    startOver(1, kFrames);
    ASSERT_EQ(CardsOpen(), 1);
    void* memory = nullptr;
    ASSERT_TRUE(CardsMapSampleMemory(&memory, 4 * kFrames * 4));
    int32_t* halves[2][2];  // [direction: 0 out, 1 in][half], one after another to the block's end
    for (int k = 0; k < 4; ++k)
        halves[k < 2 ? 1 : 0][k % 2] = static_cast<int32_t*>(memory) + k * kFrames;
    for (int half = 0; half < 2; ++half) {
        std::fill_n(halves[0][half], kFrames, 0x100 * (half + 1));
        std::fill_n(halves[1][half], kFrames, -1);
        for (int direction = 0; direction < 2; ++direction)
            CardsSetChannelBuffer(direction, 0, half, halves[direction][half]);
    }
    ASSERT_EQ(card().outOfBoundsBindings(), 0u);
    const int32_t channel = 0;
    CardsRunChannels(1, 1, &channel, 1, &channel);
    card().setBufferFrames(0, kGrown);

    card().tick();
    card().tick();

    std::vector<int32_t> played;
    for (int half = 0; half < 2; ++half) {
        played.insert(played.end(), kFrames, 0x100 * (half + 1));
        played.insert(played.end(), kGrown - kFrames, 0);
        for (uint32_t f = 0; f < kFrames; ++f) {
            ASSERT_EQ(halves[1][half][f], sim::Simulator::generatorSample(0, 0, half * kGrown + f))
                << "half " << half << ", frame " << f;
            ASSERT_EQ(halves[0][half][f], 0x100 * (half + 1)) << "the output's half " << half << " recorded over";
        }
    }
    EXPECT_EQ(card().capture(0, 0), played);
    EXPECT_EQ(card().framesPlayed(0), 2u * kGrown);
    CardsRunChannels(0, 1, &channel, 1, &channel);
    for (int half = 0; half < 2; ++half)
        for (int direction = 0; direction < 2; ++direction)
            CardsSetChannelBuffer(direction, 0, half, nullptr);
    CardsMapSampleMemory(&memory, 0);
    CardsClose();
}

}  // namespace
