// What only the SSH store does: its identity, the commands it costs, the
// host's refusals, hosts without the GNU tools, and a master that is down.
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/testing/file_tree.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::SshdFixture;
using quorv_ai_agent_vyn::common::testing::SshdOptions;

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;
using quorv_ai_agent_vyn::control::testing::tree;

TEST(RemoteMetaStoreShape, RootAndIdNeedNoHost)
{
    const mcp::SshConnection alias(mcp::SshHost({.host = "box1"}));
    const struct {
        std::string given, root;
    } roots[] = {
        {"/home/dev/proj", "/home/dev/proj/.plimo"}, {"/home/dev/proj/", "/home/dev/proj/.plimo"},
        {"/home/dev/proj/.plimo", "/home/dev/proj/.plimo"}, {"", "/.plimo"},
        {"proj/./a/../b", "/proj/b/.plimo"},
    };
    for (const auto& r : roots)
        EXPECT_EQ(ctl::RemoteMetaStore(alias, r.given).root(), r.root) << r.given;

    const mcp::SshConnection explicit_host(mcp::SshHost({.host = "box1", .user = "dev", .port = 822}));
    EXPECT_EQ(ctl::RemoteMetaStore(explicit_host, "/srv/w").id(), "ssh:dev@box1:822:/srv/w/.plimo");
    EXPECT_EQ(ctl::RemoteMetaStore(alias, "/srv/w").id(), "ssh:@box1:22:/srv/w/.plimo");
    EXPECT_EQ(ctl::RemoteMetaStore(alias, "/srv/w/").id(), ctl::RemoteMetaStore(alias, "/srv/w/.plimo").id());
    EXPECT_EQ(ctl::RemoteMetaStore(alias, "/srv/w").root_path(), std::nullopt);

    // The connection trims white space at the ends of every path, so a key
    // that ends in it would name another file.
    ctl::RemoteMetaStore store(alias, "/srv/w");
    EXPECT_EQ(store.map("meta/../meta/x"), "/srv/w/.plimo/meta/x");
    EXPECT_EQ(store.map("meta/ lead"), "/srv/w/.plimo/meta/ lead");
    EXPECT_THROW((void)store.map("meta/trail "), ctl::MetaPathError);
}

class RemoteStoreIntegration : public ::testing::Test {
protected:
    explicit RemoteStoreIntegration(SshdOptions options = {}) : sshd(std::move(options)) {}

    void SetUp() override
    {
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        fs::create_directories(ws);
        store = std::make_unique<ctl::RemoteMetaStore>(conn, ws.string());
    }

    fs::path at(const std::string& rel) const { return ws / ".plimo" / rel; }
    std::size_t calls() const { return ssh_test::host_commands(sshd).size(); }

    SshdFixture sshd;
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(SshdFixture::ALIAS)})};
    fs::path ws = sshd.dir() / "ws";
    std::unique_ptr<ctl::RemoteMetaStore> store;
};

TEST_F(RemoteStoreIntegration, EachOperationCostsOneCommandAndWritesAFixedFew)
{
    spit(at("meta/chats/a.jsonl"), "a\n");
    spit(at("meta/chats/b.jsonl"), "b\n");
    spit(at("meta/big.jsonl"), std::string(static_cast<std::size_t>(ctl::REMOTE_LINE_CHUNK), '\n'));
    const struct {
        std::string what;
        std::function<void()> call;
        std::size_t ssh, sftp;
    } cases[] = {
        {"exists", [&] { (void)store->exists("meta/chats/a.jsonl"); }, 1, 0},
        {"stat", [&] { (void)store->stat("meta/chats/a.jsonl"); }, 1, 0},
        {"stat missing", [&] { (void)store->stat("meta/chats/none"); }, 1, 0},
        {"read_head", [&] { (void)store->read_head("meta/chats/a.jsonl", 1); }, 1, 0},
        {"read_tail", [&] { (void)store->read_tail("meta/chats/a.jsonl", 1); }, 1, 0},
        {"read_range", [&] { (void)store->read_range("meta/chats/a.jsonl", 0, 1); }, 1, 0},
        {"empty read_range", [&] { (void)store->read_range("meta/chats/a.jsonl", 1, 1); }, 0, 0},
        {"read_head_many",
         [&] { (void)store->read_head_many({"meta/chats/a.jsonl", "meta/chats/b.jsonl", "meta/none"}); }, 1, 0},
        {"listdir", [&] { (void)store->listdir("meta/chats"); }, 1, 0},
        {"list_stat", [&] { (void)store->list_stat("meta/chats"); }, 1, 0},
        {"read_bytes", [&] { (void)store->read_bytes("meta/chats/a.jsonl"); }, 1, 0},
        {"stat_file", [&] { (void)store->stat_file("meta/chats/a.jsonl"); }, 1, 0},
        {"stat_and_tail", [&] { (void)store->stat_and_tail("meta/chats/a.jsonl", 1); }, 1, 0},
        {"stat_and_small_file", [&] { (void)store->stat_and_small_file("meta/chats/a.jsonl", 16); }, 1, 0},
        {"append", [&] { store->write_bytes("meta/chats/a.jsonl", "c\n", ctl::WriteMode::Append); }, 1, 0},  // folder made in the same command
        {"replace", [&] { store->write_bytes("meta/chats/b.jsonl", "d\n"); }, 1, 0},  // bytes on standard input
        {"replace_range", [&] { store->replace_range("meta/chats/b.jsonl", 0, 1, "e"); }, 1, 0},
        {"replace_range_if", [&] { EXPECT_EQ(store->replace_range_if("meta/chats/b.jsonl", 0, "e", 2, "f"), 2); }, 1, 0},
        {"append_line", [&] { store->append_line("meta/chats/b.jsonl", "g\n"); }, 1, 0},
        {"remove", [&] { store->remove("meta/chats/b.jsonl"); }, 1, 0},
        // A file of exactly one chunk: a full chunk, then an empty read.
        {"iter_lines", [&] {
             auto reader = store->iter_lines("meta/big.jsonl");
             ctl::MetaLine line;
             EXPECT_FALSE(reader->next(line));
         }, 2, 0},
        {"empty iter_lines", [&] {
             auto reader = store->iter_lines("meta/big.jsonl", {.start_byte = 5, .end_byte = 5});
             ctl::MetaLine line;
             EXPECT_FALSE(reader->next(line));
         }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t ssh = ssh_test::host_command_count(sshd, "ssh");
        const std::size_t sftp = ssh_test::host_command_count(sshd, "sftp");
        c.call();
        EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh") - ssh, c.ssh);
        EXPECT_EQ(ssh_test::host_command_count(sshd, "sftp") - sftp, c.sftp);
    }
    EXPECT_EQ(slurp(at("meta/chats/a.jsonl")), "a\nc\n");
}

TEST_F(RemoteStoreIntegration, TheListingBringsTheWantedHeadsInOneCommand)
{
    const fs::path dir = at("meta/chats");
    const std::int64_t max = 64;
    const std::map<std::string, std::string> files{
        {"plain.jsonl", "one\n"},
        {" blank .jsonl", "two\n"},
        {"it's \"q\" $(x) `y` a|b.jsonl", "three\n"},
        {"new\nline.jsonl", "four\n"},
        {"-dash.jsonl", "five\n"},
        {".hidden.jsonl", "six\n"},
        {"big.jsonl", std::string(200, 'x') + "\n"},
        {"empty.jsonl", ""},
        {"draft:new.jsonl", "draft\n"},
        {"cached.jsonl", "cached\n"},
        {"notes.txt", "other\n"},
        {"plain.subagents.jsonl", "side\n"},
        {"plain.legacy-backup.1.jsonl", "backup\n"},
    };
    for (const auto& [name, body] : files)
        spit(dir / name, body);
    fs::create_directories(dir / "folder.jsonl");
    const ctl::HeadsWanted want{.suffix = ".jsonl",
                                .skip_prefix = "draft:",
                                .skip_names = {"cached.jsonl", "a/b"},
                                .max_bytes = max,
                                .skip_suffixes = {".subagents.jsonl"},
                                .skip_infixes = {".legacy-backup."}};

    const std::size_t before = calls();
    const ctl::ListingWithHeads got = store->list_stat_with_heads("meta/chats", want);
    EXPECT_EQ(calls() - before, 1u);
    EXPECT_EQ(got.stats, store->list_stat("meta/chats"));
    std::map<std::string, std::string> expected;
    for (const std::string name : {"plain.jsonl", " blank .jsonl", "it's \"q\" $(x) `y` a|b.jsonl", "new\nline.jsonl",
                                   "-dash.jsonl", ".hidden.jsonl", "big.jsonl"})
        expected[name] = files.at(name).substr(0, static_cast<std::size_t>(max));
    EXPECT_EQ(got.heads, expected);

    // Nothing wanted in the folder, or no folder: the listing alone.
    const ctl::HeadsWanted none{.suffix = ".none", .skip_prefix = {}, .skip_names = {}, .max_bytes = max};
    EXPECT_EQ(store->list_stat_with_heads("meta/chats", none).heads.size(), 0u);
    const ctl::ListingWithHeads missing = store->list_stat_with_heads("meta/none", want);
    EXPECT_TRUE(missing.stats.empty());
    EXPECT_TRUE(missing.heads.empty());
}

// What one read learned serves the next reads of the file for a moment,
// inside a read scope: the run of reads a paint makes costs one command,
// and says what the host holds. Outside one every read asks the host.
TEST_F(RemoteStoreIntegration, AReadTeachesTheNextReadsOfTheFileForAMomentInsideAReadScope)
{
    const std::string body = "{\"kind\": \"user\"}\n{\"kind\": \"bubble\"}\n";
    spit(at("meta/chats/a.jsonl"), body);
    spit(at("meta/chats/b.jsonl"), std::string(300, 'x') + "\n");
    spit(at("meta/prefs.json"), "{}");
    const ctl::HeadsWanted want{.suffix = ".jsonl", .skip_prefix = {}, .skip_names = {}, .max_bytes = 256};
    const struct {
        std::string what;
        std::function<void()> learn;
        std::size_t learn_calls;
    } teachers[] = {
        {"a whole window", [&] { EXPECT_EQ(store->read_range("meta/chats/a.jsonl", 0, 4194304), body); }, 1},
        {"a listing with heads",
         [&] { EXPECT_EQ(store->list_stat_with_heads("meta/chats", want).heads.at("a.jsonl"), body); }, 1},
    };
    for (const auto& t : teachers) {
        SCOPED_TRACE(t.what);
        store->set_read_fresh(std::chrono::minutes(10)); // starts afresh
        std::size_t before = calls();
        t.learn();
        EXPECT_EQ(calls() - before, t.learn_calls);
        // Outside a scope: the host answers.
        before = calls();
        EXPECT_EQ(store->read_tail("meta/chats/a.jsonl", 19), body.substr(body.size() - 19));
        EXPECT_EQ(calls() - before, 1u);
        const ctl::MetaReadScope scope;
        before = calls();
        EXPECT_TRUE(store->exists("meta/chats/a.jsonl"));
        EXPECT_EQ(store->read_tail("meta/chats/a.jsonl", 19), body.substr(body.size() - 19));
        EXPECT_EQ(store->read_head("meta/chats/a.jsonl", 5), body.substr(0, 5));
        EXPECT_EQ(store->read_range("meta/chats/a.jsonl", 3, 9), body.substr(3, 6));
        EXPECT_EQ(store->read_range("meta/chats/a.jsonl", 100, 200), "");
        EXPECT_EQ(store->read_bytes("meta/chats/a.jsonl"), body);
        auto reader = store->iter_lines("meta/chats/a.jsonl");
        ctl::MetaLine line;
        ASSERT_TRUE(reader->next(line));
        EXPECT_EQ(line.bytes, "{\"kind\": \"user\"}");
        EXPECT_EQ(line.end, 17);
        EXPECT_EQ(calls() - before, 0u);
    }
    // The listing's stat is the one stat() gives, and serves it.
    const ctl::MetaReadScope scope;
    store->set_read_fresh(std::chrono::minutes(10));
    const auto listed = store->list_stat_with_heads("meta/chats", want);
    std::size_t before = calls();
    EXPECT_EQ(store->stat("meta/chats/b.jsonl"), listed.stats.at("b.jsonl"));
    EXPECT_EQ(calls() - before, 0u);
    // A head cut short is not the file: its tail is asked for.
    EXPECT_EQ(store->read_tail("meta/chats/b.jsonl", 2), "x\n");
    EXPECT_EQ(calls() - before, 1u);
    // A file read whole and stated: its stat_file needs no command either.
    store->set_read_fresh(std::chrono::minutes(10));
    (void)store->stat("meta/chats/a.jsonl");
    (void)store->read_range("meta/chats/a.jsonl", 0, 4194304);
    before = calls();
    EXPECT_EQ(store->stat_file("meta/chats/a.jsonl"), store->stat("meta/chats/a.jsonl"));
    EXPECT_EQ(store->stat_and_tail("meta/chats/a.jsonl", 5)->second, body.substr(body.size() - 5));
    EXPECT_EQ(calls() - before, 0u);
    // A small file read whole, twice: one command.
    before = calls();
    EXPECT_EQ(store->read_bytes("meta/prefs.json"), "{}");
    EXPECT_EQ(store->read_bytes("meta/prefs.json"), "{}");
    EXPECT_EQ(calls() - before, 1u);

    // Without a moment every read asks the host, and sees another machine's
    // change at once.
    store->set_read_fresh(std::chrono::milliseconds(0));
    (void)store->read_range("meta/chats/a.jsonl", 0, 4194304);
    spit(at("meta/chats/a.jsonl"), "changed\n");
    before = calls();
    EXPECT_EQ(store->read_tail("meta/chats/a.jsonl", 100), "changed\n");
    EXPECT_EQ(store->stat("meta/chats/a.jsonl")->size, 8);
    EXPECT_EQ(calls() - before, 2u);

    // With one, another machine's change shows once the moment is over.
    store->set_read_fresh(std::chrono::milliseconds(300));
    (void)store->read_range("meta/chats/a.jsonl", 0, 4194304);
    spit(at("meta/chats/a.jsonl"), "changed again\n");
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        seen = store->read_tail("meta/chats/a.jsonl", 100) == "changed again\n";
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
}

// The file's stat, and its stat with its tail, in one command each, as
// exists(), stat() and read_tail() one after another give them.
TEST_F(RemoteStoreIntegration, AFilesStatAndTailComeInOneCommandAsTheSingleReadsGiveThem)
{
    spit(at("meta/chats/a.jsonl"), "one\ntwo\n");
    spit(at("meta/chats/empty.jsonl"), "");
    fs::create_directories(at("meta/chats/dir.jsonl"));
    fs::create_symlink(at("meta/chats/a.jsonl"), at("meta/chats/link.jsonl"));
    fs::create_symlink(at("meta/chats/none"), at("meta/chats/dangling.jsonl"));
    for (const std::string name : {"a.jsonl", "empty.jsonl", "dir.jsonl", "link.jsonl", "dangling.jsonl", "none"}) {
        SCOPED_TRACE(name);
        const std::string rel = "meta/chats/" + name;
        const bool regular = store->exists(rel);
        const std::optional<ctl::StatPair> expected = regular ? store->stat(rel) : std::nullopt;
        std::size_t before = calls();
        EXPECT_EQ(store->stat_file(rel), expected);
        const auto both = store->stat_and_tail(rel, 4);
        EXPECT_EQ(calls() - before, 2u);
        ASSERT_EQ(both.has_value(), expected.has_value());
        if (both) {
            EXPECT_EQ(both->first, *expected);
            EXPECT_EQ(both->second, store->read_tail(rel, 4));
        }
    }
}

// A file's stat and, when it is small, the file itself come in one command
// as stat_file and read_bytes give them; the reads of a paint then take
// the file from what that command learned, with no command of their own.
TEST_F(RemoteStoreIntegration, AFilesStatAndASmallFileComeInOneCommandAndServeThePaintsReads)
{
    spit(at("meta/chats/a.jsonl"), "one\ntwo\n");
    spit(at("meta/chats/empty.jsonl"), "");
    spit(at("meta/chats/long.jsonl"), std::string(64, 'x') + "\n");
    fs::create_directories(at("meta/chats/dir.jsonl"));
    fs::create_symlink(at("meta/chats/a.jsonl"), at("meta/chats/link.jsonl"));
    fs::create_symlink(at("meta/chats/none"), at("meta/chats/dangling.jsonl"));
    for (const std::string name :
         {"a.jsonl", "empty.jsonl", "long.jsonl", "dir.jsonl", "link.jsonl", "dangling.jsonl", "none"}) {
        SCOPED_TRACE(name);
        const std::string rel = "meta/chats/" + name;
        const std::optional<ctl::StatPair> expected = store->stat_file(rel);
        std::size_t before = calls();
        const auto both = store->stat_and_small_file(rel, 16);
        EXPECT_EQ(calls() - before, 1u);
        ASSERT_EQ(both.has_value(), expected.has_value());
        if (!both) continue;
        EXPECT_EQ(both->first, *expected);
        const bool small = expected->size <= 16;
        EXPECT_EQ(both->second.has_value(), small);
        if (both->second) EXPECT_EQ(*both->second, store->read_bytes(rel));
        // Inside a paint's scope the stat and a small file's bytes are
        // served from what the command learned; a long file is read.
        store->set_read_fresh(std::chrono::minutes(1));
        (void)store->stat_and_small_file(rel, 16);
        before = calls();
        {
            const ctl::MetaReadScope scope;
            EXPECT_EQ(store->stat(rel), expected);
            const auto again = store->stat_and_small_file(rel, 16);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->second, both->second);
            EXPECT_EQ(store->read_range(rel, 0, expected->size), slurp(at(rel)));
        }
        EXPECT_EQ(calls() - before, small ? 0u : 1u);
        store->set_read_fresh(ctl::REMOTE_READ_FRESH);
    }
    // A write in between: the next paint asks the host again.
    (void)store->stat_and_small_file("meta/chats/a.jsonl", 16);
    store->append_line("meta/chats/a.jsonl", "three\n");
    const std::size_t before = calls();
    {
        const ctl::MetaReadScope scope;
        const auto after = store->stat_and_small_file("meta/chats/a.jsonl", 16);
        ASSERT_TRUE(after && after->second);
        EXPECT_EQ(*after->second, "one\ntwo\nthree\n");
    }
    EXPECT_EQ(calls() - before, 1u);
}

// One command reads a start's files; inside a read scope each read then
// gives what a read of its own would have given (a missing file not
// found, a directory, a link, a dangling link, a file too big for the
// bound, bytes that hold the record marks' own characters), without a
// command where the prefetch knew the answer.
TEST_F(RemoteStoreIntegration, APrefetchAnswersEachReadAsItsOwnCommandWould)
{
    spit(at("meta/chats/a.jsonl"), "one\ntwo\n");
    spit(at("meta/chats/empty.jsonl"), "");
    spit(at("meta/chats/long.jsonl"), std::string(64, 'x') + "\n");
    spit(at("meta/chats/marks.json"), std::string("A\nN\nG 1 2\n\n\0F\n", 14));
    spit(at("meta/chats/no-end"), "last line without its break");
    fs::create_directories(at("meta/chats/dir.jsonl"));
    fs::create_symlink(at("meta/chats/a.jsonl"), at("meta/chats/link.jsonl"));
    fs::create_symlink(at("meta/chats/none"), at("meta/chats/dangling.jsonl"));
    const std::vector<std::string> names = {"a.jsonl", "empty.jsonl", "long.jsonl", "marks.json", "no-end",
                                            "dir.jsonl", "link.jsonl", "dangling.jsonl", "none", "with space"};
    struct Seen {
        bool exists = false;
        std::optional<ctl::StatPair> stat;
        std::string bytes;  // "<missing>" when read_bytes gave not-found
        std::string error;  // what else read_bytes threw
    };
    auto look = [&](const std::string& rel) {
        Seen seen;
        seen.exists = store->exists(rel);
        seen.stat = store->stat(rel);
        try {
            seen.bytes = store->read_bytes(rel);
        } catch (const std::exception& e) {
            if (ctl::is_meta_not_found(e)) seen.bytes = "<missing>";
            else seen.error = "failed";
        }
        return seen;
    };
    std::map<std::string, Seen> expected;
    for (const auto& name : names) expected[name] = look("meta/chats/" + name);

    store->set_read_fresh(std::chrono::minutes(1));
    std::vector<std::string> rels;
    for (const auto& name : names) rels.push_back("meta/chats/" + name);
    std::size_t before = calls();
    store->prefetch(rels, 32);
    EXPECT_EQ(calls() - before, 1u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string rel = "meta/chats/" + name;
        before = calls();
        Seen seen;
        {
            const ctl::MetaReadScope scope;
            seen = look(rel);
        }
        EXPECT_EQ(seen.exists, expected[name].exists);
        EXPECT_EQ(seen.stat, expected[name].stat);
        EXPECT_EQ(seen.bytes, expected[name].bytes);
        EXPECT_EQ(seen.error, expected[name].error);
        // Served whole: a small regular file and a path with nothing there.
        const bool whole = name == "a.jsonl" || name == "empty.jsonl" || name == "marks.json" || name == "no-end"
                           || name == "link.jsonl" || name == "none" || name == "with space";
        if (whole) EXPECT_EQ(calls() - before, 0u);
    }
    // Outside a scope, and after a write of the path, the host is asked.
    before = calls();
    EXPECT_EQ(store->read_bytes("meta/chats/a.jsonl"), "one\ntwo\n");
    EXPECT_EQ(calls() - before, 1u);
    store->prefetch({"meta/chats/a.jsonl", "meta/chats/none"}, 32);
    store->append_line("meta/chats/a.jsonl", "three");
    store->write_bytes("meta/chats/none", "now here");
    before = calls();
    {
        const ctl::MetaReadScope scope;
        EXPECT_EQ(store->read_bytes("meta/chats/a.jsonl"), "one\ntwo\nthree");
        EXPECT_EQ(store->read_bytes("meta/chats/none"), "now here");
    }
    EXPECT_EQ(calls() - before, 2u);
    store->set_read_fresh(ctl::REMOTE_READ_FRESH);
}

// Every write of a path through the store forgets what reads learned of
// it: the reads after it give what the host holds, whichever way it wrote.
TEST_F(RemoteStoreIntegration, EveryWriteOfAPathForgetsWhatReadsLearnedOfIt)
{
    const std::string rel = "meta/chats/a.jsonl";
    const std::string start = "one\ntwo\n";
    const struct {
        std::string what;
        std::function<void()> write;
    } writes[] = {
        {"append", [&] { store->write_bytes(rel, "three\n", ctl::WriteMode::Append); }},
        {"replace", [&] { store->write_bytes(rel, "other\n"); }},
        {"replace_range", [&] { store->replace_range(rel, 0, 3, "ONE"); }},
        {"replace_range_if", [&] { EXPECT_EQ(store->replace_range_if(rel, 0, "one", 8, "1"), 6); }},
        {"refused replace_range_if", [&] {
             // Changed on the host since it was read: the check refuses, and
             // the next read is the host's.
             spit(at(rel), "ten\ntwo\n");
             EXPECT_EQ(store->replace_range_if(rel, 0, "one", 8, "1"), std::nullopt);
         }},
        {"append_line", [&] { store->append_line(rel, "three"); }},
        {"write_group", [&] {
             const auto outcome = store->write_group({ctl::MetaWrite{.kind = ctl::MetaWrite::Kind::AppendLine,
                                                                     .rel = rel,
                                                                     .data = "three\n"},
                                                      ctl::MetaWrite{.kind = ctl::MetaWrite::Kind::Replace,
                                                                     .rel = "meta/chats/b.jsonl",
                                                                     .data = "b\n"}});
             EXPECT_EQ(outcome.done, 2u);
         }},
        {"remove", [&] { store->remove(rel); }},
    };
    store->set_read_fresh(std::chrono::minutes(10));
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        spit(at(rel), start);
        spit(at("meta/chats/b.jsonl"), "a\n");
        store->set_read_fresh(std::chrono::minutes(10)); // what was known of the files set up goes
        ASSERT_EQ(store->read_range(rel, 0, 4194304), start);
        ASSERT_EQ(store->read_bytes("meta/chats/b.jsonl"), "a\n");
        ASSERT_TRUE(store->stat(rel));
        ASSERT_TRUE(store->exists(rel));
        w.write();
        const ctl::MetaReadScope scope;
        std::error_code ec;
        if (!fs::exists(at(rel), ec)) {
            EXPECT_FALSE(store->exists(rel));
            EXPECT_EQ(store->stat(rel), std::nullopt);
            continue;
        }
        const std::string now = slurp(at(rel));
        EXPECT_EQ(store->read_tail(rel, 100), now);
        EXPECT_EQ(store->read_range(rel, 0, 4194304), now);
        EXPECT_EQ(store->stat(rel)->size, static_cast<std::int64_t>(now.size()));
        EXPECT_EQ(store->read_bytes("meta/chats/b.jsonl"), slurp(at("meta/chats/b.jsonl")));
    }
}

TEST_F(RemoteStoreIntegration, WritesTheHostRefusesFailWithItsWordsAndLeaveNothingBehind)
{
    fs::create_directories(at("meta/chats/t.jsonl/inner"));
    try {
        store->write_bytes("meta/chats/t.jsonl", "x\n");
        FAIL() << "replaced a directory";
    } catch (const ctl::MetaWriteError& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
    try {
        store->write_bytes("meta/chats/t.jsonl", "x\n", ctl::WriteMode::Append);
        FAIL() << "appended to a directory";
    } catch (const ctl::MetaWriteError& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tree(at("meta/chats")), (std::map<std::string, std::string>{{"t.jsonl", "/"}, {"t.jsonl/inner", "/"}}));
}

TEST_F(RemoteStoreIntegration, ARangeIsSplicedOnTheHostKeepingTheModeOrRefusedWithoutAChange)
{
    const struct {
        std::int64_t start, end;
        std::string replacement, after;
    } cases[] = {
        {2, 5, "ab", "01ab56789"},       // shorter
        {0, 0, "<", "<0123456789"},      // at the start, nothing replaced
        {8, 10, "", "01234567"},         // the end cut off
        {10, 10, std::string("\n\0x", 3), std::string("0123456789\n\0x", 13)},  // appended, bytes kept
        {3, 4, std::string(70000, 'z'), "012" + std::string(70000, 'z') + "456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.substr(0, 12));
        spit(at("meta/chats/r.jsonl"), "0123456789");
        ::chmod(at("meta/chats/r.jsonl").c_str(), 0640);
        store->replace_range("meta/chats/r.jsonl", c.start, c.end, c.replacement);
        EXPECT_EQ(slurp(at("meta/chats/r.jsonl")), c.after);
        EXPECT_EQ(fs::status(at("meta/chats/r.jsonl")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    spit(at("meta/chats/r.jsonl"), "0123456789");
    const auto before = tree(ws);
    EXPECT_THROW(store->replace_range("meta/chats/r.jsonl", 5, 11, "x"), std::out_of_range);
    EXPECT_THROW(store->replace_range("meta/chats/r.jsonl", 5, 4, "x"), std::out_of_range);
    try {
        store->replace_range("meta/chats/none.jsonl", 0, 0, "x");
        FAIL() << "spliced a missing file";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(ctl::is_meta_not_found(e)) << e.what();
    }
    EXPECT_EQ(tree(ws), before);  // no change and no temporary left
}

TEST_F(RemoteStoreIntegration, WithTheMasterDownEveryOperationRaisesAndNothingChanges)
{
    spit(at("meta/chats/a.jsonl"), "a\n");
    const auto before = tree(ws);
    sshd.stop_master(conn.host_cfg().control_socket());

    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"exists", [&] { (void)store->exists("meta/chats/a.jsonl"); }},
        {"read_bytes", [&] { (void)store->read_bytes("meta/chats/a.jsonl"); }},
        {"replace", [&] { store->write_bytes("meta/chats/a.jsonl", "x"); }},
        {"append", [&] { store->write_bytes("meta/chats/a.jsonl", "x", ctl::WriteMode::Append); }},
        {"create", [&] { store->write_bytes("meta/new/b.jsonl", "x"); }},
        {"stat", [&] { (void)store->stat("meta/chats/a.jsonl"); }},
        {"read_head", [&] { (void)store->read_head("meta/chats/a.jsonl", 4); }},
        {"read_tail", [&] { (void)store->read_tail("meta/chats/a.jsonl", 4); }},
        {"read_range", [&] { (void)store->read_range("meta/chats/a.jsonl", 0, 4); }},
        {"read_head_many", [&] { (void)store->read_head_many({"meta/chats/a.jsonl"}); }},
        {"iter_lines", [&] {
             auto reader = store->iter_lines("meta/chats/a.jsonl");
             ctl::MetaLine line;
             (void)reader->next(line);
         }},
        {"listdir", [&] { (void)store->listdir("meta/chats"); }},
        {"list_stat", [&] { (void)store->list_stat("meta/chats"); }},
        {"remove", [&] { store->remove("meta/chats/a.jsonl"); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        EXPECT_THROW(call(), mcp::SshNotConnectedError);
    }
    EXPECT_EQ(tree(ws), before);
}

TEST_F(RemoteStoreIntegration, ConcurrentAppendsThroughOneStoreKeepEveryRowWhole)
{
    constexpr int THREADS = 4;
    constexpr int ROWS = 3;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([&, t] {
            for (int r = 0; r < ROWS; ++r)
                store->write_bytes("meta/chats/t.jsonl", "{\"t\": " + std::to_string(t) + ", \"r\": " + std::to_string(r) + "}\n",
                                   ctl::WriteMode::Append);
        });
    for (auto& w : writers)
        w.join();
    std::map<std::string, int> seen;
    auto reader = store->iter_lines("meta/chats/t.jsonl");
    ctl::MetaLine line;
    for (int guard = 0; guard < 1000 && reader->next(line); ++guard)
        ++seen[line.bytes];
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(THREADS * ROWS));
    for (int t = 0; t < THREADS; ++t)
        for (int r = 0; r < ROWS; ++r)
            EXPECT_EQ(seen["{\"t\": " + std::to_string(t) + ", \"r\": " + std::to_string(r) + "}"], 1);
}

TEST_F(RemoteStoreIntegration, HeadsOfABatchMapAFileTheHostCannotReadToNothing)
{
    spit(at("meta/a|b.jsonl"), "ab");
    spit(at("meta/c.jsonl"), "c");
    fs::create_directories(at("meta/dir.jsonl"));
    const std::size_t before = calls();
    EXPECT_EQ(store->read_head_many({"meta/a|b.jsonl", "meta/c.jsonl", "meta/none.jsonl", "meta/dir.jsonl"}),
              (std::map<std::string, std::string>{
                  {"meta/a|b.jsonl", "ab"}, {"meta/c.jsonl", "c"}, {"meta/none.jsonl", ""}, {"meta/dir.jsonl", ""}}));
    EXPECT_EQ(calls(), before + 1);
}

TEST_F(RemoteStoreIntegration, LineWindowsCountTheNewlineOfTheirLastLine)
{
    spit(at("meta/t"), "ab\ncd\n");
    spit(at("meta/crlf"), "x\r\ny\n");
    const auto lines = [&](const std::string& rel, ctl::IterLinesOptions opts) {
        std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> got;
        auto reader = store->iter_lines(rel, opts);
        ctl::MetaLine line;
        for (int guard = 0; guard < 100 && reader->next(line); ++guard)
            got.emplace_back(line.start, line.bytes, line.end);
        return got;
    };
    using Triples = std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>;
    EXPECT_EQ(lines("meta/t", {.end_byte = 3}), (Triples{{0, "ab", 3}}));
    // The end counts the line and one newline byte: a "\r" taken off is not counted.
    EXPECT_EQ(lines("meta/crlf", {}), (Triples{{0, "x", 2}, {3, "y", 5}}));
}

TEST_F(RemoteStoreIntegration, AFailedTransportReadsAsNotFoundWithTheFailureAsItsCause)
{
    spit(at("meta/a"), "a");
    const char* saved = std::getenv("PATH");
    const std::string path = saved == nullptr ? "" : saved;
    ::setenv("PATH", (sshd.dir() / "no programs here").c_str(), 1);  // ssh cannot start
    bool nested_ssh_error = false;
    try {
        (void)store->read_head("meta/a", 1);
    } catch (const std::exception& e) {
        EXPECT_TRUE(ctl::is_meta_not_found(e)) << e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (const mcp::SshError& cause) {
            nested_ssh_error = std::string(cause.what()).starts_with("ssh failed");
        }
    }
    EXPECT_TRUE(nested_ssh_error);
    EXPECT_EQ(store->stat("meta/a"), std::nullopt);
    EXPECT_FALSE(store->exists("meta/a"));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(store->read_head("meta/a", 1), "a");
}

// A host whose "mv" fails without a word and whose "stat" has only the BSD
// form.
fs::path make_shims()
{
    std::string dir = (fs::temp_directory_path() / "plimo-shims-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    const auto shim = [&](const std::string& name, const std::string& body) {
        spit(fs::path(dir) / name, "#!/bin/sh\n" + body);
        fs::permissions(fs::path(dir) / name, fs::perms::owner_all);
    };
    shim("mv", "exit 1\n");
    shim("stat",
         "[ \"$1\" = -L ] && shift\n"
         "[ \"$1\" = -f ] || { echo 'stat: illegal option' >&2; exit 1; }\n"
         "shift 2; [ \"$1\" = -- ] && shift\n"
         "exec /usr/bin/stat -L -c '%s %Y' \"$1\"\n");
    return dir;
}

/// Owns the shim directory; a base of the fixture so that it exists before
/// the server, which takes the directory when it starts.
struct ShimDir {
    fs::path dir = make_shims();
    ShimDir() = default;
    ShimDir(const ShimDir&) = delete;
    ShimDir& operator=(const ShimDir&) = delete;
    ~ShimDir()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

class ShimmedHostIntegration : private ShimDir, public RemoteStoreIntegration {
protected:
    ShimmedHostIntegration() : RemoteStoreIntegration(SshdOptions{.remote_path_prefix = ShimDir::dir}) {}
};

TEST_F(ShimmedHostIntegration, ASilentlyFailedRenameKeepsTheTargetAndRemovesTheTemporary)
{
    spit(at("meta/chats/t.jsonl"), "old\n");
    try {
        store->write_bytes("meta/chats/t.jsonl", "new\n");
        FAIL() << "replaced";
    } catch (const ctl::MetaWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "replace " + at("meta/chats/t.jsonl").string() + ": mv failed");
    }
    EXPECT_EQ(tree(at("meta/chats")), (std::map<std::string, std::string>{{"t.jsonl", "old\n"}}));
}

TEST_F(ShimmedHostIntegration, StatsOfAHostWithoutGnuStatHaveWholeSecondsAndSizes)
{
    spit(at("meta/chats/a.jsonl"), "0123456789");
    const timespec times[2] = {{1'700'000'000, 900'000'000}, {1'700'000'000, 900'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("meta/chats/a.jsonl").c_str(), times, 0), 0);
    const ctl::StatPair expected{.mtime_ns = 1'700'000'000LL * 1'000'000'000, .size = 10};
    EXPECT_EQ(store->stat("meta/chats/a.jsonl"), expected);
    EXPECT_EQ(store->list_stat("meta/chats"), (std::map<std::string, ctl::StatPair>{{"a.jsonl", expected}}));
    EXPECT_EQ(store->stat("meta/chats/none"), std::nullopt);
    // Heads cannot be framed without GNU stat: the listing comes alone.
    const ctl::ListingWithHeads listed = store->list_stat_with_heads(
        "meta/chats", {.suffix = ".jsonl", .skip_prefix = {}, .skip_names = {}, .max_bytes = 100});
    EXPECT_EQ(listed.stats, (std::map<std::string, ctl::StatPair>{{"a.jsonl", expected}}));
    EXPECT_TRUE(listed.heads.empty());
}

/// Owns a directory with a stat that logs each run (stat.log beside it)
/// before it runs the real one.
struct CountingStatDir {
    process_test::TempDir tmp;
    fs::path dir = tmp.write("stat", "#!/bin/sh\necho run >> \"${0%/*}/stat.log\"\nexec /usr/bin/stat \"$@\"\n",
                             fs::perms::owner_all)
                       .parent_path();
    [[nodiscard]] std::size_t runs() const
    {
        std::error_code ec;
        if (!fs::exists(dir / "stat.log", ec))
            return 0;
        const std::string log = slurp(dir / "stat.log");
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }
};

class CountingStatIntegration : protected CountingStatDir, public RemoteStoreIntegration {
protected:
    CountingStatIntegration() : RemoteStoreIntegration(SshdOptions{.remote_path_prefix = CountingStatDir::dir}) {}
};

TEST_F(CountingStatIntegration, ADirectoryIsStatedByOneStatWhateverItHolds)
{
    const fs::path dir = at("meta/chats");
    std::map<std::string, ctl::StatPair> expected;
    const auto own = [](const fs::path& path) {
        struct ::stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return ctl::StatPair{.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, .size = st.st_size};
    };
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i)
        names.push_back("chat-" + std::to_string(i) + ".jsonl");
    for (std::string odd : {"a|b", "new\nline", "-dash", "--", " blank ", ".hidden", "..two dots", "it's \"q\" $(x)", "*"})
        names.push_back(odd);
    for (const std::string& name : names) {
        spit(dir / name, name);
        expected[name] = own(dir / name);
    }
    fs::create_directories(dir / "sub dir");
    fs::create_symlink("a|b", dir / "link");
    expected["link"] = own(dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_symlink("sub dir", dir / "link to dir");

    const std::size_t before = runs();
    EXPECT_EQ(store->list_stat("meta/chats"), expected);
    EXPECT_LE(runs() - before, 2u) << "one probe, one stat for all";
    EXPECT_EQ(store->list_stat("meta/none"), (std::map<std::string, ctl::StatPair>{}));
    fs::create_directories(at("meta/empty"));
    EXPECT_EQ(store->list_stat("meta/empty"), (std::map<std::string, ctl::StatPair>{}));
}

/// A host where another writer appends a row to a file right after each
/// stat of it: the moment between a stat and the read that follows it.
struct AppendAfterStatDir {
    process_test::TempDir tmp;
    fs::path dir = tmp.write("stat",
                             "#!/bin/sh\n/usr/bin/stat \"$@\"; rc=$?\n"
                             "for f; do :; done\n[ -f \"$f\" ] && printf 'late row\\n' >> \"$f\"\nexit $rc\n",
                             fs::perms::owner_all)
                       .parent_path();
};

class AppendAfterStatIntegration : protected AppendAfterStatDir, public RemoteStoreIntegration {
protected:
    AppendAfterStatIntegration() : RemoteStoreIntegration(SshdOptions{.remote_path_prefix = AppendAfterStatDir::dir})
    {
    }
};

// The tail read with a stat ends where that stat says the file ends, so a
// writer that splices at the stat's offsets finds there the bytes it read,
// however much another writer appended after the stat.
TEST_F(AppendAfterStatIntegration, AStatsTailEndsWhereTheStatSaysTheFileEnds)
{
    const std::string body = "one\ntwo\nthree\n";
    const struct {
        std::int64_t max_bytes;
        std::string tail;
    } cases[] = {{4, "ree\n"}, {14, body}, {100, body}, {0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_bytes);
        spit(at("meta/chats/a.jsonl"), body);
        const auto both = store->stat_and_tail("meta/chats/a.jsonl", c.max_bytes);
        ASSERT_TRUE(both.has_value());
        EXPECT_EQ(both->first.size, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(both->second, c.tail);
        EXPECT_EQ(slurp(at("meta/chats/a.jsonl")), body + "late row\n") << "the other writer did append";
    }
}

/// A host whose cat stops after three bytes and exits as if its input had
/// ended: what the host sees when the client is killed in mid-transfer.
struct CutTransferDir {
    fs::path dir = [] {
        std::string d = (fs::temp_directory_path() / "plimo-cut-cat-XXXXXX").string();
        if (::mkdtemp(d.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        spit(fs::path(d) / "cat", "#!/bin/sh\nexec /usr/bin/head -c 3\n");
        fs::permissions(fs::path(d) / "cat", fs::perms::owner_all);
        return fs::path(d);
    }();
    CutTransferDir() = default;
    CutTransferDir(const CutTransferDir&) = delete;
    CutTransferDir& operator=(const CutTransferDir&) = delete;
    ~CutTransferDir()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

class CutTransferIntegration : private CutTransferDir, public RemoteStoreIntegration {
protected:
    CutTransferIntegration() : RemoteStoreIntegration(SshdOptions{.remote_path_prefix = CutTransferDir::dir}) {}
};

TEST_F(CutTransferIntegration, AReplacementWhoseBytesDidNotAllArriveLeavesTheTargetAsItWas)
{
    spit(at("meta/chats/t.state.json"), "{\"old\": true}\n");
    EXPECT_THROW(store->write_bytes("meta/chats/t.state.json", "{\"new\": true}\n"), ctl::MetaWriteError);
    EXPECT_EQ(tree(at("meta/chats")), (std::map<std::string, std::string>{{"t.state.json", "{\"old\": true}\n"}}));
    // Three bytes are all of it: the same command puts them in place.
    store->write_bytes("meta/chats/t.state.json", "{}\n");
    EXPECT_EQ(tree(at("meta/chats")), (std::map<std::string, std::string>{{"t.state.json", "{}\n"}}));
}

TEST_F(CutTransferIntegration, AConditionalSpliceWhoseBytesDidNotAllArriveLeavesTheTargetAsItWas)
{
    const std::string old = "{\"old\": true}\n";
    spit(at("meta/chats/t.state.json"), old);
    EXPECT_THROW((void)store->replace_range_if("meta/chats/t.state.json", 0, old, static_cast<std::int64_t>(old.size()),
                                               "{\"new\": true}\n"),
                 ctl::MetaWriteError);
    EXPECT_EQ(tree(at("meta/chats")), (std::map<std::string, std::string>{{"t.state.json", old}}));
}


/// A host whose tools log each run (tools.log beside them) and, as the file
/// "how" beside them says, behave otherwise: "short", a cat that stops after
/// three bytes (a client killed in mid-transfer); "sums", a cksum that
/// prints its operands' sums in another form; "onestat", a stat that takes
/// one file only. Its head is not GNU's, so the host keeps no command
/// channel (whose own reads and answers would run these tools too): every
/// store command runs on a child of its own and the log holds its tools
/// alone.
struct LoggedToolsDir {
    process_test::TempDir tmp;
    fs::path dir = [this] {
        const std::string shim = "#!/bin/sh\n"
                                 "[ \"${0##*/} $*\" = 'head --version' ] && { echo 'head (logged tools)'; exit 0; }\n"
                                 "d=${0%/*}; tool=${0##*/}; echo \"$tool\" >> \"$d/tools.log\"\n"
                                 "how=; [ -f \"$d/how\" ] && read how < \"$d/how\"\n"
                                 "case $how.$tool in\n"
                                 "  short.cat) exec /usr/bin/head -c 3;;\n"
                                 "  sums.cksum) [ $# -eq 0 ] || { /usr/bin/cksum \"$@\" | /usr/bin/sed 's/^/x/'; exit 0; };;\n"
                                 "  onestat.stat) [ $# -le 4 ] || exit 1;;\n"
                                 "esac\n"
                                 "exec /usr/bin/$tool \"$@\"\n";
        for (const char* tool : {"cat", "wc", "tail", "head", "stat", "cksum", "mv", "rm", "chmod", "mkdir"})
            tmp.write(tool, shim, fs::perms::owner_all);
        return tmp.path();
    }();
    void behave(const std::string& how) const
    {
        fs::remove(dir / "tools.log");
        spit(dir / "how", how + "\n");
    }
    [[nodiscard]] std::vector<std::string> runs() const
    {
        std::vector<std::string> tools;
        if (!fs::exists(dir / "tools.log"))
            return tools;
        std::istringstream lines(slurp(dir / "tools.log"));
        for (std::string line; std::getline(lines, line);)
            tools.push_back(line);
        return tools;
    }
};

class LoggedToolsIntegration : protected LoggedToolsDir, public RemoteStoreIntegration {
protected:
    LoggedToolsIntegration() : RemoteStoreIntegration(SshdOptions{.remote_path_prefix = LoggedToolsDir::dir}) {}
};

TEST_F(LoggedToolsIntegration, ARunsEndGroupChecksItsFilesInFewProcessesAndRefusesAsEachWriteAlone)
{
    using Kind = ctl::MetaWrite::Kind;
    // A run's end: its blob line, its last row spliced (long enough to be
    // sent as input), its state replaced whole if unchanged, its cursor.
    const std::string head = "{\"kind\": \"user\"}\n";
    const std::string streamed = "{\"run\": \"streamed\"}\n";
    const std::string final_row = "{\"run\": \"" + std::string(20000, 'f') + "\"}\n";
    const std::string state = "{\"busy\": true}\n";
    const std::string seq = "{\"after_seq\": 9}\n";
    auto seed = [&](const std::string& transcript) {
        fs::remove_all(at("meta"));
        spit(at("meta/blobs/t.r.blobs.jsonl"), "{\"torn");
        spit(at("meta/chats/t.jsonl"), transcript);
        spit(at("meta/chats/t.state.json"), state);
        spit(at("meta/chats/t.seq.json"), "{\"after_seq\": 3}\n");
        fs::permissions(at("meta/chats/t.jsonl"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        fs::permissions(at("meta/chats/t.state.json"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    };
    const std::vector<ctl::MetaWrite> group = {
        {.kind = Kind::AppendLine, .rel = "meta/blobs/t.r.blobs.jsonl", .data = "{\"kind\": \"tool\"}\n"},
        {.kind = Kind::ReplaceRangeIf, .rel = "meta/chats/t.jsonl", .data = final_row,
         .start_byte = static_cast<std::int64_t>(head.size()), .expected = streamed,
         .expected_size = static_cast<std::int64_t>(head.size() + streamed.size())},
        {.kind = Kind::ReplaceRangeIf, .rel = "meta/chats/t.state.json", .data = "{\"busy\": false}\n", .start_byte = 0,
         .expected = state, .expected_size = static_cast<std::int64_t>(state.size())},
        {.kind = Kind::Replace, .rel = "meta/chats/t.seq.json", .data = seq},
    };
    const std::map<std::string, std::string> all_made = {
        {"blobs", "/"}, {"chats", "/"}, {"blobs/t.r.blobs.jsonl", "{\"torn\n{\"kind\": \"tool\"}\n"},
        {"chats/t.jsonl", head + final_row}, {"chats/t.state.json", "{\"busy\": false}\n"}, {"chats/t.seq.json", seq}};
    auto as_seeded = [&](const std::string& transcript) {
        return std::map<std::string, std::string>{
            {"blobs", "/"}, {"chats", "/"}, {"blobs/t.r.blobs.jsonl", "{\"torn"}, {"chats/t.jsonl", transcript},
            {"chats/t.state.json", state}, {"chats/t.seq.json", "{\"after_seq\": 3}\n"}};
    };
    const std::string changed = head + "{\"run\": \"streamEd\"}\n";
    const struct {
        const char* how;
        std::string transcript;
        std::size_t done;
        bool error;
        std::map<std::string, std::string> after;  // relative to meta/, no temporary left behind
    } cases[] = {
        {"plain", head + streamed, 4, false, all_made},
        {"plain", changed, 1, false,
         [&] { auto a = as_seeded(changed); a["blobs/t.r.blobs.jsonl"] = all_made.at("blobs/t.r.blobs.jsonl"); return a; }()},
        {"short", head + streamed, 0, true, as_seeded(head + streamed)},
        {"sums", head + streamed, 4, false, all_made},
        {"sums", changed, 1, false,
         [&] { auto a = as_seeded(changed); a["blobs/t.r.blobs.jsonl"] = all_made.at("blobs/t.r.blobs.jsonl"); return a; }()},
        {"onestat", head + streamed, 4, false, all_made},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.transcript == changed ? ", changed" : ""));
        seed(c.transcript);
        behave(c.how);
        const ctl::MetaGroupOutcome outcome = store->write_group(group);
        const std::vector<std::string> tools = runs();
        behave("plain");
        EXPECT_EQ(outcome.done, c.done);
        EXPECT_EQ(outcome.error != nullptr, c.error);
        EXPECT_EQ(tree(at("meta")), c.after);
        EXPECT_EQ(fs::status(at("meta/chats/t.jsonl")).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(fs::status(at("meta/chats/t.state.json")).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        if (std::string(c.how) == "plain" && c.done == 4) {
            // The sent bytes kept, the new transcript made, one stat and one
            // cksum (with the tail of the range) for every check, the line
            // break the blob file lacks, three moves, the removal; and a
            // chmod for each mode kept that is not the 0600 of a new file.
            std::string list;
            for (const std::string& tool : tools)
                list += tool + " ";
            EXPECT_EQ(std::count(tools.begin(), tools.end(), "chmod"), 3) << list;
            EXPECT_LE(tools.size(), 11u + 3u) << list;
            EXPECT_EQ(std::count(tools.begin(), tools.end(), "stat"), 1) << list;
            EXPECT_EQ(std::count(tools.begin(), tools.end(), "cksum"), 1) << list;
            EXPECT_EQ(std::count(tools.begin(), tools.end(), "wc"), 0) << list;
        }
    }
}

} // namespace

namespace {

/// A directory of the host tools the writes use, linked to the system's,
/// without flock(1) for the "perl" road and without perl too for the
/// "mkdir" road; every tool for "flock".
struct HostToolsDir {
    process_test::TempDir tmp;
    fs::path dir;
    explicit HostToolsDir(const std::string& road)
    {
        dir = tmp.path() / "bin";
        fs::create_directories(dir);
        std::vector<std::string> tools = {"cat", "wc", "tail", "head", "stat", "cksum", "mv", "rm", "chmod", "mkdir",
                                          "rmdir", "sleep", "sh", "bash", "env"};
        if (road != "mkdir")
            tools.emplace_back("perl");
        if (road == "flock")
            tools.emplace_back("flock");
        for (const std::string& tool : tools)
            for (const char* from : {"/usr/bin/", "/bin/"})
                if (fs::exists(fs::path(from) / tool) && !fs::exists(dir / tool)) {
                    fs::create_symlink(fs::path(from) / tool, dir / tool);
                    break;
                }
    }
};

class HostLockRoads : protected HostToolsDir, public RemoteStoreIntegration, public ::testing::WithParamInterface<std::string> {
protected:
    HostLockRoads()
        : HostToolsDir(GetParam()), RemoteStoreIntegration(SshdOptions{.remote_path = HostToolsDir::dir.string()})
    {
    }
};

// Two stores (as two machines: neither knows of the other's writes) make
// read-modify-write updates of one file and appends to another at once:
// under the host's lock each conditional write sees the file its check saw,
// so no update is lost and no appended row is torn, whichever lock the host
// offers.
TEST_P(HostLockRoads, WritersOfTwoStoresNeverLoseAnUpdateOrTearARow)
{
    ctl::RemoteMetaStore other(conn, ws.string());
    spit(at("meta/counter"), "0");
    constexpr int PER_WRITER = 15;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (ctl::RemoteMetaStore* s : {store.get(), &other}) {
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([s, w, &failures] {
                for (int i = 0; i < PER_WRITER; ++i) {
                    bool done = false;
                    for (int tries = 0; tries < 500 && !done; ++tries) {
                        const std::string now = s->read_bytes("meta/counter");
                        const std::string next = std::to_string(std::stoi(now) + 1);
                        done = s->replace_range_if("meta/counter", 0, now, static_cast<std::int64_t>(now.size()), next)
                                   .has_value();
                    }
                    if (!done)
                        ++failures;
                    s->append_line("meta/rows.jsonl",
                                   "{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + ", \"pad\": \"" +
                                       std::string(3000, 'p') + "\"}\n");
                }
            });
        }
    }
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(slurp(at("meta/counter")), std::to_string(4 * PER_WRITER));
    std::istringstream rows(slurp(at("meta/rows.jsonl")));
    int count = 0;
    for (std::string line; std::getline(rows, line); ++count)
        EXPECT_TRUE(line.starts_with("{\"w\": ") && line.ends_with("\"}")) << line.substr(0, 40);
    EXPECT_EQ(count, 4 * PER_WRITER);
    EXPECT_FALSE(fs::exists(at(".write-lock.d")));
}

INSTANTIATE_TEST_SUITE_P(Roads, HostLockRoads, ::testing::Values("flock", "perl", "mkdir"));

/// The "mkdir" road's tools with two wrapped: `cat` of the lock's pid file
/// reads it and then takes 0.3-0.6 s to answer, so a waiter that read a
/// dead holder's pid is still deciding when another has cleared the lock
/// and taken it again (an older lock removed the whole folder then); `mv`, which each
/// replacing write runs under the lock, notes when another move is already
/// going on (two writers inside the lock at once) and takes 0.1 s.
struct WrappedLockTools : HostToolsDir {
    fs::path overlaps;
    WrappedLockTools() : HostToolsDir("mkdir"), overlaps(tmp.path() / "overlaps")
    {
        const fs::path inside = tmp.path() / "inside";
        const auto wrap = [&](const std::string& tool, const std::string& body) {
            fs::remove(dir / tool);
            spit(dir / tool, "#!/bin/sh\n" + body);
            fs::permissions(dir / tool, fs::perms::owner_all);
        };
        wrap("cat", "case \"$1\" in */.write-lock.d/pid) o=$(/bin/cat \"$@\"); /bin/sleep 0.$((3 + $$ % 4)); "
                    "printf '%s\\n' \"$o\"; exit 0;; esac\nexec /bin/cat \"$@\"\n");
        wrap("mv", "if /bin/mkdir '" + inside.string() + "' 2>/dev/null; then /bin/sleep 0.1; /bin/rmdir '" +
                       inside.string() + "'; else echo x >> '" + overlaps.string() + "'; fi\nexec /bin/mv \"$@\"\n");
    }
};

class MkdirLockClearers : protected WrappedLockTools, public RemoteStoreIntegration {
protected:
    MkdirLockClearers() : RemoteStoreIntegration(SshdOptions{.remote_path = WrappedLockTools::dir.string()}) {}

    /// A pid no process has now: a child's, once it has been reaped.
    static std::string dead_pid()
    {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        return std::to_string(child);
    }
};

// A lock left by a killed writer (its mark and its pid file both naming a
// process that is gone) found by six writers of two stores at the same
// instant: they all clear it at once, yet only one holds the lock at a
// time (no two moves overlap), every write lands, and the lock is gone
// after the last. Five rounds, each from a fresh dead lock.
TEST_F(MkdirLockClearers, WaitersClearingOneDeadLockAtOnceNeverShareIt)
{
    ctl::RemoteMetaStore other(conn, ws.string());
    store->write_bytes("meta/seed", "s");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string dead = dead_pid();
        fs::create_directories(at(".write-lock.d") / dead);
        spit(at(".write-lock.d/pid"), dead + "\n");
        std::atomic<int> ready{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 6; ++w) {
            ctl::RemoteMetaStore* s = w % 2 == 0 ? store.get() : &other;
            writers.emplace_back([s, w, round, &ready] {
                ++ready;
                for (int spins = 0; ready.load() < 6 && spins < 100000; ++spins)
                    std::this_thread::yield();
                s->write_bytes("meta/w" + std::to_string(w), std::to_string(round));
            });
        }
        for (auto& t : writers)
            t.join();
        for (int w = 0; w < 6; ++w)
            EXPECT_EQ(slurp(at("meta/w" + std::to_string(w))), std::to_string(round)) << w;
        EXPECT_FALSE(fs::exists(overlaps)) << slurp(overlaps);
        EXPECT_FALSE(fs::exists(at(".write-lock.d")));
    }
}

/// The "flock" road's tools with flock(1) wrapped: while the file `hold`
/// exists, each call notes that it came (`came`, past the prelude's look
/// for the workspace folder, the lock not yet taken) and waits (at most
/// 30 s) before it takes the lock, so a test can move the folder away in
/// that window.
struct HeldLockTools : HostToolsDir {
    fs::path hold, came;
    HeldLockTools() : HostToolsDir("flock"), hold(tmp.path() / "hold"), came(tmp.path() / "came")
    {
        fs::remove(dir / "flock");
        spit(dir / "flock", "#!/bin/sh\nif [ -e '" + hold.string() + "' ]; then : > '" + came.string() +
                                "'; n=0; while [ -e '" + hold.string() + "' ] && [ $n -lt 600 ]; do n=$((n+1)); "
                                "sleep 0.05; done; fi\nexec /usr/bin/flock \"$@\"\n");
        fs::permissions(dir / "flock", fs::perms::owner_all);
    }
};

class HeldLockIntegration : protected HeldLockTools, public RemoteStoreIntegration {
protected:
    HeldLockIntegration() : RemoteStoreIntegration(SshdOptions{.remote_path = HeldLockTools::dir.string()}) {}
};

// Each kind of write, already past the look for the workspace folder and
// waiting for the host's lock when the folder is moved away: once it holds
// the lock it makes nothing by the folder's name (no folder there again,
// nothing below it), refuses as not-found with the store saying the folder
// is missing, and leaves the moved folder's files as they were.
TEST_F(HeldLockIntegration, AWriteWaitingForTheLockWhileTheFolderGoesMakesNothingByItsName)
{
    using Kind = ctl::MetaWrite::Kind;
    const fs::path away = sshd.dir() / "ws moved away";
    const std::string big(40000, 'g');  // past what a group carries in its command
    const struct {
        std::string what;
        std::function<void()> call;
    } writes[] = {
        {"append", [&] { store->write_bytes("meta/chats/new/t.jsonl", "b\n", ctl::WriteMode::Append); }},
        {"replace", [&] { store->write_bytes("meta/chats/new/t.jsonl", "b\n"); }},
        {"append_line", [&] { store->append_line("meta/chats/new/t.jsonl", "b\n"); }},
        {"replace_range", [&] { store->replace_range("meta/chats/t.jsonl", 0, 1, "b"); }},
        {"replace_range_if", [&] { (void)store->replace_range_if("meta/chats/t.jsonl", 0, "a\n", 2, "b\n"); }},
        {"group", [&] {
             const auto out = store->write_group({{.kind = Kind::AppendLine, .rel = "meta/new/x", .data = "b\n"},
                                                  {.kind = Kind::Replace, .rel = "meta/new/y", .data = big},
                                                  {.kind = Kind::Replace, .rel = "meta/chats/t.jsonl", .data = "c\n"}});
             EXPECT_EQ(out.done, 0U);
             if (out.error)
                 std::rethrow_exception(out.error);
         }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        fs::create_directories(ws);
        store->write_bytes("meta/chats/t.jsonl", "a\n");
        EXPECT_FALSE(store->root_missing());
        spit(hold, "");
        std::exception_ptr failed;
        bool written = false;
        std::thread writer([&] {
            try {
                w.call();
                written = true;
            } catch (...) {
                failed = std::current_exception();
            }
        });
        bool came_in_time = false;
        for (int i = 0; i < 3000 && !(came_in_time = fs::exists(came)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(came_in_time);
        fs::rename(ws, away);
        fs::remove(hold);
        writer.join();
        fs::remove(came);

        EXPECT_FALSE(fs::exists(ws));
        EXPECT_FALSE(written);
        EXPECT_TRUE(failed);
        try {
            if (failed)
                std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            EXPECT_TRUE(ctl::is_meta_not_found(e)) << e.what();
        }
        EXPECT_TRUE(store->root_missing());
        EXPECT_EQ(slurp(away / ".plimo/meta/chats/t.jsonl"), "a\n");
        EXPECT_FALSE(fs::exists(away / ".plimo/meta/chats/new"));
        EXPECT_FALSE(fs::exists(away / ".plimo/meta/new"));
        fs::remove_all(away);
        fs::remove_all(ws);
    }
}

// A workspace folder removed on the host is not made again by any write:
// each refuses as not-found and the store says the folder is missing; the
// meta root alone may be made while the folder is there.
TEST_F(RemoteStoreIntegration, WritesNeverMakeTheWorkspaceFolderAgain)
{
    using Kind = ctl::MetaWrite::Kind;
    store->write_bytes("meta/chats/t.jsonl", "a\n");
    EXPECT_FALSE(store->root_missing());
    fs::remove_all(ws);
    const struct {
        std::string what;
        std::function<void()> call;
    } writes[] = {
        {"append", [&] { store->write_bytes("meta/chats/t.jsonl", "b\n", ctl::WriteMode::Append); }},
        {"replace", [&] { store->write_bytes("meta/chats/t.jsonl", "b\n"); }},
        {"append_line", [&] { store->append_line("meta/chats/t.jsonl", "b\n"); }},
        {"replace_range", [&] { store->replace_range("meta/chats/t.jsonl", 0, 1, "b"); }},
        {"replace_range_if", [&] { (void)store->replace_range_if("meta/chats/t.jsonl", 0, "a\n", 2, "b\n"); }},
        {"group", [&] {
             const auto out = store->write_group({{.kind = Kind::AppendLine, .rel = "meta/x", .data = "b\n"},
                                                  {.kind = Kind::Replace, .rel = "meta/y", .data = "c"}});
             EXPECT_EQ(out.done, 0U);
             if (out.error)
                 std::rethrow_exception(out.error);
         }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        try {
            w.call();
            ADD_FAILURE() << "written";
        } catch (const std::exception& e) {
            EXPECT_TRUE(ctl::is_meta_not_found(e)) << e.what();
        }
        EXPECT_FALSE(fs::exists(ws));
        EXPECT_TRUE(store->root_missing());
    }
    // The folder back (the user made it): the meta root is made below it.
    fs::create_directories(ws);
    store->append_line("meta/chats/t.jsonl", "c\n");
    EXPECT_FALSE(store->root_missing());
    EXPECT_EQ(slurp(at("meta/chats/t.jsonl")), "c\n");
}

} // namespace
