// The chat store under pressure: the active chat switched from many
// threads, the streaming run's row rewritten in place, stale temporary files,
// and a writer killed at random moments.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/testing/no_active_chat.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;

using quorv_ai_agent_vyn::common::testing::slurp;

ino_t inode_of(const fs::path& p)
{
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

/// The live row of run `run` with `n` answer segments.
ctl::Row live_row(std::string_view run, int n, bool done = false)
{
    bj::array segs;
    for (int s = 0; s < n; ++s)
        segs.push_back(bj::object{{"text", "piece " + std::to_string(s) + " of the streamed answer"}});
    return {{"kind", "bubble"},
            {"run_id", run},
            {"seq", 2},
            {"bubble", bj::object{{"contentSegments", std::move(segs)}, {"isDone", done}}}};
}

std::size_t segments_of(const ctl::Row& row)
{
    return row.at("bubble").at("contentSegments").as_array().size();
}

/// Every line of the file parsed (the test fails on a broken one).
std::vector<bj::object> raw_rows(const fs::path& file)
{
    std::vector<bj::object> rows;
    std::string text = slurp(file);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        EXPECT_NE(nl, std::string::npos) << "last line without its break";
        if (nl == std::string::npos)
            break;
        rows.push_back(vc::loads(std::string_view(text).substr(pos, nl - pos)).as_object());
        pos = nl + 1;
    }
    return rows;
}

struct StoreHardening : ctl::testing::NoActiveChat {
    process_test::TempDir tmp;
    std::shared_ptr<ctl::LocalMetaStore> store = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    fs::path file = tmp.path() / "ws/.plimo/meta/chats/t1.jsonl";
};

// --- One active-chat snapshot ---------------------------------------------------------------------

TEST_F(StoreHardening, SwitchesFromTwoThreadsNeverPairOneChatWithTheOthersWorkspace)
{
    constexpr int SWITCHES = 10000;
    struct Chat {
        std::string id;
        fs::path root;
        ctl::MetaStorePtr store;
    };
    std::vector<Chat> chats;
    for (std::string id : {"chat-a", "chat-b"}) {
        fs::path root = tmp.path() / ("ws-" + id);
        fs::create_directories(root);
        chats.push_back({id, root, std::make_shared<ctl::LocalMetaStore>(root)});  // the temporary root is canonical
    }
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::atomic<long> reads{0};
    auto check = [&](const ctl::ActiveChat& active) {
        for (const Chat& c : chats)
            if (active.task_id == c.id && (active.root != c.root || (active.store && active.store != c.store)))
                ++mismatches;
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < SWITCHES; ++i) {
                const Chat& c = chats[static_cast<std::size_t>((i + w) % 2)];
                // Every other switch names no store: the root alone then clears it.
                if (i % 4 < 2)
                    ctl::set_active_task_id(c.id, c.root, c.store);
                else
                    ctl::set_active_task_id(c.id, c.root, nullptr);
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!stop.load()) {
                check(ctl::get_active_chat());
                // The store resolved for a call naming nothing belongs to the same chat.
                ctl::chat_store_detail::ChatTarget target = ctl::chat_store_detail::resolve_chat({}, {});
                const fs::path expected = (target.task_id == "chat-a" ? chats[0] : chats[1]).root / ".plimo";
                if (!target.task_id.empty() && target.store->root_path() != expected)
                    ++mismatches;
                ++reads;
            }
        });
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(reads, 0);
}

// --- The live row's upsert -------------------------------------------------------------------------

TEST_F(StoreHardening, StreamingUpsertsRewriteTheLastRowInPlaceAndTheRunEndRewritesTheFileOnce)
{
    std::string prefix;
    for (int i = 0; i < 200; ++i) {
        ctl::Row row{{"id", "u" + std::to_string(i)}, {"kind", "user"}, {"text", std::string(2000, 'q')}};
        prefix += ctl::serialise_row(ctl::append_transcript_item(row, "t1", store));
    }
    const ino_t before = inode_of(file);
    ctl::Row stored;
    for (int n = 1; n <= 40; ++n) {
        // Shrinking rows too: a poorer segment list with longer text.
        stored = ctl::upsert_transcript_item(live_row("r1", n), "t1", store);
        const std::string text = slurp(file);
        ASSERT_EQ(text.substr(0, prefix.size()), prefix);
        ASSERT_EQ(text.substr(prefix.size()), ctl::serialise_row(stored)) << n;
    }
    EXPECT_EQ(inode_of(file), before);  // no copy of the file while the run streams
    EXPECT_EQ(segments_of(stored), 40u);

    ctl::Row done = ctl::upsert_transcript_item(live_row("r1", 41, true), "t1", store);
    EXPECT_NE(inode_of(file), before);  // one durable whole-file rewrite at the end
    EXPECT_EQ(slurp(file), prefix + ctl::serialise_row(done));
}

TEST_F(StoreHardening, LiveRowFollowedByOtherRowsGrowsIntoItsPaddingAndKeepsItsPlace)
{
    ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"text", "q"}}, "t1", store);
    ctl::upsert_transcript_item(live_row("r1", 1), "t1", store);
    ctl::append_transcript_item({{"id", "u2"}, {"kind", "user"}, {"text", "sent while streaming"}}, "t1", store);

    // The first growth does not fit: the file is spliced, the row padded.
    ctl::upsert_transcript_item(live_row("r1", 2), "t1", store);
    const ino_t spliced = inode_of(file);
    // The next ones fit their line and are written in place.
    ctl::Row last;
    for (int n = 3; n <= 4; ++n)
        last = ctl::upsert_transcript_item(live_row("r1", n), "t1", store);
    EXPECT_EQ(inode_of(file), spliced);

    std::vector<bj::object> rows = raw_rows(file);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], last);
    EXPECT_EQ(rows[2].at("id"), "u2");
    ctl::Rows loaded = ctl::load_transcript("t1", store);
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(segments_of(*loaded[1]), 4u);
}

TEST(LocalMetaStoreRewriteLine, EveryShapeOfLineEndsAsTheNewLineWithTheOthersUntouched)
{
    process_test::TempDir tmp;
    ctl::LocalMetaStore store(tmp.path() / "ws");
    struct Case {
        const char* name;
        std::string before;
        std::int64_t start, end;
        std::string text;
        bool written;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"last, grows", "a\nbb\n", 2, 4, "cccccc", true, "a\ncccccc\n"},
        {"last, shrinks", "a\nbbbbbb\n", 2, 8, "c", true, "a\nc\n"},
        {"last without its break", "a\nbb", 2, 4, "ccc", true, "a\nccc\n"},
        {"last after CRLF", "a\r\nbb\r\n", 3, 5, "ccc", true, "a\r\nccc\n"},
        {"only line", "bb\n", 0, 2, "cccc", true, "cccc\n"},
        {"followed, fits", "a\nbbbb\nz\n", 2, 6, "cc", true, "a\ncc  \nz\n"},
        {"followed, exact", "a\nbbbb\nz\n", 2, 6, "cccc", true, "a\ncccc\nz\n"},
        {"followed, too long", "a\nbb\nz\n", 2, 4, "ccc", false, "a\nbb\nz\n"},
        {"followed by a torn row", "a\nbbbb\nz", 2, 6, "cc", true, "a\ncc  \nz"},
    };
    for (const Case& c : cases) {
        store.write_bytes("meta/f.jsonl", c.before);
        EXPECT_EQ(store.rewrite_line("meta/f.jsonl", c.start, c.end, c.text), c.written) << c.name;
        EXPECT_EQ(store.read_bytes("meta/f.jsonl"), c.after) << c.name;
    }
    EXPECT_THROW(store.rewrite_line("meta/f.jsonl", 3, 99, "x"), std::out_of_range);
}

// --- Durable renames and stale temporaries ----------------------------------------------------------

TEST(MetaStoreReplaceRange, KeepsTheFilesPermissionBits)
{
    process_test::TempDir tmp;
    ctl::LocalMetaStore store(tmp.path() / "ws");
    store.write_bytes("meta/f.txt", "0123456789");
    const fs::path path = tmp.path() / "ws/.plimo/meta/f.txt";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    store.replace_range("meta/f.txt", 2, 5, "ab");
    EXPECT_EQ(store.read_bytes("meta/f.txt"), "01ab56789");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(StoreHardening, CollectionRemovesOnlyItsOwnOldTemporariesInItsOwnFolders)
{
    const fs::path meta = tmp.path() / "ws/.plimo/meta";
    struct Entry {
        std::string rel;
        bool old;
        bool collected;
    };
    const std::vector<Entry> entries = {
        {"chats/.plimo-meta.ab12cd34.tmp", true, true},
        {"live-run/.plimo-meta.zz_9yy8x.tmp", true, true},
        {".plimo-meta.00000000.tmp", true, true},
        {"backups/.plimo-meta.abcdefgh.tmp", true, true},
        {"chats/.plimo-meta.young000.tmp", false, false},     // a write may still be running
        {"chats/.plimo-meta.ab12cd3.tmp", true, false},       // seven characters: not our name
        {"chats/.plimo-meta.AB12CD34.tmp", true, false},      // upper case is not in the alphabet
        {"chats/t1.jsonl.tmp", true, false},
        {"chats/.plimo-meta.ab12cd34.tmp.keep", true, false},
        {"blobs/.plimo-meta.ab12cd34.tmp", true, false},      // not a folder the store rewrites
        {"chats/sub/.plimo-meta.ab12cd34.tmp", true, false},  // not listed: one level only
    };
    const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const Entry& e : entries) {
        fs::create_directories((meta / e.rel).parent_path());
        vc::atomic_write(meta / e.rel, "x");
        if (e.old)
            fs::last_write_time(meta / e.rel, two_hours_ago);
    }
    std::vector<std::string> removed = ctl::collect_stale_temporaries(store);
    std::set<std::string> got(removed.begin(), removed.end());
    for (const Entry& e : entries) {
        EXPECT_EQ(got.contains("meta/" + e.rel), e.collected) << e.rel;
        EXPECT_EQ(fs::exists(meta / e.rel), !e.collected) << e.rel;
    }
    EXPECT_EQ(got.size(), 4u);
}

// --- Kill -9 at random moments ----------------------------------------------------------------------
//
// A child process streams live rows (growing, each run ending with a done
// row, so whole-file rewrites happen too) and appends user rows, printing
// an acknowledgement after each call returns. The parent kills it at a
// random moment and checks that every acknowledged row is readable.

constexpr const char* KILL_DIR_ENV = "PLIMO_TEST_KILL_WORKSPACE";

// Runs the disabled writer test `writer` of this binary in a child with
// `env`, waits (up to 60 s: a loaded machine starts it slowly) until its
// output holds `first`, lets it write for a random while of under
// `extra_ms` more, kills it with SIGKILL and returns all it printed.
std::string kill_writer_midway(std::string_view writer, std::map<std::string, std::string> env, std::string_view first, std::mt19937& rng,
                               unsigned extra_ms)
{
    vc::SpawnOptions o{.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                "--gtest_filter=ChatStoreKillIntegration." + std::string(writer)}};
    o.env.set = std::move(env);
    o.err = vc::Stdio::Null;
    vc::Process child = vc::Process::spawn(o);
    std::string out;
    auto drain = [&] {
        char buf[4096];
        ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return n;
    };
    auto read_until = [&](std::chrono::steady_clock::time_point deadline, bool stop_at_first) {
        while (std::chrono::steady_clock::now() < deadline && !(stop_at_first && out.find(first) != std::string::npos)) {
            pollfd p{child.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && drain() <= 0)
                break;
        }
    };
    read_until(std::chrono::steady_clock::now() + std::chrono::seconds(60), true);
    read_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % extra_ms), false);
    child.kill_group(SIGKILL);
    child.wait();
    while (drain() > 0) {
    }
    return out;
}

TEST(ChatStoreKillIntegration, DISABLED_Writer)
{
    const char* dir = std::getenv(KILL_DIR_ENV);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only inside EveryAcknowledgedRowSurvivesKillNine";
    auto store = std::make_shared<ctl::LocalMetaStore>(dir);
    const std::string round = std::getenv("PLIMO_TEST_KILL_ROUND");
    // Bounded: a writer whose parent died stops by itself.
    for (int run = 0; run < 5000 && ::getppid() != 1; ++run) {
        const std::string rid = "r" + round + "-" + std::to_string(run);
        for (int n = 1; n <= 12; ++n) {
            ctl::upsert_transcript_item(live_row(rid, n, n == 12), "t1", store);
            std::printf("L %s %d\n", rid.c_str(), n);
            if (n == 6) {
                // A resync's import mid-run: the live row's line is spliced
                // over and the imported row appended after it.
                std::string id = "zz" + rid;
                const ctl::Rows incoming{ctl::make_row({{"id", id}, {"kind", "user"}, {"seq", 5}, {"ts", "t"}})};
                (void)ctl::resync_transcript_in_tail(incoming, 65536, "t1", store);
                std::printf("U %s\n", id.c_str());
            }
            if (n % 5 == 0) {
                std::string id = "u" + rid + "-" + std::to_string(n);
                ctl::append_transcript_item({{"id", id}, {"kind", "user"}, {"text", "q"}}, "t1", store);
                std::printf("U %s\n", id.c_str());
            }
            std::fflush(stdout);
        }
    }
}

TEST(ChatStoreKillIntegration, EveryAcknowledgedRowSurvivesKillNine)
{
    process_test::TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    auto store = std::make_shared<ctl::LocalMetaStore>(ws);
    // Rows before the runs, so a whole-file rewrite copies something.
    for (int i = 0; i < 300; ++i)
        ctl::append_transcript_item({{"id", "old" + std::to_string(i)}, {"kind", "user"},
                                     {"text", std::string(3000, 'o')}},
                                    "t1", store);
    std::mt19937 rng(20261217);
    std::map<std::string, int> acked_live;  // run -> segments acknowledged
    std::set<std::string> acked_users;
    std::map<std::string, std::string> seen_times;  // "run r" or "row id" -> its stored time
    for (int round = 0; round < 50; ++round) {
        // Once it writes, it writes for a random while more, its
        // acknowledgements read as they come.
        const std::string out = kill_writer_midway(
            "DISABLED_Writer", {{KILL_DIR_ENV, ws.native()}, {"PLIMO_TEST_KILL_ROUND", std::to_string(round)}}, "\n",
            rng, 80);
        std::size_t pos = 0;
        for (std::size_t nl = out.find('\n'); nl != std::string::npos; pos = nl + 1, nl = out.find('\n', pos)) {
            std::string line = out.substr(pos, nl - pos);
            if (line.starts_with("L ")) {
                std::size_t sp = line.rfind(' ');
                acked_live[line.substr(2, sp - 2)] = std::stoi(line.substr(sp + 1));
            } else if (line.starts_with("U ")) {
                acked_users.insert(line.substr(2));
            }
        }

        // Readers merge the copies of a run a kill may leave; every row is there.
        ctl::Rows rows = ctl::items_to_bubble_turns(ctl::load_transcript("t1", store));
        std::map<std::string, std::size_t> live;
        std::set<std::string> users;
        for (const auto& row : rows) {
            if (row->at("kind") == "bubble")
                live[std::string(row->at("run_id").as_string())] = segments_of(*row);
            else
                users.insert(std::string(row->at("id").as_string()));
        }
        for (const auto& [run, n] : acked_live)
            EXPECT_GE(live[run], static_cast<std::size_t>(n)) << "round " << round << " run " << run;
        for (const auto& id : acked_users)
            EXPECT_TRUE(users.contains(id)) << "round " << round << " row " << id;

        // Every stored time stays as it was: through the kill, and through
        // what the next start does to the chat (its runs imported again, as
        // copies that bring no time of their own).
        auto times_of = [&] {
            std::map<std::string, std::string> times;
            for (const auto& row : ctl::items_to_bubble_turns(ctl::load_transcript("t1", store))) {
                const bool bubble = row->at("kind") == "bubble";
                const std::string key = (bubble ? "run " : "row ") + std::string(row->at(bubble ? "run_id" : "id").as_string());
                if (const bj::value* ts = row->if_contains("ts"); ts && ts->is_string())
                    times[key] = std::string(ts->as_string());
            }
            return times;
        };
        const std::map<std::string, std::string> before = times_of();
        for (const auto& [key, ts] : seen_times)
            EXPECT_EQ(before.count(key) ? before.at(key) : "(gone)", ts) << "round " << round << " " << key;
        ctl::Rows again;
        for (const auto& row : rows) {
            if (row->at("kind") != "bubble")
                continue;
            // As a run rebuilt from the service's events comes when they
            // say nothing of their time.
            ctl::Row copy = *row;
            copy["ts"] = "";
            copy.erase("id");
            again.push_back(ctl::make_row(std::move(copy)));
        }
        (void)ctl::resync_transcript(again, "t1", store);
        const std::map<std::string, std::string> after = times_of();
        for (const auto& [key, ts] : before)
            EXPECT_EQ(after.count(key) ? after.at(key) : "(gone)", ts) << "round " << round << " " << key;
        seen_times = after;
        if (testing::Test::HasFailure())
            break;
    }
    EXPECT_FALSE(acked_live.empty());
    // The temporaries of killed rewrites go with the next collection.
    (void)ctl::collect_stale_temporaries(store, std::chrono::seconds(0));
    for (const auto& e : fs::directory_iterator(ws / ".plimo/meta/chats"))
        EXPECT_FALSE(e.path().filename().native().ends_with(".tmp")) << e.path();
}

// --- Kill -9 while a middle row is rewritten from its place on ---------------------------------------
//
// A child grows one row in the middle of a chat of a few megabytes, each
// write past the room the last one left, so that every write copies the
// rows after it; it acknowledges each write. The parent kills it at a
// random moment: the file holds the old chat or the new one, every line
// whole, every other row once and in its place.

constexpr const char* MIDDLE_KILL_DIR_ENV = "PLIMO_TEST_MIDDLE_KILL_WORKSPACE";
constexpr int MIDDLE_KILL_WRITES = 100;
// More than the 64 KiB step by which a row before a long tail grows: the
// room a write leaves is less than a step, so the next write never fits it
// (a row that fits is rewritten in place, a path of its own kill test).
constexpr std::size_t MIDDLE_KILL_GROWTH = 70000;

ctl::Row middle_row(int n)
{
    return {{"id", "mid"}, {"kind", "user"}, {"n", n}, {"ts", "t"},
            {"text", std::string(static_cast<std::size_t>(n) * MIDDLE_KILL_GROWTH, 'm')}};
}

TEST(ChatStoreKillIntegration, DISABLED_MiddleRowWriter)
{
    const char* dir = std::getenv(MIDDLE_KILL_DIR_ENV);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only inside AMiddleRowRewriteKilledLeavesTheOldChatOrTheNew";
    auto store = std::make_shared<ctl::LocalMetaStore>(dir);
    for (int n = 1; n <= MIDDLE_KILL_WRITES && ::getppid() != 1; ++n) {
        ctl::upsert_transcript_item(middle_row(n), "t1", store);
        std::printf("M %d\n", n);
        std::fflush(stdout);
    }
}

TEST(ChatStoreKillIntegration, AMiddleRowRewriteKilledLeavesTheOldChatOrTheNew)
{
    process_test::TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    const fs::path file = ws / ".plimo/meta/chats/t1.jsonl";
    auto store = std::make_shared<ctl::LocalMetaStore>(ws);
    // 2 MB of rows on each side of the changed one.
    std::string chat;
    std::vector<std::string> ids;
    for (int i = 0; i < 1400; ++i) {
        if (i == 700) {
            chat += ctl::serialise_row(middle_row(0));
            ids.emplace_back("mid");
        }
        const std::string id = (i < 700 ? "h" : "t") + std::to_string(i);
        chat += ctl::serialise_row({{"id", id}, {"kind", "user"}, {"text", std::string(3000, 'o')}, {"ts", "t"}});
        ids.push_back(id);
    }
    std::mt19937 rng(20261230);
    int killed_mid_copy = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::create_directories(file.parent_path());
        vc::atomic_write(file, chat);
        const std::string out =
            kill_writer_midway("DISABLED_MiddleRowWriter", {{MIDDLE_KILL_DIR_ENV, ws.native()}}, "M ", rng, 120);
        int acked = 0;
        for (std::size_t at = out.find("M "); at != std::string::npos; at = out.find("M ", at + 1))
            if (out.find('\n', at) != std::string::npos)
                acked = std::max(acked, std::atoi(out.c_str() + at + 2));
        ASSERT_GT(acked, 0);

        std::vector<bj::object> rows = raw_rows(file);
        ASSERT_EQ(rows.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            ASSERT_EQ(rows[i].at("id").as_string(), ids[i]) << i;
        const auto& mid = rows[700];
        const std::int64_t n = mid.at("n").as_int64();
        // The last acknowledged write, or the one that returned before it could say so.
        EXPECT_TRUE(n == acked || n == acked + 1) << n << " after " << acked;
        EXPECT_EQ(mid.at("text").as_string().size(), static_cast<std::size_t>(n) * MIDDLE_KILL_GROWTH);
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().native().ends_with(".tmp"))
                ++killed_mid_copy;
        (void)ctl::collect_stale_temporaries(store, std::chrono::seconds(0));
        if (testing::Test::HasFailure())
            break;
    }
    // Told, not checked: where a kill lands depends on the machine.
    std::printf("kills that met a rewrite under way: %d of 20\n", killed_mid_copy);
}

} // namespace
