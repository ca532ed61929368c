// Application download from .lod files, through the simulated controller
// and the wire trace.
#include "../dsp/link_fixture.h"
#include "dsp_download.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using linktest::lines;
using linktest::Link;
using linktest::printed;

// The two trace lines of one WRM that the controller answers DON.
lines wrm(int board, int address_word, int value) {
    // Both buffers hold the longest line with room to spare: the send line has four six-digit
    // fields at most, besides its fixed prefix.
    char send[80], reply[32];
    // The low digit of each header equals the number of words in its message, header included.
    // Board 2 gives 000204 for the four words header, WRM, address and value, and 020002 for the
    // two-word reply. The mask keeps a value to six hex digits; without it a negative int would
    // print eight and never match the trace.
    std::snprintf(send, sizeof send, "send 80100003 %06x 57524d %06x %06x", (board << 8) | 4,
                  address_word, value & 0xFFFFFF);
    std::snprintf(reply, sizeof reply, "reply %06x 444f4e", (board << 16) | 2);
    return {send, reply};
}

// The left side is taken by value, so the append works on a copy and the right side's lines follow
// in order. The order matters because the trace is compared as a whole.
lines operator+(lines a, const lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Owns one temporary file: the path is good only while the object lives, so keep it in scope until
// the download has returned.
struct LodFile {
    std::string path;
    explicit LodFile(const std::string& text) {
        char name[] = "/tmp/velkor-lod-XXXXXX";
        // mkstemp writes the unique name over the X's, so the template must be a writable array
        // and can be copied to path only after this call.
        const int fd = mkstemp(name);
        close(fd);
        path = name;
        // The stream is a temporary that closes at the end of this statement, so the text is fully
        // on disk before the constructor returns.
        std::ofstream(path) << text;
    }
    ~LodFile() { std::remove(path.c_str()); }
};

// The stream reads straight from the string's buffer, so the string must outlive it. The caller
// closes the stream.
std::FILE* memory_file(const std::string& text) {
    return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

TEST(LodReader, BoardTypeFromTheFirstLine) {
    // The type depends on two places: "_START" in columns 0 to 5 and the letter in column 7, T for
    // board 2 and U for board 3. Column 6 may hold any character, and text after the letter is
    // ignored.
    const std::pair<std::string, int> cases[] = {
        {"_START TIM 0000\n", 2},
        {"_START UTIL\n", 3},
        {"_START T", 2},     // no line feed, still a line
        {"_START X\n", -1},  // neither T nor U
        {"_START  T\n", -1}, // the letter must stand at column 7
        {"_STARTT T\n", -1}, // column 7 is ' '
        {"_STAR T\n", -1},   // not "_START"
        {" _START T\n", -1}, // not at column 0
        {"_START\n", -1},    // too short
        {"", -1},            // empty file
    };
    for (const auto& [text, type] : cases) {
        // fmemopen may refuse a size of zero, so the empty file is read from /dev/null instead.
        std::FILE* fp = text.empty() ? std::fopen("/dev/null", "r") : memory_file(text);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(dsp_get_download_type(fp), type) << text;
        std::fclose(fp);
    }
}

TEST(LodReader, LinesComeInPiecesOf79AndEndOfFileIsReported) {
    // The 101 bytes of the first line come as 79 and then 21 letters plus the line feed, which is
    // counted, hence 22. The last line has no line feed and counts 4.
    const std::string text = std::string(100, 'a') + "\nlast";
    std::FILE* fp = memory_file(text);
    std::array<char, DSP_LINE_SIZE> line{};
    EXPECT_EQ(dsp_read_line(fp, line), 79);
    EXPECT_EQ(std::string(line.data()), std::string(79, 'a'));
    EXPECT_EQ(dsp_read_line(fp, line), 22);
    EXPECT_EQ(std::string(line.data()), std::string(21, 'a') + "\n");
    EXPECT_EQ(dsp_read_line(fp, line), 4);
    EXPECT_EQ(std::string(line.data()), "last");
    EXPECT_EQ(dsp_read_line(fp, line), -1); // where the old reader ended the program
    EXPECT_EQ(dsp_read_line(fp, line), -1);
    std::fclose(fp);
}

// One download and all it should leave behind. The name becomes part of the test's name, so it
// must be unique and made of letters, digits or underscores.
struct DownloadCase {
    const char* name;
    std::string text;
    int board;
    int result;
    int code; // dsp_errno afterwards
    // Empty when the download must fail before it sends a word.
    lines wire;
    // May stay null only where code is 0; the test asserts it for the failing cases.
    const char* why = nullptr; // the log's reason after "<code's text>: <file>: "
};

// ctest lists a case by its name, not by the bytes of the record.
void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

// Link is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class Download : public Link, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(Download, WritesTheFileWordByWord) {
    const DownloadCase& c = GetParam();
    LodFile file(c.text);
    // Reading the trace also empties it. This call drops what came earlier, so the next one
    // returns the download's lines alone.
    trace();
    EXPECT_EQ(dsp_download(dsp, c.board, file.path.c_str()), c.result);
    EXPECT_EQ(dsp_errno, c.code);
    EXPECT_EQ(trace(), c.wire);
    if (c.code != 0) { // one line says why, naming the file
        ASSERT_NE(c.why, nullptr);
        // The whole log is compared, so a second message would fail the case as surely as a wrong
        // one.
        EXPECT_EQ(printed,
                  std::string(dsp_errlist[c.code]) + ": " + file.path + ": " + c.why + "\n");
    } else {
        // A successful download may log its progress, so only a message that names the file is
        // ruled out.
        EXPECT_EQ(printed.find(": " + file.path + ": "), std::string::npos) << printed;
    }
}

const std::string START_T = "_START TIM 0000 0000\n";

INSTANTIATE_TEST_SUITE_P(
    Lod, Download,
    ::testing::Values(
        DownloadCase{"ThreeWordsAtP0", START_T + "_DATA P 0000\n000001 000002\n000003\n_END 0000\n",
                     2, DSP_DONE, 0,
                     wrm(2, 0x100000, 1) + wrm(2, 0x100001, 2) + wrm(2, 0x100002, 3)},
        DownloadCase{"UtilityFileForTheUtilityBoard",
                     "_START UTIL\n_DATA Y 10\n  00ABCD\t\r\n_END\n", 3, DSP_DONE, 0,
                     wrm(3, 0x400010, 0xABCD)},
        DownloadCase{"BlockAtX4000SkippedNextWritten",
                     START_T + "_DATA X 4000\n000009 000009\n_DATA X 3FFF\n000007\n_END\n", 2,
                     DSP_DONE, 0, wrm(2, 0x203FFF, 7)},
        DownloadCase{"OtherKeywordSectionsSkipped",
                     START_T + "_SYMBOL P\n000001 000002\n_COMMENT\n_DATA Q\n_DATA P\n"
                               "_DATA X 5\n000004\n_END\n",
                     2, DSP_DONE, 0, wrm(2, 0x200005, 4)},
        DownloadCase{"BlocksInFileOrder",
                     START_T + "_DATA Y 0001\n000100 000200\n_DATA P 0\nFFFFFF\n_DATA X 20\n"
                               "0c0000\n_END\n",
                     2, DSP_DONE, 0,
                     wrm(2, 0x400001, 0x100) + wrm(2, 0x400002, 0x200) +
                         wrm(2, 0x100000, 0xFFFFFF) + wrm(2, 0x200020, 0x0C0000)},
        DownloadCase{"TimingFileForTheUtilityBoard",
                     START_T + "_DATA P 0\n000001\n_END\n",
                     3,
                     DSP_ERROR,
                     DSP_ERR_DOWNLOAD_TYPE,
                     {},
                     "the file is for the timing board, the download for the utility board"},
        DownloadCase{"UtilityFileForTheTimingBoard",
                     "_START UTIL\n_DATA Y 10\n1\n_END\n",
                     2,
                     DSP_ERROR,
                     DSP_ERR_DOWNLOAD_TYPE,
                     {},
                     "the file is for the utility board, the download for the timing board"},
        DownloadCase{"BadFirstLine",
                     "_DATA P 0\n000001\n_END\n",
                     2,
                     DSP_ERROR,
                     DSP_ERR_DOWNLOAD_FILE,
                     {},
                     "line 1: \"_DATA P 0\" does not name a board: \"_START\", one character, "
                     "then T or U"},
        DownloadCase{"EmptyFile", "", 2, DSP_ERROR, DSP_ERR_DOWNLOAD_FILE, {}, "the file is empty"},
        // The three mended faults: each fails with code 9 before a word
        // goes out, and the program goes on.
        DownloadCase{"NoEndLine",
                     START_T + "_DATA P 0\n000001 000002\n",
                     2,
                     DSP_ERROR,
                     DSP_ERR_DOWNLOAD_FILE,
                     {},
                     "line 3: end of file before the \"_END\" line"},
        DownloadCase{"NoEndLineAfterAKeyword",
                     START_T + "_SYMBOL P\nA I 0\n",
                     2,
                     DSP_ERROR,
                     DSP_ERR_DOWNLOAD_FILE,
                     {},
                     "line 3: end of file before the \"_END\" line"},
        // Lines are counted across skipped sections, blank lines and line
        // pieces of 79 characters.
        DownloadCase{"WordThatIsNotHex",
                     START_T + "_SYMBOL X\n" + std::string(100, 'S') + "\n\n_DATA P 0\n" +
                         "000001 000002\n\n  00000G\n000004\n_END\n",
                     2,
                     DSP_ERROR,
                     DSP_ERR_DOWNLOAD_FILE,
                     {},
                     "line 8: \"00000G\" is not a hexadecimal word"},
        DownloadCase{"SignIsNotAWord",
                     START_T + "_DATA P 0\n-1\n_END\n",
                     2,
                     DSP_ERROR,
                     DSP_ERR_DOWNLOAD_FILE,
                     {},
                     "line 3: \"-1\" is not a hexadecimal word"},
        DownloadCase{"SpaceLetterOtherThanPXY",
                     START_T + "_DATA P 0\n000001\n_DATA L 0\n000002\n_END\n",
                     2,
                     DSP_ERROR,
                     DSP_ERR_DOWNLOAD_FILE,
                     {},
                     "line 4: memory space 'L' is not P, X or Y"},
        DownloadCase{"NegativeStartAddressSkipped",
                     START_T + "_DATA P -10\n000001\n_DATA X 1\n000002\n_END\n", 2, DSP_DONE, 0,
                     wrm(2, 0x200001, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// All the ways a file can fail to open share one code, so the log text alone tells them apart.
TEST_F(Link, DownloadOfAMissingOrUnreadableFileIsCodeSeven) {
    printed.clear();
    EXPECT_EQ(dsp_download(dsp, 2, "/nonexistent/tim.lod"), DSP_ERROR);
    EXPECT_EQ(dsp_errno, DSP_ERR_DOWNLOAD_OPEN);
    EXPECT_EQ(printed,
              "cannot open download file: /nonexistent/tim.lod: No such file or directory\n");
    printed.clear();
    EXPECT_EQ(dsp_download(dsp, 2, nullptr), DSP_ERROR);
    EXPECT_EQ(dsp_errno, DSP_ERR_DOWNLOAD_OPEN);
    EXPECT_EQ(printed, "cannot open download file: no file name was given\n");
    if (geteuid() != 0) { // root reads a file whatever its mode
        LodFile locked(START_T + "_END\n");
        // Mode 0 stops the open but not the clean-up, since removing a file needs rights on its
        // directory, not on the file.
        chmod(locked.path.c_str(), 0);
        printed.clear();
        EXPECT_EQ(dsp_download(dsp, 2, locked.path.c_str()), DSP_ERROR);
        EXPECT_EQ(printed, "cannot open download file: " + locked.path + ": Permission denied\n");
    }
    // Only regular files: a directory does not read, and a FIFO with no
    // writer used to block the program in its open.
    char dir[] = "/tmp/velkor-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/tim.lod";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The cast gives the three entries one type, which the braced list needs. /dev/zero stands for
    // devices, whose data would never end.
    for (const char* path : {static_cast<const char*>(dir), fifo.c_str(), "/dev/zero"}) {
        printed.clear();
        EXPECT_EQ(dsp_download(dsp, 2, path), DSP_ERROR) << path;
        EXPECT_EQ(dsp_errno, DSP_ERR_DOWNLOAD_OPEN) << path;
        EXPECT_EQ(printed,
                  "cannot open download file: " + std::string(path) + ": not a regular file\n");
    }
    // The FIFO goes first because rmdir removes only an empty directory.
    std::remove(fifo.c_str());
    rmdir(dir);
    // The trace has not been read before in this test, so this covers every attempt above.
    EXPECT_TRUE(trace().empty());
}

TEST_F(Link, FailedWritesFailTheDownloadButTheRestIsWritten) {
    LodFile file(START_T + "_DATA P 0\n000001 000002 000003\n_END\n");
    trace();
    // The refusal falls on the first WRM, so P:0 keeps its 0 while words 2 and 3 arrive. One
    // failed write is enough to make the result DSP_ERROR.
    sim->refuse_commands(1);
    EXPECT_EQ(dsp_download(dsp, 2, file.path.c_str()), DSP_ERROR);
    // Three words with two lines each: the refused command is answered too, and it is not sent
    // again.
    EXPECT_EQ(trace().size(), 6u);
    EXPECT_EQ(sim->memory(2, 'P', 0), 0);
    EXPECT_EQ(sim->memory(2, 'P', 1), 2);
    EXPECT_EQ(sim->memory(2, 'P', 2), 3);
    EXPECT_NE(printed.find("***ERR"), std::string::npos);
}

// The block reader on its own: a fault mid-block stops it at once; the
// words before it are written, nothing after.
TEST_F(Link, ProcessDataStopsAtTheFirstFault) {
    // Unlike dsp_download, the block reader sends each word as it reads it, so the words ahead of
    // a fault do go out. A 0x prefix is accepted, but "0x" without digits is a fault, which leaves
    // one write in the fourth case. An unknown space fails before the first word.
    struct Case {
        std::string text;
        int space;
        int result;
        std::size_t sent; // WRMs
    } cases[] = {
        {"000001 000002\n_END\n", 'X', 0, 2}, {"000001 000002 zz 000004\n_END\n", 'X', -1, 2},
        {"000001 000002", 'X', -1, 2}, // end of file inside the block
        {"0x000001 0x 000002\n", 'X', -1, 1}, {"000001\n", 'L', -1, 0},
    };
    for (const Case& c : cases) {
        trace();
        // Cleared for each case, so that a code left by the one before cannot pass for this one's.
        dsp_errno = 0;
        std::FILE* fp = memory_file(c.text);
        EXPECT_EQ(dsp_process_data(dsp, fp, 2, c.space, 0x10), c.result) << c.text;
        // Each WRM leaves a send line and a reply line.
        EXPECT_EQ(trace().size(), 2 * c.sent) << c.text;
        EXPECT_EQ(dsp_errno, c.result == -1 ? DSP_ERR_DOWNLOAD_FILE : 0);
        if (c.result == 0) { // the keyword line is left for the caller
            std::array<char, DSP_LINE_SIZE> line{};
            dsp_read_line(fp, line);
            EXPECT_STREQ(line.data(), "_END\n");
        }
        std::fclose(fp);
    }
    // The second word of a block that starts at 0x10 lands at 0x11. The later cases write nothing
    // else there.
    EXPECT_EQ(sim->memory(2, 'X', 0x11), 2);
}

// The total of 9 counts both blocks, eight words and one, and is known before the first write. The
// callback runs after each word, and the abort flag it sets at the third takes effect before the
// fourth.
TEST_F(Link, AbortMidDownloadStopsSendingAndReportsNoFailure) {
    LodFile file(START_T + "_DATA P 0\n1 2 3 4 5 6 7 8\n_DATA X 0\n9\n_END\n");
    trace();
    std::vector<std::pair<long, long>> seen;
    const int rc = dsp_download(dsp, 2, file.path.c_str(), [&](long written, long total) {
        seen.emplace_back(written, total);
        if (written == 3) dsp->abort = 1; // as the Abort button does from refresh()
    });
    EXPECT_EQ(rc, DSP_DONE); // an abort is not a failed write
    EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{1, 9}, {2, 9}, {3, 9}}));
    // Three words of two lines each; the X block is not started either.
    EXPECT_EQ(trace().size(), 6u);
    EXPECT_EQ(sim->memory(2, 'P', 3), 0);
    EXPECT_NE(printed.find("aborted after 3 of 9 words"), std::string::npos) << printed;
}

// The project's sample application lands in the controller's memory and
// reads back with RDM; progress goes to the log.
TEST_F(Link, SampleApplicationReadsBackFromMemory) {
    const std::string path = std::string(VELKOR_SOURCE_DIR) + "/share/tim.lod";
    ASSERT_EQ(dsp_download(dsp, 2, path.c_str()), DSP_DONE);
    EXPECT_EQ(dsp_errno, 0);
    // Takes bits 8 to 31 of the product, so the result fits a 24-bit word and is never negative.
    // For i = 0 the product is 0x9E3779B1 and the word 0x9E3779.
    auto pattern = [](unsigned i) {
        return static_cast<int>(((i + 1) * 2654435761ull >> 8) & 0xFFFFFF);
    };
    for (unsigned i : {0u, 1u, 799u, 1599u})
        EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'P', static_cast<int>(i)}), pattern(i)) << i;
    // One past the last word checked above: memory that was not written reads as 0.
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'P', 1600}), 0);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'Y', 1}), 0x100);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'Y', 2}), 0x100);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'X', 4}), 2);
    EXPECT_EQ(dsp_command(dsp, 2, "RDM", {'P', 0x4000}), 0); // boot range not loaded
    // Without a callback, progress is logged at 1024 words and again at the end, and the reads
    // above add nothing to the log.
    EXPECT_EQ(printed, "     1024 of 1608 words written\n     1608 of 1608 words written\n");
}

} // namespace
