/*
 * Exercises the meta stores through one set of expectations: keys stay under a control directory,
 * a write replaces the whole file, and a missing file raises FileError with ENOENT. The local
 * store runs against a temporary directory. The remote store runs over an SSH fixture whose remote
 * directory the tests also open directly, so results are checked behind the store's back. The
 * interface's default algorithms run on an in-memory map, where every stat call is logged. Line
 * iteration goes through one helper that turns a lazy reader into comparable triples, which makes
 * differences between the default and local line rules visible.
 */
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;

// GoogleTest builds a new fixture object for each test, so every test gets its own directory and
// no files carry over.
struct LocalMetaStoreTest : ::testing::Test {
    process_test::TempDir tmp;
};

TEST_F(LocalMetaStoreTest, RootIsTheControlDirectoryAndIsCreated)
{
    ctl::LocalMetaStore a(tmp.path() / "ws");
    EXPECT_EQ(a.root(), tmp.path() / "ws/.plimo");
    EXPECT_TRUE(fs::is_directory(a.root()));
    // A path whose last component is already .plimo is taken as the root itself; no second .plimo
    // is added beneath it.
    ctl::LocalMetaStore b(tmp.path() / "ws/.plimo");
    EXPECT_EQ(b.root(), a.root());
}

TEST_F(LocalMetaStoreTest, WritesReplaceWholeWithPrivateFilesAndNoTemporaries)
{
    ctl::LocalMetaStore store(tmp.path());
    EXPECT_FALSE(store.exists("meta/chats/t1.jsonl"));
    store.write_bytes("meta/chats/t1.jsonl", "one\n");
    store.write_bytes("meta/chats/t1.jsonl", "two\n");
    EXPECT_TRUE(store.exists("meta/chats/t1.jsonl"));
    EXPECT_EQ(store.read_bytes("meta/chats/t1.jsonl"), "two\n");
    struct stat st {};
    ASSERT_EQ(::stat((store.root() / "meta/chats/t1.jsonl").c_str(), &st), 0);
    // The mask keeps only the permission bits, because st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Counting directory entries after two writes catches a leftover temporary under any name,
    // which a lookup of one expected name would miss.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.root() / "meta/chats"))
        ++entries;
    EXPECT_EQ(entries, 1u);

    store.remove("meta/chats/t1.jsonl");
    store.remove("meta/chats/t1.jsonl");  // already gone: no error
    EXPECT_FALSE(store.exists("meta/chats/t1.jsonl"));
    try {
        (void)store.read_bytes("meta/chats/t1.jsonl");
        FAIL() << "read of a missing file";
    } catch (const vc::FileError& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_FALSE(store.exists("meta/chats"));  // a directory is no file
}

TEST_F(LocalMetaStoreTest, KeysOutsideTheRootAreRefusedAndTouchNothing)
{
    ctl::LocalMetaStore store(tmp.path() / "ws");
    fs::create_directories(tmp.path() / "elsewhere");
    // The link lies inside the root but leads out of it, so "link/x" can only be refused by
    // resolving links; tidying the text of the key would let it through.
    fs::create_directory_symlink(tmp.path() / "elsewhere", store.root() / "link");
    // With the root at ws/.plimo, both "../x" and "meta/../../x" come out at ws/x, which is why
    // that path is checked after the loop.
    for (std::string rel : {"../x", "meta/../../x", "/etc/passwd", "link/x"}) {
        SCOPED_TRACE(rel);
        try {
            store.write_bytes(rel, "x");
            FAIL() << "write outside the root";
        } catch (const ctl::MetaPathError& e) {
            EXPECT_EQ(std::string(e.what()), "path outside meta root: " + rel);
        }
        EXPECT_THROW((void)store.exists(rel), ctl::MetaPathError);
        EXPECT_THROW((void)store.read_bytes(rel), ctl::MetaPathError);
        EXPECT_THROW(store.remove(rel), ctl::MetaPathError);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "ws/x"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    // A ".." is not refused as such: this key climbs one level but remains under the root, so it
    // maps to meta/b.
    EXPECT_EQ(store.map("meta/a/../b"), store.root() / "meta/b");
}

TEST_F(LocalMetaStoreTest, ResolveStoreAndTheActiveStore)
{
    EXPECT_EQ(ctl::resolve_store({}), nullptr);
    auto given = std::make_shared<ctl::LocalMetaStore>(tmp.path());
    // A store passed in comes back as the same object, while a path makes a new store and its
    // control directory.
    EXPECT_EQ(ctl::resolve_store(ctl::MetaStorePtr(given)), given);
    auto made = ctl::resolve_store(tmp.path() / "p");
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "p/.plimo"));

    EXPECT_EQ(ctl::get_active_meta_store(), nullptr);
    ctl::set_active_meta_store(given);
    EXPECT_EQ(ctl::get_active_meta_store(), given);
    // The active store outlives this test's scope, so without the reset a later test in the same
    // process would still find this one.
    ctl::reset_active_meta_store();
    EXPECT_EQ(ctl::get_active_meta_store(), nullptr);
}

// --- The store on an SSH host ------------------------------------------------------

struct RemoteMetaStoreIntegration : ssh_test::ConnectedSsh {
    std::unique_ptr<ctl::RemoteMetaStore> store;
    void SetUp() override
    {
        ConnectedSsh::SetUp();
        // The trailing "/./" is deliberate: the root must still come out as the plain remote path
        // plus .plimo.
        store = std::make_unique<ctl::RemoteMetaStore>(conn, remote.string() + "/./");
    }
};

TEST_F(RemoteMetaStoreIntegration, RootIsTheRemoteControlDirectory)
{
    EXPECT_EQ(store->root(), (remote / ".plimo").string());
    EXPECT_EQ(ctl::RemoteMetaStore(conn, "/srv/app/.plimo/").root(), "/srv/app/.plimo");
    // An empty workspace path is treated like the file system's root directory.
    EXPECT_EQ(ctl::RemoteMetaStore(conn, "").root(), "/.plimo");
    EXPECT_EQ(store->map("meta/chats/t1.jsonl"), (remote / ".plimo/meta/chats/t1.jsonl").string());
    for (std::string rel : {"../x", "meta/../../x", "/etc/passwd"}) {
        try {
            (void)store->map(rel);
            FAIL() << rel;
        } catch (const ctl::MetaPathError& e) {
            EXPECT_EQ(std::string(e.what()), "path outside meta root: " + rel);
        }
    }
}

TEST_F(RemoteMetaStoreIntegration, FilesAreReplacedWholeAndRemoved)
{
    EXPECT_FALSE(store->exists("meta/chats/t1.jsonl"));
    store->write_bytes("meta/chats/t1.jsonl", "one\n");
    // The explicit length of 6 is needed because the content holds a NUL byte; building the string
    // from the literal alone would stop after "two".
    store->write_bytes("meta/chats/t1.jsonl", std::string("two\0\xff\n", 6));
    EXPECT_TRUE(store->exists("meta/chats/t1.jsonl"));
    EXPECT_EQ(store->read_bytes("meta/chats/t1.jsonl"), std::string("two\0\xff\n", 6));
    // Reads the file without going through the store, so a matching pair of encoding mistakes in
    // write and read could not hide.
    EXPECT_EQ(ssh_test::slurp(remote / ".plimo/meta/chats/t1.jsonl"), std::string("two\0\xff\n", 6));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(remote / ".plimo/meta/chats"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"t1.jsonl"});  // no temporary left behind
    EXPECT_FALSE(store->exists("meta/chats"));                // a directory is no file

    store->remove("meta/chats/t1.jsonl");
    store->remove("meta/chats/t1.jsonl");
    EXPECT_FALSE(fs::exists(remote / ".plimo/meta/chats/t1.jsonl"));
    try {
        (void)store->read_bytes("meta/chats/t1.jsonl");
        FAIL() << "read of a missing file";
    } catch (const vc::FileError& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST_F(RemoteMetaStoreIntegration, MasterDownReachesTheCallerAndWritesNothing)
{
    sshd.stop_master(conn.host_cfg().control_socket());
    EXPECT_THROW((void)store->exists("meta/a"), mcp::SshNotConnectedError);
    EXPECT_THROW(store->write_bytes("meta/a", "x"), mcp::SshNotConnectedError);
    EXPECT_THROW((void)store->read_bytes("meta/a"), mcp::SshNotConnectedError);
    EXPECT_THROW(store->remove("meta/a"), mcp::SshNotConnectedError);
    // Also shows that constructing the remote store in SetUp creates no directory, unlike the
    // local store, which makes its root at once.
    EXPECT_FALSE(fs::exists(remote / ".plimo"));
}


// --- The interface's defaults -------------------------------------------------------

/// Only the required members, over a map of files; logs what it is asked.
struct MemoryStore : ctl::MetaStore {
    std::map<std::string, std::string> files;
    // Keys in the order stat was asked for them, so a test can check both the paths built by a
    // default algorithm and the number of calls.
    std::vector<std::string> stat_calls;

    std::string id() const override { return "memory:"; }
    bool exists(std::string_view rel) override { return files.contains(std::string(rel)); }
    std::string read_bytes(std::string_view rel) override
    {
        auto it = files.find(std::string(rel));
        if (it == files.end())
            throw vc::FileError(ENOENT, "read", std::string(rel));
        return it->second;
    }
    void write_bytes(std::string_view rel, std::string_view data, ctl::WriteMode mode) override
    {
        // Indexing creates a missing entry as an empty string, so Append to a new key yields just
        // the data.
        auto& file = files[std::string(rel)];
        file = mode == ctl::WriteMode::Append ? file + std::string(data) : std::string(data);
    }
    std::optional<ctl::StatPair> stat(std::string_view rel) override
    {
        stat_calls.emplace_back(rel);
        auto it = files.find(std::string(rel));
        if (it == files.end())
            return std::nullopt;
        // The time is constant, so in these tests two files' pairs differ by size only.
        return ctl::StatPair{.mtime_ns = 1, .size = static_cast<std::int64_t>(it->second.size())};
    }
    std::string read_head(std::string_view rel, std::int64_t max_bytes) override
    {
        // substr stops at the end of the content, so a limit beyond the file's size returns the
        // whole file.
        return read_bytes(rel).substr(0, static_cast<std::size_t>(max_bytes));
    }
    std::string read_tail(std::string_view, std::int64_t) override { throw std::logic_error("unused"); }
    // Ignores the directory asked for. "gone" has no entry in the map, so it stands for a file
    // that vanishes between the listing and its stat.
    std::vector<std::string> listdir(std::string_view) override { return {"a", "gone", "b"}; }
    void remove(std::string_view rel) override { files.erase(std::string(rel)); }
};

using Triples = std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>;

// Collects a reader's lines as {start, bytes, end}; "a\nbc\n" gives {0, "a", 2} and {2, "bc", 5}.
// Errors from next() pass through to the caller.
Triples lines_of(ctl::MetaStore& store, std::string_view rel, ctl::IterLinesOptions opts = {})
{
    auto reader = store.iter_lines(rel, opts);
    Triples got;
    ctl::MetaLine line;
    // The guard turns a reader that never finishes into a failed comparison instead of a hang; it
    // also cuts results at 1000 lines, so test files must stay shorter.
    for (int guard = 0; guard < 1000 && reader->next(line); ++guard)
        got.emplace_back(line.start, line.bytes, line.end);
    return got;
}

TEST(MetaStoreDefaults, RangesHeadsAndListStatsWorkThroughTheRequiredMembers)
{
    MemoryStore store;
    store.files = {{"f", "0123456789"}, {"empty", ""}, {"big", std::string(300000, 'x')}};
    EXPECT_EQ(store.root_path(), std::nullopt);
    EXPECT_EQ(store.read_range("f", 2, 5), "234");
    // Ranges are half-open; a reversed one is empty rather than an error, and one running past the
    // end is cut, so 8 to 50 of ten bytes gives "89".
    EXPECT_EQ(store.read_range("f", 5, 2), "");
    EXPECT_EQ(store.read_range("f", 8, 50), "89");
    EXPECT_EQ(store.read_range("f", 50, 60), "");
    EXPECT_EQ(store.read_range("empty", 0, 5), "");

    auto heads = store.read_head_many({"f", "missing", "big", "f"});
    // Four names give two heads: the repeated "f" collapses to one entry and the missing file is
    // left out without an error.
    EXPECT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads.at("f"), "0123456789");
    // The 300000-byte file is cut to HEAD_MANY_DEFAULT_BYTES.
    EXPECT_EQ(heads.at("big").size(), 262144u);
    EXPECT_TRUE(store.read_head_many({}).empty());

    store.files["meta/chats/a"] = "aa";
    store.files["meta/chats/b"] = "b";
    for (std::string dir : {"meta/chats/", "meta/chats"}) {
        store.stat_calls.clear();
        EXPECT_EQ(store.list_stat(dir), (std::map<std::string, ctl::StatPair>{{"a", {1, 2}}, {"b", {1, 1}}}));
        // The directory is joined with exactly one slash whether or not it came with one, and
        // "gone" is asked for but absent from the result.
        EXPECT_EQ(store.stat_calls, (std::vector<std::string>{"meta/chats/a", "meta/chats/gone", "meta/chats/b"}));
    }
}

TEST(MetaStoreDefaults, IterLinesSplitsEveryBreakAndKeepsEmptyLines)
{
    MemoryStore store;
    store.files = {{"five", "a\nbc\n"}, {"four", "a\nbc"}, {"wide", "a\nbcde\n"}, {"blank", "a\n\nb\n"},
                   {"breaks", "a\r\nb\rc"}, {"empty", ""}};
    EXPECT_EQ(lines_of(store, "five"), (Triples{{0, "a", 2}, {2, "bc", 5}}));
    // Without a final break the last end is the file's size, 4, where the same text with a break
    // gives 5.
    EXPECT_EQ(lines_of(store, "four"), (Triples{{0, "a", 2}, {2, "bc", 4}}));
    EXPECT_EQ(lines_of(store, "wide", {.start_byte = 2, .end_byte = 4}), (Triples{{2, "bc", 4}}));
    EXPECT_EQ(lines_of(store, "blank"), (Triples{{0, "a", 2}, {2, "", 3}, {3, "b", 5}}));
    // Every break counts one byte, "\r\n" included.
    EXPECT_EQ(lines_of(store, "breaks"), (Triples{{0, "a", 2}, {2, "b", 4}, {4, "c", 5}}));
    EXPECT_EQ(lines_of(store, "empty"), Triples{});
    EXPECT_EQ(lines_of(store, "five", {.start_byte = 3, .end_byte = 3}), Triples{});

    auto reader = store.iter_lines("missing");  // lazy: nothing read yet
    ctl::MetaLine line;
    EXPECT_THROW((void)reader->next(line), vc::FileError);
}

// --- What only the local store does ----------------------------------------------------

TEST_F(LocalMetaStoreTest, RootRulesAndLinks)
{
    // The name check is case-sensitive, and the next case shows that only the last component
    // counts.
    EXPECT_EQ(ctl::LocalMetaStore(tmp.path() / "ws/.PLIMO").root(), tmp.path() / "ws/.PLIMO/.plimo");
    EXPECT_EQ(ctl::LocalMetaStore(tmp.path() / "ws/.plimo/meta").root(), tmp.path() / "ws/.plimo/meta/.plimo");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp.path());
    EXPECT_EQ(ctl::LocalMetaStore("rel").root(), tmp.path() / "rel/.plimo");
    // The working directory belongs to the whole process, so it is put back; the check before it
    // is an EXPECT, which carries on after a mismatch and still reaches this line.
    fs::current_path(old_cwd);

    ctl::LocalMetaStore store(tmp.path() / "ws");
    EXPECT_EQ(store.id(), "local:" + (tmp.path() / "ws/.plimo").string());
    EXPECT_EQ(store.root_path(), tmp.path() / "ws/.plimo");
    fs::create_directories(store.root() / "meta/real");
    // A link whose target stays under the root is followed, so writing through the alias lands in
    // meta/real.
    fs::create_directory_symlink(store.root() / "meta/real", store.root() / "meta/alias");
    store.write_bytes("meta/alias/t.jsonl", "x");
    EXPECT_TRUE(fs::exists(store.root() / "meta/real/t.jsonl"));

    // A workspace whose .plimo is a link away: every key resolves outside.
    fs::create_directories(tmp.path() / "elsewhere/.plimo");
    fs::create_directories(tmp.path() / "linked");
    fs::create_directory_symlink(tmp.path() / "elsewhere/.plimo", tmp.path() / "linked/.plimo");
    // Construction succeeds even here; the refusal comes with the first key used.
    ctl::LocalMetaStore linked(tmp.path() / "linked");
    EXPECT_THROW((void)linked.exists("meta/x"), ctl::MetaPathError);
}

TEST_F(LocalMetaStoreTest, LineWindowsEndAtTheBudgetAndSkipCarriageReturns)
{
    ctl::LocalMetaStore store(tmp.path());
    store.write_bytes("meta/t", "a\nbc\n");
    // When the window's last byte is the line's own break, the end stops before it: bytes 0 to 2
    // hold "a\n", yet the end is 1.
    EXPECT_EQ(lines_of(store, "meta/t", {.end_byte = 2}), (Triples{{0, "a", 1}}));
    EXPECT_EQ(lines_of(store, "meta/t", {.end_byte = 3}), (Triples{{0, "a", 2}, {2, "b", 3}}));
    EXPECT_EQ(lines_of(store, "meta/t", {.end_byte = 4}), (Triples{{0, "a", 2}, {2, "bc", 4}}));
    // Starting on the break at offset 1 leaves an empty first line, which the local store drops;
    // the default reader keeps empty lines.
    EXPECT_EQ(lines_of(store, "meta/t", {.start_byte = 1}), (Triples{{2, "bc", 5}}));
    store.write_bytes("meta/crlf", "x\r\ny\r\r\n\r\nz");
    // All carriage returns before "\n" are stripped but still counted: "y" starts at 3 and its
    // line ends at 7. The bare "\r\n" at 7 yields no line, so "z" starts at 9.
    EXPECT_EQ(lines_of(store, "meta/crlf"), (Triples{{0, "x", 3}, {3, "y", 7}, {9, "z", 10}}));
    // A window that ends inside a long line reads only up to its end.
    store.write_bytes("meta/long", std::string(1 << 20, 'q') + "\n");
    EXPECT_EQ(lines_of(store, "meta/long", {.start_byte = 10, .end_byte = 14}), (Triples{{10, "qqqq", 14}}));
}

TEST_F(LocalMetaStoreTest, AFailedReplaceLeavesTheTargetAndNoTemporary)
{
    ctl::LocalMetaStore store(tmp.path());
    // A directory in the target's place makes the replace fail, and the inner one lets the test
    // see that its contents survived.
    fs::create_directories(store.root() / "meta/t.jsonl/inner");
    EXPECT_THROW(store.write_bytes("meta/t.jsonl", "x"), vc::FileError);
    EXPECT_THROW(store.remove("meta/t.jsonl"), vc::FileError);  // a directory is not removed
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store.root() / "meta"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"t.jsonl"});
    EXPECT_TRUE(fs::is_directory(store.root() / "meta/t.jsonl/inner"));
}

} // namespace
