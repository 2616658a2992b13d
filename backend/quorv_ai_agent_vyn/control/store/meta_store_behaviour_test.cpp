// One behaviour suite for every meta store: the local store over a temporary
// directory, and the SSH store over the fixture sshd, whose "host" is this
// machine, so every remote effect is checked on the file system directly.
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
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

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;
using quorv_ai_agent_vyn::control::testing::tree;

// Reads size and modification time straight from the file system, so a store's answer is compared
// with a second source. Uses stat, which follows symbolic links. A failed stat is recorded as a
// test failure but does not stop the test; the zeroed struct then gives a pair of zeros.
ctl::StatPair disk_stat(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Seconds and nanoseconds are joined into one 64-bit count: 1'700'000'000 s and 250'000'000 ns
    // become 1'700'000'000'250'000'000.
    return {.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, .size = st.st_size};
}

// Keeps the nine permission bits and drops the file type, so the result compares directly with
// 0600.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Drains a reader into a vector. One MetaLine is refilled by next() and copied out after each
// success, so the result stays valid once the reader moves on.
std::vector<ctl::MetaLine> all_lines(ctl::MetaLineReader& reader)
{
    std::vector<ctl::MetaLine> lines;
    ctl::MetaLine line;
    // The guard bounds the loop at 100000 lines, so a reader that fails to report its end makes a
    // test fail instead of hanging it.
    for (int guard = 0; guard < 100000 && reader.next(line); ++guard)
        lines.push_back(line);
    return lines;
}

// True only when the call throws something is_meta_not_found accepts. Returning normally and
// throwing another std::exception both give false, so a test cannot pass on the wrong kind of
// failure.
bool not_found(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return ctl::is_meta_not_found(e);
    }
    return false;
}

// --- The stores under test -------------------------------------------------------

struct LocalEnv {
    /// Range reads and line streams of a missing file: not-found (else: empty).
    static constexpr bool MISSING_RANGE_FAILS = true;
    /// read_head_many leaves a missing file out (else: maps it to "").
    static constexpr bool HEADS_LEAVE_MISSING_OUT = true;

    // Must stay declared before the store, whose initializer reads tmp.path(). Members are
    // destroyed in reverse order, so the directory also outlives the store.
    process_test::TempDir tmp;
    ctl::LocalMetaStore local{tmp.path() / "ws"};

    ctl::MetaStore& store() { return local; }
    // Taken from the store itself, so the tests look at the directory the store really uses.
    fs::path meta_dir() const { return local.root(); }
    /// A directory beside the meta root that no operation may touch.
    fs::path outside() const { return tmp.path() / "ws"; }
    // No host is involved, so the count stays 0. The group test reads that 0 as "skip the checks
    // on host commands".
    std::size_t commands_run() const { return 0; }
};

// The remote workspace is an ordinary directory below the fixture's own, so the tests can seed and
// inspect it with local file calls while the store reaches it over SSH.
struct SshEnv {
    // With both flags false, a missing file reads as an empty range, ends a line stream at once
    // and appears in the heads map as "".
    static constexpr bool MISSING_RANGE_FAILS = false;
    static constexpr bool HEADS_LEAVE_MISSING_OUT = false;

    // Declaration order matters: workspace is computed from sshd.dir(). Destruction runs the other
    // way, so the store goes before the connection it was built with, and the connection before
    // the fixture.
    SshdFixture sshd;
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(SshdFixture::ALIAS)})};
    // The blank in the directory name puts a space into the remote paths, so a path passed to the
    // host's shell without quoting would split in two and fail the tests.
    fs::path workspace = sshd.dir() / "remote ws";
    // Held by pointer because the store is built only in the constructor body, after the master
    // connection is open and the workspace exists.
    std::unique_ptr<ctl::RemoteMetaStore> remote;

    SshEnv()
    {
        // Opens the master on the control socket that conn is configured with, before the store is
        // created, so that later commands can share this one login.
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        fs::create_directories(workspace);
        remote = std::make_unique<ctl::RemoteMetaStore>(conn, workspace.string());
    }

    ctl::MetaStore& store() { return *remote; }
    // Spelled out here instead of being asked of the store, so a store that kept its files in
    // another directory would fail the checks on disk.
    fs::path meta_dir() const { return workspace / ".plimo"; }
    fs::path outside() const { return workspace; }
    // A running total of what the fixture has seen. Tests take it before and after a step and
    // compare the two, since setup may already have run commands.
    std::size_t commands_run() const { return ssh_test::host_commands(sshd).size(); }
};

// GoogleTest builds a new fixture object for each test, so each test starts with its own
// environment and empty meta tree. The base class depends on the template parameter, which is why
// test bodies reach its members through this->.
template <class Env>
class MetaStoreBehaviour : public ::testing::Test {
protected:
    Env env;
    ctl::MetaStore& store() { return env.store(); }
    // Gives the on-disk path of a key for direct checks. Meant for relative keys: joining an
    // absolute one with "/" would discard the meta root.
    fs::path at(const std::string& rel) const { return env.meta_dir() / rel; }
};

TYPED_TEST_SUITE_P(MetaStoreBehaviour);

TYPED_TEST_P(MetaStoreBehaviour, ReplaceAndAppendCreatePrivateFilesAndKeepBytes)
{
    auto& store = this->store();
    // The explicit length is needed because the literal holds a NUL: three letters, NUL, 0xff, CR
    // and LF make 7 bytes, while the plain constructor would stop after "one".
    const std::string binary("one\0\xff\r\n", 7);
    store.write_bytes("meta/chats/t1.jsonl", binary);
    // Read from disk and not through the store, so a write and a read that were wrong in the same
    // way could not hide each other.
    EXPECT_EQ(slurp(this->at("meta/chats/t1.jsonl")), binary);
    EXPECT_EQ(mode_of(this->at("meta/chats/t1.jsonl")), 0600u);

    // Two appends in a row show that the second goes after the first and that neither disturbs the
    // binary bytes already there.
    store.write_bytes("meta/chats/t1.jsonl", "two\n", ctl::WriteMode::Append);
    store.write_bytes("meta/chats/t1.jsonl", "three\n", ctl::WriteMode::Append);
    EXPECT_EQ(store.read_bytes("meta/chats/t1.jsonl"), binary + "two\nthree\n");

    store.write_bytes("meta/chats/t1.jsonl", "short");  // a replace shrinks the file
    EXPECT_EQ(store.read_bytes("meta/chats/t1.jsonl"), "short");
    // Checked again after the replace, because a replacement that swaps in a new file could bring
    // other permissions with it.
    EXPECT_EQ(mode_of(this->at("meta/chats/t1.jsonl")), 0600u);

    // An append creates the file and its missing directories, owner-only.
    store.write_bytes("meta/new/deeper/t2.jsonl", "a\n", ctl::WriteMode::Append);
    // Neither "new" nor "deeper" exists beforehand, so the append has to create both levels before
    // the file.
    EXPECT_EQ(slurp(this->at("meta/new/deeper/t2.jsonl")), "a\n");
    EXPECT_EQ(mode_of(this->at("meta/new/deeper/t2.jsonl")), 0600u);

    // No temporary file stays beside a replaced one.
    EXPECT_EQ(tree(this->at("meta/chats")), (std::map<std::string, std::string>{{"t1.jsonl", "short"}}));

    EXPECT_TRUE(not_found([&] { (void)store.read_bytes("meta/chats/none.jsonl"); }));
}

TYPED_TEST_P(MetaStoreBehaviour, ExistsAndStatFollowTheFileToTheNanosecond)
{
    auto& store = this->store();
    spit(this->at("meta/a.jsonl"), "0123456789");
    fs::create_directories(this->at("meta/dir"));
    EXPECT_TRUE(store.exists("meta/a.jsonl"));
    // exists() answers for files only, while stat() further down also answers for a directory;
    // callers cannot swap one for the other.
    EXPECT_FALSE(store.exists("meta/dir"));
    EXPECT_FALSE(store.exists("meta/none"));
    // A missing file is an empty optional here, not the not-found error that read_bytes throws.
    EXPECT_EQ(store.stat("meta/none"), std::nullopt);

    // Two rewrites of equal size within one second still differ in the pair,
    // and the pair is the file's own to the nanosecond.
    const fs::path file = this->at("meta/a.jsonl");
    // Slot 0 holds the pair seen at a quarter second, slot 1 the one at three quarters; the
    // comparison with 750'000'000 yields the index.
    std::optional<ctl::StatPair> seen[2];
    for (long ns : {250'000'000L, 750'000'000L}) {
        const timespec times[2] = {{1'700'000'000, ns}, {1'700'000'000, ns}};
        // Sets access and modification time to fixed values, so the test does not depend on the
        // clock. It is an ASSERT because the comparisons below mean nothing if the time was not
        // set.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        seen[ns == 750'000'000L] = store.stat("meta/a.jsonl");
        ASSERT_TRUE(seen[ns == 750'000'000L]);
        EXPECT_EQ(*seen[ns == 750'000'000L], (ctl::StatPair{.mtime_ns = 1'700'000'000LL * 1'000'000'000 + ns, .size = 10}));
    }
    // Size is 10 both times, so only the nanoseconds tell the pairs apart; times rounded to whole
    // seconds would make them equal and a change would go unseen.
    EXPECT_NE(*seen[0], *seen[1]);

    store.write_bytes("meta/a.jsonl", "x", ctl::WriteMode::Append);
    // After a write through the store the time is no longer a chosen one, so the expected pair is
    // read from disk. One byte was added to ten, hence size 11 below.
    EXPECT_EQ(store.stat("meta/a.jsonl"), disk_stat(file));
    EXPECT_EQ(store.stat("meta/a.jsonl")->size, 11);
    EXPECT_TRUE(store.stat("meta/dir"));  // a directory answers too
}

TYPED_TEST_P(MetaStoreBehaviour, HeadTailAndRangeReadsAreBounded)
{
    auto& store = this->store();
    spit(this->at("meta/t.jsonl"), "0123456789");
    spit(this->at("meta/empty.jsonl"), "");
    fs::create_directories(this->at("meta/dir"));

    // A limit larger than the file returns the whole file and a limit of 0 returns nothing;
    // neither is an error. The tail reads below keep the same rule from the other end.
    EXPECT_EQ(store.read_head("meta/t.jsonl", 4), "0123");
    EXPECT_EQ(store.read_head("meta/t.jsonl", 100), "0123456789");
    EXPECT_EQ(store.read_head("meta/t.jsonl", 0), "");
    EXPECT_EQ(store.read_tail("meta/t.jsonl", 3), "789");
    EXPECT_EQ(store.read_tail("meta/t.jsonl", 1), "9");  // the cheap "does it end in a newline" probe
    EXPECT_EQ(store.read_tail("meta/t.jsonl", 10), "0123456789");
    EXPECT_EQ(store.read_tail("meta/t.jsonl", 100), "0123456789");
    EXPECT_EQ(store.read_tail("meta/t.jsonl", 0), "");
    EXPECT_EQ(store.read_head("meta/empty.jsonl", 10), "");
    EXPECT_EQ(store.read_tail("meta/empty.jsonl", 10), "");

    // Ranges are half-open: {2, 5} covers bytes 2, 3 and 4, "234". An end past the file is
    // clamped, so {8, 100} gives "89". A start at or beyond the end of the file, or a reversed
    // pair such as {6, 2}, gives "".
    const struct {
        std::int64_t start, end;
        std::string expected;
    } ranges[] = {
        {2, 5, "234"}, {0, 10, "0123456789"}, {8, 100, "89"}, {5, 5, ""},
        {6, 2, ""},    {10, 12, ""},          {20, 30, ""},   {9, 10, "9"},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.start) + ".." + std::to_string(r.end));
        EXPECT_EQ(store.read_range("meta/t.jsonl", r.start, r.end), r.expected);
    }
    EXPECT_EQ(store.read_range("meta/empty.jsonl", 0, 10), "");

    // Head and tail reads report not-found on both stores, for a directory as well as for a
    // missing name, unlike range reads, where the stores differ.
    for (const std::string rel : {"meta/none.jsonl", "meta/dir"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(not_found([&] { (void)store.read_head(rel, 4); }));
        EXPECT_TRUE(not_found([&] { (void)store.read_tail(rel, 4); }));
    }
    // Holds on the local store too, where a range with bytes in it fails for the same missing
    // file, so the bounds have to be judged before the file is opened.
    EXPECT_EQ(store.read_range("meta/none.jsonl", 5, 2), "");  // an empty range needs no file
    // The one deliberate difference between the stores in this test, chosen at compile time from
    // the environment's flag.
    if constexpr (TypeParam::MISSING_RANGE_FAILS)
        EXPECT_TRUE(not_found([&] { (void)store.read_range("meta/none.jsonl", 0, 4); }));
    else
        EXPECT_EQ(store.read_range("meta/none.jsonl", 0, 4), "");
}

TYPED_TEST_P(MetaStoreBehaviour, IterLinesSkipsBlankLinesAndKeepsTrueOffsets)
{
    auto& store = this->store();
    // Expected tuples are start, bytes, end, where end counts the newline if it was inside the
    // range. In "a\n\nbb" the blank line at 2 is skipped, yet "bb" still starts at 3 and ends at
    // 5. With end_byte 4, "a\nbb\n" yields "bb" ending at 4, because its newline lies outside. A
    // start in mid-line yields the rest of that line: from 2, "hello" gives "llo".
    const struct {
        std::string content;
        ctl::IterLinesOptions opts;
        std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> expected;
    } cases[] = {
        {"a\n\nbb", {}, {{0, "a", 2}, {3, "bb", 5}}},
        {"a\nbb\n", {}, {{0, "a", 2}, {2, "bb", 5}}},
        {"a\nbb", {}, {{0, "a", 2}, {2, "bb", 4}}},
        {"ab\ncd\n", {.start_byte = 0, .end_byte = 4}, {{0, "ab", 3}, {3, "c", 4}}},
        {"a\nbb\n", {.start_byte = 0, .end_byte = 4}, {{0, "a", 2}, {2, "bb", 4}}},
        {"a\nbb\n", {.start_byte = 1}, {{2, "bb", 5}}},
        {"hello\nworld\n", {.start_byte = 2}, {{2, "llo", 6}, {6, "world", 12}}},
        {"hello\nworld\n", {.start_byte = 6, .end_byte = 9}, {{6, "wor", 9}}},
        {"\n\r\n\r\r\n", {}, {}},
        {"", {}, {}},
        {"a\nbb\n", {.start_byte = 3, .end_byte = 3}, {}},
        {"a\nbb\n", {.start_byte = 4, .end_byte = 1}, {}},
        {"a\nbb\n", {.start_byte = 50}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content) + " from " + std::to_string(c.opts.start_byte));
        // Each case gets its own file name, so no case can read what an earlier one left.
        const std::string rel = "meta/c" + std::to_string(n++) + ".jsonl";
        spit(this->at(rel), c.content);
        auto reader = store.iter_lines(rel, c.opts);
        std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> got;
        for (const auto& line : all_lines(*reader))
            got.emplace_back(line.start, line.bytes, line.end);
        EXPECT_EQ(got, c.expected);
    }

    // "\r" before "\n" is no part of a line; where each line starts is exact.
    spit(this->at("meta/crlf.jsonl"), "x\r\ny\r\r\n\r\nz");
    // Offsets count the carriage returns although the bytes leave them out: x is at 0, y at 3
    // after "x\r\n", and z at 9 after "y\r\r\n" and a blank "\r\n". Only start and bytes are
    // compared here.
    auto reader = store.iter_lines("meta/crlf.jsonl");
    std::vector<std::pair<std::int64_t, std::string>> starts;
    for (const auto& line : all_lines(*reader))
        starts.emplace_back(line.start, line.bytes);
    EXPECT_EQ(starts, (std::vector<std::pair<std::int64_t, std::string>>{{0, "x"}, {3, "y"}, {9, "z"}}));

    // Lazy: a missing file fails (or ends) at the first line, not at the call.
    auto missing = store.iter_lines("meta/none.jsonl");
    ctl::MetaLine line;
    if constexpr (TypeParam::MISSING_RANGE_FAILS)
        EXPECT_TRUE(not_found([&] { (void)missing->next(line); }));
    else
        EXPECT_FALSE(missing->next(line));
}

TYPED_TEST_P(MetaStoreBehaviour, IterLinesStreamsALineAcrossTheChunkBoundaryWhole)
{
    auto& store = this->store();
    // Five bytes short of the chunk size, so the second line starts at REMOTE_LINE_CHUNK - 4: four
    // of its 20 bytes lie before that offset and 16 after it.
    const std::int64_t first = ctl::REMOTE_LINE_CHUNK - 5;
    std::string content(static_cast<std::size_t>(first), 'a');
    content += "\n" + std::string(20, 'b') + "\n\nc";
    spit(this->at("meta/big.jsonl"), content);
    auto reader = store.iter_lines("meta/big.jsonl");
    auto lines = all_lines(*reader);
    // An ASSERT, because the checks below index the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].bytes.size(), static_cast<std::size_t>(first));
    EXPECT_EQ(lines[0].end, first + 1);
    // The newline after the first line sits at offset first, so the second starts at first + 1,
    // and 20 bytes plus a newline end it at first + 22. The blank line there moves "c" to first +
    // 23.
    EXPECT_EQ(std::tie(lines[1].start, lines[1].bytes, lines[1].end),
              std::make_tuple(first + 1, std::string(20, 'b'), first + 22));
    EXPECT_EQ(std::tie(lines[2].start, lines[2].bytes, lines[2].end), std::make_tuple(first + 23, std::string("c"), first + 24));
}

TYPED_TEST_P(MetaStoreBehaviour, ListingsNameEntriesAndStatRegularFiles)
{
    auto& store = this->store();
    spit(this->at("meta/chats/b.jsonl"), "bb");
    spit(this->at("meta/chats/.hidden"), "h");
    // Starts with two dots but is an ordinary name; a filter for "." and ".." that looked only at
    // the prefix would lose it.
    spit(this->at("meta/chats/..twodots"), "hh");
    // A pipe, a blank, a quote and a dollar sign in one name would upset a listing that splits on
    // such characters or lets a shell expand them.
    spit(this->at("meta/chats/we|ird name's $x"), "xyz");
    fs::create_directories(this->at("meta/chats/a-dir"));
    fs::create_symlink(this->at("meta/chats/b.jsonl"), this->at("meta/chats/link"));
    // Points at a name that does not exist. listdir still reports the link itself, but list_stat
    // has nothing to stat and leaves it out.
    fs::create_symlink(this->at("meta/chats/gone"), this->at("meta/chats/broken"));

    // Sorted by byte value, which puts "..twodots" before ".hidden" because "." is less than "h".
    // Links and directories are listed by name like files.
    const std::vector<std::string> names{"..twodots", ".hidden", "a-dir", "b.jsonl", "broken", "link", "we|ird name's $x"};
    EXPECT_EQ(store.listdir("meta/chats"), names);
    EXPECT_EQ(store.listdir("meta/chats/"), names);
    // A missing directory, and below it a plain file, list as empty without an error, so a caller
    // cannot tell them from an empty directory.
    EXPECT_EQ(store.listdir("meta/none"), std::vector<std::string>{});
    EXPECT_EQ(store.listdir("meta/chats/b.jsonl"), std::vector<std::string>{});

    // "a-dir" and "broken" are absent because only what resolves to a regular file is reported.
    // "link" carries the size and time of its target.
    const std::map<std::string, ctl::StatPair> expected{
        {"..twodots", disk_stat(this->at("meta/chats/..twodots"))},
        {".hidden", disk_stat(this->at("meta/chats/.hidden"))},
        {"b.jsonl", disk_stat(this->at("meta/chats/b.jsonl"))},
        {"link", disk_stat(this->at("meta/chats/b.jsonl"))},
        {"we|ird name's $x", disk_stat(this->at("meta/chats/we|ird name's $x"))},
    };
    EXPECT_EQ(store.list_stat("meta/chats"), expected);
    EXPECT_EQ(store.list_stat("meta/chats/"), expected);
    EXPECT_EQ(store.list_stat("meta/none"), (std::map<std::string, ctl::StatPair>{}));
}

TYPED_TEST_P(MetaStoreBehaviour, HeadsOfManyFilesAtOnce)
{
    auto& store = this->store();
    spit(this->at("meta/chats/a.jsonl"), "aaaa");
    spit(this->at("meta/chats/b c.jsonl"), std::string(300000, 'b'));
    // One name is missing and one is given twice. The repeat must collapse into a single map
    // entry, which is why the sizes below are 2 or 3 and not 4.
    const std::vector<std::string> rels{"meta/chats/a.jsonl", "meta/chats/b c.jsonl", "meta/chats/none.jsonl",
                                        "meta/chats/a.jsonl"};

    auto heads = store.read_head_many(rels);
    EXPECT_EQ(heads.at("meta/chats/a.jsonl"), "aaaa");
    // Without a limit argument a head stops at 262144 bytes, so 300000 bytes come back cut.
    EXPECT_EQ(heads.at("meta/chats/b c.jsonl"), std::string(262144, 'b'));
    if constexpr (TypeParam::HEADS_LEAVE_MISSING_OUT) {
        EXPECT_EQ(heads.size(), 2u);
    } else {
        EXPECT_EQ(heads.size(), 3u);
        EXPECT_EQ(heads.at("meta/chats/none.jsonl"), "");
    }
    // The limit applies to each file, not to the sum over the list.
    EXPECT_EQ(store.read_head_many(rels, 2).at("meta/chats/b c.jsonl"), "bb");
    EXPECT_TRUE(store.read_head_many({}).empty());
}

TYPED_TEST_P(MetaStoreBehaviour, RemoveDeletesOneFileAndIgnoresMissing)
{
    auto& store = this->store();
    spit(this->at("meta/chats/t.jsonl"), "x");
    store.remove("meta/chats/t.jsonl");
    // The second removal finds no file and the next one not even a directory; neither may throw,
    // so callers can repeat a removal freely.
    store.remove("meta/chats/t.jsonl");
    store.remove("meta/none/t.jsonl");
    EXPECT_FALSE(fs::exists(this->at("meta/chats/t.jsonl")));
    EXPECT_TRUE(fs::is_directory(this->at("meta/chats")));
}

TYPED_TEST_P(MetaStoreBehaviour, OddButInsideKeysNameExactlyTheirFile)
{
    auto& store = this->store();
    // Blanks, quotes, "$", ";", a leading "-" and a glob character reach
    // the host as one word and name that file.
    for (const std::string name : {"-n x'$y;z\".jsonl", " lead", "*"}) {
        SCOPED_TRACE(name);
        const std::string rel = "meta/" + name;
        store.write_bytes(rel, "1\n");
        store.write_bytes(rel, "2\n", ctl::WriteMode::Append);
        EXPECT_EQ(slurp(this->at(rel)), "1\n2\n");
        EXPECT_TRUE(store.exists(rel));
        EXPECT_EQ(store.read_head(rel, 1), "1");
        // The file is "1\n2\n" by now, so byte 2 is the "2" that the append added.
        EXPECT_EQ(store.read_range(rel, 2, 3), "2");
        EXPECT_EQ(store.stat(rel), disk_stat(this->at(rel)));
        store.remove(rel);
        EXPECT_FALSE(fs::exists(this->at(rel)));
    }
    // ".." that climbs out and back in, and an absolute path inside the root.
    store.write_bytes("meta/../meta/x", "x");
    EXPECT_EQ(slurp(this->at("meta/x")), "x");
    EXPECT_EQ(store.read_bytes((this->env.meta_dir() / "meta/x").string()), "x");
}

TYPED_TEST_P(MetaStoreBehaviour, KeysOutsideTheRootOrWithControlBytesAreRefusedBeforeAnyIo)
{
    auto& store = this->store();
    // This is the file "../x" would resolve to, so a key that slipped through would overwrite
    // "keep" or remove the file.
    spit(this->env.outside() / "x", "keep");
    spit(this->at("meta/a"), "keep");
    // The snapshot of the surrounding tree and the command count together stand for "no I/O": both
    // are compared again after all the calls.
    const auto outside_before = tree(this->env.outside());
    const std::size_t commands = this->env.commands_run();

    // The NUL case passes its length, 8, or the string would end at "meta/a" and be a valid key.
    // Its message shows control bytes in escaped form, so the error text stays on one line.
    const struct {
        std::string rel;
        std::string message;
    } cases[] = {
        {"../x", "path outside meta root: ../x"},
        {"meta/../../x", "path outside meta root: meta/../../x"},
        {"/etc/passwd", "path outside meta root: /etc/passwd"},
        {"", "path outside meta root: "},
        {".", "path outside meta root: ."},
        {std::string("meta/a\0b", 8), "meta path must not hold NUL bytes or line breaks: 'meta/a\\x00b'"},
        {"meta/a\nb", "meta path must not hold NUL bytes or line breaks: 'meta/a\\nb'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rel));
        const std::string& rel = c.rel;
        // The bulk read puts the bad key after a good one, so the whole list has to be checked
        // before the first file is read. The line stream also takes a first step, since iter_lines
        // is lazy and the refusal may come at either point.
        const std::vector<std::function<void()>> calls{
            [&] { (void)store.exists(rel); },
            [&] { (void)store.read_bytes(rel); },
            [&] { store.write_bytes(rel, "x"); },
            [&] { store.write_bytes(rel, "x", ctl::WriteMode::Append); },
            [&] { (void)store.stat(rel); },
            [&] { (void)store.read_head(rel, 4); },
            [&] { (void)store.read_tail(rel, 4); },
            [&] { (void)store.read_range(rel, 0, 4); },
            [&] { (void)store.read_head_many({"meta/a", rel}); },
            [&] {
                ctl::MetaLine line;
                (void)store.iter_lines(rel)->next(line);
            },
            [&] { (void)store.listdir(rel); },
            [&] { (void)store.list_stat(rel); },
            [&] { store.remove(rel); },
        };
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i));
            // Only MetaPathError is caught. An exception of another kind leaves the test body and
            // fails the test, so an I/O error cannot pass for a refusal.
            try {
                calls[i]();
                ADD_FAILURE() << "accepted";
            } catch (const ctl::MetaPathError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
    EXPECT_EQ(this->env.commands_run(), commands);
    EXPECT_EQ(tree(this->env.outside()), outside_before);
}

TYPED_TEST_P(MetaStoreBehaviour, AConditionalSpliceChangesOnlyTheFileItWasToldOf)
{
    auto& store = this->store();
    const std::string rel = "meta/chats/c.jsonl";
    const std::string file = "{\"a\": 1}\n{\"run\": \"old\"}\n{\"z\": 2}\n";  // the row at [9, 24)
    // The whole file is 33 bytes. The expected text is 14 bytes long and its replacement 18, so a
    // splice that succeeds returns the new size, 33 - 14 + 18 = 37. In the other cases the size,
    // the bytes or the position do not match; they give nullopt and leave the file as it was.
    const struct {
        std::string what;
        std::int64_t start;
        std::string expected;
        std::int64_t size;
        std::optional<std::int64_t> result;
        std::string after;
    } cases[] = {
        {"as told", 9, "{\"run\": \"old\"}", 33, 37,
         "{\"a\": 1}\n{\"run\": \"new one\"}\n{\"z\": 2}\n"},
        {"grown since", 9, "{\"run\": \"old\"}", 32, std::nullopt, file},
        {"other bytes there", 9, "{\"run\": \"odd\"}", 33, std::nullopt, file},
        {"one byte off", 10, "{\"run\": \"old\"}", 33, std::nullopt, file},
        {"past the end", 30, "{\"run\": \"old\"}", 33, std::nullopt, file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(this->at(rel), file);
        EXPECT_EQ(store.replace_range_if(rel, c.start, c.expected, c.size, "{\"run\": \"new one\"}"), c.result);
        EXPECT_EQ(slurp(this->at(rel)), c.after);
    }
    // A range that reaches the end: its last byte is checked too.
    for (const auto& [expected, result, after] :
         std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::string>>{
             {"{\"z\": 2}\n", 41, "{\"a\": 1}\n{\"run\": \"old\"}\n{\"z\": 2, \"y\": 3}\n"},
             {"{\"z\": 2}x", std::nullopt, file},
         }) {
        SCOPED_TRACE(expected);
        spit(this->at(rel), file);
        EXPECT_EQ(store.replace_range_if(rel, 24, expected, 33, "{\"z\": 2, \"y\": 3}\n"), result);
        EXPECT_EQ(slurp(this->at(rel)), after);
    }
    // The same bytes only check: the file is not written, its time kept.
    spit(this->at(rel), file);
    const ctl::StatPair written = disk_stat(this->at(rel));
    // Success still returns the size, 33, although nothing was written.
    EXPECT_EQ(store.replace_range_if(rel, 9, "{\"run\": \"old\"}", 33, "{\"run\": \"old\"}"), 33);
    // Equal old and new bytes do not settle the answer: the file holds "old", not "odd", so the
    // check must still read it and refuse.
    EXPECT_EQ(store.replace_range_if(rel, 9, "{\"run\": \"odd\"}", 33, "{\"run\": \"odd\"}"), std::nullopt);
    EXPECT_EQ(disk_stat(this->at(rel)).mtime_ns, written.mtime_ns);
    // Size 0 and no expected bytes would fit an empty file, but a missing one is not treated as
    // empty, and the splice must not create it.
    EXPECT_EQ(store.replace_range_if("meta/chats/none.jsonl", 0, "", 0, "x"), std::nullopt);
    EXPECT_FALSE(fs::exists(this->at("meta/chats/none.jsonl")));
    EXPECT_EQ(tree(this->at("meta/chats")), (std::map<std::string, std::string>{{"c.jsonl", file}}));  // no temporary
}

TYPED_TEST_P(MetaStoreBehaviour, AnAppendedLineStartsALineOfItsOwn)
{
    auto& store = this->store();
    // A newline goes in first only when the file has bytes and the last one is not a newline. So
    // "{\"torn" is closed off before the new line, a missing or empty file gets no leading blank
    // line, and "a\r" counts as unfinished.
    const struct {
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {std::nullopt, "{}\n"},
        {"", "{}\n"},
        {"a\n", "a\n{}\n"},
        {"{\"torn", "{\"torn\n{}\n"},
        {"a\r", "a\r\n{}\n"},
        {"a\n\n", "a\n\n{}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("(missing)"));
        // The whole directory goes, so the missing-file case also has append_line create the
        // directory.
        fs::remove_all(this->at("meta/lines"));
        if (c.before)
            spit(this->at("meta/lines/l.jsonl"), *c.before);
        store.append_line("meta/lines/l.jsonl", "{}\n");
        EXPECT_EQ(slurp(this->at("meta/lines/l.jsonl")), c.after);
    }
}

TYPED_TEST_P(MetaStoreBehaviour, AGroupMakesItsWritesInOrderAndStopsAtTheFirstThatFails)
{
    using Kind = ctl::MetaWrite::Kind;
    auto& store = this->store();
    const std::string state = "{\"busy\": true}\n";
    const std::string big(40000, 'r');  // too long to ride inside a command
    const std::string binary("x\0y\n", 4);
    // Rebuilds the tree for each case: a blob file with an unfinished last line, a state file, a
    // directory under a file-like name that a Replace cannot overwrite, and a live-run file to
    // remove.
    auto seed = [&] {
        fs::remove_all(this->at("meta"));
        spit(this->at("meta/blobs/b.jsonl"), "{\"torn");
        spit(this->at("meta/chats/t.state.json"), state);
        fs::create_directories(this->at("meta/chats/dir.json"));
        spit(this->at("meta/live-run/t.json"), "{}");
    };
    seed();
    // Taken from the seeded file, since its mode depends on how the helper creates it and on the
    // process's umask.
    const auto seeded_mode = mode_of(this->at("meta/chats/t.state.json"));
    auto append = [](std::string rel, std::string line) {
        return ctl::MetaWrite{.kind = Kind::AppendLine, .rel = std::move(rel), .data = std::move(line)};
    };
    auto replace = [](std::string rel, std::string data) {
        return ctl::MetaWrite{.kind = Kind::Replace, .rel = std::move(rel), .data = std::move(data)};
    };
    // Describes a splice of the whole state file: it starts at 0 and expects the seeded size, 15
    // bytes. A case that splices again after the size has changed must correct expected_size
    // itself.
    auto splice_if = [&](std::string expected, std::string data) {
        return ctl::MetaWrite{.kind = Kind::ReplaceRangeIf, .rel = "meta/chats/t.state.json", .data = std::move(data),
                              .start_byte = 0, .expected = std::move(expected),
                              .expected_size = static_cast<std::int64_t>(state.size())};
    };
    // Appended to a file whose last line is unfinished, so a newline has to go in before it, as
    // blobs_after spells out.
    const ctl::MetaWrite blob = append("meta/blobs/b.jsonl", big + "\n");
    const ctl::MetaWrite saved = splice_if(state, "{\"busy\": false}\n");
    const ctl::MetaWrite seq = replace("meta/chats/t.seq.json", binary);
    const ctl::MetaWrite tail = replace("meta/new/t.jsonl", big);
    auto remove = [](std::string rel) { return ctl::MetaWrite{.kind = Kind::Remove, .rel = std::move(rel)}; };
    // A line that goes in only while the file's last `window` bytes lack `bytes`.
    auto unless_held = [&](std::string rel, std::string bytes, std::int64_t window) {
        // An ordinary append plus a guard. Writes made by append() alone leave absent_bytes empty,
        // which the command count below relies on to tell guarded groups apart.
        ctl::MetaWrite w = append(std::move(rel), "L\n");
        w.absent_bytes = std::move(bytes);
        w.absent_window = window;
        return w;
    };
    const std::string blobs_after = "{\"torn\n" + big + "\n";
    // done counts the writes from the front that went through, including a splice that only
    // checked and a removal of a missing file. A condition that does not hold stops the group with
    // error unset; a failed write stops it with error set. The first case raises expected_size to
    // 16 because "false" is a byte longer than "true". With a window of 4, only "torn" is
    // searched, so the "{" before it does not count.
    const struct {
        const char* what;
        std::vector<ctl::MetaWrite> writes;
        std::size_t done;
        bool error;
        std::map<std::string, std::string> after;  // relative to meta/
    } cases[] = {
        {"all made, the same bytes only checked, a missing file's removal no error",
         {blob, saved, seq, tail, [&] { auto w = splice_if("{\"busy\": false}\n", "{\"busy\": false}\n"); ++w.expected_size; return w; }(),
          remove("meta/live-run/none.json"), remove("meta/live-run/t.json")},
         7, false,
         {{"blobs/b.jsonl", blobs_after}, {"chats/t.state.json", "{\"busy\": false}\n"},
          {"chats/t.seq.json", binary}, {"new/t.jsonl", big}}},
        {"a range that no longer holds", {blob, splice_if("{\"busy\": null}\n", "{}\n"), seq}, 1, false,
         {{"blobs/b.jsonl", blobs_after}, {"chats/t.state.json", state}}},
        {"a write the host refuses, the removal after it not made",
         {blob, saved, replace("meta/chats/dir.json", "{}"), tail, remove("meta/live-run/t.json")}, 2, true,
         {{"blobs/b.jsonl", blobs_after}, {"chats/t.state.json", "{\"busy\": false}\n"}}},
        {"a removal alone", {remove("meta/live-run/t.json")}, 1, false,
         {{"blobs/b.jsonl", "{\"torn"}, {"chats/t.state.json", state}}},
        {"a range refused unasked", {[&] { auto w = saved; w.start_byte = -1; return w; }(), seq}, 0, false,
         {{"blobs/b.jsonl", "{\"torn"}, {"chats/t.state.json", state}}},
        {"a guarded line whose bytes the window lacks", {unless_held("meta/blobs/b.jsonl", "torm", 64), saved}, 2,
         false, {{"blobs/b.jsonl", "{\"torn\nL\n"}, {"chats/t.state.json", "{\"busy\": false}\n"}}},
        {"a guarded line whose bytes the window holds", {unless_held("meta/blobs/b.jsonl", "torn", 64), saved}, 0,
         false, {{"blobs/b.jsonl", "{\"torn"}, {"chats/t.state.json", state}}},
        {"a guarded line whose bytes lie before the window", {unless_held("meta/blobs/b.jsonl", "{", 4), saved}, 2,
         false, {{"blobs/b.jsonl", "{\"torn\nL\n"}, {"chats/t.state.json", "{\"busy\": false}\n"}}},
        {"a guarded line of a new file", {unless_held("meta/new/n.jsonl", "L", 64), saved}, 2, false,
         {{"blobs/b.jsonl", "{\"torn"}, {"chats/t.state.json", "{\"busy\": false}\n"}, {"new/n.jsonl", "L\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeding again undoes the previous case, so a case can be added or moved without
        // affecting the others.
        seed();
        const std::size_t before = this->env.commands_run();
        const ctl::MetaGroupOutcome outcome = store.write_group(c.writes);
        EXPECT_EQ(outcome.done, c.done);
        EXPECT_EQ(outcome.error != nullptr, c.error);
        // Over SSH a group costs one host command however many writes it holds. The exception is a
        // group with nothing done, no error and no guard on its first write: the start of -1 is
        // refused before anything is sent. A guard that stops the group still costs a command,
        // since the host has to look at the file.
        if (this->env.commands_run() > 0)
            EXPECT_EQ(this->env.commands_run() - before,
                      c.done == 0 && !c.error && c.writes.front().absent_bytes.empty() ? 0u : 1u);
        // The table lists only what differs between cases; directories, which tree() shows as "/",
        // and the live-run file are filled in here.
        std::map<std::string, std::string> after = c.after;
        for (const char* dir : {"blobs", "chats", "chats/dir.json", "live-run"})
            after[dir] = "/";
        bool removed = false;
        // Looks only at the writes counted in done, so a removal listed after the failing write
        // leaves the live-run file expected.
        for (std::size_t i = 0; i < c.done; ++i)
            removed = removed || c.writes[i].kind == Kind::Remove;
        if (!removed)
            after["live-run/t.json"] = "{}";
        // The "new" directory may exist only if a write put a file there; a group that stopped
        // earlier must not leave it behind empty.
        if (after.contains("new/t.jsonl") || after.contains("new/n.jsonl"))
            after["new"] = "/";
        EXPECT_EQ(tree(this->at("meta")), after);  // and no temporary left behind
        if (this->env.commands_run() > 0)
            EXPECT_EQ(mode_of(this->at("meta/chats/t.state.json")), seeded_mode);  // the host's splice keeps the mode
        // This file did not exist before the group, so its mode comes from the store: a Replace
        // inside a group is as private as one made by write_bytes.
        if (after.contains("chats/t.seq.json"))
            EXPECT_EQ(mode_of(this->at("meta/chats/t.seq.json")), 0600u);
    }
}

// A test defined with TYPED_TEST_P must also be named here, or GoogleTest reports it as
// unregistered; the list has to come before the instantiations.
REGISTER_TYPED_TEST_SUITE_P(MetaStoreBehaviour, ReplaceAndAppendCreatePrivateFilesAndKeepBytes,
                            ExistsAndStatFollowTheFileToTheNanosecond, HeadTailAndRangeReadsAreBounded,
                            IterLinesSkipsBlankLinesAndKeepsTrueOffsets,
                            IterLinesStreamsALineAcrossTheChunkBoundaryWhole,
                            ListingsNameEntriesAndStatRegularFiles, HeadsOfManyFilesAtOnce,
                            RemoveDeletesOneFileAndIgnoresMissing, OddButInsideKeysNameExactlyTheirFile,
                            KeysOutsideTheRootOrWithControlBytesAreRefusedBeforeAnyIo,
                            AConditionalSpliceChangesOnlyTheFileItWasToldOf, AnAppendedLineStartsALineOfItsOwn,
                            AGroupMakesItsWritesInOrderAndStopsAtTheFirstThatFails);

// Both instantiations run the same tests; where the stores may differ is decided by the
// environment's flags and command count.
INSTANTIATE_TYPED_TEST_SUITE_P(Local, MetaStoreBehaviour, LocalEnv);
// The separate prefix lets a test filter pick or leave out the runs that need a working sshd.
INSTANTIATE_TYPED_TEST_SUITE_P(SshIntegration, MetaStoreBehaviour, SshEnv);

} // namespace
