// The chat list of the chat session: titles and user flags from transcript
// rows and heads, the list build against the stand-in router and real
// transcripts (locally and on the throwaway sshd), its cache, and the
// orphan clean-up the build starts.
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/text_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::SshdFixture;
using common::testing::spit;
using ctl::testing::repeat;
using namespace std::chrono_literals;

// The mark title_from_items puts after a cut title; it adds one code point to the 45 kept.
const std::string ELLIPSIS = "\u2026";

// One user row as transcript text. Tests join such lines without a separator, so the row's line
// end has to come from serialise_row.
std::string bare_user_line(std::string_view text)
{
    return ctl::serialise_row({{"kind", "user"}, {"text", text}});
}

// `bytes` sizes only the bubble's content; the row around it makes the line somewhat longer. The
// size tests below pick values far enough from the head limit for that not to matter.
std::string bare_bubble_line(std::size_t bytes = 10)
{
    return ctl::serialise_row({{"kind", "bubble"}, {"run_id", "r"}, {"bubble", json::object{{"content", std::string(bytes, 'b')}}}});
}

// A user row with no text but one attachment. It separates the two answers of a list entry: the
// chat counts as having a user message, yet the row gives no title.
std::string attachment_line()
{
    return ctl::serialise_row({{"kind", "user"}, {"text", ""}, {"attachments", json::array{json::object{{"name", "a.png"}}}}});
}

// Takes the objects by value because each is moved into its row; the order of the input is the
// order of the rows, on which "first user row" depends.
ctl::Rows rows_of_objects(std::vector<json::object> rows)
{
    ctl::Rows out;
    for (auto& r : rows)
        out.push_back(ctl::make_row(std::move(r)));
    return out;
}

// Keeps the order of the message, so a comparison with a vector checks the sorting of the list as
// well as its contents.
std::vector<std::string> chat_ids_of(const json::object& msg)
{
    std::vector<std::string> out;
    for (const auto& row : msg.at("chats").as_array())
        out.emplace_back(row.at("task_id").as_string());
    return out;
}

// The reference points into `msg`: with a temporary message it may be used only inside the same
// expression. A missing chat throws with its id, which ends the test there instead of comparing a
// wrong row.
const json::object& row_of(const json::object& msg, std::string_view tid)
{
    for (const auto& row : msg.at("chats").as_array())
        if (row.at("task_id").as_string() == tid)
            return row.as_object();
    throw std::runtime_error("no row " + std::string(tid));
}

struct ChatsTest : ctl::testing::SessionHarness {
    // The loop stops before the members go.
    ChatsTest() : SessionHarness({.stop_loop_at_end = true}) {}

    // Frozen unless advanced: ages are exact. Nothing may sleep on it.
    common::ScaledClock& frozen = lasting_clock(1e-12);

    void SetUp() override
    {
        SessionHarness::SetUp();
        // Transcripts are written straight into this folder, past the session, so a test controls
        // exactly what a build finds on disk.
        fs::create_directories(root / ".plimo" / "meta" / "chats");
    }

    void TearDown() override
    {
        // A clean-up pass is a task of its own that uses the ChatList, so the harness gets that
        // task to go by when it drops the sessions. The callback returns null for a session that
        // never started a pass.
        drop_sessions_after([](ctl::ChatController& s) { return s.chats().gc_task(); });
        NoActiveChat::TearDown();
    }

    // A session with a state on chat `active` of workspace "W".
    std::shared_ptr<ctl::ChatController> make(std::string active, ctl::MetaStorePtr store = nullptr,
                                              std::shared_ptr<ctl::SharedTunnel> shared = nullptr)
    {
        // Every session of the fixture runs on the frozen clock, so both the 10 s cache age and
        // the 30 s clean-up interval move only when a test advances it.
        ctl::ChatControllerOptions o = session_options(&frozen, std::move(store));
        o.shared = shared;
        auto s = recorded_session(std::move(o));
        auto state = std::make_shared<ctl::BootstrapState>();
        // The same workspace id is the default of the `task` helper further down; a router task
        // filed under another id is not this session's.
        state->workspace_id = "W";
        state->task_id = std::move(active);
        // Without a shared tunnel the state has no agent and the session counts as offline: its
        // builds get no router listing and so may not start a clean-up.
        state->agent = shared ? shared->agent : nullptr;
        ctl::StateSlot{*s} = state;
        sessions.push_back(s);
        return s;
    }

    // The suffix selects a chat's side files, such as ".state.json"; the default is the transcript
    // itself.
    fs::path chat_file(const std::string& tid, const std::string& suffix = ".jsonl") const
    {
        return root / ".plimo" / "meta" / "chats" / (tid + suffix);
    }
    void write_chat(const std::string& tid, const std::string& content) const { spit(chat_file(tid), content); }

    ctl::StatPair stat_of(const std::string& tid) const
    {
        // Lists through the root folder and not through a test's RecordingStore, so taking a
        // signature adds nothing to the counters under test. A chat without a transcript makes
        // `at` throw.
        auto stats = ctl::list_local_chat_stats(root);
        return stats.at(tid);
    }

    json::object list(const std::shared_ptr<ctl::ChatController>& s, std::string active = {})
    {
        // Calls build directly: no cache is consulted and no message is sent, but the chats listed
        // become known and a clean-up may start. The captures by reference hold because on_loop
        // returns only with the result.
        return on_loop([&]() -> asio::awaitable<json::object> { return s->chats().build(active); });
    }

    // No clean-up pass may start for a while: list tests leave the disk
    // alone. A build over a workspace without transcripts runs the one pass
    // the next 30 s (of the frozen clock) allow, removing nothing.
    void hold_gc(const std::shared_ptr<ctl::ChatController>& s)
    {
        (void)list(s);
        // The pass has to end before the test writes its transcripts; one still running could list
        // and remove them.
        wait_gc(s);
        // A null task means the holding did not work: the start time was never recorded, and the
        // next build could delete the test's files. schedule_gc also refuses a first pass while
        // the clock reads under 30 s, since gc_last_ts_ starts at 0; this check would show that
        // too.
        EXPECT_NE(on_loop([&] { return s->chats().gc_task(); }), nullptr) << "the holding build ran no pass";
    }

    // Returns at once when no pass was ever started or the last one has ended. Read the task after
    // the build has returned, as the build is what sets it.
    void wait_gc(const std::shared_ptr<ctl::ChatController>& s)
    {
        on_loop([&]() -> asio::awaitable<void> {
            // An own copy of the pointer keeps the task alive across the wait, even if the list
            // gets a new one meanwhile.
            common::TaskPtr gc = s->chats().gc_task();
            if (gc)
                co_await gc->wait();
        });
    }

    std::size_t chats_messages()
    {
        return on_loop([&] {
            std::size_t n = 0;
            for (const auto& m : received)
                n += m.at("type").as_string() == "chats";
            return n;
        });
    }
};

// --- Titles and metadata -------------------------------------------------------------

TEST_F(ChatsTest, TitleFromRowsKeepsInnerWhiteSpaceAndCutsAtFortyEightCodePoints)
{
    struct Case {
        const char* name;
        std::vector<json::object> rows;
        std::string title;
    };
    // The letter takes two bytes in UTF-8, so 48 of them are 96 bytes: a limit counted in bytes
    // would cut this title, one counted in code points leaves it whole.
    const std::string e48 = repeat("\u00e9", 48);
    const std::string e49 = repeat("\u00e9", 49);
    // The limit and the cut differ on purpose: 48 code points pass unchanged, while 49 shrink to
    // 45 plus the ellipsis, 46 in all. In "a\n  b\tc" the line feed becomes a blank beside the two
    // already there, giving three, and the tab stays.
    const Case cases[] = {
        {"48 code points stay whole", {{{"kind", "user"}, {"text", e48}}}, e48},
        {"49 become 45 and an ellipsis", {{{"kind", "user"}, {"text", e49}}}, repeat("\u00e9", 45) + ELLIPSIS},
        {"a blank first message is passed over",
         {{{"kind", "user"}, {"text", " \n\t "}}, {{"kind", "bubble"}}, {{"kind", "user"}, {"text", " second "}}},
         "second"},
        {"only line feeds become blanks", {{{"kind", "user"}, {"text", "a\n  b\tc"}}}, "a   b\tc"},
        {"a number is written out", {{{"kind", "user"}, {"text", 42}}}, "42"},
        {"no user text at all",
         {{{"kind", "bubble"}, {"text", "answer"}}, {{"kind", "user"}, {"attachments", json::array{"x"}}}},
         "New chat"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::ChatList::title_from_items(rows_of_objects(c.rows)), c.title) << c.name;
}

// Each case gives the expected answer together with the number of content reads it may cost, so a
// correct title taken from too dear a source fails as well.
TEST_F(ChatsTest, MetaComesFromTheCheapestSourceThatSettlesIt)
{
    auto store = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    const std::string head_pad(200 * 1024, ' ');
    struct Case {
        const char* name;
        std::string content;  // "" : no transcript signature at all
        bool parse_first;     // the parse cache holds the rows
        ctl::ChatHeadMeta meta;
        int reads;            // content reads of the store; -1: more than one
    };
    // With its row this stays below the 256 KiB head, so the head holds the entire transcript and
    // can settle that there is no user row.
    const std::string filler = bare_bubble_line(200 * 1024);
    // Longer than the head by itself: a user row after it lies beyond what the head shows, and the
    // head cannot confirm "no user message".
    const std::string big_filler = bare_bubble_line(300 * 1024);
    // Placed after the 200 KiB filler, this row starts inside the head and ends near 500 KiB. The
    // head then holds only part of the row, and the title must come from the whole file.
    const std::string cut_user = bare_user_line(std::string(300 * 1024, 'u'));
    // The two sources word some answers differently. For "a\n  b" parsed rows give "a   b" and the
    // head "a b"; for a lone attachment parsed rows give "New chat" and the head an empty title.
    // Both report a user message.
    const Case cases[] = {
        {"no transcript: nothing read", "", false, {"", false, true}, 0},
        {"the parse cache answers", bare_user_line("a\n  b") + attachment_line(), true, {"a   b", true, true}, 0},
        {"an attachment alone counts in parsed rows", attachment_line(), true, {"New chat", true, true}, 0},
        {"the head collapses white space", bare_user_line("a\n  b") + bare_bubble_line(), false, {"a b", true, true}, 1},
        {"an attachment alone counts in a head", attachment_line(), false, {"", true, true}, 1},
        // The local store reads the first 16 KiB, then the whole head.
        {"200 KiB without user rows is settled from the head", filler, false, {"", false, true}, 2},
        {"a user row after the first 256 KiB needs the whole file", big_filler + bare_user_line("late"), false,
         {"late", true, true}, -1},
        {"a user row cut at the head's end is not taken from it", filler + cut_user, false,
         {std::string(45, 'u') + ELLIPSIS, true, true}, -1},
    };
    // Each case gets its own chat id, so neither a transcript nor parsed rows of an earlier case
    // can answer for a later one.
    int n = 0;
    for (const auto& c : cases) {
        const std::string tid = "m" + std::to_string(n++);
        // Stays empty for a case without content, which list_meta_of answers at its first check,
        // before the parse cache and the store.
        std::optional<ctl::StatPair> st;
        if (!c.content.empty()) {
            write_chat(tid, c.content);
            st = stat_of(tid);
        }
        // Loaded with the same signature that list_meta_of will look up, as the cache is asked for
        // that very size and time. It runs before the counter is noted, so its own reads are not
        // charged to the case.
        if (c.parse_first)
            (void)ctl::load_transcript(tid, ctl::MetaRoot(ctl::MetaStorePtr(store)), st);
        const int before = store->content_reads.load();
        // An empty head map stands for a batch that lacks this chat and makes list_meta_of read
        // the head itself.
        ctl::ChatHeads cache;
        ctl::ChatHeadMeta meta = on_loop(
            [&]() -> asio::awaitable<ctl::ChatHeadMeta> { return ctl::list_meta_of(store, pool, tid, st, cache); });
        EXPECT_EQ(meta, c.meta) << c.name << " title " << meta.title;
        const int reads = store->content_reads.load() - before;
        // Where the head does not settle the answer, the whole file is read on top of the head;
        // only "more than one" is fixed for these cases.
        if (c.reads >= 0)
            EXPECT_EQ(reads, c.reads) << c.name;
        else
            EXPECT_GT(reads, 1) << c.name;
    }
    // A signature of size 0 reads nothing either.
    ctl::ChatHeads cache;
    const int before = store->content_reads.load();
    ctl::ChatHeadMeta empty = on_loop([&]() -> asio::awaitable<ctl::ChatHeadMeta> {
        return ctl::list_meta_of(store, pool, "zero", ctl::StatPair{1, 0}, cache);
    });
    EXPECT_EQ(empty, (ctl::ChatHeadMeta{"", false, true}));
    EXPECT_EQ(store->content_reads.load(), before);
}

// Follows the two steps of a build: read_list_heads fetches what it can in one call, then
// list_meta_of closes the gaps chat by chat, using the same map.
TEST_F(ChatsTest, TheBatchReadsAllHeadsInOneCallAndEachChatFallsBackToItsOwnRead)
{
    auto store = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    write_chat("b1", bare_user_line("one"));
    write_chat("b2", bare_user_line("two"));
    write_chat("b3", bare_user_line("three"));
    write_chat("gone", bare_user_line("gone"));
    // Taken while all four files exist, so "gone" keeps a signature with a positive size after its
    // file is removed and is still asked for.
    auto stats = ctl::list_local_chat_stats(root);
    (void)ctl::load_transcript("b3", ctl::MetaRoot(ctl::MetaStorePtr(store)), stats.at("b3"));  // cached: no head
    // Size 0 means there is nothing to read, so this chat must not appear in the batch; "absent"
    // has no signature at all and is left out too.
    stats["empty"] = ctl::StatPair{1, 0};
    const std::vector<std::string> tids{"b1", "b2", "b3", "empty", "absent", "gone"};
    fs::remove(chat_file("gone"));  // vanished after the listing

    std::vector<std::vector<std::string>> batches;
    // Records the paths of each read_head_many call, which shows both how many calls were made and
    // what they asked for.
    store->before_head_many = [&](const std::vector<std::string>& rels) { batches.push_back(rels); };
    ctl::ChatHeads heads =
        on_loop([&]() -> asio::awaitable<ctl::ChatHeads> { return ctl::read_list_heads(store, pool, tids, stats); });
    ASSERT_EQ(batches.size(), 1u);
    // Three of the six ids are asked for, in the order of `tids`: "b3" is in the parse cache,
    // "empty" has size 0 and "absent" has no signature.
    EXPECT_EQ(batches[0], (std::vector<std::string>{"meta/chats/b1.jsonl", "meta/chats/b2.jsonl", "meta/chats/gone.jsonl"}));
    // Only "b1" and "b2" have a head; a file that could not be read leaves no entry, not an empty
    // one.
    EXPECT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads.at("b1"), bare_user_line("one"));

    // The vanished chat asks once more alone, then reads the whole (missing) file.
    batches.clear();
    // `heads` has no entry for "gone", so list_meta_of asks for that head alone, then tries the
    // whole file, whose not-found error it turns into no rows.
    ctl::ChatHeadMeta gone = on_loop([&]() -> asio::awaitable<ctl::ChatHeadMeta> {
        return ctl::list_meta_of(store, pool, "gone", stats.at("gone"), heads);
    });
    EXPECT_FALSE(gone.has_user);
    EXPECT_EQ(batches.size(), 1u);
    // The failed read is remembered as an entry holding nullopt. A later call with the same map
    // finds the key and does not read the head again.
    EXPECT_TRUE(heads.contains("gone") && !heads.at("gone"));

    // A failed batch gives nothing; every chat then reads its own head.
    store->before_head_many = [&](const std::vector<std::string>& rels) {
        // Recorded before the throw, so a failed call counts too. Only calls for more than one
        // path fail, which leaves the single read of the fallback working.
        batches.push_back(rels);
        if (rels.size() > 1)
            throw common::FileError(EIO, "read_head_many", "meta/chats");
    };
    batches.clear();
    ctl::ChatHeads none = on_loop(
        [&]() -> asio::awaitable<ctl::ChatHeads> { return ctl::read_list_heads(store, pool, {"b1", "b2"}, stats); });
    // read_list_heads swallows the failure: a batch that fails must not end the list build, it
    // only makes it slower.
    EXPECT_TRUE(none.empty());
    ctl::ChatHeadMeta two = on_loop([&]() -> asio::awaitable<ctl::ChatHeadMeta> {
        return ctl::list_meta_of(store, pool, "b2", stats.at("b2"), none);
    });
    EXPECT_EQ(two, (ctl::ChatHeadMeta{"two", true, true}));
    // The failed call for two chats and the single read for "b2".
    EXPECT_EQ(batches.size(), 2u);
}

// A build may start the clean-up only after a listing that worked, so "no chats" and "could not
// look" have to stay apart.
TEST_F(ChatsTest, TheStatisticsReadTellsAFailureFromAFolderWithoutChats)
{
    // This root is never created: a workspace without the chats folder is a normal, empty result.
    auto store = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(tmp.path() / "fresh"));
    const ctl::MetaRoot at{ctl::MetaStorePtr(store)};
    auto empty = ctl::try_list_local_chat_stats(at);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // Makes one listing fail. The call uses it up, hence it is set again for the next one.
    store->fail_list_stat = 1;
    EXPECT_FALSE(ctl::try_list_local_chat_stats(at).has_value());
    store->fail_list_stat = 1;
    // This variant turns the failure into an empty map, so its callers cannot tell the two apart.
    EXPECT_TRUE(ctl::list_local_chat_stats(at).empty());
    store->before_list_stat = [](std::string_view) { throw std::logic_error("not a store failure"); };
    // Only failures of the store become an empty optional; any other exception passes through to
    // the caller.
    EXPECT_THROW((void)ctl::try_list_local_chat_stats(at), std::logic_error);
}

// --- Cache ----------------------------------------------------------------------------------

TEST_F(ChatsTest, AForcedCallReusesTheListUnderTenSecondsAndAnUnforcedOneAlways)
{
    auto store = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    // Atomic because the hook runs on the worker pool while the test reads the count from its own
    // thread.
    std::atomic<int> builds{0};  // each build lists the chats once
    store->before_list_stat = [&](std::string_view) { ++builds; };
    write_chat("c1", bare_user_line("hello"));
    auto s = make("c1", store);
    auto emit = [&](bool force) {
        on_loop([&]() -> asio::awaitable<void> { return s->emit_chats(force, ""); });
    };

    // Even an unforced call has to build while nothing is cached.
    emit(false);
    EXPECT_EQ(builds.load(), 1);
    frozen.advance(9900ms);
    emit(true);
    EXPECT_EQ(builds.load(), 1) << "9.9 s: the cache";
    // Exactly 10 s after the build on the session's own float seconds.
    frozen.advance(100ms);
    // The age is a difference of doubles, so 9.9 s plus 0.1 s may come out just under 10. The loop
    // below adds single nanoseconds, at most 1000, until the session's own arithmetic reaches
    // CHATS_TTL_S.
    const double built_at = on_loop([&] { return s->chats().built_at(); });
    for (int i = 0; i < 1000 && frozen.monotonic_seconds() - built_at < ctl::CHATS_TTL_S; ++i)
        frozen.advance(1ns);
    emit(true);
    EXPECT_EQ(builds.load(), 2) << "10 s: a build";

    // An unforced call re-sends the cache whatever its age, stamped with the
    // chat of its first emission.
    on_loop([&] { ctl::StateSlot{*s}->task_id = "other"; });
    // An hour is far beyond CHATS_TTL_S, which only forced calls look at; nothing but an
    // invalidation makes an unforced call build again.
    frozen.advance(3600s);
    emit(false);
    EXPECT_EQ(builds.load(), 2);
    on_loop([&] { s->invalidate_chats_cache(); });
    emit(false);
    EXPECT_EQ(builds.load(), 3);

    const auto msgs = on_loop([&] { return received; });
    // Every emit sends a message, from the cache or not: three forced or first calls, the one
    // after an hour and the one after the invalidation.
    ASSERT_EQ(msgs.size(), 5u);
    // The fourth of these was sent when the state was already on "other", yet it carries "c1": the
    // cached message goes out with the stamp it got at first.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(msgs[i].at("task_id"), "c1") << i;
        EXPECT_EQ(msgs[i].at("active_task_id"), "c1") << i;
        EXPECT_EQ(chat_ids_of(msgs[i]), std::vector<std::string>{"c1"}) << i;
    }
    EXPECT_EQ(msgs[4].at("task_id"), "other");
    EXPECT_EQ(msgs[4].at("active_task_id"), "other");

    // Without a state: an empty list, cached like any other.
    auto lone = make("", store);
    // Without a state there is no workspace to list, so the count of builds stays at 3 and the
    // active id asked for, "x", is not taken over.
    on_loop([&] { lone->set_state(nullptr); });
    on_loop([&]() -> asio::awaitable<void> { return lone->emit_chats(true, "x"); });
    const json::object last = on_loop([&] { return received.back(); });
    EXPECT_EQ(last, (json::object{{"type", "chats"}, {"chats", json::array{}}, {"active_task_id", ""}}));
    EXPECT_EQ(builds.load(), 3);
}

// --- Against the stand-in router ---------------------------------------------------------

struct ChatsIntegration : ChatsTest {
    // Optional, so that SetUp can make it after the base fixture and TearDown can end it at a
    // chosen point, not only with the members.
    std::optional<ctl::testing::RouterStandIn> router;

    void SetUp() override
    {
        ChatsTest::SetUp();
        router.emplace();
        open_shared(router->url());
    }

    void TearDown() override
    {
        // The reverse of the set-up: the sessions go first because they use the tunnel, then the
        // tunnel, then the router it is connected to.
        ChatsTest::TearDown();
        close_shared();
        router.reset();
    }

    void task(const std::string& id, const std::string& updated_at, const std::string& workspace = "W")
    {
        router->put_task({{"task_id", id}, {"workspace_id", workspace}, {"updated_at", updated_at}});
    }

    std::shared_ptr<ctl::ChatController> signed_in(std::string active, ctl::MetaStorePtr store = nullptr)
    {
        return make(std::move(active), std::move(store), shared);
    }
};

// The active chat comes first, then the router's chats by time, newest first, then the chats found
// only on disk, by id.
TEST_F(ChatsIntegration, TheListMergesRouterTasksWithTranscriptsTheActiveChatFirst)
{
    task("ra", "2026-01-01T00:00:00Z");
    task("rb", "2026-02-01T00:00:00+00:00");
    task("rc", "2026-03-01T00:00:00Z");  // no transcript
    task("rn", "2026-04-01T00:00:00Z");  // no user text
    task("ro", "2026-05-01T00:00:00Z", "elsewhere");
    auto s = signed_in("ra");
    // Done before the transcripts are written: "rn" and "quiet" have no user message, so a
    // clean-up would remove them between the cases.
    hold_gc(s);
    const std::string e48 = repeat("\u00e9", 48);
    write_chat("ra", bare_user_line(e48) + bare_bubble_line());
    write_chat("rb", bare_user_line(repeat("x", 60)));
    write_chat("rn", bare_bubble_line());
    // The router files this task under another workspace and so does not list it; its transcript
    // alone brings it in, among the chats known from disk.
    write_chat("ro", bare_user_line("other workspace"));
    write_chat("loc", bare_user_line("local one"));
    write_chat("att", attachment_line());
    write_chat("quiet", bare_bubble_line());
    write_chat("draft:d1", bare_user_line("a draft"));
    write_chat("draft:d0", bare_bubble_line());

    struct Case {
        std::string active;
        std::vector<std::string> ids;
    };
    // Being active outweighs being empty for router chats: "rc" and "rn" appear only in the cases
    // that name them. A draft appears only while active and only with a user message, so
    // "draft:d1" is listed and "draft:d0" never. A blank id falls back to the state's "ra".
    const Case cases[] = {
        {"ra", {"ra", "rb", "att", "loc", "ro"}},
        {"", {"ra", "rb", "att", "loc", "ro"}},
        {"rc", {"rc", "rb", "ra", "att", "loc", "ro"}},
        {"rn", {"rn", "rb", "ra", "att", "loc", "ro"}},
        {"draft:d1", {"draft:d1", "rb", "ra", "att", "loc", "ro"}},
        {"draft:d0", {"rb", "ra", "att", "loc", "ro"}},
    };
    for (const auto& c : cases) {
        const json::object msg = list(s, c.active);
        EXPECT_EQ(chat_ids_of(msg), c.ids) << "active " << c.active;
        EXPECT_EQ(msg.at("active_task_id").as_string(), c.active.empty() ? "ra" : c.active);
    }
    const json::object msg = list(s, "rc");
    EXPECT_EQ(row_of(msg, "ra"), (json::object{{"task_id", "ra"}, {"title", e48}, {"updated_at", "2026-01-01T00:00:00Z"},
                                                {"status", "TASK_STATUS_QUEUED"}, {"is_empty", false}}));
    EXPECT_EQ(row_of(msg, "rb").at("title").as_string(), repeat("x", 45) + ELLIPSIS);
    // A router chat without a transcript has no signature, for which list_meta_of gives an empty
    // title and no user message; the title is not "New chat".
    EXPECT_EQ(row_of(msg, "rc"), (json::object{{"task_id", "rc"}, {"title", ""}, {"updated_at", "2026-03-01T00:00:00Z"},
                                                {"status", "TASK_STATUS_QUEUED"}, {"is_empty", true}}));
    // The time and the status come from the router, so a chat known only from disk has both blank.
    EXPECT_EQ(row_of(msg, "loc"), (json::object{{"task_id", "loc"}, {"title", "local one"}, {"updated_at", ""},
                                                 {"status", ""}, {"is_empty", false}}));
    EXPECT_EQ(row_of(list(s, "draft:d1"), "draft:d1").at("is_empty"), false);
    const auto known = on_loop([&] { return s->chats().known(); });
    // "rc" and "rn" are here because they were listed while active. The drafts are not, though
    // "draft:d1" was listed as well.
    EXPECT_EQ(known, (std::set<std::string>{"ra", "rb", "rc", "rn", "att", "loc", "ro"}));
}

// Three builds on one session: the first may clean up, the second comes too early, and the third
// may clean up again while the session holds chats its list does not show.
TEST_F(ChatsIntegration, CleanUpRemovesUnkeptTranscriptsOnceAndKeepsDraftsKeptIdsAndNewChats)
{
    task("ka", "2026-01-01T00:00:00Z");
    // Owned by the router but without a user message: the list leaves it out, so its id is not
    // among those kept and its transcript goes as well.
    task("rn", "2026-01-02T00:00:00Z");
    write_chat("ka", bare_user_line("kept"));
    write_chat("rn", bare_bubble_line());
    write_chat("orphan", bare_bubble_line());
    for (const char* side : {".state.json", ".subagents.jsonl", ".seq.json"})
        spit(chat_file("orphan", side), "{}\n");
    write_chat("loc", bare_user_line("local"));
    // Has no user message either, but drafts are exempt from the clean-up whatever the list says.
    write_chat("draft:z", bare_bubble_line());
    spit(root / ".plimo" / "meta" / "chat-transcript.jsonl", bare_user_line("legacy"));
    // The legacy transcript may go only once a backup exists; this copy allows it, and must itself
    // stay.
    spit(root / ".plimo" / "meta" / "backups" / "chat-transcript.jsonl", bare_user_line("legacy"));
    const fs::path outside = root / ".plimo" / "keep.jsonl";
    spit(outside, bare_bubble_line());

    common::testing::LogCapture logs(64, spdlog::level::info);
    auto s = signed_in("ka");
    on_loop([&]() -> asio::awaitable<void> { return s->emit_chats(true, ""); });
    wait_gc(s);
    // The side files go with their transcript; left behind, they would belong to no chat.
    for (const char* gone : {".jsonl", ".state.json", ".subagents.jsonl", ".seq.json"})
        EXPECT_FALSE(fs::exists(chat_file("orphan", gone))) << gone;
    EXPECT_FALSE(fs::exists(chat_file("rn")));
    EXPECT_FALSE(fs::exists(root / ".plimo" / "meta" / "chat-transcript.jsonl"));
    EXPECT_TRUE(fs::exists(root / ".plimo" / "meta" / "backups" / "chat-transcript.jsonl"));
    for (const char* kept : {"ka", "loc", "draft:z"})
        EXPECT_TRUE(fs::exists(chat_file(kept))) << kept;
    EXPECT_TRUE(fs::exists(outside));
    // Counts the lines with the exact list, so one message has to name both chats and be logged
    // once.
    std::size_t lines = 0;
    for (const auto& line : logs.lines())
        lines += line.find("gc: removed orphan transcripts ['orphan', 'rn']") != std::string::npos;
    EXPECT_EQ(lines, 1u) << logs.text();

    // A second build within 30 s of the pass's start starts none.
    write_chat("late", bare_bubble_line());
    // The interval runs from the start of the last pass: 29 s is still under 30, although the
    // cache is old enough for a forced build.
    frozen.advance(29s);
    on_loop([&] { s->invalidate_chats_cache(); });
    on_loop([&]() -> asio::awaitable<void> { return s->emit_chats(true, ""); });
    // The task is still the ended first pass, so this returns at once; had a second one started,
    // it would be waited for before "late" is checked.
    wait_gc(s);
    EXPECT_TRUE(fs::exists(chat_file("late")));

    // The chats the session holds when the pass starts stay though the build
    // that handed over its ids did not list them: the session's chat
    // ("fresh", new and still without a user message, while the build was
    // asked about "ka") and a chat made meanwhile ("made").
    frozen.advance(2s);
    // Now 31 s after the first pass, so the next build may start one. Neither of these two chats
    // has a user message, so nothing in the list protects them.
    write_chat("fresh", bare_bubble_line());
    write_chat("made", bare_bubble_line());
    on_loop([&] {
        ctl::StateSlot{*s}->task_id = "fresh";
        s->chats().know("made");
    });
    // The build is asked about "ka" while the state is on "fresh", so the ids it hands over lack
    // "fresh" and "made". run_gc adds the state's chat and the known ones when it starts, and that
    // alone saves them.
    const json::object kept = list(s, "ka");
    EXPECT_EQ(chat_ids_of(kept), (std::vector<std::string>{"ka", "loc"}));
    wait_gc(s);
    // Not listed, not known and not active, so this pass removes what the second build had left.
    EXPECT_FALSE(fs::exists(chat_file("late")));
    EXPECT_TRUE(fs::exists(chat_file("fresh")));
    EXPECT_TRUE(fs::exists(chat_file("made")));
}

// After a failed listing an owned chat looks like an orphan. A pass started on such a picture
// would delete transcripts that belong to the workspace, so both listings must have worked.
TEST_F(ChatsIntegration, NoCleanUpFollowsAFailedStatisticsReadOrRouterListing)
{
    task("ka", "2026-01-01T00:00:00Z");
    write_chat("ka", bare_user_line("kept"));
    write_chat("orphan", bare_bubble_line());
    struct Case {
        const char* name;
        std::function<void(control_test::RecordingStore&)> fail;
        bool signed_in;
    };
    const Case cases[] = {
        {"the statistics read fails once", [](control_test::RecordingStore& st) { st.fail_list_stat = 1; }, true},
        {"the router listing fails",
         [this](control_test::RecordingStore&) {
             router->answer({{"method", "GET"}, {"path", "/api/v1/chat/tasks"}, {"status", 500}, {"json", json::object{}}});
         },
         true},
        {"the router answers no list",
         [this](control_test::RecordingStore&) {
             // An answer whose "tasks" is a string and not an array counts as a failed listing,
             // not as an empty one.
             router->answer({{"method", "GET"}, {"path", "/api/v1/chat/tasks"}, {"json", json::object{{"tasks", "ka"}}}});
         },
         true},
        {"offline", [](control_test::RecordingStore&) {}, false},
    };
    for (const auto& c : cases) {
        // A new store and a new session for each case: no fault is carried over, and a null
        // clean-up task can only mean that this build started none.
        auto store = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
        c.fail(*store);
        auto s = c.signed_in ? signed_in("ka", store) : make("ka", store);
        const json::object msg = on_loop([&]() -> asio::awaitable<json::object> { return s->chats().build(""); });
        wait_gc(s);
        EXPECT_EQ(on_loop([&] { return s->chats().gc_task(); }), nullptr) << c.name;
        // "orphan" is in no router list and has no user message, so any pass would have removed
        // it.
        EXPECT_TRUE(fs::exists(chat_file("orphan"))) << c.name;
        // The pass's own listing works again: only the build's state kept it away.
        EXPECT_EQ(store->fail_list_stat.load(), 0) << c.name;
        // With the disk unreadable no chat can be shown to hold a user message; "ka" is listed all
        // the same because it is active.
        if (std::string(c.name) == "the statistics read fails once")
            EXPECT_EQ(chat_ids_of(msg), std::vector<std::string>{"ka"}) << "the active router chat alone";
    }
}

// A chat id becomes part of a file path, so an id that could lead out of the chats folder, or make
// no usable name, must not get into the list, the known chats or the clean-up.
TEST_F(ChatsIntegration, RouterEntriesThatCannotNameAChatAreSkippedWithOneWarning)
{
    const std::string huge(10 * 1024, 'a');
    // The last three entries are usable. "id" serves when "task_id" is missing; of two entries for
    // "by-id" the first wins, so its odd time and status stay; " newer " is trimmed and takes its
    // time from "created_at".
    json::array tasks{"text",
                      5,
                      json::object{{"task_id", "../x"}},
                      json::object{{"task_id", "a/b"}},
                      json::object{{"task_id", huge}},
                      json::object{{"id", "by-id"}, {"updated_at", "not a time"}, {"status", 3}},
                      json::object{{"task_id", "by-id"}, {"updated_at", "2026-01-01T00:00:00Z"}},
                      json::object{{"task_id", " newer "}, {"created_at", "2026-02-01T00:00:00Z"}}};
    router->answer({{"method", "GET"}, {"path", "/api/v1/chat/tasks"}, {"json", json::object{{"tasks", tasks}}}});
    write_chat("by-id", bare_user_line("by id"));
    write_chat("newer", bare_user_line("newer"));
    write_chat("orphan", bare_bubble_line());
    // What the refused ids would name.
    const fs::path meta = root / ".plimo" / "meta";
    spit(meta / "x.jsonl", bare_bubble_line());
    spit(meta / "chats" / "a" / "b.jsonl", bare_bubble_line());

    common::testing::LogCapture logs(64, spdlog::level::warn);
    auto s = signed_in("");
    const json::object msg = list(s);
    wait_gc(s);
    // A time that cannot be parsed does not drop the chat, it only sorts after those with a real
    // one.
    EXPECT_EQ(chat_ids_of(msg), (std::vector<std::string>{"newer", "by-id"}));
    EXPECT_EQ(row_of(msg, "by-id").at("updated_at"), "not a time");
    EXPECT_EQ(row_of(msg, "by-id").at("status"), "3");
    std::size_t warnings = 0;
    for (const auto& line : logs.lines())
        warnings += line.find("unusable id") != std::string::npos;
    // One warning covers all the refused entries, so a bad answer does not fill the log.
    EXPECT_EQ(warnings, 1u) << logs.text();
    EXPECT_FALSE(fs::exists(chat_file("orphan")));  // the pass ran
    EXPECT_TRUE(fs::exists(meta / "x.jsonl"));
    EXPECT_TRUE(fs::exists(meta / "chats" / "a" / "b.jsonl"));
    const auto known = on_loop([&] { return s->chats().known(); });
    EXPECT_EQ(known, (std::set<std::string>{"by-id", "newer"}));
}

// --- On an SSH workspace ----------------------------------------------------------------------

struct ChatsSshIntegration : ChatsIntegration {
    // Ended by hand in TearDown, since the connection needs the server and the sessions' stores
    // need the connection.
    std::optional<SshdFixture> sshd;
    std::optional<mcp::SshConnection> conn;
    fs::path ws;

    void SetUp() override
    {
        sshd.emplace();
        conn.emplace(mcp::SshHost({.host = std::string(SshdFixture::ALIAS)}));
        // The master connection is opened up front, so the ssh commands counted in a test are
        // those of the store and not of a login.
        sshd->open_master(conn->login_command(), conn->host_cfg().control_socket());
        // A folder of this machine that the store reaches over ssh: tests can write transcripts
        // here directly without adding to the counted commands.
        ws = sshd->dir() / "ws";
        fs::create_directories(ws);
        ChatsIntegration::SetUp();
    }

    void TearDown() override
    {
        // The sessions go first, as their stores work over the connection; then the connection,
        // and last the server.
        ChatsIntegration::TearDown();
        conn.reset();
        sshd.reset();
    }
};

TEST_F(ChatsSshIntegration, TheHeadsOfAllChatsComeWithTheListingInOneRoundTrip)
{
    auto store = std::make_shared<ctl::RemoteMetaStore>(*conn, ws.string());
    auto s = signed_in("r0", store);
    // Here the hold also protects the count: a clean-up works through the same store and would add
    // ssh commands of its own.
    hold_gc(s);
    for (int i = 0; i < 6; ++i) {
        const std::string tid = "r" + std::to_string(i);
        // The days rise with the number, so "r5" is the newest and the list runs down from it,
        // after the active "r0".
        task(tid, "2026-01-0" + std::to_string(i + 1) + "T00:00:00Z");
        spit(ws / ".plimo" / "meta" / "chats" / (tid + ".jsonl"), bare_user_line("title " + tid) + bare_bubble_line(100));
    }
    // Chats the router does not list are read in the same batch.
    for (int i = 0; i < 3; ++i) {
        const std::string tid = "l" + std::to_string(i);
        spit(ws / ".plimo" / "meta" / "chats" / (tid + ".jsonl"), bare_user_line("title " + tid) + bare_bubble_line(100));
    }
    // A chat whose rows the parse cache holds, a draft and a side file:
    // none of their heads is needed.
    const fs::path chats = ws / ".plimo" / "meta" / "chats";
    // Holds a user row on purpose: taken for a transcript, it would show up in the list as a chat
    // of its own.
    spit(chats / "r2.subagents.jsonl", bare_user_line("not a chat"));
    spit(chats / "draft:x.jsonl", bare_user_line("a draft"));
    (void)ctl::load_transcript("r1", ctl::MetaRoot(ctl::MetaStorePtr(store)));
    const auto calls_log = [&] {
        std::string all;
        for (const auto& line : ssh_test::host_commands(*sshd))
            all += line + "\n";
        return all;
    };
    // Noted after the parse cache has been filled, which itself cost a read over ssh.
    std::size_t before = ssh_test::host_command_count(*sshd, "ssh");
    json::object msg = list(s);
    EXPECT_EQ(chat_ids_of(msg), (std::vector<std::string>{"r0", "r5", "r4", "r3", "r2", "r1", "l0", "l1", "l2"}));
    EXPECT_EQ(row_of(msg, "r3").at("title"), "title r3");
    // Comes from the parsed rows, without a head: the signature in the listing still matches the
    // cached one.
    EXPECT_EQ(row_of(msg, "r1").at("title"), "title r1");
    EXPECT_EQ(row_of(msg, "l1").at("title"), "title l1");
    // The listing of the chats folder brings all heads that are needed.
    EXPECT_EQ(ssh_test::host_command_count(*sshd, "ssh") - before, 1u) << calls_log();

    // The cached chat changed since: its head is read after the listing.
    spit(chats / "r1.jsonl", bare_user_line("renamed r1") + bare_bubble_line(100));
    // The new title is two characters longer, so the size in the signature changes and the cached
    // rows no longer answer, however close the two writes are in time.
    before = ssh_test::host_command_count(*sshd, "ssh");
    msg = list(s);
    EXPECT_EQ(row_of(msg, "r1").at("title"), "renamed r1");
    EXPECT_EQ(ssh_test::host_command_count(*sshd, "ssh") - before, 2u) << calls_log();
}

} // namespace
