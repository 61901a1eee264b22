// The operations on the whole set of cards: which card each channel and request reaches,
// the run masks, the rate on every card, the two mappings, and opening and closing the set.
#include <cstdint>
#include <string>
#include <vector>

#include "card/cards.h"
#include "sim_fixture.h"

namespace {

// The class sets which interface each logical card is: in the cases below, class 102 and class 103
// reverse the order found, so with two cards output 0 reaches interface 1, while kClass0 keeps the
// order found.
enum OsClass { kClass0, kClass102, kClass103 };

class CardsTest : public SimFixture {
protected:
    // Restarts the simulation with the given number of cards and, for the two reversed classes,
    // sets the version before the test opens the set; kClass0 sets no version and keeps whatever
    // startOver left.
    void startOn(int cards, OsClass os) {
        startOver(cards);
        if (os == kClass102)
            setVersion(2, 5, 0, VER_NT_WORKSTATION);
        else if (os == kClass103)
            setVersion(2, 5, 1, VER_NT_WORKSTATION);
    }
};

TEST_F(CardsTest, AChannelBufferReachesTheCardThatHoldsTheChannel) {
    struct Case {
        const char* name;
        OsClass os;
        int cards;
        int32_t direction;
        int32_t channel;
        int expectedCard;  // interface index of the simulated card
        uint32_t expectedChannel;
    };
    // The cases fit four channels a card in each direction: output 30 of eight cards is card 30 /
    // 4 = 7, channel 30 % 4 = 2. A card index past the set falls to logical card 0 with the
    // channel still taken modulo four, so output 9 of two cards goes to card 0 channel 1, and -1
    // read as unsigned gives channel 3. Under class 103 input 5 is logical card 1, which is
    // interface 0.
    const Case cases[] = {
        {"output 5 of two cards", kClass0, 2, 0, 5, 1, 1},
        {"input 7 of two cards", kClass0, 2, 1, 7, 1, 3},
        {"output 30 of eight cards", kClass0, 8, 0, 30, 7, 2},
        {"output 0, order reversed on class 102", kClass102, 2, 0, 0, 1, 0},
        {"output 0, order reversed on class 103", kClass103, 2, 0, 0, 1, 0},
        {"input 5, order reversed on class 103", kClass103, 2, 1, 5, 0, 1},
        {"a channel past the cards goes to logical card 0", kClass0, 2, 0, 9, 0, 1},
        {"a negative channel is taken as unsigned", kClass0, 2, 0, -1, 0, 3},
    };
    // Every case restarts the cards and closes them at its end, so no binding, mapping or version
    // carries into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOn(c.cards, c.os);
        ASSERT_EQ(CardsOpen(), 1);
        void* memory = nullptr;
        ASSERT_TRUE(CardsMapSampleMemory(&memory, 256 * 64));
        auto* half = static_cast<uint8_t*>(memory) + 1024;
        // Clearing after the mapping leaves the log with only the channel-buffer request, which is
        // why exactly one entry is expected below.
        card().clearLog();

        // Binds half 1 of the channel; the request carries direction, the channel within its card,
        // the half index, the address and a bind word of 1.
        CardsSetChannelBuffer(c.direction, c.channel, 1, half);

        auto log = card().log();
        ASSERT_EQ(log.size(), 1u);
        const ControlRequest& r = log[0].request;
        EXPECT_TRUE(r.is(CmdSetChannelBuffer));
        EXPECT_EQ(log[0].card, c.expectedCard);
        EXPECT_EQ(r.word(RequestOffset::direction), uint32_t(c.direction));
        EXPECT_EQ(r.word(RequestOffset::channel), c.expectedChannel);
        EXPECT_EQ(r.word(RequestOffset::half), 1u);
        EXPECT_EQ(r.address(RequestOffset::bufferAddress), reinterpret_cast<uintptr_t>(half));
        EXPECT_EQ(r.word(RequestOffset::bufferBind), 1u);
        // Beyond the request, the simulated card must hold the pointer in its own binding table
        // under the same direction, channel and half.
        EXPECT_EQ(card().cardState(c.expectedCard).bindings[c.direction][c.expectedChannel][1], half);

        // Size 0 unmaps the block before the set is closed.
        CardsMapSampleMemory(&memory, 0);
        CardsClose();
    }
}

TEST_F(CardsTest, RunningChannelsSendsEachCardItsOwnMasksAndSparesCardsWithoutChannels) {
    struct Expected {
        int card;
        uint32_t outputMask;
        uint32_t inputMask;
    };
    struct Case {
        const char* name;
        OsClass os;
        int cards;
        int32_t run;
        std::vector<int32_t> inputs;
        std::vector<int32_t> outputs;
        std::vector<Expected> expected;
    };
    // Masks are per card and use the channel within that card: inputs 4 and 7 on two cards set
    // bits 0 and 3 of card 1 (9) and output 6 sets bit 2 (4), while card 0, with no channel, gets
    // no request. Requests go out in logical order, so under class 103 interface 1, logical card
    // 0, comes first.
    const std::vector<Case> cases = {
        {"outputs 0 and 5 on two cards", kClass0, 2, 1, {}, {0, 5}, {{0, 1, 0}, {1, 2, 0}}},
        {"only channels of logical card 1", kClass0, 2, 1, {4, 7}, {6}, {{1, 4, 9}}},
        {"stop carries run 0", kClass0, 2, 0, {0}, {1}, {{0, 2, 1}}},
        {"no active channel asks no card", kClass0, 2, 1, {}, {}, {}},
        {"first and last channel of eight cards", kClass0, 8, 1, {31}, {0}, {{0, 1, 0}, {7, 0, 8}}},
        {"reversed order on class 103", kClass103, 2, 1, {1}, {0, 4}, {{1, 1, 2}, {0, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOn(c.cards, c.os);
        ASSERT_EQ(CardsOpen(), 1);
        card().clearLog();

        CardsRunChannels(c.run, int32_t(c.inputs.size()), c.inputs.data(), int32_t(c.outputs.size()),
                         c.outputs.data());

        auto log = card().log();
        // This count check is what shows that cards with no listed channel are sent nothing.
        ASSERT_EQ(log.size(), c.expected.size());
        for (size_t i = 0; i < log.size(); ++i) {
            const ControlRequest& r = log[i].request;
            EXPECT_TRUE(r.is(CmdRunChannels));
            EXPECT_EQ(log[i].card, c.expected[i].card) << "request " << i;
            EXPECT_EQ(r.word(RequestOffset::outputMask), c.expected[i].outputMask) << "request " << i;
            EXPECT_EQ(r.word(RequestOffset::inputMask), c.expected[i].inputMask) << "request " << i;
            // Run 1 starts and run 0 stops; the flag reaches every card asked unchanged.
            EXPECT_EQ(r.word(RequestOffset::runFlag), uint32_t(c.run)) << "request " << i;
        }
        CardsClose();
    }
}

// Unlike the run masks, this mask takes each listed number as the bit itself: 0, 3 and 31 give
// 0x80000009, and the duplicate 3 in the fourth entry changes nothing.
TEST_F(CardsTest, ChannelMaskSetsOneBitPerListedChannel) {
    const int32_t list[] = {0, 3, 31, 3};
    EXPECT_EQ(CardsChannelMask(0, list), 0u);  // the entries beyond the count are not read
    EXPECT_EQ(CardsChannelMask(3, list), 0x80000009u);
    EXPECT_EQ(CardsChannelMask(4, list), 0x80000009u);
    // A count of 0 with a null list gives an empty mask.
    EXPECT_EQ(CardsChannelMask(0, nullptr), 0u);
}

TEST_F(CardsTest, EveryCardIsAskedForTheRateEvenAfterOneRefuses) {
    // refusing -1 is the run where no card refuses; 0 to 2 make one of the three cards fail its
    // rate request.
    for (int refusing = -1; refusing < 3; ++refusing) {
        SCOPED_TRACE(refusing < 0 ? "no card refuses" : "card " + std::to_string(refusing) + " refuses");
        startOver(3);
        if (refusing >= 0)
            card().setFault(refusing, CmdSetRate, sim::Fault::CallFails);
        ASSERT_EQ(CardsOpen(), 1);
        card().clearLog();

        // One refusal turns the result to 0, yet the log still holds three requests, so the cards
        // after the refusing one are asked as well.
        EXPECT_EQ(CardsSetSampleRate(44100), refusing < 0 ? 1 : 0);

        auto log = card().log();
        ASSERT_EQ(log.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(log[i].request.is(CmdSetRate));
            EXPECT_EQ(log[i].card, i);
            EXPECT_EQ(log[i].request.word(RequestOffset::rate), 44100u);
            // The refusing card stays at 48000 while every other card takes 44100.
            EXPECT_EQ(card().cardState(i).rate, i == refusing ? 48000 : 44100);
        }
        CardsClose();
    }
}

TEST_F(CardsTest, SampleMemoryIsMappedForEveryCardThroughLogicalCardZeroAndUnmappedWithSizeZero) {
    struct Case {
        const char* name;
        OsClass os;
        int expectedCard;
    };
    // Logical card 0 is interface 0 in the order found and interface 2 when the three cards are
    // reversed.
    for (const Case& c : {Case{"first card found", kClass0, 0}, Case{"reversed order", kClass103, 2}}) {
        SCOPED_TRACE(c.name);
        startOn(3, c.os);
        ASSERT_EQ(CardsOpen(), 1);
        card().clearLog();
        void* base = nullptr;

        EXPECT_TRUE(CardsMapSampleMemory(&base, 256 * 64));

        auto log = card().log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log[0].request.is(CmdMapSampleMemory));
        EXPECT_EQ(log[0].card, c.expectedCard);
        // One request maps the block for all cards: 256 * 64 bytes each times three cards is 49152
        // bytes.
        EXPECT_EQ(log[0].request.word(RequestOffset::memorySize), 256u * 64u * 3u);
        // The receiver is the address of base itself, which the card fills with the block's start.
        EXPECT_EQ(log[0].request.address(RequestOffset::memoryReceiver), reinterpret_cast<uintptr_t>(&base));
        EXPECT_NE(base, nullptr);
        EXPECT_EQ(base, card().sampleMemory());
        // At least the size asked; the simulated block may be larger.
        EXPECT_GE(card().sampleMemorySize(), 256u * 64u * 3u);

        card().clearLog();
        // Unmapping goes through the same logical card with size 0 and leaves the simulated card
        // with no block.
        EXPECT_TRUE(CardsMapSampleMemory(&base, 0));
        log = card().log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].card, c.expectedCard);
        EXPECT_EQ(log[0].request.word(RequestOffset::memorySize), 0u);
        EXPECT_EQ(card().sampleMemory(), nullptr);
        CardsClose();
    }
}

TEST_F(CardsTest, AFailedSampleMappingReportsFailureAndLeavesTheVariableAlone) {
    ASSERT_EQ(CardsOpen(), 1);
    // Card 0 is made to fail the mapping request, so CardsMapSampleMemory reports false.
    card().setFault(0, CmdMapSampleMemory, sim::Fault::CallFails);
    int marker = 0;
    // The marker gives base a non-null value that any write would change, so the check below shows
    // the failure left it untouched.
    void* base = &marker;
    EXPECT_FALSE(CardsMapSampleMemory(&base, 256 * 64));
    EXPECT_EQ(base, &marker);
}

TEST_F(CardsTest, OpeningChecksOnlyLogicalCardZeroForBusyAndGivesEverythingBackOnRefusal) {
    struct Case {
        const char* name;
        OsClass os;
        int cards;
        int busyCard;  // interface index, -1 for none
        uint32_t busy;
        int32_t expected;
    };
    // Any nonzero busy word on logical card 0 refuses the open, whether 1, 7 or only the top bit;
    // a busy card elsewhere does not, and with no card at all the open fails as well.
    const Case cases[] = {
        {"card 0 busy with 1", kClass0, 2, 0, 1, 0},
        {"card 0 busy with the top bit only", kClass0, 2, 0, 0x80000000u, 0},
        {"card 0 busy with 7", kClass0, 1, 0, 7, 0},
        {"only the second card busy", kClass0, 2, 1, 7, 1},
        {"reversed: the last card found is logical card 0", kClass103, 2, 1, 1, 0},
        {"reversed: the first card found busy is not checked", kClass103, 2, 0, 1, 1},
        {"no card", kClass0, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOn(c.cards, c.os);
        if (c.busyCard >= 0)
            card().setBusy(c.busyCard, c.busy);

        EXPECT_EQ(CardsOpen(), c.expected);

        // A refused open leaves nothing behind: no set, no open handle, no status mapping request
        // and no mapping.
        if (c.expected == 0) {
            EXPECT_EQ(g_cards, nullptr);
            EXPECT_EQ(card().openHandles(), 0);
            EXPECT_EQ(card().commandCount(CmdMapStatus), 0u);
            EXPECT_EQ(card().mappings(), 0);
        } else {
            ASSERT_NE(g_cards, nullptr);
            EXPECT_EQ(CardsCount(), c.cards);
            auto maps = requests(CmdMapStatus);
            ASSERT_EQ(maps.size(), 1u);
            // The status block is mapped once, through logical card 0, which under class 103 is
            // the last interface.
            EXPECT_EQ(maps[0].card, c.os == kClass103 ? c.cards - 1 : 0);
            EXPECT_EQ(maps[0].request.word(RequestOffset::mapFlag), 1u);
            EXPECT_NE(g_status, nullptr);
            CardsClose();
        }
    }
}

TEST_F(CardsTest, ClosingUnmapsTheStatusWithTheMapAnswerAndClosesEveryCard) {
    startOver(3);
    ASSERT_EQ(CardsOpen(), 1);
    // The map answer is kept because the unmap is checked against its status address and both
    // mapping words.
    const auto map = requests(CmdMapStatus);
    ASSERT_EQ(map.size(), 1u);
    g_cards->select(0);  // where the driver object's teardown leaves the selection
    card().clearLog();

    // Closing sends one request for the whole set: a status unmap with map flag 0, through card 0
    // as selected above.
    CardsClose();

    auto log = card().log();
    ASSERT_EQ(log.size(), 1u);
    const ControlRequest& unmap = log[0].request;
    EXPECT_TRUE(unmap.is(CmdMapStatus));
    EXPECT_EQ(log[0].card, 0);
    EXPECT_EQ(unmap.word(RequestOffset::mapFlag), 0u);
    EXPECT_EQ(unmap.address(RequestOffset::statusAddress), map[0].answer.address(RequestOffset::statusAddress));
    EXPECT_EQ(unmap.word(RequestOffset::mappingFirst), map[0].answer.word(RequestOffset::mappingFirst));
    EXPECT_EQ(unmap.word(RequestOffset::mappingSecond), map[0].answer.word(RequestOffset::mappingSecond));
    EXPECT_TRUE(log[0].result);
    // The card counted no bad unmap and holds no mapping or open handle afterwards.
    EXPECT_EQ(card().badUnmaps(), 0u);
    EXPECT_EQ(card().mappings(), 0);
    EXPECT_EQ(card().openHandles(), 0);
    EXPECT_EQ(g_cards, nullptr);
    EXPECT_EQ(g_status, nullptr);  // what the unmap answer returned
}

TEST_F(CardsTest, TheRateIsReadFromTheStatusBlockAtEveryCallWithoutARequest) {
    ASSERT_EQ(CardsOpen(), 1);
    // The request total taken here shows below that reading the rate sends nothing.
    const uint64_t sent = card().totalRequests();
    EXPECT_EQ(CardsGetSampleRate(), 48000);
    card().setRateOnCard(0, 96000);  // the kernel side changes it on its own
    EXPECT_EQ(CardsGetSampleRate(), 96000);
    EXPECT_EQ(card().totalRequests(), sent);
    CardsClose();
    EXPECT_EQ(CardsGetSampleRate(), 0);  // no block any more
}

TEST_F(CardsTest, WithoutAStatusBlockTheRateIsZeroAndOpeningStillSucceeds) {
    // A map request that fails and one whose answer comes back unchanged both leave no status
    // block; the open still succeeds and the rate reads 0.
    for (sim::Fault fault : {sim::Fault::CallFails, sim::Fault::Unchanged}) {
        startOver(2);
        card().setFault(0, CmdMapStatus, fault);
        ASSERT_EQ(CardsOpen(), 1);
        EXPECT_EQ(g_status, nullptr);
        EXPECT_EQ(CardsGetSampleRate(), 0);
        CardsClose();
    }
}

}  // namespace
