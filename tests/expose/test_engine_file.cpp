// The engine's image file against targets a front end may pass on
// unchecked (the windows check them first, a script or the INDI driver may
// not): a directory that is not there, a name whose temporary file does not
// fit the file system's limit. Each is a failed save with its reason:
// nothing appears on disk, no name is cut short, and the exposure's image
// stays in memory.
#include "../dsp/link_fixture.h"
#include "expose_engine.h"
#include "expose_image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>

namespace fs = std::filesystem;

namespace {

class EngineFile : public linktest::Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        char name[] = "/tmp/velkor-engine-file-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(dsp_command(dsp, 2, "CON"), DSP_DONE);
        sim->set_memory(2, 'Y', 1, 64);
        sim->set_memory(2, 'Y', 2, 48);
    }
    void TearDown() override {
        fs::remove_all(dir);
        Link::TearDown();
    }

    expose_outcome expose(const std::string& directory, const std::string& name) {
        expose_request request;
        request.exposure_ms = 1000;
        request.save = true;
        request.directory = directory;
        request.filename = name;
        request.columns = 64;
        request.rows = 48;
        return expose_run(dsp, frame, request, observer);
    }
    // Everything under the test's folder, as paths relative to it.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            names.push_back(fs::relative(e.path(), dir).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
    dsp_image_memory memory;
    expose_frame frame{memory};
    expose_observer observer;
};

struct target_case {
    const char* name;
    const char* subdirectory; // under the test's folder; "" for the folder
    std::size_t name_bytes;
    int error_number;
};
void PrintTo(const target_case& c, std::ostream* os) {
    *os << c.name;
}
class BadTarget : public EngineFile, public ::testing::WithParamInterface<target_case> {};

TEST_P(BadTarget, FailsTheSaveAndKeepsTheImage) {
    const target_case& c = GetParam();
    const std::string directory = *c.subdirectory ? dir + "/" + c.subdirectory : dir;
    const expose_outcome out = expose(directory, std::string(c.name_bytes, 'N'));
    EXPECT_EQ(out.result, expose_outcome::kind::failed);
    EXPECT_EQ(out.stage, expose_stage::write);
    EXPECT_EQ(out.error_number, c.error_number);
    EXPECT_NE(out.reason.find(std::strerror(c.error_number)), std::string::npos) << out.reason;
    EXPECT_TRUE(out.path.empty());
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "nothing on disk, no shortened name";
    // The exposure ran: its image is in memory for the display and a
    // later save.
    EXPECT_EQ(out.bytes_read, 64 * 48 * 2);
    EXPECT_FALSE(frame.empty());
}
INSTANTIATE_TEST_SUITE_P(Expose, BadTarget,
                         ::testing::Values(target_case{"missingDirectory", "gone", 7, ENOENT},
                                           // The name itself would fit 255 bytes; its temporary
                                           // file's would not.
                                           target_case{"nameBeyondTheLimit", "", 250,
                                                       ENAMETOOLONG}),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest name the engine promises to keep whole is written whole,
// under exactly that name: header and data in whole 2880-byte blocks.
TEST_F(EngineFile, LongestNameIsTaken) {
    const std::string name(EXPOSE_MAX_FILENAME_BYTES, 'N');
    const expose_outcome out = expose(dir, name);
    EXPECT_TRUE(out.done()) << out.reason;
    EXPECT_EQ(out.path, dir + "/" + name);
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(fs::file_size(dir + "/" + name), 2880u + (64 * 48 * 2 + 2879) / 2880 * 2880);
}

} // namespace

// The overwrite policy every front end shares: a free name is written, a
// taken one is asked about, or advanced past every taken name with
// auto-increment, and a name that cannot be advanced is stuck.
TEST(OverwritePolicy, FreeTakenAdvancedOrStuck) {
    char name[] = "/tmp/velkor-policy-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    for (const char* taken : {"M42_0001", "M42_0002", "FLAT"})
        std::ofstream(dir + "/" + taken) << "x";
    struct Case {
        const char* name;
        bool auto_increment;
        expose_target::action what;
        const char* chosen;
        std::vector<std::string> skipped;
    };
    using A = expose_target::action;
    for (const Case& c : {Case{"M42_0003", false, A::write, "M42_0003", {}},
                          Case{"M42_0001", false, A::ask, "M42_0001", {}},
                          Case{"M42_0001", true, A::advanced, "M42_0003", {"M42_0001", "M42_0002"}},
                          Case{"FLAT", true, A::stuck, "FLAT", {"FLAT"}}}) {
        SCOPED_TRACE(c.name);
        const expose_target t = expose_choose_target(dir, c.name, c.auto_increment);
        EXPECT_EQ(t.what, c.what);
        EXPECT_EQ(t.name, c.chosen);
        EXPECT_EQ(t.skipped, c.skipped);
    }
    fs::remove_all(dir);
}

// A file committed as new never replaces one that has the name: the
// earlier file stays as it was, and the same bytes go under the next name.
TEST(OverwritePolicy, CommitAsNewKeepsTheEarlierFile) {
    char name[] = "/tmp/velkor-policy-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    std::ofstream(dir + "/dark.fits") << "earlier";
    {
        expose_image_file file(dir, "dark.fits");
        ASSERT_TRUE(file.is_open());
        const std::string bytes = "later";
        ASSERT_TRUE(file.write_at(
            std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), 0));
        EXPECT_FALSE(file.commit_new("dark.fits"));
        EXPECT_EQ(file.error(), EEXIST);
        EXPECT_TRUE(file.commit_new("dark_002.fits"));
        EXPECT_EQ(file.target(), dir + "/dark_002.fits");
    }
    auto read = [&](const char* n) {
        std::ifstream in(dir + "/" + n);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read("dark.fits"), "earlier");
    EXPECT_EQ(read("dark_002.fits"), "later");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dark.fits", "dark_002.fits"}))
        << "no temporary left";
    fs::remove_all(dir);
}
