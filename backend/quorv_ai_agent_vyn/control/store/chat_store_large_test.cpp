// Chat store behaviour on large, torn, old-format and hostile transcripts,
// and under many concurrent writers.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;

// The returned line already ends in a newline, so callers can join rows by plain concatenation and
// use the result's size as a byte offset.
std::string store_user_line(const std::string& id, const std::string& text = "hi")
{
    return ctl::serialise_row({{"id", id}, {"kind", "user"}, {"text", text}, {"ts", "2026-01-01T00:00:00+00:00"}});
}

// The bubble carries an inner object whose kind is "user". A scan that looked for that pair
// anywhere in the line, not just at the top level, would take this row for a user turn and shift
// the offsets the tests compare. Each unit of pad adds exactly one byte to the line, which lets a
// test build a row of a chosen length.
std::string nested_bubble_line(const std::string& run, std::size_t pad)
{
    return ctl::serialise_row({{"id", "bubble-" + run}, {"kind", "bubble"}, {"run_id", run}, {"seq", 1},
                               {"ts", "2026-01-01T00:00:00+00:00"},
                               {"bubble", bj::object{{"content", std::string(pad, 'b')},
                                                     {"nested", bj::object{{"kind", "user"}}}}}});
}

// Expects an id of string type in each row; at() and as_string() throw otherwise, which fails the
// test.
std::vector<std::string> ids_of(const ctl::Rows& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.emplace_back(r->at("id").as_string());
    return out;
}

// Gives each test its own workspace on disk. The tests place transcripts straight into the folder
// the store reads, so they can set up bytes that an append would not produce. The order of the
// members matters: store and meta are initialised from tmp, so tmp has to be declared before them.
struct ChatStoreLargeTest : ::testing::Test {
    process_test::TempDir tmp;
    ctl::MetaStorePtr store = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    fs::path meta = tmp.path() / "ws/.plimo";

    void SetUp() override
    {
        // The active task id and active store live outside the fixture, so they are reset here to
        // keep one test's state from reaching the next.
        ctl::set_active_task_id("");
        ctl::reset_active_meta_store();
    }
    // Pastes the id into the path without checking it, unlike the store's own calls, so use it
    // with plain ids.
    fs::path chat(std::string_view tid) const { return meta / "meta/chats" / (std::string(tid) + ".jsonl"); }

    /// Every regular file under the temporary directory lies in the meta folder.
    void expect_writes_only_under_meta() const
    {
        // Directories are passed over, so an empty folder elsewhere does not fail the check. The
        // prefix ends in a slash, so a sibling folder whose name merely begins with "meta" does
        // not pass. The walk covers the temporary directory and nothing above it.
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            if (e.is_regular_file()) {
                EXPECT_TRUE(e.path().string().starts_with((meta / "meta/").string())) << e.path();
            }
        }
    }
};

// --- Tail window -------------------------------------------------------------------------------

TEST_F(ChatStoreLargeTest, TailWindowCutsAtTheNewestTurns)
{
    // A chat with no file gives an empty window at offset 0 instead of an error, whereas
    // load_transcript_range throws for one.
    EXPECT_EQ(ctl::load_transcript_tail("none", store).first_user_start, 0);
    spit(chat("empty"), "");
    auto empty = ctl::load_transcript_tail("empty", store);
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_FALSE(empty.truncated);

    // 13 turns of a user row and a 300-byte bubble row.
    std::string file;
    // starts[i] is the byte offset of turn i's user row, taken before the row is added.
    // first_user_start is compared with these values.
    std::vector<std::int64_t> starts;
    for (int i = 0; i < 13; ++i) {
        starts.push_back(static_cast<std::int64_t>(file.size()));
        file += store_user_line("u" + std::to_string(i)) + nested_bubble_line("r" + std::to_string(i), 300);
    }
    spit(chat("t"), file);
    const auto size = static_cast<std::int64_t>(file.size());

    // Fits: whole, through the full load.
    auto whole = ctl::load_transcript_tail("t", store, {.max_bytes = size});
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.rows.size(), 26u);
    // When nothing is cut off, first_user_start is the file size, not the offset of the first
    // turn. Callers have to look at truncated before reading it as a cut position.
    EXPECT_EQ(whole.first_user_start, size);

    // A window over all of it but one byte: 13 turns seen, 12 kept.
    auto twelve = ctl::load_transcript_tail("t", store, {.max_bytes = size - 1});
    // The window opens at byte 1, inside u0's row, so u0 cannot be read whole and the result
    // begins at u1. Twelve turns of two rows give 24.
    EXPECT_TRUE(twelve.truncated);
    EXPECT_EQ(twelve.first_user_start, starts[1]);
    EXPECT_EQ(twelve.rows.front()->at("id").as_string(), "u1");
    EXPECT_EQ(twelve.rows.size(), 24u);

    // A window opening inside turn 10's bubble: the stray run end is left out.
    std::int64_t window = size - starts[10] - 100;
    auto three = ctl::load_transcript_tail("t", store, {.max_bytes = window});
    EXPECT_EQ(three.first_user_start, starts[11]);
    EXPECT_EQ(ids_of(three.rows), (std::vector<std::string>{"u11", "bubble-r11", "u12", "bubble-r12"}));

    // A window opening exactly on a line start keeps that line.
    auto exact = ctl::load_transcript_tail("t", store, {.max_bytes = size - starts[12]});
    EXPECT_EQ(exact.first_user_start, starts[12]);
    EXPECT_EQ(exact.rows.size(), 2u);

    // max_turns bounds the turns.
    auto two = ctl::load_transcript_tail("t", store, {.max_bytes = size - 1, .max_turns = 2});
    EXPECT_EQ(two.first_user_start, starts[11]);

    // A system nudge is a user row but no turn: it neither counts for the
    // cut nor goes missing from the rows after it.
    const std::string nudge =
        ctl::serialise_row({{"id", "n"}, {"kind", "user"}, {"text", "[system: ping]"}});
    // size is still the length before these rows were added, so the window is smaller than the new
    // file but reaches well past turn 12. The two newest turns are u12 and u13. Had the nudges
    // counted, the last nudge and u13 would have filled the limit of two and u12 would be gone.
    spit(chat("t"), file + nudge + store_user_line("u13") + nudge);
    auto nudged = ctl::load_transcript_tail("t", store, {.max_bytes = size - 1, .max_turns = 2});
    EXPECT_EQ(nudged.first_user_start, starts[12]);
    EXPECT_EQ(ids_of(nudged.rows), (std::vector<std::string>{"u12", "bubble-r12", "n", "u13", "n"}));
}

TEST_F(ChatStoreLargeTest, TailWindowCutsAtUserTurnsHoweverTheirKindIsSpelled)
{
    // JSON lets a key or value be written with escapes and white space; a
    // user turn counts for the cut whichever way it was written.
    const std::vector<std::string> spellings = {
        R"({"id":"U","kind":"user","text":"hi"})",
        R"({"id":"U","k\u0069nd":"user","text":"hi"})",
        R"({"id":"U","kind":"\u0075ser","text":"hi"})",
        R"({"id":"U","\u006bind":"us\u0065r","text":"hi"})",
        "{\"id\":\"U\", \"kind\"\t:  \"user\" ,\"text\":\"hi\"}",
    };
    // Each spelling decodes to the same object, so the expected cut is identical for all five. The
    // trace names the spelling that failed.
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        std::string file;
        std::vector<std::int64_t> starts;
        for (int i = 0; i < 4; ++i) {
            starts.push_back(static_cast<std::int64_t>(file.size()));
            std::string user = spelling;
            // Swaps the quoted placeholder for a numbered id, for example "U" for "u2", without
            // reserialising the row, which would normalise the very escapes and spaces under test.
            user.replace(user.find("\"U\""), 3, "\"u" + std::to_string(i) + "\"");
            file += user + "\n" + nested_bubble_line("r" + std::to_string(i), 200);
        }
        spit(chat("t"), file);
        const auto size = static_cast<std::int64_t>(file.size());
        // Turn 0 is already broken by the window's first byte. Of the turns left, the limit of two
        // keeps u2 and u3, so the cut is at starts[2].
        auto tail = ctl::load_transcript_tail("t", store, {.max_bytes = size - 1, .max_turns = 2});
        EXPECT_TRUE(tail.truncated);
        EXPECT_EQ(tail.first_user_start, starts[2]);
        EXPECT_EQ(ids_of(tail.rows), (std::vector<std::string>{"u2", "bubble-r2", "u3", "bubble-r3"}));
    }
}

TEST_F(ChatStoreLargeTest, TailWindowFromItsNewestBlockOverAPoolGivesTheRowsOfTheWholeWindow)
{
    // Turns of about 70 KB: the twelve newest lie in the newest 2 MiB of the
    // 3 MiB window, which a local store reads alone, and the rows after the cut are parsed
    // in several jobs. A torn row and a nudge among them are left out and
    // kept as the store's line reader, reading the whole window on one
    // thread, has them.
    bench_transcript::write_transcript(chat("t"), 3'000'000);
    {
        // This line is broken JSON but does end in a newline, so it is a bad row in the middle of
        // the file and not a torn tail. The nudge follows it directly.
        std::ofstream out(chat("t"), std::ios::binary | std::ios::app);
        out << R"({"id":"torn","kind":"bubble","bubble":{"content":"cut)" << '\n'
            << ctl::serialise_row({{"id", "n"}, {"kind", "user"}, {"text", "[system: ping]"}});
    }
    // About 500 KB more is added behind the torn row and the nudge. At some 70 KB a turn that is
    // about seven turns, so the newest twelve reach back past both rows and they fall after the
    // cut.
    bench_transcript::write_transcript(meta / "extra.jsonl", 500'000);
    {
        std::ofstream out(chat("t"), std::ios::binary | std::ios::app);
        // The temporary stream lives until the end of the full expression, long enough for its
        // buffer to be copied.
        out << std::ifstream(meta / "extra.jsonl", std::ios::binary).rdbuf();
    }
    // The window is 3 MiB and the file about 3.5 MB, so the load has to cut.
    const ctl::TailOptions alone{.max_bytes = 3145728};
    auto lines_only = std::make_shared<control_test::RecordingStore>(store);
    // With its root path hidden the store no longer counts as local, so the window is read in one
    // pass through iter_lines. That gives the reference result the pooled load is compared with.
    lines_only->hide_root_path = true;
    int line_reads = 0;
    lines_only->before_iter_lines = [&](std::string_view, const ctl::IterLinesOptions&) { ++line_reads; };
    const ctl::TailWindow one = ctl::load_transcript_tail("t", lines_only, alone);
    EXPECT_EQ(line_reads, 1);
    vc::WorkerPool pool{3};
    // A copy of the same options, so that the window and turn limit match and the two loads differ
    // just in store and pool. The pool is a local that outlives the call using it.
    ctl::TailOptions beside = alone;
    beside.pool = &pool;
    const ctl::TailWindow many = ctl::load_transcript_tail("t", store, beside);
    // Guards against a comparison that passes because both results are nearly empty. The size
    // check below it also keeps many.rows[i] in range.
    ASSERT_GE(one.rows.size(), 20u);
    EXPECT_EQ(many.first_user_start, one.first_user_start);
    ASSERT_EQ(many.rows.size(), one.rows.size());
    for (std::size_t i = 0; i < one.rows.size(); ++i)
        EXPECT_EQ(ctl::serialise_row(*many.rows[i]), ctl::serialise_row(*one.rows[i])) << i;
    const std::vector<std::string> ids = ids_of(many.rows);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "torn"), 0);
    // Finding the nudge once shows that this stretch of the file really was inside the rows
    // compared. Without it, the absence of the torn row could just mean the cut came later.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "n"), 1);
}

TEST_F(ChatStoreLargeTest, TailWindowReadsAllOfItselfWhenItsNewestBlockHoldsTooFewTurns)
{
    // Turns of about 200 KB: the newest 2 MiB hold ten, so twelve come from
    // the whole window.
    std::string file;
    std::vector<std::int64_t> starts;
    for (int i = 0; i < 13; ++i) {
        starts.push_back(static_cast<std::int64_t>(file.size()));
        // A turn is a little over 200,000 bytes, and 2,097,152 divided by that is a bit more than
        // ten. Ten whole turns fit in the newest block, too few for twelve and plenty for three.
        file += store_user_line("u" + std::to_string(i)) + nested_bubble_line("r" + std::to_string(i), 200'000);
    }
    spit(chat("t"), file);
    const auto size = static_cast<std::int64_t>(file.size());
    auto counted = std::make_shared<control_test::RecordingStore>(store);
    int line_reads = 0;
    // The hook runs once for each iter_lines call, so the counter shows how many passes over the
    // file a load made. It has to be set back to zero before each load that is checked.
    counted->before_iter_lines = [&](std::string_view, const ctl::IterLinesOptions&) { ++line_reads; };
    auto twelve = ctl::load_transcript_tail("t", counted, {.max_bytes = size - 1});
    EXPECT_EQ(line_reads, 2) << "the newest 2 MiB, then the whole window";
    EXPECT_EQ(twelve.first_user_start, starts[1]);
    ASSERT_EQ(twelve.rows.size(), 24u);
    EXPECT_EQ(twelve.rows.front()->at("id").as_string(), "u1");
    EXPECT_EQ(twelve.rows.back()->at("id").as_string(), "bubble-r12");
    line_reads = 0;
    auto three = ctl::load_transcript_tail("t", counted, {.max_bytes = size - 1, .max_turns = 3});
    EXPECT_EQ(line_reads, 1) << "three turns lie in the newest 2 MiB";
    // Turns 10, 11 and 12 are kept, two rows each. The second pass is skipped because the newest
    // block already holds enough turns.
    EXPECT_EQ(three.first_user_start, starts[10]);
    EXPECT_EQ(three.rows.size(), 6u);

    // A user turn that begins exactly where the newest 2 MiB begin is
    // whole there and counts; one that begins a byte before is not, and
    // comes from the whole window.
    const std::string head = store_user_line("u0") + nested_bubble_line("r0", 300'000);
    const std::string user = store_user_line("last");
    std::string bubble = nested_bubble_line("rl", 2'097'152);
    // Works out the padding that makes the last turn exactly 2 MiB. The first bubble is built with
    // too much padding to measure the surplus: over is the user row plus the bubble row's fixed
    // text. If that came to 260 bytes, the second bubble would get 2,096,892 bytes of padding.
    // This relies on each padding byte adding one byte to the row.
    const std::size_t over = user.size() + bubble.size() - 2'097'152;
    bubble = nested_bubble_line("rl", 2'097'152 - over);
    ASSERT_EQ(user.size() + bubble.size(), 2'097'152u);
    spit(chat("edge"), head + user + bubble);
    const auto edge_size = static_cast<std::int64_t>(head.size() + user.size() + bubble.size());
    line_reads = 0;
    // The head is over 300 KB, so the window also starts well before the newest 2 MiB. A single
    // pass therefore shows that the user row at the block's first byte was accepted as whole.
    auto edge = ctl::load_transcript_tail("edge", counted, {.max_bytes = edge_size - 1, .max_turns = 1});
    EXPECT_EQ(line_reads, 1);
    EXPECT_EQ(edge.first_user_start, static_cast<std::int64_t>(head.size()));
    EXPECT_EQ(ids_of(edge.rows), (std::vector<std::string>{"last", "bubble-rl"}));

    // The head's row a byte shorter (and broken), a blank line at the end.
    spit(chat("edge"), head.substr(0, head.size() - 2) + "\n" + user + bubble + " ");
    line_reads = 0;
    auto early = ctl::load_transcript_tail("edge", counted, {.max_bytes = edge_size - 1, .max_turns = 1});
    // The space at the end makes up for the byte taken from the head, so the file keeps its length
    // and the newest 2 MiB begin at the same offset. The user row now starts one byte before that,
    // at head.size() - 1, is cut in the block, and needs the second pass.
    EXPECT_EQ(line_reads, 2);
    EXPECT_EQ(early.first_user_start, static_cast<std::int64_t>(head.size()) - 1);
    EXPECT_EQ(ids_of(early.rows), (std::vector<std::string>{"last", "bubble-rl"}));
}

TEST_F(ChatStoreLargeTest, TailWindowWithoutTurnsReturnsAllRowsFromTheSize)
{
    std::string file = nested_bubble_line("r0", 500);
    for (int i = 0; i < 4; ++i)
        file += ctl::serialise_row({{"id", "n" + std::to_string(i)}, {"kind", "user"}, {"text", "[system: ping]"}});
    spit(chat("t"), file);
    auto size = static_cast<std::int64_t>(file.size());
    // The window opens ten bytes into the bubble row, so that row is dropped and four nudges
    // remain. None of them is a turn, so there is no place to cut: the rows are kept and
    // first_user_start falls back to the file size.
    auto tail = ctl::load_transcript_tail("t", store, {.max_bytes = size - 10});
    EXPECT_TRUE(tail.truncated);
    EXPECT_EQ(tail.first_user_start, size);
    EXPECT_EQ(ids_of(tail.rows), (std::vector<std::string>{"n0", "n1", "n2", "n3"}));

    spit(chat("junk"), std::string(2000, 'x') + "\n");
    auto junk = ctl::load_transcript_tail("junk", store, {.max_bytes = 100});
    EXPECT_TRUE(junk.rows.empty());
    EXPECT_TRUE(junk.truncated);
    // 2000 characters and a newline make 2001 bytes. The 100-byte window holds no whole row, yet
    // the result still reports truncation and the file size.
    EXPECT_EQ(junk.first_user_start, 2001);
}

// --- Torn rows ------------------------------------------------------------------------------------

TEST_F(ChatStoreLargeTest, TornLastRowCases)
{
    const std::string row = store_user_line("a");
    std::string row200k = ctl::serialise_row({{"kind", "user"}, {"text", std::string(200 * 1024, 'z')}});
    // Takes off the newline that serialise_row puts at the end, so the row is complete JSON that
    // merely lacks its line end.
    row200k.pop_back();
    std::string big_one = ctl::serialise_row({{"text", std::string(70 * 1024, 'q')}});
    big_one.pop_back();
    struct Case {
        const char* name;
        std::string content;
        bool torn;
    };
    // A transcript is torn when its last line has no newline and is not complete JSON. A broken
    // line that does end in a newline is a bad row, not a torn tail, and a complete row without a
    // newline has lost nothing. The large cases make the last row so long that its start lies far
    // from the end of the file, so the check has to read back a long way before it can decide.
    const Case cases[] = {
        {"ends with newline", row + "{\"broken\n", false},
        {"half a row", row + "{\"id\": \"b\", \"kind\": \"us", true},
        {"complete row without newline", row + row.substr(0, row.size() - 1), false},
        {"large single row without newline", big_one, false},
        {"large file, 200 KiB last row without newline", std::string(100 * 1024, ' ') + "\n" + row200k, false},
        {"large file, torn last row", std::string(100 * 1024, ' ') + "\n" + row200k.substr(0, 150 * 1024), true},
        {"newline then carriage returns", row + "\r\r", false},
        {"only blanks", "   ", false},
    };
    for (const auto& c : cases) {
        spit(chat("t"), c.content);
        EXPECT_EQ(ctl::transcript_tail_torn("t", store), c.torn) << c.name;
    }
    EXPECT_FALSE(ctl::transcript_tail_torn("missing", store));
}

TEST_F(ChatStoreLargeTest, KilledWriterLeavesATornRowThatIsDetectedAndLosesNothing)
{
    for (int i = 0; i < 50; ++i)
        ctl::append_transcript_item({{"id", "u" + std::to_string(i)}, {"kind", "user"}, {"text", std::string(2000, 'x')}}, "t", store);
    // The cut at 1700 bytes falls inside the text value, leaving an unclosed string and no
    // newline.
    std::string partial = store_user_line("dying", std::string(3000, 'y'));
    // A writer killed mid-append leaves the first part of its row.
    store->write_bytes(ctl::transcript_rel("t"), partial.substr(0, 1700), ctl::WriteMode::Append);
    EXPECT_TRUE(ctl::transcript_tail_torn("t", store));
    // 1000 bytes is less than the 1700-byte fragment, so the scan cannot reach the start of the
    // last line. It must answer torn in that case too.
    EXPECT_TRUE(ctl::transcript_tail_torn("t", store, {.max_bytes = 1000}));

    // The append has to end the fragment's line before writing its own row. Otherwise both would
    // share one line that does not parse, and the new row would be lost along with the fragment.
    ctl::append_transcript_item({{"id", "after"}, {"kind", "user"}, {"text", "next"}}, "t", store);
    EXPECT_FALSE(ctl::transcript_tail_torn("t", store));
    ctl::Rows rows = ctl::load_transcript("t", store);
    // Fifty full rows and the one appended afterwards; the fragment is skipped.
    ASSERT_EQ(rows.size(), 51u);
    EXPECT_EQ(rows.front()->at("id").as_string(), "u0");
    EXPECT_EQ(rows.back()->at("id").as_string(), "after");
    auto tail = ctl::load_transcript_tail("t", store, {.max_bytes = 10000});
    EXPECT_EQ(tail.rows.back()->at("id").as_string(), "after");
}

// --- User-row index and pages -----------------------------------------------------------------------

TEST_F(ChatStoreLargeTest, UserIndexAndPagesMeetAtTurnBoundaries)
{
    EXPECT_TRUE(ctl::scan_transcript_user_offsets("none", store).empty());
    std::string file;
    std::vector<std::int64_t> turns;
    for (int i = 0; i < 5; ++i) {
        // Records just the real turns. The nudge in each round and the nested user kind inside
        // each bubble must not show up in the index.
        turns.push_back(static_cast<std::int64_t>(file.size()));
        file += store_user_line("u" + std::to_string(i)) + nested_bubble_line("r" + std::to_string(i), 100 * i);
        file += ctl::serialise_row({{"id", "n" + std::to_string(i)}, {"kind", "user"}, {"text", "[system: x]"}});
    }
    turns.push_back(static_cast<std::int64_t>(file.size()));
    // The sixth turn is written by hand with a space and a tab around the colon, so the index has
    // to recognise the kind by its meaning and not by a fixed byte pattern.
    file += "{\"kind\" :\t\"user\", \"id\": \"spaced\", \"text\": \"s\"}\n";
    spit(chat("t"), file);
    EXPECT_EQ(ctl::scan_transcript_user_offsets("t", store), turns);

    // A range includes its start byte and excludes its end byte. Pages cut at neighbouring index
    // entries therefore meet without repeating or losing a row.
    EXPECT_EQ(ids_of(ctl::load_transcript_range("t", store, {.start_byte = turns[1], .end_byte = turns[2]})),
              (std::vector<std::string>{"u1", "bubble-r1", "n1"}));
    EXPECT_TRUE(ctl::load_transcript_range("t", store, {.start_byte = turns[2], .end_byte = turns[2]}).empty());
    EXPECT_TRUE(ctl::load_transcript_range("t", store, {.start_byte = 1 << 20}).empty());
    // A start inside a row skips to the next line: three bytes into u3, the page begins with that
    // turn's bubble.
    EXPECT_EQ(ids_of(ctl::load_transcript_range("t", store, {.start_byte = turns[3] + 3, .end_byte = turns[4]})),
              (std::vector<std::string>{"bubble-r3", "n3"}));
    // Without an end the page runs to the end of the file: u4, its bubble, its nudge and the
    // spaced row.
    EXPECT_EQ(ctl::load_transcript_range("t", store, {.start_byte = turns[4]}).size(), 4u);
    EXPECT_THROW((void)ctl::load_transcript_range("none", store), vc::FileError);
}

// --- Format-2 conversion -----------------------------------------------------------------------------

std::string format1_transcript()
{
    // Eight loose rows that convert to four. The thinking, tool and assistant rows of r1 fold into
    // one bubble, the two user rows and the permission row stay as they are, and the status row of
    // r2 leaves nothing behind.
    std::string f;
    f += store_user_line("u1", "question");
    f += ctl::serialise_row({{"id", "th1"}, {"kind", "thinking"}, {"run_id", "r1"}, {"seq", 2}, {"text", "hmm "}, {"delta", true}});
    f += ctl::serialise_row({{"id", "th2"}, {"kind", "thinking"}, {"run_id", "r1"}, {"seq", 3}, {"text", "ok"}, {"delta", true}});
    f += ctl::serialise_row({{"id", "t1"}, {"kind", "tool"}, {"run_id", "r1"}, {"seq", 4}, {"tool_call_id", "c1"},
                             {"tool_name", "read"}, {"args", bj::object{{"path", "a.txt"}}}, {"text", "content"}});
    f += ctl::serialise_row({{"id", "a1"}, {"kind", "assistant"}, {"run_id", "r1"}, {"seq", 5}, {"text", "answer"}});
    f += ctl::serialise_row({{"id", "p1"}, {"kind", "permission"}, {"run_id", "r1"}, {"seq", 6}, {"pending", true}});
    f += store_user_line("u2", "again");
    f += ctl::serialise_row({{"id", "s1"}, {"kind", "status"}, {"run_id", "r2"}, {"text", "queued"}});
    return f;
}

TEST_F(ChatStoreLargeTest, SweepConvertsOnceWithOneBackupAndIsIdempotent)
{
    const std::string old = format1_transcript();
    spit(chat("old"), old + "{\"torn\": ");
    spit(chat("cur"), store_user_line("x") + nested_bubble_line("r", 10));
    spit(chat("empty"), "\n\n");
    spit(meta / "meta/chats/old.subagents.jsonl", "{}\n");
    spit(meta / "meta/chats/old.state.json", "{}");

    // In the report old is the migrated chat, cur the one already converted, and the broken row is
    // the unfinished line at the end of old.
    ctl::MigrationReport first = ctl::migrate_all_local_chats_v2(store);
    EXPECT_EQ(vc::dumps(first.to_json()),
              R"({"checked": 3, "migrated": 1, "already_v2": 1, "skipped": 2, "broken": 1, "errors": 0, "migrated_ids": ["old"]})");
    // The backup is a byte-for-byte copy, including the unfinished line that the conversion drops.
    EXPECT_EQ(slurp(meta / "meta/chats/old.legacy-backup.jsonl"), old + "{\"torn\": ");
    ctl::Rows rows = ctl::load_transcript("old", store);
    EXPECT_TRUE(ctl::is_v2_transcript(rows));
    EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"u1", "bubble-r1", "p1", "u2"}));
    const auto& bubble = rows[1]->at("bubble").as_object();
    EXPECT_EQ(bubble.at("content").as_string(), "answer");
    // The conversion replays rows as stored: two streamed thinking pieces with
    // their own seqs stay two blocks (joining pieces is the display polish's job).
    ASSERT_EQ(bubble.at("thinking").as_array().size(), 2U);
    EXPECT_EQ(bubble.at("thinking").as_array()[0].at("content").as_string(), "hmm ");
    EXPECT_EQ(bubble.at("thinking").as_array()[1].at("content").as_string(), "ok");
    EXPECT_EQ(bubble.at("toolCalls").as_array()[0].at("toolCallId").as_string(), "c1");

    // Kept to show that the second sweep leaves the file alone. The backup is compared again as
    // well: a sweep that renewed it would replace the old rows with converted ones and lose the
    // original.
    const std::string converted = slurp(chat("old"));
    ctl::MigrationReport second = ctl::migrate_all_local_chats_v2(store);
    // The backup lies in the same folder and still holds old-format rows, so a count of zero also
    // shows that it is not swept as a chat of its own.
    EXPECT_EQ(second.migrated, 0);
    EXPECT_EQ(second.already_v2, 2);
    EXPECT_EQ(slurp(chat("old")), converted);
    EXPECT_EQ(slurp(meta / "meta/chats/old.legacy-backup.jsonl"), old + "{\"torn\": ");
    EXPECT_FALSE(ctl::migrate_local_chat_v2("old", store));
}

TEST_F(ChatStoreLargeTest, FailedRewriteKeepsTheFileAndTheNextSweepConvertsIt)
{
    const std::string old = format1_transcript();
    spit(chat("old"), old);
    auto rec = std::make_shared<control_test::RecordingStore>(store);
    rec->before_write = [](std::string_view rel, ctl::WriteMode) {
        // Fails writes to the transcript alone, so the backup still goes through. The hook throws
        // before the write is passed on, which is why the old file must be found unchanged.
        if (rel == "meta/chats/old.jsonl")
            throw vc::FileError(EIO, "write", rel);
    };
    ctl::MigrationReport failed = ctl::migrate_all_local_chats_v2(rec);
    EXPECT_EQ(failed.errors, 1);
    EXPECT_EQ(slurp(chat("old")), old);
    EXPECT_EQ(slurp(meta / "meta/chats/old.legacy-backup.jsonl"), old);
    // The full-load road serves converted rows even when it cannot write them.
    EXPECT_TRUE(ctl::is_v2_transcript(ctl::load_transcript("old", rec)));

    rec->before_write = nullptr;
    // Spaces around the id are accepted. This second attempt finds the backup of the failed one
    // already in place and must leave its content as it was.
    EXPECT_TRUE(ctl::migrate_local_chat_v2(" old ", rec));
    EXPECT_EQ(slurp(meta / "meta/chats/old.legacy-backup.jsonl"), old);

    // A store that shows no root path is not local, so the sweep reports one skip and looks at no
    // chat.
    rec->hide_root_path = true;
    ctl::MigrationReport remote = ctl::migrate_all_local_chats_v2(rec);
    EXPECT_EQ(remote.skipped, 1);
    EXPECT_EQ(remote.checked, 0);
}

TEST_F(ChatStoreLargeTest, FullLoadConvertsAndRewritesAFormat1Transcript)
{
    spit(chat("old"), format1_transcript());
    ctl::Rows rows = ctl::load_transcript("old", store);
    EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"u1", "bubble-r1", "p1", "u2"}));
    EXPECT_TRUE(fs::exists(meta / "meta/chats/old.legacy-backup.jsonl"));
    // The second load reads the rewritten file and must give the same rows, so converting on load
    // is stable.
    EXPECT_EQ(ids_of(ctl::load_transcript("old", store)), ids_of(rows));
    EXPECT_EQ(slurp(chat("old")).find("\"kind\": \"thinking\""), std::string::npos);
}

TEST_F(ChatStoreLargeTest, RowsAppendedDuringAConversionAreKept)
{
    constexpr int WRITERS = 4;
    constexpr int ROWS = 40;
    std::string big;
    // 200 copies make the conversion slow enough for appends to land while it runs. Their ids
    // repeat, so the check further down counts just the ids beginning with "w".
    for (int i = 0; i < 200; ++i)
        big += format1_transcript();
    spit(chat("old"), big);
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < ROWS; ++i)
                ctl::append_transcript_item({{"id", "w" + std::to_string(w) + "-" + std::to_string(i)}, {"kind", "user"}},
                                            "old", store);
        });
    // Runs on this thread while the writers append. A conversion that read the file and later
    // replaced it without holding off appends would wipe out the rows written in between.
    bool migrated = ctl::migrate_local_chat_v2("old", store);
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(migrated);
    std::multiset<std::string> ids;
    for (const auto& id : ids_of(ctl::load_transcript("old", store)))
        if (id.starts_with("w"))
            ids.insert(id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(WRITERS * ROWS));
    // The multiset keeps repeats and the set does not. A total of 160 with equal sizes means that
    // no row was lost and none was written twice.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// --- Concurrency ------------------------------------------------------------------------------------------

TEST_F(ChatStoreLargeTest, SixteenWritersPerChatWithReadersLoseAndDuplicateNothing)
{
    constexpr int WRITERS = 16;
    constexpr int ROWS = 40;
    // Counts finished writers over both chats, so 32 means all are done and the readers may stop
    // early.
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (const char* tid : {"alpha", "beta"})
        for (int w = 0; w < WRITERS; ++w)
            threads.emplace_back([&, tid, w] {
                // A second store object over the same workspace shares the locks.
                auto own = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
                for (int i = 0; i < ROWS; ++i) {
                    std::string id = std::string(tid) + "-" + std::to_string(w) + "-" + std::to_string(i);
                    // Every third row is a user row and the text grows by 17 bytes a row, up to
                    // 663, so the appends differ in length and a misplaced write would break a
                    // line.
                    ctl::append_transcript_item({{"id", id}, {"kind", i % 3 ? "bubble" : "user"},
                                                 {"text", std::string(static_cast<std::size_t>(i) * 17, 'p')}},
                                                tid, own);
                }
                ++done;
            });
    std::atomic<std::size_t> observed{0};
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            // Bounded: stops after the writers are done or 40 rounds.
            for (int round = 0; round < 40 && done.load() < 2 * WRITERS; ++round) {
                observed += ctl::load_transcript("alpha", store).size();
                (void)ctl::load_transcript_tail("beta", store, {.max_bytes = 4096});
                (void)ctl::scan_transcript_user_offsets("alpha", store);
            }
        });
    for (auto& t : threads)
        t.join();

    for (const char* tid : {"alpha", "beta"}) {
        // Reads the raw bytes instead of going through the store, because the loader skips lines
        // that do not parse and would hide rows mixed into each other.
        std::string file = slurp(chat(tid));
        std::multiset<std::string> ids;
        std::size_t pos = 0;
        int lines = 0;
        while (pos < file.size()) {
            std::size_t nl = file.find('\n', pos);
            // Has to stop the test and not just record a failure: with npos, nl + 1 wraps to 0 and
            // the loop would start over without end.
            ASSERT_NE(nl, std::string::npos);
            bj::value v = vc::loads(std::string_view(file).substr(pos, nl - pos));  // every line is JSON
            ids.insert(std::string(v.at("id").as_string()));
            pos = nl + 1;
            ++lines;
        }
        EXPECT_EQ(lines, WRITERS * ROWS) << tid;
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << tid;
        EXPECT_EQ(ctl::load_transcript(tid, store).size(), static_cast<std::size_t>(WRITERS * ROWS));
    }
}

// --- Hostile input ----------------------------------------------------------------------------------------

TEST_F(ChatStoreLargeTest, FiftyMegabyteLineIsReadWithinBounds)
{
    // One 50 MB line.
    std::string huge = "{\"id\": \"h\", \"kind\": \"user\", \"text\": \"" + std::string(50'000'000, 'h') + "\"}";
    spit(chat("huge"), huge + "\n");
    EXPECT_FALSE(ctl::transcript_tail_torn("huge", store));
    EXPECT_EQ(ctl::load_transcript("huge", store).size(), 1u);
    // The default window is smaller than this line, so it holds no whole row. The full load above
    // still returns the row.
    EXPECT_TRUE(ctl::load_transcript_tail("huge", store).rows.empty());
    EXPECT_EQ(ctl::chat_meta_head("huge", store), (ctl::ChatHeadMeta{"", false, false}));
    // Cuts the row at 30 MB, with neither a closing quote nor a newline.
    spit(chat("huge"), huge.substr(0, 30'000'000));
    EXPECT_TRUE(ctl::transcript_tail_torn("huge", store));  // the scan gives up inside the row
    fs::remove(chat("huge"));

    expect_writes_only_under_meta();
}

TEST_F(ChatStoreLargeTest, HostileTranscriptsNeverCrashAndNeverWriteOutsideMeta)
{
    // Non-JSON lines and invalid UTF-8 between good rows.
    spit(chat("mixed"), store_user_line("a") + "garbage\n\xff\xfe{}\n" + "{\"id\": \"b\", \"kind\": \"user\", \"text\": \"\xc3\x28\"}\n" + "[1]\n");
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is not a valid second byte. Row b is
    // kept in spite of that, while the garbage line and the line starting with FF FE are dropped.
    // The last line, [1], is valid JSON but not an object, so it is no row either.
    ctl::Rows mixed = ctl::load_transcript("mixed", store);
    EXPECT_EQ(ids_of(mixed), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ctl::chat_meta_head("mixed", store).title, "hi");

    // A transcript that is a directory.
    fs::create_directories(chat("dir"));
    // Reads treat a directory in place of the file as an empty transcript, while an append throws
    // and the sweep counts an error. Trouble on the read side thus costs one chat's content and
    // not the whole listing.
    EXPECT_TRUE(ctl::load_transcript("dir", store).empty());
    EXPECT_FALSE(ctl::transcript_tail_torn("dir", store));
    EXPECT_TRUE(ctl::load_transcript_tail("dir", store).rows.empty());
    EXPECT_EQ(ctl::chat_meta_head("dir", store), (ctl::ChatHeadMeta{"", false, true}));
    EXPECT_THROW(ctl::append_transcript_item({{"kind", "user"}}, "dir", store), vc::FileError);
    EXPECT_EQ(ctl::migrate_all_local_chats_v2(store).errors, 1);
    EXPECT_FALSE(ctl::list_local_chat_stats(store).contains("dir"));

    // Ids that try to leave the folder.
    for (const char* bad : {"../../escape", "a/b", "..", "x/.."}) {
        // The refusal must come from the id check, hence UnsafeIdError and not FileError. Joined
        // to the chats folder, "../../escape" would land next to the meta folder, where the
        // closing walk would find it.
        EXPECT_THROW(ctl::append_transcript_item({{"kind", "user"}}, bad, store), vc::UnsafeIdError) << bad;
        // The source chat exists and loads, so the bad second id is the one thing that can cause
        // the throw.
        EXPECT_THROW((void)ctl::carry_forward_transcript("mixed", bad, store), vc::UnsafeIdError) << bad;
        EXPECT_THROW(ctl::save_tool_blob(*store, "t", bad, "c", nullptr, nullptr), vc::UnsafeIdError) << bad;
    }
    fs::remove(chat("dir"));
    expect_writes_only_under_meta();
}

} // namespace
