/*
 * Runs FileWatch against real directories in a temporary tree, with inotify itself except for one
 * injected refusal. The fixture owns the event loop; tests create and destroy the watch on it
 * through on_loop(), but call add() straight from the test thread. Changes are made on disk first
 * and then gathered with collect_until(), which pulls batches until an expected path turns up. The
 * cases cover recursion with skipped names, a refused watch beside a working one, and the end of
 * the watch once its directories are gone.
 */
#include "quorv_ai_agent_vyn/control/workspaces/file_watch.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::testing::spit;

// Member order matters: `root` is read from `tmp`, so `tmp` has to be constructed first.
struct FileWatchTest : ::testing::Test, common::testing::RunsOnLoop<FileWatchTest> {
    process_test::TempDir tmp;
    fs::path root = tmp.path();
    common::EventLoop loop;  // last: its coroutines end before the rest goes

    void SetUp() override { loop.start(); }

    static ctl::FileWatchOptions options()
    {
        ctl::FileWatchOptions o;
        o.skip_dir = [](std::string_view name) { return name == "node_modules"; };
        // Shorter than the defaults of 450 and 250 ms, to keep the tests quick while still
        // grouping changes.
        o.debounce = std::chrono::milliseconds(200);
        o.step = std::chrono::milliseconds(50);
        return o;
    }

    // Batches until one holds `path` (at most 40); every change seen.
    ctl::ChangeBatch collect_until(ctl::FileWatch& watch, const std::string& path)
    {
        return on_loop([&]() -> asio::awaitable<ctl::ChangeBatch> {
            ctl::ChangeBatch seen;
            for (int i = 0; i < 40; ++i) {
                std::optional<ctl::ChangeBatch> batch = co_await watch.next_batch();
                if (!batch)
                    break;
                // Batches are merged because timing decides how changes are split: a path written
                // earlier may arrive in a batch before the awaited one.
                seen.insert(batch->begin(), batch->end());
                for (const auto& c : *batch) {
                    // Matches on the path alone, so any kind of change to it ends the wait.
                    if (c.path == path)
                        co_return seen;
                }
            }
            co_return seen;
        });
    }

    static bool has_path(const ctl::ChangeBatch& batch, const fs::path& p)
    {
        for (const auto& c : batch) {
            if (c.path == p.string())
                return true;
        }
        return false;
    }
};

TEST_F(FileWatchTest, RecursiveWatchLeavesSkippedNamesOutAtAnyDepthAndFollowsNewDirectories)
{
    fs::create_directories(root / "src/node_modules/pkg/lib");
    fs::create_directories(root / "src/a/b");
    auto watch = on_loop([&] { return std::make_unique<ctl::FileWatch>(loop.executor(), options()); });
    ASSERT_TRUE(watch->add(root / "src", ctl::Recursive::Yes));
    EXPECT_EQ(watch->watch_count(), 3u);  // src, src/a, src/a/b: nothing below node_modules

    // A directory made after the start is watched, and what it holds when
    // its watch arrives is reported as added.
    fs::create_directories(root / "src/new/deep");
    // No next_batch() has run yet, so the event for `new` is still queued. When it is read,
    // walking `new` finds `deep` and this file, which were made before any watch on them existed.
    spit(root / "src/new/deep/f.txt", "x");
    auto seen = collect_until(*watch, (root / "src/new/deep/f.txt").string());
    EXPECT_TRUE(has_path(seen, root / "src/new/deep/f.txt"));
    // By now `deep` has its own kernel watch, so this file tests live events rather than the walk.
    spit(root / "src/new/deep/g.txt", "y");
    seen = collect_until(*watch, (root / "src/new/deep/g.txt").string());
    EXPECT_TRUE(has_path(seen, root / "src/new/deep/g.txt"));
    // The three from the start plus `new` and `new/deep`.
    EXPECT_EQ(watch->watch_count(), 5u);
    on_loop([&] { watch.reset(); });
}

TEST_F(FileWatchTest, ARefusedWatchIsAWarningAndTheOtherWatchesKeepDelivering)
{
    fs::create_directories(root / "full");
    fs::create_directories(root / "fine");
    common::testing::LogCapture logs(64, spdlog::level::debug);
    auto o = options();
    // Follows inotify_add_watch's contract, -1 with errno set, for one directory and passes the
    // others to the kernel. This produces a full watch table without touching system limits.
    o.add_watch = [](int fd, const char* path, std::uint32_t mask) {
        if (std::string_view(path).ends_with("/full")) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    };
    auto watch = on_loop([&] { return std::make_unique<ctl::FileWatch>(loop.executor(), o); });
    EXPECT_FALSE(watch->add(root / "full", ctl::Recursive::Yes));
    EXPECT_TRUE(watch->add(root / "fine", ctl::Recursive::Yes));
    EXPECT_EQ(watch->refused_count(), 1u);
    EXPECT_NE(logs.text().find("inotify watch refused for " + (root / "full").string()), std::string::npos);

    // Written before the file that is awaited: a watch on `full` would have queued its event
    // first, so its absence from `seen` means something.
    spit(root / "full/lost.txt", "x");
    spit(root / "fine/kept.txt", "x");
    auto seen = collect_until(*watch, (root / "fine/kept.txt").string());
    EXPECT_TRUE(has_path(seen, root / "fine/kept.txt"));
    EXPECT_FALSE(has_path(seen, root / "full/lost.txt"));
    on_loop([&] { watch.reset(); });
}

TEST_F(FileWatchTest, TheWatchEndsWhenItsDirectoriesAreGoneAndAMissingDirectoryIsNoWatch)
{
    fs::create_directories(root / "gone/sub");
    auto watch = on_loop([&] { return std::make_unique<ctl::FileWatch>(loop.executor(), options()); });
    // A missing directory is refused without harming the instance: the next add() still works.
    EXPECT_FALSE(watch->add(root / "missing", ctl::Recursive::Yes));
    ASSERT_TRUE(watch->add(root / "gone", ctl::Recursive::Yes));
    // Ends both kernel watches, on `gone` and `gone/sub`. The events wait in the queue until the
    // loop below starts reading.
    fs::remove_all(root / "gone");
    bool ended = on_loop([&]() -> asio::awaitable<bool> {
        // The deletions come first as ordinary batches; nullopt follows once nothing is pending
        // and no watch is left.
        for (int i = 0; i < 40; ++i) {
            std::optional<ctl::ChangeBatch> batch = co_await watch->next_batch();
            if (!batch)
                co_return true;
        }
        co_return false;
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(watch->watch_count(), 0u);
    on_loop([&] { watch.reset(); });
}

} // namespace
