// The chat session's memo of display-ready histories, the warm-up of recent
// chats, the history message and the Load-Older pager, on real transcripts
// (a generated giant one among them) and, for an unreachable workspace,
// through the SSH store of a throwaway sshd.
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the session's history fields for the tests.
struct ChatControllerHistoryMemoPeer {
    // Borrowed, not owned. The tests build a Peer as a temporary over a live session, Peer{*s}, so
    // nothing here may outlast the controller it refers to.
    ChatController& c;

    // Gives write access to the controller's state. Assigning task_id through it is how the tests
    // switch the shown chat, with none of the other work a real switch might bring.
    StateSlot state() { return {c}; }
    const Rows& history_older() { return c.history().history_older(); }
    const std::optional<std::int64_t>& older_byte_cursor() { return c.history().older_byte_cursor(); }
    const std::vector<std::int64_t>& older_offsets() { return c.history().older_offsets(); }
    std::int64_t older_end_idx() { return c.history().older_end_idx(); }
    // May be null when no warm-up has been launched, so callers test it before waiting on it.
    // Comparing two returned pointers tells whether a new run was started.
    common::TaskPtr warm_task() { return c.history().warm_task(); }
    double warm_last_ts() { return c.history().warm_last_ts(); }
    std::vector<std::string> memo_ids() { return c.history().memo_task_ids(); }
    std::optional<Rows> peek_memo(std::string_view tid) { return c.history().peek_sanitized_memo(tid); }
    // Puts an entry straight into the memo under a signature the test makes up. That lets a test
    // claim a 16 MiB transcript without writing one.
    void store_memo(std::string_view tid, Rows items, StatPair sig)
    {
        c.history().store_sanitized_memo(tid, std::move(items), sig);
    }
    std::string active_tid() { return c.history().active_tid(); }
    int local_ui_schema_version() { return c.history().local_ui_schema_version(); }
    std::size_t schema_versions() { return c.history().schema_version_by_tid().size(); }
    std::int64_t fast_tail_bytes() { return c.history().fast_tail_bytes(); }
    // Static, so that the awaitable depends on the controller and not on a short-lived Peer. The
    // id is taken by value and moved on, since a coroutine may still need it after the caller's
    // string is gone.
    static boost::asio::awaitable<Rows> peek_async(ChatController& c, std::string tid)
    {
        return c.history().peek_local_history_async(std::move(tid));
    }
    void maybe_warm() { c.history().maybe_warm_chats(); }
    // Returns whether the pager accepted the set-up. It is false when tid is not the chat the
    // session shows at that moment.
    bool setup(std::string tid, StatPair sig, std::int64_t boundary, std::vector<std::int64_t> offsets)
    {
        return c.history().reset_older_pager(
            History::OlderPagerSetup{std::move(tid), sig, boundary, std::move(offsets)});
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::slurp;
using common::testing::spit;
using control_test::RecordingStore;
using Peer = ctl::ChatControllerHistoryMemoPeer;
using namespace std::chrono_literals;

// The time stamp is a constant, so equal arguments give equal bytes. Callers join these lines with
// no separator and so rely on serialise_row ending each one with a newline.
std::string user_line(const std::string& id, const std::string& text = "question")
{
    return ctl::serialise_row({{"id", id}, {"kind", "user"}, {"text", text}, {"ts", "2026-01-01T00:00:00+00:00"}});
}

// The run id, not the row id, is what keys_of later reports for a bubble. The pad sets the length
// of the content and with it the bytes each turn takes in the file.
std::string bubble_line(const std::string& run, std::int64_t seq, std::size_t pad = 40)
{
    return ctl::serialise_row({{"id", "bubble-" + run}, {"kind", "bubble"}, {"run_id", run}, {"seq", seq},
                               {"ts", "2026-01-01T00:00:00+00:00"},
                               {"bubble", json::object{{"content", std::string(pad, 'b')}, {"isDone", true}}}});
}

// Turns <p>u-<n> / <p>run-<n> for n in [from, to).
std::string turns_text(int from, int to, const std::string& p = {}, std::size_t pad = 40)
{
    // Each turn is a user line followed by its bubble line, and n also serves as the bubble's seq.
    // The prefix p keeps the ids of two chats apart, so a row that strays into the wrong chat
    // shows up in a comparison of keys.
    std::string out;
    for (int n = from; n < to; ++n)
        out += user_line(p + "u-" + std::to_string(n)) + bubble_line(p + "run-" + std::to_string(n), n, pad);
    return out;
}

// The display keys of turns [from, to).
std::vector<std::string> turn_keys(int from, int to, const std::string& p = {})
{
    // Must mirror turns_text: the same range and prefix have to name the same rows in the same
    // order, because the tests compare the two directly.
    std::vector<std::string> out;
    for (int n = from; n < to; ++n) {
        out.push_back("u:" + p + "u-" + std::to_string(n));
        out.push_back("r:" + p + "run-" + std::to_string(n));
    }
    return out;
}

// The user ids and the run ids of display rows, in order ("u:<id>", "r:<run>").
std::vector<std::string> keys_of(const json::array& items)
{
    // Rows of other kinds, such as status rows, are left out without a trace, so equal keys do not
    // prove that the row counts are equal. A user row without an id, or a bubble without a run_id,
    // throws from at().
    std::vector<std::string> out;
    for (const auto& v : items) {
        const auto& o = v.as_object();
        if (o.at("kind").as_string() == "user")
            out.push_back("u:" + std::string(o.at("id").as_string()));
        else if (o.at("kind").as_string() == "bubble")
            out.push_back("r:" + std::string(o.at("run_id").as_string()));
    }
    return out;
}

// Copies the rows into a JSON array so that session rows and message items go through the same key
// rules.
std::vector<std::string> keys_of(const ctl::Rows& rows)
{
    json::array a;
    for (const auto& r : rows)
        a.emplace_back(*r);
    return keys_of(a);
}

// Fixture for the local-store tests. Its helpers run session work on the event loop and hand the
// result back to the test thread, so a test reads as a plain sequence of calls. The clock stands
// still unless a test advances it, which makes the once-a-minute rule testable without waiting.
struct HistoryMemoTest : ctl::testing::SessionHarness {
    // Frozen unless advanced.
    common::ScaledClock& frozen = lasting_clock(1e-12);

    void TearDown() override
    {
        // The sessions go before the base clean-up, and the lambda names the background warm-up
        // each of them may still have. The base TearDown has to be called by hand because this
        // override replaces it.
        drop_sessions_after([](ctl::ChatController& s) { return Peer{s}.warm_task(); });
        NoActiveChat::TearDown();
    }

    // A session without a sink, bound to chat `tid`.
    std::shared_ptr<ctl::ChatController> make(ctl::MetaStorePtr store = nullptr, std::string tid = "T",
                                              std::optional<fs::path> session_root = std::nullopt)
    {
        // The root is the fixture's unless the caller gives another, which is how a test gets a
        // second workspace. The session is also kept in the sessions list, so it stays alive until
        // TearDown even if the test drops its own pointer.
        ctl::ChatControllerOptions o = session_options(&frozen, std::move(store));
        o.root = session_root ? *session_root : root;
        auto s = ctl::ChatController::create(std::move(o));
        bind_state(*s, std::move(tid));
        sessions.push_back(s);
        return s;
    }

    // Covers the fixture's root only. A test with a session in another workspace writes its file
    // by its own path.
    fs::path chat(std::string_view tid) const { return root / ".plimo/meta/chats" / (std::string(tid) + ".jsonl"); }
    void write_chat(std::string_view tid, const std::string& text)
    {
        fs::create_directories(chat(tid).parent_path());
        spit(chat(tid), text);
    }
    void append_chat(std::string_view tid, const std::string& text)
    {
        // The stream is closed on return, so the longer file is on disk before the caller's next
        // step. Binary mode keeps the newline bytes as given, which matters where byte offsets are
        // compared.
        std::ofstream out(chat(tid), std::ios::binary | std::ios::app);
        out << text;
    }

    ctl::Rows peek(const std::shared_ptr<ctl::ChatController>& s, std::string tid)
    {
        // Session and id are captured by value, so the coroutine owns what it uses across its
        // suspension. The call returns rows, so the test thread waits here until the read is over.
        return on_loop([s, tid]() -> asio::awaitable<ctl::Rows> {
            ctl::Rows rows = co_await Peer::peek_async(*s, tid);
            co_return rows;
        });
    }

    json::object older(const std::shared_ptr<ctl::ChatController>& s, std::size_t limit = ctl::OLDER_HISTORY_PAGE)
    {
        // The answer has the fields items, has_more, hidden_count and task_id, and taking a page
        // moves the pager on. Two calls in a row therefore give two different pages unless the
        // read fails or nothing is left.
        return on_loop([s, limit]() -> asio::awaitable<json::object> {
            json::object msg = co_await s->take_older_history(limit);
            co_return msg;
        });
    }

    json::object envelope(const std::shared_ptr<ctl::ChatController>& s, const ctl::Rows& items)
    {
        // Capturing items by reference is fine because the call gives back the finished message
        // before this function returns.
        return on_loop([s, &items] { return s->history_envelope(items); });
    }

    // The set-up the fast tail paint makes for a transcript larger than
    // `window` bytes: its tail read, the user-turn scan and the pager, then
    // the paint's envelope.
    json::object paint_tail(const std::shared_ptr<ctl::ChatController>& s, const std::string& tid,
                            std::int64_t window = 4194304)
    {
        ctl::MetaStorePtr store = s->store();
        // One signature is taken before any content is read and is then used for the tail read,
        // the scan and the pager, so all three speak of the same state of the file. The optional
        // is dereferenced unchecked: the transcript must exist.
        const ctl::StatPair sig = *store->stat(ctl::transcript_rel(tid));
        ctl::TailWindow tail = ctl::load_transcript_tail(tid, store, {.max_bytes = window, .stat = sig});
        EXPECT_TRUE(tail.truncated);
        std::vector<std::int64_t> offsets = ctl::scan_transcript_user_offsets(tid, store, sig);
        ctl::Rows items = ctl::sanitize_local_transcript(tail.rows);
        // The set-up must come before the envelope. An envelope built without one counts as a full
        // paint and drops the disk pager, as the test of a full paint over a tail paint shows.
        // Both steps run in one call on the loop, so nothing else on it comes between them.
        return on_loop([&] {
            // The boundary is the first user turn in the tail. Only turns before it are left to
            // the disk pager: with 60 turns in the file and 12 in the tail, 48 offsets remain.
            EXPECT_TRUE(Peer{*s}.setup(tid, sig, tail.first_user_start, offsets));
            return s->history_envelope(items);
        });
    }
};

} // namespace

namespace {

// --- Current chat ------------------------------------------------------------------------

TEST_F(HistoryMemoTest, TheCurrentChatIsTheStatesElseTheStoresActiveOne)
{
    auto s = make(nullptr, "T");
    EXPECT_EQ(Peer{*s}.local_ui_schema_version(), 0);
    EXPECT_EQ(Peer{*s}.schema_versions(), 0u);
    EXPECT_EQ(Peer{*s}.fast_tail_bytes(), 4194304);
    ctl::set_active_task_id("bound");
    EXPECT_EQ(on_loop([&] { return Peer{*s}.active_tid(); }), "T");
    // With the state's id empty, the answer falls back to the process-wide active id, here
    // "bound". Once that is cleared too, the result is an empty string and not an error.
    Peer{*s}.state()->task_id = "";
    EXPECT_EQ(on_loop([&] { return Peer{*s}.active_tid(); }), "bound");
    ctl::set_active_task_id("");
    EXPECT_EQ(on_loop([&] { return Peer{*s}.active_tid(); }), "");
}

// --- Memo ------------------------------------------------------------------------------------

TEST_F(HistoryMemoTest, RepeatedReadOfAnUnchangedChatCostsOneStatAndNoParse)
{
    // At 10 MiB the file costs real parsing work yet stays under the 16 MiB limit for memo
    // entries, so it must be kept.
    bench_transcript::write_transcript(chat("big"), 10 * 1024 * 1024);
    auto rec = std::make_shared<RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    auto s = make(rec, "big");
    ctl::Rows first = peek(s, "big");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(ctl::get_active_task_id(), "big");

    // The counters are cleared after the first read, so the checks below see the cost of the
    // second one alone.
    rec->calls = 0;
    rec->content_reads = 0;
    ctl::Rows second = peek(s, "big");
    // The single call is the stat that compares the file's signature with the remembered one.
    // Without it a changed file could not be noticed.
    EXPECT_EQ(rec->calls.load(), 1);
    EXPECT_EQ(rec->content_reads.load(), 0);
    ASSERT_EQ(second.size(), first.size());
    // The same pointer, not merely an equal row: the memo hands out the rows it holds and does not
    // build them again.
    EXPECT_EQ(second.front().get(), first.front().get());

    // A touched transcript misses and gives its new rows.
    append_chat("big", user_line("late"));
    rec->content_reads = 0;
    ctl::Rows third = peek(s, "big");
    EXPECT_GT(rec->content_reads.load(), 0);
    EXPECT_EQ(keys_of(third).back(), "u:late");
}

TEST_F(HistoryMemoTest, AWriteAroundTheReadNeverPairsOldRowsWithTheNewSignature)
{
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "write before the read" : "write after the read");
        const std::string tid = before ? "w1" : "w2";
        write_chat(tid, turns_text(0, 3));
        auto rec = std::make_shared<RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
        auto s = make(rec, tid);
        std::atomic<bool> written{false};
        // Runs inside the store's read, on either side of the content being fetched. In the second
        // case the fetched rows lack the late one. Were they remembered under the longer file's
        // signature, the next peek would hit the memo and the late row would stay missing.
        auto write = [&](std::string_view rel) {
            // The exchange lets the append happen once only; otherwise the second peek would grow
            // the file again. The check of the id ignores reads of other files.
            if (rel.find(tid) != std::string_view::npos && !written.exchange(true))
                append_chat(tid, user_line("late"));
        };
        (before ? rec->before_lines : rec->after_lines) = write;
        (void)peek(s, tid);
        ASSERT_TRUE(written.load());
        ctl::Rows again = peek(s, tid);
        EXPECT_EQ(keys_of(again).back(), "u:late");
    }
}

TEST_F(HistoryMemoTest, NoResultDependsOnTheProcessWideBinding)
{
    // Two workspaces whose sessions read at once from several threads while
    // each read rebinds the active chat and store.
    const fs::path other = tmp.path() / "other";
    fs::create_directories(other / ".plimo/meta/chats");
    spit(other / ".plimo/meta/chats/b.jsonl", turns_text(0, 4, "b-"));
    write_chat("a", turns_text(0, 3, "a-"));
    auto a = make(nullptr, "a");
    auto b = make(nullptr, "b", other);
    // The threads only count mismatches, and the test thread checks the total after both joins.
    // The chats differ in prefix and in length, 3 turns against 4, so rows from the wrong
    // workspace cannot pass as right.
    std::atomic<int> wrong{0};
    auto reader = [&](const std::shared_ptr<ctl::ChatController>& s, std::vector<std::string> want, std::string tid) {
        for (int i = 0; i < 40; ++i) {
            if (keys_of(s->peek_local_history(tid)) != want)
                ++wrong;
        }
    };
    std::thread ta(reader, a, turn_keys(0, 3, "a-"), "a");
    std::thread tb(reader, b, turn_keys(0, 4, "b-"), "b");
    ta.join();
    tb.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HistoryMemoTest, TheMemoKeepsEightChatsAndEvictsTheLeastRecent)
{
    auto s = make(nullptr, "T");
    for (int i = 1; i <= 9; ++i)
        write_chat("c" + std::to_string(i), turns_text(0, 2));
    for (int i = 1; i <= 8; ++i)
        (void)peek(s, "c" + std::to_string(i));
    (void)peek(s, "c1");  // a hit: now the most recent
    (void)peek(s, "c9");
    // The ids are listed from least to most recently used. After c1 to c8 fill the memo, the hit
    // on c1 moves it behind c8, so c2 is the oldest when c9 arrives and is the one dropped.
    EXPECT_EQ(Peer{*s}.memo_ids(), (std::vector<std::string>{"c3", "c4", "c5", "c6", "c7", "c8", "c1", "c9"}));

    // Six entries of 16 MiB fill the byte budget exactly; a seventh evicts.
    auto t = make(nullptr, "T");
    // The second number is the file size, and the memo charges an entry by it, not by its rows.
    // That is why empty row lists can fill the budget.
    const ctl::StatPair full{1, ctl::SANITIZED_MEMO_MAX_FILE_BYTES};
    on_loop([&] {
        for (int i = 0; i < 7; ++i)
            Peer{*t}.store_memo("m" + std::to_string(i), {}, full);
        // An entry with an empty id is ignored. If it were stored, it would push out m1 as the
        // next oldest.
        Peer{*t}.store_memo("", {}, full);
    });
    // Seven entries are still below the limit of eight chats, so it is the byte budget alone that
    // drops m0.
    EXPECT_EQ(Peer{*t}.memo_ids(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6"}));
    EXPECT_FALSE(on_loop([&] { return Peer{*t}.peek_memo(""); }).has_value());
}

TEST_F(HistoryMemoTest, TranscriptsOverSixteenMebibytesAreNeverKept)
{
    struct Case {
        const char* tid;
        std::int64_t size;
        bool kept;
    };
    const Case cases[] = {{"exact", ctl::SANITIZED_MEMO_MAX_FILE_BYTES, true},
                          {"over", ctl::SANITIZED_MEMO_MAX_FILE_BYTES + 1, false}};
    auto rec = std::make_shared<RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    auto s = make(rec, "T");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tid);
        std::string text = turns_text(0, 2);
        // Fills the file up with one line of spaces, which yields no row. The 1 taken off makes
        // room for the final newline, so text, spaces and newline add up to exactly the wanted
        // size.
        text += std::string(static_cast<std::size_t>(c.size) - text.size() - 1, ' ') + "\n";
        write_chat(c.tid, text);
        ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(chat(c.tid))), c.size);
        (void)peek(s, c.tid);
        rec->content_reads = 0;
        EXPECT_EQ(keys_of(peek(s, c.tid)), turn_keys(0, 2));
        // The counter was cleared after a first peek, so zero content reads means the second peek
        // came from the memo. The rows must be right either way: a file one byte over the limit is
        // still read, just not remembered.
        EXPECT_EQ(rec->content_reads.load() == 0, c.kept);
    }
    EXPECT_EQ(Peer{*s}.memo_ids(), std::vector<std::string>{"exact"});
}

TEST_F(HistoryMemoTest, WarmUpLoadsAtMostSixOtherChatsAtMostOnceAMinute)
{
    // The chat being shown is a candidate the warm-up must pass over; T is absent from the memo in
    // both checks below.
    write_chat("T", turns_text(0, 2));
    for (int i = 0; i < 8; ++i)
        write_chat("w" + std::to_string(i), turns_text(0, 2));
    write_chat("empty", "");
    auto s = make(nullptr, "T");
    auto wait_warm = [&] {
        on_loop([&]() -> asio::awaitable<void> {
            // Takes its own copy of the task pointer, so the task stays alive for the whole wait
            // even if the session replaces it.
            common::TaskPtr task = Peer{*s}.warm_task();
            if (task)
                co_await task->wait();
        });
    };
    on_loop([&] { Peer{*s}.maybe_warm(); });
    common::TaskPtr first = Peer{*s}.warm_task();
    ASSERT_TRUE(first);
    wait_warm();
    EXPECT_EQ(Peer{*s}.memo_ids(), (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5"}));

    // Within the minute nothing launches and the stamp stays.
    const double stamp = Peer{*s}.warm_last_ts();
    // The clock is frozen, so this call falls at the same instant as the first and is refused. The
    // task pointer must be the old one, not a new task that happens to do nothing.
    on_loop([&] { Peer{*s}.maybe_warm(); });
    EXPECT_EQ(Peer{*s}.warm_task(), first);
    EXPECT_EQ(Peer{*s}.warm_last_ts(), stamp);

    // A minute later the next run skips the warm chats and loads the rest.
    frozen.advance(61s);
    on_loop([&] { Peer{*s}.maybe_warm(); });
    EXPECT_NE(Peer{*s}.warm_task(), first);
    wait_warm();
    // Only w6 and w7 are added, and the first six keep their places in the order. The eight chats
    // now fill the memo exactly, so none is evicted, and the chat with an empty transcript does
    // not appear.
    EXPECT_EQ(Peer{*s}.memo_ids(),
              (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}));
}

TEST_F(HistoryMemoTest, BadTranscriptsAreSkippedOrRefused)
{
    auto s = make(nullptr, "T");
    // Lines that are not JSON are skipped.
    write_chat("broken", user_line("u-0") + "{not json\n" + bubble_line("run-0", 0) + "garbage\n");
    EXPECT_EQ(keys_of(peek(s, "broken")), turn_keys(0, 1));
    // A transcript that is a directory reads as an empty history.
    fs::create_directories(chat("dir"));
    EXPECT_TRUE(peek(s, "dir").empty());
    // An id that is no file name is refused before any read.
    EXPECT_THROW((void)peek(s, "../../x"), common::UnsafeIdError);
    // A seq that is no number fails the clean-up, and nothing is kept.
    write_chat("seq", user_line("u-0") +
                          ctl::serialise_row({{"id", "a"}, {"kind", "assistant"}, {"run_id", "r"}, {"seq", "many"},
                                              {"text", "x"}}) +
                          ctl::serialise_row({{"id", "b"}, {"kind", "assistant"}, {"run_id", "r"}, {"seq", 2},
                                              {"text", "y"}}));
    EXPECT_THROW((void)peek(s, "seq"), ctl::TranscriptRowError);
    // Only the readable chat is remembered. The directory's empty result is not kept either, so it
    // cannot stand in for a real history later.
    EXPECT_EQ(Peer{*s}.memo_ids(), std::vector<std::string>{"broken"});
}

TEST(HistoryMemoIntegration, WithTheHostDownThePeekReturnsNothing)
{
    // Needs no fixture, since it brings its own loop, pool and clock. They are declared before the
    // session and so outlive it.
    common::testing::SshdFixture sshd;
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(common::testing::SshdFixture::ALIAS)})};
    const fs::path ws = sshd.dir() / "ws";
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    fs::create_directories(ws);
    auto store = std::make_shared<ctl::RemoteMetaStore>(conn, ws.string());
    ctl::append_transcript_item({{"id", "u-0"}, {"kind", "user"}, {"text", "q"}}, "t1", store);
    // The active chat and store are process-wide, so they are cleared here and again at the end.
    // The session then has to find its chat through its own options, and later tests start clean.
    ctl::set_active_task_id("");
    ctl::reset_active_meta_store();

    common::ScaledClock clock;
    common::EventLoop loop;
    common::WorkerPool pool{1};
    loop.start();
    ctl::ChatControllerOptions o;
    o.root = ws;
    o.meta_store = store;
    o.executor = loop.executor();
    o.pool = &pool;
    o.clock = &clock;
    auto s = ctl::ChatController::create(std::move(o));
    auto peek = [&] {
        return common::run_blocking_on_loop(loop, [s]() -> asio::awaitable<ctl::Rows> {
            ctl::Rows rows = co_await Peer::peek_async(*s, "t1");
            co_return rows;
        });
    };
    // Proves that the remote read works while the connection is up, so the empty result below can
    // only come from the stopped master.
    EXPECT_EQ(peek().size(), 1u);
    sshd.stop_master(conn.host_cfg().control_socket());
    ctl::Rows down;
    EXPECT_NO_THROW(down = peek());
    // The chat was read successfully a moment ago, yet the answer is empty and not the earlier
    // rows: with no host there is nothing to check them against.
    EXPECT_TRUE(down.empty());
    // The test's pointer is released on the loop thread while the loop is still running, not later
    // from the test thread as the locals are destroyed.
    common::run_blocking_on_loop(loop, [&s] { s.reset(); });
    ctl::set_active_task_id("");
    ctl::reset_active_meta_store();
}

} // namespace

namespace {

// --- History message and the in-memory pager ----------------------------------------------

ctl::RowPtr chat_row(char kind, int n)
{
    // One letter stands for one row: u for a user row, b for a bubble, and any other letter for a
    // status row.
    if (kind == 'u')
        return ctl::make_row({{"id", "u-" + std::to_string(n)}, {"kind", "user"}, {"text", "q"}});
    if (kind == 'b')
        return ctl::make_row({{"id", "b-" + std::to_string(n)}, {"kind", "bubble"}, {"run_id", "run-" + std::to_string(n)},
                              {"bubble", json::object{{"content", "a"}}}});
    return ctl::make_row({{"id", "s-" + std::to_string(n)}, {"kind", "status"}, {"text", "running"}});
}

ctl::Rows pattern_rows(std::string_view pattern)
{
    // The position in the pattern becomes the row's number, so the ids in one pattern are unique.
    ctl::Rows out;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        out.push_back(chat_row(pattern[i], static_cast<int>(i)));
    return out;
}

TEST_F(HistoryMemoTest, ASmallHistoryPaintsWholeWithoutOlderRows)
{
    auto s = make(nullptr, "T");
    // The pattern has 15 rows: 6 user rows, 6 bubbles and 3 status rows. The message carries 12
    // items, so the status rows are not painted, and they are not counted as hidden either.
    json::object msg = envelope(s, pattern_rows("ubsubsububsubub"));
    EXPECT_EQ(msg.at("type").as_string(), "history");
    EXPECT_EQ(msg.at("items").as_array().size(), 12u);
    EXPECT_FALSE(msg.at("has_more").as_bool());
    EXPECT_EQ(msg.at("hidden_count").as_int64(), 0);
    EXPECT_EQ(msg.at("task_id").as_string(), "T");
    EXPECT_TRUE(Peer{*s}.history_older().empty());
    json::object page = older(s);
    EXPECT_TRUE(page.at("items").as_array().empty());
    EXPECT_FALSE(page.at("has_more").as_bool());
}

TEST_F(HistoryMemoTest, InMemoryPagesStartAtAUserRow)
{
    struct Case {
        const char* name;
        std::string older;
        std::size_t page;
        std::int64_t hidden;
    };
    const std::string tail20(20, 'b');
    // A page takes the newest 20 rows and then reaches back to a user row, so that no page starts
    // in the middle of a turn. In the second case 25 rows are waiting: the cut falls on index 5, a
    // bubble, and moves back to the user row at index 3, giving 22 rows and leaving 3. In the
    // third it moves from index 5 to 0 and takes all 25.
    const Case cases[] = {
        {"exactly a page", "u" + std::string(19, 'b'), 20, 0},
        {"back to the user row before", "bbbubb" + std::string(19, 'b'), 22, 3},
        {"no user row in reach", "u" + std::string(24, 'b'), 25, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make(nullptr, "T");
        // The paint keeps everything before its window in memory.
        ctl::Rows items = pattern_rows(c.older + "ubububububub");
        json::object msg = envelope(s, items);
        // The pairs after the older part are what the window shows, so exactly the older part is
        // hidden.
        EXPECT_EQ(msg.at("hidden_count").as_int64(), static_cast<std::int64_t>(c.older.size()));
        EXPECT_TRUE(msg.at("has_more").as_bool());
        json::object page = older(s);
        EXPECT_EQ(page.at("items").as_array().size(), c.page);
        EXPECT_EQ(page.at("hidden_count").as_int64(), c.hidden);
        EXPECT_EQ(page.at("has_more").as_bool(), c.hidden > 0);
        EXPECT_EQ(page.at("task_id").as_string(), "T");
    }
}

// --- Disk pager ------------------------------------------------------------------------------

// Pages Load-Older to its end (bounded); checks on every page that the counts
// agree and returns the keys of all pages, oldest first, with the number of
// pages.
struct Paged {
    std::vector<std::string> keys;
    int pages = 0;
};

Paged page_all(HistoryMemoTest& t, const std::shared_ptr<ctl::ChatController>& s, std::int64_t hidden,
               std::size_t limit = ctl::OLDER_HISTORY_PAGE)
{
    // The caller passes the hidden count it last saw, and each page has to bring it down.
    Paged out;
    for (int guard = 0; guard < 100000; ++guard) {
        json::object page = t.older(s, limit);
        const std::int64_t left = page.at("hidden_count").as_int64();
        EXPECT_EQ(page.at("has_more").as_bool(), left > 0);
        // Strictly less, so a pager that hands out the same page twice fails here at once. The
        // bounded loop keeps such a fault from hanging the test.
        EXPECT_LT(left, hidden);
        hidden = left;
        std::vector<std::string> keys = keys_of(page.at("items").as_array());
        EXPECT_FALSE(keys.empty());
        // Pages arrive newest first while the rows within a page run oldest first, so each new
        // page goes in front of what has been gathered.
        keys.insert(keys.end(), out.keys.begin(), out.keys.end());
        out.keys = std::move(keys);
        ++out.pages;
        if (!page.at("has_more").as_bool())
            break;
    }
    // One more request after the end must give an empty page and not start over.
    json::object after = t.older(s, limit);
    EXPECT_TRUE(after.at("items").as_array().empty());
    EXPECT_FALSE(after.at("has_more").as_bool());
    return out;
}

// The keys of the "history" message followed by nothing: what is painted.
std::vector<std::string> painted(const json::object& msg)
{
    return keys_of(msg.at("items").as_array());
}

TEST_F(HistoryMemoTest, DiskPagesJoinWithoutGapOrOverlapDownToTheFirstRow)
{
    write_chat("T", turns_text(0, 60));
    auto s = make(nullptr, "T");
    // 12 turns in the tail: the window shows the newest 6, the older 6 stay
    // in memory, 48 turns wait on disk.
    json::object msg = paint_tail(s, "T", 4000);
    EXPECT_EQ(painted(msg), turn_keys(54, 60));
    // The count mixes two units: 12 rows for the 6 turns held in memory, plus 48 turns on disk,
    // which are counted as turns because their rows have not been read.
    EXPECT_EQ(msg.at("hidden_count").as_int64(), 12 + 48);
    EXPECT_EQ(Peer{*s}.older_offsets().size(), 48u);
    Paged all = page_all(*this, s, 60);
    EXPECT_EQ(all.keys, turn_keys(0, 54));
    EXPECT_EQ(all.pages, 4);  // memory, then turns 28-47, 8-27, 0-7
    // Reaching the first turn clears the cursor, so a finished pager looks the same as one that
    // was never set up.
    EXPECT_FALSE(Peer{*s}.older_byte_cursor().has_value());
}

TEST_F(HistoryMemoTest, AFailedPageReadOffersTheSamePageAgain)
{
    write_chat("T", turns_text(0, 60));
    auto rec = std::make_shared<RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    auto s = make(rec, "T");
    (void)paint_tail(s, "T", 4000);
    (void)older(s);  // the rows kept in memory
    // Atomic because the hook that reads it runs within the store's read, which need not be on the
    // thread that sets it. The hook is installed after the paint and the memory page, so only disk
    // pages fail.
    std::atomic<bool> fail{true};
    rec->before_lines = [&](std::string_view) {
        if (fail.load())
            throw std::system_error(EIO, std::generic_category(), "read failed");
    };
    // Tried twice to show that a failure leaves the pager where it was. The page is empty, but
    // has_more stays true and the count stays at 48, so the client can ask again.
    for (int i = 0; i < 2; ++i) {
        json::object page = older(s);
        EXPECT_TRUE(page.at("items").as_array().empty());
        EXPECT_TRUE(page.at("has_more").as_bool());
        EXPECT_EQ(page.at("hidden_count").as_int64(), 48);
    }
    fail = false;
    json::object page = older(s);
    EXPECT_EQ(keys_of(page.at("items").as_array()), turn_keys(28, 48));
    // One page takes 20 turns off the 48 that were waiting.
    EXPECT_EQ(page.at("hidden_count").as_int64(), 28);
}

TEST_F(HistoryMemoTest, SwitchingChatsNeverPagesTheOtherChatsRows)
{
    write_chat("A", turns_text(0, 60, "a-"));
    write_chat("B", turns_text(0, 60, "b-"));
    auto rec = std::make_shared<RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    auto s = make(rec, "A");
    (void)paint_tail(s, "A", 4000);
    (void)older(s);

    // Shown B: A's pager is dropped, and a late set-up of A is ignored.
    Peer{*s}.state()->task_id = "B";
    // The check happens when a page is asked for: the pager belongs to A, the shown chat is now B,
    // so the page is empty and carries B's id.
    json::object page = older(s);
    EXPECT_TRUE(page.at("items").as_array().empty());
    EXPECT_FALSE(page.at("has_more").as_bool());
    EXPECT_EQ(page.at("task_id").as_string(), "B");
    // The numbers are made up and do not matter, because the set-up is refused for its chat id. A
    // paint of A that finishes late thus cannot install A's offsets under B.
    EXPECT_FALSE(on_loop([&] { return Peer{*s}.setup("A", {1, 1}, 100, {0, 50}); }));
    EXPECT_FALSE(Peer{*s}.older_byte_cursor().has_value());

    // Switched while A's page is being read: the page is dropped, B's pager
    // (set up meanwhile) pages B.
    Peer{*s}.state()->task_id = "A";
    (void)paint_tail(s, "A", 4000);
    (void)older(s);
    std::atomic<bool> switched{false};
    rec->before_lines = [&](std::string_view rel) {
        // The file name is tested first, so the reads of B made by the paint below return here and
        // neither recurse nor use up the one switch.
        if (rel.find("A.jsonl") == std::string_view::npos || switched.exchange(true))
            return;
        // Waits for the loop from inside the store's read. This works only because the session
        // reads disk pages off the loop thread; on it, the wait would block for good.
        common::run_blocking_on_loop(loop, [&] { Peer{*s}.state()->task_id = "B"; });
        (void)paint_tail(s, "B", 4000);
    };
    page = older(s);
    EXPECT_TRUE(switched.load());
    EXPECT_TRUE(page.at("items").as_array().empty());
    // A dropped page still carries the id of the chat it was asked for, so the client can tell
    // that it does not belong to B.
    EXPECT_EQ(page.at("task_id").as_string(), "A");
    // The late end of A's read must leave B's new pager alone. All 60 hidden units are still
    // there, 12 rows in memory and 48 turns on disk.
    Paged all = page_all(*this, s, 60);
    EXPECT_EQ(all.keys, turn_keys(0, 54, "b-"));
}

TEST_F(HistoryMemoTest, ARewriteMidPagingEndsThePagerAndTheRepaintRebuildsIt)
{
    write_chat("T", turns_text(0, 60));
    auto s = make(nullptr, "T");
    (void)paint_tail(s, "T", 4000);
    (void)older(s);
    json::object first = older(s);
    EXPECT_EQ(keys_of(first.at("items").as_array()), turn_keys(28, 48));

    // The repair writes the router's copy of the chat: same rows, other bytes.
    ctl::Rows rows = ctl::load_transcript("T", s->store());
    ctl::Rows imported;
    for (const auto& r : rows) {
        // The change is made on a copy, so the rows that were loaded stay as they were.
        ctl::Row copy = *r;
        copy["imported"] = true;
        imported.push_back(ctl::make_row(std::move(copy)));
    }
    ctl::replace_transcript(imported, "T", s->store());
    // The added field shifts every line, so the stored offsets no longer point at line starts.
    // Unlike a failed read, this ends the pager: has_more is false, since asking again could not
    // help.
    json::object page = older(s);
    EXPECT_TRUE(page.at("items").as_array().empty());
    EXPECT_FALSE(page.at("has_more").as_bool());
    EXPECT_FALSE(Peer{*s}.older_byte_cursor().has_value());

    // The repaint of the repaired chat sets the pager up anew.
    json::object msg = paint_tail(s, "T", 4000);
    Paged all = page_all(*this, s, msg.at("hidden_count").as_int64());
    std::vector<std::string> whole = all.keys;
    const std::vector<std::string> window = painted(msg);
    whole.insert(whole.end(), window.begin(), window.end());
    EXPECT_EQ(whole, turn_keys(0, 60));
}

TEST_F(HistoryMemoTest, AFullPaintOverATailPaintsPagerPagesFromMemoryOnly)
{
    write_chat("T", turns_text(0, 60));
    auto s = make(nullptr, "T");
    (void)paint_tail(s, "T", 4000);
    // The repaint read the chat in full (no set-up before it).
    json::object msg = envelope(s, peek(s, "T"));
    // The 54 turns before the window are all in memory now, two rows each, so the count is purely
    // in rows. The cursor left by the tail paint has to go, or the disk pages would repeat turns
    // that memory already gives.
    EXPECT_EQ(msg.at("hidden_count").as_int64(), 108);
    EXPECT_FALSE(Peer{*s}.older_byte_cursor().has_value());
    Paged all = page_all(*this, s, 108);
    EXPECT_EQ(all.keys, turn_keys(0, 54));
}

TEST_F(HistoryMemoTest, RowsAppendedMidPagingLeaveThePagesIntact)
{
    write_chat("T", turns_text(0, 60));
    auto s = make(nullptr, "T");
    (void)paint_tail(s, "T", 4000);
    std::vector<std::string> keys = keys_of(older(s).at("items").as_array());
    // An append changes the file's signature but none of the bytes before the cursor, so the
    // offsets still hold and paging goes on. The new turns 60 and 61 do not show up in the older
    // pages.
    append_chat("T", turns_text(60, 62));
    Paged all = page_all(*this, s, 48);
    all.keys.insert(all.keys.end(), keys.begin(), keys.end());
    EXPECT_EQ(all.keys, turn_keys(0, 54));
}

// A generated transcript of over 300 MB with 5,000 turns, made once per run.
const fs::path& giant_root()
{
    // Both statics are set up on the first call and shared by later ones. The directory is
    // declared first, so it is destroyed after the path that lies in it.
    static process_test::TempDir dir;
    static const fs::path ws = [] {
        fs::path ws = dir.path() / "ws";
        fs::path file = ws / ".plimo/meta/chats/giant.jsonl";
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        // A fixed seed gives the same transcript in each run, so a failure can be repeated.
        std::mt19937 rng(7);
        for (int n = 0; n < 5000; ++n)
            out << bench_transcript::turn(rng, n);
        return ws;
    }();
    return ws;
}

TEST_F(HistoryMemoTest, AGiantChatPagesDownToItsFirstTurnFromAnIndexOfOffsets)
{
    const fs::path& ws = giant_root();
    ASSERT_GT(fs::file_size(ws / ".plimo/meta/chats/giant.jsonl"), 300u * 1000 * 1000);
    auto s = make(nullptr, "giant", ws);
    json::object msg = paint_tail(s, "giant");
    const std::vector<std::string> window = painted(msg);
    ASSERT_FALSE(window.empty());
    // Read before paging starts, because each disk page moves this index down. At this point it
    // equals the number of turns that are only on disk.
    const std::int64_t on_disk = Peer{*s}.older_end_idx();
    EXPECT_EQ(static_cast<std::int64_t>(Peer{*s}.older_offsets().size()), on_disk);
    EXPECT_EQ(msg.at("hidden_count").as_int64(), on_disk + static_cast<std::int64_t>(Peer{*s}.history_older().size()));
    // The session holds the index and the rows of the painted tail, nothing more.
    EXPECT_LE(Peer{*s}.history_older().size(), 2u * ctl::TAIL_MAX_TURNS);

    // Pages of up to 200 turns keep the number of reads for 5,000 turns small. The painted window
    // is then added at the end, so the comparison covers the whole chat from its first turn to its
    // last.
    Paged all = page_all(*this, s, msg.at("hidden_count").as_int64(), 200);
    all.keys.insert(all.keys.end(), window.begin(), window.end());
    std::vector<std::string> want;
    for (int n = 0; n < 5000; ++n) {
        want.push_back("u:u-" + std::to_string(n));
        want.push_back("r:run-" + std::to_string(n));
    }
    EXPECT_EQ(all.keys, want);
}

} // namespace
