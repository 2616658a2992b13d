// The bubble measures and merges, the upsert of one row and the locked
// resynchronisation, on a real local store.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/text_helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;
using quorv_ai_agent_vyn::control::testing::obj;

ctl::Rows rows_of(std::initializer_list<std::string_view> jsons)
{
    ctl::Rows rows;
    for (auto j : jsons)
        rows.push_back(ctl::make_row(obj(j)));
    return rows;
}

struct StatTime {
    std::int64_t mtime_ns;
    std::int64_t size;
    bool operator==(const StatTime&) const = default;
};

StatTime stat_of(const fs::path& p)
{
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return {st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size};
}

// --- Measures -----------------------------------------------------------------------------------

TEST(BubbleMeasures, TextLengthSubstanceAndContentRows)
{
    struct Case {
        const char* bubble;
        std::int64_t text_len;
        std::int64_t substance;
    };
    const Case cases[] = {
        {R"({})", 0, 0},
        {R"([1, 2])", 0, 0},
        {R"({"content": "abc", "contentSegments": [{"text": "ab"}, {"text": "cde"}]})", 5, 5},
        {R"({"content": "abcdef", "contentSegments": [{"text": "ab"}, {"text": "cde"}]})", 6, 6},
        {R"({"contentSegments": [{"text": "\ud83d\ude00"}, "xyz", 7]})", 1, 1},  // one code point; non-objects add 0
        {R"({"contentSegments": {"text": "abc"}})", 0, 0},
        {R"({"thinking": [{}], "toolCalls": [1, null]})", 0, 3},
        {R"({"content": 12345})", 5, 5},  // a number counts by its digits
        {R"({"content": "ж", "thinking": "not a list"})", 1, 1},
    };
    for (const auto& c : cases) {
        bj::value b = vc::loads(c.bubble);
        EXPECT_EQ(ctl::bubble_text_len(b), c.text_len) << c.bubble;
        EXPECT_EQ(ctl::bubble_substance(b).total(), c.substance) << c.bubble;
    }
    EXPECT_EQ(ctl::content_rows(vc::loads(R"([{"content": " x "}, {"content": "  \n"}, {"content": null},
                                              {"content": 0}, "text", {}])")),
              1);
    EXPECT_EQ(ctl::content_rows(vc::loads(R"({"content": "x"})")), 0);
    EXPECT_THROW((void)ctl::content_rows(vc::loads(R"([{"content": 5}])")), ctl::ChatDataError);
}

// --- Bubble merge -------------------------------------------------------------------------------

TEST(BubbleMerge, StructureBeatsLengthAndListsComeWholeFromOneSide)
{
    auto segs = [](int n, std::size_t len) {
        bj::array a;
        for (int i = 0; i < n; ++i)
            a.push_back(bj::object{{"text", std::string(len, 'a' + i)}});
        return a;
    };
    struct Case {
        const char* name;
        bj::object old_b;
        bj::object new_b;
        bool new_text;
    };
    const Case cases[] = {
        {"more segments win over a longer text", {{"contentSegments", segs(1, 500)}},
         {{"contentSegments", segs(3, 100)}}, true},
        {"equal structure: longer old text stays", {{"contentSegments", segs(1, 300)}},
         {{"contentSegments", segs(1, 200)}}, false},
        {"equal structure and length: new text", {{"contentSegments", segs(1, 300)}},
         {{"contentSegments", segs(1, 300)}}, true},
        {"richer new without text keeps old text",
         {{"content", "old"}},
         {{"thinking", bj::array{bj::object{{"content", "t"}}}}}, false},
        {"richer old with text beats a longer new text",
         {{"contentSegments", segs(2, 5)}},
         {{"contentSegments", segs(1, 50)}}, false},
        {"richer old without text: new text",
         {{"toolCalls", bj::array{bj::object{}}}},
         {{"content", "x"}}, true},
    };
    for (const auto& c : cases) {
        bj::object merged = ctl::prefer_longer_answer(c.old_b, c.new_b);
        const bj::object& want = c.new_text ? c.new_b : c.old_b;
        auto pick = [](const bj::object& o, const char* k) { return o.contains(k) ? o.at(k) : bj::value(); };
        if (want.contains("contentSegments")) {
            EXPECT_EQ(merged.at("contentSegments"), want.at("contentSegments")) << c.name;
        }
        if (want.contains("content")) {
            EXPECT_EQ(pick(merged, "content"), want.at("content")) << c.name;
        }
    }
}

TEST(BubbleMerge, KeyRulesDoneRuleAndScrub)
{
    bj::object old_b = obj(R"({"content": "a", "thinking": [{"content": "deep"}], "toolCalls": [{"id": "t"}],
                               "only_old": 1, "tsMs": 1})");
    bj::object new_b = obj(R"({"thinking": [{"content": "  "}], "toolCalls": [], "tsMs": 2, "extra": null})");
    bj::object merged = ctl::prefer_longer_answer(old_b, new_b);
    EXPECT_EQ(merged.at("thinking"), old_b.at("thinking"));  // blank new thinking gives way
    EXPECT_EQ(merged.at("toolCalls"), old_b.at("toolCalls"));
    EXPECT_EQ(merged.at("tsMs"), 2);
    EXPECT_TRUE(merged.at("extra").is_null());  // taken even when null
    EXPECT_EQ(merged.at("only_old"), 1);
    EXPECT_FALSE(merged.contains("isDone"));

    // One non-blank new block takes the whole new list, though shorter.
    bj::object fewer = obj(R"({"thinking": [{"content": "n"}]})");
    bj::object two = obj(R"({"thinking": [{"content": "a"}, {"content": "b"}]})");
    EXPECT_EQ(ctl::prefer_longer_answer(two, fewer).at("thinking"), fewer.at("thinking"));

    struct Done {
        const char* old_b;
        const char* new_b;
        std::optional<bool> done;
    };
    const Done dones[] = {
        {R"({"isDone": true})", R"({"isDone": false})", true},
        {R"({})", R"({"isDone": false})", false},
        {R"({})", R"({})", std::nullopt},
        {R"({"isDone": 0})", R"({})", std::nullopt},  // kept as it was: still there, unset
        {R"({})", R"({"isDone": 1})", true},
    };
    for (const auto& d : dones) {
        bj::object m = ctl::prefer_longer_answer(obj(d.old_b), obj(d.new_b));
        if (!d.done) {
            if (m.contains("isDone")) {
                EXPECT_FALSE(vc::py_truthy(m.at("isDone"))) << d.old_b << d.new_b;
            }
        } else {
            EXPECT_EQ(m.at("isDone"), *d.done) << d.old_b << d.new_b;
        }
    }

    bj::object with_cards = obj(R"({"subagents": [{"title": "visible"}, {"summary": "NO DURABLE MEMORIES here"}, 3]})");
    bj::object m = ctl::prefer_longer_answer({}, with_cards);
    ASSERT_EQ(m.at("subagents").as_array().size(), 1u);
    EXPECT_EQ(with_cards.at("subagents").as_array().size(), 3u);  // the input is left alone

    EXPECT_THROW((void)ctl::prefer_longer_answer(obj(R"({"contentSegments": [{"text": 5}]})"), {}),
                 ctl::ChatDataError);
}

// --- Row merge ---------------------------------------------------------------------------------

TEST(RowMerge, OneRowPerRunAndIdInSequenceOrder)
{
    ctl::Rows local = rows_of({R"({"id": "u1", "kind": "user", "seq": 1, "text": "q"})",
                               R"({"id": "b1", "kind": "bubble", "run_id": "r1", "seq": 2, "bubble": {"content": "x"}, "local": 1})"});
    ctl::Rows incoming = rows_of({R"({"id": "b1x", "kind": "bubble", "run_id": "r1", "seq": "2",
                                      "bubble": {"contentSegments": [{"text": "a"}, {"text": "b"}]}})",
                                  R"({"id": "u2", "kind": "user", "seq": 3})",
                                  R"({"kind": "error", "seq": 3})", R"({"kind": "error", "seq": 3})",
                                  R"({"id": "u0", "kind": "user", "seq": 2})"});
    ctl::Rows out = ctl::merge_transcript_items(local, incoming);
    std::vector<std::string> ids;
    for (const auto& r : out)
        ids.push_back(r->contains("id") ? std::string(r->at("id").as_string()) : "-");
    EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u0", "b1x", "-", "-", "u2"}));
    EXPECT_EQ(out[2]->at("local"), 1);  // the stored row's keys stay
    EXPECT_EQ(out[2]->at("bubble").at("contentSegments").as_array().size(), 2u);

    // An empty shell never replaces a bubble with substance, nor its keys.
    ctl::Rows shell = rows_of({R"({"id": "new", "kind": "bubble", "run_id": "r1", "seq": 2, "bubble": {}})"});
    ctl::Rows kept = ctl::merge_transcript_items(local, shell);
    EXPECT_EQ(*kept[1], *local[1]);

    EXPECT_THROW((void)ctl::merge_transcript_items(local, rows_of({R"({"id": "z", "seq": "two"})"})),
                 ctl::ChatDataError);
    EXPECT_THROW((void)ctl::merge_transcript_items(local, rows_of({R"({"id": "z", "seq": [1]})"})),
                 ctl::ChatDataError);
}

// --- Upsert on a local store ---------------------------------------------------------------------

struct UpsertTest : ::testing::Test {
    process_test::TempDir tmp;
    std::shared_ptr<ctl::LocalMetaStore> local = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    std::shared_ptr<control_test::RecordingStore> recording = std::make_shared<control_test::RecordingStore>(local);
    ctl::MetaStorePtr store = recording;
    fs::path file = tmp.path() / "ws/.plimo/meta/chats/t1.jsonl";
    std::atomic<int> writes{0};

    void SetUp() override
    {
        ctl::set_active_task_id("");
        ctl::reset_active_meta_store();
        recording->before_write = [this](std::string_view, ctl::WriteMode) { ++writes; };
    }

    static ctl::Row bubble_row(std::string_view run, bj::object bubble)
    {
        return {{"kind", "bubble"}, {"run_id", run}, {"seq", 2}, {"bubble", std::move(bubble)}};
    }
};

TEST_F(UpsertTest, FirstUpsertAddsRicherReplacesInPlacePoorerAndEmptyWriteNothing)
{
    ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"text", "q"}}, "t1", store);
    ctl::Row first = ctl::upsert_transcript_item(bubble_row("r1", {{"content", "ab"}}), "t1", store);
    EXPECT_EQ(first.at("id").as_string().size(), 36u);
    ctl::append_transcript_item({{"id", "u2"}, {"kind", "user"}, {"text", "next"}}, "t1", store);

    bj::object richer{{"contentSegments", bj::array{bj::object{{"text", "ab"}}, bj::object{{"text", "cd"}}}},
                      {"isDone", true}};
    ctl::Row second = ctl::upsert_transcript_item(bubble_row("r1", richer), "t1", store);
    ctl::Rows rows = ctl::load_transcript("t1", store);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]->at("run_id"), "r1");  // same place, before u2
    EXPECT_EQ(rows[1]->at("bubble").at("contentSegments").as_array().size(), 2u);
    EXPECT_EQ(*rows[1], second);

    std::string before = slurp(file);
    StatTime at = stat_of(file);
    int writes_before = writes;
    for (bj::object poorer : {bj::object{}, bj::object{{"content", "ab"}, {"isDone", false}},
                              bj::object{{"contentSegments", bj::array{bj::object{{"text", "ab"}}}}}}) {
        ctl::Row back = ctl::upsert_transcript_item(bubble_row("r1", poorer), "t1", store);
        EXPECT_EQ(back, *rows[1]);
    }
    EXPECT_EQ(writes, writes_before);
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(stat_of(file), at);
}

TEST_F(UpsertTest, PlainRowsMergeByIdOrAppendAndBubblesWithoutRunAppend)
{
    ctl::upsert_transcript_item({{"id", "m1"}, {"kind", "user"}, {"text", "hi"}}, "t1", store);
    ctl::upsert_transcript_item({{"id", "b0"}, {"kind", "bubble"}, {"bubble", bj::object{{"content", "x"}}}}, "t1", store);
    ctl::upsert_transcript_item({{"id", "b0"}, {"kind", "bubble"}, {"bubble", bj::object{{"content", "x"}}}}, "t1", store);
    ctl::Row merged = ctl::upsert_transcript_item({{"id", "m1"}, {"kind", "user"}, {"run_id", "r9"}}, "t1", store);
    EXPECT_EQ(merged.at("text"), "hi");
    ctl::Rows rows = ctl::load_transcript("t1", store);
    ASSERT_EQ(rows.size(), 3u);  // the user row merged in place, two run-less bubbles appended
    EXPECT_EQ(rows[0]->at("run_id"), "r9");
    EXPECT_EQ(rows[0]->at("text"), "hi");

    // Stamped ids are canonical version 4 UUIDs; the caller's row stays as it was.
    ctl::Row given{{"kind", "user"}, {"text", "ж"}};
    ctl::Row stored = ctl::upsert_transcript_item(given, "t1", store);
    EXPECT_FALSE(given.contains("id"));
    std::string id(stored.at("id").as_string());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(slurp(file).find("ж"), std::string::npos);  // unescaped
}

TEST_F(UpsertTest, BadInputIsRefusedWithTheFileUnchanged)
{
    ctl::upsert_transcript_item(bubble_row("r1", {{"contentSegments", bj::array{bj::object{{"text", "ok"}}}}}), "t1", store);
    std::string before = slurp(file);
    EXPECT_THROW(ctl::upsert_transcript_item(bubble_row("r1", {{"contentSegments", bj::array{bj::object{{"text", 7}}}}}),
                                             "t1", store),
                 ctl::ChatDataError);
    for (std::string_view bad : {"../x", "a/b", "..", "x/../../etc"}) {
        EXPECT_THROW(ctl::upsert_transcript_item(bubble_row("r1", {{"content", "x"}}), bad, store),
                     vc::UnsafeIdError)
            << bad;
        EXPECT_THROW(ctl::resync_transcript({}, bad, store), vc::UnsafeIdError);
        EXPECT_THROW(ctl::replace_transcript({}, bad, store), vc::UnsafeIdError);
    }
    EXPECT_EQ(slurp(file), before);
    // Nothing appeared outside the chats folder.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        if (e.is_regular_file())
            files.push_back(fs::relative(e.path(), tmp.path()).string());
    EXPECT_EQ(files, std::vector<std::string>{"ws/.plimo/meta/chats/t1.jsonl"});
}

TEST_F(UpsertTest, ReplaceStampsCopiesAndWritesEmptyFiles)
{
    ctl::Rows items = rows_of({R"({"kind": "user", "text": "привет 😀\nline"})", R"({"id": "", "ts": 0, "kind": "x"})",
                               R"({"id": "keep", "ts": "then", "kind": "y"})"});
    ctl::replace_transcript(items, "t1", store);
    EXPECT_FALSE(items[0]->contains("id"));
    std::string text = slurp(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find("привет 😀\\nline"), std::string::npos);
    ctl::Rows back = ctl::load_transcript("t1", store);
    EXPECT_EQ(back[1]->at("id").as_string().size(), 36u);  // an empty id keeps its place, filled
    EXPECT_EQ(back[2]->at("ts"), "then");
    EXPECT_EQ(std::string(vc::dumps(*back[1]).substr(0, 7)), "{\"id\": ");

    ctl::replace_transcript({}, "t1", store);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_TRUE(ctl::list_local_chat_stats(store).empty());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Under the caller's own hold of the lock the rewrite goes straight through.
    std::lock_guard lock(ctl::file_lock_for(ctl::file_lock_key(*store, ctl::transcript_rel("t1"))));
    ctl::replace_transcript(items, "t1", store);
    EXPECT_EQ(ctl::load_transcript("t1", store).size(), 3u);
}

TEST_F(UpsertTest, ResyncMergesIntoTheStoredRowsUnderTheLock)
{
    ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"seq", 1}}, "t1", store);
    ctl::upsert_transcript_item({{"kind", "bubble"}, {"run_id", "r1"}, {"seq", 2}, {"bubble", bj::object{{"content", "a"}}}},
                                "t1", store);
    // A row appended after the caller fetched its incoming rows is kept.
    ctl::Rows incoming = rows_of({R"({"id": "b", "kind": "bubble", "run_id": "r1", "seq": 2, "bubble": {"content": "abc"}})"});
    ctl::append_transcript_item({{"id", "late"}, {"kind", "user"}, {"seq", 3}}, "t1", store);
    ctl::Rows out = ctl::resync_transcript(incoming, "t1", store);
    ctl::Rows rows = ctl::load_transcript("t1", store);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]->at("bubble").at("content"), "abc");
    EXPECT_EQ(rows[2]->at("id"), "late");
    EXPECT_EQ(out.size(), 3u);
}

// A reply's time, once stored, is changed only by a copy that brings a time
// of its own (the run's own updates): a repair or a re-import without one
// leaves it, whichever road writes it.
TEST_F(UpsertTest, AStoredTimeStaysWhenACopyBringsNone)
{
    const std::string when = "2026-12-29T22:55:00.000000Z";
    ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"seq", 1}, {"ts", "2026-12-29T22:54:00.000000Z"}},
                                "t1", store);
    ctl::upsert_transcript_item({{"id", "b1"}, {"kind", "bubble"}, {"run_id", "r1"}, {"seq", 2}, {"ts", when},
                                 {"bubble", bj::object{{"content", "a"}}}},
                                "t1", store);
    auto stored_ts = [&] {
        for (const auto& row : ctl::load_transcript("t1", store))
            if (row->at("kind") == "bubble")
                return std::string(row->at("ts").as_string());
        return std::string();
    };
    int n = 1;
    auto richer = [&](bj::value ts) {
        ctl::Row row = bubble_row("r1", {{"content", std::string(static_cast<std::size_t>(++n), 'a')}});
        if (!ts.is_null())
            row["ts"] = std::move(ts);
        return row;
    };
    ctl::upsert_transcript_item(richer(nullptr), "t1", store);
    EXPECT_EQ(stored_ts(), when) << "upsert";
    ctl::upsert_transcript_item_in_tail(richer(""), 1 << 20, "t1", store);
    EXPECT_EQ(stored_ts(), when) << "upsert in the tail";
    ctl::resync_transcript(ctl::Rows{ctl::make_row(richer(""))}, "t1", store);
    EXPECT_EQ(stored_ts(), when) << "resync";
    (void)ctl::resync_transcript_in_tail(ctl::Rows{ctl::make_row(richer(nullptr))}, 1 << 20, "t1", store);
    EXPECT_EQ(stored_ts(), when) << "resync in the tail";
    EXPECT_EQ(ctl::load_transcript("t1", store).front()->at("ts"), "2026-12-29T22:54:00.000000Z");
    // The run's own copy, with its time, moves it.
    ctl::upsert_transcript_item(richer("2026-12-29T22:56:00.000000Z"), "t1", store);
    EXPECT_EQ(stored_ts(), "2026-12-29T22:56:00.000000Z");
}

TEST_F(UpsertTest, ConcurrentUpsertsOfOneRunAndAppendsLoseNothing)
{
    constexpr int THREADS = 16;
    constexpr int ROUNDS = 100;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < ROUNDS; ++i) {
                    if (i % 10 == 0)
                        ctl::append_transcript_item({{"id", "u" + std::to_string(t) + "-" + std::to_string(i)},
                                                     {"kind", "user"}, {"text", "q"}},
                                                    "t1", store);
                    bj::array segs;
                    for (int s = 0; s <= (i * THREADS + t) % 7; ++s)
                        segs.push_back(bj::object{{"text", "s" + std::to_string(s)}});
                    ctl::upsert_transcript_item(bubble_row("r1", {{"contentSegments", std::move(segs)}}), "t1", store);
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    std::string text = slurp(file);
    std::set<std::string> users;
    int bubbles = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        bj::object row = vc::loads(std::string_view(text).substr(pos, nl - pos)).as_object();  // throws on a bad line
        if (row.at("kind") == "bubble")
            ++bubbles;
        else
            users.insert(std::string(row.at("id").as_string()));
        pos = nl + 1;
    }
    EXPECT_EQ(bubbles, 1);
    EXPECT_EQ(users.size(), static_cast<std::size_t>(THREADS * ROUNDS / 10));
    // Structure only grows: the stored bubble has the most segments any thread wrote.
    for (const auto& row : ctl::load_transcript("t1", store))
        if (row->at("kind") == "bubble") {
            EXPECT_EQ(row->at("bubble").at("contentSegments").as_array().size(), 7u);
        }
}

TEST_F(UpsertTest, InPlaceUpsertFindsRowsByTheirParsedValuesAndKeepsOtherLinesByteForByte)
{
    // Escaped keys and values, a run id inside other text, a CRLF break, a
    // broken line, a blank line, and the run's row last without its line
    // break.
    const std::string head =
        "{\"id\": \"u1\", \"kind\": \"user\", \"text\": \"about r1 and \\\"r1\\\"\"}\r\n"
        "{\"id\": \"x\", \"kind\": \"bubble\", \"run_id\": \"r10\", \"bubble\": {\"content\": \"other\"}}\n"
        "{\"id\": \"torn\", \"ki\n"
        "\n"
        "{\"id\": \"\\u0075\\u0032\", \"kind\": \"user\", \"text\": \"escaped id\"}\n";
    const std::string run_line = "{\"id\": \"b\", \"\\u006bind\": \"bubble\", \"run_id\": \"\\u0072\\u0031\", "
                                 "\"bubble\": {\"content\": \"a\"}}";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << head << run_line;

    ctl::Row merged = ctl::upsert_transcript_item(
        bubble_row("r1", {{"contentSegments", bj::array{bj::object{{"text", "ab"}}}}}), "t1", local);
    std::string text = slurp(file);
    ASSERT_TRUE(text.starts_with(head)) << text;
    EXPECT_EQ(text.substr(head.size()), ctl::serialise_row(merged));
    EXPECT_EQ(merged.at("bubble").at("content"), "a");

    // The id spelled with escapes is found by its value, merged in place.
    ctl::upsert_transcript_item({{"id", "u2"}, {"kind", "user"}, {"seen", true}}, "t1", local);
    ctl::Rows rows = ctl::load_transcript("t1", local);
    ASSERT_EQ(rows.size(), 4u) << slurp(file);
    EXPECT_EQ(rows[2]->at("text"), "escaped id");
    EXPECT_EQ(rows[2]->at("seen"), true);
    EXPECT_EQ(rows[3]->at("run_id"), "r1");

    // Through a store without the local fast read the outcome is the same.
    ctl::upsert_transcript_item(bubble_row("r10", {{"content", "other, longer"}}), "t1", store);
    ctl::Rows again = ctl::load_transcript("t1", store);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[1]->at("bubble").at("content"), "other, longer");
}

TEST_F(UpsertTest, RunRowsFarFromTheEndLongerThanOneReadOrOnTheFirstLineAreFound)
{
    // The file's end is read back only as far as the scan needs: a run's row
    // of 300 KB on the file's first line, another run's row of 200 KB, and
    // 400 KB of user rows appended after both (the last upsert's size no
    // longer tells where a row starts).
    auto answer = [](char c, std::size_t n) {
        return bj::object{{"contentSegments", bj::array{bj::object{{"text", std::string(n, c)}}}}};
    };
    ctl::upsert_transcript_item(bubble_row("first", answer('f', 300000)), "t1", local);
    ctl::upsert_transcript_item(bubble_row("second", answer('s', 200000)), "t1", local);
    for (int i = 0; i < 100; ++i)
        ctl::append_transcript_item({{"id", "u" + std::to_string(i)}, {"kind", "user"}, {"text", std::string(4000, 'u')}},
                                    "t1", local);
    const std::string before = slurp(file);
    ASSERT_GT(before.size(), 900000u);

    for (const auto& [run, c, n] : {std::tuple{"second", 's', 200010}, std::tuple{"first", 'f', 300010}}) {
        ctl::Row merged = ctl::upsert_transcript_item(bubble_row(run, answer(c, n)), "t1", local);
        EXPECT_EQ(ctl::bubble_text_len(merged.at("bubble")), n) << run;
    }
    ctl::Rows rows = ctl::load_transcript("t1", local);
    ASSERT_EQ(rows.size(), 102u);
    EXPECT_EQ(rows[0]->at("run_id"), "first");
    EXPECT_EQ(ctl::bubble_text_len(rows[0]->at("bubble")), 300010);
    EXPECT_EQ(rows[1]->at("run_id"), "second");
    EXPECT_EQ(ctl::bubble_text_len(rows[1]->at("bubble")), 200010);
    // The user rows after them are the same bytes as before.
    const std::string after = slurp(file);
    const std::size_t users = before.find("{\"id\": \"u0\"");
    ASSERT_NE(users, std::string::npos);
    EXPECT_TRUE(after.ends_with(before.substr(users)));
}

TEST_F(UpsertTest, AFileWithFlatRowsIsConvertedBeforeTheUpsert)
{
    std::string old = ctl::serialise_row({{"id", "u"}, {"kind", "user"}, {"text", "q"}}) +
                      ctl::serialise_row({{"id", "a"}, {"kind", "assistant"}, {"run_id", "r1"}, {"text", "answer"}});
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << old;
    bj::array segs{bj::object{{"text", "answer"}}, bj::object{{"text", "more"}}};
    ctl::upsert_transcript_item(bubble_row("r1", {{"contentSegments", segs}}), "t1", local);
    ctl::Rows rows = ctl::load_transcript("t1", local);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]->at("kind"), "bubble");
    EXPECT_EQ(rows[1]->at("bubble").at("contentSegments"), segs);
    EXPECT_EQ(slurp(file.parent_path() / "t1.legacy-backup.jsonl"), old);
}

TEST_F(UpsertTest, ALegacyTranscriptStaysTheTargetWhenTheActiveChatChangesMidway)
{
    // No chat is active: an empty id names the single legacy transcript. Its
    // flat rows are converted first; that write switches the active chat (as
    // another thread may), and the upsert's and the resynchronisation's own
    // writes still go to the legacy transcript.
    const fs::path legacy = tmp.path() / "ws/.plimo" / ctl::LEGACY_TRANSCRIPT_REL;
    const fs::path other = tmp.path() / "ws/.plimo/meta/chats/other.jsonl";
    for (int op = 0; op < 2; ++op) {
        spit(legacy, ctl::serialise_row({{"id", "u1"}, {"kind", "user"}, {"text", "q"}}) +
                         ctl::serialise_row({{"id", "a1"}, {"kind", "assistant"}, {"run_id", "r1"}, {"text", "a"}}));
        ctl::set_active_task_id("");
        recording->before_write = [](std::string_view, ctl::WriteMode) { ctl::set_active_task_id("other"); };
        if (op == 0)
            ctl::upsert_transcript_item({{"id", "u1"}, {"kind", "user"}, {"seen", true}}, "", store);
        else
            (void)ctl::resync_transcript(rows_of({R"({"id": "u1", "kind": "user", "seen": true})"}), "", store);
        recording->before_write = nullptr;
        ctl::set_active_task_id("");
        EXPECT_FALSE(fs::exists(other)) << op;
        ctl::Rows rows = ctl::load_transcript("", local);
        ASSERT_EQ(rows.size(), 2u) << op << slurp(legacy);
        EXPECT_EQ(rows[0]->at("seen"), true) << op;
        EXPECT_EQ(rows[1]->at("kind"), "bubble") << op;
    }
}

TEST_F(UpsertTest, TailLookupAndUpdateSeeOnlyTheWindowAndReadNothingBeforeIt)
{
    auto user = [](std::string_view id, std::string_view text) {
        return ctl::serialise_row({{"id", id}, {"kind", "user"}, {"text", text}, {"ts", "t"}});
    };
    constexpr std::int64_t WINDOW = 4096;
    const std::string filler = user("f", std::string(6000, 'x'));  // straddles the window's start
    const std::string head = user("m", "old") + user("gone", "old") + filler;
    spit(file, head + user("m", "new") + user("q\"x", "quoted") + user("m2", "other"));
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    recording->before_read = [](std::string_view rel) { ADD_FAILURE() << "whole-file read of " << rel; };
    recording->before_lines = [](std::string_view rel) { ADD_FAILURE() << "line read of " << rel; };
    std::int64_t lowest = size;
    recording->before_range = [&lowest](std::string_view, std::int64_t from, std::int64_t) {
        lowest = std::min(lowest, from);
    };
    const ctl::MetaRoot root(store);

    const struct {
        const char* id;
        const char* text;  // nullptr: not found
    } cases[] = {
        {"m", "new"},          // the newest copy, the old one lies before the window
        {"gone", nullptr},     // only before the window
        {"f", nullptr},        // its line begins before the window
        {"q\"x", "quoted"},   // spelt with an escape on disk
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::optional<ctl::Row> found = ctl::find_transcript_item_in_tail(c.id, WINDOW, "t1", root);
        ASSERT_EQ(found.has_value(), c.text != nullptr);
        if (found)
            EXPECT_EQ(found->at("text"), c.text);
    }

    // The row is found the same way; the splice after it copies the file
    // (here the interface's own, which reads it whole).
    recording->before_read = nullptr;
    EXPECT_FALSE(ctl::update_transcript_item_in_tail({{"id", "gone"}, {"run_id", "r"}}, WINDOW, "t1", root));
    const std::optional<ctl::Row> bound =
        ctl::update_transcript_item_in_tail({{"id", "m"}, {"run_id", "r"}}, WINDOW, "t1", root);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->at("text"), "new");
    const std::string now = slurp(file);
    EXPECT_TRUE(now.starts_with(head));
    EXPECT_EQ(now.substr(head.size()), ctl::serialise_row({{"id", "m"}, {"kind", "user"}, {"text", "new"},
                                                           {"ts", "t"}, {"run_id", "r"}}) +
                                           user("q\"x", "quoted") + user("m2", "other"));
    EXPECT_GE(lowest, size - WINDOW);
}

// A send binds its run to the row it has just written: the update reads the
// file's newest 16 KiB first, then its newest 256 KiB, and the whole window
// only when the row is further back; a row whose line crosses a step's start
// is found by the next step, not taken for missing.
TEST_F(UpsertTest, TailUpdateReadsNoFurtherBackThanTheRowLies)
{
    auto user = [](std::string_view id, std::string_view text) {
        return ctl::serialise_row({{"id", id}, {"kind", "user"}, {"text", text}, {"ts", "t"}});
    };
    constexpr std::int64_t WINDOW = 1 << 20;
    constexpr std::int64_t KIB = 1024;
    const std::string across = user("across", std::string(2 * KIB, 'a'));
    // From the end: "near" in the last 16 KiB, "across" from 17 KiB to 15
    // KiB before the end, "mid" about 100 KiB back, "far" about 400 KiB back,
    // "gone" before the window.
    const std::string tail_fill = user("t", std::string(15 * KIB - 200, 't'));
    spit(file, user("gone", "0") + user("g", std::string(WINDOW, 'g')) + user("far", "1") +
                   user("f1", std::string(300 * KIB, 'f')) + user("mid", "2") + user("f2", std::string(100 * KIB, 'f')) +
                   across + tail_fill + user("near", "3"));
    recording->inner_splice = true;
    const ctl::MetaRoot root(store);

    const struct {
        const char* id;
        std::int64_t reach;  // how far back from the end the lookup may read; 0: not found
    } cases[] = {
        {"near", 16 * KIB + 4},
        {"across", 256 * KIB + 6},
        {"mid", 256 * KIB + 3},
        {"far", WINDOW},
        {"gone", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto size = static_cast<std::int64_t>(fs::file_size(file));
        std::int64_t lowest = size;
        recording->before_range = [&lowest](std::string_view, std::int64_t from, std::int64_t) {
            lowest = std::min(lowest, from);
        };
        const std::optional<ctl::Row> bound =
            ctl::update_transcript_item_in_tail({{"id", c.id}, {"run_id", std::string("r-") + c.id}}, WINDOW, "t1", root);
        recording->before_range = nullptr;
        ASSERT_EQ(bound.has_value(), c.reach > 0);
        if (!bound)
            continue;
        EXPECT_GE(lowest, size - c.reach);
        const std::optional<ctl::Row> stored = ctl::find_transcript_item_in_tail(c.id, WINDOW, "t1", root);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->at("run_id"), bj::value(std::string("r-") + c.id));
    }
    EXPECT_EQ(ctl::load_transcript("t1", local).size(), 9u) << "no row was added or lost";
}

// The send's duplicate check on a local store keeps what it read of the
// window: rows appended, bound or rewritten after its first look, a file
// replaced by a larger one and a file that shrank are all seen as they are.
TEST_F(UpsertTest, DuplicateCheckSeesWhatChangedSinceItsFirstLook)
{
    auto user = [](std::string_view id, std::string_view text) {
        return ctl::serialise_row({{"id", id}, {"kind", "user"}, {"text", text}, {"ts", "t"}});
    };
    constexpr std::int64_t WINDOW = 8192;
    const ctl::MetaRoot root(local);
    auto text_of = [&root](std::string_view id) -> std::string {
        const std::optional<ctl::Row> row = ctl::find_transcript_item_in_tail(id, WINDOW, "t1", root);
        return row ? std::string(row->at("text").as_string()) : std::string("-");
    };
    const std::string nested = ctl::serialise_row(
        {{"id", "b1"}, {"kind", "bubble"}, {"run_id", "r1"}, {"bubble", {{"toolCalls", bj::array{{{"id", "tc-1"}}}}}}});
    spit(file, user("old", "before the window") + user("f", std::string(9000, 'x')) + user("a", "1") + nested);
    EXPECT_EQ(text_of("new-1"), "-");
    EXPECT_EQ(text_of("a"), "1");
    EXPECT_EQ(text_of("old"), "-") << "before the window";
    EXPECT_EQ(text_of("tc-1"), "-") << "an id inside a row names no row";

    ctl::append_transcript_item({{"id", "c"}, {"kind", "user"}, {"text", "3"}, {"ts", "t"}}, "t1", local);
    EXPECT_EQ(text_of("c"), "3");
    const std::optional<ctl::Row> bound =
        ctl::update_transcript_item_in_tail({{"id", "c"}, {"run_id", "r9"}}, WINDOW, "t1", root);
    ASSERT_TRUE(bound);
    const std::optional<ctl::Row> again = ctl::find_transcript_item_in_tail("c", WINDOW, "t1", root);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("run_id"), "r9");

    // Replaced by a larger file of other rows, then by a smaller one.
    spit(file, user("z", "9") + user("g", std::string(12000, 'y')) + user("y", "8"));
    EXPECT_EQ(text_of("a"), "-");
    EXPECT_EQ(text_of("c"), "-");
    EXPECT_EQ(text_of("y"), "8");
    spit(file, user("k", "1"));
    EXPECT_EQ(text_of("y"), "-");
    EXPECT_EQ(text_of("k"), "1");
}

// A window larger than one read step is read in steps whose ends fall
// inside lines (and a line longer than a step): every id of a row whole in
// the window is seen. Once the file has grown by more than a window the
// check reads the window afresh, and ids that fell out of it are not seen.
TEST_F(UpsertTest, DuplicateCheckSeesEveryRowOfALargeWindowAsTheFileGrows)
{
    constexpr std::int64_t WINDOW = 256 * 1024;
    const ctl::MetaRoot root(local);
    std::string text;
    std::vector<std::pair<std::string, std::int64_t>> starts;  // id, where its line begins
    auto add = [&](int i) {
        const std::string id = "k" + std::to_string(i);
        const std::size_t length = i == 300 ? 100000 : static_cast<std::size_t>(i * 37 % 1500 + 1);
        starts.emplace_back(id, static_cast<std::int64_t>(text.size()));
        const std::string line = ctl::serialise_row({{"id", id}, {"kind", "user"}, {"text", std::string(length, 'x')}});
        text += line;
        return line;
    };
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto size = static_cast<std::int64_t>(text.size());
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const auto& [id, start] = starts[i];
            const std::int64_t end = i + 1 < starts.size() ? starts[i + 1].second : size;
            const bool found = ctl::find_transcript_item_in_tail(id, WINDOW, "t1", root).has_value();
            if (start > size - WINDOW)
                EXPECT_TRUE(found) << id << " at " << start << " of " << size;
            else if (end <= size - WINDOW)
                EXPECT_FALSE(found) << id << " before the window";
        }
    };
    for (int i = 0; i < 600; ++i)
        (void)add(i);
    spit(file, text);
    check("first look");
    for (int i = 600; i < 1400; ++i)
        std::ofstream(file, std::ios::binary | std::ios::app) << add(i);
    ASSERT_GT(static_cast<std::int64_t>(text.size()) - starts[600].second, 2 * WINDOW);
    check("grown by more than two windows");
}

TEST_F(UpsertTest, TailUpsertMergesARunsRowInTheWindowAndAppendsOtherwiseReadingOnlyTheWindow)
{
    constexpr std::int64_t WINDOW = 4096;
    auto line = [](const ctl::Row& row) { return ctl::serialise_row(row); };
    const ctl::Row old_run{{"id", "b-old"}, {"kind", "bubble"}, {"run_id", "r-old"}, {"ts", "t"},
                           {"bubble", bj::object{{"content", "old"}}}};
    const ctl::Row filler{{"id", "f"}, {"kind", "user"}, {"text", std::string(6000, 'x')}, {"ts", "t"}};
    const ctl::Row live{{"id", "b-live"}, {"kind", "bubble"}, {"run_id", "r-live"}, {"ts", "t"},
                        {"bubble", bj::object{{"content", "live"}}}};
    const std::string head = line(old_run) + line(filler);
    auto no_whole_reads = [](std::string_view rel) { ADD_FAILURE() << "whole-file read of " << rel; };
    recording->inner_splice = true;  // the local store splices without reading the file
    std::int64_t lowest = INT64_MAX;
    recording->before_range = [&lowest](std::string_view, std::int64_t from, std::int64_t) {
        lowest = std::min(lowest, from);
    };
    const ctl::MetaRoot root(store);

    using Miss = ctl::TailMiss;
    const struct {
        const char* run;
        Miss miss;
        const char* content;
        std::size_t rows_after;  // rows in the file afterwards
        std::size_t run_rows;    // of them, rows of the run
        const char* stored;      // the content the live run's or the new row holds
        bool window_only;        // nothing before the window was read or changed
    } cases[] = {
        {"r-live", Miss::Append, "live and longer", 3, 1, "live and longer", true},  // merged in place
        {"r-old", Miss::Append, "again", 4, 2, "again", true},  // older than the window: a copy of its own
        {"r-new", Miss::Append, "first", 4, 1, "first", true},  // never written: appended
        {"r-live", Miss::SearchFile, "live and longer", 3, 1, "live and longer", true},  // found in the window
        {"r-old", Miss::SearchFile, "again", 3, 1, "again", false},  // known stored: replaced where it lies
        {"r-new", Miss::SearchFile, "first", 4, 1, "first", false},  // searched for, then appended
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.run) + (c.miss == Miss::SearchFile ? " searching the file" : ""));
        spit(file, head + line(live));
        const auto size = static_cast<std::int64_t>(fs::file_size(file));
        lowest = INT64_MAX;
        if (c.window_only)
            recording->before_read = no_whole_reads;
        const ctl::Row stored = ctl::upsert_transcript_item_in_tail(
            {{"kind", "bubble"}, {"run_id", c.run}, {"bubble", bj::object{{"content", c.content}}}}, WINDOW, "t1",
            root, c.miss);
        recording->before_read = nullptr;
        EXPECT_EQ(stored.at("bubble").at("content"), c.stored);
        const ctl::Rows rows = ctl::load_transcript("t1", root);
        EXPECT_EQ(rows.size(), c.rows_after);
        std::size_t of_run = 0;
        for (const auto& row : rows)
            of_run += row->at("kind") == "bubble" && row->at("run_id") == c.run;
        EXPECT_EQ(of_run, c.run_rows);
        if (c.window_only) {
            EXPECT_TRUE(slurp(file).starts_with(head));  // the older lines are untouched
            EXPECT_GE(lowest, size - WINDOW - 1024);
        }
    }
}

// The identities' search tries many positions at once: a key is found at
// every offset, whatever text is around it and wherever the text ends, and
// near misses are no key.
TEST(TranscriptIdentities, EveryKeyIsFoundWhereverItLies)
{
    namespace ids = ctl::transcript_identities;
    struct Seen {
        std::string value;
        std::size_t at;
        bool escaped;
        bool operator==(const Seen&) const = default;
    };
    auto seen = [](std::string_view text) {
        std::vector<Seen> out;
        (void)ids::visit_values(text, [&](std::string_view v, std::size_t at, bool escaped) {
            out.push_back({std::string(v), at, escaped});
            return false;
        });
        return out;
    };
    for (std::size_t pad = 0; pad < 70; ++pad) {
        for (std::size_t after : {0, 1, 15, 16, 17, 33}) {
            SCOPED_TRACE("pad " + std::to_string(pad) + ", after " + std::to_string(after));
            const std::string before(pad, 'i');  // as a key's first letter, never a key
            const std::string rest(after, 'd');
            EXPECT_EQ(seen(before + "\"id\": \"v1\"" + rest), (std::vector<Seen>{{"v1", pad, false}}));
            EXPECT_EQ(seen(before + "{\"run_id\":7," + rest), (std::vector<Seen>{{"7", pad + 1, false}}));
            EXPECT_EQ(seen(before + "\"id\":\"a\\u0041\"" + rest), (std::vector<Seen>{{"", pad, true}}));
            EXPECT_EQ(seen(before + "\"kid\": \"x\", \"i d\": \"y\", id\"" + rest), std::vector<Seen>{});
            EXPECT_EQ(seen(before + "\"idx:1 \"idr:2" + rest), std::vector<Seen>{});
            EXPECT_TRUE(ids::may_hold_flat_row(before + "{\"kind\": \"tool\"}" + rest));
            EXPECT_FALSE(ids::may_hold_flat_row(before + "{\"kinds\": \"tool\", \"kind\": \"user\"}" + rest));
        }
    }
    // Two keys in one run of positions, and keys cut by the text's end.
    EXPECT_EQ(seen(R"({"id":"a","run_id":"b"})"), (std::vector<Seen>{{"a", 1, false}, {"b", 10, false}}));
    EXPECT_EQ(seen("\"i"), std::vector<Seen>{});
    EXPECT_EQ(seen("\"id"), std::vector<Seen>{});
}

// A file's pass reads it in pieces and looks at whole lines only: a key
// in a line longer than a piece, or just past a piece's end, is found, and
// the record then answers for the whole stretch.
TEST(TranscriptIdentities, APassFindsKeysInLinesLongerThanItsPieces)
{
    namespace ids = ctl::transcript_identities;
    ids::forget_all();
    process_test::TempDir tmp;
    const fs::path file = tmp.path() / "t.jsonl";
    const std::string huge = "{\"text\": \"" + std::string(3 << 20, 'q') + "\", \"id\": \"deep\"}\n";
    std::string lines = "{\"id\": \"first\"}\n" + huge;
    lines += "{\"run_id\": \"after\"}\n";
    const auto end = static_cast<std::int64_t>(lines.size());
    lines += "{\"id\": \"beyond\"}\n";
    spit(file, lines);
    for (int pass = 0; pass < 2; ++pass) {  // the second from the record the first left
        SCOPED_TRACE(pass);
        for (const char* v : {"first", "deep", "after"})
            EXPECT_TRUE(ids::prefix_may_name_any(file, end, {v})) << v;
        EXPECT_FALSE(ids::prefix_may_name_any(file, end, {"beyond"}));
        EXPECT_FALSE(ids::prefix_may_name_any(file, end, {"dee"}));
    }
    ids::forget_all();
}

// A long stretch is read in parts side by side, cut at line starts: the
// parts' record answers every question as one pass's does, a line across a
// cut and a value met in two parts (its first offset kept) among them, and
// each byte is read once.
TEST(TranscriptIdentities, APassInPartsAnswersAsOnePassDoes)
{
    namespace ids = ctl::transcript_identities;
    process_test::TempDir tmp;
    const fs::path file = tmp.path() / "t.jsonl";
    std::string text = "{\"id\": \"first\"}\n";
    std::map<std::string, std::int64_t> at;  // where a named line starts
    // Lines that are nearly all value: a cut inside a line would split one.
    const std::string filler(900, 'x');
    int n = 0;
    auto add_until = [&](std::int64_t size) {
        while (static_cast<std::int64_t>(text.size()) < size)
            text += "{\"id\": \"f" + std::to_string(n++) + filler + "\"}\n";
    };
    auto add = [&](const std::string& name, const std::string& line) {
        at[name] = static_cast<std::int64_t>(text.size());
        text += line + "\n";
    };
    constexpr std::int64_t MIB = 1 << 20;
    add_until(1 * MIB);
    add("twice", R"({"id": "twice", "kind": "user"})");
    add_until(3 * MIB);
    add("deep", "{\"text\": \"" + std::string(6 * MIB, 'q') + "\", \"id\": \"deep\"}");  // across cuts
    add_until(10 * MIB);
    add("mid", R"({"id": "mid"})");
    add_until(12 * MIB);
    add("flat", R"({"id": "t1", "kind": "tool"})");
    add_until(13 * MIB);
    add("after flat", R"({"id": "after-flat"})");
    add_until(15 * MIB);
    add("escaped", R"({"id": "a\u0041"})");
    add_until(17 * MIB);
    add("late", R"({"run_id": "twice", "id": "late"})");
    add_until(22 * MIB);
    const auto end = static_cast<std::int64_t>(text.size());
    text += "{\"id\": \"beyond\"}\n";
    spit(file, text);

    struct Question {
        std::string value;
        std::int64_t end;
        bool or_flat;
    };
    const std::vector<Question> questions = {
        {"first", end, false},         {"deep", end, false},           {"beyond", at["mid"], false},
        {"twice", at["mid"], false},   {"late", at["mid"], false},     {"deep", at["mid"], false},
        {"deep", at["deep"], false},   {"mid", at["mid"], false},      {"mid", at["flat"], false},
        {"f5" + filler, at["mid"], false},      {"nowhere", at["flat"], true},  {"nowhere", at["after flat"], true},
        {"nowhere", at["escaped"], false}, {"nowhere", at["late"], false}, {"beyond", end, false},
    };
    auto answers = [&](quorv_ai_agent_vyn::common::WorkerPool* pool, std::int64_t& scanned) {
        ids::forget_all();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        std::vector<bool> out;
        for (const Question& q : questions) {
            const std::int64_t before = ids::bytes_scanned();
            out.push_back(ids::prefix_may_name_any(fd, q.end, {q.value}, q.or_flat, pool));
            scanned += ids::bytes_scanned() - before;
        }
        ::close(fd);
        ids::forget_all();
        return out;
    };
    std::int64_t one_pass_read = 0;
    std::int64_t parts_read = 0;
    const std::vector<bool> one_pass = answers(nullptr, one_pass_read);
    quorv_ai_agent_vyn::common::WorkerPool pool(3);
    const std::vector<bool> parts = answers(&pool, parts_read);
    EXPECT_EQ(parts, one_pass);
    EXPECT_EQ(one_pass, (std::vector<bool>{true, true, false, true, false, true, false, false, true, true, false, true,
                                           false, true, true}));
    EXPECT_EQ(parts_read, end);
    EXPECT_EQ(one_pass_read, end);
}

/// Bytes this process has read through read(2) and pread(2) so far.
std::int64_t bytes_read_by_process()
{
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::int64_t value = 0;
        io >> value;
        if (key == "rchar:")
            return value;
    }
    return -1;
}

// On a local file a row that the tail does not hold is known missing, once
// the file's identities were read, from the bytes appended since: a long
// chat's new run costs no read of its history. Rows the history holds are
// still found and merged, whoever wrote them.
TEST_F(UpsertTest, ANewRowOfALongLocalChatIsAppendedReadingOnlyTheTail)
{
    namespace ids = ctl::transcript_identities;
    ids::forget_all();
    auto run_line = [](int i) {
        return ctl::serialise_row({{"id", "b" + std::to_string(i)}, {"kind", "bubble"}, {"run_id", "r" + std::to_string(i)},
                                   {"seq", 2 * i}, {"ts", "t"},
                                   {"bubble", bj::object{{"content", std::string(2000, 'a')}, {"isDone", true}}}});
    };
    std::string history;
    for (int i = 0; i < 1000; ++i)
        history += ctl::serialise_row({{"id", "u" + std::to_string(i)}, {"kind", "user"}, {"seq", 2 * i - 1},
                                       {"text", "q"}, {"ts", "t"}}) +
                   run_line(i);
    spit(file, history);
    const auto history_size = static_cast<std::int64_t>(history.size());
    ASSERT_GT(history_size, 2'000'000);
    const ctl::MetaRoot root(local);
    constexpr std::int64_t WINDOW = 64 * 1024;
    auto rows_of_run = [&](std::string_view run) {
        std::size_t n = 0;
        for (const auto& row : ctl::load_transcript("t1", root))
            n += row->at("kind") == "bubble" && row->at("run_id").as_string() == run;
        return n;
    };
    auto bubble = [](std::string_view run, std::string_view content) {
        return ctl::Row{{"kind", "bubble"}, {"run_id", run}, {"bubble", bj::object{{"content", content}}}};
    };
    // The first look reads the history once.
    (void)ctl::upsert_transcript_item(bubble("n0", "first"), "t1", root);

    // Later new rows: the whole-file upsert, and the tail's searching for a
    // row it was told is stored.
    using Miss = ctl::TailMiss;
    const struct {
        const char* run;
        bool tail;
    } fresh[] = {{"n1", false}, {"n2", true}, {"n3", false}};
    for (const auto& c : fresh) {
        SCOPED_TRACE(c.run);
        const std::int64_t before = bytes_read_by_process();
        const ctl::Row stored =
            c.tail ? ctl::upsert_transcript_item_in_tail(bubble(c.run, "new"), WINDOW, "t1", root, Miss::SearchFile)
                   : ctl::upsert_transcript_item(bubble(c.run, "new"), "t1", root);
        const std::int64_t read = bytes_read_by_process() - before;
        EXPECT_EQ(stored.at("bubble").at("content"), "new");
        EXPECT_LT(read, 3 * WINDOW) << "of a file of " << history_size;
        (void)ctl::append_transcript_item({{"id", std::string("u-") + c.run}, {"kind", "user"}, {"text", "q"}}, "t1",
                                          root);
    }
    for (const char* run : {"n0", "n1", "n2", "n3"})
        EXPECT_EQ(rows_of_run(run), 1u) << run;

    // Rows stored far back: by this store, by another writer appending, and
    // in a head rewritten in place (same length) by another writer.
    std::ofstream(file, std::ios::binary | std::ios::app) << run_line(5000);
    for (int i = 0; i < 40; ++i)
        (void)ctl::append_transcript_item({{"id", "v" + std::to_string(i)}, {"kind", "user"}, {"text", std::string(2000, 'v')}},
                                          "t1", root);
    {
        std::string bytes = slurp(file);
        const std::size_t at = bytes.find("\"r0\"");
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, 4, "\"rX\"");
        std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    for (const char* run : {"r7", "r5000", "rX", "r999"}) {
        SCOPED_TRACE(run);
        const ctl::Row merged = ctl::upsert_transcript_item_in_tail(
            bubble(run, std::string(3000, 'z')), WINDOW, "t1", root, Miss::SearchFile);
        EXPECT_EQ(merged.at("bubble").at("content").as_string(), std::string(3000, 'z'));
        EXPECT_EQ(rows_of_run(run), 1u);
    }
    // A file replaced whole (a new file under the name) is read anew.
    spit(file, run_line(1) + run_line(2));
    (void)ctl::upsert_transcript_item(bubble("r1", std::string(2500, 'y')), "t1", root);
    EXPECT_EQ(rows_of_run("r1"), 1u);
    EXPECT_EQ(ctl::load_transcript("t1", root).size(), 2u);
}

// A flat row of the older layout far back still takes the whole-file way
// (the file is converted), though the tail holds none.
TEST_F(UpsertTest, AFlatRowFarBackIsSeenThoughTheTailHoldsNone)
{
    ctl::transcript_identities::forget_all();
    std::string old = ctl::serialise_row({{"id", "a"}, {"kind", "assistant"}, {"run_id", "r1"}, {"text", "answer"}});
    for (int i = 0; i < 200; ++i)
        old += ctl::serialise_row({{"id", "u" + std::to_string(i)}, {"kind", "user"}, {"text", std::string(1000, 'u')}});
    spit(file, old);
    const ctl::MetaRoot root(local);
    for (const char* run : {"r2", "r3"})
        (void)ctl::upsert_transcript_item_in_tail(
            {{"kind", "bubble"}, {"run_id", run}, {"bubble", bj::object{{"content", "c"}}}}, 4096, "t1", root,
            ctl::TailMiss::SearchFile);
    EXPECT_EQ(slurp(file.parent_path() / "t1.legacy-backup.jsonl"), old);
    const ctl::Rows rows = ctl::load_transcript("t1", root);
    ASSERT_EQ(rows.size(), 203u);
    EXPECT_EQ(rows[0]->at("kind"), "bubble");
}

// A long file's first look before the window is a pass in parts on the
// pool: a run stored for the first time is appended with the file's bytes
// kept, and a run far back is found and merged, not stored twice.
TEST_F(UpsertTest, APassInPartsBeforeTheWindowAppendsANewRunAndMergesOneFarBack)
{
    namespace ids = ctl::transcript_identities;
    ids::forget_all();
    std::string text = ctl::serialise_row(
        {{"kind", "bubble"}, {"run_id", "r-far"}, {"seq", 1}, {"bubble", bj::object{{"content", "first"}}}});
    for (int i = 0; i < 10000; ++i)
        text += ctl::serialise_row(
            {{"id", "u" + std::to_string(i)}, {"kind", "user"}, {"seq", 2 + i}, {"text", std::string(1000, 'u')}});
    spit(file, text);
    quorv_ai_agent_vyn::common::WorkerPool pool(3);
    const ctl::MetaRoot root(local);
    auto run_rows = [&](const char* run) {
        std::vector<ctl::RowPtr> out;
        for (const ctl::RowPtr& row : ctl::load_transcript("t1", root))
            if (row->if_contains("run_id") != nullptr && row->at("run_id") == run)
                out.push_back(row);
        return out;
    };

    const std::int64_t scanned = ids::bytes_scanned();
    (void)ctl::upsert_transcript_item(
        {{"kind", "bubble"}, {"run_id", "r-new"}, {"seq", 20000}, {"bubble", bj::object{{"content", "c"}}}}, "t1", root,
        &pool);
    const std::string after = slurp(file);
    EXPECT_TRUE(after.starts_with(text));
    EXPECT_EQ(run_rows("r-new").size(), 1u);
    // Each byte before the first read of the file's end read once, by one
    // part.
    EXPECT_LE(ids::bytes_scanned() - scanned, static_cast<std::int64_t>(text.size()));
    EXPECT_GE(ids::bytes_scanned() - scanned, static_cast<std::int64_t>(text.size()) - 1048576);

    (void)ctl::upsert_transcript_item_in_tail(
        {{"kind", "bubble"}, {"run_id", "r-far"}, {"bubble", bj::object{{"content", "first and more"}}}}, 4096, "t1",
        root, ctl::TailMiss::SearchFile, nullptr, &pool);
    const auto far = run_rows("r-far");
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0]->at("bubble").at("content"), "first and more");
    EXPECT_EQ(ctl::load_transcript("t1", root).size(), 10002u);
    ids::forget_all();
}

TEST(MetaStoreReplaceRange, SplicesAtomicallyAndRefusesRangesOutsideTheFile)
{
    process_test::TempDir tmp;
    auto local = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    control_test::RecordingStore plain(local);  // the interface's own splice
    for (ctl::MetaStore* s : {static_cast<ctl::MetaStore*>(local.get()), static_cast<ctl::MetaStore*>(&plain)}) {
        s->write_bytes("meta/f.txt", "0123456789");
        s->replace_range("meta/f.txt", 2, 5, "ab");
        s->replace_range("meta/f.txt", 0, 0, "<");
        s->replace_range("meta/f.txt", 10, 10, ">");
        EXPECT_EQ(s->read_bytes("meta/f.txt"), "<01ab56789>");
        EXPECT_THROW(s->replace_range("meta/f.txt", 3, 99, "x"), std::out_of_range);
        EXPECT_THROW(s->replace_range("meta/f.txt", 4, 3, "x"), std::out_of_range);
        EXPECT_EQ(s->read_bytes("meta/f.txt"), "<01ab56789>");
    }
    EXPECT_EQ(fs::status(tmp.path() / "ws/.plimo/meta/f.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path() / "ws/.plimo/meta"))
        ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// --- A row rewritten in the middle of the chat ----------------------------------------------------

/// How the kernel's copy behaves in a case: as it is, refusing at once
/// with an error, or taking one short piece before refusing.
std::atomic<int> rewrite_refusal{0};
std::atomic<bool> rewrite_refuse_after_piece{false};
std::atomic<int> rewrite_copy_calls{0};

ssize_t copy_as_the_case_says(int in, off64_t* in_off, int out, off64_t* out_off, std::size_t len, unsigned flags)
{
    const int calls = rewrite_copy_calls.fetch_add(1);
    if (rewrite_refuse_after_piece.load() && calls == 0)
        return ::copy_file_range(in, in_off, out, out_off, std::min<std::size_t>(len, 1000), flags);
    if (const int err = rewrite_refusal.load(); err != 0) {
        errno = err;
        return -1;
    }
    return ::copy_file_range(in, in_off, out, out_off, len, flags);
}

/// The kernel copy of the case in place for one scope.
struct CaseCopy {
    CaseCopy(int refusal, bool after_piece)
    {
        rewrite_refusal = refusal;
        rewrite_refuse_after_piece = after_piece;
        rewrite_copy_calls = 0;
        previous = ctl::chat_store_detail::set_kernel_copy(&copy_as_the_case_says);
    }
    ~CaseCopy() { ctl::chat_store_detail::set_kernel_copy(previous); }
    CaseCopy(const CaseCopy&) = delete;
    CaseCopy& operator=(const CaseCopy&) = delete;
    ctl::chat_store_detail::KernelCopy previous;
};

ino_t inode_at(const fs::path& p)
{
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

/// The file's lines, each of which must parse (trailing spaces are a row's
/// room), and the store's temporary files beside it.
std::vector<bj::object> strict_rows(const fs::path& file)
{
    std::vector<bj::object> rows;
    const std::string text = slurp(file);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string_view line = std::string_view(text).substr(pos, nl - pos);
        EXPECT_FALSE(vc::strip_view(line).empty()) << "a blank line at " << pos;
        try {
            rows.push_back(vc::loads(line).as_object());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "line at " << pos << " does not parse: " << e.what();
        }
        pos = nl + 1;
    }
    return rows;
}

std::size_t temporaries_in(const fs::path& dir)
{
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        n += e.path().filename().native().starts_with(ctl::META_TEMP_PREFIX) ? 1 : 0;
    return n;
}

TEST_F(UpsertTest, ARowThatChangesInTheMiddleIsWrittenInPlaceOrFromItsPlaceOnAndTheFileHoldsEveryRowOnce)
{
    enum class Way { InPlace, FromRow };
    struct Case {
        const char* name;
        int before;            // rows before the changed one
        int after;             // rows after it
        std::size_t row_text;  // the size of each other row's text
        bool run_row;          // the row is a run's (padded), else a user row
        bool fits;             // the change fits the room the row has
        int refusal;           // errno the kernel's copy answers with, 0 for none
        bool after_piece;      // the kernel copies one piece before it refuses
        Way way;
        bool tail_update = false;  // written by the tail update (a sent message's second write)
    };
    const Case cases[] = {
        {"run row fits its padding", 3, 2, 100, true, true, 0, false, Way::InPlace},
        {"run row grows past its padding", 3, 2, 100, true, false, 0, false, Way::FromRow},
        {"user row grows", 3, 2, 100, false, false, 0, false, Way::FromRow},
        {"last row grows", 3, 0, 100, false, false, 0, false, Way::InPlace},
        {"first row grows", 0, 3, 100, false, false, 0, false, Way::FromRow},
        {"a row followed by many", 2, 400, 3000, true, false, 0, false, Way::FromRow},
        {"kernel copy refused: EXDEV", 3, 300, 3000, false, false, EXDEV, false, Way::FromRow},
        {"kernel copy refused: EINVAL", 3, 2, 100, true, false, EINVAL, false, Way::FromRow},
        {"kernel copy refused: ENOSYS", 3, 2, 100, false, false, ENOSYS, false, Way::FromRow},
        {"kernel copy refused: EOPNOTSUPP", 3, 2, 100, false, false, EOPNOTSUPP, false, Way::FromRow},
        {"kernel copy refused after a piece", 400, 400, 3000, false, false, EXDEV, true, Way::FromRow},
        {"user row through the tail update", 3, 200, 3000, false, false, 0, false, Way::FromRow, true},
        {"a chat of 20 MB, written out as it is copied", 3000, 4000, 3000, true, false, 0, false, Way::FromRow},
        {"last user row through the tail update", 3, 0, 100, false, false, 0, false, Way::InPlace, true},
    };
    const fs::path chats = file.parent_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        std::vector<bj::object> others;
        auto add_other = [&](const std::string& id) {
            ctl::Row row{{"id", id}, {"kind", "user"}, {"text", std::string(c.row_text, 'o')}, {"ts", "t"}};
            ctl::append_transcript_item(row, "t1", local);
            others.push_back(row);
        };
        for (int i = 0; i < c.before; ++i)
            add_other("b" + std::to_string(i));
        auto changed_row = [&](int n) -> ctl::Row {
            if (c.run_row) {
                bj::array segs;
                for (int s = 0; s < n; ++s)
                    segs.push_back(bj::object{{"text", "segment " + std::to_string(s)}});
                return {{"kind", "bubble"}, {"run_id", "r1"}, {"id", "row"}, {"ts", "t"}, {"seq", 2},
                        {"bubble", bj::object{{"contentSegments", std::move(segs)}, {"isDone", false}}}};
            }
            return {{"id", "row"}, {"kind", "user"}, {"text", std::string(static_cast<std::size_t>(n) * 40, 'q')},
                    {"ts", "t"}};
        };
        ctl::upsert_transcript_item(changed_row(1), "t1", local);
        for (int i = 0; i < c.after; ++i)
            add_other("a" + std::to_string(i));
        if (c.run_row && c.fits)
            ctl::upsert_transcript_item(changed_row(2), "t1", local);  // outgrows its line: padded
        const std::string old_bytes = slurp(file);
        const std::size_t row_at = old_bytes.find("\"id\":\"row\"") == std::string::npos
                                       ? old_bytes.find("\"id\": \"row\"")
                                       : old_bytes.find("\"id\":\"row\"");
        ASSERT_NE(row_at, std::string::npos);
        const std::size_t start = old_bytes.rfind('\n', row_at) == std::string::npos ? 0 : old_bytes.rfind('\n', row_at) + 1;
        const std::size_t old_end = old_bytes.find('\n', start);
        const ino_t inode = inode_at(file);

        const ctl::Row next = changed_row(c.run_row && c.fits ? 3 : 12);
        ctl::Row stored;
        {
            CaseCopy copy(c.refusal, c.after_piece);
            if (c.tail_update) {
                std::optional<ctl::Row> updated = ctl::update_transcript_item_in_tail(next, 1 << 24, "t1", local);
                ASSERT_TRUE(updated.has_value());
                stored = std::move(*updated);
            } else {
                stored = ctl::upsert_transcript_item(next, "t1", local);
            }
            if (c.way == Way::FromRow && c.refusal != 0)
                EXPECT_GT(rewrite_copy_calls.load(), 0);  // the refusal was met
        }
        EXPECT_EQ(inode_at(file) == inode, c.way == Way::InPlace);
        EXPECT_EQ(temporaries_in(chats), 0u);

        std::vector<bj::object> want;
        want.insert(want.end(), others.begin(), others.begin() + c.before);
        want.push_back(stored);
        want.insert(want.end(), others.begin() + c.before, others.end());
        EXPECT_EQ(strict_rows(file), want);
        EXPECT_EQ(ctl::load_transcript("t1", local).size(), want.size());

        if (c.way == Way::FromRow) {
            // The rows before and after keep their bytes; the row has the room its kind gets.
            const std::string now = slurp(file);
            EXPECT_EQ(now.substr(0, start), old_bytes.substr(0, start));
            const std::string tail = old_bytes.substr(old_end);
            ASSERT_GE(now.size(), tail.size());
            EXPECT_EQ(now.substr(now.size() - tail.size()), tail);
            const std::size_t placed = now.size() - tail.size() - start;
            const std::size_t text = ctl::serialise_row(stored).size() - 1;
            EXPECT_EQ(vc::strip_view(std::string_view(now).substr(start, placed)).size(), text);
            const bool long_tail = tail.size() >= (1u << 20);
            if (c.run_row)
                EXPECT_GE(placed, 2 * text);
            else if (!long_tail)
                EXPECT_EQ(placed, text);
            if (long_tail) {
                // Grown by whole steps of 64 KiB (or blocks, when larger): the
                // tail keeps its place within a block and a page-cache folio.
                struct ::stat st {};
                ASSERT_EQ(::stat(file.c_str(), &st), 0);
                const std::size_t step = std::max<std::size_t>(static_cast<std::size_t>(st.st_blksize), 64 << 10);
                EXPECT_EQ((placed - (old_end - start)) % step, 0u);
                const std::size_t room = c.run_row ? 2 * text : text;
                EXPECT_LT(placed - std::max(room, old_end - start), step);
            }
        }
    }
}

TEST_F(UpsertTest, ARowRewriteWhoseCopyFailsLeavesTheFileAsItWasAndNoTemporary)
{
    for (int i = 0; i < 3; ++i)
        ctl::append_transcript_item({{"id", "b" + std::to_string(i)}, {"kind", "user"}, {"text", "x"}}, "t1", local);
    ctl::append_transcript_item({{"id", "row"}, {"kind", "user"}, {"text", "q"}}, "t1", local);
    ctl::append_transcript_item({{"id", "a0"}, {"kind", "user"}, {"text", "x"}}, "t1", local);
    const std::string before = slurp(file);
    {
        CaseCopy copy(EIO, false);  // not a refusal: a failure
        EXPECT_THROW(ctl::upsert_transcript_item({{"id", "row"}, {"text", std::string(500, 'q')}}, "t1", local),
                     std::system_error);
    }
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(temporaries_in(file.parent_path()), 0u);
}

} // namespace

namespace {

namespace ids = ctl::transcript_identities;

/// The start of the line of `text` that holds offset `at` (-1 for -1).
std::int64_t line_of(std::string_view text, std::int64_t at)
{
    if (at <= 0)
        return at;
    const std::size_t nl = text.rfind('\n', static_cast<std::size_t>(at) - 1);
    return nl == std::string_view::npos ? 0 : static_cast<std::int64_t>(nl) + 1;
}

struct Answer {
    bool may;
    std::int64_t newest_line;  // -1: not known
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a)
{
    return out << "{may " << a.may << ", newest line " << a.newest_line << "}";
}

Answer look(const fs::path& file, std::int64_t end, const std::string& value, bool or_flat)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const ids::PrefixLook l = ids::look_before(fd, end, {value}, or_flat);
    ::close(fd);
    return {l.may, line_of(slurp(file), l.newest)};
}

} // namespace

// A record knows the newest line that may name a value before a line
// start: the newer of two lines naming it, an escaped
// value or a flat "kind" when newer, nothing once a line at or after the
// question's end names it too (the lines before are not told apart, unless
// the record ends there), and
// the lines an in-place rewrite or an append added.
TEST(TranscriptIdentities, TheNewestLineThatMayNameAValueIsKnownAfterRewritesAndAppends)
{
    ids::forget_all();
    process_test::TempDir tmp;
    const fs::path file = tmp.path() / "t.jsonl";
    std::string text;
    std::map<std::string, std::int64_t> at;
    auto add = [&](const std::string& name, const std::string& line) {
        at[name] = static_cast<std::int64_t>(text.size());
        text += line + "\n";
    };
    const std::string pad(300, 'p');
    add("first", R"({"id": "first"})");
    add("older", R"({"run_id": "twice", "id": "x1"})");
    add("filler", "{\"id\": \"f\", \"text\": \"" + pad + "\"}");
    add("newer", R"({"kind": "bubble", "run_id": "twice", "id": "x2"})");
    add("escaped", R"({"id": "e\u0041"})");
    add("flat", R"({"id": "t", "kind": "tool"})");
    add("flat escaped", R"({"id": "t2", "kind": "\u0074ool"})");
    add("spare", "{\"id\": \"s\", \"text\": \"" + pad + "\"}");
    const auto end = static_cast<std::int64_t>(text.size());
    spit(file, text);

    struct Question {
        const char* value;
        std::string end;  // a named line's start, or "" for the end
        bool or_flat;
        Answer want;
        std::optional<Answer> fresh = std::nullopt;  // of a pass up to the end asked, when it differs
    };
    auto questions = [&] {
        return std::vector<Question>{
            {"twice", "escaped", false, {true, at["newer"]}},
            {"twice", "", false, {true, at["escaped"]}},        // the escaped value is newer
            {"twice", "", true, {true, at["flat escaped"]}},    // and a flat "kind" newer still
            {"twice", "newer", false, {true, -1}, Answer{true, at["older"]}},  // the newest lies past the end asked
            {"x1", "newer", false, {true, at["older"]}},
            {"nowhere", "escaped", false, {false, -1}},
            {"nowhere", "flat", true, {true, at["escaped"]}},
            {"first", "older", false, {true, at["first"]}},
        };
    };
    auto check = [&](const char* step, std::int64_t e) {
        for (const Question& q : questions()) {
            SCOPED_TRACE(std::string(step) + ": " + q.value + " before " + (q.end.empty() ? "the end" : q.end));
            const std::int64_t q_end = q.end.empty() ? e : at[q.end];
            EXPECT_EQ(look(file, q_end, q.value, q.or_flat), q.want);
            // A fresh pass, which reads only up to the end asked.
            ids::forget_all();
            EXPECT_EQ(look(file, q_end, q.value, q.or_flat), q.fresh.value_or(q.want));
            (void)look(file, e, "first", false);
        }
    };
    (void)look(file, end, "first", false);  // the record covers the whole file
    check("first pass", end);

    // An in-place rewrite of the spare line, now naming the value, is
    // newest; one of the first line changes no newest.
    (void)look(file, end, "first", false);
    auto rewrite = [&](const std::string& name, std::string line) {
        const std::int64_t start = at[name];
        const std::size_t old_len = text.find('\n', static_cast<std::size_t>(start)) - static_cast<std::size_t>(start);
        ASSERT_LE(line.size(), old_len);
        line.resize(old_len, ' ');
        text.replace(static_cast<std::size_t>(start), old_len, line);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ids::note_rewrite(fd, start, line);
        ASSERT_EQ(::pwrite(fd, line.data(), line.size(), static_cast<off_t>(start)), static_cast<ssize_t>(line.size()));
        ::close(fd);
    };
    rewrite("spare", R"({"run_id": "twice", "id": "s"})");
    rewrite("filler", R"({"id": "f", "run_id": "twice"})");
    EXPECT_EQ(look(file, end, "twice", true), (Answer{true, at["spare"]}));
    ids::forget_all();
    EXPECT_EQ(look(file, end, "twice", true), (Answer{true, at["spare"]}));

    // Appended lines join the record as the next question reaches them.
    (void)look(file, end, "first", false);
    add("appended", R"({"run_id": "twice", "id": "late"})");
    add("last", R"({"id": "z"})");
    spit(file, text);
    const auto end2 = static_cast<std::int64_t>(text.size());
    EXPECT_EQ(look(file, end2, "twice", false), (Answer{true, at["appended"]}));
    EXPECT_EQ(look(file, at["last"], "late", false), (Answer{true, at["appended"]}));
    EXPECT_EQ(look(file, at["appended"], "late", false), (Answer{true, at["escaped"]}));
    EXPECT_EQ(look(file, at["escaped"], "late", false), (Answer{false, -1}));
    ids::forget_all();
}

// The record test's transcript: values v0, v1, ... one a line, each padded
// to about 470 bytes, and what the record answers for them.
struct ColdRecord {
    fs::path file;
    std::string text;
    std::vector<std::int64_t> line;  // the start of value i's line
    std::string pad = std::string(440, 'p');

    static std::string v(int i) { return "v" + std::to_string(i); }

    void add_values(int n)
    {
        for (int i = static_cast<int>(line.size()), stop = i + n; i < stop; ++i) {
            line.push_back(static_cast<std::int64_t>(text.size()));
            text += "{\"id\": \"v" + std::to_string(i) + "\", \"text\": \"" + pad + "\"}\n";
        }
    }

    Answer ask(std::int64_t end, const std::string& value) const
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const ids::PrefixLook l = ids::look_before(fd, end, {value});
        ::close(fd);
        return Answer{l.may, line_of(text, l.newest)};
    }

    // Value i asked before the line of value `before` (or the end): found,
    // and the newest line told, when told, is its own or one within a MiB
    // after it, before the end; asked before its own line, not found.
    void check(const char* step, int count) const
    {
        const auto end = static_cast<std::int64_t>(text.size());
        auto found = [&](int i, std::int64_t e) {
            const Answer a = ask(e, v(i));
            if (!a.may)
                return ::testing::AssertionFailure() << v(i) << " not found before " << e;
            if (a.newest_line >= 0 &&
                (a.newest_line < line[static_cast<std::size_t>(i)] || a.newest_line >= e ||
                 a.newest_line > line[static_cast<std::size_t>(i)] + (1 << 20)))
                return ::testing::AssertionFailure() << v(i) << " told in the line at " << a.newest_line;
            return ::testing::AssertionSuccess();
        };
        int wrong = 0;
        for (int i = 0; i < count; ++i)
            if (const auto result = found(i, end); !result && ++wrong <= 5)
                ADD_FAILURE() << step << ": " << result.message();
        EXPECT_EQ(wrong, 0) << step;
        const std::vector<int> samples = {0, 1, 63, 64, 1000, 5555, count / 2, count - 1100, count - 1024,
                                          count - 2, count - 1};
        for (const int i : samples) {
            SCOPED_TRACE(std::string(step) + ": " + v(i));
            for (const int before : {i + 1, i + 500})
                if (before < count)
                    EXPECT_TRUE(found(i, line[static_cast<std::size_t>(before)]));
            EXPECT_FALSE(ask(line[static_cast<std::size_t>(i)], v(i)).may);
        }
        // The newest values are held exactly.
        EXPECT_EQ(ask(end, v(count - 1)), (Answer{true, line[static_cast<std::size_t>(count - 1)]}));
        for (const std::string& never : {std::string("nowhere"), v(count), v(-1), "v0" + pad})
            EXPECT_EQ(ask(end, never), (Answer{false, -1})) << step << ": " << never;
    }
};

// A long record holds the values met far behind its end in a cold part:
// a value there is still found, before any end past its line, with a
// newest line no earlier than its own and within a MiB after it, and not
// before its line; a value never met is not; an in-place rewrite, a replacement of the
// file, appended lines (a second cooling) and a record kept for a later
// process keep that so; and a cold value costs a fraction of an exact one.
TEST(TranscriptIdentities, ValuesFarBehindTheEndAreHeldColdAndStillFound)
{
    ids::forget_all();
    process_test::TempDir tmp;
    const fs::path kept = tmp.path() / "kept";
    ColdRecord r{tmp.path() / "t.jsonl"};
    const fs::path& file = r.file;
    std::string& text = r.text;
    std::vector<std::int64_t>& line = r.line;
    constexpr int FIRST = 20000;  // about 9 MiB: more than a record kept must tell of
    r.add_values(FIRST);
    spit(file, text);

    // Exact values cost more than 24 bytes each; cold ones far less.
    {
        const std::string small_file = (tmp.path() / "small.jsonl").string();
        std::string small;
        for (int i = 0; i < 3000; ++i)
            small += "{\"id\": \"s" + std::to_string(i) + "\"}\n";
        spit(small_file, small);
        EXPECT_TRUE(ids::prefix_may_name_any(small_file, static_cast<std::int64_t>(small.size()), {"s1"}));
        ASSERT_EQ(ids::values_held(), 3000u);
        EXPECT_GT(ids::bytes_held(), 3000u * 24);
        ids::forget_all();
    }
    (void)r.ask(static_cast<std::int64_t>(text.size()), ColdRecord::v(0));
    EXPECT_EQ(ids::values_held(), static_cast<std::size_t>(FIRST));
    EXPECT_LT(ids::bytes_held(), static_cast<std::size_t>(FIRST) * 16) << "of " << FIRST << " values";
    r.check("one pass", FIRST);

    // A rewrite in place of a cold value's line, now naming another value
    // too: both are found there.
    {
        const std::size_t start = static_cast<std::size_t>(line[300]);
        const std::string old_line = text.substr(start, text.find('\n', start) - start);
        std::string next = "{\"id\": \"v300\", \"run_id\": \"w300\"}";
        next.resize(old_line.size(), ' ');
        text.replace(start, next.size(), next);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ids::note_rewrite(fd, line[300], next);
        ASSERT_EQ(::pwrite(fd, next.data(), next.size(), static_cast<off_t>(start)), static_cast<ssize_t>(next.size()));
        ::close(fd);
        EXPECT_EQ(r.ask(static_cast<std::int64_t>(text.size()), "w300"), (Answer{true, line[300]}));
        r.check("a rewrite", FIRST);
    }

    // The file replaced by one whose line of value 100 is longer, as a row
    // outgrowing its line is written: offsets after it move.
    {
        const std::size_t start = static_cast<std::size_t>(line[100]);
        const std::size_t stop = static_cast<std::size_t>(line[101]);
        const std::string row = "{\"id\": \"v100\", \"run_id\": \"x100\", \"text\": \"" + std::string(3000, 'g') + "\"}\n";
        const fs::path next_file = tmp.path() / "t.next";
        spit(next_file, text.substr(0, start) + row + text.substr(stop));
        const int from = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int to = ::open(next_file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        ids::note_replaced(from, to, static_cast<std::int64_t>(start), static_cast<std::int64_t>(stop), row);
        fs::rename(next_file, file);
        ::close(from);
        ::close(to);
        const std::int64_t shift = static_cast<std::int64_t>(row.size()) - static_cast<std::int64_t>(stop - start);
        text.replace(start, stop - start, row);
        for (std::size_t i = 101; i < line.size(); ++i)
            line[i] += shift;
        const std::int64_t scanned = ids::bytes_scanned();
        EXPECT_EQ(r.ask(static_cast<std::int64_t>(text.size()), "x100"), (Answer{true, line[100]}));
        r.check("a replacement", FIRST);
        EXPECT_EQ(ids::bytes_scanned(), scanned) << "the moved record answers";
    }

    // Appended values cool the record again; kept for a later process, it
    // answers as it did without a pass.
    // (The values of a line rewritten or replaced while they were cold are
    // held again, exactly, until the next cooling: v100 and v300 twice.)
    ids::keep_records_in(kept);
    (void)r.ask(static_cast<std::int64_t>(text.size()), ColdRecord::v(0));  // kept as it is
    const std::int64_t kept_end = static_cast<std::int64_t>(text.size());
    r.add_values(6000);
    spit(file, text);
    r.check("appended", FIRST + 6000);
    const std::size_t held = ids::values_held();
    EXPECT_EQ(held, static_cast<std::size_t>(FIRST + 6000 + 4));
    EXPECT_LT(ids::bytes_held(), static_cast<std::size_t>(FIRST + 6000) * 16);
    ids::forget_all();
    const std::int64_t scanned = ids::bytes_scanned();
    r.check("kept", FIRST + 6000);
    EXPECT_EQ(ids::bytes_scanned() - scanned, static_cast<std::int64_t>(text.size()) - kept_end)
        << "the kept record answers for what it tells of";
    EXPECT_EQ(ids::values_held(), held);

    // A kept record that cannot be read, or of the version before (whole,
    // its digest its own), is passed over: a pass reads the file again, and
    // keeps a record in its place.
    const struct {
        const char* name;
        void (*damage)(std::string&);
    } damages[] = {
        {"a byte changed", [](std::string& b) { b[b.size() / 2] ^= 1; }},
        {"the version before",
         [](std::string& b) {
             b[8] = 2;  // the version's low byte, after the magic
             b.resize(b.size() - 64);
             b += vc::sha256_hex(b);
         }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        ids::forget_all();
        std::vector<fs::path> records;
        for (const auto& entry : fs::directory_iterator(kept))
            records.push_back(entry.path());
        ASSERT_EQ(records.size(), 1u);
        std::string bytes = slurp(records[0]);
        ASSERT_EQ(bytes[8], 3);
        d.damage(bytes);
        spit(records[0], bytes);
        const std::int64_t before = ids::bytes_scanned();
        r.check(d.name, FIRST + 6000);
        EXPECT_GE(ids::bytes_scanned() - before, static_cast<std::int64_t>(text.size()) - 4096);
        EXPECT_NE(slurp(records[0]), bytes);
    }
    ids::keep_records_in(std::nullopt);
    ids::forget_all();
}

// A row rewritten from its place on, or by the run's end splice (each a new
// file renamed over the chat), leaves the new file a record moved from the
// old one: the next searches read only what the first read holds, and the
// record answers as a fresh pass of the new file does.
TEST_F(UpsertTest, ARowRewrittenFromItsPlaceOnLeavesTheNewFileARecord)
{
    ids::forget_all();
    auto user = [](const std::string& id) {
        return ctl::Row{{"id", id}, {"kind", "user"}, {"text", std::string(1000, 'u')}, {"ts", "t"}};
    };
    auto run = [](const char* id, int segments, bool done = false) {
        bj::array segs;
        for (int s = 0; s < segments; ++s)
            segs.push_back(bj::object{{"text", "segment " + std::to_string(s)}});
        return ctl::Row{{"kind", "bubble"}, {"run_id", id}, {"seq", 2},
                        {"bubble", bj::object{{"contentSegments", std::move(segs)}, {"isDone", done}}}};
    };
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += ctl::serialise_row(user("b" + std::to_string(i)));
    spit(file, text);
    const ctl::MetaRoot root(local);
    (void)ctl::upsert_transcript_item(run("r-mid", 1), "t1", root);
    for (int i = 0; i < 1000; ++i)
        (void)ctl::append_transcript_item(user("a" + std::to_string(i)), "t1", root);
    // First the row outgrows its line and is rewritten from its place on
    // (the first look before the tail reads the file once), then the run
    // ends: one durable splice of the whole file.
    struct Way {
        const char* name;
        ctl::Row change;
        const char* new_run;  // upserted after, with the row found far back
        std::size_t rows;
        std::size_t segments;
    };
    const Way ways[] = {{"from the row on", run("r-mid", 40), "r-new", 2002, 41},
                        {"the run's end", run("r-mid", 42, true), "r-newer", 2003, 42}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const ino_t inode = inode_at(file);
        (void)ctl::upsert_transcript_item(way.change, "t1", root);
        ASSERT_NE(inode_at(file), inode);
        const std::int64_t size = stat_of(file).size;

        const std::int64_t scanned = ids::bytes_scanned();
        const std::int64_t read = bytes_read_by_process();
        // Found far back (a richer copy fits the padded line), a new run
        // appended, a poorer copy written nowhere.
        if (way.segments == 41)
            (void)ctl::upsert_transcript_item(run("r-mid", 41), "t1", root);
        (void)ctl::upsert_transcript_item(run(way.new_run, 1), "t1", root);
        (void)ctl::upsert_transcript_item(run("r-mid", 1), "t1", root);
        EXPECT_LT(ids::bytes_scanned() - scanned, 256 * 1024) << "of a file of " << size;
        EXPECT_LT(bytes_read_by_process() - read, 1024 * 1024) << "of a file of " << size;
        std::map<std::string, int> runs;
        for (const auto& row : strict_rows(file))
            if (row.contains("run_id"))
                ++runs[std::string(row.at("run_id").as_string())];
        EXPECT_EQ(runs.size(), way.rows - 2000);
        for (const auto& [id, count] : runs)
            EXPECT_EQ(count, 1) << id;
        const ctl::Rows rows = ctl::load_transcript("t1", root);
        ASSERT_EQ(rows.size(), way.rows);
        EXPECT_EQ(rows[1000]->at("bubble").at("contentSegments").as_array().size(), way.segments);

        // The moved record and a fresh pass of the same bytes agree.
        const std::string bytes = slurp(file);
        ASSERT_NE(bytes.find("\"a990\""), std::string::npos);
        const std::int64_t end = line_of(bytes, static_cast<std::int64_t>(bytes.find("\"a990\"")));
        const std::vector<std::string> values = {"r-mid", way.new_run, "b3", "a5", "a995", "nowhere"};
        std::vector<Answer> moved;
        for (const std::string& value : values)
            moved.push_back(look(file, end, value, true));
        ids::forget_all();
        std::vector<Answer> fresh;
        for (const std::string& value : values)
            fresh.push_back(look(file, end, value, true));
        EXPECT_EQ(moved, fresh);
        EXPECT_TRUE(moved[3].may && moved[3].newest_line > moved[0].newest_line);  // "a5", after the row
        // The record of the whole file again, as the upserts left it.
        (void)look(file, stat_of(file).size, "r-mid", true);
    }
    ids::forget_all();
}

// The scan goes from the end to the newest line the record says may name
// the run, and on from there when that line is not the run's row: the
// newest of the run's rows wins, a row spelt with an escape or a flat row
// newer than it are seen, however far back they lie.
TEST_F(UpsertTest, TheNewestRowOfARunFarBackWinsAndNewerLinesThatMayNameItAreSeen)
{
    enum class Want { NewerRow, EscapedRow, Converted };
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // after the rows of the run, oldest first
        Want want;
    };
    const std::string older = R"({"id":"o","kind":"bubble","run_id":"r","seq":1,"ts":"t","bubble":{"content":"older"}})";
    const std::string newer = R"({"id":"n","kind":"bubble","run_id":"r","seq":2,"ts":"t","bubble":{"content":"newer"}})";
    const Case cases[] = {
        {"the newer of two", {}, Want::NewerRow},
        {"a user row naming the run after it",
         {R"({"id":"m","kind":"user","run_id":"r","ts":"t","text":"marker"})"}, Want::NewerRow},
        {"a user row whose id is the run's after it", {R"({"id":"r","kind":"user","ts":"t","text":"same"})"},
         Want::NewerRow},
        {"a newer row spelt with an escape",
         {R"({"id":"e","kind":"bubble","run_id":"\u0072","seq":3,"ts":"t","bubble":{"content":"escaped"}})"},
         Want::EscapedRow},
        {"a flat row after it", {R"({"id":"f","kind":"assistant","ts":"t","text":"old layout"})"}, Want::Converted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ids::forget_all();
        fs::remove(file);
        fs::remove(file.parent_path() / "t1.legacy-backup.jsonl");
        std::string text;
        auto users = [&](int from, int n) {
            for (int i = from; i < from + n; ++i)
                text += ctl::serialise_row(
                    {{"id", "u" + std::to_string(i)}, {"kind", "user"}, {"ts", "t"}, {"text", std::string(1000, 'u')}});
        };
        users(0, 300);
        text += older + "\n";
        users(300, 300);
        text += newer + "\n";
        users(600, 300);
        for (const std::string& line : c.lines)
            text += line + "\n";
        users(900, 600);  // far more than the first read
        spit(file, text);
        const ctl::MetaRoot root(local);
        for (int round = 0; round < 2; ++round) {  // the second from the record the first left
            SCOPED_TRACE(round);
            const std::string content = round == 0 ? "merged and longer" : "merged and longer again, the second time";
            const ctl::Row stored = ctl::upsert_transcript_item(
                {{"kind", "bubble"}, {"run_id", "r"}, {"seq", 2}, {"bubble", bj::object{{"content", content}}}}, "t1",
                root);
            EXPECT_EQ(stored.at("bubble").at("content").as_string(), content);
            std::vector<std::string> contents;  // of the run's rows, in file order
            for (const auto& row : ctl::load_transcript("t1", root))
                if (row->at("kind") == "bubble")
                    contents.emplace_back(row->at("bubble").at("content").as_string());
            switch (c.want) {
            case Want::NewerRow:
                EXPECT_EQ(contents, (std::vector<std::string>{"older", content}));
                EXPECT_NE(slurp(file).find(older + "\n"), std::string::npos);  // byte for byte
                break;
            case Want::EscapedRow:
                EXPECT_EQ(contents, (std::vector<std::string>{"older", "newer", content}));
                break;
            case Want::Converted:
                EXPECT_TRUE(fs::exists(file.parent_path() / "t1.legacy-backup.jsonl"));
                break;
            }
            if (c.want == Want::Converted)
                break;
        }
    }
}

// A run's end is written through a new file (a rename): the identities
// record goes on to that file, so the next new run reads what was appended
// since, not the whole history again. A splice of a line the record tells
// of leaves the new file without one, and the run that line names is found
// where it lies, not stored twice.
TEST_F(UpsertTest, ARunsDurableEndHandsTheIdentitiesRecordToTheNewFile)
{
    namespace ids = ctl::transcript_identities;
    ids::forget_all();
    auto user_line = [](const std::string& id) {
        return ctl::serialise_row({{"id", id}, {"kind", "user"}, {"text", std::string(200, 'q')}, {"ts", "t"}});
    };
    std::string history;
    for (int i = 0; i < 1000; ++i)
        history += user_line("u" + std::to_string(i)) +
                   ctl::serialise_row({{"id", "b" + std::to_string(i)}, {"kind", "bubble"},
                                       {"run_id", "r" + std::to_string(i)}, {"seq", i}, {"ts", "t"},
                                       {"bubble", bj::object{{"content", std::string(2000, 'a')}, {"isDone", true}}}});
    spit(file, history);
    const auto history_size = static_cast<std::int64_t>(history.size());
    const ctl::MetaRoot root(local);
    constexpr std::int64_t WINDOW = 4 * 1024 * 1024;  // the whole file lies in it, as a chat's first MiBs do
    auto bubble = [](std::string_view run, std::string_view content, bool done) {
        return ctl::Row{{"kind", "bubble"}, {"run_id", run}, {"bubble", bj::object{{"content", content}, {"isDone", done}}}};
    };
    auto rows_of_run = [&](std::string_view run) {
        std::vector<ctl::RowPtr> out;
        for (const ctl::RowPtr& row : ctl::load_transcript("t1", root))
            if (row->at("kind") == "bubble" && row->at("run_id").as_string() == run)
                out.push_back(row);
        return out;
    };

    for (int n = 0; n < 3; ++n) {
        const std::string run = "n" + std::to_string(n);
        SCOPED_TRACE(run);
        (void)ctl::append_transcript_item({{"id", "u-" + run}, {"kind", "user"}, {"text", "q"}}, "t1", root);
        const std::int64_t before = ids::bytes_scanned();
        (void)ctl::upsert_transcript_item_in_tail(bubble(run, "going", false), WINDOW, "t1", root);
        const std::int64_t scanned = ids::bytes_scanned() - before;
        if (n == 0)
            EXPECT_GT(scanned, history_size / 2) << "the first look reads the history";
        else
            EXPECT_LT(scanned, 64 * 1024) << "of a file of " << history_size;
        const ino_t inode = inode_at(file);
        (void)ctl::upsert_transcript_item_in_tail(bubble(run, "going and done", true), WINDOW, "t1", root);
        EXPECT_NE(inode_at(file), inode) << "the run's end is written through a new file";
        const auto rows = rows_of_run(run);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->at("bubble").at("content"), "going and done");
    }

    // Rewrites in place: of the last line, past what the record tells of,
    // nothing is noted (the next pass reads it); of a line before, its
    // values join the record.
    const std::size_t held = ids::values_held();
    ASSERT_GT(held, 2000u);
    const std::string rel = ctl::transcript_rel("t1");
    for (int i = 0; i < 5; ++i) {
        const std::string text = slurp(file);
        const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
        const std::string row = ctl::serialise_row(
            {{"id", "x" + std::to_string(i)}, {"kind", "bubble"}, {"run_id", "n2"}, {"bubble", bj::object{{"isDone", true}}}});
        ASSERT_TRUE(local->rewrite_line(rel, static_cast<std::int64_t>(last), static_cast<std::int64_t>(text.size() - 1),
                                        std::string_view(row).substr(0, row.size() - 1)));
    }
    EXPECT_EQ(ids::values_held(), held);
    {
        const std::string text = slurp(file);
        const std::string line = user_line("u500");
        const std::size_t start = text.find(line);
        ASSERT_NE(start, std::string::npos);
        ASSERT_TRUE(local->rewrite_line(rel, static_cast<std::int64_t>(start),
                                        static_cast<std::int64_t>(start + line.size() - 1),
                                        user_line("w500").substr(0, line.size() - 1)));
    }
    EXPECT_EQ(ids::values_held(), held + 1);
    EXPECT_TRUE(ids::prefix_may_name_any(file, history_size, {"w500"}));

    // Another run's row spliced in far back, where the record reaches, in
    // a line of the same length (padded as the store pads a row's room):
    // the bytes the record checks at both ends of what it tells of stay.
    const std::string bytes = slurp(file);
    const std::string old_line = user_line("u300");
    const std::size_t at = bytes.find(old_line);
    ASSERT_NE(at, std::string::npos);
    std::string spliced = ctl::serialise_row(
        {{"id", "b-far"}, {"kind", "bubble"}, {"run_id", "r-far"}, {"ts", "t"}, {"bubble", bj::object{{"content", "far"}}}});
    spliced.pop_back();
    ASSERT_LT(spliced.size(), old_line.size());
    spliced += std::string(old_line.size() - 1 - spliced.size(), ' ') + "\n";
    local->replace_range(ctl::transcript_rel("t1"), static_cast<std::int64_t>(at),
                         static_cast<std::int64_t>(at + old_line.size()), spliced);
    ASSERT_EQ(slurp(file).find(spliced), at);
    (void)ctl::upsert_transcript_item_in_tail(bubble("r-far", "far and more", false), WINDOW, "t1", root,
                                              ctl::TailMiss::SearchFile);
    const auto far = rows_of_run("r-far");
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0]->at("bubble").at("content"), "far and more");
    ids::forget_all();
}
