// A writer killed in the middle of a 2048 x 2048 image: the earlier file of
// that name stays byte for byte, and the half-written temporary file it
// leaves is removed the next time a writer cleans the directory.
#include "expose_engine.h"
#include "expose_image_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(KilledWrite, EarlierFileStaysAndThePartFileIsCleanedLater) {
    char tmpl[] = "/tmp/velkor-killed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string earlier = "SIMPLE  =                    T / the night's first image";
    std::ofstream(dir / "IMG0001", std::ios::binary) << earlier;

    // Everything the child needs is made before the fork.
    dsp_image_memory memory;
    std::fill(memory.bytes().begin(), memory.bytes().end(), 0x5a);
    memory.set_image(2048u * 2048u * 2u, false); // one whole read
    expose_frame frame(memory);
    ASSERT_TRUE(frame.take_single(2048, 2048));
    const std::vector<unsigned char> header(2880, ' ');
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        expose_image_file file(dir.string(), "IMG0001");
        if (!file.is_open() || !file.write_at(header, 0)) _exit(2);
        long written = 0;
        int chunks = 0;
        // After a few chunks, tell the parent and wait to be killed.
        file.write_data(
            frame, 2880,
            [&] {
                if (++chunks == 3) {
                    const char c = 'w';
                    if (write(ready[1], &c, 1) != 1) _exit(3);
                    for (;;)
                        pause();
                }
                return false;
            },
            written);
        _exit(4); // not reached: the write is killed
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child did not get into its write";
    close(ready[0]);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(read_all(dir / "IMG0001"), earlier);
    // Ours is ".IMG0001.velkor-HOST-PID.part": the child's has its PID.
    std::string name = expose_temporary_name("IMG0001");
    const std::size_t pid_at = name.rfind('-') + 1;
    name.replace(pid_at, name.size() - pid_at, std::to_string(child) + ".part");
    const fs::path part = dir / name;
    ASSERT_TRUE(fs::exists(part)) << "the killed writer's temporary file";
    EXPECT_GT(fs::file_size(part), 2880u);

    EXPECT_EQ(expose_clean_stale(dir.string()), 1);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"IMG0001"});
    EXPECT_EQ(read_all(dir / "IMG0001"), earlier);
    fs::remove_all(dir);
}

} // namespace

namespace {

// On a folder two computers share, a process id means nothing on the
// other one: only this computer's temporary files of processes that are
// gone are cleaned; another computer's, and a live process's, stay.
TEST(KilledWrite, OnlyThisComputersStaleFilesAreCleaned) {
    char tmpl[] = "/tmp/velkor-shared-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    // ".NAME.velkor-HOST-PID.part", with another PID or another HOST.
    const auto with = [](const std::string& name, const std::string& host, const std::string& pid) {
        std::string t = expose_temporary_name(name);
        const std::size_t pid_at = t.rfind('-') + 1;
        const std::size_t host_at = t.rfind('-', pid_at - 2) + 1;
        t.replace(pid_at, t.size() - pid_at, pid + ".part");
        if (!host.empty()) t.replace(host_at, pid_at - 1 - host_at, host);
        return t;
    };
    const std::string ours_gone = with("A0001", "", "999999999");
    const std::string ours_alive = with("A0002", "", std::to_string(getpid() == 1 ? 2 : 1));
    const std::string other_host = with("A0003", "0badc0de", "999999999");
    ASSERT_NE(other_host, with("A0003", "", "999999999")) << "the test's host mark is ours";
    for (const std::string& n : {ours_gone, ours_alive, other_host})
        std::ofstream(dir / n) << "part";
    std::vector<std::string> not_removed;
    EXPECT_EQ(expose_clean_stale(dir.string(), &not_removed), 1);
    EXPECT_TRUE(not_removed.empty());
    EXPECT_FALSE(fs::exists(dir / ours_gone));
    EXPECT_TRUE(fs::exists(dir / ours_alive));
    EXPECT_TRUE(fs::exists(dir / other_host));
    fs::remove_all(dir);
}

} // namespace
