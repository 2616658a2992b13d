// A chat's side files, the chat preferences, and chat deletion and
// collection, on a real local store.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/no_active_chat.hpp"
#include "quorv_ai_agent_vyn/control/testing/text_helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;
using quorv_ai_agent_vyn::control::testing::obj;

// Runs the store's functions against a local store in a temporary directory, then checks both the
// returned values and the bytes on disk. Many tests plant a damaged or foreign file by hand
// between two calls, so what is read comes from the file and not from an earlier call. Cases that
// pass an empty task id count on no chat being active until the test sets one.
struct SideFilesTest : ctl::testing::NoActiveChat {
    // Must stay the first member: `store` and `meta` are initialised from its path, and as members
    // are destroyed in reverse order the directory outlives the store.
    process_test::TempDir tmp;
    ctl::MetaStorePtr store = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    // The store's own names start with "meta/", so they are resolved against this folder, as in
    // `meta / "meta/chats/t1.jsonl"`.
    fs::path meta = tmp.path() / "ws/.plimo";
};

// --- Task state ----------------------------------------------------------------------------------

TEST_F(SideFilesTest, TaskStateMergesFieldsKeepsOrderAndStampsTheTime)
{
    // The null "gone" is skipped, while the empty "active_run_id" is stored: an empty string
    // counts as a value.
    bj::object first = ctl::save_task_state({{"busy", true}, {"active_run_id", ""}, {"gone", nullptr}}, "t1", store);
    EXPECT_FALSE(first.contains("gone"));
    bj::object second = ctl::save_task_state({{"busy", false}, {"finalized_run_ids", bj::object{{"r1", true}}},
                                              {"note", "ж"}},
                                             "t1", store);
    std::vector<std::string> keys;
    for (const auto& [k, v] : second)
        keys.push_back(k);
    // Members already stored keep their place when overwritten, so "busy" stays first and
    // "updated_at" stays third although it is stamped again; the new names follow in the order
    // given.
    EXPECT_EQ(keys, (std::vector<std::string>{"busy", "active_run_id", "updated_at", "finalized_run_ids", "note"}));
    EXPECT_EQ(second.at("busy"), false);
    EXPECT_EQ(ctl::load_task_state("t1", store), second);
    std::string text = slurp(meta / "meta/chats/t1.state.json");
    EXPECT_EQ(text, vc::dumps(second, {.ensure_ascii = false, .indent = 2}) + "\n");
    EXPECT_NE(text.find("\"note\": \"ж\""), std::string::npos);
    // The file is readable and writable by its owner alone, with no bits for group or others.
    EXPECT_EQ(fs::status(meta / "meta/chats/t1.state.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // All-null fields still stamp and write; the active chat is the fall-back.
    ctl::set_active_task_id(" t2 ");
    // The one member is "updated_at". The active id " t2 " is trimmed before it becomes a file
    // name, hence t2.state.json.
    bj::object stamped = ctl::save_task_state({{"x", nullptr}}, "", store);
    EXPECT_EQ(stamped.size(), 1u);
    EXPECT_TRUE(fs::exists(meta / "meta/chats/t2.state.json"));
}

TEST_F(SideFilesTest, TaskStateFallsBackToEmptyOnBrokenFilesAndReadsTheLegacyFile)
{
    // The first two are valid JSON but not objects; the others are malformed, cut off inside bytes
    // that are not UTF-8, or empty. None of them may throw.
    for (std::string_view broken : {"[1, 2]", "42", "{not json", "{\"a\": \"\xff\xfe", ""}) {
        spit(meta / "meta/chats/t1.state.json", broken);
        EXPECT_EQ(ctl::load_task_state("t1", store), bj::object{}) << broken;
    }
    // Two members: the one given plus "updated_at". Nothing of the broken text is carried over.
    bj::object saved = ctl::save_task_state({{"ui_schema_version", 1}}, "t1", store);
    EXPECT_EQ(saved.size(), 2u);  // the broken file is replaced

    EXPECT_EQ(ctl::save_task_state({{"busy", true}}, "", store), bj::object{});  // no chat: nothing written
    EXPECT_FALSE(fs::exists(meta / "meta/task-state.json"));
    // With no id and no active chat, a load reads this single legacy file, whereas the save above
    // refuses to create it.
    spit(meta / "meta/task-state.json", R"({"legacy": 1})");
    EXPECT_EQ(ctl::load_task_state("", store), obj(R"({"legacy": 1})"));

    ctl::set_active_task_id("t1");
    // The active chat is t1 here, so a blank id that fell back would delete its state.
    ctl::delete_task_state("  ", store);  // no fall-back for deletions
    EXPECT_TRUE(fs::exists(meta / "meta/chats/t1.state.json"));
    ctl::delete_task_state("t1", store);
    EXPECT_FALSE(fs::exists(meta / "meta/chats/t1.state.json"));
    EXPECT_NO_THROW(ctl::delete_task_state("t1", store));
}

// A save merges into what this process wrote last without parsing it again,
// but only while the file still holds those bytes.
TEST_F(SideFilesTest, TaskStateSavedAgainMergesWhatAnotherWriterLeft)
{
    const fs::path file = meta / "meta/chats/t1.state.json";
    // Leaves out "updated_at", so the expected lists below show only the members that the saves
    // passed in.
    auto keys = [](const bj::object& state) {
        std::vector<std::string> out;
        for (const auto& [k, v] : state)
            if (k != "updated_at")
                out.push_back(k);
        return out;
    };
    ctl::save_task_state({{"a", 1}}, "t1", store);
    EXPECT_EQ(keys(ctl::save_task_state({{"b", 2}}, "t1", store)), (std::vector<std::string>{"a", "b"}));

    // Another writer's document, the same length as the one it replaces.
    std::string text = slurp(file);
    // Both `"a": 1` and `"z": 7` are six characters, so the file's length does not change and
    // comparing sizes alone would miss the other writer. The content has to be compared.
    const std::size_t at = text.find("\"a\": 1");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 6, "\"z\": 7");
    spit(file, text);
    // "z" comes from the other writer and "a" is gone with its text. Had the save merged into the
    // state remembered from the last write, the result would be a, b, c.
    bj::object merged = ctl::save_task_state({{"c", 3}}, "t1", store);
    EXPECT_EQ(keys(merged), (std::vector<std::string>{"z", "b", "c"}));
    EXPECT_EQ(merged.at("z"), 7);
    EXPECT_EQ(ctl::load_task_state("t1", store), merged);

    // With the file gone, the remembered z, b and c must not come back: the save starts from an
    // empty state.
    fs::remove(file);
    EXPECT_EQ(keys(ctl::save_task_state({{"d", 4}}, "t1", store)), (std::vector<std::string>{"d"}));
    spit(file, "{not json");
    // A broken file likewise counts as empty, so "d" from the previous save does not return
    // either.
    EXPECT_EQ(keys(ctl::save_task_state({{"e", 5}}, "t1", store)), (std::vector<std::string>{"e"}));
    EXPECT_EQ(keys(ctl::load_task_state("t1", store)), (std::vector<std::string>{"e"}));
}

// Eight threads write the same file, each to its own member. If the read and the write were not
// under one lock, a thread could write back a state it read before another's save, and that member
// would end below 9 or be missing.
TEST_F(SideFilesTest, ConcurrentTaskStateSavesKeepEveryField)
{
    std::vector<std::thread> threads;
    // `t` is copied into each thread because the loop goes on changing it; the rest is captured by
    // reference, which holds because the threads are joined before the test ends.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                ctl::save_task_state({{"k" + std::to_string(t), i}}, "t1", store);
        });
    for (auto& th : threads)
        th.join();
    bj::object state = ctl::load_task_state("t1", store);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(state.at("k" + std::to_string(t)), 9);
}

// --- Live-run snapshot -----------------------------------------------------------------------------

TEST_F(SideFilesTest, SnapshotRoundTripsAndIgnoresBadInput)
{
    fs::path file = meta / "meta/live-run/t1.json";
    ctl::save_live_run_snapshot("t1", " r1 ", obj(R"({"content": "ж"})"), 1700000000000.0, store);
    std::string text = slurp(file);
    // Only the prefix is compared, since the "saved_at" value after it changes from run to run.
    // The run id is stored trimmed, and the start time keeps its ".0" as a double.
    EXPECT_TRUE(text.starts_with(R"({"run_id": "r1", "bubble": {"content": "ж"}, "started_at_ms": 1700000000000.0, "saved_at": ")"))
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    auto snap = ctl::load_live_run_snapshot("t1", store);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->run_id, "r1");
    EXPECT_EQ(snap->started_at_ms, 1700000000000.0);

    // Three calls that must be ignored: a blank run id, an array as bubble, and no chat to write
    // to. The file has to stay byte for byte the same.
    ctl::save_live_run_snapshot("t1", "   ", obj(R"({"content": "other"})"), 0, store);
    ctl::save_live_run_snapshot("t1", "r2", bj::array{1}, 0, store);
    ctl::save_live_run_snapshot("", "r2", obj("{}"), 0, store);  // no chat
    EXPECT_EQ(slurp(file), text);

    // An empty object is still a valid bubble, so this call does replace the snapshot.
    ctl::save_live_run_snapshot("t1", "r3", obj("{}"), 0, store);
    EXPECT_NE(slurp(file).find("\"started_at_ms\": 0.0"), std::string::npos);

    struct Case {
        const char* json;
        std::optional<double> started;  // nullopt: no snapshot
    };
    // A missing or null start time reads as 0, and text is trimmed and parsed, so " 12.5 " gives
    // 12.5. A blank run id, a bubble that is not an object or a cut-off document means no
    // snapshot.
    const Case cases[] = {
        {R"({"run_id": " r ", "bubble": {}, "started_at_ms": 5})", 5.0},
        {R"({"run_id": "r", "bubble": {}, "started_at_ms": null})", 0.0},
        {R"({"run_id": "r", "bubble": {}, "started_at_ms": " 12.5 "})", 12.5},
        {R"({"run_id": "r", "bubble": {}})", 0.0},
        {R"({"run_id": "  ", "bubble": {}})", std::nullopt},
        {R"({"bubble": {}})", std::nullopt},
        {R"({"run_id": "r", "bubble": []})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"({"run_id": "r", "bu)", std::nullopt},
    };
    for (const auto& c : cases) {
        spit(file, c.json);
        auto loaded = ctl::load_live_run_snapshot("t1", store);
        // Has to be an ASSERT: the checks below dereference `c.started`, which is only valid when
        // both sides agree that there is a snapshot.
        ASSERT_EQ(loaded.has_value(), c.started.has_value()) << c.json;
        if (loaded) {
            EXPECT_EQ(loaded->run_id, "r");
            EXPECT_EQ(loaded->started_at_ms, *c.started) << c.json;
        }
    }
    // Unlike the damaged files above, a start time that cannot be read as a number is reported by
    // an exception and not as a missing snapshot.
    spit(file, R"({"run_id": "r", "bubble": {}, "started_at_ms": "soon"})");
    EXPECT_THROW((void)ctl::load_live_run_snapshot("t1", store), ctl::ChatDataError);

    ctl::clear_live_run_snapshot("t1", store);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NO_THROW(ctl::clear_live_run_snapshot("t1", store));
    EXPECT_FALSE(ctl::load_live_run_snapshot("t1", store));
}

// --- Subagent records -------------------------------------------------------------------------------

TEST_F(SideFilesTest, SubagentRowsOnePerRunNewestLast)
{
    fs::path file = meta / "meta/chats/t1.subagents.jsonl";
    bj::object a{{"run_id", "A"}, {"parent_run_id", "p"}, {"prompt", "do a"}, {"bubble", obj(R"({"content": "long answer"})")}};
    // Compared after the call to show that the filled-in "kind" and "id" appear in the returned
    // row, not in the caller's.
    bj::object given = a;
    bj::object written = ctl::upsert_subagent_record(a, "t1", store);
    EXPECT_EQ(a, given);
    EXPECT_EQ(written.at("kind"), "subagent");
    EXPECT_EQ(written.at("id").as_string().size(), 36u);
    ctl::upsert_subagent_record({{"run_id", "B"}, {"bubble", obj("{}")}}, "t1", store);

    // A poorer snapshot that is not done keeps the stored body and prompt.
    bj::object poorer{{"run_id", "A"}, {"prompt", ""},
                      {"bubble", obj(R"({"content": "x", "contentSegments": [], "isDone": false, "tsMs": 9})")}};
    // The stored answer scores 11 ("long answer") against 1 ("x"), so the stored content stays,
    // while "isDone" and "tsMs" come from the new bubble. The new empty "contentSegments" is
    // dropped, and the empty prompt gives way to the stored one.
    bj::object merged = ctl::upsert_subagent_record(poorer, "t1", store);
    EXPECT_EQ(merged.at("bubble"), obj(R"({"content": "long answer", "isDone": false, "tsMs": 9})"));
    EXPECT_EQ(merged.at("prompt"), "do a");
    std::string text = slurp(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // A's old row is removed and the new one is appended, so A moves behind B even though it was
    // written first.
    EXPECT_LT(text.find("\"B\""), text.find("\"A\""));  // B then A
    EXPECT_EQ(*ctl::load_subagent_record(" A ", "t1", store), merged);

    // A done one, or an equal score, is written as it came.
    bj::object done{{"run_id", "A"}, {"bubble", obj(R"({"content": "y", "isDone": true})")}};
    // "y" scores 1 against the stored 11 and still wins, because a finished bubble is never held
    // back by the score.
    EXPECT_EQ(ctl::upsert_subagent_record(done, "t1", store).at("bubble"), done.at("bubble"));
    bj::object equal{{"run_id", "A"}, {"bubble", obj(R"({"content": "z"})")}};
    // "z" ties with the stored "y" at 1. Only a strictly higher stored score keeps the old body,
    // so the new bubble replaces it whole.
    EXPECT_EQ(ctl::upsert_subagent_record(equal, "t1", store).at("bubble"), equal.at("bubble"));
    bj::object no_bubble{{"run_id", "A"}, {"bubble", "text"}};
    EXPECT_EQ(ctl::upsert_subagent_record(no_bubble, "t1", store).at("bubble"), "text");

    // No run id: returned as given, nothing written.
    std::string before = slurp(file);
    bj::object blank{{"run_id", "  "}, {"bubble", obj("{}")}};
    EXPECT_EQ(ctl::upsert_subagent_record(blank, "t1", store), blank);
    EXPECT_EQ(slurp(file), before);
    // The task id here is unsafe and would be refused if it were looked at; getting nullopt
    // without an exception shows that the blank run id is checked first.
    EXPECT_FALSE(ctl::load_subagent_record("   ", "../../x", store));  // never touches the store
}

TEST_F(SideFilesTest, SubagentFileJunkIsSkippedAndDroppedByTheNextWrite)
{
    fs::path file = meta / "meta/chats/t1.subagents.jsonl";
    // Mixes an empty line, a number, an array, a CRLF ending and a last line cut off mid-record.
    // U+2028 and U+0085 are line breaks in Unicode but not in this format, where only "\n" ends a
    // row, so C must stay in one piece.
    spit(file, "{\"run_id\": \"A\", \"n\": 1}\n\n  42\n[1]\n{\"run_id\": \"A\", \"n\": 2}\r\n"
               "{\"run_id\": \"C\", \"t\": \"a\u2028b\u0085c\"}\n{\"run_id\": \"B\", \"n\": ");
    // Two rows carry run id A, and the later one counts.
    EXPECT_EQ(ctl::load_subagent_record("A", "t1", store)->at("n"), 2);
    EXPECT_EQ(ctl::load_subagent_record("C", "t1", store)->at("t"), "a\u2028b\u0085c");
    EXPECT_FALSE(ctl::load_subagent_record("B", "t1", store));
    ctl::upsert_subagent_record({{"run_id", "A"}, {"n", 3}}, "t1", store);
    std::string text = slurp(file);
    // The write keeps C, drops both old A rows along with the junk and the cut-off B, and puts the
    // new A at the end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);  // C, then the new A
    EXPECT_TRUE(text.starts_with("{\"run_id\": \"C\""));

    ctl::set_active_task_id("t1");
    ctl::delete_subagents("", store);
    EXPECT_TRUE(fs::exists(file));
    ctl::delete_subagents("t1", store);
    EXPECT_FALSE(fs::exists(file));
}

// --- Preferences ---------------------------------------------------------------------------------------

TEST_F(SideFilesTest, PrefsNormaliseAndFallBackToDefaults)
{
    fs::path file = meta / "meta/chat-prefs.json";
    EXPECT_EQ(ctl::load_prefs(store), (ctl::ChatPrefs{"", "agent"}));
    // Loading the defaults must not create the file.
    EXPECT_FALSE(fs::exists(file));
    struct Case {
        const char* json;
        ctl::ChatPrefs want;
    };
    // Values are cleaned, not rejected: " PLAN " becomes "plan", the number 5 becomes the text
    // "5", and the unknown mode "yolo" becomes "agent" without affecting the model.
    const Case cases[] = {
        {R"({"model_id": " m1 ", "agent_mode": " PLAN "})", {"m1", "plan"}},
        {R"({"agent_mode": "Ask", "extra": 1})", {"", "ask"}},
        {R"({"model_id": null, "agent_mode": null})", {"", "agent"}},
        {R"({"agent_mode": "yolo"})", {"", "agent"}},
        {R"({"model_id": 5})", {"5", "agent"}},
        {R"([1])", {"", "agent"}},
        {R"(not json)", {"", "agent"}},
    };
    for (const auto& c : cases) {
        spit(file, c.json);
        EXPECT_EQ(ctl::load_prefs(store), c.want) << c.json;
    }

    spit(file, R"({"model_id": "old", "agent_mode": "ask", "extra": 1})");
    // The model is left unset in the update, so "old" survives. The rewrite holds just the two
    // known members, which is why "extra" is missing from the bytes checked below.
    EXPECT_EQ(ctl::save_prefs({.agent_mode = "Plan"}, store), (ctl::ChatPrefs{"old", "plan"}));
    EXPECT_EQ(ctl::save_prefs({.model_id = "модель"}, store), (ctl::ChatPrefs{"модель", "plan"}));
    EXPECT_EQ(slurp(file), "{\n  \"model_id\": \"модель\",\n  \"agent_mode\": \"plan\"\n}\n");
    // An empty model is a real value and clears the stored one, unlike an unset member.
    EXPECT_EQ(ctl::save_prefs({.model_id = "", .agent_mode = "nonsense"}, store), (ctl::ChatPrefs{"", "agent"}));
    EXPECT_EQ(ctl::save_prefs({}, store).to_json(), obj(R"({"model_id": "", "agent_mode": "agent"})"));
}

// Each save loads both members and writes both back. Without one lock around the two steps, the
// later writer could restore the value the other had just replaced. Repeated because the threads
// interleave differently from round to round.
TEST_F(SideFilesTest, ConcurrentModelAndModeChoicesBothSurvive)
{
    for (int round = 0; round < 20; ++round) {
        // Resets both members first; otherwise "ask" left from the previous round would hide a
        // lost mode update.
        ctl::save_prefs({.model_id = "", .agent_mode = "agent"}, store);
        std::string model = "m" + std::to_string(round);
        std::thread a([&] { ctl::save_prefs({.model_id = model}, store); });
        std::thread b([&] { ctl::save_prefs({.agent_mode = "ask"}, store); });
        a.join();
        b.join();
        EXPECT_EQ(ctl::load_prefs(store), (ctl::ChatPrefs{model, "ask"}));
    }
}

// --- Deletion and collection ------------------------------------------------------------------------------

TEST_F(SideFilesTest, DeleteRemovesTheChatAndItsSideFilesOnly)
{
    ctl::append_transcript_item({{"kind", "user"}, {"text", "q"}}, "t1", store);
    ctl::save_task_state({{"busy", true}}, "t1", store);
    ctl::upsert_subagent_record({{"run_id", "c"}, {"bubble", obj("{}")}}, "t1", store);
    ctl::save_live_run_snapshot("t1", "r", obj("{}"), 0, store);
    ctl::save_thinking_blob(*store, "t1", "r", 1, "", 0, "deep");
    spit(meta / "meta/chat-transcript.jsonl", "{}\n");

    ctl::set_active_task_id("t1");
    // With t1 active and a legacy transcript present, a blank id that fell back on either would
    // delete something.
    for (std::string_view nothing : {"", "   "})
        ctl::delete_transcript(nothing, store);
    EXPECT_TRUE(fs::exists(meta / "meta/chats/t1.jsonl"));
    EXPECT_TRUE(fs::exists(meta / "meta/chat-transcript.jsonl"));

    ctl::delete_transcript(" t1 ", store);
    for (const char* gone : {"meta/chats/t1.jsonl", "meta/chats/t1.state.json", "meta/chats/t1.subagents.jsonl"})
        EXPECT_FALSE(fs::exists(meta / gone)) << gone;
    // The snapshot and the run blobs are outside what a chat deletion removes.
    EXPECT_TRUE(fs::exists(meta / "meta/live-run/t1.json"));
    EXPECT_TRUE(fs::exists(meta / "meta/blobs/t1.r.blobs.jsonl"));
    EXPECT_NO_THROW(ctl::delete_transcript("t1", store));  // already gone
    // From the chats folder, "../chat-transcript" would lead to the legacy transcript, so the
    // check after the loop confirms that file is still there.
    for (std::string_view bad : {"../chat-transcript", "a/b", ".."})
        EXPECT_THROW(ctl::delete_transcript(bad, store), vc::UnsafeIdError) << bad;
    EXPECT_TRUE(fs::exists(meta / "meta/chat-transcript.jsonl"));
}

TEST_F(SideFilesTest, CollectionSparesDraftsKeptAndEmptyChats)
{
    for (const char* tid : {"keep1", "keep2", "draft:x", "orphan1", "orphan2"}) {
        ctl::append_transcript_item({{"kind", "user"}, {"text", "q"}}, tid, store);
        ctl::save_task_state({{"busy", false}}, tid, store);
    }
    spit(meta / "meta/chats/orphan1.seq.json", "{}");
    // An empty transcript is not listed as a chat, and neither is a state file without a
    // transcript, so collection must leave both alone.
    spit(meta / "meta/chats/empty.jsonl", "");
    spit(meta / "meta/chats/lonely.state.json", "{}");
    // " keep1 " matches only after trimming, and the empty entry must be ignored.
    std::vector<std::string> removed = ctl::gc_local_transcripts({" keep1 ", "", "keep2", "draft:x"}, store);
    // Sorted so that the comparison does not depend on the order of the listing.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"orphan1", "orphan2"}));
    EXPECT_FALSE(fs::exists(meta / "meta/chats/orphan1.state.json"));
    EXPECT_FALSE(fs::exists(meta / "meta/chats/orphan1.seq.json"));
    for (const char* kept : {"keep1.jsonl", "keep2.jsonl", "draft:x.jsonl", "empty.jsonl", "lonely.state.json"})
        EXPECT_TRUE(fs::exists(meta / "meta/chats" / kept)) << kept;

    // An empty keep set still never touches drafts.
    EXPECT_EQ(ctl::gc_local_transcripts({}, store), (std::vector<std::string>{"keep1", "keep2"}));
    EXPECT_TRUE(fs::exists(meta / "meta/chats/draft:x.jsonl"));
}

TEST_F(SideFilesTest, LegacyTranscriptGoesOnlyOnceItsBackupHoldsSomething)
{
    fs::path legacy = meta / "meta/chat-transcript.jsonl";
    fs::path backup = meta / "meta/backups/chat-transcript.jsonl";
    // The conditions are met one at a time: no legacy file, then no backup, then an empty backup.
    // Each gives false, and the legacy file survives until the backup has content.
    EXPECT_FALSE(ctl::gc_legacy_transcript(store));
    spit(legacy, "{\"kind\": \"user\"}\n");
    EXPECT_FALSE(ctl::gc_legacy_transcript(store));
    spit(backup, "");
    EXPECT_FALSE(ctl::gc_legacy_transcript(store));
    EXPECT_TRUE(fs::exists(legacy));
    spit(backup, "{\"kind\": \"user\"}\n");
    EXPECT_TRUE(ctl::gc_legacy_transcript(store));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(slurp(backup), "{\"kind\": \"user\"}\n");
    // The legacy file is already gone, so a repeated call has nothing to delete and returns false.
    EXPECT_FALSE(ctl::gc_legacy_transcript(store));
}

} // namespace
