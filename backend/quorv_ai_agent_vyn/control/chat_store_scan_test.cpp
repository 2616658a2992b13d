// The one pass behind the first paint (format probe and user-turn index)
// against the line-by-line readers it stands in for: generated transcripts
// and edge files, read on one thread, in parts over a pool, and through a
// store's line reader.
#include "quorv_ai_agent_vyn/control/chat_store.hpp"

#include <random>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;

using common::testing::slurp;
using common::testing::spit;

// Has to be the file that chat id "t" maps to, because the expected answer is read through this
// path and the scans are called with the id.
const std::string REL = "meta/chats/t.jsonl";

/// What the line-by-line readers answer: the format probe (the first row
/// parsed whole, then every line a flat kind may stand in) and the user-turn
/// index (every line the user-kind filter matches, parsed).
ctl::TranscriptScan expected_of(ctl::MetaStore& store)
{
    // The two answers come from separate passes, since the format probe stops at the first flat
    // row while the user index must go on to the end of the file.
    ctl::TranscriptScan out;
    {
        auto reader = store.iter_lines(REL);
        ctl::MetaLine line;
        while (reader->next(line)) {
            const bool may_be_flat = ctl::line_has_member(line.bytes, "\"kind\"", "\"thinking\"") ||
                                     ctl::line_has_member(line.bytes, "\"kind\"", "\"tool\"") ||
                                     ctl::line_has_member(line.bytes, "\"kind\"", "\"assistant\"");
            // Until one row has parsed, each line is parsed in full, which finds a flat first row
            // even if its key is escaped. After that the text filter picks the candidates, and the
            // parsed kind decides, as a nested kind passes the filter too.
            if (out.seen && !may_be_flat)
                continue;
            ctl::ParsedLine parsed = ctl::parse_json_line(line.bytes);
            if (!parsed.row)
                continue;
            out.seen = true;
            const std::string_view kind = ctl::row_kind(*parsed.row);
            if (kind == "thinking" || kind == "tool" || kind == "assistant") {
                out.flat = true;
                break;
            }
        }
    }
    auto reader = store.iter_lines(REL);
    ctl::MetaLine line;
    while (reader->next(line)) {
        if (!ctl::has_user_kind(line.bytes))
            continue;
        ctl::ParsedLine parsed = ctl::parse_json_line(line.bytes);
        // The offset is the byte where the line starts, so a difference in how line ends are
        // counted shows up as a mismatch.
        if (parsed.row && ctl::is_user_turn(*parsed.row))
            out.user_offsets.push_back(line.start);
    }
    return out;
}

std::string row(const bj::object& o)
{
    return ctl::serialise_row(o);
}

std::string user(const std::string& id, const std::string& text)
{
    return row({{"id", id}, {"kind", "user"}, {"text", text}});
}

// The nested "tool" and "user" kinds are bait: they satisfy the text filters although the row's
// own kind is "bubble". The pad sets the row size and so where part borders fall.
std::string bubble(const std::string& run, std::size_t pad)
{
    return row({{"id", "b-" + run},
                {"kind", "bubble"},
                {"run_id", run},
                {"bubble", bj::object{{"content", std::string(pad, 'c')},
                                      {"toolCalls", bj::array{bj::object{{"kind", "tool"}, {"tool", "read"}}}},
                                      {"nested", bj::object{{"kind", "user"}}}}}});
}

std::string flat(const std::string& kind)
{
    return row({{"id", "f-" + kind}, {"kind", kind}, {"run_id", "R0"}, {"text", "old"}});
}

/// Turns of a user row and a bubble row.
std::string turns(int from, int count, std::size_t pad = 700)
{
    std::string text;
    // With the default pad a turn takes more than 700 bytes, so borders 1024 or 333 bytes apart
    // fall inside rows as well as between them.
    for (int n = from; n < from + count; ++n)
        text += user("u" + std::to_string(n), "turn " + std::to_string(n)) + bubble("R" + std::to_string(n), pad);
    return text;
}

// The text must not be empty; removing the last character drops the line end that serialise_row
// adds.
std::string cut_newline(std::string text)
{
    text.pop_back();
    return text;
}

// Turns "a\nb" into "a\r\nb", which moves each later line start by one more byte.
std::string crlf(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

struct ScanTest : ::testing::Test {
    // The store's root is built from tmp, so tmp has to be declared first; it is then also
    // destroyed last, after the pool and the store.
    process_test::TempDir tmp;
    std::shared_ptr<ctl::LocalMetaStore> store = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    common::WorkerPool pool{3};

    fs::path path() const { return store->root() / REL; }

    /// Every way of reading `text` answers as the line readers do.
    void expect_equivalent(const std::string& text, const std::string& label)
    {
        // The file is written first, then the expected answer and the stat are taken from it, so
        // all the ways below are held against the same bytes.
        spit(path(), text);
        const ctl::TranscriptScan want = expected_of(*store);
        const std::optional<ctl::StatPair> stat = store->stat(REL);
        auto lines = std::make_shared<control_test::RecordingStore>(store);
        struct Way {
            std::string name;
            ctl::MetaStorePtr store;
            ctl::ScanOptions options;
        };
        // The ways differ in part size, in the store they read through and in whether the stat is
        // given. Parts of 333 bytes are shorter than one padded bubble row, so some parts hold no
        // line start at all.
        const std::vector<Way> ways = {
            {"one thread", store, {.stat = stat, .users = true, .pool = nullptr}},
            {"parts of 1 KiB", store, {.stat = stat, .users = true, .pool = &pool, .min_part_bytes = 1024}},
            {"parts of 333 bytes", store, {.stat = stat, .users = true, .pool = &pool, .min_part_bytes = 333}},
            {"line reader", lines, {.stat = stat, .users = true, .pool = nullptr}},
            {"no stat given", store, {.stat = std::nullopt, .users = true, .pool = &pool, .min_part_bytes = 4096}},
        };
        for (const auto& way : ways) {
            SCOPED_TRACE(label + " / " + way.name);
            const ctl::TranscriptScan got = ctl::scan_transcript("t", way.store, way.options);
            EXPECT_EQ(got.seen, want.seen);
            EXPECT_EQ(got.flat, want.flat);
            EXPECT_EQ(got.user_offsets, want.user_offsets);
            // The probe alone stops early but answers the same.
            ctl::ScanOptions probe = way.options;
            probe.users = false;
            const ctl::TranscriptScan answer = ctl::scan_transcript("t", way.store, probe);
            EXPECT_EQ(answer.flat, want.flat);
            // A probe that has met a flat row has its answer, so seen is compared only for files
            // without one.
            if (!want.flat) {
                EXPECT_EQ(answer.seen, want.seen);
            }
        }
        EXPECT_EQ(ctl::scan_transcript_user_offsets("t", store), want.user_offsets) << label;
    }
};

TEST_F(ScanTest, EdgeFilesAnswerAsTheLineReaders)
{
    const std::string huge(1536 * 1024, 'h');  // a line longer than the read block
    struct Case {
        std::string name;
        std::string text;
    };
    // Each text puts one hazard in front of the scan. With the nudges, five turns on either side
    // and three nudge rows must give ten offsets, not thirteen. In the file of broken lines, the
    // first passes the user-kind filter but does not parse, so no offset and no row may come of
    // it.
    const std::vector<Case> cases = {
        {"no flat row", turns(0, 40)},
        {"flat row at the very end", turns(0, 40) + flat("assistant")},
        {"flat row at the end without a line break", turns(0, 40) + cut_newline(flat("tool"))},
        {"flat row in the middle", turns(0, 20) + flat("thinking") + turns(20, 20)},
        {"only nested kinds", bubble("X", 5000) + bubble("Y", 10)},
        {"user rows with nudges",
         turns(0, 5) + user("n1", "[system: keep going]") + user("n2", "<system-reminder>x</system-reminder>") +
             user("n3", "The todo_write tool hasn't been used recently") + turns(5, 5)},
        {"torn last line", turns(0, 30) + R"({"id": "u99", "kind": "user", "text": "hal)"},
        {"crlf line ends", crlf(turns(0, 30) + flat("assistant"))},
        {"blank and space-only lines", "\n\n" + turns(0, 3) + "\n   \n\r\n" + turns(3, 3) + "\n"},
        {"a line longer than the read block", turns(0, 3) + user("big", huge) + bubble("B", huge.size()) + turns(3, 3)},
        {"first row flat behind an escaped key", R"({"kin\u0064": "assistant", "text": "x"})" "\n" + turns(0, 5)},
        {"broken lines before a flat first row", "garbage\n{\"kind\": \n" + flat("tool") + turns(0, 3)},
        {"spaces around the colon", R"({"kind" :  "user", "text": "spaced"})" "\n" + turns(0, 2)},
        {"user kind inside a text only", user("q", R"(say "kind": "user" twice)") + bubble("Q", 10)},
        {"a user row that is not an object", "[\"kind\", \"user\"]\n" + turns(0, 2)},
        {"nothing but broken lines", "{\"kind\": \"user\"\n{\"kind\": \"tool\"\n"},
        {"empty", ""},
    };
    for (const auto& c : cases)
        expect_equivalent(c.text, c.name);
}

TEST_F(ScanTest, GeneratedTranscriptsAndTheirCutsAnswerAsTheLineReaders)
{
    // Both generators write to the same path, so the first text has to be read back before the
    // second call replaces it.
    const fs::path gen = tmp.path() / "gen.jsonl";
    bench_transcript::write_transcript(gen, 1500000);
    const std::string generated = slurp(gen);
    bench_transcript::write_transcript_turns(gen, 600000, 120);
    const std::string by_turns = slurp(gen);
    expect_equivalent(generated, "generated");
    expect_equivalent(by_turns, "generated by turns");
    // Cuts at random places: torn rows, parts that begin inside lines and
    // flat rows in different parts.
    std::mt19937 rng(25);
    // The fixed seed gives the same cuts on each run, so a failing label can be reproduced.
    for (int i = 0; i < 12; ++i) {
        const std::size_t cut = rng() % generated.size();
        std::string text = generated.substr(0, cut);
        // Rounds 0, 3, 6 and 9 trim the text back to its last full line, so that the flat row
        // stands on a line of its own, then add up to 5000 bytes that usually begin in the middle
        // of a line. If the cut text has no line break, rfind gives npos, adding one wraps to 0,
        // and the trimmed text is empty.
        if (i % 3 == 0)
            text = text.substr(0, text.rfind('\n') + 1) + flat("assistant") + generated.substr(cut, 5000);
        expect_equivalent(text, "cut at " + std::to_string(cut));
    }
}

TEST_F(ScanTest, AMissingFileScansEmptyAndAFolderFails)
{
    EXPECT_TRUE(ctl::scan_transcript("t", store).user_offsets.empty());
    // This makes the transcript path itself a folder. Without a stat the scan still answers empty.
    fs::create_directories(path());
    EXPECT_TRUE(ctl::scan_transcript("t", store).user_offsets.empty());
    // The stat passed in claims a file of 10 bytes, so the scan goes on to read, and a folder in
    // its place has to raise an error instead of passing for an empty chat.
    EXPECT_THROW((void)ctl::scan_transcript("t", store, {.stat = ctl::StatPair{.mtime_ns = 1, .size = 10}}),
                 std::exception);
}

} // namespace
