#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state_test_support.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the session's history repair, guard and marker members for the tests.
struct ChatControllerHistoryRepairPeer : SessionProbe {

    // The live runs are `runs` now: the others' ends forgotten, each of these noted live.
    void set_live_runs(const std::set<std::string>& runs)
    {
        // Walks a copy of the set, because forget_live runs inside the loop: erasing from the very
        // set being walked would invalidate the loop's position.
        for (const std::string& rid : std::set<std::string>(c.run_state().live_runs()))
            if (!runs.contains(rid))
                c.run_state().forget_live(rid);
        // A run that was live before and is still in `runs` is noted a second time, as with A in
        // two neighbouring cases of the guard table, so this counts on note_live_run taking a
        // repeat.
        for (const std::string& rid : runs)
            note_live_run(rid);
    }
    void note_live_run(std::string_view rid) { c.watch().note_live_run(rid); }
    int local_ui_schema_version() { return c.history().local_ui_schema_version(); }
    void set_local_ui_schema_version(int version) { c.history().set_local_ui_schema_version(version); }
    std::map<std::string, int> schema_version_by_tid() { return c.history().schema_version_by_tid(); }
    bool repair_inflight() { return c.history().repair_inflight(); }
    std::int64_t cursor(const std::string& tid) { return c.watch().cursor_of(tid); }
    // `tid`'s cursor as a start that read it leaves it: the watch's own is `seq` too.
    void reset_cursor(const std::string& tid, std::int64_t seq) { c.watch().reset_cursor(tid, seq); }
    void set_watched_chat(std::string chat) { c.watch().set_watched_chat(std::move(chat)); }
    // The position of the watch itself, whereas cursor() answers for a chat by its id. The import
    // test needs both, since an import for a chat the watch does not follow moves only the latter.
    std::int64_t after_seq() { return c.watch().after_seq(); }
    // This getter and the next hand out references into the session. The tests' lambdas return
    // them by value (a deduced return type drops the reference), so the copy is made on the loop
    // before the test thread compares it.
    const std::set<std::string>& finalized_runs_done() { return c.live().finalized_runs(); }
    const std::set<std::string>& finalized_run_ids_file(std::string_view chat)
    {
        return c.live().finalized_marker_ids(chat);
    }
    void mark_finalized(std::string rid, std::string_view chat) { c.live().mark_finalized(std::move(rid), chat); }

    Rows mark(const Rows& items) { return c.history().mark_live_run_pending(items); }
    static bool shell(const Row& item) { return History::bubble_is_empty_shell(item); }
    // Only the router's version and the torn flag are arguments. The local version and whether a
    // run is busy are session state, so a case has to set those before it asks.
    bool needs(const Rows& items, int router_schema, bool torn)
    {
        return c.history().transcript_needs_repair(items, router_schema, torn);
    }
    // The id is moved into the coroutine, which keeps it alive across its waits on the worker
    // pool; a reference to the caller's string could dangle there.
    boost::asio::awaitable<bool> bounded(std::string tid)
    {
        return c.history().transcript_needs_repair_bounded(std::move(tid));
    }
    boost::asio::awaitable<bool> torn(std::string tid) { return c.history().tail_is_torn(std::move(tid)); }
    boost::asio::awaitable<Rows> import(std::string tid, std::int64_t after_seq)
    {
        return c.watch().import_from_cloud(std::move(tid), after_seq);
    }
    boost::asio::awaitable<void> load_markers(std::string tid)
    {
        return c.history().load_finalized_markers(std::move(tid));
    }
    boost::asio::awaitable<void> emit_repaired(Rows items, std::string tid)
    {
        return c.history().emit_repaired_history(std::move(items), std::move(tid));
    }
    boost::asio::awaitable<bool> shown(std::string rid, std::string tid)
    {
        return c.watch().run_already_shown(std::move(rid), std::move(tid));
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::dumps;
using namespace std::chrono_literals;

// as_object throws on anything but a JSON object, so a mistyped case fails at once instead of
// testing some other kind of row.
ctl::RowPtr row(std::string_view text)
{
    return ctl::make_row(common::loads(text).as_object());
}

ctl::Rows rows(std::initializer_list<std::string_view> texts)
{
    ctl::Rows out;
    // The text "null" becomes a null row pointer, not a parsed JSON null, which as_object would
    // refuse.
    for (std::string_view t : texts)
        out.push_back(t == "null" ? nullptr : row(t));
    return out;
}

// The "isDone" of each bubble row ("-" for other rows, "?" without one).
std::string done_marks(const ctl::Rows& items)
{
    std::string out;
    for (const ctl::RowPtr& r : items) {
        // A null row pointer is tested before it is read and counts as a row without a bubble.
        const json::value* b = r ? r->if_contains("bubble") : nullptr;
        const json::value* d = b && b->is_object() ? b->as_object().if_contains("isDone") : nullptr;
        // Compares the dumped text with "true", so only the boolean true prints D; false, 1 or a
        // quoted "true" print p. There is one character per row: a user row, a finished bubble and
        // an open one give "-Dp".
        out += !b ? "-" : !d ? "?" : dumps(*d) == "true" ? "D" : "p";
    }
    return out;
}

// The session and the test's own helpers share one store, so its counters add up the calls of
// both. Tests therefore note a count just before the step they measure and compare the difference,
// never the total.
struct HistoryRepairTest : ctl::testing::SessionHarness {
    common::ScaledClock& clock = lasting_clock(1.0);
    std::shared_ptr<control_test::RecordingStore> store;

    void SetUp() override
    {
        // The base set-up comes first, because the store is built on `root`, which belongs to the
        // base.
        SessionHarness::SetUp();
        store = ctl::testing::recording_store(root);
    }

    std::shared_ptr<ctl::ChatController> make() { return recorded_session(session_options(&clock, store)); }

    // Spells the path out instead of asking transcript_rel for it. Both have to name the same
    // file, since the session reads through the store what write_chat puts here.
    fs::path chat_file(const std::string& tid) { return root / ".plimo" / "meta" / "chats" / (tid + ".jsonl"); }

    void write_chat(const std::string& tid, std::string_view bytes)
    {
        fs::create_directories(chat_file(tid).parent_path());
        // Replaces the whole file and writes the bytes as given, with no line end added, so a test
        // can leave a last line cut short. The temporary stream closes at the end of the
        // statement, so the bytes are on disk before the session reads. No store counter moves, as
        // the store is not involved.
        std::ofstream(chat_file(tid), std::ios::binary) << bytes;
    }

    // Writes the version that the bounded check reads first. Without it a chat counts as version 0
    // and is repaired before its tail or rows are looked at.
    void stamp(const std::string& tid, int version)
    {
        (void)ctl::save_task_state(json::object{{"ui_schema_version", version}}, tid, ctl::MetaRoot(store));
    }

    // Returns the raw bytes, so a rewrite with the same rows but other formatting would still show
    // as a change. A missing file reads as an empty string.
    std::string read_chat(const std::string& tid)
    {
        std::ifstream in(chat_file(tid), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Polls `done` on the loop every 10 ms, for at most 10 s.
    template <class F>
    bool eventually(F done)
    {
        return eventually_on_loop(std::move(done), 1000);
    }
};

// --- Live-run guard -----------------------------------------------------------------------

TEST_F(HistoryRepairTest, LiveRunGuardFlipsOnlyTheNewestRowOfALiveRun)
{
    // `live`, `active` and `bubble_run` are three ways for a run to count as going on. `awaiting`
    // names a chat whose send has no run yet, so there the newest finished row is picked whatever
    // its run. `expected` is the done_marks text of the result.
    struct Case {
        const char* name;
        std::vector<std::string> live;
        std::string active;
        std::string bubble_run;
        std::string awaiting;
        std::vector<std::string_view> items;
        std::string expected;
    };
    const std::string_view user = R"({"kind": "user", "text": "hi"})";
    const std::string_view a_done = R"({"kind": "bubble", "run_id": "A", "bubble": {"content": "a", "isDone": true}})";
    const std::string_view a_pending = R"({"kind": "bubble", "run_id": "A", "bubble": {"content": "a", "isDone": false}})";
    const std::string_view b_done = R"({"kind": "bubble", "run_id": "B", "bubble": {"content": "b", "isDone": true}})";
    const std::string_view b_not_map = R"({"kind": "bubble", "run_id": "B", "bubble": "text"})";
    // In "the newest of two candidates" A is live and B active; both finished rows qualify, but
    // only the last flips, so "DD" becomes "Dp". In "bubble run without active run" only B
    // qualifies, so its older row flips and A's newer one stays: "DD" becomes "pD". With a send
    // awaited, the open last row is passed over and "DDp" becomes "Dpp".
    const Case cases[] = {
        {"nothing live", {}, "", "", "", {user, a_done}, "-D"},
        {"live run painted done", {"A"}, "", "", "", {user, a_done}, "-p"},
        {"already pending", {"A"}, "", "", "", {a_pending}, "p"},
        {"no row of the run yet", {"C"}, "", "", "", {user, a_done}, "-D"},
        {"only the newer of two rows", {"A"}, "", "", "", {a_done, user, a_done}, "D-p"},
        {"the newest of two candidates", {"A"}, "B", "", "", {a_done, b_done}, "Dp"},
        {"bubble run without active run", {}, "", "B", "", {b_done, a_done}, "pD"},
        {"a non-map bubble is passed over", {"B"}, "", "", "", {b_done, b_not_map}, "p?"},
        {"awaiting send: newest done row", {}, "", "", "T", {a_done, b_done, a_pending}, "Dpp"},
        {"awaiting send, nothing done", {}, "", "", "T", {a_pending, user}, "p-"},
    };
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    on_loop([&] {
        for (const Case& c : cases) {
            // One session serves the whole table, so each case first drops the live runs and the
            // run left by the case before it and only then sets its own. The names may be empty,
            // which stands for none.
            peer.set_live_runs({c.live.begin(), c.live.end()});
            peer.end_run(ctl::RunEndReason::ChatLeft);
            peer.run().take_over(c.active);
            peer.run().show(c.bubble_run);
            peer.run().await_in(c.awaiting);
            ctl::Rows items;
            for (std::string_view t : c.items)
                items.push_back(row(t));
            const std::string before = done_marks(items);
            ctl::Rows out = peer.mark(items);
            EXPECT_EQ(done_marks(out), c.expected) << c.name;
            EXPECT_EQ(done_marks(items), before) << c.name << ": the caller's rows stay";
            std::size_t changed = 0;
            // Row pointers compare by address, not by content. A row that was not flipped has to
            // be the caller's own object handed through, and at most one may be a new one.
            for (std::size_t i = 0; i < items.size(); ++i)
                changed += out[i] != items[i] ? 1 : 0;
            EXPECT_LE(changed, 1u) << c.name;
        }
        // A flipped row keeps every other key of the row and its bubble.
        peer.set_live_runs({"A"});
        // The last table case left a send awaited. It is ended here so that the live run A alone
        // decides which row flips.
        peer.run().stop_awaiting();
        ctl::Rows one = rows({R"({"kind": "bubble", "run_id": "A", "seq": 4, "bubble": {"content": "x", "isDone": true, "tsMs": 9}})"});
        // Comparing the dumped text checks the order of the keys as well: isDone changes in place,
        // between content and tsMs.
        EXPECT_EQ(dumps(json::value(*peer.mark(one)[0])),
                  R"({"kind": "bubble", "run_id": "A", "seq": 4, "bubble": {"content": "x", "isDone": false, "tsMs": 9}})");
        EXPECT_TRUE(peer.mark({}).empty());
    });
}

// Needs no session, as the check is static and looks at one row only. Run id, isDone and a busy
// run play no part here; is_stale_shell weighs those on top of this answer.
TEST(HistoryEmptyShell, OnlyBubbleRowsWithNothingInThem)
{
    struct Case {
        const char* row;
        bool shell;
    };
    // Blank text, null and an empty list count as nothing, while one tool call counts even as an
    // empty object. A bubble that is not a map holds nothing to show and is a shell; a user row
    // never is, even with empty text.
    const Case cases[] = {
        {R"({"kind": "user", "text": ""})", false},
        {R"({"kind": "bubble", "run_id": "R", "bubble": {"content": "   "}})", true},
        {R"({"kind": "bubble", "run_id": "R", "bubble": {"content": " ", "thinking": [{"content": "t"}]}})", false},
        {R"({"kind": "bubble", "run_id": "R", "bubble": {"toolCalls": [{}]}})", false},
        {R"({"kind": "bubble", "run_id": "R", "bubble": {"contentSegments": []}})", true},
        {R"({"kind": "bubble", "run_id": "R", "bubble": {"contentSegments": [{"text": "s"}]}})", false},
        {R"({"kind": "bubble", "run_id": "R", "bubble": "not a map"})", true},
        {R"({"kind": "bubble", "bubble": {"content": null, "thinking": null}})", true},
        {R"({"kind": "bubble", "bubble": {"content": "answer"}})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ctl::ChatControllerHistoryRepairPeer::shell(*row(c.row)), c.shell) << c.row;
}

// --- Repair detection ----------------------------------------------------------------------

TEST_F(HistoryRepairTest, RepairRulesOnRowsInMemory)
{
    const std::string_view answer = R"({"kind": "bubble", "run_id": "R1", "bubble": {"content": "ok", "isDone": true}})";
    const std::string_view open_shell = R"({"kind": "bubble", "run_id": "R2", "bubble": {"isDone": false}})";
    const std::string_view done_shell = R"({"kind": "bubble", "run_id": "R2", "bubble": {"isDone": true}})";
    // Turned away on its missing run id before isDone is looked at, so even a finished shell of
    // this kind starts no repair.
    const std::string_view shell_without_run = R"({"kind": "bubble", "bubble": {"isDone": true}})";
    // Has no isDone to read, so it is treated as an open shell: left alone while a run is busy.
    const std::string_view shell_not_map = R"({"kind": "bubble", "run_id": "R2", "bubble": 5})";
    // Runs that ended empty and say how: stopped before anything came, or
    // failed before their first word.
    const std::string_view stopped_empty =
        R"({"kind": "bubble", "run_id": "R2", "bubble": {"content": "", "isDone": true, "stoppedByUser": true}})";
    const std::string_view failed_empty =
        R"({"kind": "bubble", "run_id": "R2", "bubble": {"content": "", "isDone": true, "runFailed": true}})";
    // `local` is set on the session and `router` is passed in. Only a local version below the
    // router's is a reason: 0 against 1 repairs, 1 against 1 does not.
    struct Case {
        const char* name;
        std::vector<std::string_view> items;
        int local;
        int router;
        bool busy;
        bool torn;
        bool expected;
    };
    // `busy` matters only for open shells. With isDone false the answer is the reverse of busy:
    // stale when idle, left alone while a run may still fill it. With isDone true the shell is
    // stale either way, unless it is marked stoppedByUser or runFailed. Those marks excuse the
    // shell alone, so a torn tail still repairs such a chat.
    const Case cases[] = {
        {"empty", {}, 1, 1, false, false, true},
        {"torn", {answer}, 1, 1, false, true, true},
        {"local schema behind", {answer}, 0, 1, false, false, true},
        {"intact", {answer}, 1, 1, false, false, false},
        {"shell without run id", {answer, shell_without_run}, 1, 1, false, false, false},
        {"open shell while idle", {answer, open_shell}, 1, 1, false, false, true},
        {"open shell while busy", {answer, open_shell}, 1, 1, true, false, false},
        {"finished shell while busy", {answer, done_shell}, 1, 1, true, false, true},
        {"non-map bubble is an open shell", {shell_not_map}, 1, 1, true, false, false},
        {"a run stopped before anything came", {answer, stopped_empty}, 1, 1, false, false, false},
        {"a run stopped early, while busy", {answer, stopped_empty}, 1, 1, true, false, false},
        {"a run that failed before its first word", {answer, failed_empty}, 1, 1, false, false, false},
        {"a stopped run still repaired when torn", {answer, stopped_empty}, 1, 1, false, true, true},
        {"rows that are not maps", {"null", answer}, 1, 1, false, false, false},
    };
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    on_loop([&] {
        for (const Case& c : cases) {
            ctl::Rows items;
            for (std::string_view t : c.items)
                items.push_back(t == "null" ? nullptr : row(t));
            peer.set_local_ui_schema_version(c.local);
            // Both branches set the state outright. A case left busy would make the next case's
            // open shell look like a turn still being filled.
            if (c.busy)
                peer.run().hold();
            else
                peer.end_run(ctl::RunEndReason::TaskIdle);
            EXPECT_EQ(peer.needs(items, c.router, c.torn), c.expected) << c.name;
        }
    });
}

// Follows the stages of transcript_needs_repair_bounded: stored version, torn tail, then the
// window of rows. A stage is reached only if the one before found no reason to repair, so a chat
// has to be stamped before its tail or its rows can matter.
TEST_F(HistoryRepairTest, BoundedDecisionReadsLittleAndJudgesTheWindow)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    // The text is later joined directly to a cut line and also written as a whole file, so the
    // test relies on serialise_row ending the line itself.
    const std::string answer =
        ctl::serialise_row(json::object{{"kind", "bubble"}, {"run_id", "R1"}, {"bubble", {{"content", "ok"}, {"isDone", true}}}});
    const std::string open_shell =
        ctl::serialise_row(json::object{{"kind", "bubble"}, {"run_id", "R9"}, {"bubble", {{"isDone", false}}}});
    // The inner lambda only creates the awaitable; on_loop runs it to its end and hands back the
    // bool.
    auto bounded = [&](const std::string& tid) { return on_loop([&] { return peer.bounded(tid); }); };

    // No state file, or one without a version: repaired, the transcript unread.
    write_chat("T1", answer);
    int before = store->content_reads;
    EXPECT_TRUE(bounded("T1"));
    // The state file's read finds nothing (a read tells a missing file, no
    // existence test first); the transcript stays unread.
    EXPECT_EQ(store->content_reads - before, 1);
    (void)ctl::save_task_state(json::object{{"other", 1}}, "T1", ctl::MetaRoot(store));
    before = store->content_reads;
    EXPECT_TRUE(bounded("T1"));
    EXPECT_EQ(store->content_reads - before, 1);  // the state file only
    // A blank id is empty once stripped and answers yes at once, whereas the torn probe answers no
    // for the same id.
    EXPECT_TRUE(bounded(" "));

    // Stamped: a torn tail repairs; an intact one does not; no rows repair.
    stamp("T1", 1);
    // A transcript that fits the window goes through transcript_needs_repair, which compares the
    // session's version with the stamp. At 1 against 1 the version is no reason, so the tail and
    // the rows decide.
    on_loop([&] { peer.set_local_ui_schema_version(1); });
    // Cut inside a key and without a line end, as a killed append leaves it. The tail probe
    // settles this one before the window is read.
    write_chat("T1", answer + R"({"kind": "bubble", "run_id": "R2", "bub)");
    EXPECT_TRUE(bounded("T1"));
    write_chat("T1", answer);
    EXPECT_FALSE(bounded("T1"));
    write_chat("T1", "");
    EXPECT_TRUE(bounded("T1"));

    // A small transcript is judged whole: the session's version counts.
    write_chat("T1", answer);
    // The stamp of 1 passes the first stage, but the session's 0 is below it, so the whole-file
    // judgement repairs although tail and rows are intact.
    on_loop([&] { peer.set_local_ui_schema_version(0); });
    EXPECT_TRUE(bounded("T1"));

    // A transcript larger than the window: only its shells count.
    stamp("T2", 1);
    // The file has to be larger than fast_tail_bytes_. If it fitted the window it would be judged
    // whole, and the session's version 0, still set from above, would force a repair.
    const fs::path big = chat_file("T2");
    (void)bench_transcript::write_transcript(big, 10 * 1024 * 1024);
    EXPECT_FALSE(bounded("T2"));  // version 0 in the session plays no part
    // Appended at the very end so that it lies inside the newest window, the only part of a large
    // file whose rows are judged.
    std::ofstream(big, std::ios::binary | std::ios::app) << open_shell;
    // While a run is busy an open shell may be its turn still to be filled. The same row counts as
    // stale as soon as the run ends, which the next lines check on the unchanged file.
    on_loop([&] { peer.run().hold(); });
    EXPECT_FALSE(bounded("T2"));
    on_loop([&] { peer.end_run(ctl::RunEndReason::TaskIdle); });
    EXPECT_TRUE(bounded("T2"));

    // A window read that fails: no repair. A directory in the transcript's
    // place reads as no transcript: repaired.
    stamp("T3", 1);
    write_chat("T3", answer);
    // The hook makes line reads throw. The state read has to get past it, or the chat would count
    // as unstamped and be repaired. A torn probe that fails counts as an intact tail, and a window
    // that cannot be read answers no.
    store->before_lines = [](std::string_view rel) {
        throw common::FileError(EIO, "iter_lines", std::string(rel));
    };
    EXPECT_FALSE(bounded("T3"));
    // The hook stays on the store until cleared, and the T4 case has to meet the store as it is.
    store->before_lines = nullptr;
    stamp("T4", 1);
    fs::create_directories(chat_file("T4"));
    EXPECT_TRUE(bounded("T4"));
}

// Guards the pager against a message for another chat. If T1's message took the pager over,
// older_task_id_ would name T1, and T2's next Load-Older would drop the kept rows and return an
// empty page.
TEST_F(HistoryRepairTest, ARepairedHistorySentAfterASwitchCountsItsOwnRowsAndLeavesThePagerAlone)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    // Each turn is a user row and a finished bubble, so `count` turns make twice as many rows. The
    // ids carry the chat's name, which keeps the rows of the two chats distinct.
    auto turns = [](const std::string& chat, int count) {
        ctl::Rows out;
        for (int n = 0; n < count; ++n) {
            const std::string id = chat + "-" + std::to_string(n);
            out.push_back(row(R"({"kind": "user", "id": "u)" + id + R"(", "text": "q"})"));
            out.push_back(row(R"({"kind": "bubble", "run_id": "R)" + id + R"(", "bubble": {"isDone": true}})"));
        }
        return out;
    };
    // T2 is on screen with older rows kept for Load-Older.
    on_loop([&] {
        // take_older_history takes the shown chat from this state. Without a state its id would be
        // empty, would not match the pager's, and the kept rows would be thrown away.
        peer.state() = std::make_shared<ctl::BootstrapState>();
        peer.state()->task_id = "T2";
    });
    const json::object painted = on_loop([&] { return session->history_envelope(turns("T2", 40), "T2"); });
    ASSERT_EQ(painted.at("has_more"), true);
    // No disk pager is set up in this test, so the hidden count is simply the number of rows the
    // paint kept in memory.
    const std::int64_t shown_hidden = painted.at("hidden_count").as_int64();

    // T1's repair ends after the switch: its message counts T1's rows.
    for (int count : {2, 6, 40}) {
        SCOPED_TRACE(count);
        const ctl::Rows repaired = turns("T1", count);
        on_loop([&] { return peer.emit_repaired(repaired, "T1"); });
        const json::object sent = on_loop([&] { return received.back(); });
        // The expected count comes from split_history_window itself and not from a fixed number,
        // so it holds for another window size. Where nothing is older than the window it is 0, and
        // has_more has to be false.
        const auto own = static_cast<std::int64_t>(ctl::split_history_window(repaired, ctl::INITIAL_HISTORY_WINDOW).older.size());
        EXPECT_EQ(sent.at("task_id"), "T1");
        EXPECT_EQ(sent.at("hidden_count"), own);
        EXPECT_EQ(sent.at("has_more"), own > 0);
    }
    // T2's Load-Older hands out what its paint kept.
    const json::object page = on_loop([&] { return session->take_older_history(1000); });
    // The 40 turns are 80 rows at most, below the limit of 1000, so the page is not split and one
    // request returns all the kept rows.
    EXPECT_EQ(page.at("task_id"), "T2");
    EXPECT_EQ(static_cast<std::int64_t>(page.at("items").as_array().size()), shown_hidden);
}

TEST_F(HistoryRepairTest, TornProbeNeverFails)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    write_chat("T1", R"({"kind": "user", "text": "cut)");
    EXPECT_TRUE(on_loop([&] { return peer.torn("T1"); }));
    EXPECT_FALSE(on_loop([&] { return peer.torn(""); }));
    // Whatever the probe does with an id that cannot be a file name, the answer is no: a failure
    // other than a cancellation is caught and counts as an intact tail.
    EXPECT_FALSE(on_loop([&] { return peer.torn("../../x"); }));
}

// --- Finalized-run markers ------------------------------------------------------------------

TEST_F(HistoryRepairTest, MarkersLoadFromObjectOrListAndOnlyAdd)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    // A state written by an older build may hold a marker as false: it
    // still names a finished run. (A save now takes such a marker out.)
    (void)ctl::save_task_state(json::object{{"finalized_run_ids", {{"r1", true}}}}, "A", ctl::MetaRoot(store));
    store->write_bytes(ctl::task_state_rel("A"), R"({"finalized_run_ids": {"r1": true, "r2": false}})",
                       ctl::WriteMode::Replace);
    (void)ctl::save_task_state(json::object{{"finalized_run_ids", json::array{"r3", "r4"}}}, "B", ctl::MetaRoot(store));
    (void)ctl::save_task_state(json::object{{"finalized_run_ids", json::object{}}}, "C", ctl::MetaRoot(store));
    // The loads run one after another and add to one session-wide set. An empty marker object and
    // a chat without a state file leave that set as it is, and the padded " B " has to end up
    // under "B".
    on_loop([&]() -> asio::awaitable<void> {
        co_await peer.load_markers("A");
        co_await peer.load_markers(" B ");
        co_await peer.load_markers("C");
        co_await peer.load_markers("missing");
    });
    const std::set<std::string> all{"r1", "r2", "r3", "r4"};
    EXPECT_EQ(on_loop([&] { return peer.finalized_runs_done(); }), all);
    // Each chat's markers are kept for its own state only.
    EXPECT_EQ(on_loop([&] { return peer.finalized_run_ids_file("A"); }), (std::set<std::string>{"r1", "r2"}));
    EXPECT_EQ(on_loop([&] { return peer.finalized_run_ids_file("B"); }), (std::set<std::string>{"r3", "r4"}));
    EXPECT_TRUE(on_loop([&] { return peer.finalized_run_ids_file("C").empty(); }));

    // A chat's markers are read once per session; blank and unsafe ids
    // read nothing.
    const int before = store->calls;
    on_loop([&]() -> asio::awaitable<void> {
        co_await peer.load_markers("  ");
        co_await peer.load_markers("../../x");
        co_await peer.load_markers("A");
        co_await peer.load_markers(" B ");
    });
    // The padded " B " has to be recognised as the chat already loaded; taken as a new id it would
    // be read again and raise the count.
    EXPECT_EQ(store->calls - before, 0);
    EXPECT_EQ(on_loop([&] { return peer.finalized_runs_done(); }), all);
}

TEST_F(HistoryRepairTest, AnOlderFileWithMoreMarkersThanKeptLoadsItsNewest)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    const std::size_t kept = ctl::FINALIZED_MARKERS_KEPT;
    json::array listed;
    json::object keyed;
    // Numbers run from 0 to kept + 39, which is 40 more than are held. Keeping the newest means 40
    // to kept + 39 stay and 0 to 39 go, so the checks below look for the last number and for
    // number 0.
    for (std::size_t i = 0; i < kept + 40; ++i) {
        listed.push_back(json::string("old-" + std::to_string(i)));
        keyed["obj-" + std::to_string(i)] = true;
    }
    (void)ctl::save_task_state(json::object{{"finalized_run_ids", listed}}, "L", ctl::MetaRoot(store));
    (void)ctl::save_task_state(json::object{{"finalized_run_ids", keyed}}, "K", ctl::MetaRoot(store));
    // Both chats load into the same session. After K the session-wide set must again hold exactly
    // `kept` ids, so the limit covers the set as a whole and ids from L have to give way.
    for (const char* chat : {"L", "K"}) {
        on_loop([&]() -> asio::awaitable<void> { co_await peer.load_markers(chat); });
        const std::string prefix = chat == std::string("L") ? "old-" : "obj-";
        on_loop([&] {
            EXPECT_EQ(peer.finalized_runs_done().size(), kept) << chat;
            EXPECT_EQ(peer.finalized_run_ids_file(chat).size(), kept) << chat;
            // The last ones in stored order are the ones held.
            EXPECT_TRUE(peer.finalized_runs_done().contains(prefix + std::to_string(kept + 39))) << chat;
            EXPECT_FALSE(peer.finalized_runs_done().contains(prefix + "0")) << chat;
        });
    }
}

TEST_F(HistoryRepairTest, RunAlreadyShownAnswersFromOnePassPerFileVersion)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    std::string text;
    // Each row tests one rule of the lookup. isDone has to be the boolean true, so 1 does not
    // count; run ids match exactly, so " spaced " is not "spaced"; a finished subagent does not
    // finish the bubble around it; "flat" counts although it has no isDone. The broken line must
    // not end the pass, since a row appended after it is found later.
    for (std::string_view r : {
             R"({"kind": "user", "text": "q", "run_id": "done"})",
             R"({"kind": "bubble", "run_id": "done", "bubble": {"content": "a", "isDone": true}})",
             R"({"kind": "bubble", "run_id": "one", "bubble": {"content": "a", "isDone": 1}})",
             R"({"kind": "bubble", "run_id": "open", "bubble": {"content": "a", "isDone": false}})",
             R"({"kind": "bubble", "run_id": "flat", "bubble": "text"})",
             R"({"kind": "tool", "run_id": "flat", "name": "Read"})",
             R"({"kind": "bubble", "run_id": " spaced ", "bubble": {"isDone": true}})",
             R"({"kind": "bubble", "run_id": "nested", "bubble": {"subagents": [{"isDone": true}]}})",
             "not json {",
         })
        text += std::string(r) + "\n";
    write_chat("T1", text);
    auto shown = [&](const std::string& rid, const std::string& tid) {
        return on_loop([&] { return peer.shown(rid, tid); });
    };
    const int before = store->content_reads;
    EXPECT_TRUE(shown("done", "T1"));
    EXPECT_FALSE(shown("one", "T1"));
    EXPECT_FALSE(shown("open", "T1"));
    EXPECT_TRUE(shown("flat", "T1"));
    EXPECT_FALSE(shown("spaced", "T1"));
    EXPECT_FALSE(shown("nested", "T1"));
    EXPECT_FALSE(shown("unknown", "T1"));
    EXPECT_EQ(store->content_reads - before, 1);  // one pass for every question

    // A new version of the file is read again, once.
    std::ofstream(chat_file("T1"), std::ios::binary | std::ios::app)
        << R"({"kind": "bubble", "run_id": "later", "bubble": {"content": "b", "isDone": true}})" << "\n";
    EXPECT_TRUE(shown("later", "T1"));
    EXPECT_TRUE(shown("done", "T1"));
    // Still counted from the first `before`: one pass for the file as written and one for the
    // grown file, although two questions were asked of the latter.
    EXPECT_EQ(store->content_reads - before, 2);

    // Live, active and bubble runs pass; while a send awaits its run, a run
    // with a stored final row is still found (it cannot be the new run),
    // any other passes; a marked run needs no read.
    on_loop([&] { peer.run().take_over("done"); });
    EXPECT_FALSE(shown("done", "T1"));
    // Each step takes back the state of the step before it, so that only one reason at a time can
    // hold the stored run back: active, then shown in the bubble, then live.
    on_loop([&] { peer.end_run(ctl::RunEndReason::TaskIdle); peer.run().show("done"); });
    EXPECT_FALSE(shown("done", "T1"));
    on_loop([&] { peer.run().hide_bubble(); peer.note_live_run("done"); });
    EXPECT_FALSE(shown("done", "T1"));
    on_loop([&] { peer.set_live_runs({}); peer.run().await_in("T1"); });
    EXPECT_TRUE(shown("done", "T1"));
    EXPECT_FALSE(shown("open", "T1"));
    // A finalized marker is enough by itself: "marked" has no row in the file and still counts as
    // shown.
    on_loop([&] { peer.run().stop_awaiting(); peer.mark_finalized("marked", "T1"); });
    const int reads = store->calls;
    EXPECT_TRUE(shown("marked", "T1"));
    EXPECT_FALSE(shown("", "T1"));
    EXPECT_FALSE(shown("done", " "));
    EXPECT_FALSE(shown("done", "../../x"));
    EXPECT_EQ(store->calls - reads, 0);
    // Kept outside the counted stretch: this id is well formed, so unlike the blank and unsafe
    // ones it may be looked up in the store before the answer is no.
    EXPECT_FALSE(shown("done", "missing"));

    // A failed read answers no, with one debug line.
    common::testing::LogCapture logs(16, spdlog::level::debug);
    // A directory in the transcript's place makes this load fail, while the bounded check takes
    // the same thing for a chat without a transcript.
    fs::create_directories(chat_file("T3"));
    EXPECT_FALSE(shown("done", "T3"));
    int lines = 0;
    for (const std::string& line : logs.lines())
        lines += line.find("run_already_shown load failed done:") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1);
}

// --- Cloud import and repair ------------------------------------------------------------------

struct HistoryRepairIntegration : HistoryRepairTest {
    // GoogleTest builds a new fixture for each test, so the router starts without requests, delays
    // or fixtures from another test.
    ctl::testing::RouterStandIn router;

    // Registers the task at the router first, then binds the session to it. The binding gives the
    // session the state whose task_id later lines change to stand for a switch of chat.
    void sign_in(ctl::ChatControllerHistoryRepairPeer& peer, const std::string& task)
    {
        router.put_task(json::object{{"task_id", task}});
        bind_agent_state(peer.c, router.url(), task);
    }
    // Matches the whole path, so other requests of an import, such as the one for tool bodies, do
    // not count. The number starts again from zero after router.clear().
    int transcript_requests(const std::string& tid)
    {
        int n = 0;
        for (const auto& r : router.requests())
            n += r.path == "/api/v1/chat/tasks/" + tid + "/transcript" ? 1 : 0;
        return n;
    }
    // `max_seq` is the event position the router reports with the rows. An import may raise the
    // chat's cursor to it but never lowers the cursor.
    void router_transcript(const std::string& tid, json::array items, std::int64_t max_seq)
    {
        router.control("/fixtures", json::object{{"kind", "transcript"}, {"task_id", tid},
                                                 {"value", {{"items", std::move(items)}, {"max_seq", max_seq}}}});
    }
    // Returns only when the whole repair has run, so file, state and sent messages can be checked
    // right after it. Tests that have to step in during the import spawn the coroutine instead.
    void repair(const std::shared_ptr<ctl::ChatController>& session)
    {
        on_loop([&] { return session->repair_and_reemit_history(); });
    }
};

TEST_F(HistoryRepairIntegration, ImportCleansNoticesFillsToolBodiesAndRaisesTheCursor)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    sign_in(peer, "T1");
    const std::string notice = "# Prior actions on this task (auto)\n- read a file";
    // Six items go in and four rows come out. u1 is nothing but the notice and is dropped, u2
    // loses the notice and the blank line before it, and the plain string is no row. The bubble
    // without a run id stays.
    router_transcript("T1",
                      json::array{
                          json::object{{"kind", "user"}, {"id", "u1"}, {"text", notice}},
                          json::object{{"kind", "user"}, {"id", "u2"}, {"text", "fix it\n\n" + notice}},
                          json::object{{"kind", "user"}, {"id", "u3"}, {"text", "plain"}},
                          json::object{{"kind", "bubble"},
                                       {"run_id", "R1"},
                                       {"bubble", {{"toolCalls", json::array{{{"toolCallId", "c1"}, {"toolName", "Read"},
                                                                               {"status", "Завершено"}, {"args", json::object{}},
                                                                               {"result", {{"preview", "p"}}}}}}}}},
                          json::object{{"kind", "bubble"}, {"bubble", {{"content", "no run"}}}},
                          "not a row",
                      },
                      500);
    // The transcript carries only a preview of the tool result; the full text is served separately
    // for the run. The two are joined by the call id c1, spelled toolCallId in the row and
    // tool_call_id here.
    router.control("/fixtures", json::object{{"kind", "tool_calls"}, {"task_id", "T1"}, {"run_id", "R1"},
                                              {"value", {{"tool_calls", json::array{{{"tool_call_id", "c1"},
                                                                                      {"result", "full body"}}}}}}});
    // Puts the watch on T1 and ahead of the router's 500. Taking max_seq as it comes would move
    // the cursor back; the higher of the two, 700, has to remain in memory and in the stored
    // state.
    on_loop([&] {
        peer.set_watched_chat("T1");
        peer.reset_cursor("T1", 700);
    });
    ctl::Rows got = on_loop([&] { return peer.import("T1", 0); });
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]->at("text").as_string(), "fix it");
    EXPECT_EQ(got[0]->at("id").as_string(), "u2");
    EXPECT_EQ(got[1]->at("text").as_string(), "plain");
    EXPECT_EQ(got[2]->at("bubble").at("toolCalls").at(0).at("result").at("body").as_string(), "full body");
    EXPECT_EQ(got[3]->at("bubble").at("content").as_string(), "no run");
    EXPECT_EQ(on_loop([&] { return peer.cursor("T1"); }), 700);  // 700 stays above 500
    EXPECT_EQ(on_loop([&] { return peer.after_seq(); }), 700);
    EXPECT_EQ(ctl::load_events_seq("T1", ctl::MetaRoot(store)), 700);
    EXPECT_EQ(on_loop([&] { return peer.local_ui_schema_version(); }), 1);

    // A chat the watch does not follow: its own cursor rises, the watch's stays.
    router.put_task(json::object{{"task_id", "T2"}});
    router_transcript("T2", json::array{json::object{{"kind", "user"}, {"text", "x"}}}, 900);
    (void)on_loop([&] { return peer.import("T2", 0); });
    EXPECT_EQ(on_loop([&] { return peer.cursor("T2"); }), 900);
    EXPECT_EQ(on_loop([&] { return peer.after_seq(); }), 700);
    EXPECT_EQ(ctl::load_events_seq("T2", ctl::MetaRoot(store)), 900);

    // Without a state or a chat id: no request.
    router.clear();
    // The id passed in is empty and now the one on screen is too, so there is no chat left to ask
    // the router about.
    on_loop([&] { peer.state()->task_id.clear(); });
    EXPECT_TRUE(on_loop([&] { return peer.import("", 0); }).empty());
    EXPECT_EQ(router.requests().size(), 0u);
}

TEST_F(HistoryRepairIntegration, TornTranscriptIsReplacedStampedAndSentAgain)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    sign_in(peer, "T1");
    // Stamped with the current version so that the stored version is no reason to repair and the
    // cut last line has to be noticed.
    stamp("T1", 1);
    write_chat("T1", R"({"kind": "user", "id": "u1", "text": "q"})" "\n" R"({"kind": "bubble", "run_id": "R1", "bub)");
    // R2 is a finished bubble with nothing in it. Written to the file, it would count as a stale
    // shell at the next check and start the repair over again, so the import has to leave it out.
    router_transcript("T1",
                      json::array{json::object{{"kind", "user"}, {"id", "u1"}, {"text", "q"}},
                                  json::object{{"kind", "bubble"}, {"run_id", "R1"}, {"bubble", {{"content", "answer"}, {"isDone", true}}}},
                                  json::object{{"kind", "bubble"}, {"run_id", "R2"}, {"bubble", {{"isDone", true}}}},
                                  json::object{{"kind", "status"}, {"text", "Succeeded"}}},
                      0);
    repair(session);
    const ctl::Rows stored = ctl::load_transcript("T1", ctl::MetaRoot(store));
    ASSERT_EQ(stored.size(), 2u);  // the shell and the status row left out
    EXPECT_EQ(stored[1]->at("bubble").at("content").as_string(), "answer");
    // The bounded check reads the version from the state file, so the stamp has to be written
    // there and not only remembered by the session. Without it each later check would ask for
    // another repair.
    EXPECT_EQ(ctl::load_task_state("T1", ctl::MetaRoot(store)).at("ui_schema_version").as_int64(), 1);
    EXPECT_EQ(on_loop([&] { return peer.schema_version_by_tid()["T1"]; }), 1);
    EXPECT_FALSE(on_loop([&] { return peer.repair_inflight(); }));
    const std::vector<json::object> sent = on_loop([&] { return received; });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("type").as_string(), "history");
    EXPECT_EQ(sent[0].at("task_id").as_string(), "T1");
    EXPECT_EQ(sent[0].at("items").as_array().size(), 2u);

    // Stamped and intact now: the next repair asks the router nothing.
    router.clear();
    repair(session);
    EXPECT_EQ(transcript_requests("T1"), 0);

    // A chat id that cannot be a file name: no file touched, no request.
    on_loop([&] { peer.state()->task_id = "../../x"; });
    const int calls = store->calls;
    repair(session);
    EXPECT_EQ(store->calls - calls, 0);
    EXPECT_EQ(router.requests().size(), 0u);
    // A repair that is turned away must not leave the in-flight mark set, because a repair is
    // dropped while that mark is up.
    EXPECT_FALSE(on_loop([&] { return peer.repair_inflight(); }));
}

TEST_F(HistoryRepairIntegration, UnstampedChatIsRepairedAndASwitchKeepsTheVersionOfTheChatShown)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    sign_in(peer, "T1");
    write_chat("T1", R"({"kind": "user", "id": "u1", "text": "old"})" "\n");
    // The router's row has the same id as the stored one but another text, so the text alone tells
    // whether the file was replaced.
    router_transcript("T1", json::array{json::object{{"kind", "user"}, {"id", "u1"}, {"text", "new"}}}, 0);
    // The import is held at the router while the session switches chats.
    router.control("/delays", json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T1/transcript"}, {"delay_ms", 800}});
    // Both repairs are spawned in one go on the loop. The router holds the answer for 800 ms, so
    // the first is still under way when the second starts.
    on_loop([&] {
        common::spawn(loop.executor(), session->repair_and_reemit_history(), "repair");
        // A second repair while the first runs is dropped.
        common::spawn(loop.executor(), session->repair_and_reemit_history(), "repair again");
    });
    ASSERT_TRUE(eventually([&] { return peer.repair_inflight(); }));
    // Waits until the request has reached the router, so the switch below falls inside the import
    // and not before the repair has picked T1. The sleep is on the test thread, which leaves the
    // loop free to run; the limit is 500 times 10 ms, or 5 s.
    for (int i = 0; i < 500 && transcript_requests("T1") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // Stands for a switch to T2, with T2's version set to 0. Were the finished repair to write its
    // version to the chat on screen, this would turn into 1.
    on_loop([&] {
        peer.state()->task_id = "T2";
        peer.set_local_ui_schema_version(0);
    });
    ASSERT_TRUE(eventually([&] { return !peer.repair_inflight(); }));
    // A single request shows that the second repair was dropped and not merely queued behind the
    // first.
    EXPECT_EQ(transcript_requests("T1"), 1);
    EXPECT_EQ(ctl::load_transcript("T1", ctl::MetaRoot(store)).at(0)->at("text").as_string(), "new");
    EXPECT_EQ(on_loop([&] { return peer.schema_version_by_tid()["T1"]; }), 1);
    EXPECT_EQ(on_loop([&] { return peer.local_ui_schema_version(); }), 0);  // T2's stays
    const std::vector<json::object> sent = on_loop([&] { return received; });
    ASSERT_EQ(sent.size(), 1u);
    // The message names the chat that was repaired and not the one now on screen, so the receiver
    // can tell that the rows are not T2's.
    EXPECT_EQ(sent[0].at("task_id").as_string(), "T1");
}

TEST_F(HistoryRepairIntegration, RowWrittenDuringTheImportSurvivesAndNothingIsRewritten)
{
    auto session = make();
    ctl::ChatControllerHistoryRepairPeer peer{*session};
    sign_in(peer, "T1");
    write_chat("T1", R"({"kind": "user", "id": "u1", "text": "first"})" "\n");
    router_transcript("T1", json::array{json::object{{"kind", "user"}, {"id", "u1"}, {"text", "router"}}}, 0);
    router.control("/delays", json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T1/transcript"}, {"delay_ms", 800}});
    on_loop([&] { common::spawn(loop.executor(), session->repair_and_reemit_history(), "repair"); });
    for (int i = 0; i < 500 && transcript_requests("T1") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // Stops the test if the import has not begun. A row appended before it would be part of the
    // file the repair compares with, and the case would no longer be the one meant here.
    ASSERT_EQ(transcript_requests("T1"), 1);
    (void)ctl::append_transcript_item(json::object{{"kind", "user"}, {"id", "u2"}, {"text", "typed meanwhile"}}, "T1",
                                      ctl::MetaRoot(store));
    // Taken after the append, so it includes u2. The added row changes the file's stat pair,
    // replace_transcript_if_unchanged finds a different pair from the one noted before the import,
    // and it returns without writing.
    const std::string written = read_chat("T1");
    ASSERT_TRUE(eventually([&] { return !peer.repair_inflight(); }));
    EXPECT_EQ(read_chat("T1"), written);
    // Without a stamp the chat still counts as version 0, so the next check asks for the repair
    // again. Nothing is sent either, as the router's rows lack the message just typed.
    EXPECT_FALSE(ctl::load_task_state("T1", ctl::MetaRoot(store)).contains("ui_schema_version"));
    EXPECT_TRUE(received.empty());
}

} // namespace
