// The resynchronisation's merge on the transcript's tail: the append and the
// splice leave the very bytes the whole-file rewrite leaves, on a real
// local store.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"
#include "quorv_ai_agent_vyn/control/testing/text_helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;
using quorv_ai_agent_vyn::control::testing::obj;

constexpr const char* TS = "2026-01-01T00:00:00+00:00";
constexpr std::int64_t WINDOW = 2048;

std::string user_line(int n, std::string_view text = "question")
{
    return ctl::serialise_row({{"id", "u" + std::to_string(n)}, {"kind", "user"}, {"seq", 2 * n},
                               {"text", std::string(text) + " " + std::to_string(n)}, {"ts", TS}});
}

std::string bubble_line(int n, std::string_view content = "answer")
{
    return ctl::serialise_row({{"id", "b" + std::to_string(n)}, {"kind", "bubble"}, {"run_id", "r" + std::to_string(n)},
                               {"seq", 2 * n + 1}, {"ts", TS},
                               {"bubble", bj::object{{"content", std::string(content) + " " + std::to_string(n)},
                                                     {"isDone", true}}}});
}

/// Turns 0..turns-1 as the store writes them: in order, stamped, each line
/// in the store's own form; far more bytes than the window.
std::string stored_turns(int turns)
{
    std::string text;
    for (int n = 0; n < turns; ++n)
        text += user_line(n) + bubble_line(n);
    return text;
}

ctl::Rows rows_of(std::initializer_list<std::string> jsons)
{
    ctl::Rows rows;
    for (const auto& j : jsons)
        rows.push_back(ctl::make_row(obj(j)));
    return rows;
}

std::uint64_t inode_of(const fs::path& p)
{
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

struct ResyncTail : ::testing::Test {
    process_test::TempDir tmp;
    std::shared_ptr<ctl::LocalMetaStore> store = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    fs::path chats = tmp.path() / "ws/.plimo/meta/chats";

    void SetUp() override
    {
        ctl::set_active_task_id("");
        ctl::reset_active_meta_store();
    }
};

TEST_F(ResyncTail, AppendAndSpliceLeaveTheBytesTheWholeRewriteLeaves)
{
    const std::string turns = stored_turns(200);
    ASSERT_GT(turns.size(), static_cast<std::size_t>(10 * WINDOW));
    struct Case {
        const char* name;
        std::string stored;
        ctl::Rows incoming;
        ctl::ResyncWrite road;
    };
    const std::string late_user = R"({"id": "u500", "kind": "user", "seq": 1000, "text": "new", "ts": "x"})";
    const std::string late_run =
        R"({"id": "b500", "kind": "bubble", "run_id": "r500", "seq": 1001, "ts": "x", "bubble": {"content": "new run"}})";
    const Case cases[] = {
        {"all new rows after the stored ones", turns, rows_of({late_user, late_run}), ctl::ResyncWrite::Appended},
        {"the last run grows and new rows follow", turns,
         rows_of({R"({"id": "b199", "kind": "bubble", "run_id": "r199", "seq": 399, "bubble": {"content": "answer 199 and more"}})",
                  late_user}),
         ctl::ResyncWrite::Spliced},
        {"rows of the tail replaced by id, one inserted between them", turns,
         rows_of({R"({"id": "u197", "kind": "user", "seq": 394, "text": "edited"})",
                  R"({"id": "u-mid", "kind": "user", "seq": 396, "text": "inserted", "ts": "x"})",
                  R"({"id": "u198", "kind": "user", "seq": 396, "text": "edited too"})"}),
         ctl::ResyncWrite::Spliced},
        {"a row of the tail named again with a later seq moves", turns,
         rows_of({R"({"id": "u195", "kind": "user", "seq": 1000, "text": "moved"})"}), ctl::ResyncWrite::Spliced},
        {"a row before the tail named again with a later seq", turns,
         rows_of({R"({"id": "u3", "kind": "user", "seq": 1000, "text": "moved from far back"})"}),
         ctl::ResyncWrite::Rewritten},
        {"a run before the tail whose bubble comes again", turns,
         rows_of({R"({"id": "b-again", "kind": "bubble", "run_id": "r4", "seq": 1000, "bubble": {"content": "again"}})"}),
         ctl::ResyncWrite::Rewritten},
        {"a row older than the tail", turns, rows_of({R"({"id": "u-old", "kind": "user", "seq": 3, "ts": "x"})"}),
         ctl::ResyncWrite::Rewritten},
        {"an empty import", turns, ctl::Rows{}, ctl::ResyncWrite::Unchanged},
        {"a torn last row", turns + R"({"id": "u-torn", "ki)", rows_of({late_user}), ctl::ResyncWrite::Spliced},
        {"a padded live row at the end", turns + bubble_line(200).insert(bubble_line(200).size() - 1, 40, ' '),
         rows_of({late_user}), ctl::ResyncWrite::Spliced},
        {"an id a line may spell otherwise", turns, rows_of({R"({"id": "u\"q", "kind": "user", "seq": 1000, "ts": "x"})"}),
         ctl::ResyncWrite::Rewritten},
        {"two imported rows of one new run", turns,
         rows_of({R"({"id": "b600", "kind": "bubble", "run_id": "r600", "seq": 1200, "ts": "x", "bubble": {"content": "a"}})",
                  R"({"id": "b600", "kind": "bubble", "run_id": "r600", "seq": 1201, "bubble": {"content": "ab"}})"}),
         ctl::ResyncWrite::Appended},
        {"an empty transcript", "", rows_of({late_user, late_run}), ctl::ResyncWrite::Appended},
    };
    for (const Case& c : cases) {
        spit(chats / "whole.jsonl", c.stored);
        spit(chats / "tail.jsonl", c.stored);
        const std::uint64_t before = inode_of(chats / "tail.jsonl");
        (void)ctl::resync_transcript(c.incoming, "whole", store);
        EXPECT_EQ(ctl::resync_transcript_in_tail(c.incoming, WINDOW, "tail", store), c.road) << c.name;
        EXPECT_EQ(slurp(chats / "tail.jsonl"), slurp(chats / "whole.jsonl")) << c.name;
        if (c.road != ctl::ResyncWrite::Rewritten && !c.stored.empty())
            EXPECT_EQ(inode_of(chats / "tail.jsonl"), before) << c.name;  // never a copy of the file
    }
}

TEST_F(ResyncTail, RowsWrittenBeforeTheLockAreMergedAndAReadOnlyFileKeepsItsBytes)
{
    spit(chats / "t1.jsonl", stored_turns(100));
    // A row the live stream appended after the import was fetched stays.
    ctl::append_transcript_item({{"id", "late"}, {"kind", "user"}, {"seq", 500}}, "t1", store);
    const ctl::Rows incoming =
        rows_of({R"({"id": "b99", "kind": "bubble", "run_id": "r99", "seq": 199, "bubble": {"content": "answer 99, all"}})"});
    EXPECT_EQ(ctl::resync_transcript_in_tail(incoming, WINDOW, "t1", store), ctl::ResyncWrite::Spliced);
    ctl::Rows rows = ctl::load_transcript("t1", store);
    ASSERT_EQ(rows.size(), 201u);
    EXPECT_EQ(rows[199]->at("bubble").at("content"), "answer 99, all");
    EXPECT_EQ(rows[200]->at("id"), "late");

    // A file that cannot be written reports it and keeps every byte.
    const std::string kept = slurp(chats / "t1.jsonl");
    fs::permissions(chats / "t1.jsonl", fs::perms::owner_read);
    if (::access((chats / "t1.jsonl").c_str(), W_OK) != 0) {
        EXPECT_ANY_THROW((void)ctl::resync_transcript_in_tail(incoming, WINDOW, "t1", store));
        EXPECT_EQ(slurp(chats / "t1.jsonl"), kept);
    }
    fs::permissions(chats / "t1.jsonl", fs::perms::owner_read | fs::perms::owner_write);
}

// The lines before the window are read once: later resyncs read only what was
// appended since, and every answer stays the whole-file merge's.
TEST_F(ResyncTail, ThePrefixIsReadOnceAndItsRecordKeepsEveryAnswer)
{
    namespace ids = ctl::transcript_identities;
    const std::string turns = stored_turns(300);
    spit(chats / "tail.jsonl", turns);
    const std::string late_user = R"({"id": "u900", "kind": "user", "seq": 1800, "text": "new", "ts": "x"})";
    std::int64_t scanned = ids::bytes_scanned();
    EXPECT_EQ(ctl::resync_transcript_in_tail(rows_of({late_user}), WINDOW, "tail", store), ctl::ResyncWrite::Appended);
    EXPECT_GE(ids::bytes_scanned() - scanned, static_cast<std::int64_t>(turns.size()) - 2 * WINDOW);

    // The live stream appends a turn; the next resync reads about that much.
    std::string appended;
    for (const std::string& line : {user_line(901), bubble_line(901)}) {
        (void)ctl::append_transcript_item(*ctl::make_row(obj(line)), "tail", store);
        appended += line;
    }
    scanned = ids::bytes_scanned();
    const std::string later = R"({"id": "u902", "kind": "user", "seq": 1804, "text": "newer", "ts": "x"})";
    EXPECT_EQ(ctl::resync_transcript_in_tail(rows_of({later}), WINDOW, "tail", store), ctl::ResyncWrite::Appended);
    EXPECT_LE(ids::bytes_scanned() - scanned, static_cast<std::int64_t>(appended.size() + 4 * WINDOW));

    // Rows far back named again, known to the record or not: the whole file.
    struct Case {
        const char* name;
        std::string import;
        ctl::ResyncWrite road;
    };
    const Case cases[] = {
        {"a row far back", R"({"id": "u3", "kind": "user", "seq": 2000, "text": "moved"})", ctl::ResyncWrite::Rewritten},
        {"a run far back", R"({"id": "b-x", "kind": "bubble", "run_id": "r7", "seq": 2001, "bubble": {"content": "x"}})",
         ctl::ResyncWrite::Rewritten},
        {"a row never stored", R"({"id": "u-new", "kind": "user", "seq": 2002, "ts": "x"})", ctl::ResyncWrite::Appended},
    };
    for (const Case& c : cases) {
        spit(chats / "whole.jsonl", slurp(chats / "tail.jsonl"));
        (void)ctl::resync_transcript(rows_of({c.import}), "whole", store);
        EXPECT_EQ(ctl::resync_transcript_in_tail(rows_of({c.import}), WINDOW, "tail", store), c.road) << c.name;
        EXPECT_EQ(slurp(chats / "tail.jsonl"), slurp(chats / "whole.jsonl")) << c.name;
    }
}

// What may change a line before the window leaves the record naming at least
// what the file does: a line rewritten in place by the store, a file replaced
// by another, an edit by another program at the file's start.
TEST_F(ResyncTail, ARecordNeverMissesARowRewrittenOrReplacedBehindTheWindow)
{
    const std::string late = R"({"id": "u900", "kind": "user", "seq": 1800, "ts": "x"})";
    const std::string named = R"({"id": "u-back", "kind": "user", "seq": 2000, "text": "named again"})";
    auto resync_twice = [&](const char* name) {
        // Both files hold the same bytes; the twin is merged whole.
        spit(chats / "whole.jsonl", slurp(chats / "tail.jsonl"));
        (void)ctl::resync_transcript(rows_of({named}), "whole", store);
        EXPECT_EQ(ctl::resync_transcript_in_tail(rows_of({named}), WINDOW, "tail", store), ctl::ResyncWrite::Rewritten)
            << name;
        EXPECT_EQ(slurp(chats / "tail.jsonl"), slurp(chats / "whole.jsonl")) << name;
    };

    // A line far back rewritten in place (shorter, padded) with a row of
    // another id, after the record was made.
    spit(chats / "tail.jsonl", stored_turns(300));
    EXPECT_EQ(ctl::resync_transcript_in_tail(rows_of({late}), WINDOW, "tail", store), ctl::ResyncWrite::Appended);
    const std::string text = slurp(chats / "tail.jsonl");
    const std::string old_line = user_line(100);  // past the first 4 KiB, far before the window
    const auto at = static_cast<std::int64_t>(text.find(old_line));
    const std::string row = ctl::serialise_row({{"id", "u-back"}, {"kind", "user"}, {"seq", 200}, {"ts", TS}});
    ASSERT_LT(row.size(), old_line.size());
    ASSERT_TRUE(store->rewrite_line(ctl::transcript_rel("tail"), at,
                                    at + static_cast<std::int64_t>(old_line.size()) - 1, row.substr(0, row.size() - 1)));
    resync_twice("rewritten in place");

    // The file replaced by another (a new inode) that holds the row far back.
    spit(chats / "tail.jsonl", stored_turns(300));
    EXPECT_EQ(ctl::resync_transcript_in_tail(rows_of({late}), WINDOW, "tail", store), ctl::ResyncWrite::Appended);
    std::string replaced = slurp(chats / "tail.jsonl");
    replaced.replace(replaced.find(user_line(12)), user_line(12).size(),
                     ctl::serialise_row({{"id", "u-back"}, {"kind", "user"}, {"seq", 24}, {"ts", TS}}));
    spit(chats / "next.jsonl", replaced);
    fs::rename(chats / "next.jsonl", chats / "tail.jsonl");
    resync_twice("replaced");

    // Another program rewrites the file where it lies, its first line too.
    spit(chats / "tail.jsonl", stored_turns(300));
    EXPECT_EQ(ctl::resync_transcript_in_tail(rows_of({late}), WINDOW, "tail", store), ctl::ResyncWrite::Appended);
    std::string edited = slurp(chats / "tail.jsonl");
    edited.replace(0, user_line(0).size(), ctl::serialise_row({{"id", "u-back"}, {"kind", "user"}, {"seq", 0}, {"ts", TS}}));
    spit(chats / "tail.jsonl", edited);
    resync_twice("edited by another program");
}

// Records kept between processes: a later process reads only what was
// appended since, and nothing a record kept before a rewrite or a damage of
// its own file can make a row far back be stored twice.
struct ResyncKept : ResyncTail {
    fs::path kept = tmp.path() / "cache/transcript-ids";
    std::string turns;

    void SetUp() override
    {
        ResyncTail::SetUp();
        ctl::transcript_identities::keep_records_in(kept);
        ctl::transcript_identities::forget_all();
        // More than the 8 MiB a pass must tell of before its record is kept.
        for (int n = 0; turns.size() < 9u << 20; ++n)
            turns += user_line(n, std::string(700, 'q')) + bubble_line(n, std::string(1400, 'a'));
        spit(chats / "tail.jsonl", turns);
    }
    void TearDown() override
    {
        ctl::transcript_identities::keep_records_in(std::nullopt);
        ctl::transcript_identities::forget_all();
    }

    std::vector<fs::path> records() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(kept, ec))
            if (entry.path().extension() == ".ids")
                out.push_back(entry.path());
        return out;
    }
    /// A resync of `row` in a process that starts now (nothing in memory),
    /// with the bytes the lines before the window cost it.
    std::pair<ctl::ResyncWrite, std::int64_t> resync_anew(const std::string& row)
    {
        ctl::transcript_identities::forget_all();
        const std::int64_t scanned = ctl::transcript_identities::bytes_scanned();
        const ctl::ResyncWrite road = ctl::resync_transcript_in_tail(rows_of({row}), WINDOW, "tail", store);
        return {road, ctl::transcript_identities::bytes_scanned() - scanned};
    }
    /// The same import merged whole into a twin of the file, for its bytes.
    std::string merged_whole(const std::string& row)
    {
        spit(chats / "whole.jsonl", slurp(chats / "tail.jsonl"));
        (void)ctl::resync_transcript(rows_of({row}), "whole", store);
        return slurp(chats / "whole.jsonl");
    }
};

TEST_F(ResyncKept, ALaterProcessReadsOnlyWhatWasAppendedAndKeepsEveryAnswer)
{
    const auto size = static_cast<std::int64_t>(turns.size());
    auto [road, scanned] = resync_anew(R"({"id": "u-late", "kind": "user", "seq": 900000, "ts": "x"})");
    EXPECT_EQ(road, ctl::ResyncWrite::Appended);
    EXPECT_GE(scanned, size - 2 * WINDOW);
    ASSERT_EQ(records().size(), 1u);

    struct Case {
        const char* name;
        std::string import;
        ctl::ResyncWrite road;
    };
    const Case cases[] = {
        {"a row never stored", R"({"id": "u-new", "kind": "user", "seq": 900002, "ts": "x"})", ctl::ResyncWrite::Appended},
        {"a row far back", R"({"id": "u3", "kind": "user", "seq": 900004, "text": "moved"})", ctl::ResyncWrite::Rewritten},
        {"a run far back", R"({"id": "b-x", "kind": "bubble", "run_id": "r7", "seq": 900006, "bubble": {"content": "x"}})",
         ctl::ResyncWrite::Rewritten},
    };
    for (const Case& c : cases) {
        const std::string whole = merged_whole(c.import);
        const auto [road, scanned] = resync_anew(c.import);
        EXPECT_EQ(road, c.road) << c.name;
        EXPECT_LE(scanned, 4 * WINDOW) << c.name;  // the record's checks and what the last import appended
        EXPECT_TRUE(slurp(chats / "tail.jsonl") == whole) << c.name;  // megabytes: no dump
        // The whole merge wrote a new file (a new inode, no record yet):
        // one resync makes its record for the next case.
        if (c.road == ctl::ResyncWrite::Rewritten)
            (void)resync_anew(R"({"id": "u-again", "kind": "user", "seq": 900100, "ts": "x"})");
    }
}

TEST_F(ResyncKept, ARewriteBehindARecordsEndRemovesItAndADamagedRecordIsPassedOver)
{
    (void)resync_anew(R"({"id": "u-late", "kind": "user", "seq": 900000, "ts": "x"})");
    ASSERT_EQ(records().size(), 1u);
    const fs::path record = records().front();

    // The live row rewritten in place at the file's end: the record stays.
    const std::string text = slurp(chats / "tail.jsonl");
    const std::string last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
    const auto last = static_cast<std::int64_t>(text.size() - last_line.size());
    const std::string live = ctl::serialise_row({{"id", "u-late"}, {"kind", "user"}, {"seq", 900000}, {"text", "more"}, {"ts", "x"}});
    ASSERT_TRUE(store->rewrite_line(ctl::transcript_rel("tail"), last, static_cast<std::int64_t>(text.size()) - 1,
                                    live.substr(0, live.size() - 1)));
    EXPECT_TRUE(fs::exists(record));

    // A line far back rewritten in place with a row of another id: the
    // record goes before the rewrite lands, and a later process that
    // imports that id merges the whole file.
    const std::string old_line = user_line(100, std::string(700, 'q'));
    const auto at = static_cast<std::int64_t>(text.find(old_line));
    const std::string row = ctl::serialise_row({{"id", "u-back"}, {"kind", "user"}, {"seq", 2000}, {"ts", TS}});
    ASSERT_LT(row.size(), old_line.size());
    ASSERT_TRUE(store->rewrite_line(ctl::transcript_rel("tail"), at,
                                    at + static_cast<std::int64_t>(old_line.size()) - 1, row.substr(0, row.size() - 1)));
    EXPECT_FALSE(fs::exists(record));
    const std::string named = R"({"id": "u-back", "kind": "user", "seq": 900010, "text": "named again"})";
    std::string whole = merged_whole(named);
    EXPECT_EQ(resync_anew(named).first, ctl::ResyncWrite::Rewritten);
    EXPECT_TRUE(slurp(chats / "tail.jsonl") == whole);

    // A record cut short (a power loss) or of bytes another file has now:
    // passed over, the pass runs, and its record replaces it.
    // (The whole merge above wrote a new file: the record of the old one
    // stays until the folder's bound drops it.)
    fs::remove_all(kept);
    const std::string late = R"({"id": "u-later", "kind": "user", "seq": 900020, "ts": "x"})";
    (void)resync_anew(late);
    ASSERT_EQ(records().size(), 1u);
    const std::string full = slurp(records().front());
    spit(records().front(), full.substr(0, full.size() / 2));
    const auto size = static_cast<std::int64_t>(fs::file_size(chats / "tail.jsonl"));
    auto [road, scanned] = resync_anew(R"({"id": "u-cut", "kind": "user", "seq": 900030, "ts": "x"})");
    EXPECT_EQ(road, ctl::ResyncWrite::Appended);
    EXPECT_GE(scanned, size - 2 * WINDOW);
    EXPECT_LE(resync_anew(R"({"id": "u-next", "kind": "user", "seq": 900040, "ts": "x"})").second, 4 * WINDOW);

    // The file's first bytes edited by another program where it lies (the
    // record's checks fail): a row that edit wrote is found.
    std::string edited = slurp(chats / "tail.jsonl");
    const std::string first = edited.substr(0, edited.find('\n') + 1);
    const std::string other = ctl::serialise_row({{"id", "u-edit"}, {"kind", "user"}, {"seq", 0}, {"ts", TS}});
    ASSERT_LE(other.size(), first.size());
    edited.replace(0, first.size(), other.substr(0, other.size() - 1) + std::string(first.size() - other.size(), ' ') + "\n");
    spit(chats / "tail.jsonl", edited);
    const std::string named_edit = R"({"id": "u-edit", "kind": "user", "seq": 900050, "text": "named"})";
    whole = merged_whole(named_edit);
    EXPECT_EQ(resync_anew(named_edit).first, ctl::ResyncWrite::Rewritten);
    EXPECT_TRUE(slurp(chats / "tail.jsonl") == whole);
}

} // namespace
