// The control block of every command, the card identity, enumeration and selection, and
// the classification of the operating system.
#include <functional>
#include <map>

#include "card/card_set.h"
#include "card/cards.h"
#include "sim_fixture.h"

namespace {

class CardSetTest : public SimFixture {
protected:
    // Which simulated card (interface index) stands behind a slot of the set.
    int cardBehindSlot(CardSet& set, int slot) {
        // Puts the slot in selected directly instead of going through select(), so the card order
        // is not reversed. It then sends one queryBusy and reads which card logged it, or returns
        // -1 when no request was logged.
        set.selected = slot;
        card().clearLog();
        set.queryBusy();
        auto log = card().log();
        return log.empty() ? -1 : log.back().card;
    }
};

struct BlockCase {
    const char* name;
    std::function<void(CardSet&)> send;
    Command command;
    std::map<size_t, uintptr_t> words;  // offset -> value (addresses span two words on 64-bit)
};

// Only the addresses of g_receiver and the value of g_someHandle matter: they must come back
// unchanged in the request words and are never used as a receiver or a handle.
int g_receiver;
HANDLE g_someHandle = reinterpret_cast<HANDLE>(uintptr_t(0x1234560));

// Each block must be zero everywhere except the group word at byte 0, the command word at byte 8
// and the case's listed words. The release, null-handle and stop cases show that null or zero
// arguments leave their words zero.
TEST_F(CardSetTest, EveryCommandBuildsItsBlockByteForByteFromZero) {
    CardSet set;
    ASSERT_EQ(set.openOnce(), 2);
    // The two mapping words and the status pointer are arbitrary values; the mapStatus case
    // expects them back at bytes 32, 36 and 24.
    uint32_t mapping[2] = {0xAAAA0001, 0xBBBB0002};
    SharedStatus* status = reinterpret_cast<SharedStatus*>(uintptr_t(0x7654320));
    const std::vector<BlockCase> cases = {
        {"identify", [](CardSet& s) { s.identify(1, 2); }, CmdIdentify, {{12, 255}, {16, 255}}},
        {"setNotifyEvent", [](CardSet& s) { s.setNotifyEvent(g_someHandle); }, CmdSetNotifyEvent,
         {{16, uintptr_t(g_someHandle)}}},
        {"setNotifyEvent 0", [](CardSet& s) { s.setNotifyEvent(nullptr); }, CmdSetNotifyEvent, {}},
        {"setRate", [](CardSet& s) { s.setRate(44100); }, CmdSetRate, {{32, 44100}}},
        {"setChannelBuffer", [](CardSet& s) { s.setChannelBuffer(1, 3, 1, &g_receiver); }, CmdSetChannelBuffer,
         {{36, 1}, {40, 3}, {44, 1}, {48, uintptr_t(&g_receiver)}, {56, 1}}},
        {"setChannelBuffer release", [](CardSet& s) { s.setChannelBuffer(0, 2, 0, nullptr); }, CmdSetChannelBuffer,
         {{40, 2}, {56, 1}}},
        {"mapSampleMemory unmap", [](CardSet& s) { s.mapSampleMemory(reinterpret_cast<void**>(&g_receiver), 0); },
         CmdMapSampleMemory, {{72, uintptr_t(&g_receiver)}}},
        {"runChannels", [](CardSet& s) { s.runChannels(0x5, 0xA, 1); }, CmdRunChannels, {{64, 1}, {88, 5}, {92, 10}}},
        {"runChannels stop", [](CardSet& s) { s.runChannels(0x1, 0, 0); }, CmdRunChannels, {{88, 1}}},
        {"queryBusy", [](CardSet& s) { s.queryBusy(); }, CmdQueryBusy, {}},
        {"signalOutputReady", [](CardSet& s) { s.signalOutputReady(1, 1); }, CmdOutputReady, {{112, 1}, {116, 1}}},
        {"mapStatus", [&](CardSet& s) { s.mapStatus(1, mapping, &status); }, CmdMapStatus,
         {{12, 1}, {24, 0x7654320}, {32, 0xAAAA0001}, {36, 0xBBBB0002}}},
        {"queryBufferFrames", [](CardSet& s) { s.queryBufferFrames(); }, CmdQueryBufferFrames, {}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Selecting slot 0 before each case sends every command to card 0, the card whose log is
        // read below.
        set.select(0);
        // A previous command that filled word 64 must not leak into the next block.
        set.runChannels(0xF, 0xF, 1);
        // Clearing after the priming command leaves exactly one logged request, the case's own,
        // which the size check demands.
        card().clearLog();
        c.send(set);
        auto log = card().log();
        ASSERT_EQ(log.size(), 1u);
        const ControlRequest& r = log[0].request;
        std::map<size_t, uint32_t> expected = {{0, c.command.group}, {8, c.command.command}};
        for (auto& [offset, value] : c.words) {
            expected[offset] = static_cast<uint32_t>(value);
            // On a 64-bit build an address above 32 bits sends its high half in the next word. For
            // example, 0x00007000_12345678 puts 0x12345678 at the offset and 0x7000 four bytes
            // later; on 32-bit only the low word is set.
            if (sizeof(void*) == 8 && value > 0xFFFFFFFFu)
                expected[offset + 4] = static_cast<uint32_t>(uint64_t(value) >> 32);
        }
        // Walks all 32 words of the 128-byte block, so a stray non-zero word anywhere fails with
        // its byte offset.
        for (size_t at = 0; at < 128; at += 4)
            EXPECT_EQ(r.word(at), expected.count(at) ? expected[at] : 0u) << "word at byte " << at;
    }
}

TEST_F(CardSetTest, AddressesTravelAsLowWordThenHighWord) {
    ControlRequest r = ControlRequest::make(CmdSetChannelBuffer);
    // A 32-bit address must leave the high word zero; the 64-bit case also checks that address()
    // puts the two halves back together.
    r.putAddress(48, uintptr_t(0x12345678u));
    EXPECT_EQ(r.word(48), 0x12345678u);
    EXPECT_EQ(r.word(52), 0u);
    if (sizeof(uintptr_t) == 8) {
        r.putAddress(48, static_cast<uintptr_t>(0x0000700012345678ull));
        EXPECT_EQ(r.word(48), 0x12345678u);
        EXPECT_EQ(r.word(52), 0x7000u);
        EXPECT_EQ(r.address(48), static_cast<uintptr_t>(0x0000700012345678ull));
    }
}

TEST_F(CardSetTest, IdentityIsAcceptedOnlyWhenBothWordsComeBack) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"right words", [] {}, 1},
        {"device call fails", [] { card().setFault(0, CmdIdentify, sim::Fault::CallFails); }, 0},
        {"answer left unchanged", [] { card().setFault(0, CmdIdentify, sim::Fault::Unchanged); }, 0},
        {"wrong first word", [] { card().setIdentity(0, kIdentitySecond, kIdentitySecond); }, 0},
        {"wrong second word", [] { card().setIdentity(0, kIdentityFirst, 255); }, 0},
    };
    EXPECT_EQ(kIdentityFirst, 0x5A523751u);  // "Q7RZ" read as a little-endian word
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting over with one card for each case keeps a fault or identity set by one case from
        // reaching the next.
        startOver(1);
        c.arrange();
        CardSet set;
        EXPECT_EQ(set.openOnce(), c.expected);
        EXPECT_EQ(card().openHandles(), c.expected);  // a rejected card's handle is closed
        set.closeAll();
    }
}

TEST_F(CardSetTest, EnumerationSkipsUnopenableAndForeignCardsAndStopsAtAFailedDetail) {
    startOver(3);
    // With card 1 unopenable, slots 0 and 1 hold cards 0 and 2: the failed card leaves no gap.
    card().setOpenFails(1, true);
    CardSet set;
    ASSERT_EQ(set.openOnce(), 2);
    EXPECT_EQ(set.selected.load(), 2);  // one past the last card
    EXPECT_EQ(cardBehindSlot(set, 0), 0);
    EXPECT_EQ(cardBehindSlot(set, 1), 2);
    set.closeAll();

    startOver(3);
    card().setIdentity(0, kIdentityFirst, 0);
    CardSet wrongFirst;
    ASSERT_EQ(wrongFirst.openOnce(), 2);
    EXPECT_EQ(cardBehindSlot(wrongFirst, 0), 1);  // the next accepted card takes the slot
    wrongFirst.closeAll();
    // After closeAll no handle stays open, including the one opened for the card that was
    // rejected.
    EXPECT_EQ(card().openHandles(), 0);

    startOver(3);
    // A failed detail query on interface 1 ends the enumeration: only card 0 is opened, and the
    // device information set is still destroyed.
    card().setDetailFails(1, true);
    CardSet detail;
    EXPECT_EQ(detail.openOnce(), 1);  // the third interface is never tried
    detail.closeAll();
    EXPECT_EQ(card().liveDeviceInfoSets(), 0);

    // No cards, and a failing class enumeration, both give a count of zero without failing
    // otherwise.
    startOver(0);
    CardSet none;
    EXPECT_EQ(none.openOnce(), 0);
    card().setClassDevsFails(true);
    EXPECT_EQ(none.enumerate(kCardInterfaceClass, kIdentityFirst, kIdentitySecond), 0);
}

TEST_F(CardSetTest, NinthCardIsClosedAndIgnored) {
    // Nine cards give eight slots; the ninth card's handle is closed, so exactly eight stay open,
    // in interface order.
    startOver(9);
    CardSet set;
    EXPECT_EQ(set.openOnce(), 8);
    EXPECT_EQ(card().openHandles(), 8);
    for (int slot = 0; slot < 8; ++slot)
        EXPECT_EQ(cardBehindSlot(set, slot), slot);
    set.closeAll();
    EXPECT_EQ(card().openHandles(), 0);
}

TEST_F(CardSetTest, SelectionReversesTheCardOrderOnClasses102And103) {
    struct Case {
        int32_t osClass, logical, slot;
    };
    // With two cards, classes 102 and 103 map logical 0 to slot 1 and 1 to slot 0. A logical
    // number outside 0..count-1, such as 5 or -1, selects as 0 and is then reversed, so 103 with 5
    // gives slot 1 while class 0 gives 0.
    const Case cases[] = {{103, 0, 1}, {103, 1, 0}, {103, 5, 1}, {102, 0, 1}, {0, 5, 0},
                          {0, 1, 1},   {101, 0, 0}, {100, 1, 1}, {0, -1, 0}};
    CardSet set;
    // The card count is set by hand, so no card is opened and select() works only on the numbers.
    set.cardCount = 2;
    for (const Case& c : cases) {
        set.osClass = c.osClass;
        set.select(c.logical);
        EXPECT_EQ(set.selected.load(), c.slot) << "class " << c.osClass << " logical " << c.logical;
    }
}

TEST_F(CardSetTest, CloseAllClosesEachHandleOnceAndOpenOnceDoesNotEnumerateAgain) {
    CardSet set;
    ASSERT_EQ(set.openOnce(), 2);
    card().clearLog();
    // A second openOnce sends no request at all, which is what the empty log shows.
    EXPECT_EQ(set.openOnce(), 2);
    EXPECT_TRUE(card().log().empty());
    set.closeAll();
    EXPECT_EQ(card().openHandles(), 0);
    set.closeAll();  // only null slots now: nothing is closed twice
    EXPECT_EQ(card().openHandles(), 0);
    EXPECT_EQ(set.count(), 2);  // the count stays, so the set is never enumerated again
}

TEST_F(CardSetTest, OperatingSystemClasses) {
    auto setProductType = [](const char* text) {
        Plv3RegSetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType",
                        REG_SZ, text, DWORD(strlen(text) + 1));
    };
    struct Case {
        const char* name;
        DWORD platform, major, minor;
        BYTE product;
        BOOL extendedFails, plainFails;
        const char* registryProduct;  // null: no value
        int32_t expected;
    };
    // Platform 1 gives 100 for minor 10, 101 for 90, and 0 otherwise. Platform 2 version 5.0 with
    // product type 1 or 2 gives 102, 5.1 with type 1 gives 103, and any other version or type
    // gives 0. When only the extended query fails, the registry ProductType decides for 5.0:
    // absent or another text gives 102, and WINNT, lanmannt or ServerNT give 0.
    const Case cases[] = {
        {"98", 1, 4, 10, 0, TRUE, FALSE, nullptr, 100},
        {"Me", 1, 4, 90, 0, TRUE, FALSE, nullptr, 101},
        {"95", 1, 4, 0, 0, TRUE, FALSE, nullptr, 0},
        {"NT 4", 2, 4, 0, 1, FALSE, FALSE, nullptr, 0},
        {"2000 workstation", 2, 5, 0, 1, FALSE, FALSE, nullptr, 102},
        {"2000 domain controller", 2, 5, 0, 2, FALSE, FALSE, nullptr, 102},
        {"2000 server", 2, 5, 0, 3, FALSE, FALSE, nullptr, 0},
        {"XP", 2, 5, 1, 1, FALSE, FALSE, nullptr, 103},
        {"XP domain controller", 2, 5, 1, 2, FALSE, FALSE, nullptr, 0},
        {"2003", 2, 5, 2, 1, FALSE, FALSE, nullptr, 0},
        {"10", 2, 10, 0, 1, FALSE, FALSE, nullptr, 0},
        {"2000 plain, no registry value", 2, 5, 0, 0, TRUE, FALSE, nullptr, 102},
        {"2000 plain, WINNT", 2, 5, 0, 0, TRUE, FALSE, "WINNT", 0},
        {"2000 plain, lanmannt", 2, 5, 0, 0, TRUE, FALSE, "lanmannt", 0},
        {"2000 plain, ServerNT", 2, 5, 0, 0, TRUE, FALSE, "ServerNT", 0},
        {"2000 plain, other", 2, 5, 0, 0, TRUE, FALSE, "Terminal", 102},
        {"both calls fail", 2, 5, 0, 1, TRUE, TRUE, nullptr, 0},
        {"Win32s", 0, 3, 10, 0, FALSE, FALSE, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the registry for each case keeps one case's ProductType from deciding a later
        // one.
        Plv3RegReset();
        if (c.registryProduct)
            setProductType(c.registryProduct);
        setVersion(c.platform, c.major, c.minor, c.product, c.extendedFails, c.plainFails);
        CardSet set;
        // The preset 77 shows that classifyOs always writes its class, including the 0 results.
        set.osClass = 77;
        set.classifyOs();
        EXPECT_EQ(set.osClass, c.expected);
    }
}

TEST_F(CardSetTest, ProductTypeFillingTheWholeBufferIsReadSafely) {
    // Eighty 'W' bytes fill the read with no terminator; the text is still classed like any other
    // unknown product type, giving 102 for version 5.0.
    std::string longText(80, 'W');  // no terminator within the 80 bytes read
    Plv3RegSetValue(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", REG_SZ,
                    longText.data(), 80);
    setVersion(2, 5, 0, 0, TRUE);
    CardSet set;
    set.classifyOs();
    EXPECT_EQ(set.osClass, 102);
}

}  // namespace
