#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorv_ai_agent_vyn::mcp_os;
using ssh_test::spit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::int64_t own_mtime(const fs::path& path)
{
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat " + path.string());
    return st.st_mtime;
}

RemoteEntry file(std::string name, std::int64_t size)
{
    return {.name = std::move(name), .type = RemoteEntry::Type::File, .size = size};
}

RemoteEntry dir(std::string name)
{
    return {.name = std::move(name), .type = RemoteEntry::Type::Dir, .size = 0};
}

/// A directory with every kind of entry the listings must tell apart.
void make_tree(const fs::path& root)
{
    fs::create_directories(root / "z");
    fs::create_directories(root / "sub dir");
    spit(root / "a", "1");
    spit(root / "B", "22");
    spit(root / ".hidden", "333");
    spit(root / "..cache", "4444");
    spit(root / "-dash", "55555");
    spit(root / "a|b", "666666");
    spit(root / "back\\slash", "");
    fs::create_symlink("z", root / "link-to-dir");
    fs::create_symlink("a", root / "link-to-a");
    fs::create_symlink("nowhere", root / "dangling");
}

class SshRemoteListIntegration : public ssh_test::ConnectedSsh {
protected:
    void SetUp() override
    {
        ConnectedSsh::SetUp();
        make_tree(remote / "tree");
        fs::create_directories(remote / "empty");
    }
};

TEST_F(SshRemoteListIntegration, StatDescribesThePathItself)
{
    RemoteStat st = conn.stat(at("tree/a"));
    EXPECT_EQ(st.size, 1);
    EXPECT_EQ(st.mtime, static_cast<double>(own_mtime(remote / "tree" / "a")));
    EXPECT_FALSE(st.is_dir);
    EXPECT_EQ(st.mode, "644"); // GNU prints the type as two words: mode comes from the end

    fs::permissions(remote / "tree" / "z", fs::perms::owner_all | fs::perms::group_read);
    st = conn.stat(at("tree/z/"));
    EXPECT_TRUE(st.is_dir);
    EXPECT_EQ(st.mode, "740");

    st = conn.stat(at("tree/link-to-dir"));
    EXPECT_FALSE(st.is_dir) << "links are not followed";
    EXPECT_EQ(st.size, 1);

    try {
        (void)conn.stat(at("tree/x/../missing"));
        ADD_FAILURE() << "no error";
    } catch (const RemoteNotFoundError& e) {
        EXPECT_EQ(e.path(), at("tree/missing"));
    }
}

TEST_F(SshRemoteListIntegration, ListdirSortsNamesByCodePoint)
{
    EXPECT_THAT(conn.listdir(at("tree")),
                ElementsAre("-dash", "..cache", ".hidden", "B", "a", "a|b", "back\\slash", "dangling", "link-to-a",
                            "link-to-dir", "sub dir", "z"));
    EXPECT_THAT(conn.listdir(at("empty")), IsEmpty());
    EXPECT_THAT(conn.listdir(at("tree/a")), ElementsAre(at("tree/a")));
    EXPECT_THROW((void)conn.listdir(at("missing")), RemoteNotFoundError);
}

TEST_F(SshRemoteListIntegration, ListdirFullPutsDirectoriesFirstAndKeepsOddNamesWhole)
{
    EXPECT_THAT(conn.listdir_full(at("tree")),
                ElementsAre(dir("sub dir"), dir("z"), file("-dash", 5), file("..cache", 4), file(".hidden", 3),
                            file("a", 1), file("a|b", 6), file("B", 2), file("back\\slash", 0),
                            file("dangling", 7), file("link-to-a", 1), file("link-to-dir", 1)));
    EXPECT_THAT(conn.listdir_full(at("empty")), IsEmpty());
    EXPECT_THROW((void)conn.listdir_full(at("missing")), RemoteNotFoundError);
    EXPECT_THROW((void)conn.listdir_full(at("tree/a")), RemoteNotFoundError) << "a file cannot be entered";
}

TEST_F(SshRemoteListIntegration, StatManyListsRegularFilesWithTheirOwnTimes)
{
    const fs::path tree = remote / "tree";
    std::map<std::string, RemoteFileTimes> expected;
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::int64_t>>{
             {"-dash", 5}, {"..cache", 4}, {".hidden", 3}, {"B", 2}, {"a", 1}, {"a|b", 6}, {"back\\slash", 0},
             {"link-to-a", 1}})
        expected[name] = {.size = size, .mtime = own_mtime(tree / name)};
    EXPECT_EQ(conn.stat_many(at("tree")), expected);
    EXPECT_THAT(conn.stat_many(at("empty")), IsEmpty());
    try {
        (void)conn.stat_many(at("./missing/"));
        ADD_FAILURE() << "no error";
    } catch (const RemoteNotFoundError& e) {
        EXPECT_EQ(e.path(), at("missing"));
    }
}

TEST_F(SshRemoteListIntegration, ReadHeadManyReadsTwoHundredFilesInOneCommand)
{
    fs::create_directories(remote / "chats");
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 200; ++i) {
        std::string name = "chats/" + std::to_string(i) + ".jsonl";
        std::string content = "{\"n\": " + std::to_string(i) + "}\n" + std::string(static_cast<std::size_t>(i), 'x');
        spit(remote / name, content);
        pairs.emplace_back(name, at(name));
        expected[name] = content;
    }
    // Exactly max_bytes of bytes that a line format could trip over; the
    // encoder wraps their text over several lines.
    const std::size_t max = 1000;
    std::string odd;
    for (std::size_t i = 0; i < max; ++i)
        odd.push_back("\0|\n\r\xff"[i % 5]);
    spit(remote / "odd", odd + "beyond the head");
    pairs.emplace_back("odd name", at("odd"));
    expected["odd name"] = odd;
    pairs.emplace_back("missing", at("missing"));
    expected["missing"] = "";
    spit(remote / "empty file", "");
    pairs.emplace_back("empty", at("empty file"));
    expected["empty"] = "";

    const std::size_t calls = ssh_test::host_command_count(sshd, "ssh");
    EXPECT_EQ(conn.read_head_many(pairs, max), expected);
    EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), calls + 1);
    EXPECT_THAT(conn.read_head_many({}), IsEmpty());
}

struct ShimDir {
    process_test::TempDir shims_dir;
};

/// What one file's own read gives: its head by itself, "" when head fails.
std::string head_alone(const SshConnection& conn, const std::string& path, std::size_t max)
{
    RemoteResult result = conn.run("head -c " + std::to_string(max) + " -- " + quorv_ai_agent_vyn::common::shlex_quote(path));
    return result.returncode == 0 ? result.out : std::string();
}

/// Files whose frames a batch could get wrong; each case says why.
std::vector<std::pair<std::string, std::string>> odd_files(const fs::path& dir, std::size_t max)
{
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"every byte", every_byte},                      // NUL, line breaks, "|", invalid UTF-8
        {"longer than the head", std::string(max, 'h') + "tail"},
        {"exactly the head", std::string(max, 'e')},
        {"no final break", "{\"kind\": \"user\"}"},
        {"it's \"quoted\" $(touch pwned) `x` ;|&", "q"},  // shell syntax in a name
        {"line\nbreak", "n"},
        {"-leading dash", "d"},
        {"--", "dd"},
        {" blank ends ", "b"},
        {"\xc3\xa9t\xc3\xa9", "u"},
        {"\x01\x7f\xff", "c"},                           // control bytes and invalid UTF-8 in a name
        {"looks ==> like <== a header", "\n==> x <==\n"},
    };
    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& [name, content] : files) {
        spit(dir / name, content);
        written.emplace_back(name, content);
    }
    return written;
}

TEST_F(SshRemoteListIntegration, ReadHeadManyGivesWhatEachFileReadAloneGives)
{
    const fs::path dir = remote / "odd";
    fs::create_directories(dir);
    const std::size_t max = 300;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> wanted;
    for (const auto& [name, content] : odd_files(dir, max)) {
        pairs.emplace_back("key " + name, (dir / name).string());
        wanted["key " + name] = content.substr(0, max);
    }
    fs::create_directories(dir / "a directory");
    fs::create_symlink("every byte", dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    for (std::string name : {"a directory", "link", "dangling", "missing"})
        pairs.emplace_back("key " + name, (dir / name).string());
    wanted["key a directory"] = "";
    wanted["key link"] = wanted["key every byte"];
    wanted["key dangling"] = "";
    wanted["key missing"] = "";
    pairs.emplace_back("key|with\nbreaks", (dir / "empty").string()); // keys never travel
    wanted["key|with\nbreaks"] = "";

    std::map<std::string, std::string> alone;
    for (const auto& [name, path] : pairs)
        alone[name] = head_alone(conn, path, max);
    ASSERT_EQ(alone, wanted);
    const std::size_t calls = ssh_test::host_command_count(sshd, "ssh");
    EXPECT_EQ(conn.read_head_many(pairs, max), wanted);
    EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), calls + 1);
    EXPECT_FALSE(fs::exists(remote / "pwned"));
}

/// Remote sessions find a head first on PATH that logs each run given files
/// after "--", as the batches give them (head.log beside it; a command
/// channel's own heads read its input and are not logged), and appends a line to every file whose name holds "grow"
/// before it reads: each such file changes between the batch's two stat
/// runs, as a chat being written does.
class SshRemoteGrowingFilesIntegration : private ShimDir, public ssh_test::ConnectedSsh {
protected:
    static ssh_test::SshdOptions with_shim(const fs::path& shims)
    {
        fs::create_directories(shims);
        ssh_test::spit(shims / "head", R"(#!/bin/bash
case " $* " in *" -- "*) echo run >> "${0%/*}/head.log";; esac
for f in "$@"; do case $f in *grow*) [ -f "$f" ] && printf 'more\n' >> "$f";; esac; done
exec /usr/bin/head "$@"
)");
        fs::permissions(shims / "head", fs::perms::owner_all);
        return {.remote_path_prefix = shims};
    }

    SshRemoteGrowingFilesIntegration() : ConnectedSsh(with_shim(shims_dir.path() / "bin")) {}

    [[nodiscard]] std::size_t head_runs() const
    {
        std::error_code ec;
        if (!fs::exists(shims_dir.path() / "bin" / "head.log", ec))
            return 0;
        const std::string log = ssh_test::slurp(shims_dir.path() / "bin" / "head.log");
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }
};

TEST_F(SshRemoteGrowingFilesIntegration, ABatchStartsOneHeadWhateverItsSize)
{
    fs::create_directories(remote / "many");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 200; ++i) {
        const fs::path file = remote / "many" / (std::to_string(i) + ".jsonl");
        spit(file, std::to_string(i));
        pairs.emplace_back(file.filename().string(), file.string());
    }
    const std::size_t before = head_runs();
    const auto heads = conn.read_head_many(pairs, 100);
    ASSERT_EQ(heads.size(), 200u);
    EXPECT_EQ(heads.at("7.jsonl"), "7");
    EXPECT_EQ(head_runs(), before + 1);
}

TEST_F(SshRemoteGrowingFilesIntegration, FilesThatChangeWhileReadKeepTheirOwnBytes)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::size_t round_trips;
    };
    const Case cases[] = {
        // Its frame is what the others leave.
        {"one changes", {"a", "grow 1", "b"}, 1},
        // Later frames are unknown: the files before the first growing one
        // are kept, the rest read again with the growing ones last, and
        // files that grow at every read are read one by one at the end.
        {"two change", {"a", "grow 1", "b", "grow 2", "c"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = remote / c.what;
        fs::create_directories(dir);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const std::string& name : c.files) {
            spit(dir / name, "{\"row\": \"" + name + "\"}\n");
            pairs.emplace_back(name, (dir / name).string());
        }
        const std::size_t calls = ssh_test::host_command_count(sshd, "ssh");
        const auto heads = conn.read_head_many(pairs, 4096);
        EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), calls + c.round_trips);
        std::map<std::string, std::string> now;
        for (const std::string& name : c.files)
            now[name] = ssh_test::slurp(dir / name); // the last read came after the last growth
        EXPECT_EQ(heads, now);
    }
}


/// A host whose stat is BSD's: no "-c", and "-f" with BSD's format letters.
class SshRemoteBsdStatIntegration : private ShimDir, public ssh_test::ConnectedSsh {
protected:
    static ssh_test::SshdOptions with_shim(const fs::path& shims)
    {
        fs::create_directories(shims);
        ssh_test::spit(shims / "stat", R"(#!/bin/bash
[ "$1" = -f ] || { echo "stat: illegal option -- ${1#-}" >&2; exit 1; }
fmt=$2; shift 2; [ "$1" = -- ] && shift
for f in "$@"; do
  read -r size mtime perms < <(/usr/bin/stat -c '%s %Y %a' -- "$f") || exit 1
  case $(/usr/bin/stat -c %F -- "$f") in
    directory) type=Directory;; symbolic\ link) type="Symbolic Link";; *) type="Regular File";;
  esac
  out=${fmt//%z/$size}; out=${out//%m/$mtime}; out=${out//%HT/$type}; out=${out//%Lp/$perms}
  printf '%s\n' "$out"
done
)");
        fs::permissions(shims / "stat", fs::perms::owner_all);
        return {.remote_path_prefix = shims};
    }

    SshRemoteBsdStatIntegration() : ConnectedSsh(with_shim(shims_dir.path() / "bin")) {}
};

TEST_F(SshRemoteBsdStatIntegration, TheSecondStatFormServes)
{
    make_tree(remote / "tree");
    ASSERT_EQ(conn.run("stat -c %s /").returncode, 1) << "the shim is in place";
    RemoteStat st = conn.stat(at("tree/B"));
    EXPECT_EQ(st.size, 2);
    EXPECT_FALSE(st.is_dir) << "\"Regular File\" is two words";
    EXPECT_EQ(st.mode, "644");
    EXPECT_TRUE(conn.stat(at("tree/z")).is_dir) << "\"Directory\"";

    auto entries = conn.listdir_full(at("tree"));
    ASSERT_EQ(entries.size(), 12u);
    EXPECT_EQ(entries[2], file("-dash", 5));
    EXPECT_EQ(conn.stat_many(at("tree")).at("a|b"),
              (RemoteFileTimes{.size = 6, .mtime = own_mtime(remote / "tree" / "a|b")}));
}

TEST_F(SshRemoteBsdStatIntegration, ReadHeadManyReadsFileByFileWithoutGnuStat)
{
    const fs::path dir = remote / "odd";
    fs::create_directories(dir);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> wanted;
    for (const auto& [name, content] : odd_files(dir, 100)) {
        pairs.emplace_back(name, (dir / name).string());
        wanted[name] = content.substr(0, 100);
    }
    pairs.emplace_back("missing", (dir / "missing").string());
    wanted["missing"] = "";
    const std::size_t calls = ssh_test::host_command_count(sshd, "ssh");
    EXPECT_EQ(conn.read_head_many(pairs, 100), wanted);
    EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), calls + 2) << "the batch, then one command for every file";
}

} // namespace
