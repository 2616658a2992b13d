#include "quorv_ai_agent_vyn/common/system/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;

namespace {

enum class Way { Openat2, Walk };

// What a symbolic link met on the way gives (the kernel says ENOTDIR for a
// link opened with O_DIRECTORY | O_NOFOLLOW).
const std::set<std::string> A_LINK = {"ELOOP", "ENOTDIR"};

// A tree with a real folder, a link to it, a link out of the tree and a
// file: root/real/sub/f, root/to-real -> real, root/out -> <outside>,
// root/file.
class OpenBeneath : public testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        root_ = tmp_.path() / "root";
        outside_ = tmp_.path() / "outside";
        vc::testing::spit(root_ / "real/sub/f", "x");
        vc::testing::spit(root_ / "file", "x");
        vc::testing::spit(outside_ / "secret", "x");
        fs::create_directory_symlink("real", root_ / "to-real");
        fs::create_directory_symlink(outside_, root_ / "out");
        root_fd_ = vc::UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_fd_);
        vc::force_component_walk_for_test(GetParam() == Way::Walk);
    }
    void TearDown() override { vc::force_component_walk_for_test(false); }

    // The outcome of open_beneath in words: "ok" or the errno's name.
    std::string outcome(const std::string& rel, int flags) const
    {
        const vc::UniqueFd fd = vc::open_beneath(root_fd_.get(), rel, flags);
        if (fd)
            return "ok";
        const int err = errno;
        switch (err) {
        case ELOOP:
            return "ELOOP";
        case ENOTDIR:
            return "ENOTDIR";
        case EXDEV:
            return "EXDEV";
        case ENOENT:
            return "ENOENT";
        default:
            return std::strerror(err);
        }
    }

    process_test::TempDir tmp_;
    fs::path root_;
    fs::path outside_;
    vc::UniqueFd root_fd_;
};

TEST_P(OpenBeneath, FollowsNoLinkOnTheWay)
{
    struct Case {
        std::string rel;
        int flags;
        std::set<std::string> outcomes;
    };
    const int dir = O_RDONLY | O_DIRECTORY;
    const Case cases[] = {
        {".", dir, {"ok"}},
        {"", dir, {"ok"}},
        {"real/sub", dir, {"ok"}},
        {"./real//sub/", dir, {"ok"}},
        {"real/sub/f", O_RDONLY, {"ok"}},
        {"to-real", dir, A_LINK},
        {"to-real", O_PATH, A_LINK}, // not the link itself either
        {"to-real/sub", dir, A_LINK},
        {"out", dir, A_LINK},
        {"out/secret", O_RDONLY, A_LINK},
        {"..", dir, {"EXDEV"}},
        {outside_.string(), dir, {"EXDEV"}},
        {"missing", dir, {"ENOENT"}},
        {"file", dir, {"ENOTDIR"}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.outcomes.contains(outcome(c.rel, c.flags))) << c.rel << ": " << outcome(c.rel, c.flags);
}

TEST_P(OpenBeneath, AFolderSwappedForALinkIsNotEntered)
{
    const vc::UniqueFd before = vc::open_beneath(root_fd_.get(), "real", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(before);
    fs::rename(root_ / "real", root_ / "real.old");
    fs::create_directory_symlink(outside_, root_ / "real");

    EXPECT_TRUE(A_LINK.contains(outcome("real", O_RDONLY | O_DIRECTORY)));
    // The folder opened before the swap still lists its own entries, never
    // those of the link's target.
    std::vector<std::string> names;
    vc::DirReader reader(before.get());
    while (const vc::DirReader::Entry* e = reader.next())
        names.emplace_back(e->name);
    EXPECT_EQ(reader.error(), 0);
    EXPECT_EQ(names, std::vector<std::string>{"sub"});
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenBeneath, testing::Values(Way::Openat2, Way::Walk),
                         [](const testing::TestParamInfo<Way>& info) {
                             return info.param == Way::Walk ? std::string("ComponentWalk") : std::string("Openat2");
                         });

TEST(DirReader, GivesEveryEntryOnceWithItsKind)
{
    process_test::TempDir tmp;
    // Long names, so that the entries fill several of the reader's batches.
    std::set<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        const std::string name = std::string(200, 'n') + std::to_string(i);
        vc::testing::spit(tmp.path() / name, "");
        expected.insert(name);
    }
    fs::create_directory(tmp.path() / "folder");
    fs::create_directory_symlink("folder", tmp.path() / "link");
    expected.insert({"folder", "link"});

    const vc::UniqueFd fd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    vc::DirReader reader(fd.get());
    std::multiset<std::string> seen;
    while (const vc::DirReader::Entry* e = reader.next()) {
        seen.insert(e->name);
        const std::string_view name = e->name;
        // Where the file system reports kinds, they are the entries' own.
        if (name == "folder")
            EXPECT_TRUE(e->type == DT_DIR || e->type == DT_UNKNOWN);
        if (name == "link")
            EXPECT_TRUE(e->type == DT_LNK || e->type == DT_UNKNOWN);
    }
    EXPECT_EQ(reader.error(), 0);
    EXPECT_EQ(reader.next(), nullptr); // the end stays the end
    EXPECT_EQ(seen, std::multiset<std::string>(expected.begin(), expected.end()));
}

TEST(DirReader, ReportsAFailedRead)
{
    process_test::TempDir tmp;
    // A descriptor that names the folder but cannot read it.
    const vc::UniqueFd fd(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    vc::DirReader reader(fd.get());
    EXPECT_EQ(reader.next(), nullptr);
    EXPECT_EQ(reader.error(), EBADF);
}

} // namespace
