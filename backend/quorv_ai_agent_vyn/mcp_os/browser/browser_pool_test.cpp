/*
 * Checks a browser pool from the test thread: which browsers it keeps, closes or waits for, and
 * which profiles its sweep removes. The fixture makes a pool for each test, bound to the fixture's
 * loop, its worker pool, its list of workspace rows and a clock the test can push forward. Work on
 * the pool and its browsers is sent to the loop through on_loop, which hands the result or the
 * exception back to the test thread. Teardown closes the browsers first, then drops the pool on
 * its loop, then deletes the scratch folder, because the profiles live in that folder.
 */
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/scratch.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

void put_file(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the next line of a test looks at it.
    std::ofstream(file) << "x";
}

// The snapshot key's store, in memory.
struct PoolKeyStore : quorv_ai_agent_vyn::common::CredentialStore {
    // Look-ups of the key may come from a worker thread while the loop goes on, so each method
    // takes this lock.
    std::mutex mutex;
    std::map<std::string, std::string> items;
    std::optional<std::string> read(const fs::path& owner) override
    {
        std::lock_guard lock(mutex);
        auto it = items.find(owner.string());
        // An owner without an entry reads as nullopt, which is distinct from a stored empty
        // secret.
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void write(const fs::path& owner, std::string_view secret) override
    {
        std::lock_guard lock(mutex);
        items[owner.string()] = std::string(secret);
    }
    void remove(const fs::path& owner) override
    {
        std::lock_guard lock(mutex);
        items.erase(owner.string());
    }
};

// The clocks outlive the loop: a watcher that a dropped pool cancelled but
// the loop had no turn left to end is destroyed with the loop, and leaves
// its clock's list then.
struct PoolTestClocks {
    vc::ScaledClock clock{1.0};
    // A clock that stands still, for exact ages.
    vc::ScaledClock still{1e-12};
};

// PoolTestClocks stands first among the bases: bases are built in order and destroyed in reverse,
// so the clocks go after LoopTest and its loop. Swapping the two would break that.
struct BrowserPoolTest : PoolTestClocks, vc::testing::LoopTest {
    // The folder carries the test's name, which keeps the tests' profiles apart. It is declared
    // before `cache`, whose value is built from it.
    fs::path dir = mb::testing::browser_scratch("pp", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    vc::testing::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    vc::testing::ScopedEnv cache{"PLIMO_CACHE_DIR", (dir / "cache").string()};
    // The pool's options hold a plain pointer to this object, so it is declared before `pool` and
    // destroyed after it.
    vc::WorkerPool workers{1};
    // The pool's list_workspaces reads this at the time of the call, so a test may fill it after
    // its pool was made.
    std::vector<mb::PoolWorkspaceRow> rows;
    std::shared_ptr<mb::BrowserPool> pool;

    void SetUp() override
    {
        LoopTest::SetUp();
        make_pool({});
    }

    void TearDown() override
    {
        // The pool is null here if set-up failed before making one. Otherwise the browsers must be
        // closed while the pool and the profile folder still exist.
        if (pool)
            on_loop([&]() -> asio::awaitable<void> { co_await pool->close_all(); });
        drop(pool);
        fs::remove_all(dir);
    }

    // A pool ends on its loop, where its watcher runs.
    void drop(std::shared_ptr<mb::BrowserPool>& p)
    {
        // `p` is a reference, so the caller's own pointer is empty afterwards. An empty pointer is
        // fine: the reset then does nothing.
        on_loop([&] { p.reset(); });
    }

    // Replaces the fixture's pool. Executor, workers, row list and stop grace are overwritten
    // whatever the test passed in; its other options are kept.
    void make_pool(mb::BrowserPoolOptions options)
    {
        drop(pool);
        options.executor = loop.executor();
        options.workers = &workers;
        options.list_workspaces = [this] { return rows; };
        // The default clock is swapped for the fixture's adjustable one, while a clock the test
        // chose itself, such as `still`, stays.
        if (options.browser.clock == &vc::system_clock())
            options.browser.clock = &clock;
        options.browser.stop_grace = std::chrono::seconds(3);
        pool = mb::BrowserPool::create(std::move(options));
    }

    // Both references may be used on the loop because on_loop returns once the pool's coroutine
    // has finished. An exception from the pool surfaces here, on the test thread.
    std::shared_ptr<mb::WorkspaceBrowser> get(const std::string& id, const fs::path& root)
    {
        return on_loop([&] { return pool->get(id, root); });
    }

    // Takes the page lock and asks for a running browser, as a tool would. An empty optional means
    // ready; a string is the reason why not.
    std::optional<std::string> ready(const std::shared_ptr<mb::WorkspaceBrowser>& browser)
    {
        return on_loop([&]() -> asio::awaitable<std::optional<std::string>> {
            auto guard = co_await browser->lock.lock();
            co_return co_await browser->ensure_ready();
        });
    }

    // Sets the profile's modification time, as `touch -d` does.
    static void set_profile_age(const fs::path& root, double wall_seconds)
    {
        // The file has to come first: creating entries in the profile folder changes the folder's
        // own modification time, which the touch below then sets.
        put_file(root / ".plimo/browser/Default/Cookies");
        char stamp[64];
        // Gives touch a time in seconds since the epoch with three decimals: 1000.25 becomes
        // "@1000.250".
        std::snprintf(stamp, sizeof stamp, "@%.3f", wall_seconds);
        const vc::RunResult r = vc::run({.argv = {"touch", "-h", "-d", stamp, (root / ".plimo/browser").string()}});
        // A failed ASSERT leaves this helper alone; the calling test is marked as failed but runs
        // on.
        ASSERT_EQ(r.returncode, 0);
    }

    // Counts lines, not occurrences, that contain the text, so a shared prefix counts the whole
    // family of messages.
    static std::size_t count_lines(vc::testing::LogCapture& log, std::string_view text)
    {
        std::size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
};

TEST_F(BrowserPoolTest, OneBrowserPerTrimmedIdOnItsFirstRoot)
{
    EXPECT_FALSE(pool->idle_watcher_running());
    auto first = get(" w1 ", dir / "a");
    // The id is the same once trimmed, so the browser made for the first root comes back and the
    // second root is ignored.
    auto second = get("w1", dir / "b");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->workspace_id, "w1");
    EXPECT_EQ(first->workspace_root, dir / "a");
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_TRUE(pool->idle_watcher_running());
    EXPECT_FALSE(first->launched()) << "made, not launched";
    EXPECT_EQ(pool->get_existing(" w1"), first);
    // A blank id is simply not found here, whereas get throws for it.
    EXPECT_EQ(pool->get_existing(""), nullptr);
    EXPECT_EQ(pool->get_existing("w2"), nullptr);
    for (const char* blank : {"", "   ", "\t\n"}) {
        try {
            (void)get(blank, dir / "a");
            ADD_FAILURE() << "accepted " << blank;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "workspace_id required");
        }
    }
    // The refused ids left no entry behind.
    EXPECT_EQ(pool->size(), 1u);
}

TEST_F(BrowserPoolTest, CallbacksReachEveryBrowserAndAnEmptyCallClearsThem)
{
    int statuses = 0;
    pool->set_callbacks({}, [&](std::string, std::string, std::string) -> asio::awaitable<void> {
        ++statuses;
        co_return;
    });
    // Made after set_callbacks, so this browser must receive the callback when it is created.
    auto browser = get("w1", dir / "a");
    on_loop([&]() -> asio::awaitable<void> { co_await browser->emit_status("ready"); });
    EXPECT_EQ(statuses, 1);
    // Clearing must reach `browser`, which already exists, and also `later`, which is made
    // afterwards. The count staying at 1 covers both ways.
    pool->set_callbacks();
    auto later = get("w2", dir / "b");
    on_loop([&]() -> asio::awaitable<void> {
        co_await browser->emit_status("ready");
        co_await later->emit_status("ready");
    });
    EXPECT_EQ(statuses, 1);
}

TEST_F(BrowserPoolTest, ClosingAnUnknownIdRemovesNothingAndAClosedBrowserNeverLaunches)
{
    put_file(dir / "a/.plimo/browser/Default/Cookies");
    // An unknown id has no root to act on, so the wipe flag must leave the profile on disk alone.
    on_loop([&] { return pool->close("nobody", true); });
    EXPECT_TRUE(fs::exists(dir / "a/.plimo/browser/Default/Cookies"));

    auto held = get("w1", dir / "a");
    on_loop([&] { return pool->close("w1"); });
    // The first close took the id out of the map, so the second finds nothing and must not fail.
    on_loop([&] { return pool->close("w1"); });
    EXPECT_TRUE(fs::exists(dir / "a/.plimo/browser/Default/Cookies")) << "kept without wipe_profile";
    // A tool still holding the closed object starts no Chromium.
    EXPECT_EQ(ready(held), "browser closed; retry");
    EXPECT_FALSE(held->driver());
    auto fresh = get("w1", dir / "a");
    EXPECT_NE(fresh, held);
    // With the flag set, the close removes the `browser` folder and leaves its parent `.plimo`.
    on_loop([&] { return pool->close("w1", true); });
    EXPECT_FALSE(fs::exists(dir / "a/.plimo/browser"));
    EXPECT_TRUE(fs::exists(dir / "a/.plimo"));
}

TEST_F(BrowserPoolTest, AGetWaitsForTheSameWorkspacesCloseOnly)
{
    auto old = get("w1", dir / "a");
    auto other = get("w2", dir / "b");
    const auto seen = on_loop([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> order;
        // The spawned coroutine writes to `fresh` and `order` by reference, and both live in this
        // frame. The wait further down keeps the frame alive until it has written.
        std::shared_ptr<mb::WorkspaceBrowser> fresh;
        // A tool holds the page: the close waits for it.
        auto guard = co_await old->lock.lock();
        vc::spawn(ex, pool->close("w1"), "close");
        // Gives the close a turn to take w1 out of the map and queue for the page lock, so the get
        // that follows meets a closing browser.
        co_await vc::testing::yield();
        // The lambda takes its values as parameters instead of captures: the closure is gone at
        // the end of this statement, while a coroutine keeps its parameters in its own frame.
        vc::spawn(ex,
                  [](std::shared_ptr<mb::BrowserPool> p, fs::path root, std::shared_ptr<mb::WorkspaceBrowser>& out,
                     std::vector<std::string>& o) -> asio::awaitable<void> {
                      out = co_await p->get("w1", root);
                      o.push_back("got w1");
                  }(pool, dir / "a", fresh, order),
                  "get");
        auto same = co_await pool->get("w2", dir / "b");
        order.push_back(same == other ? "got w2" : "other w2");
        // These turns give a get that does not wait the chance to finish too early, which would
        // put "got w1" before "tool done".
        for (int i = 0; i < 5; ++i)
            co_await vc::testing::yield();
        order.push_back("tool done");
        guard.unlock();
        // Waits at most 200 times 5 ms, one second, for the third entry.
        for (int i = 0; i < 200 && order.size() < 3; ++i)
            co_await vc::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(fresh && fresh != old);
        co_return order;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"got w2", "tool done", "got w1"}));
}

TEST_F(BrowserPoolTest, IdleBrowsersWithoutViewersAreClosed)
{
    vc::testing::LogCapture log;
    auto a = get("a", dir / "a");
    auto watched = get("watched", dir / "w");
    // Pretends that one viewer watches the screencast, with no real connection.
    watched->set_screencast_subscribers_for_test(1);
    clock.advance(std::chrono::seconds(1));
    auto b = get("b", dir / "b");
    // Now `a` and `watched` have been idle for 1 + 1199 = 1200 s, exactly the limit, and `b` for
    // 1199 s, so the limit itself counts as idle.
    clock.advance(std::chrono::seconds(1199));
    on_loop([&] { return pool->close_idle(); });
    EXPECT_EQ(pool->get_existing("a"), nullptr) << "idle 1200 s";
    EXPECT_EQ(pool->get_existing("b"), b) << "idle 1199 s";
    EXPECT_EQ(pool->get_existing("watched"), watched);
    EXPECT_TRUE(a->closed());
    EXPECT_EQ(count_lines(log, "browser[a]: closing idle context (idle >= 1200s)"), 1u);
    clock.advance(std::chrono::seconds(100000));
    on_loop([&] { return pool->close_idle(); });
    EXPECT_EQ(pool->get_existing("watched"), watched) << "a viewer keeps it open";
    EXPECT_EQ(pool->size(), 1u);
}

TEST_F(BrowserPoolTest, TheWatcherSweepsEveryMinuteOnceABrowserExists)
{
    EXPECT_EQ(clock.sleeping(), 0u) << "no browser, no sweep";
    auto browser = get("w1", dir / "a");
    // The watcher starts on the loop's thread, so the test waits up to a second for it to fall
    // asleep before it moves the clock.
    for (int i = 0; i < 200 && clock.sleeping() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(clock.sleeps().empty());
    EXPECT_EQ(clock.sleeps().front(), std::chrono::seconds(60));
    // One jump does two things: it ends the 60 s sleep and makes the browser idle for the full
    // 1200 s, so the very next sweep closes it.
    clock.advance(std::chrono::seconds(1200));
    // The pool's map changes on the loop: read it there.
    auto size = [&] { return on_loop([&]() -> asio::awaitable<std::size_t> { co_return pool->size(); }); };
    for (int i = 0; i < 400 && size() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(size(), 0u);
    EXPECT_TRUE(on_loop([&]() -> asio::awaitable<bool> { co_return browser->closed(); }));
    EXPECT_TRUE(pool->idle_watcher_running()) << "it goes on";
}

TEST_F(BrowserPoolTest, TheSweepRemovesProfilesUnchangedForTwoWeeks)
{
    vc::testing::ScopedEnv home{"HOME", (dir / "home").string()};
    mb::BrowserPoolOptions options;
    // The cases below differ by a single second, so real time spent on set-up must not count
    // towards an age.
    options.browser.clock = &still;
    make_pool(std::move(options));
    // The offset keeps both ages off the exact limit of 1209600 s: `old` is 1209600.3 s old and
    // goes, `young` is 1209599.3 s old and stays.
    const double whole = still.wall_seconds() - 0.3;
    set_profile_age(dir / "old", whole - 1209600);
    set_profile_age(dir / "young", whole - 1209599); // a second younger
    set_profile_age(dir / "live", whole - 5000000);
    set_profile_age(dir / "home/tilde", whole - 5000000);
    set_profile_age(dir / "unregistered", whole - 5000000);
    set_profile_age(dir / "disabled", whole - 5000000);
    // Links at `.plimo` and at `browser` lead to folders with files.
    put_file(dir / "target1/browser/Cookies");
    fs::create_directories(dir / "link1");
    fs::create_symlink(dir / "target1", dir / "link1/.plimo");
    put_file(dir / "target2/Cookies");
    fs::create_directories(dir / "link2/.plimo");
    fs::create_symlink(dir / "target2", dir / "link2/.plimo/browser");
    // Without -h, touch follows links and sets the folder itself. Both targets are now far past
    // the limit, so nothing but the links on the way to them can spare them.
    for (const char* target : {"target1/browser", "target2"})
        ASSERT_EQ(vc::run({.argv = {"touch", "-d", "@1000000000", (dir / target).string()}}).returncode, 0);
    (void)get("live", dir / "live");
    // Besides the plain cases, the list holds a path with spaces and a tilde under an empty id,
    // which must still be used, and a missing, a blank and a relative path, which must be skipped.
    rows = {{"old", (dir / "old").string()},
            {"young", (dir / "young").string()},
            {"live", (dir / "live").string()},
            {"", " ~/tilde "},
            {"none", std::nullopt},
            {"blank", "  "},
            {"relative", "old"},
            {"disabled", (dir / "disabled").string()},
            {"l1", (dir / "link1").string()},
            {"l2", (dir / "link2").string()}};
    vc::testing::LogCapture log;
    on_loop([&] { return pool->gc_profiles(); });
    EXPECT_FALSE(fs::exists(dir / "old/.plimo/browser"));
    EXPECT_TRUE(fs::exists(dir / "young/.plimo/browser"));
    EXPECT_TRUE(fs::exists(dir / "live/.plimo/browser")) << "a live browser's profile stays";
    EXPECT_FALSE(fs::exists(dir / "home/tilde/.plimo/browser")) << "taken under the home directory";
    EXPECT_TRUE(fs::exists(dir / "unregistered/.plimo/browser"));
    EXPECT_FALSE(fs::exists(dir / "disabled/.plimo/browser"));
    EXPECT_TRUE(fs::exists(dir / "target1/browser/Cookies"));
    EXPECT_TRUE(fs::exists(dir / "target2/Cookies"));
    EXPECT_EQ(count_lines(log, "browser: wiping stale profile for old (age 14d)"), 1u);
    // 5000000 s are 57.87 days, printed as 58. The row's id is empty, so the name in the line
    // comes from the folder.
    EXPECT_EQ(count_lines(log, "browser: wiping stale profile for tilde (age 58d)"), 1u);
    // The three are old, tilde and disabled; the linked profiles give no line.
    EXPECT_EQ(count_lines(log, "browser: wiping stale profile for "), 3u);
}

TEST_F(BrowserPoolTest, NoSecretServiceGivesOneWarning)
{
    int probes = 0;
    mb::BrowserPoolOptions options;
    options.secret_service_probe = [&probes] {
        ++probes;
        return false;
    };
    make_pool(std::move(options));
    vc::testing::LogCapture log;
    (void)get("a", dir / "a");
    (void)get("b", dir / "b");
    for (int i = 0; i < 200 && count_lines(log, "no Secret Service answers") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One more turn of the loop lets a second warning come out, if there were one.
    on_loop([]() -> asio::awaitable<void> { co_await vc::testing::yield(); });
    EXPECT_EQ(count_lines(log, "browser: no Secret Service answers"), 1u);
    EXPECT_EQ(probes, 1);
    // A new pool does its own probe. The same log capture goes on, so the count must stay at 1
    // when the probe succeeds.
    make_pool({.secret_service_probe = [] { return true; }});
    (void)get("c", dir / "c");
    on_loop([]() -> asio::awaitable<void> { co_await vc::sleep_for(std::chrono::milliseconds(50)); });
    EXPECT_EQ(count_lines(log, "browser: no Secret Service answers"), 1u);
}

TEST_F(BrowserPoolTest, CloseWaitsForTheToolAndCloseAllEndsEveryChromium)
{
    mb::BrowserPoolOptions keyed;
    // With a key store the browser can keep a login snapshot, which the check for
    // storage_state.json relies on.
    keyed.credentials = std::make_shared<PoolKeyStore>();
    keyed.key_owner = dir / "key";
    make_pool(std::move(keyed));
    auto first = get("w1", dir / "a");
    mb::BrowserPoolOptions options;
    // Makes the close of this browser throw, to show that its Chromium still ends and that the
    // error stays inside close_all.
    options.browser.on_close_for_test = [] { throw std::runtime_error("close refused"); };
    // Built directly and not through make_pool, which would drop the fixture's pool; this test
    // needs both at once.
    auto failing_pool = mb::BrowserPool::create([&] {
        options.executor = loop.executor();
        options.browser.clock = &clock;
        options.browser.stop_grace = std::chrono::seconds(3);
        return options;
    }());
    auto failing = on_loop([&] { return failing_pool->get("w2", dir / "b"); });
    auto second = get("w3", dir / "c");
    for (const auto& b : {first, failing, second})
        ASSERT_FALSE(ready(b));
    // The process ids are noted now, because a closed browser has no driver left to ask.
    std::vector<int> pids{first->driver()->pid(), failing->driver()->pid(), second->driver()->pid()};

    // The close queues behind a tool that holds the page lock.
    std::vector<std::string> order;
    on_loop([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto guard = co_await first->lock.lock();
        vc::spawn(ex,
                  [](std::shared_ptr<mb::BrowserPool> p, std::vector<std::string>& o) -> asio::awaitable<void> {
                      co_await p->close("w1");
                      o.push_back("closed");
                  }(pool, order),
                  "close");
        // Long enough for the close to reach the page lock. The guard is released when this
        // coroutine ends, after "tool done" is written.
        co_await vc::sleep_for(std::chrono::milliseconds(100));
        order.push_back("tool done");
    });
    // The order is written on the loop: read it there.
    auto order_now = [&] { return on_loop([&]() -> asio::awaitable<std::vector<std::string>> { co_return order; }); };
    // Waits up to 400 times 25 ms, ten seconds, since the close also has to stop a real Chromium.
    for (int i = 0; i < 400 && order_now().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(order_now(), (std::vector<std::string>{"tool done", "closed"}));
    EXPECT_TRUE(fs::exists(dir / "a/.plimo/browser/storage_state.json")) << "saved before it closed";
    EXPECT_TRUE(first->closed());
    EXPECT_FALSE(first->driver());

    vc::testing::LogCapture log;
    on_loop([&] { return failing_pool->close_all(); });
    on_loop([&] { return pool->close_all(); });
    drop(failing_pool);
    EXPECT_EQ(count_lines(log, "browser[w2]: close failed: close refused"), 1u);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_TRUE(pool->idle_watcher_running()) << "the pool stays in service";
    for (int pid : pids) {
        bool gone = false;
        for (int i = 0; i < 400 && !gone; ++i) {
            // Looks at the whole process group, so helper processes that outlive the main one are
            // noticed too.
            gone = process_test::group_members(pid).empty();
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(gone) << pid;
    }
}

} // namespace
