// The words on the wire and the replies, seen through the trace.
#include "link_fixture.h"

using namespace linktest;
using namespace dspcmd;

// Sends commands to the simulated controller and compares three things: the lines the trace
// recorded, the value returned and the text printed. Each wire_case is one row of a table holding
// the arguments, the trace lines expected in order, and the result; Wire runs its single test once
// per row. The Link tests cover what a row cannot hold, such as refusals, register reads, the
// reset and a timed exposure. All share the fixture's dsp, sim and trace. Calling trace() hands
// over the lines so far and empties it, so a bare call marks where the checked part begins.
struct wire_case {
    const char* name;
    int board;
    int code;
    std::vector<dsp_arg> args;
    lines wire;
    int result;
};

// ctest lists a case by its name, not by the bytes of the record.
void PrintTo(const wire_case& c, std::ostream* os) {
    *os << c.name;
}

// The camera is on, as after a setup: exposure commands are accepted.
class Wire : public Link, public ::testing::WithParamInterface<wire_case> {
  protected:
    void SetUp() override {
        Link::SetUp();
        ASSERT_EQ(dsp_command(dsp, 2, CON), DSP_DONE);
        // Drops the lines of the CON above, which would otherwise stand at the head of every
        // case's wire.
        trace();
    }
};

TEST_P(Wire, WordsAndResult) {
    const wire_case& c = GetParam();
    // Gives the RDM case a known word to return; the other cases do not read it.
    sim->set_memory(2, 'Y', 1, 0x123456);
    int result = 0;
    // A braced list has its length fixed at compile time, so the vector cannot be passed on as it
    // is and each length needs its own call. The default branch passes exactly three arguments: a
    // row with a fourth would lose it without notice.
    switch (c.args.size()) {
    case 0:
        result = dsp_command(dsp, c.board, c.code);
        break;
    case 1:
        result = dsp_command(dsp, c.board, c.code, {c.args[0]});
        break;
    case 2:
        result = dsp_command(dsp, c.board, c.code, {c.args[0], c.args[1]});
        break;
    default:
        result = dsp_command(dsp, c.board, c.code, {c.args[0], c.args[1], c.args[2]});
    }
    EXPECT_EQ(trace(), c.wire);
    EXPECT_EQ(result, c.result);
    // The request word must come back to its resting value, with the size field empty, even after
    // a time-out request or a register read has gone out in between.
    EXPECT_EQ(dsp->sbus_request, static_cast<int>(0x80000003));
    EXPECT_EQ(printed, "");
}

// In a send line the first number is the request, with the byte count in its upper half: 800c0003
// carries 12 bytes, three words. The header that follows holds the board and the word count,
// itself included, so 000203 is board 2 and three words. Memory arguments merge into one word, the
// space bit over the address: 'Y', 1 gives 400001 and 'X', 1 gives 200001. SEX sends no argument
// word for either nullptr or 0. SEX, PON and CON set a time-out first, 0x4b being 75 and 0x5dc
// 1500.
INSTANTIATE_TEST_SUITE_P(
    Link, Wire,
    ::testing::Values(
        wire_case{"LDA",
                  2,
                  LDA,
                  {1},
                  {"send 800c0003 000203 4c4441 000001", "reply 020002 444f4e"},
                  DSP_DONE},
        wire_case{"RDM",
                  2,
                  RDM,
                  {'Y', 1},
                  {"send 800c0003 000203 52444d 400001", "reply 020002 123456"},
                  0x123456},
        wire_case{"WRM",
                  2,
                  WRM,
                  {'X', 1, 5000},
                  {"send 80100003 000204 57524d 200001 001388", "reply 020002 444f4e"},
                  DSP_DONE},
        wire_case{"SEX",
                  2,
                  SEX,
                  {nullptr},
                  {"send 80040007 00004b", "send 80080003 000202 534558", "reply 020002 444f4e"},
                  DSP_DONE},
        wire_case{"SEXzero",
                  2,
                  SEX,
                  {0},
                  {"send 80040007 00004b", "send 80080003 000202 534558", "reply 020002 444f4e"},
                  DSP_DONE},
        wire_case{"Res", 3, Res, {}, {"send 80000009", "send 80040004 000000"}, DSP_DONE},
        wire_case{"PON",
                  3,
                  PON,
                  {},
                  {"send 80040007 0005dc", "send 80080003 000302 504f4e", "reply 030002 444f4e"},
                  DSP_DONE},
        wire_case{"CON",
                  2,
                  CON,
                  {},
                  {"send 80040007 0005dc", "send 80080003 000202 434f4e", "reply 020002 444f4e"},
                  DSP_DONE},
        wire_case{"TDL",
                  2,
                  TDL,
                  {0xABCDEF},
                  {"send 800c0003 000203 54444c abcdef", "reply 020002 abcdef"},
                  0xABCDEF},
        wire_case{
            "RST", 2, RST, {}, {"send 80080003 000202 525354", "reply 020002 525354"}, DSP_DONE},
        wire_case{
            "STP", 2, STP, {}, {"send 80080003 000202 535450", "reply 020002 444f4e"}, DSP_DONE},
        wire_case{
            "IDL", 2, IDL, {}, {"send 80080003 000202 49444c", "reply 020002 444f4e"}, DSP_DONE},
        wire_case{"AEX",
                  3,
                  AEX,
                  {},
                  {"send 80080003 000302 414558", "reply 030002 414252", "reply 030002 444f4e"},
                  DSP_DONE},
        wire_case{"CSR", 1, CSR, {}, {"register 40040000 00000000"}, 0},
        wire_case{"BCR", 1, BCR, {}, {"register 40040002 00000000"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Link, StringCodesAreTheSameCommands) {
    EXPECT_EQ(dsp_command(dsp, 2, "LDA", {3}), DSP_DONE);
    // Asks the simulator itself, so the test does not rest on the DON reply alone.
    EXPECT_EQ(sim->application(2), 3);
    EXPECT_EQ(trace(), (lines{"send 800c0003 000203 4c4441 000003", "reply 020002 444f4e"}));
}

TEST_F(Link, MemoryWrittenReadsBackPerSpaceAndBoard) {
    EXPECT_EQ(dsp_command(dsp, 3, "WRM", {'P', 0x10, 0xFEDCBA}), DSP_DONE);
    EXPECT_EQ(dsp_command(dsp, 3, "RDM", {'P', 0x10}), 0xFEDCBA);
    // The same address in another space, and below on another board, must still read 0: the write
    // may not spill over.
    EXPECT_EQ(dsp_command(dsp, 3, "RDM", {'X', 0x10}), 0);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'P', 0x10}), 0);
    EXPECT_EQ(sim->memory(3, 'P', 0x10), 0xFEDCBA);
}

// The words go out through send_command, since dsp_command builds its own header and stops at an
// unknown code. For example, {0x204, LDA, 1} announces four words and carries three.
TEST_F(Link, ControllerRefusalsGiveErr) {
    // An application it does not hold, an address outside memory, no
    // space bits, a code it does not know, a header miscounting the words,
    // and commands with a word too few or too many.
    for (const std::vector<int>& words : {std::vector<int>{0x203, LDA, 99},
                                          {0x203, RDM, 0x410000},
                                          {0x203, RDM, 0x000001},
                                          {0x202, dsp_code("QQQ")},
                                          {0x204, LDA, 1},
                                          {0x202, TDL},
                                          {0x204, RDM, 0x200010, 0},
                                          {0x203, WRM, 0x200010},
                                          {0x203, STP, 0},
                                          {0x203, CLR, 0}}) {
        // Both outlast a pass, so without clearing them an earlier refusal could satisfy the
        // checks of a later one.
        printed.clear();
        dsp_errno = 0;
        send_command(dsp, words);
        EXPECT_EQ(dsp_get_reply(dsp, 2, DON, 1), DSP_ERROR) << std::hex << words[1];
        EXPECT_EQ(dsp_errno, 4);
        EXPECT_EQ(printed, "\n***ERR\n");
    }
}

TEST_F(Link, UnknownCodeSendsNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(dsp_command(dsp, 2, "XYZ"), DSP_ERROR);
    // The number is the three letters packed as bytes: 0x58595A is 5790042. The message goes to
    // stderr and not through the print hook, hence the capture.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "libdsp:  Unknown DSP command 5790042\n");
    EXPECT_TRUE(trace().empty());
}

TEST_F(Link, RegisterReadsReturnTheDriversValue) {
    send_tdl(dsp, 2, 7); // its reply stays pending: CSR bit 0
    trace();
    EXPECT_EQ(dsp_command(dsp, 1, "CSR"), 1);
    dsp_set(dsp, {{DEBUG_LEVEL, 2}});
    EXPECT_EQ(dsp_command(dsp, 1, "CSR"), 1);
    // Only the second read is printed, as the first ran before the debug level was raised. Both
    // return 1, so reading the register does not use up the pending reply.
    EXPECT_EQ(printed, "\nCommand sent:CSR\n\nReturned value: 1\n");
    EXPECT_EQ(trace(), (lines{"register 40040000 00000001", "register 40040000 00000001"}));
    EXPECT_EQ(dsp->sbus_request, static_cast<int>(0x80000003));
}

TEST_F(Link, TimingBoardResetHandshake) {
    // Loads an application other than 0, so that the 0 found after the reset proves something.
    dsp_command(dsp, 2, "LDA", {3});
    trace();
    send_ww(dsp, 7);
    send_tdl(dsp, 2, 0x0F0F0F0F);
    send_ww(dsp, 0);
    // SYR is the only reply to the whole sequence: the TDL sent between the two ww words gets no
    // echo. Its argument is cut to 24 bits on the wire, 0f0f0f.
    EXPECT_EQ(dsp_get_reply(dsp, 2, SYR, 1), DSP_DONE);
    EXPECT_EQ(sim->application(2), 0);
    EXPECT_EQ(trace(), (lines{"send 80040004 000007", "send 800c0003 000203 54444c 0f0f0f",
                              "send 80040004 000000", "reply 020002 535952"}));
}

// Time passes only through clock.advance, and X:2 reads back the time exposed so far. The 5000
// spent between PEX and REX do not count: 3000 before the pause and 2000 after it make 5000.
TEST_F(Link, ExposureRunsOnTheClock) {
    ASSERT_EQ(dsp_command(dsp, 2, "CON"), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'Y', 1, 64}), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'Y', 2, 64}), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "WRM", {'X', 1, 10000}), DSP_DONE);
    ASSERT_EQ(dsp_command(dsp, 2, "SEX", {nullptr}), DSP_DONE);
    clock.advance(3000);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'X', 2}), 3000);
    EXPECT_EQ(dsp_command(dsp, 2, "PEX"), DSP_DONE);
    clock.advance(5000);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'X', 2}), 3000);
    EXPECT_EQ(dsp_command(dsp, 2, "REX"), DSP_DONE);
    clock.advance(2000);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'X', 2}), 5000);
    // A new time, as the exposure window writes it.
    EXPECT_EQ(dsp_command(dsp, 2, "WRM", {'Y', 0x18, 6000}), DSP_DONE);
    // 5000 already exposed and 5000 more would make 10000, but the count stops at the new time of
    // 6000.
    clock.advance(5000);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'X', 2}), 6000);
    trace();

    // Two bytes for each of 64 by 64 pixels make 8192, the 2000 in hex on the trace's image line.
    std::vector<std::byte> image(2 * 64 * 64);
    send_timeout(dsp, 200);
    send_ww(dsp, 1);
    int err = -1;
    EXPECT_EQ(dsp_read_image(dsp, image, &err), static_cast<ssize_t>(image.size()));
    EXPECT_EQ(err, 0);
    send_ww(dsp, 0);
    EXPECT_FALSE(sim->exposing());
    EXPECT_EQ(trace(), (lines{"send 80040007 0000c8", "send 80040004 000001", "image 2000",
                              "send 80040004 000000"}));
}
