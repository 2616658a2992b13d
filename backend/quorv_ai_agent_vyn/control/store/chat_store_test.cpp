/*
 * Runs the chat store's free functions against real files in a temporary folder and checks what
 * they return, what bytes they leave and what they refuse. The fixture gives a local store and
 * hand-built paths over the same folder, so a test can plant a file behind the store and load it,
 * or append through the store and read the raw bytes. The active task, the active store, the
 * transcript cache and the file locks live outside the fixture and are reached by free functions;
 * cache and locks go by a key made of store id and relative path. Where the number of reads
 * matters, a recording store wraps the local one and counts them. Number and string spelling in
 * rows is held against Python's own json output.
 */
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/control/testing/no_active_chat.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;

// The result ends in a line break, so joined calls give the bytes of a whole transcript. Expected
// files built this way share the serialiser with the code under test: they prove order and
// framing, while the spelling of the JSON is proved by the comparison with Python further down.
std::string line_of(const bj::object& row)
{
    return ctl::serialise_row(row);
}

// The order of the members matters: `tmp` comes first because the initialisers of `local` and
// `meta` take its path. `local` and `store` are one object under two pointer types, so a write
// through either is seen through the other.
struct ChatStoreTest : ctl::testing::NoActiveChat {
    process_test::TempDir tmp;
    std::shared_ptr<ctl::LocalMetaStore> local = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    ctl::MetaStorePtr store = local;
    fs::path meta = tmp.path() / "ws/.plimo";
    // Spells the layout out by hand instead of asking transcript_rel, so a change of the stored
    // path fails the tests rather than moving both sides together. It neither trims nor checks the
    // id: pass the id as it stands in the file name.
    fs::path chat(std::string_view tid) const { return meta / "meta/chats" / (std::string(tid) + ".jsonl"); }
};

// --- Layout, binding, resolution, locks -------------------------------------------------

TEST_F(ChatStoreTest, PathFunctionsFallBackOnTheActiveTaskAndThenOnTheLegacyPaths)
{
    struct Case {
        const char* active;
        const char* given;
        const char* transcript;
        const char* state;
    };
    // An empty argument takes the active task, while one of blanks counts as given, trims to
    // nothing and so lands on the legacy paths: active "T1" with "   " gives
    // meta/chat-transcript.jsonl, not T1's file. Ids are trimmed on both sides, and a colon is
    // allowed in them.
    const Case cases[] = {
        {"", "", "meta/chat-transcript.jsonl", "meta/task-state.json"},
        {" T1 ", "", "meta/chats/T1.jsonl", "meta/chats/T1.state.json"},
        {"T1", " T2 ", "meta/chats/T2.jsonl", "meta/chats/T2.state.json"},
        {"T1", "   ", "meta/chat-transcript.jsonl", "meta/task-state.json"},  // blank does not fall back
        {"", "draft:abc", "meta/chats/draft:abc.jsonl", "meta/chats/draft:abc.state.json"},
    };
    for (const auto& c : cases) {
        ctl::set_active_task_id(c.active);
        EXPECT_EQ(ctl::transcript_rel(c.given), c.transcript) << c.active << "/" << c.given;
        EXPECT_EQ(ctl::task_state_rel(c.given), c.state) << c.active << "/" << c.given;
    }
    // The loop leaves "draft:abc" as argument but an empty active task last; clearing it here
    // keeps the legacy subagents path independent of the order of the cases above.
    ctl::set_active_task_id("");
    EXPECT_EQ(ctl::subagents_rel(), "meta/chat-subagents.jsonl");
    EXPECT_EQ(ctl::get_active_task_id(), "");
}

TEST_F(ChatStoreTest, IdsThatCouldLeaveTheChatFolderAreRefusedBeforeAnyFileWork)
{
    // The list mixes separators of both kinds, parent steps and a plain inner space. A space could
    // not leave the folder, yet it is refused too, so the rule is about which characters an id may
    // hold and not just about where the path ends up.
    for (const char* bad : {"a/b", "..", "../x", "x/../../etc", "a\\b", "a b"}) {
        EXPECT_THROW((void)ctl::transcript_rel(bad), vc::UnsafeIdError) << bad;
        EXPECT_THROW((void)ctl::run_blob_rel("t1", bad), vc::UnsafeIdError) << bad;
        EXPECT_THROW((void)ctl::append_transcript_item({{"kind", "user"}}, bad, store), vc::UnsafeIdError);
        EXPECT_THROW((void)ctl::load_transcript(bad, store), vc::UnsafeIdError);
    }
    // The append and the load above were refused before the store made its folders; a check placed
    // after the folder was created would still throw, but would fail here.
    EXPECT_FALSE(fs::exists(meta / "meta"));
}

TEST_F(ChatStoreTest, BindingAndResolutionOrder)
{
    // This store has another root and so another id, which lets the checks below tell which of the
    // two stores a call resolved to.
    auto other = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "other");
    // A store argument wins over the active store.
    ctl::set_active_task_id("t1", std::nullopt, other);
    EXPECT_EQ(ctl::get_active_meta_store(), other);
    EXPECT_EQ(ctl::resolve_chat_store(store), store);
    EXPECT_EQ(ctl::resolve_chat_store(), other);
    // No root and no store: the active store stays.
    ctl::set_active_task_id("t2");
    EXPECT_EQ(ctl::get_active_meta_store(), other);
    // A root without a store clears the active store; the root then resolves.
    ctl::set_active_task_id("t3", tmp.path() / "ws");
    EXPECT_EQ(ctl::get_active_meta_store(), nullptr);
    // Ids are compared, not pointers: resolving from a root may build a new store object, and what
    // has to agree is the id, since lock and cache keys start with it.
    EXPECT_EQ(ctl::resolve_chat_store()->id(), store->id());
    // A path argument gives a fresh local store over the same meta root.
    auto fresh = ctl::resolve_chat_store(ctl::MetaRoot{tmp.path() / "ws"});
    EXPECT_NE(fresh, store);
    EXPECT_EQ(fresh->id(), store->id());
}

TEST_F(ChatStoreTest, FileLocksAreSharedPerKeyAndReentrant)
{
    // A second store object over the same root stands for another caller that resolved the chat by
    // itself. Both must reach the same mutex for one file, or two writers in one process would not
    // exclude each other.
    ctl::LocalMetaStore again(tmp.path() / "ws");
    std::string rel = ctl::transcript_rel("t1");
    auto& a = ctl::file_lock_for(ctl::file_lock_key(*store, rel));
    auto& b = ctl::file_lock_for(ctl::file_lock_key(again, rel));
    auto& c = ctl::file_lock_for(ctl::file_lock_key(again, ctl::transcript_rel("t2")));
    EXPECT_EQ(&a, &b);
    EXPECT_NE(&a, &c);
    // The key is the store id, a bar and the relative path. The id keeps equal paths of different
    // stores apart, and the path keeps the files of one store apart.
    EXPECT_EQ(ctl::file_lock_key(*store, rel), store->id() + "|meta/chats/t1.jsonl");
    std::lock_guard first(a);
    std::lock_guard second(b);  // re-entrant on one thread

    // A run's blob file is written once per run, and every run has one: the
    // blob files of a store share one lock, so the locks do not grow with
    // the runs. Another store's blobs and the chat's other files keep theirs.
    ctl::LocalMetaStore other(tmp.path() / "other");
    auto& blob1 = ctl::file_lock_for(ctl::file_lock_key(*store, ctl::run_blob_rel("t1", "r1")));
    auto& blob2 = ctl::file_lock_for(ctl::file_lock_key(again, ctl::run_blob_rel("t2", "r2")));
    EXPECT_EQ(&blob1, &blob2);
    EXPECT_NE(&blob1, &a);
    EXPECT_NE(&blob1, &ctl::file_lock_for(ctl::file_lock_key(other, ctl::run_blob_rel("t1", "r1"))));
    EXPECT_NE(&blob1, &ctl::file_lock_for(ctl::file_lock_key(*store, ctl::subagents_rel("t1"))));
}

TEST_F(ChatStoreTest, BackendMissingMeansOperatingSystemErrors)
{
    // Both a file that is not there and one that may not be opened count as missing, as does a
    // host that is not connected. An ssh command that ran and failed does not, and the text of a
    // plain runtime_error is not looked at: the type decides.
    EXPECT_TRUE(ctl::is_backend_missing(vc::FileError(ENOENT, "read", "/x")));
    EXPECT_TRUE(ctl::is_backend_missing(vc::FileError(EACCES, "read", "/x")));
    EXPECT_FALSE(ctl::is_backend_missing(std::invalid_argument("bad")));
    EXPECT_TRUE(ctl::is_backend_missing(mcp::SshNotConnectedError()));
    EXPECT_FALSE(ctl::is_backend_missing(mcp::SshError("ssh failed: remote command")));
    EXPECT_FALSE(ctl::is_backend_missing(std::runtime_error("ssh command failed")));
    ctl::release_heap();
}

// --- Row format -------------------------------------------------------------------------------

TEST_F(ChatStoreTest, RowLinesAreSpacedJsonWithNonAsciiAsItself)
{
    const std::vector<std::string> corpus = {
        R"({"id": "a", "kind": "user", "text": "line\nbreak\ttab \u041f\u0440\u0438\u0432\u0435\u0442"})",
        R"({"z": 1, "a": 2.5, "m": [1e+16, 1e-07, -0.0, true, null], "n": {"q": "\"\\/"}})",
        R"({"ctl": "\u0000\u0001\u001f\u007f\b\f\r", "emoji": "\ud83d\ude00", "ls": "\u2028\u0085"})",
        R"({"kind": "bubble", "bubble": {"content": "", "toolCalls": [], "thinking": null}})",
    };
    std::string input;
    for (const auto& text : corpus)
        input += text + "\n";
    // Python reads the corpus from its first argument and writes bytes to its second. It writes in
    // binary mode so that no newline translation can hide a difference, and the comparison below
    // is byte for byte.
    std::string expected = vc::testing::run_python(R"(
import json, sys
out = open(sys.argv[2], 'wb')
for line in open(sys.argv[1], encoding='utf-8'):
    out.write((json.dumps(json.loads(line), ensure_ascii=False) + '\n').encode('utf-8'))
)", input);
    std::string ours;
    for (const auto& text : corpus)
        ours += ctl::serialise_row(vc::loads(text).as_object());
    EXPECT_EQ(ours, expected);
    // A lone surrogate half passes the parser but has no UTF-8 form, so the writer throws instead
    // of storing bytes that could not be read back as text.
    EXPECT_THROW((void)ctl::serialise_row(vc::loads(R"({"t": "\ud800"})").as_object()), std::invalid_argument);
}

TEST_F(ChatStoreTest, ParseLineResults)
{
    struct Case {
        std::string line;
        bool row;
        bool broken;
    };
    // There are three outcomes, not two. Blank lines and valid JSON that is not an object give no
    // row and are not broken; text that does not parse as one value is broken; an object gives a
    // row, even with blanks and a CRLF around it.
    const Case cases[] = {
        {"", false, false},
        {"  \t\r\n", false, false},
        {"[1, 2]", false, false},
        {"42", false, false},
        {R"({"id": "a", "kind": "us)", false, true},      // torn
        {R"({"a": 1}{"b": 2})", false, true},              // two rows glued
        {"not json at all", false, true},
        {R"(  {"a": 1}  )" "\r\n", true, false},
    };
    for (const auto& c : cases) {
        ctl::ParsedLine p = ctl::parse_json_line(c.line);
        EXPECT_EQ(p.row != nullptr, c.row) << c.line;
        EXPECT_EQ(p.broken, c.broken) << c.line;
    }
    // The byte 0xFF is not valid UTF-8; it turns into U+FFFD, the bytes EF BF BD, and the row is
    // kept. The literals are split before "b" because a hex escape would otherwise take that
    // letter as one more digit.
    ctl::ParsedLine bad_utf8 = ctl::parse_json_line("{\"text\": \"a\xff" "b\"}");
    ASSERT_TRUE(bad_utf8.row);
    EXPECT_EQ(bad_utf8.row->at("text").as_string(), "a\xEF\xBF\xBD" "b");
}

TEST_F(ChatStoreTest, BubbleRowsLoseHiddenSubagentCardsOnParse)
{
    // Three entries go in and one comes out: the card with the memory prompt is dropped as hidden,
    // and the number 7 is dropped because it is not a card at all.
    std::string hidden = R"({"kind": "bubble", "bubble": {"subagents": [{"prompt": "Extract durable memories now"}, {"prompt": "write tests"}, 7]}})";
    ctl::ParsedLine p = ctl::parse_json_line(hidden);
    ASSERT_TRUE(p.row);
    const auto& subs = p.row->at("bubble").at("subagents").as_array();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].at("prompt").as_string(), "write tests");
    bj::object clean = vc::loads(R"({"subagents": [{"prompt": "write tests"}]})").as_object();
    // False means nothing was removed, so a caller can tell an untouched bubble from a changed
    // one.
    EXPECT_FALSE(ctl::scrub_bubble_subagents(clean));
    ctl::ParsedLine not_object = ctl::parse_json_line(R"({"kind": "bubble", "bubble": [1]})");
    EXPECT_EQ(not_object.row->at("bubble"), bj::value(bj::array{1}));
}

TEST_F(ChatStoreTest, RowFormatTestStopsAtFlatKinds)
{
    auto rows = [](std::initializer_list<const char*> kinds) {
        ctl::Rows out;
        for (const char* k : kinds)
            out.push_back(ctl::make_row({{"kind", k}}));
        return out;
    };
    EXPECT_TRUE(ctl::is_v2_transcript({}));
    // Unknown kinds such as "other" do not count against the format. One flat kind (assistant,
    // thinking or tool) is enough to deny it, even after rows of the newer kinds, and an empty
    // transcript passes.
    EXPECT_TRUE(ctl::is_v2_transcript(rows({"user", "bubble", "permission", "status", "error", "other"})));
    EXPECT_FALSE(ctl::is_v2_transcript(rows({"user", "bubble", "assistant", "user"})));
    EXPECT_FALSE(ctl::is_v2_transcript(rows({"thinking"})));
    EXPECT_FALSE(ctl::is_v2_transcript(rows({"tool"})));
}

TEST_F(ChatStoreTest, UserKindPrefilterAndNudges)
{
    EXPECT_TRUE(ctl::has_user_kind(R"({"kind": "user"})"));
    EXPECT_TRUE(ctl::has_user_kind(R"({"kind":"user"})"));
    EXPECT_TRUE(ctl::has_user_kind("{\"kind\" \t:\n \"user\"}"));
    // The search works on the text and not on the parsed row, so a nested pair matches as well. A
    // true answer therefore still needs the row parsed before its own kind is relied on.
    EXPECT_TRUE(ctl::has_user_kind(R"({"kind": "x", "b": {"kind": "user"}})"));
    EXPECT_FALSE(ctl::has_user_kind(R"({"kind": "User"})"));
    // Inside a text value the quotes are escaped, so the backslashes break the pattern and a user
    // quoting such JSON does not match.
    EXPECT_FALSE(ctl::has_user_kind(R"({"text": "{\"kind\": \"user\"}"})"));

    struct Case {
        const char* text;
        bool nudge;
    };
    const Case cases[] = {
        {"[system: retry]", true},
        {"  [SYSTEM: x]", true},
        {"The todo_write tool hasn't been used recently. Consider it.", true},
        {"the TODO_WRITE tool hasn't been used recently", true},
        {"The todo_write tool hasn't been used recentlyX", false},
        {"<System-Reminder> x", true},
        {"<system_reminder>", true},
        {"please [system: no]", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::is_system_nudge(c.text), c.nudge) << c.text;
}

// --- Appending --------------------------------------------------------------------------------

TEST_F(ChatStoreTest, AppendFillsIdAndTimeAndWritesExactlyTheReturnedRowOnItsOwnLine)
{
    bj::object item{{"kind", "user"}, {"text", "Привет\nмир"}};
    bj::object written = ctl::append_transcript_item(item, "t1", store);
    EXPECT_FALSE(item.contains("id"));  // the caller's map is untouched
    // Two given fields plus the two filled in. The new ones go to the end, id before ts, and the
    // iterator walk below pins that order because the file keeps it.
    ASSERT_EQ(written.size(), 4u);
    auto it = written.begin();
    EXPECT_EQ((it++)->key(), "kind");
    EXPECT_EQ((it++)->key(), "text");
    EXPECT_EQ((it++)->key(), "id");
    EXPECT_EQ((it++)->key(), "ts");
    EXPECT_EQ(written.at("id").as_string().size(), 36u);
    vc::fromisoformat(written.at("ts").as_string());  // parses

    std::string file = slurp(chat("t1"));
    EXPECT_EQ(file, line_of(written));
    // The break in the text must be stored as a backslash and an n. A raw one would split the row
    // over two lines, and neither half would parse.
    EXPECT_NE(file.find("Привет\\nмир"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(chat("t1").c_str(), &st), 0);
    // Owner read and write only: the transcript holds the user's messages, so neither group nor
    // others get any bit.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty id keeps its place; a real id stays.
    bj::object second = ctl::append_transcript_item({{"id", ""}, {"kind", "user"}, {"ts", 0}}, "t1", store);
    // Empty values count as absent: the id "" and the ts 0 are both replaced, but in place, so id
    // is still the first member of the row.
    EXPECT_EQ(second.begin()->key(), "id");
    EXPECT_EQ(second.at("id").as_string().size(), 36u);
    EXPECT_TRUE(second.at("ts").is_string());
    bj::object third = ctl::append_transcript_item({{"id", "keep"}, {"kind", "user"}}, "t1", store);
    EXPECT_EQ(third.at("id").as_string(), "keep");
    EXPECT_EQ(slurp(chat("t1")), line_of(written) + line_of(second) + line_of(third));

    // No task id: the active task, else the legacy transcript.
    ctl::set_active_task_id("t9");
    ctl::append_transcript_item({{"kind", "user"}}, "", store);
    EXPECT_TRUE(fs::exists(chat("t9")));
    ctl::set_active_task_id("");
    ctl::append_transcript_item({{"kind", "user"}}, "", store);
    EXPECT_TRUE(fs::exists(meta / "meta/chat-transcript.jsonl"));
}

TEST_F(ChatStoreTest, AppendAfterARowWithoutLineEndStartsANewLine)
{
    // Without a break put in first, the new row would follow the old one on the same line. Two
    // glued objects parse as broken, so both rows would be lost on load, not just the new one.
    std::string old_row = line_of({{"id", "a"}, {"kind", "user"}, {"text", "old"}});
    old_row.pop_back();  // a complete row that lost its "\n"
    spit(chat("t1"), old_row);
    ctl::append_transcript_item({{"id", "b"}, {"kind", "user"}, {"text", "new"}}, "t1", store);
    ctl::Rows rows = ctl::load_transcript("t1", store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->at("id").as_string(), "a");
    EXPECT_EQ(rows[1]->at("id").as_string(), "b");
}

// A refused message's row is cut out wherever it lies in the window; a
// row of another kind, one older than the window, or an unknown id stay.
TEST_F(ChatStoreTest, WithdrawingAUserRowCutsOnlyItsLine)
{
    // Loads the transcript again at each call, so the list shows what the file holds after a cut
    // and not what the test appended.
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& row : ctl::load_transcript("t1", store))
            out.emplace_back(row->at("id").as_string());
        return out;
    };
    // The 400 characters make this line longer than the 300-byte window used below, so it cannot
    // lie whole in that window whatever the length of the rows after it.
    ctl::append_transcript_item({{"id", "old"}, {"kind", "user"}, {"text", std::string(400, 'x')}}, "t1", store);
    ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"text", "one"}}, "t1", store);
    ctl::append_transcript_item({{"id", "b1"}, {"kind", "bubble"}, {"run_id", "r"}}, "t1", store);
    ctl::append_transcript_item({{"id", "u2"}, {"kind", "user"}, {"text", "two"}}, "t1", store);
    EXPECT_FALSE(ctl::withdraw_user_row("b1", "t1", store));
    EXPECT_FALSE(ctl::withdraw_user_row("nobody", "t1", store));
    EXPECT_FALSE(ctl::withdraw_user_row("old", "t1", store, 300));
    // Cut from the middle, with b1 and u2 behind it: the later rows have to move up whole. The
    // next withdrawal takes the last line of the file, where nothing follows.
    EXPECT_TRUE(ctl::withdraw_user_row("u1", "t1", store));
    EXPECT_EQ(ids(), (std::vector<std::string>{"old", "b1", "u2"}));
    EXPECT_TRUE(ctl::withdraw_user_row("u2", "t1", store));
    EXPECT_EQ(ids(), (std::vector<std::string>{"old", "b1"}));
    EXPECT_FALSE(ctl::withdraw_user_row("u2", "t1", store));
    // What is left reads back line for line: nothing torn, no blank left.
    ctl::append_transcript_item({{"id", "u3"}, {"kind", "user"}, {"text", "three"}}, "t1", store);
    EXPECT_EQ(ids(), (std::vector<std::string>{"old", "b1", "u3"}));
    // Two breaks in a row would be an empty line left by a cut. A load skips blank lines, so the
    // id list alone would not show it.
    EXPECT_EQ(slurp(chat("t1")).find("\n\n"), std::string::npos);
}

// --- Full load and cache ------------------------------------------------------------------------

TEST_F(ChatStoreTest, UnchangedTranscriptIsServedFromTheCacheWithTheSameRowRecords)
{
    // Appends go through `store` and loads through `rec`, so the counter sees the reads of the
    // loads and none of the work of the appends.
    auto rec = std::make_shared<control_test::RecordingStore>(store);
    for (int i = 0; i < 3; ++i)
        ctl::append_transcript_item({{"kind", "user"}, {"text", "m" + std::to_string(i)}}, "t1", store);
    ctl::Rows first = ctl::load_transcript("t1", rec);
    int reads = rec->content_reads;
    ctl::Rows second = ctl::load_transcript("t1", rec);
    EXPECT_EQ(rec->content_reads, reads);  // status only, no content
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_NE(&first, &second);
    // A hit hands out a new list of pointers to the same row records; the rows are neither parsed
    // nor copied again.
    EXPECT_EQ(first[0].get(), second[0].get());

    second.pop_back();  // the caller's list is its own
    EXPECT_EQ(ctl::peek_transcript_cache("t1", rec)->size(), 3u);

    ctl::append_transcript_item({{"kind", "user"}, {"text", "m3"}}, "t1", store);
    EXPECT_FALSE(ctl::peek_transcript_cache("t1", rec));
    EXPECT_EQ(ctl::load_transcript("t1", rec).size(), 4u);
    EXPECT_GT(rec->content_reads, reads);
}

TEST_F(ChatStoreTest, CacheEntryNeedsTheWholeStatPair)
{
    // Remote stores report whole seconds: an append within the same second
    // moves only the size, which must still invalidate the entry.
    std::string key = ctl::file_lock_key(*store, "meta/chats/t1.jsonl");
    // No file is written in this test: the entry is put by hand and each peek brings its own stat,
    // so only the comparison of the pair decides.
    ctl::Rows rows{ctl::make_row({{"kind", "user"}})};
    ctl::transcript_cache_put(key, ctl::StatPair{.mtime_ns = 1'700'000'000'000'000'000, .size = 100}, rows);
    EXPECT_TRUE(ctl::peek_transcript_cache("t1", store, ctl::StatPair{.mtime_ns = 1'700'000'000'000'000'000, .size = 100}));
    EXPECT_FALSE(ctl::peek_transcript_cache("t1", store, ctl::StatPair{.mtime_ns = 1'700'000'000'000'000'000, .size = 101}));
    EXPECT_FALSE(ctl::peek_transcript_cache("t1", store, ctl::StatPair{.mtime_ns = 1'700'000'001'000'000'000, .size = 100}));
    // A given stat of size 0 answers without asking the store.
    auto rec = std::make_shared<control_test::RecordingStore>(store);
    EXPECT_TRUE(ctl::load_transcript("t1", rec, ctl::StatPair{.mtime_ns = 1, .size = 0}).empty());
    EXPECT_FALSE(ctl::peek_transcript_cache("t1", rec, ctl::StatPair{.mtime_ns = 1, .size = 0}));
    EXPECT_EQ(rec->calls, 0);
}

TEST_F(ChatStoreTest, CacheEvictsLeastRecentlyUsedByCountAndBytes)
{
    auto key = [&](int i) { return ctl::file_lock_key(*store, ctl::transcript_rel("c" + std::to_string(i))); };
    // The byte budget counts the file size given in the stat, not the memory of the rows. That is
    // why one tiny row can stand for a 15 MiB transcript below.
    auto st = [](std::int64_t size) { return ctl::StatPair{.mtime_ns = 5, .size = size}; };
    ctl::Rows rows{ctl::make_row({{"kind", "user"}})};
    // Twelve entries fill the cache by count, and the thirteenth, c12, pushes one out. Without the
    // peek at c0 that would be c0 itself; with it, c1 is the one unused for longest.
    for (int i = 0; i < 12; ++i)
        ctl::transcript_cache_put(key(i), st(10), rows);
    EXPECT_TRUE(ctl::peek_transcript_cache("c0", store, st(10)));  // a use: c1 is now the oldest
    ctl::transcript_cache_put(key(12), st(10), rows);
    EXPECT_TRUE(ctl::peek_transcript_cache("c0", store, st(10)));
    EXPECT_FALSE(ctl::peek_transcript_cache("c1", store, st(10)));
    EXPECT_TRUE(ctl::peek_transcript_cache("c12", store, st(10)));

    // Nine entries of 15 MiB: eight stay (120 MiB of the 128 MiB budget).
    const std::int64_t mib15 = 15 * 1048576;
    // Nine times 15 MiB is 135 MiB, over the budget, so the oldest of the nine goes and 120 MiB
    // stay. The small entries from above are older still and leave before it.
    for (int i = 20; i < 29; ++i)
        ctl::transcript_cache_put(key(i), st(mib15), rows);
    EXPECT_FALSE(ctl::peek_transcript_cache("c20", store, st(mib15)));
    for (int i = 21; i < 29; ++i)
        EXPECT_TRUE(ctl::peek_transcript_cache("c" + std::to_string(i), store, st(mib15))) << i;

    // The per-file bound is inclusive.
    ctl::transcript_cache_put(key(40), st(16777216), rows);
    // One byte over 16 MiB is not kept, while exactly 16 MiB is.
    ctl::transcript_cache_put(key(41), st(16777217), rows);
    EXPECT_TRUE(ctl::peek_transcript_cache("c40", store, st(16777216)));
    EXPECT_FALSE(ctl::peek_transcript_cache("c41", store, st(16777217)));
}

TEST_F(ChatStoreTest, MissingTranscriptLoadsEmptyAndCachesNothing)
{
    EXPECT_TRUE(ctl::load_transcript("nope", store).empty());
    EXPECT_FALSE(ctl::peek_transcript_cache("nope", store));
    // A stale listing's stat for a file that is gone: the load reports it.
    EXPECT_THROW((void)ctl::load_transcript("nope", store, ctl::StatPair{.mtime_ns = 3, .size = 10}),
                 vc::FileError);
}

// --- Chat list --------------------------------------------------------------------------------------

TEST_F(ChatStoreTest, ChatStatsListOnlyNonEmptyTranscripts)
{
    // Two of these names are chats: "a.jsonl" and " b .jsonl", whose id is trimmed to "b". The
    // rest are side files, backups, a name with an empty id and a foreign extension. Each planted
    // file is three bytes, the size checked below.
    for (const char* name : {"a.jsonl", "a.subagents.jsonl", "a.state.json", "a.seq.json",
                             "a.legacy-backup.jsonl", " b .jsonl", ".jsonl", "x.txt", "c.seq.jsonl",
                             "d.legacy-backup.1.jsonl"})
        spit(meta / "meta/chats" / name, "{}\n");
    spit(meta / "meta/chats/empty.jsonl", "");
    auto stats = ctl::list_local_chat_stats(store);
    std::vector<std::string> ids;
    for (const auto& [id, st] : stats) {
        ids.push_back(id);
        EXPECT_EQ(st.size, 3);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    // A root with no chat folder in it gives an empty list, not an error.
    process_test::TempDir none;
    EXPECT_TRUE(ctl::list_local_chat_stats(ctl::MetaRoot{none.path()}).empty());
}

TEST_F(ChatStoreTest, HeadMetadataCases)
{
    auto user = [](std::string text) { return line_of({{"kind", "user"}, {"text", std::move(text)}}); };
    auto agent = line_of({{"kind", "bubble"}, {"bubble", bj::object{{"content", std::string(300, 'x')}}}});
    struct Case {
        std::string name;
        std::string content;
        std::int64_t max_bytes;
        ctl::ChatHeadMeta want;
    };
    const std::string w49(49, 'w');
    const std::string w48(48, 'v');
    // The last flag says whether the answer is final. An agent row here is 346 bytes, so a
    // 700-byte window holds two of them and part of a third, and a 400-byte one leaves 54 bytes of
    // the user row, too few to parse: both end undecided. A title of 49 characters becomes 45 and
    // an ellipsis, one of 48 stays whole.
    std::vector<Case> cases = {
        {"collapse", user("  hello   big\nworld ") + agent, 4096, {"hello big world", true, true}},
        {"blank first", user("  ") + user("second") , 4096, {"second", true, true}},
        {"cut at 49", user(w49), 4096, {std::string(45, 'w') + "\u2026", true, true}},
        {"keep 48", user(w48), 4096, {w48, true, true}},
        {"agents only beyond window", agent + agent + agent + user("late"), 700, {"", false, false}},
        {"user row cut by window", agent + user(std::string(500, 'u')), 400, {"", false, false}},
        // Line and paragraph separators are white space to the title, never row breaks.
        {"separator inside text", user("a\u2028b c\u0085d"), 4096, {"a b c d", true, true}},
    };
    for (auto& c : cases) {
        spit(chat("h"), c.content);
        EXPECT_EQ(ctl::chat_meta_head("h", store, {.max_bytes = c.max_bytes}), c.want) << c.name;
    }
    // The same head analysed as covering the whole file is conclusive.
    EXPECT_EQ(ctl::chat_meta_from_head_text(agent, 10, 4096), (ctl::ChatHeadMeta{"", false, true}));
    // A missing file is a final "no title", while a head that could not be had, the nullopt below,
    // stays undecided.
    EXPECT_EQ(ctl::chat_meta_head("missing", store), (ctl::ChatHeadMeta{"", false, true}));
    EXPECT_EQ(ctl::chat_meta_from_head("x", std::nullopt, 10), (ctl::ChatHeadMeta{"", false, false}));
    EXPECT_EQ(ctl::title_from_text(" a\t\tb \n c "), "a b c");
}

// The chat list's heads name every chat as the full heads would, and a local
// store reads the full head only of a chat whose title lies past its first
// 16 KiB; a store without a local root reads each full head in one call.
TEST_F(ChatStoreTest, ChatHeadsGiveTheFullHeadsAnswersReadingLessWhereTheTitleComesFirst)
{
    auto user = [](std::string text) { return line_of({{"kind", "user"}, {"text", std::move(text)}}); };
    auto agent = [](std::size_t n) {
        return line_of({{"kind", "bubble"}, {"bubble", bj::object{{"content", std::string(n, 'x')}}}});
    };
    constexpr std::size_t FIRST = ctl::CHAT_META_HEAD_FIRST;
    // Larger than the full head, so a user row placed after it is out of reach, and a head read in
    // full is clearly longer than the first read.
    const std::string big = agent(300'000);
    struct Case {
        std::string name;
        std::string content;
        bool short_read;  // settled by the first read
    };
    // An agent line is its content plus 46 bytes. With FIRST - 100 it ends 54 bytes before the
    // first read does, so the user row of over 500 bytes is cut there and the full head is needed.
    // The line of z has no break within the first read, so nothing in it can be judged.
    const std::vector<Case> cases = {
        {"title first", user("hello") + big, true},
        {"title after a blank user row", user("  ") + agent(1000) + user("second") + big, true},
        {"multi-byte title", user("\u00fcber \u0444\u0430\u0439\u043b") + big, true},
        {"title line crosses the first read", agent(FIRST - 100) + user(std::string(500, 'q')) + big, false},
        {"title past the first read", agent(FIRST + 10) + user("late") + big, false},
        {"no title in the head", big + user("too late"), false},
        {"one long first line", std::string(FIRST + 50, 'z') + "\n" + user("after") + big, false},
        {"small file", user("tiny"), true},
        {"small file without a user row", agent(100), true},
    };
    std::vector<std::string> rels;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        spit(chat("h" + std::to_string(i)), cases[i].content);
        rels.push_back("meta/chats/h" + std::to_string(i) + ".jsonl");
    }
    rels.push_back("meta/chats/missing.jsonl");
    auto remote = std::make_shared<control_test::RecordingStore>(store);
    // Without a root path the store counts as one that is not local, though the files behind it
    // are the same; the two passes can then be held to the same answers.
    remote->hide_root_path = true;
    for (ctl::MetaStorePtr s : {store, ctl::MetaStorePtr(remote)}) {
        const bool is_local = s == store;
        SCOPED_TRACE(is_local ? "local" : "no local root");
        const std::map<std::string, std::string> heads = ctl::read_chat_heads(*s, rels);
        EXPECT_FALSE(heads.contains("meta/chats/missing.jsonl"));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const std::string tid = "h" + std::to_string(i);
            const auto size = static_cast<std::int64_t>(cases[i].content.size());
            auto it = heads.find(rels[i]);
            ASSERT_NE(it, heads.end());
            EXPECT_EQ(ctl::chat_meta_from_head(rels[i], it->second, size), ctl::chat_meta_head(tid, store));
            const bool short_read = is_local && cases[i].short_read;
            // The length of the returned head shows which read produced it. It may stay within
            // FIRST in two cases: the short read settled the chat, or the file itself is no longer
            // than that.
            EXPECT_EQ(it->second.size() <= FIRST, short_read || size <= static_cast<std::int64_t>(FIRST));
        }
    }
}

// --- Run blobs ----------------------------------------------------------------------------------------

TEST_F(ChatStoreTest, RunBlobPathsAndLookups)
{
    EXPECT_EQ(ctl::run_blob_rel("t1", "r1"), "meta/blobs/t1.r1.blobs.jsonl");
    // Both ids are trimmed. An empty run id becomes "-" and an empty task id becomes "chat", so
    // the name always has both parts.
    EXPECT_EQ(ctl::run_blob_rel(" t1 ", " r1 "), "meta/blobs/t1.r1.blobs.jsonl");
    EXPECT_EQ(ctl::run_blob_rel("t1", ""), "meta/blobs/t1.-.blobs.jsonl");
    EXPECT_EQ(ctl::run_blob_rel("", ""), "meta/blobs/chat.-.blobs.jsonl");

    ctl::MetaStore& s = *store;
    EXPECT_FALSE(ctl::load_tool_blob(s, "t1", "r1", "c1"));
    EXPECT_FALSE(ctl::load_thinking_blob(s, "t1", "r1", 1));
    // Both saves append under the same call id, and the lookup gives the later one, so saving
    // again replaces a blob without rewriting the file.
    ctl::save_tool_blob(s, "t1", "r1", "c1", bj::object{{"q", 1}}, "first");
    ctl::save_tool_blob(s, "t1", "r1", "c1", bj::object{{"q", 2}}, "second");
    ctl::save_tool_blob(s, "t1", "r1", "list", bj::array{1, 2}, nullptr);
    ctl::save_thinking_blob(s, "t1", "r1", 1, "", 0, "block one\u2028\u0085");
    // A torn line between good rows hides nothing after it.
    store->write_bytes("meta/blobs/t1.r1.blobs.jsonl", "{\"kind\": \"thi\n", ctl::WriteMode::Append);
    ctl::save_thinking_blob(s, "t1", "r1", 10, "c1", 3, "block ten");

    auto c1 = ctl::load_tool_blob(s, "t1", "r1", "c1");
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->args, (bj::object{{"q", 2}}));
    EXPECT_EQ(*c1->result, bj::value("second"));
    auto list = ctl::load_tool_blob(s, "t1", "r1", "list");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->args.empty());
    // A stored null is a result and must differ from having none: the outer check is for presence,
    // the next for the value. The array given as args reads back as an empty object.
    ASSERT_TRUE(list->result);
    EXPECT_TRUE(list->result->is_null());
    EXPECT_EQ(ctl::load_thinking_blob(s, "t1", "r1", 1), "block one\u2028\u0085");
    // Index 10 begins with the digit of index 1, so a lookup that matched on a text prefix would
    // mix the two up.
    EXPECT_EQ(ctl::load_thinking_blob(s, "t1", "r1", 10), "block ten");
    EXPECT_FALSE(ctl::load_thinking_blob(s, "t1", "r1", 2));
    // Three tool rows and two thinking rows: the replaced "c1" row is still counted, the torn line
    // is not.
    EXPECT_EQ(ctl::read_blob_rows(s, "meta/blobs/t1.r1.blobs.jsonl").size(), 5u);
}

// --- Legacy single transcript and carry-forward -------------------------------------------------------

TEST_F(ChatStoreTest, LegacyTranscriptIsCopiedOnceWithABackup)
{
    const std::string legacy = line_of({{"id", "u1"}, {"kind", "user"}, {"text", "hi"}});
    spit(meta / "meta/chat-transcript.jsonl", legacy);
    ctl::migrate_legacy_transcript(" t1 ", store);
    EXPECT_EQ(slurp(chat("t1")), legacy);
    EXPECT_EQ(slurp(meta / "meta/backups/chat-transcript.jsonl"), legacy);
    EXPECT_EQ(slurp(meta / "meta/chat-transcript.jsonl"), legacy);  // copied, not moved

    // A task with rows keeps them; a blank legacy file is never copied.
    ctl::append_transcript_item({{"kind", "user"}}, "t2", store);
    std::string t2 = slurp(chat("t2"));
    ctl::migrate_legacy_transcript("t2", store);
    EXPECT_EQ(slurp(chat("t2")), t2);
    spit(meta / "meta/chat-transcript.jsonl", " \n\t");
    // The target exists but is empty, so it would accept a copy; what stops the copy is that the
    // legacy file holds nothing but blanks.
    spit(chat("t3"), "");
    ctl::migrate_legacy_transcript("t3", store);
    EXPECT_EQ(slurp(chat("t3")), "");
    // The backup still has the first content: the blank legacy file did not overwrite it.
    EXPECT_EQ(slurp(meta / "meta/backups/chat-transcript.jsonl"), legacy);
}

TEST_F(ChatStoreTest, CarryForwardCopiesOnlyToAnEmptyDestination)
{
    EXPECT_FALSE(ctl::carry_forward_transcript("", "b"));  // no store needed to say no
    // The ids are compared after trimming, so " a " is the same chat as "a" and nothing is copied
    // onto itself.
    EXPECT_FALSE(ctl::carry_forward_transcript("a", " a "));
    ctl::append_transcript_item({{"kind", "user"}, {"text", "from a"}}, "a", store);
    EXPECT_TRUE(ctl::carry_forward_transcript(" a ", "b", store));
    EXPECT_EQ(slurp(chat("b")), slurp(chat("a")));
    ctl::append_transcript_item({{"kind", "user"}, {"text", "c"}}, "c", store);
    std::string c = slurp(chat("c"));
    EXPECT_FALSE(ctl::carry_forward_transcript("a", "c", store));
    EXPECT_EQ(slurp(chat("c")), c);
    // No source transcript: the legacy one serves.
    spit(meta / "meta/chat-transcript.jsonl", "legacy\n");
    // The planted text is not JSON, yet it arrives unchanged: the copy carries bytes and does not
    // parse rows.
    EXPECT_TRUE(ctl::carry_forward_transcript("ghost", "d", store));
    EXPECT_EQ(slurp(chat("d")), "legacy\n");
}

} // namespace
