// Test helpers for code that runs git: real repositories made with the real
// git program, and fake git programs on PATH that count their runs or hang.
// Test-only.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/system/program_path.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"

namespace quorv_ai_agent_vyn::web::testing {

/// The environment the helpers give git: a fixed identity and no system or
/// global configuration, so the machine's own settings change nothing.
inline common::Environment git_test_env()
{
    common::Environment env;
    env.set = {
        {"GIT_AUTHOR_NAME", "Test"},   {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
        {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
        {"GIT_CONFIG_NOSYSTEM", "1"},  {"GIT_CONFIG_GLOBAL", "/dev/null"},
    };
    return env;
}

/// The real git's path, found once (tests put fakes on PATH later).
inline const std::string& real_git()
{
    static const std::string path = common::which("git").value_or("/usr/bin/git");
    return path;
}

/// Runs the real git with `args` in `dir`; the test fails when git does.
/// Returns its standard output.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args)
{
    std::vector<std::string> argv = {real_git()};
    argv.insert(argv.end(), args.begin(), args.end());
    const common::RunResult r = common::run({.argv = argv, .cwd = dir, .env = git_test_env()},
                                            {.timeout = std::chrono::seconds(60)});
    std::string joined;
    for (const auto& a : args)
        joined += " " + a;
    EXPECT_EQ(r.returncode, 0) << "git" << joined << " in " << dir << ": " << r.err;
    return r.out;
}

/// A new repository at `dir` (made if missing) on branch main.
inline void init_repo(const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
}

/// Stages everything in `dir` and commits it.
inline void commit_all(const std::filesystem::path& dir, const std::string& message = "c")
{
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "--no-verify", "-m", message});
}

/// A folder of fake programs put first on PATH for the life of the object
/// (PATH restored afterwards).
class FakeBin {
public:
    explicit FakeBin(std::filesystem::path dir, bool keep_system_path = true)
        : dir_(std::move(dir)),
          path_("PATH", keep_system_path ? dir_.string() + ":" + system_path() : dir_.string())
    {
        std::filesystem::create_directories(dir_);
    }

    /// Writes the program `name` as a /bin/sh script with `body`.
    std::filesystem::path script(const std::string& name, const std::string& body) const
    {
        const std::filesystem::path file = dir_ / name;
        common::testing::spit(file, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec
                                               | std::filesystem::perms::others_exec
                                               | std::filesystem::perms::group_read
                                               | std::filesystem::perms::others_read);
        return file;
    }

    /// A git that appends one line to `count_file` per run and then runs the
    /// real git.
    std::filesystem::path counting_git(const std::filesystem::path& count_file) const
    {
        return script("git", "echo run >> '" + count_file.string() + "'\nexec '" + real_git() + "' \"$@\"");
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    static std::string system_path()
    {
        const char* p = std::getenv("PATH");
        return p != nullptr ? p : "/usr/bin:/bin";
    }

    std::filesystem::path dir_;
    common::testing::ScopedEnv path_;
};

/// Lines in `file` (0 when it is missing).
inline std::size_t line_count(const std::filesystem::path& file)
{
    const std::string text = common::testing::slurp(file);
    std::size_t n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

} // namespace quorv_ai_agent_vyn::web::testing
