#include "quorv_ai_agent_vyn/control/store/local_files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctl = quorv_ai_agent_vyn::control;

TEST(LocalFiles, FileKindFollowsLinksAndTreatsBrokenPathsAsMissing)
{
    process_test::TempDir tmp;
    const fs::path f = tmp.write("f", "x");
    fs::create_symlink(f, tmp.path() / "to-f");
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    fs::create_symlink(tmp.path() / "loop", tmp.path() / "loop");
    EXPECT_EQ(ctl::file_kind(f), ctl::FileKind::Regular);
    EXPECT_EQ(ctl::file_kind(tmp.path() / "to-f"), ctl::FileKind::Regular);
    EXPECT_EQ(ctl::file_kind(tmp.path()), ctl::FileKind::Directory);
    EXPECT_EQ(ctl::file_kind("/dev/null"), ctl::FileKind::Other);
    for (const char* missing : {"absent", "f/below-a-file", "dangling", "loop"})
        EXPECT_EQ(ctl::file_kind(tmp.path() / missing), ctl::FileKind::Missing) << missing;
    EXPECT_EQ(ctl::read_file(f), "x");
    EXPECT_THROW((void)ctl::read_file(tmp.path() / "absent"), quorv_ai_agent_vyn::common::FileError);
}

TEST(LocalFiles, ExpandUserReplacesOnlyALeadingTilde)
{
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ASSERT_FALSE(home.empty());
    struct passwd* root_pw = ::getpwnam("root");
    ASSERT_NE(root_pw, nullptr);
    const std::string root_home = root_pw->pw_dir;
    EXPECT_EQ(ctl::expand_user("~"), fs::path(home));
    EXPECT_EQ(ctl::expand_user("~/a/b"), fs::path(home) / "a/b");
    EXPECT_EQ(ctl::expand_user("~root/x"), fs::path(root_home) / "x");
    EXPECT_EQ(ctl::expand_user("/a/~/b"), fs::path("/a/~/b"));
    EXPECT_EQ(ctl::expand_user("a~"), fs::path("a~"));
    EXPECT_THROW((void)ctl::expand_user("~no-such-user-plimo/x"), quorv_ai_agent_vyn::paths::HomeDirError);
}

} // namespace
