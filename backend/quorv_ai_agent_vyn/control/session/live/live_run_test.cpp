/*
 * Drives the live side of a chat session by hand: stream events and small state changes go in
 * through a peer that reaches the session's parts, and the tests check what comes out in memory,
 * in the messages sent, and in the stored files. The fixtures put the session on an event loop;
 * on_loop runs a step there and hands back its result, and the session's fields are touched inside
 * such steps. Rows, blobs, snapshots and subagent records are written behind the event, so a test
 * waits with eventually, or on the writer's task, before it reads the store. Tests that apply
 * events usually give the session a state with a task id first, because that names its chat.
 * Recording stores wrap a local one to count, delay, fail or order the writes.
 */
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <chrono>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/text_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/tool_call_ledger.hpp"
#include "quorv_ai_agent_vyn/control/store/run_end_outbox.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the session's live-run fields and members for the tests.
struct ChatControllerLivePeer : SessionProbe {
    using BubblePtr = ChatController::BubblePtr;

    void set_watched_chat(std::string chat) { c.watch().set_watched_chat(std::move(chat)); }
    // `tid`'s cursor as a start that read it leaves it: the watch's own is `seq` too.
    void reset_cursor(const std::string& tid, std::int64_t seq) { c.watch().reset_cursor(tid, seq); }
    // `tid`'s cursor kept as read unless it has one; the watch's own stays.
    void keep_cursor(const std::string& tid, std::int64_t seq) { c.watch().keep_cursor(tid, seq); }
    // Marks the run live without making the session busy and without choosing it as the run whose
    // bubble is shown. Tests use it where being live is the one condition that matters, as for a
    // write that is refused to a run that is neither held nor live.
    void note_live_run(std::string_view rid) { c.watch().note_live_run(rid); }
    // Every live run's end seen: none is live.
    void forget_live_runs()
    {
        // The loop walks its own copy of the ids, since forget_live takes ids out of the run state
        // and must not change the container being walked.
        for (const std::string& rid : std::set<std::string>(c.run_state().live_runs()))
            c.run_state().forget_live(rid);
    }
    std::int64_t run_started_at(const std::string& run) { return c.watch().run_started_at(run); }
    void set_run_started_at(const std::string& run, std::int64_t ms) { c.watch().set_run_started_at(run, ms); }
    const std::map<std::string, BubblePtr>& cache() { return c.live().bubbles(); }
    void set_bubble(const std::string& run_id, BubblePtr bubble) { c.live().set_bubble(run_id, std::move(bubble)); }
    // Finished runs the session holds over all its chats. The per-chat markers next to it are a
    // separate set: mark_finalized fills both, while reopen_run takes the id out of this one and
    // leaves the chat's marker.
    const std::set<std::string>& finalized_runs_done() { return c.live().finalized_runs(); }
    const std::set<std::string>& finalized_marker_ids(std::string_view chat) { return c.live().finalized_marker_ids(chat); }
    void mark_finalized(std::string run_id, std::string_view chat) { c.live().mark_finalized(std::move(run_id), chat); }
    const std::unordered_set<std::string>& probed_runs() { return c.live().probed_runs(); }
    const std::string& view_child_run_id() { return c.live().viewed_child_run(); }
    // The tasks are waited on in two ways. The row writer and the subagent writer are asked for
    // done(), so something must have been scheduled before the pointer is followed; the snapshot's
    // task is compared with nullptr, which it becomes again once its save is over.
    const common::TaskPtr& bubble_disk_task() { return c.live().row_write_task(); }
    const common::TaskPtr& live_snapshot_task() { return c.live().snapshot_save_task(); }
    const common::TaskPtr& subagent_disk_task() { return c.live().subagent_write_task(); }
    // Counts per run id, read by the tests through the optional without a check, so a bubble with
    // tool calls must have gone through the session first. Three failed listings for R2 show as 3
    // here.
    const std::optional<std::map<std::string, int>>& tool_body_attempts() { return c.live().tool_body_attempts(); }

    // Folds one piece of text into the cached bubble of the run. The kind "thinking" goes to the
    // thinking blocks; "delta" and an empty kind both go to the reply text. An empty run id or an
    // empty chunk leaves the cache as it is.
    void merge_delta(std::string_view run_id, std::string_view chunk, std::string_view kind)
    {
        c.live().merge_delta_into_live_bubble(run_id, chunk, kind);
    }
    boost::asio::awaitable<void> await_pending_bubble_flush() { return c.live().await_pending_bubble_flush(); }
    void note_snapshot(std::string_view task_id) { c.live().note_live_run_snapshot(task_id); }
    boost::asio::awaitable<void> restore_snapshot(std::string tid) { return c.live().restore_live_run_snapshot(tid); }
    boost::asio::awaitable<void> clear_snapshot(std::string tid) { return c.live().clear_live_run_snapshot(tid); }
    void schedule_row(std::string_view run_id, std::string_view task_id)
    {
        c.live().schedule_v2_bubble_upsert(run_id, 0, task_id);
    }
    // `tid` is the chat asked for, not necessarily the one written: when another chat is watched
    // as the run's owner, the row goes there. With `final` false nothing is written for a run that
    // is neither held by the session nor live.
    boost::asio::awaitable<void> persist_live(std::string tid, bool final)
    {
        return c.live().persist_live_bubble_to_owner(std::move(tid), final);
    }
    // Stores the bubble of a run that was already over when the session met it and marks the run
    // finished. `seq` is what the row gets while the chat has no cursor: 812 is stored as 812, but
    // after a cursor of 900 is kept the next row given 812 is stored with 900. A null bubble
    // stores and marks nothing.
    boost::asio::awaitable<void> persist_seeded(std::string run_id, BubblePtr b, std::string tid, std::int64_t seq)
    {
        return c.live().persist_seeded_done_bubble(std::move(run_id), std::move(b), std::move(tid), seq);
    }
    bool has_blob_record(const std::string& run) { return c.live().blobs().has_record(run); }
    bool blob_writes_pending(const std::string& run) { return c.live().blobs().pending(run); }
    // An empty task_id means the session's own chat. The pointer that comes back is the one passed
    // in when nothing was filled, so a test can tell "no change" by comparing pointers.
    boost::asio::awaitable<BubblePtr> enrich_tool_bodies(BubblePtr b, std::string run_id, std::string task_id)
    {
        return c.live().enrich_tool_bodies(std::move(b), std::move(run_id), std::move(task_id));
    }
    void probe(std::string_view run_id) { c.live().probe_first_event(run_id); }
    Rows merge_into_items(const Rows& items, std::string_view tid)
    {
        return c.live().merge_live_bubble_into_items(items, tid);
    }
    double monotonic_seconds() { return context_of(c).clock().monotonic_seconds(); }
    // The wrapper is no coroutine itself: it moves its arguments into the session's call and
    // returns that awaitable, so nothing happens until on_loop runs it.
    boost::asio::awaitable<void> apply(boost::json::value event, std::string watch_tid)
    {
        return c.live().apply_ui_event(std::move(event), std::move(watch_tid));
    }
    const std::set<std::string>& pending_permission_ids() { return c.live().pending_permissions(); }
    int local_ui_schema_version() { return c.history().local_ui_schema_version(); }
    std::int64_t cursor(const std::string& tid) { return c.watch().cursor_of(tid); }
    void note_sent_user_item(std::string_view id) { c.watch().note_sent_user_item(id); }
    // First of three steps that imitate a send. The chat, words and row id are noted while the
    // answer is still open, answer_posted then names the run the router gave, and send_binds says
    // that the send will write the run into the row itself. The later two refer to the row id
    // given here.
    void note_posted(std::string task_id, std::string text, std::string row_id)
    {
        c.watch().note_posted_user_row(std::move(task_id), std::move(text), std::move(row_id));
    }
    void answer_posted(std::string_view row_id, std::string_view run_id) { c.watch().note_posted_run(row_id, run_id); }
    void send_binds(std::string_view row_id) { c.watch().echo().note_send_binds_row(row_id); }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace lb = quorv_ai_agent_vyn::control::live_bubble;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::dumps;
using ctl::testing::obj;
using namespace std::chrono_literals;

// Parses the JSON text into a new bubble and wraps it in the shared pointer the session caches. A
// test that keeps the returned pointer is a second holder, and then the next merge has to work on
// a copy.
ctl::ChatController::BubblePtr shared_bubble(std::string_view text)
{
    return lb::share(obj(text));
}

// Common ground of the session tests: the harness brings the loop, the temporary root and the list
// of received messages, and make() builds a session on them. Without a store argument the
// session's files still land under root/.plimo/meta, where several tests look them up directly.
struct ChatControllerLiveTest : ctl::testing::SessionHarness {
    common::ScaledClock& clock = lasting_clock(1.0);

    std::shared_ptr<ctl::ChatController> make(ctl::MetaStorePtr store = nullptr)
    {
        return recorded_session(session_options(&clock, std::move(store)));
    }

    // Polls `done` on the loop every 10 ms, for at most 5 s.
    template <class F>
    bool eventually(F done)
    {
        return eventually_on_loop(std::move(done), 500);
    }

    // Reads the rows afresh from the store, not from the session's memory. A test with a recording
    // store can pass the inner one and so read around the wrapper and its hooks.
    ctl::Rows transcript(const std::string& chat, const ctl::MetaStorePtr& store)
    {
        return ctl::load_transcript(chat, ctl::MetaRoot(store));
    }
};

// --- Pure helpers -------------------------------------------------------------------------

TEST(LiveBubbleValues, ToolCardsFinishByTheirStatusOrOk)
{
    struct Case {
        const char* card;
        bool finished;
    };
    // The words rank below a true "ok": the same running status is unfinished alone and finished
    // with "ok": true, and an empty status with "ok": 1 is finished too, so any true value counts,
    // not just the boolean. A card without "status" is judged by "toolStatus". An empty card has
    // reached nothing and stays unfinished.
    const Case cases[] = {
        {R"({"status": "Завершено"})", true},
        {R"({"status": "Ошибка"})", true},
        {R"({"status": "some error here"})", true},       // "ERROR" in any case
        {R"({"status": "Выполняется"})", false},
        {R"({"status": "Выполняется", "ok": true})", true},
        {R"({"status": "WAITING_PERMISSION"})", false},
        {R"({"status": "running"})", false},
        {R"({"status": "pending"})", false},
        {R"({"status": ""})", false},
        {R"({"status": "", "ok": 1})", true},
        {R"({"toolStatus": "done"})", true},              // any other word
        {R"({"status": "Остановлено"})", true},           // stopped, in any case
        {R"({"status": "ВЫПОЛНЯЕТСЯ"})", false},          // the running stem, as written
        {R"({})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lb::tc_finished(obj(c.card)), c.finished) << c.card;
    // An empty text counts as not set, so the search goes on from toolCallId to tool_call_id and
    // gives "b" before "id" is looked at. The two lines below add that a number is turned into
    // text and that null counts as not set, leaving "".
    EXPECT_EQ(lb::tc_identity(obj(R"({"toolCallId": "", "tool_call_id": "b", "id": "c"})")), "b");
    EXPECT_EQ(lb::tc_identity(obj(R"({"id": 7})")), "7");
    EXPECT_EQ(lb::tc_identity(obj(R"({"toolCallId": null})")), "");
    // The order is cut, not rounded: 2.9 gives "c1:2". Two cards whose orders differ only in the
    // fraction would therefore share an id.
    EXPECT_EQ(lb::think_id(obj(R"({"afterToolCallId": "c1", "order": 2.9})")), "c1:2");
    // An absent and a null afterToolCallId give the same marker, and the text "3" the same order
    // as the number 3, so both forms of one block lead to one id.
    EXPECT_EQ(lb::think_id(obj(R"({"order": "3"})")), lb::think_id(obj(R"({"afterToolCallId": null, "order": 3})")));
    // An order that is no number is an error and is not read as 0. Callers that walk whole bubbles
    // have to expect the throw; the blob writer's handling of it is checked further down.
    EXPECT_THROW((void)lb::think_id(obj(R"({"order": "x"})")), std::exception);
}

// Seconds and milliseconds arrive under the same key and are told apart by size: 1700000000 is
// multiplied by 1000, while 1700000000123.5 is kept as it is. The object form adds its nanos, so
// 5000000 of them make 5 ms. Nanos without seconds, unreadable text and an event that is a list
// give no time and no exception.
TEST(LiveBubbleValues, EventWallTimeReadsEveryFormAndNothingElse)
{
    struct Case {
        const char* event;
        std::optional<double> ms;
    };
    const Case cases[] = {
        {R"({})", std::nullopt},
        {R"({"created_at": 1700000000})", 1700000000000.0},
        {R"({"created_at": 1700000000123.5})", 1700000000123.5},
        {R"({"created_at": "2023-11-14T22:13:20Z"})", 1700000000000.0},
        {R"({"created_at": "yesterday"})", std::nullopt},
        {R"({"created_at": {"seconds": 1700000000, "nanos": 5000000}})", 1700000000005.0},
        {R"({"created_at": {"nanos": 5}})", std::nullopt},
        {R"({"created_at": {"seconds": "abc"}})", std::nullopt},  // unreadable: no time, no failure
        {R"([1, 2])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lb::event_wall_ms(common::loads(c.event)), c.ms) << c.event;
}

TEST(LiveBubbleValues, EditLinesAndLedgerArgumentsComeBackOnNewCopies)
{
    // Each card tries one case: two line numbers in a preview, a "line" that is present but 0, a
    // tool that is no edit, a card named by "tool" with its result as plain text, and an element
    // that is no object.
    auto bubble = shared_bubble(R"J({"toolCalls": [
        {"toolName": "mcp__os__Edit", "args": {"path": "a"}, "result": {"preview": "ok (line 12) (line 40)"}},
        {"toolName": "Edit", "args": {"line": 0}, "result": {"preview": "(line 3)"}},
        {"toolName": "Write", "args": {}, "result": {"preview": "(line 5)"}},
        {"tool": "NotebookEdit", "args": {}, "result": "(line 7)"},
        "not a card"]})J");
    auto lined = lb::enrich_edit_tool_lines(bubble);
    // The pointers differ because a card was changed; the checks below read the copy. The first of
    // the two "(line N)" wins, giving 12 and not 40, and a line of 0 counts as present and is
    // kept.
    ASSERT_NE(lined, bubble);
    const json::array& calls = lined->at("toolCalls").as_array();
    EXPECT_EQ(calls[0].at("args").at("line").as_int64(), 12);
    EXPECT_EQ(calls[1].at("args").at("line").as_int64(), 0);
    EXPECT_FALSE(calls[2].at("args").as_object().contains("line"));
    EXPECT_EQ(calls[3].at("args").at("line").as_int64(), 7);
    EXPECT_FALSE(bubble->at("toolCalls").at(0).at("args").as_object().contains("line"));  // the input stays
    EXPECT_EQ(lb::enrich_edit_tool_lines(lined), lined);  // nothing more to add: the same bubble

    // Calls recorded without an id are handed back by name and position, with letter case ignored:
    // the first Read card gets "first" and the second, spelled "read", gets "second". record_call
    // names no ledger object, so the ids used here are this test's own, to keep other tests' calls
    // out of the lookup.
    ctl::record_call("T-ledger", "R-ledger", "Read", json::object{{"content", "first"}});
    ctl::record_call("T-ledger", "R-ledger", "read", json::object{{"content", "second"}});
    ctl::record_call("T-ledger", "R-ledger", "Edit", json::object{{"old_string", "full old"}, {"new_string", "full new"}},
                     "e1");
    // A null value and a text ending in "…" count as cut and are restored. A complete value such
    // as "kept" stays even though the ledger holds another text for that key, so the ledger fills
    // gaps and does not overrule the card.
    auto cut = shared_bubble(R"({"toolCalls": [
        {"toolName": "Read", "args": {"content": null}},
        {"toolName": "read", "args": {"content": "cut…"}},
        {"toolName": "Edit", "toolCallId": "e1", "args": {"old_string": "kept", "new_string": "x…"}},
        {"toolName": "", "args": {}}]})");
    auto restored = lb::full_tool_args_from_ledger(cut, "R-ledger", "T-ledger");
    const json::array& r = restored->at("toolCalls").as_array();
    EXPECT_EQ(r[0].at("args").at("content").as_string(), "first");
    EXPECT_EQ(r[1].at("args").at("content").as_string(), "second");
    EXPECT_EQ(r[2].at("args").at("old_string").as_string(), "kept");
    EXPECT_EQ(r[2].at("args").at("new_string").as_string(), "full new");
    EXPECT_TRUE(cut->at("toolCalls").at(0).at("args").at("content").is_null());
    // Without a run id there is nothing to look up, and the very same pointer comes back.
    EXPECT_EQ(lb::full_tool_args_from_ledger(cut, "", "T-ledger"), cut);
}

// --- Thinking and tool blobs ----------------------------------------------------------------

// The run blobs as the live run has them, on the session's store and tasks.
struct SessionBlobs {
    // Builds a separate RunBlobs on the session's context, so a test can hand it a previous and a
    // next bubble directly, without events and without disturbing the session's own blob records.
    explicit SessionBlobs(ctl::ChatController& c) : blobs(ctl::context_of(c), ctl::context_of(c)) {}

    // Queues the bubble's blob rows and waits until the writer has written them.
    asio::awaitable<void> persist(ctl::BubblePtr prev, ctl::BubblePtr b, std::string run_id, std::string task_id,
                                  bool done)
    {
        // The id is copied before run_id is moved into persist; await_written needs it afterwards.
        // The call only queues rows, so without this second wait a test would read the file too
        // early.
        const std::string rid = run_id;
        co_await blobs.persist(std::move(prev), std::move(b), std::move(run_id), std::move(task_id), done);
        co_await blobs.await_written(rid);
    }

    ctl::RunBlobs blobs;
};

// Blocks are numbered in order of their "order" with blank ones left out. Here the blank block
// falls away, "open" becomes 0 and "late" becomes 1, which gives the key "i1||2": index, an empty
// tool id, order. A changed numbering would store blocks under keys that no longer match the ones
// already written.
TEST_F(ChatControllerLiveTest, BlobsHoldEachClosedBlockAndFinishedCallOnce)
{
    auto session = make();
    SessionBlobs blobs{*session};
    const ctl::MetaStorePtr store = session->store();
    // Two of the elements are fit for storing: the block "late" and the call c2. "closed": 1 is
    // not the boolean true and leaves its block open, a running call waits, a finished call
    // without an id has no key to be stored under, and elements that are no objects are passed
    // over.
    auto first = shared_bubble(R"({"thinking": [
            {"content": "late", "order": 2, "closed": true},
            {"content": "  ", "order": 0, "closed": true},
            {"content": "open", "order": 1, "closed": 1},
            7],
        "toolCalls": [
            {"toolCallId": "c1", "status": "running", "args": {"command": "ls"}},
            {"toolCallId": "c2", "status": "Завершено", "args": {"path": "a"}, "result": {"preview": "p"}},
            {"status": "Завершено"},
            "x"]})");
    auto rows = [&] { return ctl::read_blob_rows(*store, ctl::run_blob_rel("T1", "R1")); };
    on_loop([&] { return blobs.persist(nullptr, first, "R1", "T1", false); });
    auto written = rows();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(dumps(written[0]), R"({"kind": "think", "key": "i1||2", "content": "late"})");
    EXPECT_EQ(dumps(written[1]), R"({"kind": "tool", "key": "c2", "args": {"path": "a"}, "result": {"preview": "p"}})");
    // The same bubble again adds no row, because what has been written is remembered per run.
    on_loop([&] { return blobs.persist(first, first, "R1", "T1", false); });
    EXPECT_EQ(rows().size(), 2u);

    // c1 is finished now and is written with the arguments it has at this moment, "ls -la", not
    // those it had while running. The thinking block is still open and waits.
    auto second = shared_bubble(R"({"thinking": [{"content": "open", "order": 1}],
        "toolCalls": [{"toolCallId": "c1", "status": "Завершено", "args": {"command": "ls -la"}}]})");
    on_loop([&] { return blobs.persist(first, second, "R1", "T1", false); });
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(rows()[2].at("key").as_string(), "c1");
    // With `done` true an open block counts as closed, since no more text can follow. It is stored
    // as "i0||1", and c1, already written, is not repeated.
    on_loop([&] { return blobs.persist(second, second, "R1", "T1", true); });
    ASSERT_EQ(rows().size(), 4u);
    EXPECT_EQ(dumps(rows()[3]), R"({"kind": "think", "key": "i0||1", "content": "open"})");

    // No run, no chat or no bubble: nothing written and no record started.
    on_loop([&] { return blobs.persist(nullptr, first, "", "T1", true); });
    on_loop([&] { return blobs.persist(nullptr, nullptr, "R2", "T1", true); });
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/blobs/T1.R2.blobs.jsonl"));
}

// The record of what was written has to follow the store's success, not the attempt. If a failed
// unit were remembered as written, its body would be lost, because the next bubble shows no fresh
// change for it.
TEST_F(ChatControllerLiveTest, AFailedToolBodyIsWrittenAgainWithTheNextBubble)
{
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    auto recording = std::make_shared<control_test::RecordingStore>(inner);
    // The hook reads this flag by reference. It changes only between two persist calls, and each
    // of those waits for the writer before it returns.
    bool fail = true;
    recording->before_write = [&fail](std::string_view rel, ctl::WriteMode) {
        if (fail && rel.find("blobs") != std::string_view::npos)
            throw std::runtime_error("disk full");
    };
    auto session = make(recording);
    SessionBlobs blobs{*session};
    common::testing::LogCapture logs(64, spdlog::level::debug);
    auto done = shared_bubble(R"({"toolCalls": [{"toolCallId": "c1", "status": "Завершено", "result": {"body": "all"}}]})");
    // The store's error does not come out of the call; it is logged, and the unit stays open for
    // the next bubble.
    on_loop([&] { return blobs.persist(nullptr, done, "R1", "T1", false); });
    EXPECT_NE(logs.text().find("blob tool failed: disk full"), std::string::npos);
    fail = false;
    // The previous bubble already shows the call finished; it is written all the same.
    on_loop([&] { return blobs.persist(done, done, "R1", "T1", false); });
    auto tool = ctl::load_tool_blob(*inner, "T1", "R1", "c1");
    ASSERT_TRUE(tool);
    EXPECT_EQ(dumps(*tool->result), R"({"body": "all"})");

    // An unreadable order ends the call after the thinking pass.
    auto bad = shared_bubble(R"({"thinking": [{"content": "t", "closed": true}],
                          "toolCalls": [{"toolCallId": "c9", "status": "Ошибка", "order": "soon"}]})");
    // "soon" cannot be read as an order, so sorting the tool calls throws. The thinking pass ran
    // before that and its block is kept, while the finished call c9 is not stored. R3 is a fresh
    // run, so no earlier record plays into the result.
    on_loop([&] { return blobs.persist(nullptr, bad, "R3", "T1", false); });
    EXPECT_NE(logs.text().find("persist bubble blobs failed run=R3"), std::string::npos);
    EXPECT_TRUE(ctl::load_thinking_blob(*inner, "T1", "R3", 0));
    EXPECT_FALSE(ctl::load_tool_blob(*inner, "T1", "R3", "c9"));
}

// --- Event time and first-event probe ----------------------------------------------------------

// The send side a live run's first event is timed against: the time of the
// last accepted post, as the send queue gives it.
struct PostTimes final : ctl::NextTurn {
    // Zero stands for "no send pending". The probe reads the time, measures and clears it, and
    // this one value is what makes a send count once.
    double posted = 0.0;
    // The probe has no use for the queue, so a request to drain it is accepted and does nothing.
    void schedule_drain_queue() override {}
    [[nodiscard]] double send_probe_ts() const noexcept override { return posted; }
    void clear_send_probe() noexcept override { posted = 0.0; }
};

// Each accepted send yields one time to first event, charged to the first run that reports. A run
// already measured is not measured again, which is why the measured ids are kept, and why their
// number has to be bounded.
TEST_F(ChatControllerLiveTest, TheFirstEventAfterASendIsMeasuredOnce)
{
    auto session = make();
    ctl::ChatControllerLivePeer session_peer{*session};
    // A live run over the session's parts, timed against the posts the test
    // makes (the time a real post leaves is the send road's own test).
    PostTimes posts;
    ctl::ChatController& c = *session;
    // Assembled by hand from the session's own parts, with `posts` in the place where the send
    // side normally stands, so the test decides when a send was accepted.
    ctl::LiveRun run(ctl::context_of(c), c.run_state(), c.watch(), c.watch(), c.watch().echo(), posts, c.history(),
                     c.history(), c.panels());
    common::testing::LogCapture logs(64, spdlog::level::debug);
    on_loop([&] { run.probe_first_event("R1"); });  // no send pending: nothing, and R1 stays unmeasured
    EXPECT_FALSE(on_loop([&] { return run.probed_runs().contains("R1"); }));
    // The blank id is ignored and leaves the send pending. " R1 " is trimmed, measured, and clears
    // the time, so the second R1 and R2 both find 0.0 and log nothing.
    on_loop([&] {
        posts.posted = session_peer.monotonic_seconds();
        run.probe_first_event("  ");
        run.probe_first_event(" R1 ");
        run.probe_first_event("R1");
        run.probe_first_event("R2");
    });
    const std::string text = logs.text();
    EXPECT_NE(text.find("send_ttft stage=first_event ms="), std::string::npos);
    EXPECT_NE(text.find("run=R1"), std::string::npos);
    EXPECT_EQ(text.find("run=R2"), std::string::npos);
    EXPECT_EQ(on_loop([&] { return posts.posted; }), 0.0);

    // One run measured a send, over many sends (a replayed run long
    // finished among them): the newest are remembered, the oldest forgotten.
    const std::size_t sends = ctl::PROBED_RUNS_KEPT + 10;
    // Every pass sets a new send time, because the measurement before it cleared the last one;
    // without that only S0 would be measured.
    on_loop([&] {
        for (std::size_t i = 0; i < sends; ++i) {
            posts.posted = session_peer.monotonic_seconds();
            run.probe_first_event("S" + std::to_string(i));
        }
    });
    // R1 and then KEPT + 10 more runs were measured, 11 over the bound. The oldest 11 are gone, R1
    // and S0 to S9, and the last one is still there.
    EXPECT_EQ(on_loop([&] { return run.probed_runs().size(); }), ctl::PROBED_RUNS_KEPT);
    EXPECT_TRUE(on_loop([&] { return run.probed_runs().contains("S" + std::to_string(sends - 1)); }));
    EXPECT_FALSE(on_loop([&] { return run.probed_runs().contains("S0"); }));
    EXPECT_FALSE(on_loop([&] { return run.probed_runs().contains("R1"); }));
}

TEST_F(ChatControllerLiveTest, TheOperationsOtherPartsUseChangeOnlyWhatTheyName)
{
    auto session = make();
    ctl::LiveRun& live = session->live();
    // All steps run in one go on the loop, so no other work of the session comes between them.
    // Settling a permission that was not noted is allowed and changes nothing.
    on_loop([&] {
        live.mark_finalized("R1", "T1");
        live.mark_finalized("R2", "T1");
        live.reopen_run("R1");  // held finished no more; its stored marker stays
        live.set_bubble("R1", shared_bubble(R"({"content": "a"})"));
        live.set_bubble_owner("R1", "T1");
        live.set_bubble("R2", shared_bubble(R"({"content": "b"})"));
        live.drop_bubble("R2");
        live.note_pending_permission("p-2");
        live.note_pending_permission("p-1");
        live.settle_permission("p-2");
        live.settle_permission("unknown");
    });
    // R1 was reopened and left this set, but the chat's markers below still name it. Of the
    // bubbles R1's is left, since drop_bubble removed R2's.
    EXPECT_EQ(on_loop([&] { return live.finalized_runs(); }), (std::set<std::string>{"R2"}));
    EXPECT_EQ(on_loop([&] { return live.finalized_marker_ids("T1"); }), (std::set<std::string>{"R1", "R2"}));
    EXPECT_EQ(on_loop([&] { return live.bubbles().size(); }), 1u);
    EXPECT_EQ(on_loop([&] { return common::dumps(*live.live_bubble("R1")); }), R"({"content": "a"})");
    EXPECT_FALSE(on_loop([&] { return live.live_bubble("R2") != nullptr; }));
    EXPECT_EQ(on_loop([&] { return live.bubble_owners(); }), (std::map<std::string, std::string>{{"R1", "T1"}}));
    EXPECT_EQ(on_loop([&] { return live.pending_permissions(); }), (std::set<std::string>{"p-1"}));
}

// --- Live bubble cache and re-emit -------------------------------------------------------------

TEST_F(ChatControllerLiveTest, ChunksFoldIntoNewBubblesOfTheCache)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] {
        // Neither an empty run id nor an empty chunk may create an entry: an empty bubble in the
        // cache would be painted as a reply that has begun.
        peer.merge_delta("", "x", "delta");
        peer.merge_delta("R1", "", "delta");
        EXPECT_TRUE(peer.cache().empty());
        // The id is trimmed before it is used as the key, so the bubble is found under "R1".
        peer.merge_delta(" R1 ", "Hello", "delta");
        EXPECT_EQ(dumps(*peer.cache().at("R1")),
                  R"({"type": "ai", "content": "Hello", "contentSegments": [{"text": "Hello", "afterToolCallId": null, )"
                  R"("order": 0, "closed": false}], "thinking": null, "toolCalls": [], "isDone": false, )"
                  R"("pendingPermissions": [], "subagents": []})");
        // Keeps the bubble as a painter would. From here on the cache is not the only holder, so
        // the next merge must put a new bubble in its place and leave this one alone.
        auto before = peer.cache().at("R1");
        // An empty kind counts as reply text. The piece after it, "Hello world", repeats
        // everything so far and is taken as the whole text rather than appended.
        peer.merge_delta("R1", " world", "");
        peer.merge_delta("R1", "Hello world", "delta");  // cumulative: not doubled
        EXPECT_EQ(before->at("content").as_string(), "Hello");  // a bubble handed out never changes
        EXPECT_EQ(peer.cache().at("R1")->at("content").as_string(), "Hello world");
        // Thinking pieces collect in one open block and do not touch the reply text, which stays
        // empty.
        peer.merge_delta("R2", "think", "thinking");
        peer.merge_delta("R2", "ing", "thinking");
        EXPECT_EQ(dumps(peer.cache().at("R2")->at("thinking")), R"([{"content": "thinking", "order": 0, "closed": false}])");
        EXPECT_EQ(peer.cache().at("R2")->at("content").as_string(), "");
        // A closed segment is followed by a new one; a closed block is extended;
        // elements that are not maps are passed over, not failed on.
        peer.set_bubble("R3", shared_bubble(R"({"content": "a", "contentSegments": [{"text": "a", "closed": true}],
                                        "thinking": [{"content": "t", "closed": true}, 5]})"));
        // Text and thinking differ here. Text after a closed segment opens a new segment, while
        // thinking extends the last block that is an object even though it is closed: "t" becomes
        // "tu", and the 5 behind it stays where it was.
        peer.merge_delta("R3", "b", "delta");
        peer.merge_delta("R3", "u", "thinking");
        EXPECT_EQ(dumps(peer.cache().at("R3")->at("contentSegments")),
                  R"([{"text": "a", "closed": true}, {"text": "b", "afterToolCallId": null, "order": 0, "closed": false}])");
        EXPECT_EQ(dumps(peer.cache().at("R3")->at("thinking")), R"([{"content": "tu", "closed": true}, 5])");
        // This bubble lacks "content", and its lists hold nothing that could be extended. Both
        // merges append a new element behind the foreign one instead of failing or replacing it.
        peer.set_bubble("R4", shared_bubble(R"({"contentSegments": ["x"], "thinking": [null]})"));
        peer.merge_delta("R4", "c", "delta");
        peer.merge_delta("R4", "k", "thinking");
        EXPECT_EQ(peer.cache().at("R4")->at("contentSegments").as_array().size(), 2u);
        EXPECT_EQ(dumps(peer.cache().at("R4")->at("thinking")), R"([null, {"content": "k", "order": 0, "closed": false}])");
    });
}

// A long reply arrives in thousands of pieces, and copying the whole bubble for each would make
// the cost grow with the square of its length. The merge may therefore write in place while the
// cache is the only holder, and must copy as soon as somebody else holds the bubble.
TEST_F(ChatControllerLiveTest, PiecesJoinInPlaceUntilTheBubbleIsShared)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] {
        peer.merge_delta("R1", "a", "delta");
        // A plain pointer on purpose. Keeping a BubblePtr here would make the test a second holder
        // and force the very copy it wants to rule out.
        const json::object* first = peer.cache().at("R1").get();
        std::string want = "a";
        for (int i = 0; i < 2000; ++i) {
            const std::string piece = " piece " + std::to_string(i);
            peer.merge_delta("R1", piece, "delta");
            want += piece;
        }
        // Nobody else held the bubble: no piece copied it.
        EXPECT_EQ(peer.cache().at("R1").get(), first);
        EXPECT_EQ(peer.cache().at("R1")->at("content").as_string(), want);
        EXPECT_EQ(peer.cache().at("R1")->at("contentSegments").as_array()[0].as_object().at("text").as_string(), want);
        // Taking this second reference is what switches the next merge from writing in place to
        // copying.
        auto held = peer.cache().at("R1");
        peer.merge_delta("R1", " more", "delta");
        EXPECT_NE(peer.cache().at("R1").get(), first);
        EXPECT_EQ(held->at("content").as_string(), want);  // the holder's bubble never changes
        EXPECT_EQ(peer.cache().at("R1")->at("content").as_string(), want + " more");
    });
}

// What is sent again is the run being shown, here B, even though A is the active one and has a
// bubble. The messages carry the watched chat, not the chat in the session's state.
TEST_F(ChatControllerLiveTest, ReemitSendsTheBubbleRunFromMemory)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    EXPECT_FALSE(on_loop([&] { return session->reemit_live_run(); }));
    on_loop([&] {
        peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "visible"});
        peer.set_watched_chat("watched");
        peer.run().adopt("A");
        peer.run().show("B");
        peer.set_bubble("A", shared_bubble(R"({"content": "a"})"));
    });
    // A shown run without a cached bubble gives false and no message at all, not even the status,
    // so a window is not told of a running reply that it cannot paint.
    EXPECT_FALSE(on_loop([&] { return session->reemit_live_run(); }));  // B has no bubble
    EXPECT_TRUE(messages().empty());
    on_loop([&] { peer.set_bubble("B", shared_bubble(R"({"content": "b", "isDone": true})")); });
    EXPECT_TRUE(on_loop([&] { return session->reemit_live_run(); }));
    auto sent = messages();
    ASSERT_EQ(sent.size(), 2u);
    // The status goes first so that the window knows the run before its bubble arrives. The bubble
    // message says done false although the cached bubble has isDone true, because the run has not
    // been ended yet.
    EXPECT_EQ(dumps(sent[0]), R"({"type": "status", "text": "running", "run_id": "B", "busy": true, "silent": true, )"
                              R"("run_started_at": 0, "task_id": "watched"})");
    EXPECT_EQ(dumps(sent[1]), R"({"type": "bubble", "run_id": "B", "bubble": {"content": "b", "isDone": true}, )"
                              R"("done": false, "task_id": "watched"})");
}

TEST_F(ChatControllerLiveTest, APaintWaitsBrieflyForAPendingRowWrite)
{
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    auto slow = std::make_shared<control_test::RecordingStore>(inner);
    // Slows down transcript writes alone; the rest of the store answers at its usual speed.
    slow->before_write = [](std::string_view rel, ctl::WriteMode) {
        if (rel.find("meta/chats/") != std::string_view::npos)
            std::this_thread::sleep_for(1s);
    };
    auto session = make(slow);
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { return peer.await_pending_bubble_flush(); });  // none pending: at once
    on_loop([&] {
        peer.set_bubble("R1", shared_bubble(R"({"content": "x"})"));
        peer.schedule_row("R1", "T1");
    });
    // The sleep is on the test's thread, not on the loop, so the session can start its write in
    // the meantime.
    std::this_thread::sleep_for(300ms);  // the write has started and takes 1 s
    const auto started = std::chrono::steady_clock::now();
    on_loop([&] { return peer.await_pending_bubble_flush(); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    // However long the paint waited, the write itself has to run to its end: its row is read back
    // from the inner store below.
    EXPECT_TRUE(eventually([&] { return peer.bubble_disk_task()->done(); }));
    EXPECT_EQ(transcript("T1", inner).size(), 1u);  // the write still completed
}

// --- Live-run snapshot --------------------------------------------------------------------------

TEST_F(ChatControllerLiveTest, AHundredSnapshotNotesGiveOneWriteOfTheLast)
{
    // The recording wrapper sees the session's calls while the test reads through the inner store.
    // The counter is atomic because the store can be called from a worker thread.
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    auto recording = std::make_shared<control_test::RecordingStore>(inner);
    std::atomic<int> writes{0};
    recording->before_write = [&writes](std::string_view rel, ctl::WriteMode) {
        if (rel.find("live-run") != std::string_view::npos)
            ++writes;
    };
    auto session = make(recording);
    ctl::ChatControllerLivePeer peer{*session};
    // All hundred notes are given in one step on the loop, so no save can slip in between. The
    // first note starts the delayed save and the later ones find it waiting; the bubble is read
    // when the save wakes, which is why the stored text contains w99.
    on_loop([&] {
        peer.run().take_over("R1");
        peer.set_run_started_at("R1", 1700000000000);
        for (int i = 0; i < 100; ++i) {
            peer.merge_delta("R1", "w" + std::to_string(i) + " ", "delta");
            peer.note_snapshot("T1");
        }
    });
    ASSERT_TRUE(eventually([&] { return peer.live_snapshot_task() == nullptr; }));
    EXPECT_EQ(writes.load(), 1);
    auto stored = ctl::load_live_run_snapshot("T1", ctl::MetaRoot(inner));
    // Stops the test here if nothing was stored; the lines below follow the optional without a
    // further check.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->run_id, "R1");
    EXPECT_NE(std::string(stored->bubble.at("content").as_string()).find("w99"), std::string::npos);
    EXPECT_EQ(stored->started_at_ms, 1700000000000.0);

    // Nothing for a draft chat, a finalized run or a run without a bubble.
    on_loop([&] {
        // Three refusals, each for its own reason: a draft chat has no place of its own in the
        // store yet, R9 has no bubble to save, and R1 is already marked finished. None of them may
        // leave a task behind.
        peer.note_snapshot("draft:x");
        peer.run().take_over("R9");
        peer.note_snapshot("T2");
        peer.run().take_over("R1");
        peer.mark_finalized("R1", "T3");
        peer.note_snapshot("T3");
    });
    EXPECT_EQ(on_loop([&] { return peer.live_snapshot_task(); }), nullptr);
}

// The clear has to deal with two things at once: the file on disk and a save that is still
// waiting. Were only the file removed, the waiting save would bring back the snapshot of a run
// that is gone.
TEST_F(ChatControllerLiveTest, AClearWhileTheSaveSleepsWritesNothing)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    const ctl::MetaRoot store(session->store());
    // An older snapshot on disk, so that the check after the clear proves a removal and not just
    // an absence.
    ctl::save_live_run_snapshot("T1", "R0", json::object{{"content", "old"}}, 0.0, store);
    on_loop([&] {
        peer.run().show("R1");
        peer.set_bubble("R1", shared_bubble(R"({"content": "new"})"));
        peer.note_snapshot("T1");
    });
    on_loop([&] { return peer.clear_snapshot("T1"); });
    EXPECT_FALSE(ctl::load_live_run_snapshot("T1", store));
    // A pause in which a save that outlived the clear would still write its file; the second look
    // shows that none did.
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(ctl::load_live_run_snapshot("T1", store));
    EXPECT_EQ(on_loop([&] { return peer.live_snapshot_task(); }), nullptr);
}

// Ending the run does not have to find and cancel the waiting save. It is enough that the save
// looks again, when it wakes, at whether the run is finished, and then ends without writing.
TEST_F(ChatControllerLiveTest, ARunThatEndsWhileItsSnapshotWaitsLeavesNoSnapshot)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] {
        peer.run().show("R1");
        peer.set_bubble("R1", shared_bubble(R"({"content": "x"})"));
        peer.note_snapshot("T1");
        peer.mark_finalized("R1", "T1");  // the run ended during the debounce
    });
    ASSERT_TRUE(eventually([&] { return peer.live_snapshot_task() == nullptr; }));
    EXPECT_FALSE(ctl::load_live_run_snapshot("T1", ctl::MetaRoot(session->store())));
}

// Until the final row is stored, the snapshot is the one complete copy of the reply that a restart
// can use. The removal has to come after the row, and the hook below checks this at the moment of
// the removal rather than afterwards, when both orders look the same.
TEST_F(ChatControllerLiveTest, ARunsEndRemovesItsSnapshotOnlyOnceItsFinalRowIsStored)
{
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    auto recording = std::make_shared<control_test::RecordingStore>(inner);
    // What the transcript held when the snapshot went (on a worker): a kill
    // at that moment must not leave a chat with neither.
    std::atomic<int> removals{0};
    // Raised before `removals` in the hook. A test that sees the removal counted can therefore
    // rely on this counter being up to date as well.
    std::atomic<int> removals_after_final{0};
    recording->before_remove = [&](std::string_view rel) {
        if (rel.find("live-run/T1") == std::string_view::npos)
            return;
        bool stored = false;
        for (const auto& row : transcript("T1", inner))
            stored = stored || (row->contains("bubble") && row->at("bubble").at("isDone") == true);
        removals_after_final += stored ? 1 : 0;
        ++removals;
    };
    auto session = make(recording);
    ctl::ChatControllerLivePeer peer(*session);
    // hold makes the session busy and attach names the run, which is the position a session is in
    // once its send has been answered.
    on_loop([&] {
        peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"});
        peer.run().hold();
        peer.run().attach("R1");
    });
    auto event = [](int seq, bool done) {
        json::object bubble{{"type", "ai"}, {"isDone", done}, {"content", "answer " + std::to_string(seq)}};
        return json::object{{"seq", seq}, {"kind", "bubble"}, {"run_id", "R1"}, {"done", done}, {"bubble", bubble}};
    };
    on_loop([&] { return peer.apply(event(1, false), "T1"); });
    // Waits for the file and also for the end of the saving task. If the final event came while
    // the save was still asleep, there might be no file to remove and the hook would have nothing
    // to observe.
    ASSERT_TRUE(eventually([&] {
        return ctl::load_live_run_snapshot("T1", ctl::MetaRoot(inner)).has_value() &&
               !common::is_running(peer.live_snapshot_task());
    }));
    on_loop([&] { return peer.apply(event(2, true), "T1"); });
    ASSERT_TRUE(eventually([&] { return removals.load() > 0; }));
    EXPECT_EQ(removals.load(), 1);
    EXPECT_EQ(removals_after_final.load(), 1);
    EXPECT_FALSE(ctl::load_live_run_snapshot("T1", ctl::MetaRoot(inner)));
}

// A restored run is shown and live but does not make the session busy: whether it is still running
// is for the router to say, and a wrong guess would lock the input. The padded id " R1 " is
// trimmed on the way, and the start time of 1234 comes back.
TEST_F(ChatControllerLiveTest, ARestartRestoresAnUnfinishedRunOnly)
{
    const ctl::MetaRoot store(std::make_shared<ctl::LocalMetaStore>(root));
    ctl::save_live_run_snapshot("T1", " R1 ", json::object{{"content", "partial"}, {"isDone", false}}, 1234.0, store);
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { return peer.restore_snapshot("T1"); });
    on_loop([&] {
        ASSERT_TRUE(peer.cache().contains("R1"));
        EXPECT_EQ(peer.cache().at("R1")->at("content").as_string(), "partial");
        EXPECT_EQ(peer.bubble_run_id(), "R1");
        EXPECT_TRUE(peer.run().is_live("R1"));
        EXPECT_EQ(peer.run_started_at("R1"), 1234);
        EXPECT_FALSE(peer.busy());
    });
    // A session that already mirrors a run keeps it.
    ctl::save_live_run_snapshot("T2", "R2", json::object{{"content", "other"}}, 0.0, store);
    // The session already shows R1, so the snapshot of T2 is left alone and R2 does not enter the
    // cache.
    on_loop([&] { return peer.restore_snapshot("T2"); });
    EXPECT_FALSE(on_loop([&] { return peer.cache().contains("R2"); }));

    // A finished run's snapshot is deleted instead.
    ctl::save_live_run_snapshot("T3", "R3", json::object{{"isDone", true}}, 0.0, store);
    auto fresh = make();
    ctl::ChatControllerLivePeer fresh_peer{*fresh};
    // An isDone of true means the run had ended and only the removal was missed. The file goes
    // now, and no bubble is loaded that would look like a run still streaming.
    on_loop([&] { return fresh_peer.restore_snapshot("T3"); });
    EXPECT_FALSE(ctl::load_live_run_snapshot("T3", store));
    EXPECT_TRUE(on_loop([&] { return fresh_peer.cache().empty(); }));
}

// The child of ASnapshotSurvivesKillNine: a session streaming a run into its
// snapshot until it is killed.
constexpr const char* SNAPSHOT_DIR_ENV = "PLIMO_TEST_SNAPSHOT_WORKSPACE";

// Runs in a second process with the parent's folder as its root. The prefix DISABLED_ keeps it out
// of normal runs; the parent asks for it by name.
TEST_F(ChatControllerLiveTest, DISABLED_StreamingSession)
{
    const char* dir = std::getenv(SNAPSHOT_DIR_ENV);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only inside ASnapshotSurvivesKillNine";
    // Set before make(), since the session takes its workspace from root; the other way round the
    // child would write into its own temporary folder.
    root = dir;
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] {
        peer.run().hold();
        peer.run().attach("R1");
        peer.merge_delta("R1", "partial reply", "delta");
        peer.note_snapshot("T1");
    });
    bool told = false;
    // Bounded: a child whose parent died stops by itself.
    for (int i = 0; i < 3000 && ::getppid() != 1; ++i) {
        // The parent may kill only once a snapshot exists, so the word is printed after the file
        // is seen, and only once.
        if (!told && fs::exists(fs::path(dir) / ".plimo/meta/live-run/T1.json")) {
            std::printf("saved\n");
            // Output to a pipe is held back in a buffer. Without the flush the parent would wait
            // for a word that has already been printed.
            std::fflush(stdout);
            told = true;
        }
        // Keeps changing the bubble and asking for saves, so that the kill can fall at any point
        // of a save: before it, during it or after it.
        on_loop([&] {
            peer.merge_delta("R1", " more" + std::to_string(i), "delta");
            peer.note_snapshot("T1");
        });
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(ChatControllerLiveTest, ASnapshotSurvivesKillNine)
{
    // Starts this same test program again, with a filter that selects the one disabled test. The
    // path under /proc is Linux's link to the running binary.
    common::SpawnOptions o{.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=ChatControllerLiveTest.DISABLED_StreamingSession"}};
    o.env.set = {{SNAPSHOT_DIR_ENV, root.native()}};
    o.err = common::Stdio::Null;
    common::Process child = common::Process::spawn(o);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (out.find("saved") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waits at most 10 ms for output, so that the deadline in the loop's condition is looked
        // at even when the child stays silent.
        pollfd p{child.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char buf[256];
            const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
            // End of output or a read error means the child is gone. The assertion below then
            // fails because "saved" did not arrive, rather than after a full minute.
            if (n <= 0)
                break;
            // The word may arrive in several reads, so the pieces are collected and the loop
            // searches the whole.
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ASSERT_NE(out.find("saved"), std::string::npos);
    std::this_thread::sleep_for(150ms);  // mid-stream, maybe mid-write
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a write. The wait
    // after it makes sure no process is still writing when the snapshot is read.
    child.kill_group(SIGKILL);
    child.wait();

    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { return peer.restore_snapshot("T1"); });
    on_loop([&] {
        ASSERT_TRUE(peer.cache().contains("R1"));
        const json::object& restored = *peer.cache().at("R1");
        // Only the beginning can be compared, since nobody knows how many " more" pieces the last
        // complete save contained.
        EXPECT_TRUE(std::string(restored.at("content").as_string()).starts_with("partial reply"));
        EXPECT_FALSE(restored.at("isDone").as_bool());
        EXPECT_EQ(peer.bubble_run_id(), "R1");
        // The restored bubble has to be one that streaming can go on with, not merely one that can
        // be shown.
        peer.merge_delta("R1", " and the rest", "delta");
        EXPECT_TRUE(std::string(peer.cache().at("R1")->at("content").as_string()).ends_with(" and the rest"));
        // With an empty history the paint consists of the one row made from the live bubble, and
        // it is still marked as unfinished.
        const ctl::Rows painted = peer.merge_into_items({}, "T1");
        ASSERT_EQ(painted.size(), 1u);
        EXPECT_FALSE(painted[0]->at("bubble").at("isDone").as_bool());
    });
}

// --- Per-run transcript row ---------------------------------------------------------------------

TEST_F(ChatControllerLiveTest, ManyPatchesLeaveOneRowOfTheNewestBubble)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    const ctl::MetaStorePtr store = session->store();
    ctl::append_transcript_item(json::object{{"kind", "user"}, {"text", "hi"}}, "T1", ctl::MetaRoot(store));
    // A hundred rounds with 30 ms between them take about three seconds, so several writes happen
    // along the way. Each must replace the run's row, and the last must carry the newest bubble:
    // v99 with the cursor 10 + 99 = 109.
    for (int i = 0; i < 100; ++i) {
        on_loop([&] {
            peer.reset_cursor("T1", 10 + i);
            peer.set_bubble("R1", lb::share(json::object{{"content", "v" + std::to_string(i)}}));
            peer.schedule_row("R1", "T1");
        });
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(eventually([&] { return peer.bubble_disk_task()->done(); }));
    auto rows = transcript("T1", store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]->at("kind").as_string(), "bubble");
    EXPECT_EQ(rows[1]->at("bubble").at("content").as_string(), "v99");
    EXPECT_EQ(rows[1]->at("seq").as_int64(), 109);
}

// Replacing a row while streaming means rewriting the end of the file. Past a certain size that is
// given up for the intermediate states, while the final bubble is written whatever the size, since
// losing it would lose the reply.
TEST_F(ChatControllerLiveTest, AGiantTranscriptGetsOnlyTheFinalRow)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    const ctl::MetaStorePtr store = session->store();
    fs::create_directories(root / ".plimo/meta/chats");
    {
        // One user row padded to 4 MiB + 1 byte with its line break.
        json::object user{{"kind", "user"}, {"id", "u1"}, {"text", ""}};
        // The length of the row with an empty text, its line break included. Every 'x' adds
        // exactly one byte, so the file ends one byte above 4194304, as the check on its size
        // confirms.
        const std::size_t base = ctl::serialise_row(user).size();
        user["text"] = std::string(4194304 + 1 - base, 'x');
        std::ofstream(root / ".plimo/meta/chats/T1.jsonl", std::ios::binary) << ctl::serialise_row(user);
    }
    ASSERT_EQ(fs::file_size(root / ".plimo/meta/chats/T1.jsonl"), 4194305u);
    on_loop([&] {
        peer.run().hold();
        peer.run().show("R1");
        peer.set_bubble("R1", shared_bubble(R"({"content": "streaming"})"));
        peer.schedule_row("R1", "T1");
    });
    // The first request still starts a task, because the size is not known until somebody has
    // looked. That task ends without a row.
    ASSERT_TRUE(eventually([&] { return peer.bubble_disk_task()->done(); }));
    on_loop([&] { peer.schedule_row("R1", "T1"); });  // the size is known now: no task at all
    on_loop([&] { return peer.persist_live("T1", false); });
    EXPECT_EQ(transcript("T1", store).size(), 1u);
    // A finished bubble together with final = true is what gets past the limit: the transcript
    // grows from one row to two.
    on_loop([&] { peer.set_bubble("R1", shared_bubble(R"({"content": "final", "isDone": true})")); });
    on_loop([&] { return peer.persist_live("T1", true); });
    auto rows = transcript("T1", store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]->at("bubble").at("content").as_string(), "final");
}

// The search for the run's earlier row normally covers the end of the file. For the final row it
// has to reach further back; if it did not, the unfinished row would stay and the finished one
// would be added behind it.
TEST_F(ChatControllerLiveTest, ARunsRowThatFellBehindTheTailWindIsReplacedNotDoubled)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    const ctl::MetaStorePtr store = session->store();
    on_loop([&] {
        peer.run().hold();
        peer.run().show("R1");
        peer.set_bubble("R1", shared_bubble(R"({"content": "streaming"})"));
    });
    on_loop([&] { return peer.persist_live("T1", false); });
    ASSERT_EQ(transcript("T1", store).size(), 1u);
    // More than the window's worth of history comes after the run's row.
    json::object user{{"kind", "user"}, {"id", "u-big"}, {"text", std::string(4194304 + 1, 'x')}};
    // One user row that is longer than the window by itself, so the run's row now lies wholly in
    // front of it.
    ctl::append_transcript_item(user, "T1", ctl::MetaRoot(store));
    on_loop([&] { peer.set_bubble("R1", shared_bubble(R"({"content": "streaming, then done", "isDone": true})")); });
    on_loop([&] { return peer.persist_live("T1", true); });
    auto rows = transcript("T1", store);
    ASSERT_EQ(rows.size(), 2u);
    // The row is replaced in its old place, ahead of the later user message. The order of the
    // conversation does not change when the run ends.
    EXPECT_EQ(rows[0]->at("run_id").as_string(), "R1");
    EXPECT_EQ(rows[0]->at("bubble").at("content").as_string(), "streaming, then done");
    EXPECT_EQ(rows[1]->at("id").as_string(), "u-big");
}

// Two rules on where a row goes: a live run's row goes to the chat that owns the run, even when
// another chat is named in the call, and a seeded run's row goes to the chat named, with its
// finish marked in that chat's state.
TEST_F(ChatControllerLiveTest, LiveWritesGoToTheOwnerAndSeededRunsAreMarked)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    const ctl::MetaStorePtr store = session->store();
    on_loop([&] {
        peer.run().show("R1");
        peer.set_bubble("R1", shared_bubble(R"({"content": "x"})"));
    });
    on_loop([&] { return peer.persist_live("T1", false); });  // not busy, not live: nothing
    EXPECT_TRUE(transcript("T1", store).empty());
    // Being live is enough to permit the write; show alone was not. The watched chat and its
    // cursor of 41 then decide the file and the row's seq.
    on_loop([&] {
        peer.note_live_run("R1");
        peer.set_watched_chat("OWNER");
        peer.reset_cursor("OWNER", 41);
    });
    on_loop([&] { return peer.persist_live("T1", false); });
    EXPECT_TRUE(transcript("T1", store).empty());
    auto owned = transcript("OWNER", store);
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0]->at("seq").as_int64(), 41);

    // A null bubble must not mark S1 as finished, for the mark would later keep its real final
    // bubble out.
    on_loop([&] { return peer.persist_seeded("S1", nullptr, "T2", 812); });
    EXPECT_FALSE(on_loop([&] { return peer.finalized_runs_done().contains("S1"); }));
    on_loop([&] { return peer.persist_seeded(" S1 ", shared_bubble(R"({"content": "done", "isDone": true})"), "T2", 812); });
    on_loop([&] { peer.keep_cursor("T2", 900); });
    on_loop([&] { return peer.persist_seeded("S2", shared_bubble(R"({"content": "two", "isDone": true})"), "T2", 812); });
    auto rows = transcript("T2", store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->at("seq").as_int64(), 812);
    EXPECT_EQ(rows[1]->at("seq").as_int64(), 900);
    // Seeding writes history for a chat that is not being streamed, so nothing is sent to the
    // window.
    EXPECT_TRUE(messages().empty());
    auto state = ctl::load_task_state("T2", ctl::MetaRoot(store));
    EXPECT_EQ(dumps(state.at("finalized_run_ids")), R"({"S1": true, "S2": true})");
}

// --- Live bubble in history ---------------------------------------------------------------------

TEST_F(ChatControllerLiveTest, TheOwnerChatsPaintGetsTheLiveBubble)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    // The elements compared are the row pointers, so this holds only when the very same rows come
    // back and not merely equal ones.
    auto same_rows = [](const ctl::Rows& a, const ctl::Rows& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    };
    auto rows = [](std::initializer_list<const char*> texts) {
        ctl::Rows out;
        for (const char* t : texts)
            out.push_back(ctl::make_row(obj(t)));
        return out;
    };
    // Built to separate the cases: two user rows without a usable run id, a row of another run,
    // and two rows of R1, of which the first has a longer stored text than the live bubble.
    const ctl::Rows history = rows({R"({"kind": "user", "id": "u0"})", R"({"kind": "user", "id": "u1", "run_id": " "})",
                                    R"({"kind": "bubble", "run_id": "OTHER"})",
                                    R"({"kind": "bubble", "id": "b1", "run_id": "R1", "seq": 5, "bubble": {"content": "longer stored"}})",
                                    R"({"kind": "bubble", "run_id": "R1", "bubble": {}})"});
    on_loop([&] {
        // No live run: the very same list.
        EXPECT_TRUE(same_rows(peer.merge_into_items(history, "T1"), history));
        peer.note_live_run("R1");
        peer.set_bubble("R1", shared_bubble(R"({"content": "live", "isDone": false})"));
        peer.set_watched_chat("T1");
        EXPECT_TRUE(same_rows(peer.merge_into_items(history, "T2"), history));  // not the owner chat
        // The live bubble wins over the stored one even though it is shorter, and the row keeps
        // its id and seq. The second row of R1 is left as it is. Of the user rows the last one,
        // u1, receives the run's id, while u0 gets none.
        const ctl::Rows merged = peer.merge_into_items(history, "T1");
        ASSERT_EQ(merged.size(), 5u);
        EXPECT_EQ(dumps(*merged[3]),
                  R"({"kind": "bubble", "id": "b1", "run_id": "R1", "seq": 5, "bubble": {"content": "live", "isDone": false}})");
        EXPECT_EQ(dumps(*merged[4]), dumps(*history[4]));
        EXPECT_EQ(merged[1]->at("run_id").as_string(), "R1");
        EXPECT_FALSE(merged[0]->contains("run_id"));
        EXPECT_EQ(history[1]->at("run_id").as_string(), " ");  // the caller's rows stay

        // No row of the run yet: one is added with the event cursor.
        peer.reset_cursor("T1", 77);
        // The seq of the added row is the chat's cursor of 77, the last event the bubble can
        // contain. A user row that already names a run keeps that name.
        const ctl::Rows appended = peer.merge_into_items(rows({R"({"kind": "user", "run_id": "X"})"}), "T1");
        ASSERT_EQ(appended.size(), 2u);
        EXPECT_EQ(dumps(*appended[1]),
                  R"({"kind": "bubble", "run_id": "R1", "seq": 77, "bubble": {"content": "live", "isDone": false}})");
        EXPECT_EQ(appended[0]->at("run_id").as_string(), "X");
        // A bubble run without a cached bubble hides the other live runs.
        peer.run().show("R9");
        EXPECT_TRUE(same_rows(peer.merge_into_items(history, "T1"), history));
    });
}

// --- Run bubble lookup and subagent views ---------------------------------------------------------

struct ChatControllerLiveIntegration : ChatControllerLiveTest {
    // A small HTTP server on this machine that plays the router, with answers the test sets up and
    // a list of the requests it received.
    ctl::testing::RouterStandIn router;

    // The task is put into the router before the session is bound to it, so that the session's
    // first question already finds it.
    void sign_in(ctl::ChatControllerLivePeer& peer, const std::string& task)
    {
        router.put_task(json::object{{"task_id", task}});
        bind_agent_state(peer.c, router.url(), task);
    }
    // Counts by exact path. Comparing the count before and after a call shows whether the call
    // asked the router at all.
    int requests_to(const std::string& path)
    {
        int n = 0;
        for (const auto& r : router.requests())
            n += r.path == path ? 1 : 0;
        return n;
    }
};

// Filling in the bodies is a convenience, so it must not turn into a request on every paint. A run
// is closed after one success, or after three failed listings, and from then on its bubble comes
// back untouched.
TEST_F(ChatControllerLiveIntegration, ToolBodiesComeFromTheRouterWithAtMostThreeFailures)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    sign_in(peer, "T1");
    common::testing::LogCapture logs(64, spdlog::level::debug);
    // c1 is finished and has just a preview, c2 is still running, and c3 has an empty status with
    // a plain text as its result, a form that counts as fillable here.
    auto bubble = shared_bubble(R"({"toolCalls": [
        {"toolCallId": "c1", "toolName": "Edit", "status": "Завершено", "args": {"path": "a", "content": null},
         "result": {"preview": "ok"}},
        {"toolCallId": "c2", "toolName": "Bash", "status": "Выполняется", "args": {}},
        {"toolCallId": "c3", "toolName": "Read", "status": "", "result": "plain"}]})");
    // 150 lines are more than the session keeps of a body. The result then says that it was cut
    // and gives the full number of lines.
    std::string long_text;
    for (int i = 0; i < 150; ++i)
        long_text += "line " + std::to_string(i) + "\n";
    router.control("/fixtures", json::object{{"kind", "tool_calls"}, {"task_id", "T1"}, {"run_id", "R1"},
                                              {"value", json::object{{"tool_calls", json::array{
        json::object{{"tool_call_id", "c1"}, {"args", {{"old_string", "o"}, {"new_string", "n"}, {"content", "c"}}},
                     {"result", {{"text", ""}, {"output", "full output"}}}},
        json::object{{"tool_call_id", "c3"}, {"result", long_text}}}}}}});
    auto filled = on_loop([&] { return peer.enrich_tool_bodies(bubble, "R1", ""); });
    ASSERT_NE(filled, bubble);
    const json::array& calls = filled->at("toolCalls").as_array();
    // Only keys the card lacks are added. "content" is there with null, so it stays null although
    // the router has "c" for it.
    EXPECT_EQ(dumps(calls[0].at("args")), R"({"path": "a", "content": null, "old_string": "o", "new_string": "n"})");
    // The router's "text" is empty, so the body is taken from "output".
    EXPECT_EQ(calls[0].at("result").at("body").as_string(), "full output");
    EXPECT_FALSE(calls[1].as_object().contains("result"));
    EXPECT_TRUE(calls[2].at("result").at("bodyTruncated").as_bool());
    EXPECT_EQ(calls[2].at("result").at("bodyLines").as_int64(), 150);
    EXPECT_EQ(bubble->at("toolCalls").at(0).at("result").as_object().size(), 1u);  // the input stays
    // One change closes the run: no further request.
    const int before = requests_to("/api/v1/chat/tasks/T1/tool-calls");
    auto again = on_loop([&] { return peer.enrich_tool_bodies(bubble, "R1", "T1"); });
    EXPECT_EQ(again, bubble);
    EXPECT_EQ(requests_to("/api/v1/chat/tasks/T1/tool-calls"), before);

    // Three failed listings close another run.
    for (int i = 0; i < 4; ++i)
        router.answer(json::object{{"path", "/api/v1/chat/tasks/T1/tool-calls"}, {"status", 500}, {"body", "{}"}});
    // Four calls against four prepared failures. The fourth asks nothing, which shows in a count
    // that stops at 3 and in three log lines instead of four.
    for (int i = 0; i < 4; ++i)
        (void)on_loop([&] { return peer.enrich_tool_bodies(bubble, "R2", "T1"); });
    EXPECT_EQ(on_loop([&] { return peer.tool_body_attempts()->at("R2"); }), 3);
    int failures = 0;
    for (const auto& line : logs.lines())
        failures += line.find("tool body enrich failed run=R2") != std::string::npos ? 1 : 0;
    EXPECT_EQ(failures, 3);
}

// The cheap places are asked first and the router last. A record found on disk is put into the
// cache, so the next lookup need not read it again. A run that nobody knows gives an empty
// finished bubble rather than an error, so that the view has something to show.
TEST_F(ChatControllerLiveIntegration, LookupsGoCacheThenRecordThenRouter)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    // Without a state: the empty finished view, nothing asked.
    json::object empty = on_loop([&] { return session->peek_run_bubble(" X "); });
    EXPECT_EQ(dumps(empty), R"({"type": "subagent_view", "run_id": "X", "prompt": "", "bubble": {"type": "ai", )"
                            R"("content": "", "contentSegments": [], "thinking": null, "toolCalls": [], "isDone": true, )"
                            R"("pendingPermissions": [], "subagents": []}, "is_done": true})");
    sign_in(peer, "T1");
    const ctl::MetaRoot store(session->store());
    ctl::upsert_subagent_record(json::object{{"run_id", "S1"}, {"prompt", "find it"}, {"bubble", {{"content", "stored"}}}},
                                "T1", store);
    json::object stored = on_loop([&] { return session->peek_run_bubble("S1"); });
    EXPECT_EQ(stored.at("prompt").as_string(), "find it");
    // The stored bubble has no isDone, and that is read as unfinished.
    EXPECT_FALSE(stored.at("is_done").as_bool());
    EXPECT_TRUE(on_loop([&] { return peer.cache().contains("S1"); }));

    // Neither the cache nor the store knows S2, so the answer can come only from the router.
    router.control("/fixtures", json::object{{"kind", "bubble"}, {"task_id", "T1"}, {"run_id", "S2"},
                                              {"value", {{"bubble", {{"content", "peeked"}, {"isDone", true}}}}}});
    json::object peeked = on_loop([&] { return session->peek_run_bubble("S2"); });
    EXPECT_EQ(peeked.at("bubble").at("content").as_string(), "peeked");
    EXPECT_TRUE(peeked.at("is_done").as_bool());

    common::testing::LogCapture logs;
    json::object unknown = on_loop([&] { return session->peek_run_bubble("S3"); });  // the router answers 404
    // The failed request is noted with one warning, and the caller still receives a complete view.
    EXPECT_EQ(unknown.at("bubble").at("isDone").as_bool(), true);
    int warnings = 0;
    for (const auto& line : logs.lines())
        warnings += line.find("peek_run_bubble peek_ui_bubble failed") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1);
}

// While a child run streams, its record changes with every event. Unfinished versions are
// therefore written late and together, while finished ones and what a view has just opened are
// written at once.
TEST_F(ChatControllerLiveIntegration, SubagentViewsOpenCloseAndStoreWithADebounce)
{
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    auto recording = std::make_shared<control_test::RecordingStore>(inner);
    std::atomic<int> writes{0};
    recording->before_write = [&writes](std::string_view rel, ctl::WriteMode) {
        if (rel.find("subagents") != std::string_view::npos)
            ++writes;
    };
    auto session = make(recording);
    ctl::ChatControllerLivePeer peer{*session};
    // The subagent records' writer, as the live run has it, on the session's store.
    ctl::SubagentRecords records{ctl::context_of(*session)};
    sign_in(peer, "T1");
    on_loop([&] { return session->open_subagent_view("   "); });
    EXPECT_TRUE(messages().empty());
    // The view opens all the same, empty, finished and not live. The placeholder is not stored,
    // since it would later pass for a real record of that run.
    on_loop([&] { return session->open_subagent_view("UNKNOWN"); });  // the router answers 404
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("type").as_string(), "subagent_view");
    EXPECT_TRUE(sent[0].at("is_done").as_bool());
    EXPECT_FALSE(sent[0].at("live").as_bool());
    EXPECT_EQ(writes.load(), 0);

    on_loop([&] { peer.set_bubble("C1", shared_bubble(R"({"content": "child", "isDone": false})")); });
    on_loop([&] { return session->open_subagent_view("C1"); });
    EXPECT_EQ(writes.load(), 1);  // what the view shows is stored at once
    EXPECT_TRUE(messages().back().at("live").as_bool());

    // The counter restarts here, so the write that opening the view caused is not mixed with the
    // ten that follow.
    writes = 0;
    on_loop([&] {
        for (int i = 0; i < 10; ++i)
            records.schedule(json::object{{"run_id", "C1"}, {"parent_run_id", "P"}, {"prompt", ""},
                                          {"bubble", {{"content", "streamed version " + std::to_string(i)}}}},
                             false, "T1");
    });
    ASSERT_TRUE(eventually([&] { return records.task()->done(); }));
    // Ten versions scheduled in one step give one write, and the record read back is the last of
    // them, version 9.
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(ctl::load_subagent_record("C1", "T1", ctl::MetaRoot(inner))->at("bubble").at("content").as_string(), "streamed version 9");

    // A final item is written at once, even when another item takes the slot.
    on_loop([&] {
        records.schedule(json::object{{"run_id", "C1"}, {"bubble", {{"content", "end"}, {"isDone", true}}}}, true, "T1");
        records.schedule(json::object{{"run_id", "C2"}, {"bubble", {{"content", "c2"}}}}, false, "T1");
    });
    // C2 was scheduled straight after the final item of C1 and took over the one waiting place. If
    // C1's end had merely been waiting there, it would have been lost.
    ASSERT_TRUE(eventually([&] {
        auto rec = ctl::load_subagent_record("C1", "T1", ctl::MetaRoot(inner));
        return rec && rec->at("bubble").at("content").as_string() == "end";
    }));

    const std::size_t before = messages().size();
    // Closing names the view it means. A late close for another run leaves the open view standing
    // and sends nothing; a close without an id means whichever is open.
    on_loop([&] { return session->close_subagent_view("OTHER"); });
    EXPECT_EQ(messages().size(), before);
    on_loop([&] { return session->close_subagent_view(); });
    EXPECT_EQ(dumps(messages().back()), R"({"type": "subagent_view_closed", "run_id": "C1", "task_id": "T1"})");
    EXPECT_TRUE(on_loop([&] { return peer.view_child_run_id().empty(); }));
    // The writer ends before its records do.
    EXPECT_TRUE(eventually([&] { return !common::is_running(records.task()); }));
}

// --- Applying router UI events ------------------------------------------------------------------

struct ChatControllerApplyTest : ChatControllerLiveTest {
    // Declared ahead of the peer, which refers to the session: members are destroyed in reverse
    // order, so the peer goes first.
    std::shared_ptr<ctl::ChatController> session;
    std::optional<ctl::ChatControllerLivePeer> peer;

    void SetUp() override
    {
        ChatControllerLiveTest::SetUp();
        session = make();
        peer.emplace(*session);
        // Signed out: no router requests; the plan refresh sends the plan held.
        on_loop([&] { peer->state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"}); });
    }
    // Returns when the event has been handled to its end on the loop. Writes that the event only
    // scheduled may still be outstanding, so tests wait separately for rows, snapshots and
    // notices. An exception from the handler comes out here, which one test relies on.
    void apply(std::string_view event, std::string tid = "T1")
    {
        on_loop([&] { return peer->apply(common::loads(event), tid); });
    }
    std::vector<std::string> types()
    {
        std::vector<std::string> out;
        for (const auto& m : messages())
            out.emplace_back(m.at("type").as_string());
        return out;
    }
    // Read on the loop, where the cursor is changed. The default chat is the one SetUp puts into
    // the session's state.
    std::int64_t cursor(const std::string& tid = "T1")
    {
        return on_loop([&] { return peer->cursor(tid); });
    }
};

// The same words can come from this session's post or from another client. Showing the copy at
// once could double the user's own message, and holding up the stream could stall the reply, so
// the decision alone is put off until the post's run is known.
TEST_F(ChatControllerApplyTest, ACopyNamingARunWaitsForThePendingPostsAnswerToTellWhose)
{
    // A copy of the same words arrives while this session's post is still
    // unanswered; the run the answer names decides. The stream does not
    // wait for that answer: the event's seq is noted at once.
    const struct {
        const char* copy_run;
        const char* answered_run;
        bool ours;
    } cases[] = {{"R-1", "R-1", true}, {"R-2", "R-9", false}};
    const std::size_t before = messages().size();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy_run);
        const std::string row = "row-" + std::to_string(++n);
        on_loop([&] { peer->note_posted("T1", "same words", row); });
        const std::size_t shown = messages().size();
        json::object item{{"id", "msg-" + std::to_string(n)}, {"kind", "user"}, {"text", "same words"},
                          {"run_id", c.copy_run}};
        json::object event{{"seq", n}, {"kind", "user"}, {"run_id", c.copy_run}, {"item", item}};
        // Handled before the post's answer exists: the cursor moves on, but nothing is shown yet.
        on_loop([&] { return peer->apply(event, "T1"); });
        EXPECT_EQ(cursor(), n);
        EXPECT_EQ(messages().size(), shown);
        // R-1 against R-1 is this session's own message, and the copy is dropped. R-2 against R-9
        // belongs to someone else, so the copy is shown and stored after all.
        on_loop([&] { peer->answer_posted(row, c.answered_run); });
        if (!c.ours)
            EXPECT_TRUE(eventually([&] { return received.size() - shown == 1; }));
    }
    // Only the other client's copy is shown and stored.
    ASSERT_TRUE(eventually([&] { return transcript("T1", session->store()).size() == 1; }));
    auto rows = transcript("T1", session->store());
    // msg-2 is the copy from the second round. The total of one message over both rounds covers
    // the first as well, where there was nothing to wait for.
    EXPECT_EQ(rows[0]->at("id").as_string(), "msg-2");
    EXPECT_EQ(messages().size() - before, 1u);
}

TEST_F(ChatControllerApplyTest, TheCopyBindsItsRowToTheRunOnlyWhenTheSendDoesNot)
{
    // The send's row is there without its run; the router answered the post
    // with the run its copy names. A send that binds the row itself leaves
    // the copy nothing to write; a post whose send does not (stopped while
    // posting) has its row bound by the copy. The first case goes first, so
    // a binding it started would have landed by the time the second's has.
    const struct {
        const char* row;
        const char* run;
        bool send_binds;
    } cases[] = {{"row-send", "R-send", true}, {"row-copy", "R-copy", false}};
    const ctl::MetaStorePtr store = session->store();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // The row exists, as after a send, but without a run_id. That missing id is what the two
        // rounds compare.
        ctl::append_transcript_item(json::object{{"id", c.row}, {"kind", "user"}, {"text", c.row}}, "T1",
                                    ctl::MetaRoot(store));
        on_loop([&] {
            peer->note_posted("T1", c.row, c.row);
            peer->answer_posted(c.row, c.run);
            if (c.send_binds)
                peer->send_binds(c.row);
        });
        ++n;
        json::object item{{"id", "msg-" + std::to_string(n)}, {"kind", "user"}, {"text", c.row}, {"run_id", c.run}};
        json::object event{{"seq", n}, {"kind", "user"}, {"run_id", c.run}, {"item", item}};
        apply(dumps(event));
        EXPECT_EQ(cursor(), n);
    }
    // "<no row>" keeps a lost row apart from a row without a run, for which the text is empty.
    auto run_of = [&](std::string_view row) {
        for (const auto& r : transcript("T1", store)) {
            if (r->at("id").as_string() == row)
                return std::string(common::member_text(*r, "run_id"));
        }
        return std::string("<no row>");
    };
    // Waiting for the second row is also the waiting time for the first: once row-copy is bound, a
    // write to row-send from the earlier round would be there too.
    ASSERT_TRUE(eventually([&] { return run_of("row-copy") == "R-copy"; }));
    EXPECT_EQ(run_of("row-send"), "");
    // Neither copy is shown or stored as a row of its own.
    EXPECT_EQ(transcript("T1", store).size(), 2u);
}

// A claimed session does not know its run's id yet and takes it from the first event of its chat.
// Events of other chats are ignored without moving a cursor; events of other runs in the same chat
// move the cursor but show nothing, so they are not asked for again.
TEST_F(ChatControllerApplyTest, DeltasClaimTheAwaitedRunAndForeignRunsAreDropped)
{
    on_loop([&] {
        peer->run().claim("T1");
    });
    apply(R"({"seq": 3, "kind": "delta", "run_id": "R1", "text": "hi"})", "T2");  // another chat: not recorded
    EXPECT_EQ(cursor("T2"), 0);
    EXPECT_TRUE(messages().empty());
    // The kind is matched in any letter case. This event fills in the active run, the shown run
    // and the cache together.
    apply(R"({"seq": 4, "kind": "DELTA", "run_id": "R1", "text": "Hello"})");
    on_loop([&] {
        EXPECT_TRUE(peer->busy());
        EXPECT_EQ(peer->active_run_id(), "R1");
        EXPECT_EQ(peer->bubble_run_id(), "R1");
        EXPECT_EQ(peer->cache().at("R1")->at("content").as_string(), "Hello");
    });
    EXPECT_EQ(dumps(messages().back()), R"({"type": "delta", "run_id": "R1", "text": "Hello", "task_id": "T1"})");
    EXPECT_EQ(cursor(), 4);
    apply(R"({"seq": 5, "kind": "thinking", "run_id": "R2", "text": "other"})");  // R1 streams: dropped, recorded
    EXPECT_EQ(cursor(), 5);
    EXPECT_FALSE(on_loop([&] { return peer->cache().contains("R2"); }));
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(ChatControllerApplyTest, KindsOutsideTheRunAreAppliedAsTheyCome)
{
    // A plan update on a bubble event updates the plan only.
    apply(R"({"seq": 1, "kind": "bubble", "run_id": "R1", "plan_updated": true,
              "payload": {"plan": {"plan_id": "p1", "body": "do it"}}, "bubble": {"content": "x"}})");
    EXPECT_EQ(types(), std::vector<std::string>{"plan"});
    EXPECT_FALSE(on_loop([&] { return peer->cache().contains("R1"); }));
    // Null items are sent on as an empty list, so the window always has a list to draw.
    apply(R"({"seq": 2, "kind": "status", "todo_updated": true, "payload": {"items": null}})");
    EXPECT_EQ(dumps(messages().back().at("items")), "[]");
    // An error without words and without a run gets a standard text and counts as recoverable.
    apply(R"({"seq": 3, "kind": "error"})");
    EXPECT_EQ(dumps(messages().back()), R"({"type": "error", "message": "agent error", "recoverable": true, "task_id": "T1"})");
    // A kind this session does not know moves the cursor and does nothing else; the version it
    // carries is not taken over as the local one.
    apply(R"({"seq": 4, "kind": "something new", "ui_schema_version": 2})");
    EXPECT_EQ(on_loop([&] { return peer->local_ui_schema_version(); }), 0);
    EXPECT_EQ(cursor(), 4);

    // The user's messages: an echo of this session's own send is stored, not shown;
    // a prefetch notice is neither, but moves the cursor.
    const std::size_t shown = messages().size();
    // The id was noted when the message went out. The echo is then stored as the one copy on disk
    // but not shown, because the window already has it.
    on_loop([&] { peer->note_sent_user_item("u1"); });
    apply(R"({"seq": 5, "kind": "user", "item": {"id": "u1", "kind": "user", "text": "mine"}})");
    apply(R"({"seq": 6, "kind": "user", "item": {"id": "u2", "kind": "user", "text": "  # Prior actions on this task (auto)\n- x"}})");
    EXPECT_EQ(messages().size(), shown);
    apply(R"({"seq": 7, "kind": "user", "item": {"id": "u3", "kind": "user", "text": "real\n# Prior actions on this task (auto) y"}})");
    // Where the automatic heading follows real words, the text is cut in front of it and what the
    // user wrote is kept, on screen and in the row. A message that starts with the heading has
    // nothing left and is dropped.
    EXPECT_EQ(dumps(messages().back()),
              R"({"type": "history_item", "item": {"id": "u3", "kind": "user", "text": "real"}, "task_id": "T1"})");
    auto rows = transcript("T1", session->store());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->at("id").as_string(), "u1");
    EXPECT_EQ(rows[1]->at("text").as_string(), "real");
    EXPECT_EQ(cursor(), 7);
}

// A run id becomes part of file names, so ids with path parts must not reach the store. Such
// events still move the cursor, otherwise the stream would offer them again on every subscription.
TEST_F(ChatControllerApplyTest, BadInputIsRecordedOrFailsWithoutWriting)
{
    apply(R"({"seq": 1, "kind": "bubble", "run_id": "../../x", "bubble": {"content": "x", "isDone": true}})");
    apply(R"({"seq": 2, "kind": "delta", "run_id": "a/b", "text": "x"})");
    EXPECT_EQ(cursor(), 2);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(on_loop([&] { return peer->cache().empty(); }));
    // A list and a text in place of a bubble: both events are passed over and recorded.
    apply(R"({"seq": 3, "kind": "bubble", "run_id": "R1", "bubble": [1]})");
    apply(R"({"seq": 4, "kind": "subagent_bubble", "run_id": "R1", "bubble": "no"})");
    EXPECT_EQ(cursor(), 4);
    // Without a readable seq there is nothing to record, so this one fails and leaves the cursor
    // at 4.
    EXPECT_THROW(apply(R"({"seq": "abc", "kind": "delta", "run_id": "R1", "text": "x"})"), std::exception);
    EXPECT_EQ(cursor(), 4);
    // Nothing was written outside the store's own folder, and no blob or row.
    std::vector<std::string> files;
    // Lists every file under the root, so a file written to an unexpected place is found as well
    // and not just a missing one at a known path.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), root).string());
    for (const auto& f : files)
        EXPECT_TRUE(f.starts_with(".plimo/meta/")) << f;
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/blobs"));
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats/T1.jsonl"));
}

// A status that is not busy ends the run it names. The window is told first, then the plan is sent
// again, since a run that ended may have changed it.
TEST_F(ChatControllerApplyTest, AStoppedStatusOfTheRunMakesTheSessionIdle)
{
    on_loop([&] {
        peer->run().adopt("R1");
    });
    apply(R"({"seq": 9, "kind": "status", "run_id": "R1", "busy": true})");
    EXPECT_EQ(dumps(messages().back()),
              R"({"type": "status", "run_id": "R1", "busy": true, "run_started_at": 0, "task_id": "T1"})");
    apply(R"({"seq": 10, "kind": "status", "run_id": "R1", "busy": false, "text": "succeeded"})");
    on_loop([&] {
        EXPECT_FALSE(peer->busy());
        EXPECT_TRUE(peer->active_run_id().empty());
    });
    auto sent = types();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[sent.size() - 2], "status");
    EXPECT_EQ(sent.back(), "plan");  // refreshed for a terminal word
    // The cursor is on disk at once, not after the debounce.
    EXPECT_EQ(ctl::load_events_seq("T1", ctl::MetaRoot(session->store())), 10);
}

// The reason and the end arrive in separate events: first the error, then the final bubble, then
// the status. The session has to remember the reason in between and add it to a row that is
// already stored; otherwise the reopened chat would show a partial reply with no hint of the
// failure.
TEST_F(ChatControllerApplyTest, AFailedRunKeepsItsReasonInItsStoredBubble)
{
    on_loop([&] { peer->run().adopt("R1"); });
    apply(R"({"seq": 1, "kind": "status", "run_id": "R1", "busy": true})");
    apply(R"({"seq": 2, "kind": "error", "run_id": "R1", "message": "quota exceeded"})");
    apply(R"({"seq": 3, "kind": "bubble", "run_id": "R1", "done": true, "bubble": {"content": "partial", "isDone": true}})");
    // Clears the earlier messages, the error among them, so that the loop below looks at what the
    // final status causes.
    received.clear();
    apply(R"({"seq": 4, "kind": "status", "run_id": "R1", "busy": false, "text": "failed"})");
    // The status says why; the stored row of the run says it too.
    bool status_seen = false;
    for (const auto& m : messages()) {
        if (m.at("type") != "status")
            continue;
        status_seen = true;
        EXPECT_EQ(m.at("error").as_string(), "quota exceeded") << dumps(m);
    }
    EXPECT_TRUE(status_seen);
    auto rows = transcript("T1", session->store());
    ASSERT_EQ(rows.size(), 1u);
    const auto& bubble = rows[0]->at("bubble").as_object();
    EXPECT_EQ(bubble.at("content").as_string(), "partial");
    EXPECT_TRUE(bubble.at("runFailed").as_bool());
    EXPECT_EQ(bubble.at("failureText").as_string(), "quota exceeded");

    // The status's own reason wins; a silent or cancelled end and a success mark nothing.
    on_loop([&] { peer->run().adopt("R2"); });
    apply(R"({"seq": 5, "kind": "status", "run_id": "R2", "busy": true})");
    apply(R"({"seq": 6, "kind": "error", "run_id": "R2", "message": "older words"})");
    apply(R"({"seq": 7, "kind": "bubble", "run_id": "R2", "done": true, "bubble": {"content": "b", "isDone": true}})");
    apply(R"({"seq": 8, "kind": "status", "run_id": "R2", "busy": false, "text": "Run failed", "error": "tool crashed"})");
    // All three runs use seq 10 to 13. The later ones still leave their rows, so a seq seen before
    // does not by itself make an event a replay.
    for (const std::string run : {"R3", "R4", "R5"}) {
        on_loop([&] { peer->run().adopt(run); });
        const std::string end = run == "R3" ? R"("text": "failed", "silent": true)"
                              : run == "R4" ? R"("text": "cancelled")" : R"("text": "succeeded")";
        apply(R"({"seq": 10, "kind": "status", "run_id": ")" + run + R"(", "busy": true})");
        apply(R"({"seq": 11, "kind": "error", "run_id": ")" + run + R"(", "message": "x"})");
        apply(R"({"seq": 12, "kind": "bubble", "run_id": ")" + run + R"(", "done": true, "bubble": {"content": "c", "isDone": true}})");
        apply(R"({"seq": 13, "kind": "status", "run_id": ")" + run + R"(", "busy": false, )" + end + "}");
    }
    rows = transcript("T1", session->store());
    std::map<std::string, std::string> marks;
    for (const auto& row : rows) {
        const auto& b = row->at("bubble").as_object();
        // "-" stands for a row without a failure mark, which keeps it apart from a mark with an
        // empty text.
        marks[row->at("run_id").as_string().c_str()] =
            b.contains("runFailed") ? std::string(b.at("failureText").as_string()) : std::string("-");
    }
    EXPECT_EQ(marks, (std::map<std::string, std::string>{
                         {"R1", "quota exceeded"}, {"R2", "tool crashed"}, {"R3", "-"}, {"R4", "-"}, {"R5", "-"}}));
}

// Writing the state file can be slow on a remote host. Twenty patches must not touch it, and the
// end has to bring the finished mark and the idle state in one write instead of two.
TEST_F(ChatControllerLiveTest, AScriptedRunWritesItsTaskStateOnceAtItsEnd)
{
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    auto recording = std::make_shared<control_test::RecordingStore>(inner);
    std::atomic<int> state_writes{0};
    recording->before_write = [&state_writes](std::string_view rel, ctl::WriteMode) {
        if (rel.ends_with(".state.json"))
            ++state_writes;
    };
    auto session = make(recording);
    ctl::ChatControllerLivePeer peer{*session};
    auto apply = [&](const std::string& event) { on_loop([&] { return peer.apply(common::loads(event), "T1"); }); };
    on_loop([&] {
        peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"});
        peer.run().claim("T1");
    });
    for (int i = 0; i < 20; ++i)
        apply(R"({"seq": )" + std::to_string(10 + i) +
              R"(, "kind": "bubble", "run_id": "R1", "bubble": {"content": "part )" + std::to_string(i) + R"("}})");
    // Once the send has its answer, the session no longer waits for a run. The final bubble that
    // follows then leaves it idle.
    on_loop([&] { peer.run().stop_awaiting(); });
    apply(R"({"seq": 30, "kind": "bubble", "run_id": "R1", "done": true, "bubble": {"content": "the answer"}})");
    // Its replay on the next subscription changes nothing.
    apply(R"({"seq": 30, "kind": "bubble", "run_id": "R1", "done": true, "bubble": {"content": "the answer"}})");
    EXPECT_EQ(state_writes.load(), 1);
    // The file as a marker write followed by the run's end left it.
    std::ifstream in(root / ".plimo/meta/chats/T1.state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find(R"("updated_at": ")");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of the search text, so at + 15 is the first character of the time. It is
    // replaced up to the closing quote, since it differs on every run.
    text.replace(at + 15, text.find('"', at + 15) - (at + 15), "T");
    // Compares the whole file, including the order of the keys and the indentation, and not just
    // the values.
    EXPECT_EQ(text, "{\n  \"finalized_run_ids\": {\n    \"R1\": true\n  },\n  \"updated_at\": \"T\",\n  \"busy\": false,\n"
                    "  \"active_run_id\": \"\",\n  \"ui_schema_version\": 1\n}\n");
}

// One final bubble has to do everything: show the finished bubble, refresh the plan, go idle, mark
// the run, store the row and blobs, save the cursor and announce changed files. The mark is what
// makes the replay at the end harmless.
TEST_F(ChatControllerApplyTest, AFinalBubbleEndsTheRunOnceAndItsReplayIsDropped)
{
    on_loop([&] {
        peer->run().claim("T1");
    });
    // Three finished cards with their paths in different places. The Edit has a usable path, the
    // Write has "!x", which is not announced, and the Read changes no file at all.
    const std::string final_bubble =
        R"({"seq": 21, "kind": "bubble", "run_id": "R1", "done": true, "created_at": 1700000000,
            "bubble": {"content": "answer", "toolCalls": [
              {"toolCallId": "c1", "toolName": "mcp__os__Edit", "status": "Завершено", "arguments": {"path": "src/a.txt"}},
              {"toolCallId": "c2", "toolName": "Write", "status": "Завершено", "arguments": {"path": "!x"}},
              {"toolCallId": "c3", "toolName": "Read", "status": "Завершено", "input": {"path": "b.txt"}}]}})";
    apply(R"({"seq": 20, "kind": "bubble", "run_id": "R1", "bubble": {"content": "ans"}})");
    on_loop([&] { peer->run().stop_awaiting(); });  // the send path commits
    received.clear();
    apply(final_bubble);
    // The file-change notice goes out on its own timer, which a loaded
    // machine can bring before the run's end is applied: the order checked
    // is that of the run's own messages.
    auto sent = messages();
    std::erase_if(sent, [](const boost::json::object& m) { return m.at("type") == "fs_changed"; });
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].at("type").as_string(), "bubble");
    EXPECT_TRUE(sent[0].at("done").as_bool());
    EXPECT_TRUE(sent[0].at("bubble").at("isDone").as_bool());
    // The bubble is stamped with the event's own time, 1700000000 seconds turned into
    // milliseconds, and not with the time of arrival.
    EXPECT_EQ(sent[0].at("bubble").at("tsMs").as_double(), 1700000000000.0);
    EXPECT_EQ(sent[1].at("type").as_string(), "plan");
    EXPECT_EQ(dumps(sent[2]), R"({"type": "status", "text": "idle", "run_id": "", "busy": false, "silent": true, "task_id": "T1"})");
    on_loop([&] {
        EXPECT_FALSE(peer->busy());
        EXPECT_TRUE(peer->bubble_run_id().empty());
        // From here on the run is known as finished, and the mark is on disk as well, as the state
        // below shows.
        EXPECT_TRUE(peer->finalized_runs_done().contains("R1"));
    });
    const ctl::MetaRoot store(session->store());
    auto state = ctl::load_task_state("T1", store);
    EXPECT_FALSE(state.at("busy").as_bool());
    EXPECT_EQ(dumps(state.at("finalized_run_ids")), R"({"R1": true})");
    auto rows = transcript("T1", session->store());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0]->at("bubble").at("isDone").as_bool());
    EXPECT_EQ(ctl::load_events_seq("T1", store), 21);
    EXPECT_TRUE(ctl::load_tool_blob(*session->store(), "T1", "R1", "c3"));
    // Only the Edit path is announced.
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : received)
            if (m.at("type") == "fs_changed")
                return true;
        return false;
    }));
    for (const auto& m : messages())
        if (m.at("type") == "fs_changed")
            EXPECT_EQ(dumps(m.at("paths")), R"(["src/a.txt"])");

    // A re-subscription replays the final bubble: nothing shown, nothing written.
    received.clear();
    // The file's time of change stands for "not written": a rewrite with the same content would
    // show here even though the rows looked equal.
    const auto before = fs::last_write_time(root / ".plimo/meta/chats/T1.jsonl");
    apply(final_bubble);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(fs::last_write_time(root / ".plimo/meta/chats/T1.jsonl"), before);
}

// Every reason a run ends for, from a claim in T1 whose run R streams (or,
// for a chat switch, the same run still named after another run's end):
// the fields it leaves, and whether the run is noted terminal (no longer
// live) and its bubble hidden.
TEST_F(ChatControllerApplyTest, EachReasonEndsTheRunWithItsTransitionAndItsBookkeeping)
{
    using Why = ctl::RunEndReason;
    struct Case {
        Why why;
        const char* run;
        bool named;  // arranged not busy, R still named
        const char* active;
        const char* awaited;
        const char* bubble;
        bool still_live;
    };
    // Read the columns together. Reasons concerning one run keep the awaited chat, so a waiting
    // send can still get its run; reasons that give up the send clear it. The shown bubble goes
    // when its run is over or the chat is left. A run stops being live for some reasons only, and
    // only when it is named: NotRunning with "R" forgets it, without a name it does not.
    const Case cases[] = {
        {Why::Finished, "R", false, "", "T1", "", true},
        {Why::FinishedUnseen, "R", false, "", "T1", "", false},
        {Why::Lost, "R", false, "", "T1", "", false},
        {Why::StatusEnded, "", false, "", "T1", "R", true},
        {Why::TaskIdle, "", false, "", "T1", "R", true},
        {Why::PlanStartFailed, "", false, "", "T1", "R", true},
        {Why::NotRunning, "R", false, "", "T1", "", false},
        {Why::NotRunning, "", false, "", "T1", "", true},
        {Why::Stopped, "", false, "", "", "R", true},
        {Why::ClaimUntaken, "", false, "", "", "R", true},
        {Why::PlanAbandoned, "", false, "", "", "R", true},
        {Why::StoppedDone, "", false, "", "", "", true},
        {Why::SendOver, "R", false, "", "", "R", false},
        {Why::SendOver, "", false, "", "", "R", true},
        {Why::ClaimGivenBack, "", false, "R", "", "R", true},
        {Why::ChatLeft, "", true, "", "", "", true},
    };
    // Counted process-wide: only this test's own transitions are looked at.
    const std::uint64_t illegal_before = ctl::RunState::illegal_transitions();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(++n);
        // Every case starts from the same position. Stopped and ChatLeft clear what the case
        // before left behind; after them the claim and the attach set up chat T1 with run R.
        on_loop([&] {
            ctl::RunState& run = peer->run();
            session->live().end_run(Why::Stopped);
            session->live().end_run(Why::ChatLeft);
            run.claim("T1");
            run.attach("R");
            // Ending the other run S takes the busy state away while R stays named, which is the
            // position that ChatLeft is checked from.
            if (c.named)
                session->live().end_run(Why::Finished, "S");
            peer->note_live_run("R");
            session->live().end_run(c.why, c.run);
            EXPECT_FALSE(run.busy());
            EXPECT_EQ(run.active_run(), c.active);
            EXPECT_EQ(run.awaited_chat(), c.awaited);
            EXPECT_EQ(run.bubble_run(), c.bubble);
            EXPECT_EQ(run.is_live("R"), c.still_live);
            // Takes R out of the live set again, so the next case cannot pass or fail because of
            // this one.
            peer->forget_live_runs();
        });
    }
    // The difference, not the count, has to be zero, because other tests in the same process may
    // have raised the counter.
    EXPECT_EQ(ctl::RunState::illegal_transitions() - illegal_before, 0u);
}

// Between a send and its answer the session would accept any run of the chat. Without the mark,
// the old final bubble would be adopted as the new reply and would end the send at once.
TEST_F(ChatControllerApplyTest, AReplayedFinalBubbleIsNotTakenForTheRunASendAwaits)
{
    const std::string old_final =
        R"({"seq": 5, "kind": "bubble", "run_id": "R1", "done": true, "bubble": {"content": "old answer"}})";
    on_loop([&] {
        peer->run().adopt("R1");
    });
    apply(old_final);
    ASSERT_FALSE(on_loop([&] { return peer->busy(); }));

    // The next message is sent; before its run is named, the router replays
    // the finished run's final bubble.
    on_loop([&] {
        peer->run().claim("T1");
    });
    received.clear();
    apply(old_final);
    EXPECT_TRUE(messages().empty());
    // The session still waits: busy, without a run, with nothing shown, and R1 has not become live
    // again.
    on_loop([&] {
        EXPECT_TRUE(peer->busy());
        EXPECT_TRUE(peer->active_run_id().empty());
        EXPECT_TRUE(peer->bubble_run_id().empty());
        EXPECT_FALSE(peer->run().is_live("R1"));
    });

    // The send's own run still claims the session, and its end frees it.
    apply(R"({"seq": 6, "kind": "delta", "run_id": "R2", "text": "new"})");
    EXPECT_EQ(on_loop([&] { return peer->active_run_id(); }), "R2");
    on_loop([&] { peer->run().stop_awaiting(); });
    apply(R"({"seq": 7, "kind": "bubble", "run_id": "R2", "done": true, "bubble": {"content": "new answer"}})");
    on_loop([&] {
        EXPECT_FALSE(peer->busy());
        EXPECT_TRUE(peer->active_run_id().empty());
    });
}

// Only one run can hold the window. Unfinished bubbles of others are dropped, since a later one
// will bring the same content; a finished one is the last to come and is therefore stored, without
// being shown and without moving A from its place.
TEST_F(ChatControllerApplyTest, ForeignRunsWhileTheRootRunStreams)
{
    on_loop([&] {
        peer->run().hold();
        peer->run().attach("A");
    });
    apply(R"({"seq": 1, "kind": "delta", "run_id": "A", "text": "streaming"})");
    received.clear();
    apply(R"({"seq": 2, "kind": "bubble", "run_id": "B", "bubble": {"content": "b live"}})");
    EXPECT_EQ(cursor(), 2);  // recorded, dropped
    apply(R"({"seq": 3, "kind": "bubble", "run_id": "C", "done": true, "bubble": {"content": "c done"}})");
    EXPECT_TRUE(messages().empty());  // stored, not shown
    auto rows = transcript("T1", session->store());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->at("run_id").as_string(), "C");
    EXPECT_TRUE(on_loop([&] { return peer->finalized_runs_done().contains("C"); }));
    EXPECT_EQ(on_loop([&] { return peer->active_run_id(); }), "A");
}

TEST_F(ChatControllerApplyTest, PatchesOfTheRunLeaveOneRowAndPermissionsAreTracked)
{
    on_loop([&] { peer->end_run(ctl::RunEndReason::TaskIdle); });
    // Forty patches 10 ms apart, some of them arriving while an earlier row is still being
    // written. Together they must leave one row of R1.
    for (int i = 0; i < 40; ++i) {
        apply(R"({"seq": )" + std::to_string(i + 1) + R"(, "kind": "bubble", "run_id": "R1", "bubble": {"content": "v)" +
              std::to_string(i) + R"(", "contentSegments": [{"text": "v)" + std::to_string(i) + R"("}]}})");
        std::this_thread::sleep_for(10ms);
    }
    apply(R"({"seq": 41, "kind": "permission", "run_id": "R1",
              "bubble": {"content": "v40", "pendingPermissions": [{"permissionRequestId": " p1 "}, {"toolCallId": "t2"}, 3]}})");
    // The ids are trimmed, a request without permissionRequestId is known by its toolCallId, and
    // the 3 is passed over.
    EXPECT_EQ(on_loop([&] { return peer->pending_permission_ids(); }), (std::set<std::string>{"p1", "t2"}));
    auto sent = types();
    EXPECT_EQ(sent[sent.size() - 2], "bubble");
    EXPECT_EQ(sent.back(), "permission");
    ASSERT_TRUE(eventually([&] { return peer->bubble_disk_task()->done(); }));
    // The task seen as done may be followed by one for the last event, so the test pauses and
    // looks a second time before it counts rows.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(eventually([&] { return peer->bubble_disk_task()->done(); }));
    auto rows = transcript("T1", session->store());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->at("run_id").as_string(), "R1");
    // The snapshot of the live run is on disk.
    ASSERT_TRUE(eventually([&] { return peer->live_snapshot_task() == nullptr; }));
    EXPECT_TRUE(ctl::load_live_run_snapshot("T1", ctl::MetaRoot(session->store())));
}

// An open view follows the events of its own child run and no others. The events carry no prompt,
// so it has to be kept from the stored record, both in the view and when the record is written
// again.
TEST_F(ChatControllerApplyTest, SubagentBubblesUpdateTheOpenView)
{
    // The view of S1 is open, its prompt read from the child's stored record
    // (a session with an agent client: nothing is asked of the router).
    bind_agent_state(*session, "http://127.0.0.1:9", "T1");
    ctl::upsert_subagent_record(json::object{{"run_id", "S1"}, {"prompt", "look"}, {"bubble", {{"content", "old"}}}},
                                "T1", ctl::MetaRoot(session->store()));
    on_loop([&] { return session->open_subagent_view("S1"); });
    ASSERT_EQ(on_loop([&] { return peer->view_child_run_id(); }), "S1");
    // Messages so far, among them the opening of the view. What comes after this index was caused
    // by the three events.
    const std::size_t opened = messages().size();
    apply(R"({"seq": 1, "kind": "subagent_bubble", "run_id": "S1", "parent_run_id": "R1", "bubble": {"content": "a"}})");
    apply(R"({"seq": 2, "kind": "subagent_bubble", "run_id": "S2", "bubble": {"content": "other"}})");
    apply(R"({"seq": 3, "kind": "subagent_bubble", "run_id": "S1", "parent_run_id": "R1", "done": true, "bubble": {"content": "ab"}})");
    auto all = messages();
    const decltype(all) sent(all.begin() + static_cast<std::ptrdiff_t>(opened), all.end());
    // Two messages for three events, because S2 is not the run on view.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(dumps(sent[0]), R"({"type": "subagent_view", "run_id": "S1", "prompt": "look", "bubble": {"content": "a"}, )"
                              R"("is_done": false, "live": true, "task_id": "T1"})");
    EXPECT_TRUE(sent[1].at("is_done").as_bool());
    EXPECT_FALSE(sent[1].at("live").as_bool());
    ASSERT_TRUE(eventually([&] { return peer->subagent_disk_task()->done(); }));
    auto record = ctl::load_subagent_record("S1", "T1", ctl::MetaRoot(session->store()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("parent_run_id").as_string(), "R1");
    // Neither event of S1 named a prompt, and the stored one is still there: the write fills in
    // the record and does not wipe what the event lacks.
    EXPECT_EQ(record->at("prompt").as_string(), "look");
}

// --- Blob writes off the event path and the bound on finished runs -------------------------------

// The n-th patch of run R1: n closed thinking blocks and n finished tool calls.
std::string blob_patch(int n, bool done)
{
    json::array thinking;
    json::array tools;
    for (int i = 0; i < n; ++i) {
        // Blocks take the even orders and calls the odd ones, so that thinking i comes right
        // before call i. For n = 3 the orders run from 0 to 5 and the open block gets 6.
        thinking.push_back(json::object{{"content", "thought " + std::to_string(i)}, {"order", 2 * i}, {"closed", true}});
        tools.push_back(json::object{{"toolCallId", "c" + std::to_string(i)}, {"toolName", "Read"},
                                     {"order", 2 * i + 1}, {"status", "Завершено"}, {"result", {{"body", "b"}}}});
    }
    // One block still open: only the end of the run closes it.
    thinking.push_back(json::object{{"content", "open"}, {"order", 2 * n}, {"closed", false}});
    // Patch n has seq n + 1, so three patches end at cursor 4. The final event made with n = 3 has
    // seq 4 again and is applied all the same, because its run is not finished yet.
    json::object event{{"seq", n + 1}, {"kind", "bubble"}, {"run_id", "R1"}, {"done", done},
                       {"bubble", {{"content", "v" + std::to_string(n)}, {"thinking", std::move(thinking)},
                                   {"toolCalls", std::move(tools)}}}};
    return dumps(event);
}

// Blobs can be large and the host slow, so events do not wait for them. The run's end is the
// exception: its row may follow only when the blobs are stored, or a stored reply could refer to
// bodies that are not there.
TEST_F(ChatControllerLiveTest, BlobRowsAreWrittenBesideTheEventsAndBeforeTheFinalRow)
{
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    auto recording = std::make_shared<control_test::RecordingStore>(inner);
    std::atomic<bool> hold{true};
    std::mutex order_lock;
    std::vector<std::string> writes;  // "blob" or "row", in the order the store saw them
    recording->before_write = [&](std::string_view rel, ctl::WriteMode) {
        const bool blob = rel.find("blobs/") != std::string_view::npos;
        if (blob)
            for (int i = 0; i < 500 && hold; ++i)  // the host is slow: at most 5 s
                std::this_thread::sleep_for(10ms);
        // Taken after the waiting above, not before it. A held blob write would otherwise also
        // block each row write at this lock.
        std::lock_guard lock(order_lock);
        if (blob || rel.find("chats/T1.jsonl") != std::string_view::npos)
            writes.emplace_back(blob ? "blob" : "row");
    };
    auto session = make(recording);
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"}); });
    auto blob_rows = [&] { return ctl::read_blob_rows(*inner, ctl::run_blob_rel("T1", "R1")).size(); };

    // While the first batch is held, the events are applied and their units queue up.
    for (int n = 1; n <= 3; ++n)
        on_loop([&] { return peer.apply(common::loads(blob_patch(n, false)), "T1"); });
    // All three events have returned while the first blob write is still held, so nothing is on
    // disk yet.
    EXPECT_EQ(blob_rows(), 0u);
    EXPECT_EQ(on_loop([&] { return peer.cursor("T1"); }), 4);  // every event applied and recorded
    hold = false;
    ASSERT_TRUE(eventually([&] { return !peer.blob_writes_pending("R1"); }));
    // Three blocks and three calls. The open block is not among them.
    EXPECT_EQ(blob_rows(), 6u);
    {
        std::lock_guard lock(order_lock);
        // One store call for the first patch's two units, one for the four the next two added.
        EXPECT_EQ(std::count(writes.begin(), writes.end(), "blob"), 2);
        writes.clear();
    }

    // The final bubble closes the open block; its row is written after it.
    on_loop([&] { return peer.apply(common::loads(blob_patch(3, true)), "T1"); });
    EXPECT_EQ(blob_rows(), 7u);
    // The fourth block, so index 3. Finding it here shows that applying the final event did not
    // return before its blob was written.
    EXPECT_EQ(ctl::load_thinking_blob(*inner, "T1", "R1", 3), "open");
    // Held until the test ends. It is the last object declared, so it is released before the
    // session is torn down.
    std::lock_guard lock(order_lock);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "row");
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "blob"), 1);
    // A streaming flush of the earlier patches may still land before it;
    // the final row comes after the blob.
    EXPECT_LT(std::find(writes.begin(), writes.end(), "blob"), std::prev(writes.end()));
}

// Every worker of the pool busy (as when each waits on a slow host's
// write or its lock): a run's bubbles, each with blob rows to queue, are
// shown and applied one after another without a worker; their blob rows
// are written once a worker is free again.
TEST_F(ChatControllerLiveTest, ARunsBubblesAreShownWhileEveryWorkerIsBusy)
{
    auto store = std::make_shared<ctl::LocalMetaStore>(root);
    auto session = make(store);
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"}); });
    // The run's first bubble binds the session to its chat (as a send or a
    // focus does before a run), with its blob rows written.
    on_loop([&] { return peer.apply(common::loads(blob_patch(1, false)), "T1"); });
    ASSERT_TRUE(eventually([&] { return !peer.blob_writes_pending("R1"); }));

    // Each holder ends when let go, or by itself after 30 s (noted); the
    // test waits for them to end whichever way it leaves.
    std::atomic<bool> let_go{false};
    std::atomic<bool> gave_up{false};
    std::atomic<std::size_t> holding{0};
    std::atomic<std::size_t> ended{0};
    // Runs on each way out of the test, a failed ASSERT included. The jobs refer to the test's
    // local variables, so they have to be over before those go; being declared after the atomics,
    // this object is destroyed first. It waits at most 6000 times 10 ms, a minute, which is longer
    // than the 30 s after which a job gives up by itself.
    struct LetGo {
        std::atomic<bool>& let_go;
        std::atomic<std::size_t>& ended;
        std::size_t holders;
        ~LetGo()
        {
            let_go = true;
            for (int i = 0; i < 6000 && ended < holders; ++i)
                std::this_thread::sleep_for(10ms);
        }
    } let_go_at_end{let_go, ended, pool.size()};
    // One job per worker, each of which occupies its worker until it is let go, so none is left
    // for the session.
    for (std::size_t i = 0; i < pool.size(); ++i) {
        asio::post(pool.executor(), [&] {
            ++holding;
            int polls = 0;
            for (; polls < 3000 && !let_go; ++polls)
                std::this_thread::sleep_for(10ms);
            if (polls == 3000)
                gave_up = true;
            ++ended;
        });
    }
    // The jobs are only queued at first. The test may go on when every one of them is really
    // running.
    for (int i = 0; i < 3000 && holding < pool.size(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(holding.load(), pool.size());

    for (int n = 2; n <= 3; ++n)
        on_loop([&] { return peer.apply(common::loads(blob_patch(n, false)), "T1"); });
    // Both were applied before any worker came free.
    EXPECT_FALSE(gave_up.load());
    // Cursor 4 and the check before it belong together: both events were applied, and no job had
    // given up and freed a worker in the meantime.
    EXPECT_EQ(on_loop([&] { return peer.cursor("T1"); }), 4);
    std::vector<std::string> shown;
    for (const json::object& m : messages("bubble"))
        shown.emplace_back(m.at("bubble").as_object().at("content").as_string());
    EXPECT_EQ(shown, (std::vector<std::string>{"v1", "v2", "v3"}));
    let_go = true;

    ASSERT_TRUE(eventually([&] { return !peer.blob_writes_pending("R1"); }));
    // Two rows from the first patch and four from the next two, written after the workers came
    // free.
    EXPECT_EQ(ctl::read_blob_rows(*store, ctl::run_blob_rel("T1", "R1")).size(), 6u);
}

// The end could queue its rows behind those already waiting, but that would cost another trip to a
// slow host. It takes them over instead, which gives two writes for the whole run where three
// would be possible.
TEST_F(ChatControllerLiveTest, ARunsEndWritesTheRowsQueuedBehindABlobWriteWithItsOwn)
{
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    auto recording = std::make_shared<control_test::RecordingStore>(inner);
    std::atomic<bool> hold{true};
    std::atomic<int> blob_calls{0};
    recording->before_write = [&](std::string_view rel, ctl::WriteMode) {
        if (rel.find("blobs/") == std::string_view::npos)
            return;
        // Counted before the wait, so that a count of 1 means a write is under way and not that it
        // is over.
        ++blob_calls;
        for (int i = 0; i < 1000 && hold; ++i)  // the host is slow: at most 10 s
            std::this_thread::sleep_for(10ms);
    };
    auto session = make(recording);
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"}); });

    // The first patch's rows are being written; the next two patches' rows
    // wait behind them in the queue.
    for (int n = 1; n <= 3; ++n)
        on_loop([&] { return peer.apply(common::loads(blob_patch(n, false)), "T1"); });
    // The position needed: the first patch's rows held in the store, and those of patches 2 and 3
    // together in one waiting batch.
    ASSERT_TRUE(eventually([&] { return blob_calls == 1 && peer.c.live().blobs().queued_batches() == 1; }));

    // The run ends meanwhile: it takes the queued rows into its own write
    // and waits only for the write under way.
    std::thread end([&] { on_loop([&] { return peer.apply(common::loads(blob_patch(3, true)), "T1"); }); });
    // Only noted here and judged after the join. An assertion that left the test at this point
    // would destroy a running thread, and that ends the whole process.
    const bool taken = eventually([&] { return peer.c.live().blobs().queued_batches() == 0; });
    // Read before the hold is lifted: the end has emptied the queue but has not started a second
    // write beside the one under way.
    const int calls_while_held = blob_calls;
    hold = false;
    end.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(calls_while_held, 1);
    // The write under way, then the run's end with the queued rows and its own.
    EXPECT_EQ(blob_calls, 2);
    const std::vector<ctl::Row> rows = ctl::read_blob_rows(*inner, ctl::run_blob_rel("T1", "R1"));
    std::vector<std::string> order;
    for (const ctl::Row& row : rows)
        order.push_back(common::dumps(row));
    // Six rows from the patches and one from the end. Even places hold blocks and odd ones calls:
    // place 2 is "thought 1" and place 3 is c1.
    ASSERT_EQ(rows.size(), 7u);
    // In the order the patches closed them: the first patch's block and
    // call, the four the next two added, the block the end closed.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NE(order[i].find(i % 2 == 0 ? "thought " + std::to_string(i / 2) : "\"c" + std::to_string(i / 2) + "\""),
                  std::string::npos)
            << i << ": " << order[i];
    EXPECT_NE(order[6].find("open"), std::string::npos) << order[6];
    EXPECT_EQ(ctl::load_thinking_blob(*inner, "T1", "R1", 3), "open");
    const ctl::Rows stored = transcript("T1", recording);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back()->at("bubble").at("isDone"), true);
    EXPECT_FALSE(on_loop([&] { return peer.blob_writes_pending("R1"); }));
}

// A session can run for days, so bubbles, blob records and attempt counts of finished runs have to
// be dropped at some point. The finished marks are kept longer, because they are what keeps
// replays out.
TEST_F(ChatControllerLiveTest, OnlyTheNewestFinishedRunsKeepTheirCaches)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"}); });
    std::int64_t seq = 0;
    auto apply = [&](std::string kind, const std::string& run, json::object fields) {
        // The arguments come by value, so each call adds its own seq, kind and run. The counter in
        // the test gives every event a new seq, which is compared with the cursor at the end.
        fields["seq"] = ++seq;
        fields["kind"] = kind;
        fields["run_id"] = run;
        on_loop([&] { return peer.apply(json::value(fields), "T1"); });
    };
    auto bubble = [](const std::string& run, bool done) {
        return json::object{{"content", "answer of " + run}, {"isDone", done},
                            {"thinking", json::array{json::object{{"content", "why " + run}, {"closed", true}}}},
                            {"toolCalls", json::array{json::object{{"toolCallId", "c-" + run}, {"status", "Завершено"},
                                                                   {"result", {{"preview", "p"}}}}}}};
    };
    // A child run still streaming, and a run that ended by its status while
    // its cached bubble is unfinished (the reconciliation finishes it).
    apply("subagent_bubble", "S", {{"bubble", bubble("S", false)}});
    // U ends by its status and without a final bubble, so its cached bubble is the newest state
    // there is and must not be dropped for being old.
    apply("status", "U", {{"busy", true}});
    apply("bubble", "U", {{"bubble", bubble("U", false)}});
    apply("status", "U", {{"busy", false}, {"text", "failed"}});
    const int runs = static_cast<int>(ctl::FINISHED_RUNS_CACHED) + 3;
    for (int i = 0; i < runs; ++i) {
        const std::string run = "R" + std::to_string(i);
        apply("status", run, {{"busy", true}});
        apply("bubble", run, {{"bubble", bubble(run, false)}});
        apply("bubble", run, {{"done", true}, {"bubble", bubble(run, true)}});
        apply("status", run, {{"busy", false}, {"text", "succeeded"}});
    }
    on_loop([&] {
        // U and the three oldest runs over the bound: U stays, R0-R3 go.
        for (int i = 0; i < runs; ++i) {
            const std::string run = "R" + std::to_string(i);
            // The finished runs are U and the R runs, four more than the bound allows. U is
            // spared, so the four oldest R runs go: R0 to R3.
            const bool kept = i >= 4;
            EXPECT_EQ(peer.cache().contains(run), kept) << run;
            EXPECT_EQ(peer.has_blob_record(run), kept) << run;
            EXPECT_EQ(peer.tool_body_attempts()->contains(run), kept) << run;
            EXPECT_TRUE(peer.finalized_runs_done().contains(run)) << run;
            EXPECT_TRUE(peer.finalized_marker_ids("T1").contains(run)) << run;
        }
        EXPECT_TRUE(peer.cache().contains("S"));
        EXPECT_TRUE(peer.cache().contains("U"));
        // The bound, and room for S and U, which are not dropped.
        EXPECT_LE(peer.cache().size(), ctl::FINISHED_RUNS_CACHED + 2);
    });
    // Every run's blobs are on disk, the dropped ones' too.
    EXPECT_EQ(ctl::load_thinking_blob(*session->store(), "T1", "R0", 0), "why R0");
    // A re-subscription replays the oldest run's final bubble: its marker drops it.
    received.clear();
    const auto before = fs::last_write_time(root / ".plimo/meta/chats/T1.jsonl");
    // R0 is no longer in the cache, so only its mark can tell that this is a replay. The cursor
    // still moves, and R0 does not return to the cache.
    apply("bubble", "R0", {{"done", true}, {"bubble", bubble("R0", true)}});
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(fs::last_write_time(root / ".plimo/meta/chats/T1.jsonl"), before);
    EXPECT_EQ(on_loop([&] { return peer.cursor("T1"); }), seq);
    EXPECT_FALSE(on_loop([&] { return peer.cache().contains("R0"); }));
}

// --- A run's end on an SSH workspace --------------------------------------------------------------

struct ChatControllerSshEndIntegration : ChatControllerLiveTest {
    // A real SSH server for the tests. The workspace below lies in its folder, so the files the
    // session writes over SSH can be looked at directly on disk.
    common::testing::SshdFixture sshd;
    quorv_ai_agent_vyn::mcp_os::SshConnection conn{
        quorv_ai_agent_vyn::mcp_os::SshHost({.host = std::string(common::testing::SshdFixture::ALIAS)})};
    fs::path ws = sshd.dir() / "ws";

    void SetUp() override
    {
        ChatControllerLiveTest::SetUp();
        // The shared connection is opened before a test begins. Commands of the session then
        // travel over it, and a test that counts commands does not count a login among them.
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        fs::create_directories(ws);
    }
    // The path on the disk behind the remote workspace; `rel` begins below .plimo.
    fs::path at(const std::string& rel) const { return ws / ".plimo" / rel; }
};

// Over SSH every write is a trip to the host. The end of a run is therefore kept on this machine
// first and sent as one command, in an order that leaves a usable chat wherever it breaks off:
// bodies, row, state and, last, the removal of the snapshot.
TEST_F(ChatControllerSshEndIntegration, AStreamedRunEndsWithOneCommandCarryingItsWritesInOrder)
{
    auto store = std::make_shared<ctl::RemoteMetaStore>(conn, ws.string());
    auto session = make(store);
    ctl::ChatControllerLivePeer peer(*session);
    on_loop([&] {
        peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"});
        peer.run().hold();
        peer.run().attach("R1");
    });
    // The host says "busy" at the start, so the idle state read at the end must have been written
    // by the run's end.
    ctl::save_task_state({{"busy", true}, {"active_run_id", "R1"}}, "T1", store);
    auto event = [](int seq, bool done) {
        json::object call{{"toolCallId", "c1"}, {"toolName", "Read"}, {"order", 1},
                          {"status", done ? "Завершено" : "Выполняется"},
                          {"args", {{"path", "f"}}}, {"result", {{"preview", "ok"}}}};
        json::object bubble{{"type", "ai"}, {"isDone", done}, {"content", "answer " + std::to_string(seq)},
                            {"toolCalls", json::array{call}}};
        return json::object{{"seq", seq}, {"kind", "bubble"}, {"run_id", "R1"}, {"done", done}, {"bubble", bubble}};
    };
    // The first event leaves a row, a cursor and a snapshot on the host. They have to be complete
    // before the commands are counted, or a late streaming write would count towards the end.
    on_loop([&] { return peer.apply(event(1, false), "T1"); });
    // The streamed row, the cursor and the snapshot settle first.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(at("meta/chats/T1.seq.json")) && fs::exists(at("meta/live-run/T1.json")) &&
               !common::is_running(peer.bubble_disk_task()) && !common::is_running(peer.live_snapshot_task()) &&
               common::testing::slurp(at("meta/chats/T1.jsonl")).find("answer 1") != std::string::npos;
    }));
    const ssh_test::HostCommandsMark before = ssh_test::host_commands_mark(sshd);
    on_loop([&] { return peer.apply(event(2, true), "T1"); });
    // The run's end lands behind the event, kept on this machine first.
    ASSERT_TRUE(eventually([&] {
        // The outbox can vanish between the two questions. The error code makes is_empty report
        // that without throwing.
        std::error_code ec;
        const fs::path outbox = ctl::run_end_outbox_dir(root);
        return !fs::exists(at("meta/live-run/T1.json")) && (!fs::exists(outbox) || fs::is_empty(outbox, ec));
    }));
    std::vector<std::string> writes;
    for (const auto& call : ssh_test::host_commands_since(sshd, before))
        if (call.find("chats/T1.jsonl") != std::string::npos) writes.push_back(call);
    // One command names the transcript. A separate read or a second write would show up as another
    // one.
    ASSERT_EQ(writes.size(), 1u);
    // In that one command: the blob row, then the row, the state and the
    // snapshot's removal (the checks they share come first; each file's last
    // mention is its own write). The cursor goes with its own saver.
    std::vector<std::size_t> order;
    for (const char* file : {"blobs/T1.R1.blobs.jsonl", "chats/T1.jsonl", "chats/T1.state.json", "live-run/T1.json"})
        order.push_back(writes[0].rfind(file));
    // A file that is not mentioned gives npos, the greatest value. In a sorted list it would stand
    // at the back, so looking at the last element is enough to know that all four were found.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos);
    EXPECT_FALSE(fs::exists(at("meta/live-run/T1.json")));

    const ctl::Rows rows = transcript("T1", store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->at("bubble").at("isDone"), true);
    EXPECT_EQ(rows[0]->at("bubble").at("content"), "answer 2");
    EXPECT_TRUE(ctl::load_tool_blob(*store, "T1", "R1", "c1"));
    const json::object state = ctl::load_task_state("T1", store);
    EXPECT_EQ(state.at("busy"), false);
    EXPECT_EQ(state.at("active_run_id"), "");
    // The cursor is not part of that command, so it is waited for by itself.
    EXPECT_TRUE(eventually([&] { return ctl::load_events_seq("T1", store) == 2; }));
}

} // namespace

// A bounded memory of run ids in which the oldest give way. With 64 places and 1000 ids, run-936
// to run-999 are left.
TEST(RunIdDigests, HoldTheNewestIdsUpToTheirBound)
{
    ctl::RunIdDigests held(64);
    for (int i = 0; i < 1000; ++i)
        held.insert("run-" + std::to_string(i));
    EXPECT_EQ(held.size(), 64U);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(held.contains("run-" + std::to_string(i)), i >= 1000 - 64) << i;
    // An id added again while held keeps its place; an erased one is gone
    // at once, and added again it is held anew (never longer than the bound).
    held.insert("run-999");
    // Makes room for one, so inserting it again does not push out another id.
    held.erase("run-990");
    EXPECT_FALSE(held.contains("run-990"));
    held.insert("run-990");
    EXPECT_TRUE(held.contains("run-990"));
    // 64 new ids are a full turn: everything held before is gone, run-999 included, although it
    // was inserted a second time. A repeated insert does not renew an id.
    for (int i = 1000; i < 1000 + 64; ++i)
        held.insert("run-" + std::to_string(i));
    EXPECT_LE(held.size(), 64U);
    EXPECT_FALSE(held.contains("run-999"));
    EXPECT_TRUE(held.contains("run-1063"));
}

// The marks are bounded too, in memory and in the state file. For runs older than that, the
// digests and the stored rows have to answer, or a replay of an old run would show up as new.
TEST_F(ChatControllerLiveTest, TheMarkersOfFinishedRunsStayBoundedAndTheTranscriptAnswersForOlderRuns)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "T1"}); });
    std::int64_t seq = 0;
    auto apply = [&](std::string kind, const std::string& run, json::object fields) {
        fields["seq"] = ++seq;
        fields["kind"] = kind;
        fields["run_id"] = run;
        on_loop([&] { return peer.apply(json::value(fields), "T1"); });
    };
    auto bubble = [](const std::string& run, bool done) {
        return json::object{{"content", "answer of " + run}, {"isDone", done}};
    };
    const int runs = static_cast<int>(ctl::FINALIZED_MARKERS_KEPT) + 20;
    for (int i = 0; i < runs; ++i) {
        const std::string run = "R" + std::to_string(i);
        apply("status", run, {{"busy", true}});
        apply("bubble", run, {{"done", true}, {"bubble", bubble(run, true)}});
        apply("status", run, {{"busy", false}, {"text", "succeeded"}});
    }
    const std::string newest = "R" + std::to_string(runs - 1);
    on_loop([&] {
        // KEPT + 20 runs have finished, so the 20 oldest, R0 to R19, have left the marks.
        EXPECT_EQ(peer.finalized_runs_done().size(), ctl::FINALIZED_MARKERS_KEPT);
        EXPECT_EQ(peer.finalized_marker_ids("T1").size(), ctl::FINALIZED_MARKERS_KEPT);
        EXPECT_FALSE(peer.finalized_runs_done().contains("R0"));
        EXPECT_TRUE(peer.finalized_runs_done().contains(newest));
        // The runs that left the marks are held by digest, within their own bound.
        EXPECT_EQ(session->live().finalized_before_marks().size(), 20U);
        EXPECT_TRUE(session->live().finalized_before_marks().contains("R0"));
        EXPECT_EQ(session->live().finalized_before_marks().limit(), ctl::FINISHED_RUN_DIGESTS_KEPT);
    });
    // The stored copy is bounded the same way.
    const json::object state = ctl::load_task_state("T1", ctl::MetaRoot(session->store()));
    const json::object& stored = state.at("finalized_run_ids").as_object();
    EXPECT_EQ(stored.size(), ctl::FINALIZED_MARKERS_KEPT);
    EXPECT_FALSE(stored.contains("R0"));
    EXPECT_TRUE(stored.contains(newest));

    // A re-subscription replays the oldest runs' final bubbles: their stored
    // rows drop them, also while a send waits for its new run (an old run
    // never takes its place).
    received.clear();
    const fs::path file = root / ".plimo/meta/chats/T1.jsonl";
    const auto before = fs::last_write_time(file);
    apply("bubble", "R0", {{"done", true}, {"bubble", bubble("R0", true)}});
    // Now the session takes the next run it is offered in T1, which is the position in which an
    // old run would do harm. The checks below show that R1 was not taken and that T1 is still
    // waiting.
    on_loop([&] { peer.run().await_in("T1"); });
    apply("bubble", "R1", {{"done", true}, {"bubble", bubble("R1", true)}});
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_EQ(on_loop([&] { return peer.run().active_run(); }), "");
    EXPECT_EQ(on_loop([&] { return peer.run().awaited_chat(); }), "T1");
    // The dropped replays move the cursor all the same, so they are not sent once more.
    EXPECT_EQ(on_loop([&] { return peer.cursor("T1"); }), seq);
    // Nor do they displace the newest runs from the marks.
    const std::string oldest_marked = "R" + std::to_string(runs - static_cast<int>(ctl::FINALIZED_MARKERS_KEPT));
    on_loop([&] {
        EXPECT_FALSE(peer.finalized_runs_done().contains("R0"));
        EXPECT_TRUE(peer.finalized_runs_done().contains(oldest_marked));
        EXPECT_TRUE(peer.finalized_marker_ids("T1").contains(oldest_marked));
    });

    // The awaited run itself, finished before the send's answer named it,
    // still passes and is adopted.
    apply("bubble", "NEW", {{"done", true}, {"bubble", bubble("NEW", true)}});
    const auto shown = messages();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const json::object& m) {
        return m.at("type") == "bubble" && m.at("run_id") == "NEW" && m.at("done") == true;
    }));
    // A new run that is over before the answer to its send arrives is told from an old one by
    // having no mark, no digest and no stored row.
    EXPECT_TRUE(on_loop([&] { return peer.finalized_runs_done().contains("NEW"); }));
}

// One session can see runs of several chats. A marker filed under the wrong chat would take a
// place from that chat's own runs and would be missing where the replay arrives.
TEST_F(ChatControllerLiveTest, AChatsStoredMarkersNameOnlyItsOwnRuns)
{
    auto session = make();
    ctl::ChatControllerLivePeer peer{*session};
    on_loop([&] { peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "A"}); });
    std::int64_t seq = 0;
    // Runs finished in turn in two chats of the one session; an event that
    // names no chat is the session's chat's.
    struct Case {
        std::string run, chat, owner;
    };
    // The chats alternate, so markers filed by "the last chat" instead of the event's own would be
    // noticed. a3 names no chat and belongs to A, the chat in the session's state.
    const std::vector<Case> cases{{"a1", "A", "A"}, {"b1", "B", "B"}, {"a2", "A", "A"},
                                  {"b2", "B", "B"}, {"a3", "", "A"},  {"b3", "B", "B"}};
    for (const Case& c : cases) {
        // The three events of a complete run: start, final bubble and end. `fields` is a copy in
        // each pass, so seq and run can be added without touching the list.
        for (json::object fields : {json::object{{"kind", "status"}, {"busy", true}},
                                    json::object{{"kind", "bubble"},
                                                 {"done", true},
                                                 {"bubble", {{"content", "answer of " + c.run}, {"isDone", true}}}},
                                    json::object{{"kind", "status"}, {"busy", false}, {"text", "succeeded"}}}) {
            fields["seq"] = ++seq;
            fields["run_id"] = c.run;
            on_loop([&] { return peer.apply(json::value(fields), c.chat); });
        }
    }
    const std::map<std::string, std::set<std::string>> own{{"A", {"a1", "a2", "a3"}}, {"B", {"b1", "b2", "b3"}}};
    for (const auto& [chat, runs] : own) {
        EXPECT_EQ(on_loop([&] { return session->live().finalized_marker_ids(chat); }), runs) << chat;
        const json::object state = ctl::load_task_state(chat, ctl::MetaRoot(session->store()));
        std::set<std::string> stored;
        for (const auto& entry : state.at("finalized_run_ids").as_object())
            stored.insert(std::string(entry.key()));
        EXPECT_EQ(stored, runs) << chat;
    }
    // A run that streams again leaves its own chat's markers, and the other
    // chat's stored ones stay as they were.
    on_loop([&] {
        return peer.apply(json::value{{"kind", "status"}, {"busy", true}, {"seq", ++seq}, {"run_id", "b2"}}, "B");
    });
    on_loop([&] {
        // An unfinished bubble after a busy status shows that b2 is streaming again. It leaves the
        // markers, since otherwise its next final bubble would be dropped as a replay.
        return peer.apply(json::value{{"kind", "bubble"},
                                      {"seq", ++seq},
                                      {"run_id", "b2"},
                                      {"bubble", {{"content", "more"}, {"isDone", false}}}},
                          "B");
    });
    EXPECT_EQ(on_loop([&] { return session->live().finalized_marker_ids("B"); }), (std::set<std::string>{"b1", "b3"}));
    EXPECT_EQ(on_loop([&] { return session->live().finalized_marker_ids("A"); }), own.at("A"));
    // The stored copy in B has changed as well, while A still has its three.
    EXPECT_FALSE(ctl::load_task_state("B", ctl::MetaRoot(session->store())).at("finalized_run_ids").as_object().contains("b2"));
    EXPECT_EQ(ctl::load_task_state("A", ctl::MetaRoot(session->store())).at("finalized_run_ids").as_object().size(), 3U);
}

TEST(ChatRunMarkers, EachChatKeepsItsNewestAndTheChatMarkedLongestAgoGoesFirst)
{
    // Three ids per chat, two chats.
    ctl::ChatRunMarkers markers(3, 2);
    for (const char* id : {"r1", "r2", "r3", "r4"})
        EXPECT_TRUE(markers.insert("A", id));
    // False for an id that is already held; the return value tells the caller whether anything
    // changed.
    EXPECT_FALSE(markers.insert("A", "r4"));
    EXPECT_EQ(markers.ids("A"), (std::set<std::string>{"r2", "r3", "r4"}));
    EXPECT_TRUE(markers.insert("B", "r2"));  // the same id in another chat is that chat's own
    // Removes the id from every chat that has it and names those chats, so the caller knows whose
    // stored copy has to be written again.
    EXPECT_EQ(markers.erase("r2"), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(markers.ids("B").empty());
    EXPECT_TRUE(markers.erase("none").empty());
    // A third chat drops the one marked longest ago (B), not the newest (A).
    (void)markers.insert("A", "r5");
    (void)markers.insert("C", "c1");
    EXPECT_EQ(markers.chats(), 2U);
    EXPECT_TRUE(markers.ids("B").empty());
    // r1 went when r4 came and r2 was erased, so r5 found a free place and pushed nothing out.
    EXPECT_EQ(markers.ids("A"), (std::set<std::string>{"r3", "r4", "r5"}));
    EXPECT_TRUE(markers.contains("C", "c1"));
    EXPECT_FALSE(markers.contains("A", "c1"));
}
