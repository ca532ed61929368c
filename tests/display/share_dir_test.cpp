// Where a program finds its shared files: the variable, the build tree's
// marker, or the installed tree beside the program.
#include "share_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Small directory trees are built under a fresh temporary root, and the lookup is asked which
// shared folder belongs to a given program path. Its first argument stands for the variable's
// value, so the fixture's tests never touch the environment. The last test uses the forms that
// read the real variable, and therefore has to restore it.
class ShareDir : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velkor-share.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string make_dir(const std::string& rel) {
        fs::create_directories(root_ / rel);
        return (root_ / rel).string();
    }
    // The folder must already exist, since an ofstream does not create one and a failed open
    // raises nothing here. The marker ends in a newline, which must not become part of the path
    // found.
    void write_marker(const std::string& bin, const std::string& text) {
        std::ofstream(root_ / bin / std::string(VELKOR_SHARE_MARKER)) << text << "\n";
    }
    // Only a path is built; no program file is ever created there.
    std::string exe(const std::string& rel) const { return (root_ / rel).string(); }

    fs::path root_;
};

TEST_F(ShareDir, AnInstalledProgramFindsTheTreeBesideIt) {
    make_dir("opt/bin");
    const std::string share = make_dir("opt/share/velkor");
    EXPECT_EQ(velkor_share_dir_for(nullptr, exe("opt/bin/velkor")), share);
    // Nothing installed beside it: nothing found.
    make_dir("bare/bin");
    EXPECT_EQ(velkor_share_dir_for(nullptr, exe("bare/bin/velkor")), "");
    EXPECT_EQ(velkor_share_dir_for(nullptr, ""), "");
}

TEST_F(ShareDir, ABuildTreesProgramFollowsItsMarker) {
    const std::string share = make_dir("src/share");
    make_dir("src/build/tests");
    // Relative markers count from their own folder: src/build plus ../share gives src/share,
    // returned without the dots.
    write_marker("src/build", "../share");
    write_marker("src/build/tests", "../../share");
    EXPECT_EQ(velkor_share_dir_for(nullptr, exe("src/build/velkor")), share);
    EXPECT_EQ(velkor_share_dir_for(nullptr, exe("src/build/tests/test_display")), share);

    // An absolute marker, and a tree moved whole: relative markers still hold.
    make_dir("elsewhere/bin");
    write_marker("elsewhere/bin", share);
    EXPECT_EQ(velkor_share_dir_for(nullptr, exe("elsewhere/bin/velkor")), share);
    fs::rename(root_ / "src", root_ / "moved");
    EXPECT_EQ(velkor_share_dir_for(nullptr, exe("moved/build/velkor")),
              (root_ / "moved/share").string());

    // A stale marker (its source tree gone) finds nothing rather than a
    // folder of another tree.
    EXPECT_EQ(velkor_share_dir_for(nullptr, exe("elsewhere/bin/velkor")), "");
}

TEST_F(ShareDir, TheVariableWinsWhenSet) {
    make_dir("opt/bin");
    const std::string share = make_dir("opt/share/velkor");
    // Nothing here creates /my/share, so the variable's folder is returned without having to
    // exist.
    EXPECT_EQ(velkor_share_dir_for("/my/share", exe("opt/bin/velkor")), "/my/share");
    // An empty value counts as unset.
    EXPECT_EQ(velkor_share_dir_for("", exe("opt/bin/velkor")), share);
}

TEST(ShareDirOfThisProgram, IsTheSourceTreesShareFolder) {
    const char* saved = std::getenv("VELKOR_SHARE_DIR");
    // Copied because changing the environment may invalidate the pointer from getenv.
    const std::string keep = saved ? saved : "";
    unsetenv("VELKOR_SHARE_DIR");
    EXPECT_EQ(fs::canonical(velkor_share_dir()), fs::canonical(VELKOR_SOURCE_DIR "/share"));
    EXPECT_TRUE(fs::exists(velkor_share_file("imtoolrc")));
    setenv("VELKOR_SHARE_DIR", "/elsewhere", 1);
    EXPECT_EQ(velkor_share_file("tim.lod"), "/elsewhere/tim.lod");
    if (saved)
        setenv("VELKOR_SHARE_DIR", keep.c_str(), 1);
    else
        unsetenv("VELKOR_SHARE_DIR");
}

} // namespace
