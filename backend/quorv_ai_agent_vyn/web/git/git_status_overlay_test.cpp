// The overlay over real repositories made by the tests, with a counting or
// hanging fake git on PATH where a case needs one.
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/testing/git_repo.hpp"

namespace quorv_ai_agent_vyn::web::git_status {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using common::testing::ScopedEnv;
using common::testing::spit;
using testing::commit_all;
using testing::FakeBin;
using testing::git;
using testing::init_repo;
using testing::line_count;

// A clock that moves only when told to.
class ManualClock : public common::Clock {
public:
    [[nodiscard]] MonotonicTime monotonic_now() const override { return now_; }
    [[nodiscard]] WallTime wall_now() const override { return WallTime(now_.time_since_epoch()); }
    boost::asio::awaitable<void> sleep_for(Duration duration) override
    {
        now_ += duration;
        co_return;
    }
    void advance(Duration step) { now_ += step; }

private:
    MonotonicTime now_ = MonotonicTime(std::chrono::hours(100));
};

class GitOverlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(ws());
        clear_git_cache();
    }
    void TearDown() override { clear_git_cache(); }

    fs::path ws() const { return dir_.path() / "ws"; }

    json::object overlay_of(const fs::path& root, OverlayOptions options = {})
    {
        const mcp_os::WorkspaceRootScope scope(root);
        if (options.clock == nullptr)
            options.clock = &clock_;
        return collect_git_overlay(options);
    }

    process_test::TempDir dir_;
    ManualClock clock_;
};

TEST_F(GitOverlay, NoRepositoryAnywhere)
{
    spit(ws() / "a" / "b.txt", "b");
    const std::string empty = R"({"ok":true,"git_available":true,"roots":[],"files":{},"dirs":{},)"
                              R"("truncated":false,"roots_count":0})";
    EXPECT_EQ(json::serialize(overlay_of(ws())), empty);
    // A root that is no folder at all gives the same.
    EXPECT_EQ(json::serialize(overlay_of(dir_.path() / "missing", {.force = true})), empty);
    // A workspace inside a repository it is not the root of: that
    // repository is not its business.
    init_repo(dir_.path());
    EXPECT_EQ(json::serialize(overlay_of(ws(), {.force = true})), empty);
}

TEST_F(GitOverlay, WorkspaceRepositoryWithNestedOnes)
{
    init_repo(ws());
    spit(ws() / ".gitignore", "*.log\n");
    spit(ws() / ".github" / "workflows" / "ci.yml", "on: push\n");
    spit(ws() / "docs" / "old.md", "moving\n");
    spit(ws() / "keep.txt", "1\n");
    commit_all(ws());
    spit(ws() / ".gitignore", "*.log\n*.tmp\n");
    spit(ws() / ".github" / "workflows" / "ci.yml", "on: [push]\n");
    git(ws(), {"mv", "docs/old.md", "docs/new.md"});
    // A nested repository with a modified file; its parent sees an untracked folder.
    init_repo(ws() / "libs" / "x");
    spit(ws() / "libs" / "x" / "a.c", "int a;\n");
    commit_all(ws() / "libs" / "x");
    spit(ws() / "libs" / "x" / "a.c", "int b;\n");
    // A clean repository whose name sorts before ".".
    init_repo(ws() / "-tools");
    spit(ws() / "-tools" / "t.sh", "t\n");
    commit_all(ws() / "-tools");

    const json::object o = overlay_of(ws());
    EXPECT_EQ(json::serialize(o.at("roots")),
              R"([{"path":"-tools","branch":"main"},{"path":".","branch":"main"},{"path":"libs/x","branch":"main"}])");
    const json::object& files = o.at("files").as_object();
    const std::pair<const char*, const char*> expected_files[] = {
        {".gitignore", "modified"},   {".github/workflows/ci.yml", "modified"},
        {"docs/new.md", "renamed"},   {"docs/old.md", "renamed"},
        {"-tools", "untracked"},      {"libs", "untracked"},
        {"libs/x/a.c", "modified"},
    };
    EXPECT_EQ(files.size(), std::size(expected_files)) << json::serialize(files);
    for (const auto& [path, status] : expected_files)
        EXPECT_EQ(files.contains(path) ? std::string(files.at(path).as_string()) : "<none>", status) << path;
    const json::object& dirs = o.at("dirs").as_object();
    const std::pair<const char*, const char*> expected_dirs[] = {
        {".github", "modified"}, {".github/workflows", "modified"}, {"docs", "renamed"},
        {"-tools", "untracked"}, {"libs", "modified"},             {"libs/x", "modified"},
    };
    EXPECT_EQ(dirs.size(), std::size(expected_dirs)) << json::serialize(dirs);
    for (const auto& [path, status] : expected_dirs)
        EXPECT_EQ(dirs.contains(path) ? std::string(dirs.at(path).as_string()) : "<none>", status) << path;
    EXPECT_FALSE(dirs.contains("."));
    EXPECT_EQ(o.at("truncated"), false);
    EXPECT_EQ(o.at("roots_count"), 3);
    EXPECT_EQ(o.at("git_available"), true);
}

TEST_F(GitOverlay, NestedRepositoryReportedByItsParent)
{
    // The parent lists the nested repository itself as an untracked path.
    init_repo(ws());
    spit(ws() / "top.txt", "t\n");
    commit_all(ws());
    init_repo(ws() / "libs" / "x");
    spit(ws() / "libs" / "x" / "a.c", "int a;\n");
    commit_all(ws() / "libs" / "x");
    spit(ws() / "libs" / "x" / "a.c", "int b;\n");
    spit(ws() / "libs" / "y.txt", "tracked\n");
    git(ws(), {"add", "libs/y.txt"});

    const json::object o = overlay_of(ws());
    EXPECT_EQ(json::serialize(o.at("files")),
              R"({"libs/y.txt":"added","libs/x":"untracked","libs/x/a.c":"modified"})");
    EXPECT_EQ(o.at("dirs").as_object().at("libs"), "added");
    EXPECT_EQ(o.at("dirs").as_object().at("libs/x"), "modified");
}

TEST_F(GitOverlay, CacheSlot)
{
    init_repo(ws());
    spit(ws() / "a.txt", "a\n");
    const fs::path other = dir_.path() / "other";
    init_repo(other);
    const fs::path count = dir_.path() / "count";
    FakeBin bin(dir_.path() / "bin");
    bin.counting_git(count);
    // Reading a repository is two runs: the configuration read and the
    // status (no "core.worktree": no work tree check).
    constexpr std::size_t READ = 2;

    const json::object first = overlay_of(ws());
    EXPECT_EQ(line_count(count), 1 * READ);
    // Within the time to live: the same content, no git run.
    clock_.advance(std::chrono::duration_cast<common::Clock::Duration>(
        std::chrono::duration<double>(limits().cache_ttl_s * 0.9)));
    EXPECT_EQ(overlay_of(ws()), first);
    EXPECT_EQ(line_count(count), 1 * READ);
    // force recomputes, and restarts the time to live.
    spit(ws() / "b.txt", "b\n");
    const json::object forced = overlay_of(ws(), {.force = true});
    EXPECT_EQ(line_count(count), 2 * READ);
    EXPECT_EQ(forced.at("files").as_object().size(), 2U);
    // Another workspace replaces the slot, so coming back computes again.
    (void)overlay_of(other);
    EXPECT_EQ(line_count(count), 3 * READ);
    (void)overlay_of(ws());
    EXPECT_EQ(line_count(count), 4 * READ);
    // Past the time to live: computed again.
    clock_.advance(std::chrono::duration_cast<common::Clock::Duration>(
        std::chrono::duration<double>(limits().cache_ttl_s)));
    (void)overlay_of(ws());
    EXPECT_EQ(line_count(count), 5 * READ);
    // Emptied: computed again.
    clear_git_cache();
    (void)overlay_of(ws());
    EXPECT_EQ(line_count(count), 6 * READ);
}

TEST_F(GitOverlay, WithoutGitTheAnswerIsCachedToo)
{
    init_repo(ws());
    {
        ScopedEnv path("PATH", (dir_.path() / "no-bin").string());
        EXPECT_EQ(json::serialize(overlay_of(ws())),
                  R"({"ok":true,"git_available":false,"roots":[],"files":{},"dirs":{},)"
                  R"("truncated":false,"roots_count":0})");
    }
    // git is back, but the answer stands until the cache runs out.
    EXPECT_EQ(overlay_of(ws()).at("git_available"), false);
    EXPECT_EQ(overlay_of(ws(), {.force = true}).at("git_available"), true);
}

TEST_F(GitOverlay, AHangingGitIsEndedAndItsRepositoryListedBare)
{
    process_test::become_subreaper();
    init_repo(ws());
    spit(ws() / "a.txt", "a\n");
    const fs::path pids = dir_.path() / "pids";
    FakeBin bin(dir_.path() / "bin");
    bin.script("git", "sleep 60 &\necho $! >> '" + pids.string() + "'\nwait");

    const json::object o = overlay_of(ws());
    EXPECT_EQ(json::serialize(o.at("roots")), R"([{"path":".","branch":""}])");
    EXPECT_TRUE(o.at("files").as_object().empty());
    for (const int pid : process_test::parse_pids(common::testing::slurp(pids)))
        EXPECT_TRUE(process_test::reap_orphan(pid).has_value() || !process_test::proc_stat(pid)) << pid;
}

TEST_F(GitOverlay, TruncatedAtMaxRootsAndBrokenRepositories)
{
    init_repo(ws() / "a");
    init_repo(ws() / "b");
    init_repo(ws() / "c");
    const json::object two = overlay_of(ws(), {.max_roots = 2});
    EXPECT_EQ(two.at("truncated"), true);
    EXPECT_EQ(two.at("roots_count"), 2);

    // A corrupt ".git" folder and a ".git" file that points nowhere: listed,
    // without a branch or paths.
    fs::create_directories(ws() / "corrupt" / ".git");
    spit(ws() / "corrupt" / ".git" / "HEAD", "garbage");
    spit(ws() / "dangling" / ".git", "gitdir: /nowhere/at/all\n");
    const json::object all = overlay_of(ws(), {.force = true});
    EXPECT_EQ(all.at("truncated"), false);
    EXPECT_EQ(json::serialize(all.at("roots")),
              R"([{"path":"a","branch":"main"},{"path":"b","branch":"main"},{"path":"c","branch":"main"},)"
              R"({"path":"corrupt","branch":""},{"path":"dangling","branch":""}])");
    EXPECT_TRUE(all.at("files").as_object().empty());
}

TEST_F(GitOverlay, ConcurrentCallersShareTheSlotSafely)
{
    init_repo(ws());
    spit(ws() / "a.txt", "a\n");
    const fs::path other = dir_.path() / "other";
    init_repo(other);
    spit(other / "o.txt", "o\n");
    // Callers on several threads, two workspaces, some forcing: every answer
    // is a whole overlay of its own workspace.
    std::vector<std::thread> callers;
    std::vector<std::string> seen(8);
    for (std::size_t t = 0; t < seen.size(); ++t) {
        callers.emplace_back([&, t] {
            const fs::path root = t % 2 == 0 ? ws() : other;
            for (int round = 0; round < 5; ++round) {
                const json::object o = overlay_of(root, {.force = round % 2 == 1});
                seen[t] = json::serialize(o.at("files"));
            }
        });
    }
    for (std::thread& c : callers)
        c.join();
    for (std::size_t t = 0; t < seen.size(); ++t)
        EXPECT_EQ(seen[t], t % 2 == 0 ? R"({"a.txt":"untracked"})" : R"({"o.txt":"untracked"})");
}

} // namespace
} // namespace quorv_ai_agent_vyn::web::git_status
