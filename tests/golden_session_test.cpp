// Every request the cards see in one whole two-card session, pinned: which card, which
// command, and the words that matter. A change to the streaming core must leave this list
// as it is; a change to it is a change of what the kernel-mode driver is asked.
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

// Turns one logged request into a short line: the card index, a command word, and only the fields
// that matter for that command. Buffer addresses are printed relative to the sample memory, so the
// line does not depend on where that memory lands.
std::string describe(const sim::LogEntry& e, const void* memory) {
    const ControlRequest& r = e.request;
    std::ostringstream out;
    out << "card" << e.card << ' ';
    // A zero address stays "0", which is how a cleared binding shows up. Any other address becomes
    // "+" plus its byte distance from `memory`; for example, an address 1024 bytes past the start
    // prints "+1024".
    auto offset = [&](size_t at) -> std::string {
        const uintptr_t a = r.address(at);
        if (a == 0)
            return "0";
        return "+" + std::to_string(a - reinterpret_cast<uintptr_t>(memory));
    };
    // Each known command is tested in turn. Anything else prints "unknown", so a request of a new
    // kind shows up as a mismatch against the expected list.
    if (r.is(CmdIdentify))
        out << "identify";
    else if (r.is(CmdQueryBusy))
        out << "busy";
    else if (r.is(CmdMapStatus))
        out << "status map=" << r.word(RequestOffset::mapFlag);
    else if (r.is(CmdQueryBufferFrames))
        out << "frames";
    else if (r.is(CmdMapSampleMemory))
        out << "memory size=" << r.word(RequestOffset::memorySize);
    else if (r.is(CmdSetNotifyEvent))
        out << "event " << (r.address(RequestOffset::eventHandle) ? "set" : "clear");
    else if (r.is(CmdSetRate))
        out << "rate " << r.word(RequestOffset::rate);
    else if (r.is(CmdSetChannelBuffer))
        out << "bind " << (r.word(RequestOffset::direction) ? "in" : "out") << r.word(RequestOffset::channel) << '/'
            << r.word(RequestOffset::half) << ' ' << offset(RequestOffset::bufferAddress);
    else if (r.is(CmdRunChannels))
        out << "run=" << r.word(RequestOffset::runFlag) << " out=" << r.word(RequestOffset::outputMask)
            << " in=" << r.word(RequestOffset::inputMask);
    else if (r.is(CmdOutputReady))
        out << "ready " << r.word(RequestOffset::readyHalf) << ' ' << r.word(RequestOffset::readyFlag);
    else
        out << "unknown";
    return out.str();
}

// An empty subclass, so the test gets its own fixture name.
class GoldenSessionTest : public HostFixture {};

// Create, init, the queries, buffers for input 1 and 6 and output 0 and 7, start, three
// periods each answered with outputReady, stop, dispose, release: on two cards.
TEST_F(GoldenSessionTest, AWholeTwoCardSessionAsksTheCardsExactlyThis) {
    open();
    // Read before the session starts, so every later bind address can be turned into an offset
    // from this base.
    void* memory = card().sampleMemory();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    // `a` to `d` are scratch outputs. The queries below are made for the requests they send, and
    // their answers are not checked.
    int32_t in = 0, out = 0, a, b, c, d;
    ASIOSampleRate rate = 0;
    asio->getChannels(&in, &out);
    asio->getBufferSize(&a, &b, &c, &d);
    asio->getLatencies(&a, &b);
    asio->getSampleRate(&rate);
    ASSERT_EQ(asio->setSampleRate(96000.0), ASE_OK);
    // Inputs 1 and 6 and outputs 0 and 7 put two channels on each card; the expected list shows 6
    // landing on card1 as local input 2 and 7 as local output 3.
    std::vector<ASIOBufferInfo> infos = {bufferEntry(true, 1), bufferEntry(true, 6), bufferEntry(false, 0),
                                         bufferEntry(false, 7)};
    ASSERT_EQ(createBuffers(infos), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    for (int i = 0; i < 3; ++i) {
        period();
        ASSERT_EQ(asio->outputReady(), ASE_OK);
    }
    ASSERT_EQ(asio->stop(), ASE_OK);
    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    release();

    std::vector<std::string> seen;
    for (const sim::LogEntry& e : card().log())
        seen.push_back(describe(e, memory));
    // Each buffer half sits 1024 bytes after the previous one: in1 at +0 and +1024, in2 at +2048
    // and +3072, and so on. The run masks carry one bit per local channel, so card1's input 2
    // gives in=4 and its output 3 gives out=8.
    const std::vector<std::string> expected = {
        "card0 identify",
        "card1 identify",
        "card0 busy",
        "card0 status map=1",
        "card0 frames",
        "card0 memory size=32768",
        "card0 event set",
        "card0 frames",
        "card0 rate 96000",
        "card1 rate 96000",
        "card0 frames",
        "card0 bind in1/0 +0",
        "card0 bind in1/1 +1024",
        "card1 bind in2/0 +2048",
        "card1 bind in2/1 +3072",
        "card0 bind out0/0 +4096",
        "card0 bind out0/1 +5120",
        "card1 bind out3/0 +6144",
        "card1 bind out3/1 +7168",
        "card0 rate 96000",
        "card1 rate 96000",
        "card0 run=1 out=1 in=2",
        "card1 run=1 out=8 in=4",
        "card1 ready 1 1",
        "card1 ready 0 1",
        "card0 run=0 out=1 in=2",
        "card1 run=0 out=8 in=4",
        "card0 bind in1/0 0",
        "card0 bind in1/1 0",
        "card1 bind in2/0 0",
        "card1 bind in2/1 0",
        "card0 bind out0/0 0",
        "card0 bind out0/1 0",
        "card1 bind out3/0 0",
        "card1 bind out3/1 0",
        "card0 memory size=0",
        "card0 event clear",
        "card0 status map=0"};
    // Comparing whole vectors makes any added, dropped or reordered request fail.
    EXPECT_EQ(seen, expected);
}

}  // namespace
