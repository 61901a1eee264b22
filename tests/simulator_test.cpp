// The simulated card's own checks, which the driver's tests rely on to see a half placed
// wrong: a card refuses a half its buffer would run past the sample memory.
#include <cstdint>
#include <string>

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

}  // namespace
