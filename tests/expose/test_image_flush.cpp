// The image file's flushes run beside the calling thread, which keeps
// asking its stop function (the front end's events go through it): a file
// committed that way is whole, and a stop asked during the flush leaves
// the earlier file as it was.
#include "expose_image_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ImageFlush, CommitAsksItsStopWhileFlushingAndHonoursIt) {
    struct row {
        bool stop;
        bool committed;
    };
    for (const row r : {row{false, true}, row{true, false}}) {
        SCOPED_TRACE(r.stop ? "stop asked" : "no stop");
        char tmpl[] = "/tmp/velkor-flush-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const fs::path dir = tmpl;
        const std::string earlier = "the night's first image";
        std::ofstream(dir / "IMG0001", std::ios::binary) << earlier;

        // Two blocks that differ, so a file cut short or reordered shows.
        std::vector<unsigned char> bytes(2 * 2880);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + i / 2880);
        int asked = 0;
        {
            expose_image_file file(dir.string(), "IMG0001");
            ASSERT_TRUE(file.is_open());
            ASSERT_TRUE(file.write_at(bytes, 0));
            EXPECT_EQ(file.commit([&] {
                ++asked;
                return r.stop;
            }),
                      r.committed);
            if (!r.committed) {
                EXPECT_EQ(file.error(), ECANCELED);
            }
        }
        // Once for the file's flush at least, and for the directory's when
        // the file went in.
        EXPECT_GE(asked, r.committed ? 2 : 1);
        const std::string want(bytes.begin(), bytes.end());
        EXPECT_EQ(read_all(dir / "IMG0001"), r.committed ? want : earlier);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"IMG0001"}) << "no temporary file stays";
        fs::remove_all(dir);
    }
}

} // namespace
