/*
 * Checks the lookup against a temporary tree while ScopedEnv replaces PATH for one block at a
 * time.
 */
#include "quorv_ai_agent_vyn/common/system/program_path.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"

namespace quorv_ai_agent_vyn::common {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::spit;

TEST(ProgramPath, WhichFindsTheFirstExecutableEntry)
{
    process_test::TempDir dir;
    fs::create_directories(dir.path() / "a" / "tool"); // a folder does not count
    spit(dir.path() / "b" / "tool", "not executable");
    const fs::path good = dir.path() / "bin" / "tool";
    spit(good, "#!/bin/sh\ntrue\n");
    fs::permissions(good, fs::perms::owner_all);
    // Both earlier directories hold a "tool" that must be passed over, first a folder and then a
    // file without execute permission, so only the third entry can match.
    const std::string path = (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":"
                             + (dir.path() / "bin").string();
    {
        ScopedEnv env_path("PATH", path);
        EXPECT_EQ(which("tool"), good.string());
        EXPECT_EQ(which("missing"), std::nullopt);
        EXPECT_EQ(which(good.string()), good.string());
        EXPECT_EQ(which(""), std::nullopt);
        // The explicit length 5 keeps the NUL inside the name.
        EXPECT_EQ(which(std::string("to\0ol", 5)), std::nullopt);
    }
    {
        // An empty entry is the current directory.
        ScopedEnv env_path("PATH", "/nonexistent:");
        const fs::path before = fs::current_path();
        fs::current_path(dir.path() / "bin");
        // An empty entry adds no directory prefix, so the result is the bare name and is valid
        // only while the current directory stays the same.
        EXPECT_EQ(which("tool"), "tool");
        fs::current_path(before);
    }
    {
        ScopedEnv env_path("PATH", "");
        EXPECT_EQ(which("sh"), std::nullopt);
    }
    {
        ScopedEnv env_path("PATH", std::nullopt);
        // With PATH unset the built-in default applies, and /bin comes first in it.
        EXPECT_EQ(which("sh"), "/bin/sh");
    }
}

} // namespace
} // namespace quorv_ai_agent_vyn::common
