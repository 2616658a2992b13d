// The one pass behind the first paint (format probe and user-turn index)
// against the line-by-line readers it stands in for: generated transcripts
// and edge files, read on one thread, in parts over a pool, and through a
// store's line reader; then the pass that starts from a kept record of an
// earlier one, after appends and after every change that must make it read
// the whole file again.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/text_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;

using common::testing::slurp;
using common::testing::spit;
using ctl::testing::crlf;

// The scans below name this transcript by the id "t" while the line readers open it by this path,
// so the two must keep pointing at the same file.
const std::string REL = "meta/chats/t.jsonl";

/// What the line-by-line readers answer: the format probe (the first row
/// parsed whole, then every line a flat kind may stand in) and the user-turn
/// index (every line the user-kind filter matches, parsed).
ctl::TranscriptScan expected_of(ctl::MetaStore& store)
{
    // Only seen, flat and user_offsets are filled in here, so callers compare these three and
    // judge bytes_read separately.
    ctl::TranscriptScan out;
    {
        auto reader = store.iter_lines(REL);
        ctl::MetaLine line;
        while (reader->next(line)) {
            const bool may_be_flat = ctl::line_has_member(line.bytes, "\"kind\"", "\"thinking\"") ||
                                     ctl::line_has_member(line.bytes, "\"kind\"", "\"tool\"") ||
                                     ctl::line_has_member(line.bytes, "\"kind\"", "\"assistant\"");
            if (out.seen && !may_be_flat)
                continue;
            ctl::ParsedLine parsed = ctl::parse_json_line(line.bytes);
            // A line that does not parse leaves seen as it was, so the next line is still treated
            // as a possible first row.
            if (!parsed.row)
                continue;
            out.seen = true;
            const std::string_view kind = ctl::row_kind(*parsed.row);
            if (kind == "thinking" || kind == "tool" || kind == "assistant") {
                out.flat = true;
                // seen and flat are both true by now and no later line can change them.
                break;
            }
        }
    }
    // The probe may have stopped at a flat row in the middle, so the index needs its own reader
    // starting from the first line.
    auto reader = store.iter_lines(REL);
    ctl::MetaLine line;
    while (reader->next(line)) {
        if (!ctl::has_user_kind(line.bytes))
            continue;
        ctl::ParsedLine parsed = ctl::parse_json_line(line.bytes);
        // The text filter only picks candidates; the parsed row decides whether the line opens a
        // turn.
        if (parsed.row && ctl::is_user_turn(*parsed.row))
            out.user_offsets.push_back(line.start);
    }
    return out;
}

std::string row_line(const bj::object& o)
{
    // The text ends with its line break. The helpers below count on that: turns() joins rows
    // without adding anything between them, and cut_newline() takes the break off again.
    return ctl::serialise_row(o);
}

std::string user(const std::string& id, const std::string& text)
{
    return row_line({{"id", id}, {"kind", "user"}, {"text", text}});
}

// The row holds "kind": "tool" and "kind": "user" at deeper levels, so a reader that matched these
// anywhere in the line would report a flat row or a false user turn. The pad sets the length of
// the row and with it how many rows fall into one part or window.
std::string bubble(const std::string& run, std::size_t pad)
{
    return row_line({{"id", "b-" + run},
                     {"kind", "bubble"},
                     {"run_id", run},
                     {"bubble", bj::object{{"content", std::string(pad, 'c')},
                                           {"toolCalls", bj::array{bj::object{{"kind", "tool"}, {"tool", "read"}}}},
                                           {"nested", bj::object{{"kind", "user"}}}}}});
}

std::string flat_line(const std::string& kind)
{
    return row_line({{"id", "f-" + kind}, {"kind", kind}, {"run_id", "R0"}, {"text", "old"}});
}

/// Turns of a user row and a bubble row.
std::string turns(int from, int count, std::size_t pad = 700)
{
    std::string text;
    // Numbering starts at `from`, so turns(0, 200) followed by turns(200, 3) reads as one
    // transcript with ids u0 to u202 and no duplicates.
    for (int n = from; n < from + count; ++n)
        text += user("u" + std::to_string(n), "turn " + std::to_string(n)) + bubble("R" + std::to_string(n), pad);
    return text;
}

std::string cut_newline(std::string text)
{
    // Drops exactly one byte, so the text must not be empty and must end in a plain line feed.
    text.pop_back();
    return text;
}

// Members are built in the order they stand here: the store takes its root from tmp, so tmp has to
// come first.
struct ScanTest : ::testing::Test {
    process_test::TempDir tmp;
    std::shared_ptr<ctl::LocalMetaStore> store = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    common::WorkerPool pool{3};

    fs::path path() const { return store->root() / REL; }

    /// Every way of reading `text` answers as the line readers do.
    void expect_equivalent(const std::string& text, const std::string& label)
    {
        // The text is written before anything else because the reference, the stat and every scan
        // below must describe the same bytes.
        spit(path(), text);
        const ctl::TranscriptScan want = expected_of(*store);
        const std::optional<ctl::StatPair> stat = store->stat(REL);
        auto lines = std::make_shared<control_test::RecordingStore>(store);
        struct Way {
            std::string name;
            ctl::MetaStorePtr store;
            ctl::ScanOptions options;
        };
        // A bubble row from turns() is over 700 bytes long, so with a minimum of 333 bytes a part
        // can begin and end inside a single row. The offsets found in the parts must still join
        // into one ascending list equal to the reference.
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
            // The probe may stop as soon as a flat row settles its answer, so seen is compared
            // only for texts that have none.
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
    // Two cases hinge on the first row. The escaped key is visible only to a parse of the whole
    // line, and the two broken lines before a flat row must not count as the first row. With
    // nothing but broken lines the answer is not seen, not flat and no offsets, although the text
    // filters match there.
    const std::vector<Case> cases = {
        {"no flat row", turns(0, 40)},
        {"flat row at the very end", turns(0, 40) + flat_line("assistant")},
        {"flat row at the end without a line break", turns(0, 40) + cut_newline(flat_line("tool"))},
        {"flat row in the middle", turns(0, 20) + flat_line("thinking") + turns(20, 20)},
        {"only nested kinds", bubble("X", 5000) + bubble("Y", 10)},
        {"user rows with nudges",
         turns(0, 5) + user("n1", "[system: keep going]") + user("n2", "<system-reminder>x</system-reminder>") +
             user("n3", "The todo_write tool hasn't been used recently") + turns(5, 5)},
        {"torn last line", turns(0, 30) + R"({"id": "u99", "kind": "user", "text": "hal)"},
        {"crlf line ends", crlf(turns(0, 30) + flat_line("assistant"))},
        {"blank and space-only lines", "\n\n" + turns(0, 3) + "\n   \n\r\n" + turns(3, 3) + "\n"},
        {"a line longer than the read block", turns(0, 3) + user("big", huge) + bubble("B", huge.size()) + turns(3, 3)},
        {"first row flat behind an escaped key", R"({"kin\u0064": "assistant", "text": "x"})" "\n" + turns(0, 5)},
        {"broken lines before a flat first row", "garbage\n{\"kind\": \n" + flat_line("tool") + turns(0, 3)},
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
    // The generator has a fixed seed, so each run draws the same sequence of numbers for its cuts.
    for (int i = 0; i < 12; ++i) {
        // The remainder lies between 0 and size - 1, so the generated text must not be empty; a
        // cut of 0 gives an empty file.
        const std::size_t cut = rng() % generated.size();
        std::string text = generated.substr(0, cut);
        // Runs for i = 0, 3, 6 and 9. The torn tail is dropped so that the flat row starts on a
        // line of its own; the 5000 bytes after it usually begin inside a row. If the cut holds no
        // line break, rfind gives npos, npos + 1 wraps to 0 and the prefix is empty.
        if (i % 3 == 0)
            text = text.substr(0, text.rfind('\n') + 1) + flat_line("assistant") + generated.substr(cut, 5000);
        expect_equivalent(text, "cut at " + std::to_string(cut));
    }
}

TEST_F(ScanTest, AMissingFileScansEmptyAndAFolderFails)
{
    EXPECT_TRUE(ctl::scan_transcript("t", store).user_offsets.empty());
    // From here a folder stands at the transcript's own path. Without a stat the scan still
    // answers empty, but a caller that passes a stat of ten bytes has promised a file, and then
    // the failed read must surface as an exception.
    fs::create_directories(path());
    EXPECT_TRUE(ctl::scan_transcript("t", store).user_offsets.empty());
    EXPECT_THROW((void)ctl::scan_transcript("t", store, {.stat = ctl::StatPair{.mtime_ns = 1, .size = 10}}),
                 std::exception);
}

// --- Kept records of finished passes ----------------------------------------------------------

constexpr std::int64_t CHECK = ctl::SCAN_RECORD_CHECK_BYTES;

/// What a pass that uses a record ending at `end` reads to check it.
std::int64_t checked_bytes(std::int64_t end)
{
    // Follows scan_record_digests: up to CHECK bytes the head and the bytes before the end are the
    // same span and are read once, beyond that two spans are read. An end of 40000 costs 40000
    // bytes, an end of 65537 costs 2 * 65536 = 131072, even though the two spans then overlap.
    return end <= CHECK ? end : 2 * CHECK;
}

/// Where the last line of `text` begins.
std::int64_t last_line_start(const std::string& text)
{
    // Text that ends in a line break gives its own size, the start of a line not yet written:
    // "a\nb\n" gives 4 and "a\nb" gives 2. That is also where a record of the text ends, since a
    // record covers whole lines only.
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? 0 : static_cast<std::int64_t>(nl + 1);
}

// The record folder lies beside the workspace under the same temporary folder and is not created
// here, so its absence after a scan shows that no record was written.
struct ScanRecordTest : ScanTest {
    fs::path dir = tmp.path() / "cache" / "transcript-scans";

    ctl::TranscriptScan scan(common::WorkerPool* workers = nullptr, std::int64_t min_bytes = 1024)
    {
        // The stat is taken anew on each call, so a scan after append() sees the grown size.
        // min_bytes is the least number of new bytes for which a pass writes a record; a huge
        // value lets a test use an existing record without moving it.
        return ctl::scan_transcript("t", store,
                                    {.stat = store->stat(REL),
                                     .users = true,
                                     .pool = workers,
                                     .min_part_bytes = 4096,
                                     .record_dir = dir,
                                     .record_min_bytes = min_bytes});
    }

    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next stat.
    void append(const std::string& text) { std::ofstream(path(), std::ios::binary | std::ios::app) << text; }

    std::int64_t size() const { return static_cast<std::int64_t>(fs::file_size(path())); }

    std::vector<fs::path> records() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        // A folder that does not exist sets ec and gives an empty list instead of throwing.
        // Entries are chosen by extension alone, so a folder named like a record is listed too.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".scan")
                out.push_back(it->path());
        std::sort(out.begin(), out.end());
        return out;
    }

    /// The answer of the line readers over the file as it is now.
    void expect_reference(const ctl::TranscriptScan& got)
    {
        // The reference reads the file at the moment of the call, so this has to run before the
        // file is changed again.
        const ctl::TranscriptScan want = expected_of(*store);
        EXPECT_EQ(got.seen, want.seen);
        EXPECT_EQ(got.flat, want.flat);
        EXPECT_EQ(got.user_offsets, want.user_offsets);
    }
};

TEST_F(ScanRecordTest, LinesAppendedAfterTheRecordJoinItAsAFullPassReadsThem)
{
    // Each round adds 8 + 10 bytes, so the text has 3600 bytes. That is above the 1024 byte
    // minimum, and a record is kept although no row was seen; the next pass must then still take
    // the first appended row as the first of the file.
    std::string garbage;
    for (int i = 0; i < 200; ++i)
        garbage += "garbage\n{\"kind\": \n";
    const std::string torn = R"({"id": "u-torn", "kind": "user", "text": "hal)";
    struct Case {
        std::string name;
        std::string base;
        std::string appended;
    };
    // In the torn cases the record ends where the torn line starts. Its bytes are therefore read
    // again with whatever was appended, and the row counts as a user turn only if it has become
    // whole.
    const std::vector<Case> cases = {
        {"user turns", turns(0, 200), turns(200, 3)},
        {"nudges", turns(0, 200),
         user("n1", "[system: keep going]") + user("n2", "<system-reminder>x</system-reminder>") + turns(200, 1)},
        {"a flat row", turns(0, 200), flat_line("assistant") + turns(200, 1)},
        {"a torn last line completed later", turns(0, 200) + torn, "f\"}\n" + turns(200, 2)},
        {"a torn last line left torn, rows after it", turns(0, 200) + torn, "\n" + turns(200, 2)},
        {"a whole row without its line break", turns(0, 200) + cut_newline(user("u-open", "open")),
         "\n" + turns(200, 2)},
        {"no row before the record, a flat first row after it", garbage,
         R"({"kin\u0064": "assistant", "text": "x"})" "\n" + turns(0, 2)},
        {"crlf and blank lines", crlf(turns(0, 200)), "\n\r\n" + crlf(turns(200, 2))},
    };
    struct Way {
        std::string name;
        common::WorkerPool* pool;
    };
    for (const auto& c : cases) {
        for (const Way& way : {Way{"one thread", nullptr}, Way{"parts", &pool}}) {
            SCOPED_TRACE(c.name + " / " + way.name);
            // A record left by the previous round would make the first pass something other than a
            // full one.
            fs::remove_all(dir);
            spit(path(), c.base);
            const ctl::TranscriptScan first = scan(way.pool);
            expect_reference(first);
            // At least the whole file, and possibly more, because the digests for the new record
            // are read as well.
            EXPECT_GE(first.bytes_read, size());
            ASSERT_EQ(records().size(), 1u);

            append(c.appended);
            // A large minimum: this pass keeps the record as it is.
            const ctl::TranscriptScan second = scan(way.pool, 1 << 30);
            expect_reference(second);
            const std::int64_t end = last_line_start(c.base);
            // The exact sum shows that nothing before the record's end was read beyond the checks.
            // For the garbage base the end is 3600, so the pass reads 3600 bytes to check the
            // record and then only the appended bytes. For a torn base, size() - end also contains
            // the torn line.
            EXPECT_EQ(second.bytes_read, checked_bytes(end) + size() - end);
        }
    }
}

TEST_F(ScanRecordTest, ARecordThatNoLongerDescribesTheFileIsPassedOverAndWrittenAgain)
{
    // 300 turns make well over 200000 bytes, so the two checked spans of 64 KiB lie apart with
    // unchecked lines between them.
    const std::string base = turns(0, 300);
    // The lines of the base: the last is a bubble row, a user row before it.
    const std::int64_t last_start = last_line_start(base.substr(0, base.size() - 1));
    // Cutting one byte before the last row removes the line break that closes the user row, so the
    // search finds the break in front of that row. The next line repeats the step to reach the
    // bubble row of the turn before.
    const std::int64_t user_start = last_line_start(base.substr(0, static_cast<std::size_t>(last_start) - 1));
    const std::int64_t bubble_start = last_line_start(base.substr(0, static_cast<std::size_t>(user_start) - 1));
    // Looked up at each call, because the record's name is derived from the transcript's device
    // and inode and is not known beforehand. at(0) throws when there is no record.
    auto record_file = [this] { return records().at(0); };
    auto rewrite_record = [&](const std::function<void(std::string&)>& change) {
        const fs::path at = record_file();
        std::string bytes = slurp(at);
        change(bytes);
        spit(at, bytes);
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        // False where the pass cannot put a record under its name; the pass after it then has to
        // read the whole file again.
        bool record_written_again = true;
    };
    const std::vector<Case> cases = {
        {"the file shrank below the record's end", [&] { fs::resize_file(path(), base.size() / 2); }},
        {"the file shrank and grew past the record's end",
         [&] {
             // The half that stays is longer than 64 KiB, so the head digest still matches, and
             // the 300 new turns carry the file past the record's end. Only the digest of the
             // bytes before that end tells the difference.
             fs::resize_file(path(), base.size() / 2);
             append("\n" + turns(500, 300));
         }},
        {"a row others follow rewritten in place",
         [&] {
             // The range ends at the row's line break without including it, and the new text comes
             // without one as well. An ASSERT in these lambdas leaves only the lambda, so the
             // checks after the change still run.
             ASSERT_TRUE(store->rewrite_line(REL, bubble_start, user_start - 1, cut_newline(user("u-new", "new"))));
         }},
        {"the last row rewritten in place, shorter",
         [&] {
             ASSERT_TRUE(store->rewrite_line(REL, last_start, static_cast<std::int64_t>(base.size()) - 1,
                                             cut_newline(user("u-new", "new"))));
         }},
        {"the last row rewritten in place, longer",
         [&] {
             // The new text is longer than the old bubble row, so the file does not end up shorter
             // than the record's end. The row lies within the last 64 KiB before that end, and the
             // digest there no longer matches.
             ASSERT_TRUE(store->rewrite_line(REL, last_start, static_cast<std::int64_t>(base.size()) - 1,
                                             cut_newline(user("u-new", std::string(5000, 'n')))));
         }},
        {"the transcript replaced whole",
         [&] {
             ctl::Rows rows;
             // Each line of the base must end in a line break: `at` moves to the byte after it and
             // the loop stops when that is base.size().
             for (std::size_t at = 0; at < base.size();) {
                 const std::size_t nl = base.find('\n', at);
                 rows.push_back(ctl::parse_json_line(base.substr(at, nl - at)).row);
                 at = nl + 1;
             }
             // Index 10 is the user row of turn 5, since user rows have the even indexes. One turn
             // disappears and every later offset moves.
             rows.erase(rows.begin() + 10);
             ctl::replace_transcript(rows, "t", store);
         }},
        {"another file of the same size took the path",
         [&] {
             std::string other = base;
             // A line far from both places a record checks.
             const std::size_t at = other.find("\"kind\": \"bubble\", ", other.size() / 2);
             // Both strings have 18 characters, so the size and all later line starts stay the
             // same. The changed line is more than 64 KiB from either end, so both digests would
             // still match; what tells the files apart is the inode.
             other.replace(at, 18, "\"kind\": \"user\",   ");
             // Written under another name while the first file still exists, so the two cannot
             // have the same inode when the rename puts this one in place.
             spit(tmp.path() / "other.jsonl", other);
             fs::rename(tmp.path() / "other.jsonl", path());
         }},
        {"the file removed and written again, another first row",
         [&] {
             std::string other = base;
             // "turn X" is as long as "turn 0". The file system may hand the freed inode to the
             // new file, and then the record is found under the same name with a fitting size; the
             // changed first row makes the head digest fail.
             other.replace(other.find("turn 0"), 6, "turn X");
             fs::remove(path());
             spit(path(), other);
         }},
        {"the record corrupt", [&] { rewrite_record([](std::string& b) { b[b.size() / 2] ^= 0x20; }); }},
        {"the record cut short", [&] { rewrite_record([](std::string& b) { b.resize(b.size() / 2); }); }},
        {"the record empty", [&] { rewrite_record([](std::string& b) { b.clear(); }); }},
        {"the record of another version",
         [&] {
             rewrite_record([](std::string& b) {
                 // Byte 8 is the lowest byte of the version, right after the eight bytes of the
                 // magic. The closing digest of 64 digits is cut off and computed again over the
                 // changed bytes, so the version check is the one that refuses the record.
                 b[8] = 2;
                 b.resize(b.size() - 64);
                 b += common::sha256_hex(b);
             });
         }},
        {"a folder in the record's place",
         [&] {
             // The path has to be taken before the removal, since afterwards the list of records
             // is empty. With a folder under that name the record can be neither read nor
             // replaced, and the scan must still give its full answer.
             const fs::path at = record_file();
             fs::remove(at);
             fs::create_directory(at);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        spit(path(), base);
        (void)scan();
        ASSERT_EQ(records().size(), 1u);
        c.change();
        const ctl::TranscriptScan full = scan();
        expect_reference(full);
        // The count may exceed the file's size, because checking the refused record can read up to
        // two spans first.
        EXPECT_GE(full.bytes_read, size());
        // The full pass left a fresh record that the next pass uses.
        const ctl::TranscriptScan next = scan();
        expect_reference(next);
        const std::string now = slurp(path());
        // Computed from the file as the change left it, which may end inside a row; the new record
        // then ends at the start of that torn line.
        const std::int64_t end = last_line_start(now);
        if (c.record_written_again)
            EXPECT_EQ(next.bytes_read, checked_bytes(end) + size() - end);
        else
            EXPECT_GE(next.bytes_read, size());
    }
}

TEST_F(ScanRecordTest, TheSecondPassOverTwentyMegabytesReadsOnlyTheCheckedBytesAndWhatWasAppended)
{
    const std::int64_t written = bench_transcript::write_transcript(path(), 20'000'000);
    auto pass = [this] {
        // record_min_bytes is left at its default here, the 1048576 bytes that the sizes below are
        // measured against.
        return ctl::scan_transcript("t", store,
                                    {.stat = store->stat(REL),
                                     .users = true,
                                     .pool = &pool,
                                     .min_part_bytes = 2'000'000,
                                     .record_dir = dir});
    };
    const ctl::TranscriptScan first = pass();
    EXPECT_GE(first.bytes_read, written);
    const ctl::TranscriptScan again = pass();
    expect_reference(again);
    // The transcript ends in a line break, so the record reaches its very end and nothing but the
    // two spans is read, 131072 bytes out of about twenty million.
    EXPECT_EQ(again.bytes_read, 2 * CHECK);

    // Less than the minimum appended: the record stays, the pass reads the new bytes.
    const std::string more = turns(0, 500);
    // Guards the next step: if this text reached the minimum, the pass would write a new record
    // and the exact count below would no longer hold.
    ASSERT_LT(static_cast<std::int64_t>(more.size()), 1048576);
    append(more);
    const ctl::TranscriptScan grown = pass();
    expect_reference(grown);
    EXPECT_EQ(grown.bytes_read, 2 * CHECK + static_cast<std::int64_t>(more.size()));

    // More than the minimum: the record moves to the new end.
    const std::string much = turns(500, 1500);
    // The record still ends before the 500 turns appended earlier, so the uncovered part is both
    // texts together. 2000 turns of over 700 bytes each are more than the minimum.
    append(much);
    const ctl::TranscriptScan moved = pass();
    expect_reference(moved);
    // An upper bound: two spans to check the old record, two for the digests of the new one and
    // one to spare, on top of the bytes past the old end.
    EXPECT_LE(moved.bytes_read, 5 * CHECK + static_cast<std::int64_t>(more.size() + much.size()));
    const ctl::TranscriptScan last = pass();
    expect_reference(last);
    EXPECT_EQ(last.bytes_read, 2 * CHECK);
}

TEST_F(ScanRecordTest, OnlyADirectReadOfALocalFileWithTheTurnIndexKeepsARecord)
{
    spit(path(), turns(0, 200));
    auto lines = std::make_shared<control_test::RecordingStore>(store);
    auto hidden = std::make_shared<control_test::RecordingStore>(store);
    hidden->hide_root_path = true;
    // Both wrappers read the same file and must give the right answers; the point is that neither
    // leaves a record behind. One reader is tried as it is, the other with its root path hidden.
    for (const ctl::MetaStorePtr& other : std::vector<ctl::MetaStorePtr>{lines, hidden}) {
        const ctl::TranscriptScan got = ctl::scan_transcript(
            "t", other, {.stat = store->stat(REL), .users = true, .record_dir = dir, .record_min_bytes = 1024});
        expect_reference(got);
    }
    // The probe alone ends early and keeps nothing.
    (void)ctl::scan_transcript("t", store,
                               {.stat = store->stat(REL), .users = false, .record_dir = dir, .record_min_bytes = 1024});
    // Covers all three passes above at once. keep_scan_record creates the folder before it writes,
    // so a missing folder means that none of them got that far.
    EXPECT_FALSE(fs::exists(dir));
    // Nor is a record written for fewer new bytes than the minimum.
    (void)scan(nullptr, 1 << 30);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ScanRecordTest, TheFolderIsPrivateAndKeepsTheSixtyFourNewestRecords)
{
    spit(path(), turns(0, 200));
    (void)scan();
    ASSERT_EQ(records().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask 07777 also takes in the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(records().at(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Seventy older records of other files, oldest first, and a file that is no record.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<fs::path> older;
    for (int i = 0; i < 70; ++i) {
        char name[64];
        // 32 hex digits and the suffix, the shape of a real record's name, so that trimming counts
        // these files. For i = 0 the number is 1000, and the name ends in 3e8.scan.
        std::snprintf(name, sizeof name, "%032x.scan", 1000 + i);
        older.push_back(dir / name);
        spit(older.back(), "old");
        const timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
        // Set after the file is written, since writing would move the time to now. The times rise
        // by one second with i and lie far in the past, which makes the record written below the
        // newest.
        ASSERT_EQ(::utimensat(AT_FDCWD, older.back().c_str(), times, 0), 0);
    }
    spit(dir / "notes.txt", "mine");
    (void)scan();
    EXPECT_EQ(records().size(), ctl::SCAN_RECORDS_MAX);
    // 70 old files and one new record make 71, of which 64 stay, so the seven oldest go, i = 0 to
    // 6.
    for (int i = 0; i < 70; ++i)
        EXPECT_EQ(fs::exists(older[static_cast<std::size_t>(i)]), i >= 7) << i;
    // Trimming must leave files alone whose names are not those of records.
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    // The new record is among those kept and is used.
    const ctl::TranscriptScan next = scan();
    EXPECT_EQ(next.bytes_read, 2 * CHECK);
}

} // namespace

// --- The newest window against the full pass ------------------------------------------------

/// The rows of `rows` as text, for comparisons that name what differs.
std::vector<std::string> texts_of(const ctl::Rows& rows)
{
    std::vector<std::string> out;
    for (const ctl::RowPtr& row : rows)
        out.push_back(row ? bj::serialize(*row) : std::string("null"));
    return out;
}

/// The newest window read from the file's end is the one the full pass's
/// index cuts: from the `turns`-th newest user turn whose line starts inside
/// the window's bytes, every row after it, and no other turn.
void expect_window_of_full_pass(const std::shared_ptr<ctl::LocalMetaStore>& store, const std::string& text, std::int64_t window, int turns,
                                common::WorkerPool& pool)
{
    // The store's file must already hold exactly `text`, because the sizes here come from the
    // string and the offsets from the file.
    const std::int64_t size = static_cast<std::int64_t>(text.size());
    const ctl::TranscriptScan full = ctl::scan_transcript("t", store, {.stat = store->stat(REL), .users = true});
    const ctl::TailWindow tail =
        ctl::load_transcript_tail("t", store, {.max_bytes = window, .max_turns = turns, .pool = &pool});
    // A file that fits the window whole is not cut at a turn, so the limit on turns does not apply
    // and all rows are expected.
    if (size <= window) {
        EXPECT_FALSE(tail.truncated);
        EXPECT_EQ(texts_of(tail.rows), texts_of(ctl::load_transcript("t", store)));
        return;
    }
    ASSERT_TRUE(tail.truncated);
    std::vector<std::int64_t> inside;
    for (const std::int64_t at : full.user_offsets) {
        // A turn whose line starts exactly at size - window still counts; one that begins a byte
        // earlier is only partly in the window and does not.
        if (at >= size - window)
            inside.push_back(at);
    }
    if (inside.empty()) {
        // No turn begins in the window: nothing to cut at.
        EXPECT_EQ(tail.first_user_start, size);
        return;
    }
    // With 5 turns inside and 3 asked for, cut is 2 and the last three remain. With 2 inside and
    // 12 asked for, cut is 0 and both are kept. The comparison comes first because the unsigned
    // subtraction would wrap.
    const std::size_t cut = inside.size() > static_cast<std::size_t>(turns) ? inside.size() - turns : 0;
    EXPECT_EQ(tail.first_user_start, inside[cut]);
    const ctl::Rows want = ctl::load_transcript_range("t", store, {.start_byte = inside[cut], .end_byte = size});
    EXPECT_EQ(texts_of(tail.rows), texts_of(want));
    const auto painted_turns = std::count_if(tail.rows.begin(), tail.rows.end(), [](const ctl::RowPtr& row) {
        return row && ctl::is_user_turn(*row);
    });
    EXPECT_EQ(painted_turns, static_cast<std::ptrdiff_t>(inside.size() - cut));
}

TEST_F(ScanTest, TheNewestWindowReadFromTheEndIsTheOneTheFullPassCuts)
{
    const std::string huge(1536 * 1024, 'h');  // a row longer than the pass's read block
    const std::string torn = R"({"id": "u-torn", "kind": "user", "text": "hal)";
    struct Case {
        std::string name;
        std::string text;
        std::int64_t window;
        int turns;
    };
    // The windows are set against the row sizes. A turn is over 700 bytes, so 2000 bytes cannot
    // hold the twelve asked for. A window of 16 bytes, or of 65536 behind the huge row, starts
    // inside the last row, so no turn begins in it.
    std::vector<Case> cases = {
        {"empty", "", 4096, 3},
        {"one row", user("only", "alone"), 16, 3},
        {"one row within the window", user("only", "alone"), 4096, 3},
        {"turns, the window inside them", turns(0, 60), 9000, 3},
        {"fewer turns in the window than asked", turns(0, 60), 2000, 12},
        {"a torn last line", turns(0, 60) + torn, 9000, 3},
        {"a user row without its line break", turns(0, 60) + cut_newline(user("u-open", "open")), 9000, 3},
        {"crlf line ends", crlf(turns(0, 60)), 9000, 3},
        {"blank lines between", turns(0, 20) + "\n\r\n  \n" + turns(20, 20), 7000, 4},
        {"the newest row longer than the read block", turns(0, 10) + user("big", huge) + turns(10, 2),
         static_cast<std::int64_t>(huge.size()) + 10000, 3},
        {"a row longer than the window", turns(0, 10) + user("big", huge), 65536, 3},
        {"nudges and nested kinds in the window",
         turns(0, 20) + user("n1", "[system: keep going]") + bubble("X", 5000) + turns(20, 2), 12000, 5},
    };
    // A row rewritten in place (the live row's update): padded to its old
    // length with lines after it, and a copy of it appended, as a reader
    // meets the file between the rewrite's steps.
    {
        const std::string before = turns(0, 30);
        const std::string live = user("u-live", std::string(400, 'o'));
        const std::string after = turns(30, 3);
        spit(path(), before + live + after);
        const std::int64_t start = static_cast<std::int64_t>(before.size());
        const std::string updated = ctl::serialise_row({{"id", "u-live"}, {"kind", "user"}, {"text", "short now"}});
        // The end offset is that of the live row's line break, and the new text is passed without
        // its own. The new row is much shorter than the old one and has lines after it, so it is
        // padded and the following offsets stay as they were.
        ASSERT_TRUE(store->rewrite_line(REL, start, start + static_cast<std::int64_t>(live.size()) - 1,
                                        std::string_view(updated).substr(0, updated.size() - 1)));
        // Read back from the file because the padding is the store's doing and the expected sizes
        // must match the real bytes.
        const std::string rewritten = slurp(path());
        cases.push_back({"a row rewritten in place", rewritten, 6000, 3});
        // `updated` still has its line break, so the same user row now stands in the file twice,
        // each copy as a line of its own.
        cases.push_back({"a row rewritten in place, its copy still appended", rewritten + updated, 6000, 3});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path(), c.text);
        expect_window_of_full_pass(store, c.text, c.window, c.turns, pool);
    }
    // A file over the paint's window: its newest 2 MiB are read first.
    const fs::path gen = tmp.path() / "gen.jsonl";
    bench_transcript::write_transcript_turns(gen, 7000000, 900);
    const std::string generated = slurp(gen);
    // Adds a torn end and two-byte line ends to the large file; both move the window's start to
    // another place relative to the rows.
    for (const std::string& text : {generated, generated + torn, crlf(generated)}) {
        spit(path(), text);
        expect_window_of_full_pass(store, text, 4194304, 12, pool);
    }
}

TEST_F(ScanRecordTest, APassLeftForLaterReadsNothingButTheRecordsChecksAndAStoppedOneKeepsNoRecord)
{
    spit(path(), turns(0, 400));
    const std::optional<ctl::StatPair> stat = store->stat(REL);
    ctl::ScanOptions options{.stat = stat, .users = true, .pool = &pool, .min_part_bytes = 4096,
                             .record_dir = dir, .record_min_bytes = 1024};
    // No record: the whole file is past what any record covers.
    options.defer_above = 65536;
    const ctl::TranscriptScan deferred = ctl::scan_transcript("t", store, options);
    EXPECT_TRUE(deferred.deferred);
    EXPECT_TRUE(deferred.user_offsets.empty());
    EXPECT_EQ(deferred.bytes_read, 0);
    EXPECT_TRUE(records().empty());

    // Stopped before it begins, or by another thread while it runs: it
    // throws and leaves no record.
    std::atomic<bool> stop{true};
    // With the limit still set, the pass could be put off instead of reaching the stop flag.
    options.defer_above.reset();
    options.cancel = &stop;
    EXPECT_THROW((void)ctl::scan_transcript("t", store, options), ctl::ScanCancelled);
    EXPECT_TRUE(records().empty());

    // Not stopped: the record, and from it the next pass reads only its
    // checks; a pass left for later then is not left, the rest being small.
    stop = false;
    expect_reference(ctl::scan_transcript("t", store, options));
    ASSERT_EQ(records().size(), 1u);
    append(turns(400, 2));
    // The file has grown, and with the old stat the two new turns would lie beyond the size the
    // pass was told.
    options.stat = store->stat(REL);
    options.defer_above = 65536;
    // The limit is measured against what the record does not cover. Only the two appended turns
    // are left, far below 65536 bytes, so the pass runs although the whole file is larger than the
    // limit.
    const ctl::TranscriptScan joined = ctl::scan_transcript("t", store, options);
    EXPECT_FALSE(joined.deferred);
    expect_reference(joined);
}
