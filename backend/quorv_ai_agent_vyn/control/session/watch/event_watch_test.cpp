// The router event watch of the chat session: the event cursor and the
// echo guard, run liveness, the error classifiers, and, against the
// stand-in router over real sockets, the watch loop, the gap resync, run
// adoption and finished-run reconciliation.
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/testing/eventually.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state_test_support.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the session's event-watch fields for the tests.
struct ChatControllerWatchPeer : SessionProbe {

    // The accessors read the session directly, without a hop to its loop. While the loop may be
    // changing these fields, a test has to call them inside on_loop.
    const std::string& watch_task_id() { return c.watch().watch_task_id(); }
    void set_watched_chat(std::string chat) { c.watch().set_watched_chat(std::move(chat)); }
    std::int64_t after_seq() { return c.watch().after_seq(); }
    // The cursor of one chat, in contrast to after_seq() above, which is the watch's own.
    // keep_cursor sets only this one, reset_cursor both.
    std::int64_t cursor(const std::string& tid) { return c.watch().cursor_of(tid); }
    bool has_cursor(const std::string& tid) { return c.watch().has_cursor(tid); }
    // `tid`'s cursor as a start that read it leaves it: the watch's own is `seq` too.
    void reset_cursor(const std::string& tid, std::int64_t seq) { c.watch().reset_cursor(tid, seq); }
    // `tid`'s cursor kept as read unless it has one; the watch's own stays.
    void keep_cursor(const std::string& tid, std::int64_t seq) { c.watch().keep_cursor(tid, seq); }
    std::optional<std::int64_t> gap_marked(const std::string& tid) { return c.watch().gap_marked(tid); }
    std::int64_t seq_gaps() { return c.seq_gaps(); }
    std::int64_t seq_gap_events() { return c.seq_gap_events(); }
    std::int64_t run_started_at(const std::string& run) { return c.watch().run_started_at(run); }
    void set_run_started_at(const std::string& run, std::int64_t ms) { c.watch().set_run_started_at(run, ms); }
    // Returns a copy of the map, but its values are pointers to the session's bubbles: a test sees
    // their present content through them.
    std::map<std::string, ChatController::BubblePtr> last_bubble_by_run() { return c.live().bubbles(); }
    const std::set<std::string>& finalized_runs_done() { return c.live().finalized_runs(); }
    const common::TaskPtr& drain_task() { return c.sends().drain_task(); }
    common::AsyncMutex& lock() { return context_of(c).lock(); }
    const common::TaskPtr& watch_task() { return c.watch().watch_task(); }
    std::string watch_transport() { return c.watch_transport(); }
    int sse_fail_streak() { return c.watch().sse_fail_streak(); }
    int local_ui_schema_version() { return c.history().local_ui_schema_version(); }

    // Without a tid the event belongs to the session's chat; a session without a chat counts under
    // the empty id.
    void note_event_seq(std::int64_t seq, std::string tid = {}) { c.watch().note_event_seq(seq, std::move(tid)); }
    void note_seq_stored(const std::string& tid, std::int64_t value) { c.watch().note_seq_stored(tid, value); }
    boost::asio::awaitable<void> flush_seq_now(std::string tid) { return c.watch().flush_seq_now(std::move(tid)); }
    void note_sent_user_item(std::string_view id) { c.watch().note_sent_user_item(id); }
    bool user_item_just_sent(std::string_view id) { return c.watch().user_item_just_sent(id); }
    // The two classifiers are static and need no session, so the table test below can call them on
    // bare exceptions.
    static bool backend_restart(const std::exception_ptr& e) { return EventWatch::is_backend_restart_error(e); }
    static bool sse_transport(const std::exception_ptr& e) { return EventWatch::is_sse_transport_error(e); }
    void note_live_run(std::string_view rid) { c.watch().note_live_run(rid); }
    bool run_recently_live(std::string_view rid) { return c.watch().run_recently_live(rid); }
    void note_run_terminal(std::string_view rid) { c.watch().note_run_terminal(rid); }
    boost::asio::awaitable<std::int64_t> load_run_started_at(std::string rid)
    {
        return c.watch().load_run_started_at(std::move(rid));
    }
    // The fallback is the seq that the cursor must reach even when the transcript cannot be
    // fetched.
    boost::asio::awaitable<void> resync_after_gap(std::string tid, std::int64_t fallback)
    {
        return c.watch().gap_resync().resync_after_gap(std::move(tid), fallback);
    }
    boost::asio::awaitable<void> reconcile_finished_runs(std::string tid)
    {
        return c.watch().finished_runs().reconcile(std::move(tid));
    }
    void cache_run_bubble(const std::string& rid, boost::json::object bubble, const std::string& tid)
    {
        c.live().cache_run_bubble(rid, std::move(bubble), tid);
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::slurp;
using common::testing::spit;
using ctl::testing::eventually;
using namespace std::chrono_literals;

// Tells an append from a rewrite: a file written in place keeps its inode, one replaced by a
// renamed copy gets another.
std::uint64_t chat_file_inode(const fs::path& p)
{
    struct ::stat st {};
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. After a
    // failure the zeroed struct gives inode 0.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

// Sessions made by the helpers are kept in a list and ended together in TearDown. A test picks its
// clock by what it needs: exact ages on the frozen one, real waiting in short time on the scaled
// ones.
struct WatchTest : ctl::testing::SessionHarness {
    // The loop stops before the members go: a handler still queued (a
    // tunnel's back-off, say) must not run against the pool, which is
    // destroyed first.
    WatchTest() : SessionHarness({.stop_loop_at_end = true}) {}

    // Frozen unless advanced: ages are exact. Nothing may sleep on it (a
    // sleep would last for ever).
    common::ScaledClock& frozen = lasting_clock(1e-12);
    // Sleeps pass 50 times as fast as real time.
    common::ScaledClock& fast = lasting_clock(50.0);
    // The 0.5 s debounce takes 125 ms; an idle wait of 5 s takes 0.5 s; the
    // adoption retry's 75 s take 0.4 s.
    common::ScaledClock& times4 = lasting_clock(4.0);
    common::ScaledClock& times10 = lasting_clock(10.0);
    // The eight pauses of the adoption retry, 1 + 2 + 4 + 8 + 4 × 15 = 75 s, pass in 0.375 s.
    common::ScaledClock& times200 = lasting_clock(200.0);

    void TearDown() override
    {
        // Sessions end on the loop, with their background work (the tasks
        // stop_background cancels, taken before it drops them). Their tasks
        // are waited for, so that nothing of theirs is left suspended when
        // the loop goes.
        on_loop([this]() -> asio::awaitable<void> {
            for (auto& s : sessions)
                co_await end_session(*s, {}, /*cancel=*/false);
            sessions.clear();
        });
        // The base teardown comes last, when the list is empty and no session can still use what
        // the base class takes down.
        NoActiveChat::TearDown();
    }

    // Builds a session without starting it or binding it to a chat; by default it has no router to
    // talk to. It is added to the list here, so a test need not end it.
    std::shared_ptr<ctl::ChatController> make(common::Clock& clock, ctl::MetaStorePtr store = nullptr,
                                              std::shared_ptr<ctl::SharedTunnel> shared = nullptr,
                                              std::string router_url = ctl::testing::NO_ROUTER)
    {
        // The session gets only a pointer to the clock, which therefore has to outlive it. The
        // fixture's own clocks do.
        ctl::ChatControllerOptions o = session_options(&clock, std::move(store));
        o.router_url = std::move(router_url);
        o.shared = std::move(shared);
        auto s = recorded_session(std::move(o));
        sessions.push_back(s);
        return s;
    }

    // A session bound to chat "T" without a router.
    std::shared_ptr<ctl::ChatController> offline(common::Clock& clock, ctl::MetaStorePtr store = nullptr)
    {
        // Binding the state by hand stands for a start, so cursor and liveness rules can be tested
        // without any network traffic.
        auto s = make(clock, std::move(store));
        bind_state(*s, "T");
        return s;
    }

    // Reads the cursor from disk, past the session's memory. A file that does not exist gives -1,
    // which differs from a stored 0 and lets eventually() poll until the first save has landed.
    std::int64_t stored_cursor(const std::string& rel)
    {
        if (!fs::exists(root / ".plimo" / rel))
            return -1;
        return common::loads(slurp(root / ".plimo" / rel)).at("after_seq").as_int64();
    }
};

// --- Event cursor ---------------------------------------------------------------------

TEST_F(WatchTest, SequenceNumbersMoveTheCursorByTheTable)
{
    // Each row starts from a cursor, feeds the seqs in order and states the cursor, the number of
    // gaps, the events lost in them and the seq marked for a resync.
    struct Case {
        const char* name;
        std::int64_t cursor;
        std::vector<std::int64_t> seqs;
        std::int64_t after;
        std::int64_t gaps;
        std::int64_t gap_events;
        std::int64_t resync_entry;  // -1: none
    };
    // In the last row 42 after 40 loses one event (41) and 50 after 42 loses seven (43 to 49): two
    // gaps, eight events. The later gap replaces the earlier mark, so one resync up to 50 covers
    // both.
    const Case cases[] = {
        {"first event 500 without a cursor", 0, {500}, 500, 0, 0, -1},
        {"next in line", 40, {41}, 41, 0, 0, -1},
        {"one lost", 40, {42}, 42, 1, 1, 42},
        {"a replay keeps the cursor", 40, {38}, 40, 0, 0, -1},
        {"zero changes nothing", 40, {0}, 40, 0, 0, -1},
        {"two gaps before the loop takes them", 40, {42, 50}, 50, 2, 8, 50},
    };
    for (const auto& c : cases) {
        // A new session for each row, because the gap counters add up over a session's life.
        auto s = offline(fast);  // its saves sleep: not the frozen clock
        ctl::ChatControllerWatchPeer peer{*s};
        common::testing::LogCapture logs(64, spdlog::level::warn);
        on_loop([&] {
            // A starting cursor of 0 is left unset. That is why the first event, 500, is accepted
            // as it comes and not counted as a gap of 499.
            if (c.cursor > 0)
                peer.keep_cursor("T", c.cursor);
            for (auto seq : c.seqs)
                peer.note_event_seq(seq);
        });
        EXPECT_EQ(peer.cursor("T"), c.after) << c.name;
        // keep_cursor leaves the watch's own cursor at 0, so the row with seq 0 shows that such an
        // event does not even copy the chat's 40 over. The replay of 38 does: the watch's own
        // cursor becomes 40.
        EXPECT_EQ(peer.after_seq(), c.seqs == std::vector<std::int64_t>{0} ? 0 : c.after) << c.name;
        EXPECT_EQ(peer.seq_gaps(), c.gaps) << c.name;
        EXPECT_EQ(peer.seq_gap_events(), c.gap_events) << c.name;
        EXPECT_EQ(peer.gap_marked("T").value_or(-1), c.resync_entry) << c.name;
        // The log line names the number of lost events, the cursor before the gap and the seq that
        // revealed it.
        if (std::string(c.name) == "one lost")
            EXPECT_NE(logs.text().find("event seq gap task=T gap=1 cur=40 seq=42"), std::string::npos);
    }
}

TEST_F(WatchTest, AnotherChatsEventMovesItsCursorOnlyAndNoChatUsesTheWorkspaceFile)
{
    // Two halves: an event named for another chat must not touch the watch's own cursor, and an
    // event without any chat goes to the cursor file of the workspace.
    auto s = offline(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] {
        // reset_cursor sets the watch's own cursor as well, so the 7 read below shows that the
        // event with seq 30 left it alone.
        peer.reset_cursor("T", 7);
        peer.note_event_seq(30, "other");
    });
    EXPECT_EQ(peer.after_seq(), 7);
    EXPECT_EQ(peer.cursor("other"), 30);
    // The save is debounced and written in the background, hence the polling.
    EXPECT_TRUE(eventually([&] { return stored_cursor("meta/chats/other.seq.json") == 30; }));

    auto lone = make(fast);  // no state, no watched chat
    ctl::ChatControllerWatchPeer lone_peer{*lone};
    on_loop([&] { lone_peer.note_event_seq(12); });
    // Without a chat the cursor is kept under the empty id, while the watch's own stays at 0.
    EXPECT_EQ(lone_peer.cursor(""), 12);
    EXPECT_EQ(lone_peer.after_seq(), 0);
    EXPECT_TRUE(eventually([&] { return stored_cursor("meta/events-seq.json") == 12; }));
}

TEST_F(WatchTest, ABurstIsSavedOnceAfterTheDebounceAndNeverOnTheLoop)
{
    // The recording store wraps the real one, so the write is observed and still reaches the disk,
    // where stored_cursor reads it.
    auto recording = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    std::mutex mutex;
    std::vector<std::thread::id> writers;
    // The hook runs on the thread that writes. The list is shared with the test's thread, so both
    // sides take the mutex.
    recording->before_write = [&](std::string_view rel, ctl::WriteMode) {
        if (rel == "meta/chats/T.seq.json") {
            std::lock_guard lock(mutex);
            writers.push_back(std::this_thread::get_id());
        }
    };
    auto s = offline(times4, recording);
    ctl::ChatControllerWatchPeer peer{*s};
    // Asked on the loop itself, to compare with the thread that did the write.
    const auto loop_thread = on_loop([] { return std::this_thread::get_id(); });
    // All hundred events are noted in one turn of the loop, so the debounce cannot run out between
    // them. The 0 at the end must neither move the cursor back nor cause another save.
    on_loop([&] {
        for (std::int64_t seq = 1; seq <= 100; ++seq)
            peer.note_event_seq(seq);
        peer.note_event_seq(0);
    });
    EXPECT_TRUE(eventually([&] { return stored_cursor("meta/chats/T.seq.json") == 100; }));
    // The debounce of 0.5 s lasts 125 ms on this clock, so 300 ms of real time leave room for more
    // than two of them.
    std::this_thread::sleep_for(300ms);  // a second write would have come by now
    std::lock_guard lock(mutex);
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_NE(writers[0], loop_thread);
}

// The debounced save is on its way when the run's last event moves the
// cursor and the run's end notes that value as stored: the save that lands
// last may be the older one, so the newer is written after it.
TEST_F(WatchTest, ACursorThatMovesWhileItsSaveIsOnItsWayIsSavedAfterIt)
{
    auto recording = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    // A handshake between the test and the writing thread: "entered" reports that the first save
    // has begun, "release" lets it finish. In between, the test changes the cursor at a known
    // moment.
    std::promise<void> entered;
    std::future<void> entered_future = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> seq_writes{0};
    recording->before_write = [&](std::string_view rel, ctl::WriteMode) {
        // The path is checked first, so only saves of this cursor are counted, and only the first
        // is held. The second must pass, or the file would not reach 2.
        if (rel == "meta/chats/T.seq.json" && seq_writes++ == 0) {
            entered.set_value();
            released.wait();
        }
    };
    auto s = offline(times4, recording);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] { peer.note_event_seq(1); });
    // Waiting for this makes the order certain: the save carrying 1 is already under way when the
    // cursor moves to 2.
    ASSERT_EQ(entered_future.wait_for(10s), std::future_status::ready);
    // Value 2 is noted as stored while the older save still hangs. If that note alone counted, no
    // further save would follow, and the held one would leave 1 in the file.
    on_loop([&] {
        peer.note_event_seq(2);
        peer.note_seq_stored("T", 2);
    });
    release.set_value();
    EXPECT_TRUE(eventually([&] { return stored_cursor("meta/chats/T.seq.json") == 2; }));
    // The held save and the one after it, no more: the repair must not turn into a series of
    // writes.
    EXPECT_EQ(seq_writes.load(), 2);
}

TEST_F(WatchTest, ZeroAndMissingChatsWriteNothing)
{
    auto s = offline(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&]() -> asio::awaitable<void> {
        // A seq of 0 creates no cursor, so neither of the two immediate saves after it has a value
        // to write.
        peer.note_event_seq(0);
        co_await peer.flush_seq_now("T");   // no cursor yet
        co_await peer.flush_seq_now("  ");  // blank: the watched chat, still no cursor
    });
    // 100 ms of real time are 5 s on this clock, ten times the debounce: a save that was wrongly
    // scheduled would have landed by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats/T.seq.json"));
    // Once there is a cursor the immediate save writes it at once.
    on_loop([&]() -> asio::awaitable<void> {
        peer.keep_cursor("T", 9);
        co_await peer.flush_seq_now("T");
    });
    // Read without polling, because flush_seq_now was awaited: when it returns, the file has been
    // written.
    EXPECT_EQ(stored_cursor("meta/chats/T.seq.json"), 9);
}

TEST_F(WatchTest, AnUnreadableCursorFileReadsAsZero)
{
    // Text that does not parse, a top level that is no object and values that are no number all
    // have to give 0. The cursor is only a position, so a damaged file must not keep a chat from
    // opening.
    const char* contents[] = {"{broken", "[1, 2]", R"({"after_seq": "abc"})", R"({"after_seq": null})", "", "\xff\xfe"};
    for (const char* text : contents) {
        spit(root / ".plimo/meta/chats/T.seq.json", text);
        EXPECT_EQ(ctl::load_events_seq("T", root), 0) << text;
    }
}

// --- Echo guard ---------------------------------------------------------------------------

TEST_F(WatchTest, TheEchoGuardHoldsThirtySecondsAndTwoHundredItems)
{
    // Only the frozen clock makes the limits exact: on a running one, the age at the 30 s mark
    // would already be a little over it.
    auto s = offline(frozen);
    ctl::ChatControllerWatchPeer peer{*s};
    struct Case {
        std::chrono::milliseconds age;
        bool just_sent;
    };
    // The limit belongs to the window: at 30.0 s an item still counts as just sent, at 30.1 s it
    // does not.
    const Case cases[] = {{29900ms, true}, {30000ms, true}, {30100ms, false}};
    for (const auto& c : cases) {
        // Each row uses an id of its own, so the items of earlier rows cannot answer for it.
        const std::string id = "u-" + std::to_string(c.age.count());
        // Noted with blanks around it and asked for without them: the id is trimmed when it is
        // noted.
        on_loop([&] { peer.note_sent_user_item("  " + id + "\n"); });
        frozen.advance(c.age);
        EXPECT_EQ(on_loop([&] { return peer.user_item_just_sent(id); }), c.just_sent) << c.age.count();
        // Asking again gives the same answer: a found item stays.
        EXPECT_EQ(on_loop([&] { return peer.user_item_just_sent(id); }), c.just_sent) << c.age.count();
    }
    on_loop([&] {
        peer.note_sent_user_item("   ");
        // One more item than the guard holds: id-0, the oldest of these, is dropped, while id-1 to
        // id-200 stay. The clock stands still, so age plays no part.
        for (int i = 0; i < 201; ++i)
            peer.note_sent_user_item("id-" + std::to_string(i));
    });
    // A blank id was noted before the loop, yet asking for one gives false: blanks are not treated
    // as items.
    EXPECT_FALSE(on_loop([&] { return peer.user_item_just_sent(" "); }));
    EXPECT_FALSE(on_loop([&] { return peer.user_item_just_sent("id-0"); }));
    EXPECT_TRUE(on_loop([&] { return peer.user_item_just_sent("id-1"); }));
    EXPECT_TRUE(on_loop([&] { return peer.user_item_just_sent("id-200"); }));
}

// --- Run liveness ------------------------------------------------------------------------------

TEST_F(WatchTest, ARunIsLiveForSixtySecondsAfterItsLastActivity)
{
    // Distinguishes two questions: whether a run is live at all, and whether it showed activity
    // within the last 60 s. Only the second depends on the clock.
    auto s = offline(frozen);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] { peer.note_live_run(" R1 "); });
    frozen.advance(59900ms);
    EXPECT_TRUE(on_loop([&] { return peer.run_recently_live("R1"); }));
    // The age is now exactly 60 s and the answer is already false; unlike in the echo guard, the
    // limit itself lies outside the window.
    frozen.advance(100ms);
    EXPECT_FALSE(on_loop([&] { return peer.run_recently_live("R1"); }));
    // Silence does not end a run: it stays live until it is noted as terminal.
    EXPECT_TRUE(peer.run().is_live("R1"));
    // Its next activity, however late, makes it recently live again (a run
    // without a stamp, live for good, is the rule's own test); blanks are
    // no run.
    frozen.advance(3600s);
    on_loop([&] {
        peer.note_live_run("R1");
        peer.note_live_run("   ");
    });
    EXPECT_TRUE(on_loop([&] { return peer.run_recently_live("R1"); }));
    EXPECT_FALSE(on_loop([&] { return peer.run_recently_live(" "); }));
    EXPECT_FALSE(peer.run().is_live(""));

    common::testing::LogCapture logs(64, spdlog::level::debug);
    on_loop([&] {
        // Both runs get a start time, but only R1 was noted as live. The end of each must drop its
        // start time, and only the end of R1 may ask for the billing summary.
        peer.set_run_started_at("R1", 1700000000000);
        peer.set_run_started_at("R9", 5);
        peer.note_run_terminal("R1 ");  // live: the billing refresh is asked for
        peer.note_run_terminal("R9");   // not live: its start time goes, no billing
    });
    EXPECT_FALSE(peer.run().is_live("R1"));
    EXPECT_EQ(peer.run_started_at("R1"), 0);
    EXPECT_EQ(peer.run_started_at("R9"), 0);
    // The session has no router, so the fetch fails; its log line is the trace by which the test
    // sees that it was asked for.
    EXPECT_TRUE(eventually([&] { return logs.text().find("billing summary fetch failed") != std::string::npos; }));
    // Time for a second, unwanted refresh to show up before the lines are counted.
    std::this_thread::sleep_for(50ms);
    std::size_t refreshes = 0;
    for (const auto& line : logs.lines())
        refreshes += line.find("billing summary fetch failed") != std::string::npos;
    EXPECT_EQ(refreshes, 1u);
}

// --- Error classes --------------------------------------------------------------------------

TEST_F(WatchTest, ErrorClassesComeFromTheClientsKindsAndTheRoutersPhrases)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool backend;
        bool sse;
    };
    // The kind decides first and the text second. EarlyEnd makes an error both a backend restart
    // and a cut stream, Connect only the former, and Timeout neither, so that row depends on its
    // text, which holds no hint.
    const Case cases[] = {
        {"router text in any case", std::make_exception_ptr(std::runtime_error("Service UNAVAILABLE")), true, false},
        {"a cut stream by its text", std::make_exception_ptr(std::runtime_error("x: peer closed connection")), true,
         true},
        {"no hint", std::make_exception_ptr(std::runtime_error("boom")), false, false},
        {"stream cut short", std::make_exception_ptr(ctl::ApiStreamError("read failed", common::HttpErrorKind::EarlyEnd,
                                                                         nullptr)),
         true, true},
        {"refused connection", std::make_exception_ptr(ctl::ApiError("api.chat GET /x: no", common::HttpErrorKind::Connect,
                                                                     nullptr)),
         true, false},
        {"time-out", std::make_exception_ptr(ctl::ApiStreamError("slow", common::HttpErrorKind::Timeout, nullptr)),
         false, false},
        // Only the error's own text counts, not the text of its cause.
        {"hint in the cause only",
         std::make_exception_ptr(ctl::ApiError("wrapped", common::HttpErrorKind::Protocol,
                                               std::make_exception_ptr(std::runtime_error("connection reset")))),
         false, false},
        {"none", nullptr, false, false},
    };
    // The last row passes a null pointer: both classifiers must answer false before they try to
    // rethrow it.
    for (const auto& c : cases) {
        EXPECT_EQ(ctl::ChatControllerWatchPeer::backend_restart(c.error), c.backend) << c.name;
        EXPECT_EQ(ctl::ChatControllerWatchPeer::sse_transport(c.error), c.sse) << c.name;
    }
}

// --- Against the stand-in router ---------------------------------------------------------------

struct WatchIntegration : WatchTest {
    // Set by SetUp and not owned here; it points to the router that the fixture signed in on, and
    // is valid until TearDown signs out.
    ctl::testing::RouterStandIn* router = nullptr;
    // What the recording application saw, on the loop.
    std::vector<json::object> applied;
    // Throws for an event when set (on the loop).
    std::function<void(const json::object&)> fail_if;

    void SetUp() override
    {
        // The base fixture has to be ready before the sign-in, which builds on it.
        WatchTest::SetUp();
        router = &sign_in_on("T");
    }

    void TearDown() override
    {
        // The reverse of SetUp: sessions end first, while the router and the tunnel they use still
        // exist.
        WatchTest::TearDown();
        sign_out();
    }

    // A started, signed-in session on chat "T" with the recording application.
    std::shared_ptr<ctl::ChatController> signed_in(common::Clock& clock)
    {
        // Gives the session the fixture's shared tunnel as well as the router's address, so the
        // fallback from SSE to the tunnel can be tested.
        auto s = make(clock, nullptr, shared, router->url());
        on_loop([&] { return s->ensure_started(); });
        EXPECT_TRUE(s->ready()) << s->error().value_or("");
        ctl::ChatControllerWatchPeer peer{*s};
        // Replaces the session's own event handling, so a test sees exactly what the watch hands
        // over. The lambda is mutable because it holds the peer by value and calls its non-const
        // methods.
        s->set_ui_event_application([this, peer](json::value event, std::string tid) mutable -> asio::awaitable<void> {
            const json::object& e = event.as_object();
            // Asked before the event is recorded, so an event that fails is missing from "applied"
            // and does not move the cursor.
            if (fail_if)
                fail_if(e);
            applied.push_back(e);
            // The recording application has to move the cursor itself. Otherwise each new
            // subscription would start from the old position and deliver the same events again.
            peer.note_event_seq(common::py_int(e.at("seq")), tid);
            co_return;
        });
        return s;
    }

    // Counts exact matches of method and path among the logged requests; a test clears the log
    // first when earlier traffic must not count.
    std::size_t count_requests(const std::string& method, const std::string& path)
    {
        std::size_t n = 0;
        for (const auto& r : router->requests())
            n += r.method == method && r.path == path;
        return n;
    }

    std::size_t applied_count()
    {
        // Read on the loop because the application appends there; reading the vector from the
        // test's thread would be a data race.
        return on_loop([&] { return applied.size(); });
    }

    // Lays down what the router answers for a kind of lookup, such as "transcript" or "bubble". An
    // answer for the whole chat leaves the run id empty.
    void fixture(const std::string& kind, const std::string& task_id, const std::string& run_id, json::value value)
    {
        router->control("/fixtures", json::object{{"kind", kind}, {"task_id", task_id}, {"run_id", run_id}, {"value", value}});
    }

    // Adds an event to the log of chat "T". An event without a seq is numbered by the router in
    // the order of arrival, which is why tests can speak of "seq 2" without setting it.
    void push(const json::object& event) { router->control("/events", json::object{{"task_id", "T"}, {"event", event}}); }

    // Lays down the next stream byte for byte, one script per subscription. "close" ends it
    // normally and "drop" cuts the connection; the status is what the subscription is answered
    // with. The body travels as base64 so that blank lines and odd bytes survive the JSON around
    // them.
    void script(const std::string& body, const std::string& ending, int status = 200, std::vector<std::int64_t> cut_at = {})
    {
        json::array cuts;
        for (auto c : cut_at)
            cuts.push_back(c);
        router->script_stream(json::object{{"task_id", "T"},
                                           {"body_base64", common::base64_encode(body)},
                                           {"ending", ending},
                                           {"cut_at", cuts},
                                           {"status", status}});
    }

    std::vector<std::string> log_lines_with(common::testing::LogCapture& logs, std::string_view needle)
    {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.find(needle) != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
};

TEST_F(WatchIntegration, AnIdleChatPollsTheTaskAndAWakeOpensTheStream)
{
    // Follows the gate: with no active run the loop only asks for the task, and it opens a stream
    // when a run is held and the wait is cut short.
    auto s = signed_in(times10);
    ctl::ChatControllerWatchPeer peer{*s};
    // Drops the requests made while the session started, so the counts below are the watch's
    // alone.
    router->clear();
    on_loop([&] { return s->start_watch(); });
    EXPECT_TRUE(eventually([&] { return count_requests("GET", "/api/v1/chat/tasks/T") >= 3; }));
    // Three polls without a stream: the router named no active run, so the gate kept answering no.
    EXPECT_EQ(count_requests("GET", "/api/v1/chat/tasks/T/events/stream"), 0u);
    // A second start while the loop runs starts nothing.
    on_loop([&] { return s->start_watch(); });
    on_loop([&] {
        // hold() puts a run in flight, which opens the gate without a lookup; the wake then ends
        // the idle wait at once. The order matters: woken first, the loop could find the gate
        // still closed.
        peer.run().hold();
        s->wake_watch();
    });
    // Exactly one stream also shows that the second start_watch began no second loop.
    EXPECT_TRUE(eventually([&] { return count_requests("GET", "/api/v1/chat/tasks/T/events/stream") == 1; }));
    push(json::object{{"kind", "delta"}, {"text", "hi"}});
    EXPECT_TRUE(eventually([&] { return applied_count() == 1; }));
    EXPECT_EQ(on_loop([&] { return peer.watch_task_id(); }), "T");
}

TEST_F(WatchIntegration, ThreeCutStreamsMoveToTheTunnelAndItsNormalEndBackToSse)
{
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    // Keeps the gate open for the whole test, so each end of a stream leads to another
    // subscription and not to an idle wait.
    on_loop([&] { peer.run().hold(); });
    // Three streams that each deliver one event and are then cut. The seqs run 1, 2, 3, so each
    // delivery is new and no gap arises.
    for (int i = 0; i < 3; ++i)
        script("data: {\"event\": {\"kind\": \"delta\", \"seq\": " + std::to_string(i + 1) + "}}\n\n", "drop");
    on_loop([&] { return s->start_watch(); });
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return peer.watch_transport(); }) == "ws"; }));
    // The switch to the tunnel uses up the streak, so the count for a later SSE phase starts from
    // 0.
    EXPECT_EQ(on_loop([&] { return peer.sse_fail_streak(); }), 0);
    // Each event arrived once: a cut after an event does not bring the event again, since the
    // cursor had already moved.
    EXPECT_EQ(applied_count(), 3u);
    // The tunnel watch carries the next event; its normal end returns to SSE.
    // Scripted streams leave the router's log empty: the number follows them.
    push(json::object{{"kind", "delta"}, {"text", "over ws"}, {"seq", 4}});
    EXPECT_TRUE(eventually([&] { return applied_count() == 4; }));
    // The end is asked for on each poll, so a request that comes before the tunnel's watch is open
    // is simply followed by another.
    EXPECT_TRUE(eventually([&] {
        router->control("/streams/end", json::object{{"task_id", "T"}});
        return on_loop([&] { return peer.watch_transport(); }) == "sse";
    }));
    // No UI message for transport deaths.
    EXPECT_TRUE(messages("error").empty());
    EXPECT_TRUE(messages("tunnel").empty());
}

TEST_F(WatchIntegration, NotFoundStopsTheLoopSilently)
{
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] { peer.run().hold(); });
    // A 404 is an API error that is not retryable: one answer is enough to end the loop for good.
    script("", "close", 404);
    common::testing::LogCapture logs(64, spdlog::level::info);
    on_loop([&] { return s->start_watch(); });
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return peer.watch_task()->done(); }); }));
    // The watched chat is cleared when the loop stops, so a later start is free to take another
    // one.
    EXPECT_EQ(on_loop([&] { return peer.watch_task_id(); }), "");
    EXPECT_NE(logs.text().find("watch stopped: api.chat non-retryable error 404 task=T"), std::string::npos);
    // "Silently" refers to the tabs: the stop is written to the log, but no error message is sent.
    EXPECT_TRUE(messages("error").empty());
}

TEST_F(WatchIntegration, ServerErrorsBackOffWithAnErrorMessageEach)
{
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] {
        peer.run().hold();
        // Without this the third 500 would move the watch to the tunnel, and the rest of the
        // back-off could not be seen on SSE.
        peer.c.set_shared_tunnel(nullptr);  // no tunnel to fall back to
    });
    for (int i = 0; i < 7; ++i)
        script("", "close", 500);
    common::testing::LogCapture logs(256, spdlog::level::warn);
    on_loop([&] { return s->start_watch(); });
    // The six waits before the seventh failure add up to 30.5 s plus at most 1.5 s of jitter,
    // about 0.6 s on this clock; the 60 s are only a wide margin.
    EXPECT_TRUE(eventually([&] { return log_lines_with(logs, "watch loop error").size() >= 7; }, 60s));
    const auto lines = log_lines_with(logs, "watch loop error");
    // The logged delay is the one without jitter, so the texts are exact: doubling from 0.5 to 8,
    // then held at 15.
    const char* delays[] = {"retry in 0.5s", "retry in 1.0s", "retry in 2.0s", "retry in 4.0s",
                            "retry in 8.0s", "retry in 15.0s", "retry in 15.0s"};
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_NE(lines[i].find(delays[i]), std::string::npos) << lines[i];
    EXPECT_EQ(on_loop([&] { return peer.watch_transport(); }), "sse");
    const auto errors = messages("error");
    ASSERT_GE(errors.size(), 7u);
    EXPECT_EQ(errors[0].at("message"), "event stream interrupted; retrying");
    EXPECT_EQ(errors[0].at("recoverable"), true);
}

TEST_F(WatchIntegration, ATunnelDisconnectAnnouncesReconnectingAndThenReady)
{
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] { peer.run().hold(); });
    int failures = 0;
    // Fails the first time only. The phrase has capitals, which shows that the watch compares it
    // in lower case, and that an error thrown while applying an event is classified like one of
    // the stream.
    fail_if = [&failures](const json::object&) {
        if (failures++ == 0)
            throw std::runtime_error("RouterControlError: Tunnel Disconnected");
    };
    push(json::object{{"kind", "delta"}, {"text", "one"}});
    on_loop([&] { return s->start_watch(); });
    // The event can be recorded only on the second try, hence after the loop has waited for the
    // tunnel and subscribed again. Both notices have been sent by then.
    EXPECT_TRUE(eventually([&] { return applied_count() == 1; }));
    const auto notices = messages("tunnel");
    // One "reconnecting" from the failure and one "ready" from the next pass. With the tunnel in
    // fact up, the wait for it is short.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].at("state"), "reconnecting");
    EXPECT_EQ(notices[0].at("message"), "Cloud tunnel reconnecting…");
    EXPECT_EQ(notices[1].at("state"), "ready");
    EXPECT_TRUE(messages("error").empty());
}

TEST_F(WatchIntegration, APoisonEventIsPassedOverAfterThreeFailures)
{
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] { peer.run().hold(); });
    int failures = 0;
    // Event 2 fails at each try, while 1 and 3 go through. Its first two failures end the stream;
    // the third is swallowed, and 3 follows in the same stream. With only two failures reaching
    // the loop, the streak also stays below the switch to the tunnel.
    fail_if = [&failures](const json::object& e) {
        if (e.at("seq").as_int64() == 2) {
            ++failures;
            throw std::runtime_error("cannot apply");
        }
    };
    push(json::object{{"kind", "delta"}, {"text", "one"}});
    push(json::object{{"kind", "delta"}, {"text", "two"}});
    push(json::object{{"kind", "delta"}, {"text", "three"}});
    common::testing::LogCapture logs(128, spdlog::level::warn);
    on_loop([&] { return s->start_watch(); });
    // Two events, 1 and 3: event 1 is not applied again on the new subscriptions, because the
    // cursor already stands behind it.
    EXPECT_TRUE(eventually([&] { return applied_count() == 2; }));
    EXPECT_EQ(on_loop([&] { return failures; }), 3);
    // The cursor was moved past event 2 when it was passed over, and event 3 then moved it to 3.
    EXPECT_EQ(on_loop([&] { return peer.cursor("T"); }), 3);
    EXPECT_NE(logs.text().find("watch passed over an event that failed 3 times task=T seq=2"), std::string::npos);
}

TEST_F(WatchIntegration, BadSeqValuesNeverHoldTheLoop)
{
    // The session's own minimal application: a seq that is no number fails
    // the event, which is passed over after three tries.
    auto s = signed_in(fast);
    // Taking the recording application away brings back the session's own handling, which also
    // lets the replay filter take part.
    s->set_ui_event_application(nullptr);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] { peer.run().hold(); });
    // One stream for each try. The first two end at the "abc" event, so their second event is not
    // reached; in the third it is passed over, and seq 4 sets the cursor.
    for (int i = 0; i < 3; ++i)
        script("data: {\"event\": {\"kind\": \"delta\", \"seq\": \"abc\"}}\n\n"
               "data: {\"event\": {\"kind\": \"delta\", \"seq\": 4}}\n\n",
               "close");
    common::testing::LogCapture logs(128, spdlog::level::warn);
    on_loop([&] { return s->start_watch(); });
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return peer.cursor("T"); }) == 4; }));
    // The quotation marks belong to the seq's text: it is written as JSON, where a string keeps
    // them.
    EXPECT_NE(logs.text().find("seq=\"abc\""), std::string::npos);
    EXPECT_FALSE(on_loop([&] { return peer.watch_task()->done(); }));
}

TEST_F(WatchIntegration, ALocalGapIsResyncedWhenTheStreamEnds)
{
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] { peer.run().hold(); });
    // The first event gives the chat its cursor, 40. The second skips 41, and the gap is only
    // marked; the stream is read to its end before the resync starts.
    script("data: {\"event\": {\"kind\": \"delta\", \"seq\": 40}}\n\n"
           "data: {\"event\": {\"kind\": \"delta\", \"seq\": 42}}\n\n",
           "close");
    common::testing::LogCapture logs(128, spdlog::level::warn);
    on_loop([&] { return s->start_watch(); });
    EXPECT_TRUE(eventually([&] { return logs.text().find("watch local gap resync task=T seq=42") != std::string::npos; }));
    EXPECT_NE(logs.text().find("event seq gap task=T gap=1 cur=40 seq=42"), std::string::npos);
    // The resync fetches the transcript once. The cursor then stands at 42, the seq that showed
    // the gap, and is saved.
    EXPECT_TRUE(eventually([&] { return count_requests("GET", "/api/v1/chat/tasks/T/transcript") == 1; }));
    EXPECT_TRUE(eventually([&] { return stored_cursor("meta/chats/T.seq.json") == 42; }));
}

// --- Gap resync -----------------------------------------------------------------------------

TEST_F(WatchIntegration, AFailedImportStillMovesTheCursorToTheFallbackAtOnce)
{
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    // Makes the import fail, so that only the fallback seq is left to move the cursor.
    router->answer(json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T/transcript"}, {"status", 500}});
    common::testing::LogCapture logs(64, spdlog::level::warn);
    on_loop([&]() -> asio::awaitable<void> {
        peer.reset_cursor("T", 40);
        peer.set_watched_chat("T");
        co_await peer.resync_after_gap("T", 57);
    });
    EXPECT_NE(logs.text().find("watch resync failed task=T"), std::string::npos);
    EXPECT_EQ(peer.cursor("T"), 57);
    EXPECT_EQ(peer.after_seq(), 57);
    // Checked without polling: the resync has the cursor on disk by the time it returns. A restart
    // right after it would otherwise run into the same gap again.
    EXPECT_EQ(stored_cursor("meta/chats/T.seq.json"), 57);
    // A fallback behind the cursor never moves it back; a draft does nothing.
    on_loop([&]() -> asio::awaitable<void> {
        // The fallback is a lower bound and not a target: with the cursor at 57, a resync for 25
        // leaves it there.
        co_await peer.resync_after_gap("T", 25);
        co_await peer.resync_after_gap("draft:x", 99);
    });
    EXPECT_EQ(peer.cursor("T"), 57);
    EXPECT_FALSE(peer.has_cursor("draft:x"));
}

TEST_F(WatchIntegration, ImportedItemsAreMergedOneRowPerRunShownAndTheLocalRowsKept)
{
    // Covers a whole import: filtering, folding the bubbles of one run together, merging with what
    // is stored, and telling the tabs.
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    // A row that exists only on this side. The router's transcript does not contain it, and the
    // import must not lose it.
    spit(root / ".plimo/meta/chats/T.jsonl",
         R"({"kind": "user", "id": "local-1", "seq": 3, "text": "mine", "ts": "2024-01-01T00:00:00+00:00"})"
         "\n");
    const fs::path stored = root / ".plimo/meta/chats/T.jsonl";
    const auto inode = chat_file_inode(stored);
    // Four items that test one rule each: a plain message, a user item holding the automatic list
    // of prior actions, which is to be left out, and two states of the bubble of R1, which are to
    // become one row.
    const json::array items{
        json::object{{"kind", "user"}, {"id", "u-41"}, {"seq", 41}, {"text", "hello"}},
        json::object{{"kind", "user"}, {"id", "u-noise"}, {"seq", 42}, {"text", "# Prior actions on this task (auto)\nx"}},
        json::object{{"kind", "bubble"}, {"run_id", "R1"}, {"seq", 43}, {"bubble", json::object{{"content", "a"}}}},
        json::object{{"kind", "bubble"}, {"run_id", "R1"}, {"seq", 44},
                     {"bubble", json::object{{"content", "ab"}, {"isDone", true}}}},
    };
    // max_seq lies beyond both the last item (44) and the fallback (57), so the cursor must end at
    // 61.
    fixture("transcript", "T", "", json::object{{"items", items}, {"max_seq", 61}, {"ui_schema_version", 1}});
    on_loop([&]() -> asio::awaitable<void> {
        peer.reset_cursor("T", 40);
        co_await peer.resync_after_gap("T", 57);
    });
    EXPECT_EQ(peer.cursor("T"), 61);
    EXPECT_EQ(stored_cursor("meta/chats/T.seq.json"), 61);
    EXPECT_EQ(peer.local_ui_schema_version(), 1);
    auto rows = ctl::load_transcript("T", root);
    std::size_t r1_rows = 0;
    bool local_kept = false;
    for (const auto& row : rows) {
        // Not each row has a run id, so its presence is checked before at(), which throws for a
        // missing key.
        r1_rows += row->contains("run_id") && row->at("run_id") == "R1";
        local_kept |= row->contains("id") && row->at("id") == "local-1";
        EXPECT_NE(row->contains("id") ? std::string(row->at("id").as_string()) : std::string(), "u-noise");
    }
    EXPECT_EQ(r1_rows, 1u);
    EXPECT_TRUE(local_kept);
    EXPECT_EQ(chat_file_inode(stored), inode);  // the imported rows came after the stored one: appended, not a copy
    EXPECT_EQ(ctl::load_task_state("T", root).at("ui_schema_version"), 1);
    const auto shown = messages("history_item");
    // Three messages are sent for the four items, beginning with u-41, although R1 takes up just
    // one row in the stored transcript.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].at("task_id"), "T");
    EXPECT_EQ(shown[0].at("item").at("id"), "u-41");
}

// --- Run start time ---------------------------------------------------------------------------

TEST_F(WatchIntegration, StartTimesInEveryFormAndGarbage)
{
    // The router may give a start time in several forms; whatever the form, the session keeps
    // milliseconds, and 0 means unknown.
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    struct Case {
        json::value started_at;
        std::int64_t ms;
    };
    // Size tells seconds from milliseconds: 1700000000 is multiplied by 1000, 1700000000123 is
    // taken as it is. In the object form 500000000 nanos add 500 ms. Negative, huge and unreadable
    // values give 0 and not an error.
    const Case cases[] = {
        {1700000000, 1700000000000},
        {1700000000123LL, 1700000000123LL},
        {1700000000.5, 1700000000500},
        {"2023-11-14T22:13:20Z", 1700000000000},
        {"2023-11-14T22:13:20+00:00", 1700000000000},
        {json::object{{"seconds", 1700000000}, {"nanos", 500000000}}, 1700000000500},
        {"garbage", 0},
        {"", 0},
        {nullptr, 0},
        {json::array{1}, 0},
        {json::object{{"seconds", "x"}}, 0},
        {-5, 0},
        {1e300, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A run id for each row, since a start time once found is remembered and would answer for
        // the next row.
        const std::string rid = "run-" + std::to_string(n++);
        router->answer(json::object{{"method", "GET"},
                                    {"path", "/api/v1/chat/runs/" + rid},
                                    {"json", json::object{{"run", json::object{{"started_at", c.started_at}}}}}});
        const auto got = on_loop([&] { return peer.load_run_started_at(rid); });
        EXPECT_EQ(got, c.ms) << common::dumps(c.started_at);
        // Only a known start is remembered. A 0 is not, so a later question can still find the
        // true time.
        EXPECT_EQ((peer.run_started_at(rid) != 0), c.ms > 0) << common::dumps(c.started_at);
    }
    // A cached start answers without asking; a run id holding "/" is refused
    // by the client and gives 0.
    router->clear();
    EXPECT_EQ(on_loop([&] { return peer.load_run_started_at("run-0"); }), 1700000000000);
    EXPECT_EQ(on_loop([&] { return peer.load_run_started_at("a/b"); }), 0);
    // Covers both calls above: the remembered start needed no request, and the id with the slash
    // was refused before one was made.
    EXPECT_EQ(router->requests().size(), 0u);
}

// --- Adoption and reconciliation ------------------------------------------------------------

TEST_F(WatchIntegration, ARestartedBackendAdoptsTheRunStillGoing)
{
    // Set before the session exists: the router says that R is active, which is what the adoption
    // goes by.
    router->put_task({{"task_id", "T"}, {"active_run_id", "R"}});
    fixture("bubble", "T", "R", json::object{{"bubble", json::object{{"content", "so far"}, {"isDone", true}}},
                                                                  {"item", json::object{{"seq", 7}}}});
    // A new session over the same workspace: nothing of the run in memory.
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    // Called without a chat, the adoption takes the one that the session is bound to.
    on_loop([&] { return s->adopt_active_run(); });
    EXPECT_TRUE(s->busy());
    EXPECT_EQ(s->active_run_id(), "R");
    EXPECT_EQ(peer.bubble_run_id(), "R");
    EXPECT_TRUE(peer.run().is_live("R"));
    EXPECT_GT(peer.run_started_at("R"), 0);
    const auto statuses = messages("status");
    ASSERT_EQ(statuses.size(), 1u);
    // "silent" marks the status as one that restores the display and does not report a new event.
    EXPECT_EQ(statuses[0].at("text"), "running");
    EXPECT_EQ(statuses[0].at("silent"), true);
    EXPECT_EQ(statuses[0].at("task_id"), "T");
    const auto bubbles = messages("bubble");
    ASSERT_EQ(bubbles.size(), 1u);
    // The router's bubble says isDone, but the task still names R as active. The task wins: the
    // reply is shown as unfinished, or the tabs would close it while text is still coming.
    EXPECT_EQ(bubbles[0].at("done"), false);
    EXPECT_EQ(bubbles[0].at("bubble").at("isDone"), false);
    EXPECT_EQ(bubbles[0].at("bubble").at("content"), "so far");
    // The adopted reply is kept for the next restart too.
    std::optional<ctl::LiveRunSnapshot> kept;
    // The snapshot is written in the background after the adoption has returned, hence the
    // polling.
    EXPECT_TRUE(eventually([&] {
        kept = ctl::load_live_run_snapshot("T", ctl::MetaRoot(root));
        return kept.has_value();
    }));
    if (kept) {
        EXPECT_EQ(kept->run_id, "R");
        EXPECT_EQ(kept->bubble.at("content"), "so far");
        EXPECT_EQ(kept->bubble.at("isDone"), false);
    }
}

TEST_F(WatchIntegration, AnIdleRouterReleasesABusySessionWhoseRunTheRouterFinished)
{
    // The router has no active run for the task, and its bubble for R is done. No seq comes with
    // it, so nothing suggests that the end is still waiting in the stream, and the session may be
    // released at once.
    fixture("bubble", "T", "R", json::object{{"bubble", json::object{{"isDone", true}}}});
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    // The drain it schedules waits at its first step for the session's
    // lock, held here: scheduled, not run.
    std::optional<common::AsyncMutex::Guard> drain_gate;
    // Makes the session busy with R without any of its events, as when the end of the run was
    // missed.
    on_loop([&] { peer.run().adopt("R"); });
    // Sent while the run streams: it waits in the queue.
    const json::object queued = on_loop([&] { return s->send({.text = "next", .task_id = "T"}); });
    ASSERT_EQ(queued.at("queued"), true) << common::dumps(queued);
    // Taken before the adoption, because releasing the run starts the drain of the queue at once.
    // With the lock held here, the queued message stays unsent while the results are checked.
    on_loop([&] { drain_gate = peer.lock().try_lock(); });
    on_loop([&] { return s->adopt_active_run("T", true); });
    EXPECT_FALSE(s->busy());
    EXPECT_EQ(s->active_run_id(), "");
    const auto statuses = messages("status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].at("text"), "idle");
    EXPECT_EQ(statuses[0].at("run_id"), "R");
    // The release also has to start the drain, or the message that waited behind R would stay in
    // the queue.
    EXPECT_NE(on_loop([&] { return peer.drain_task(); }), nullptr);
    // The stored state must agree with the memory; a "busy" left there would make the next process
    // open a stream for a run that is over.
    const auto state = ctl::load_task_state("T", root);
    EXPECT_EQ(state.at("busy"), false);
    EXPECT_EQ(state.at("active_run_id"), "");
    EXPECT_EQ(state.at("ui_schema_version"), 1);

    // A run still live, or a router bubble not done, changes nothing.
    on_loop([&] {
        // The difference from R is the noted activity: a run heard of a moment ago is not released
        // just because the task names no active run.
        peer.run().adopt("R2");
        peer.note_live_run("R2");
    });
    on_loop([&] { return s->adopt_active_run("T", true); });
    EXPECT_TRUE(s->busy());
    on_loop([&] {
        // The queue is emptied before the lock is given back. The other way round, the waiting
        // drain could still send the message.
        s->sends().clear_send_queue();
        drain_gate.reset();
    });
}

// A send's run the router finished before the session read any of its
// events: the stream had ended calm before the post, and the run's whole
// log lies past the cursor. The adoption after that stream leaves the run
// to the next stream, which shows its final bubble and stores its row; only
// when a stream opened since brings nothing of a run does the adoption end it.
TEST_F(WatchIntegration, AHeldRunWhoseEndLiesPastTheCursorIsEndedByTheStream)
{
    // The whole life of R is in the router's log, seqs 1 to 3, before the session has read any of
    // it.
    push(json::object{{"kind", "status"}, {"run_id", "R"}, {"text", "running"}, {"busy", true}});
    push(json::object{{"kind", "bubble"}, {"run_id", "R"}, {"done", true},
                      {"bubble", json::object{{"content", "all done"}, {"isDone", true}}}});
    push(json::object{{"kind", "status"}, {"run_id", "R"}, {"text", "succeeded"}, {"busy", false}});
    // The real event application, not the recording one.
    auto s = make(fast, nullptr, shared, router->url());
    on_loop([&] { return s->ensure_started(); });
    ASSERT_TRUE(s->ready()) << s->error().value_or("");
    ctl::ChatControllerWatchPeer peer{*s};
    // Read where the session's state lives: on its loop.
    auto busy = [&] { return on_loop([&]() -> asio::awaitable<bool> { co_return s->busy(); }); };
    on_loop([&] {
        // Where the send's answer leaves the session: holding the run it named.
        peer.run().hold();
        peer.run().attach("R");
    });
    // The adoption must change nothing here: still busy, still R and no status message. Releasing
    // now would leave the final bubble unshown and its row unstored.
    on_loop([&] { return s->adopt_active_run("T", true); });
    EXPECT_TRUE(busy());
    EXPECT_EQ(s->active_run_id(), "R");
    EXPECT_TRUE(messages("status").empty());

    on_loop([&] { return s->start_watch(); });
    // Looks for a bubble message marked done, not just any bubble of the run, and returns a copy
    // that stays valid while more messages arrive.
    auto final_bubble_of = [&](const std::string& rid) {
        for (const auto& m : messages("bubble")) {
            if (m.at("run_id") == json::value(rid) && m.at("done") == true)
                return std::optional<json::object>(m);
        }
        return std::optional<json::object>();
    };
    // Both conditions are awaited together, since the bubble is shown before the status that ends
    // the run.
    EXPECT_TRUE(eventually([&] { return final_bubble_of("R").has_value() && !busy(); }));
    if (auto shown = final_bubble_of("R"))
        EXPECT_EQ(shown->at("bubble").at("content"), "all done");
    bool stored = false;
    for (const auto& row : ctl::load_transcript("T", root))
        stored = stored || (row->at("run_id") == "R" && row->at("bubble").at("isDone") == true);
    EXPECT_TRUE(stored);

    // A run whose end the router places past every event it streams: the
    // adoption leaves it to the next stream, and once that one ends without
    // it the adoption ends the run.
    fixture("bubble", "T", "R2",
            json::object{{"bubble", json::object{{"isDone", true}}}, {"item", json::object{{"seq", 99}}}});
    // The router still knows the run: no lost-run release ends it.
    for (int i = 0; i < 6; ++i)
        router->answer(json::object{{"method", "GET"},
                                    {"path", "/api/v1/chat/runs/R2"},
                                    {"json", json::object{{"run", json::object{{"run_id", "R2"}}}}}});
    // Counted before R2 is held, so the check at the end can tell how many streams were needed for
    // it.
    const std::size_t streams = count_requests("GET", "/api/v1/chat/tasks/T/events/stream");
    on_loop([&] {
        peer.run().hold();
        peer.run().attach("R2");
    });
    on_loop([&] { return s->adopt_active_run("T", true); });
    EXPECT_TRUE(busy());
    EXPECT_TRUE(eventually([&] {
        // The end reads "gate" with last_seq 3, the seq that the cursor has already reached. So
        // the cursor stays, the end counts as calm, and the loop asks the adoption about the held
        // run.
        router->control("/streams/end",
                        json::object{{"task_id", "T"},
                                     {"message", json::object{{"done", true}, {"reason", "gate"}, {"last_seq", 3}}}});
        return !busy();
    }));
    // One new stream and not more: it was opened after R2 was held and brought nothing of it,
    // which is what allows the adoption to end the run, although the seq 99 was not reached.
    EXPECT_EQ(count_requests("GET", "/api/v1/chat/tasks/T/events/stream"), streams + 1);
    bool idle_r2 = false;
    for (const auto& m : messages("status"))
        idle_r2 = idle_r2 || (m.at("run_id") == "R2" && m.at("text") == "idle");
    EXPECT_TRUE(idle_r2);
}

TEST_F(WatchIntegration, AFailedLookupRetriesInTheBackgroundOnItsSchedule)
{
    common::ScaledClock& clock = times200;
    auto s = signed_in(clock);
    // Nine failures: one for the call itself and one for each of the eight attempts in the
    // background.
    for (int i = 0; i < 9; ++i)
        router->answer(json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T"}, {"status", 503}});
    router->clear();
    on_loop([&] { return s->adopt_active_run("T", true); });
    // A failed lookup says nothing about a run, so the session is not marked busy while the
    // retries go on.
    EXPECT_FALSE(s->busy());
    EXPECT_TRUE(eventually([&] { return count_requests("GET", "/api/v1/chat/tasks/T") == 9; }, 30s));
    // 200 ms of real time are 40 s on this clock, well beyond the longest pause of 15 s: a tenth
    // request would have been made by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_requests("GET", "/api/v1/chat/tasks/T"), 9u);  // the call's own and eight attempts
    // The clock records each sleep of the session. The range from 1 to 15 s picks out the pauses
    // of the retry and leaves out shorter and longer waits.
    std::vector<double> pauses;
    for (auto d : clock.sleeps()) {
        const double sec = std::chrono::duration<double>(d).count();
        if (sec >= 1.0 && sec <= 15.0)
            pauses.push_back(sec);
    }
    EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 8, 15, 15, 15, 15}));
}

TEST_F(WatchIntegration, ReconciliationFinalizesOnlyThisChatsUnfinishedCachedRuns)
{
    // The router's final bubble has neither thinking nor a time, and no isDone either. The checks
    // below show where each of these comes from.
    fixture("bubble", "T", "R2", json::object{{"bubble", json::object{{"content", "final"}}},
                                                                  {"item", json::object{{"seq", 57}}}});
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    on_loop([&] {
        // An unfinished bubble in the cache marks a run whose end the session may have missed. Its
        // thinking and its time exist only here and have to survive the merge.
        peer.cache_run_bubble("R2",
                              json::object{{"content", "partial"},
                                           {"thinking", json::array{json::object{{"content", "pondering"}}}},
                                           {"tsMs", 1234},
                                           {"isDone", false}},
                              "T");
        // The same state under another chat: reconciling "T" must not ask about it or finish it.
        peer.cache_run_bubble("R3", json::object{{"content", "elsewhere"}, {"isDone", false}}, "other");
    });
    on_loop([&] { return peer.reconcile_finished_runs("T"); });
    auto rows = ctl::load_transcript("T", root);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->at("run_id"), "R2");
    // The seq comes from the router's item, and the cursor follows it to 57, so the stream does
    // not bring the same end again.
    EXPECT_EQ(rows[0]->at("seq"), 57);
    const auto& bubble = rows[0]->at("bubble").as_object();
    EXPECT_EQ(bubble.at("content"), "final");
    // Set by the reconciliation itself, since the router's bubble did not carry it. The content is
    // the router's; the thinking and the time are the cached ones.
    EXPECT_EQ(bubble.at("isDone"), true);
    EXPECT_EQ(bubble.at("thinking").as_array().at(0).at("content"), "pondering");
    EXPECT_EQ(bubble.at("tsMs"), 1234);
    EXPECT_EQ(peer.cursor("T"), 57);
    const auto statuses = messages("status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].at("text"), "succeeded");
    // The tabs learn of the end by a status for R2 alone, one message for the one run finished.
    EXPECT_EQ(statuses[0].at("run_id"), "R2");
    // Another chat's run stays as it was; a second pass finds nothing.
    EXPECT_EQ(peer.last_bubble_by_run()["R3"]->at("isDone"), false);
    router->clear();
    on_loop([&] { return peer.reconcile_finished_runs("T"); });
    // R2 is finished now and R3 belongs elsewhere, so no run is left to ask about and no request
    // is made.
    EXPECT_EQ(router->requests().size(), 0u);
}

TEST_F(WatchIntegration, RunAndChatIdsHoldingSlashesEndQuietly)
{
    auto s = signed_in(fast);
    ctl::ChatControllerWatchPeer peer{*s};
    // The id cannot form one path segment, so the lookup is refused; the adoption has to take that
    // as "no run" and not let the error out.
    on_loop([&] { return s->adopt_active_run("a/b", false); });
    EXPECT_FALSE(s->busy());
    on_loop([&] {
        // With a run held the gate opens without a task lookup, so the loop goes on to the
        // subscription with this id.
        peer.run().hold();
        peer.set_watched_chat("a/b");
    });
    on_loop([&] { return s->start_watch(); });
    // The refused id is classed as not retryable. Retrying could not help, since the id stays the
    // same, so the loop ends and the watched chat is cleared.
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return peer.watch_task()->done(); }); }));
    EXPECT_EQ(on_loop([&] { return peer.watch_task_id(); }), "");
}

} // namespace
