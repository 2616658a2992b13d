/*
 * Exercises the whole-file writes, the JSON readers and the tree removal against a real file
 * system, with each test working in its own directory under /tmp. Failures come from the kernel
 * itself: a directory in the target's place, a file size limit, SIGKILL, a directory without
 * permissions, an immutable file. Where a writer has to fail or die, the test forks a child for
 * it, and the parent then examines what is on disk. Several tests also scan for names ending in
 * .tmp, because a temporary file left behind counts as a failure even when the target is right.
 */
#include "quorv_ai_agent_vyn/common/system/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace vc = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

struct FilesTest : testing::Test {
    fs::path dir;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array, not a pointer to a literal.
        char tmpl[] = "/tmp/plimo-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // The error_code overloads keep a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }

    // Bytes are returned unchanged. A file that cannot be opened also reads as an empty string, so
    // a test that expects empty content must check separately that the file exists.
    static std::string slurp(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Temporary files that a write left behind in `d`.
    static std::vector<std::string> leftovers(const fs::path& d)
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) {
            std::string name = e.path().filename().string();
            if (name.ends_with(".tmp"))
                out.push_back(name);
        }
        return out;
    }
    static mode_t mode_of(const fs::path& p)
    {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100600
        // becomes 0600.
        return st.st_mode & 07777;
    }
};

} // namespace

TEST_F(FilesTest, WritesIntoMissingDirectoriesAndReplacesWhole)
{
    fs::path target = dir / "a" / "b" / "c.txt";
    vc::atomic_write(target, "a longer first version");
    EXPECT_EQ(slurp(target), "a longer first version");
    // The new content is 5 bytes against 22 before. Overwriting in place without truncation would
    // leave 17 old bytes at the end.
    vc::atomic_write(target, "short");
    EXPECT_EQ(slurp(target), "short");
    // Empty data must give an existing file of size 0, not a removed or skipped one.
    vc::atomic_write(target, "");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST_F(FilesTest, NewFileIsOwnerOnlyAndReplacedFileKeepsItsMode)
{
    fs::path fresh = dir / "fresh";
    vc::atomic_write(fresh, "x");
    EXPECT_EQ(mode_of(fresh), 0600u);

    fs::path script = dir / "run.sh";
    vc::atomic_write(script, "#!/bin/sh\n", {.new_file_mode = 0755});
    EXPECT_EQ(mode_of(script), 0755u);
    // 0750 differs from both the default 0600 and the 0755 used at creation, so the next check can
    // only pass if the mode was taken from the replaced file.
    ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
    vc::atomic_write(script, "#!/bin/sh\necho hi\n");
    EXPECT_EQ(mode_of(script), 0750u);

    // The script is 0750 at this point; without KeepMode the result falls back to new_file_mode,
    // whose default is 0600.
    vc::atomic_write(script, "x", {.keep_mode = vc::KeepMode::No});
    EXPECT_EQ(mode_of(script), 0600u);
}

TEST_F(FilesTest, FailedRenameLeavesTargetAndNoTemporaryFile)
{
    fs::path target = dir / "is_a_dir";
    fs::create_directory(target);
    try {
        // A regular file cannot be renamed over a directory, so the failure comes at the last
        // step, when the temporary file is already complete and must still be cleaned up.
        vc::atomic_write(target, "data");
        FAIL() << "expected FileError";
    } catch (const vc::FileError& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
        // Finding the operation's name in the message shows that the rename failed and not an
        // earlier step.
        EXPECT_NE(std::string(e.what()).find("rename"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(leftovers(dir).empty());
}

// A collector of temporaries takes only those whose write is over: the one
// being filled is held by its writer, one a killed writer left is not.
TEST_F(FilesTest, OnlyATemporaryNoWriterHoldsIsAbandoned)
{
    const fs::path target = dir / "chat.jsonl";
    vc::atomic_write_with(target, [](int fd, const fs::path& tmp) {
        // The callback runs between the creation of the temporary file and its rename. The
        // question comes from the same process as the writer, so the lock has to hold against its
        // own process too.
        EXPECT_FALSE(vc::remove_abandoned_temp(tmp));
        EXPECT_TRUE(fs::exists(tmp));
        vc::write_all_fd(fd, "row\n", tmp);
    });
    EXPECT_EQ(slurp(target), "row\n");

    // The name has the default shape: a dot, the target's name, a dot, eight characters and .tmp.
    const fs::path left = dir / ".chat.jsonl.abcdefgh.tmp";
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed, with no lock on it, before the removal is tried.
    std::ofstream(left) << "half a ro";
    EXPECT_TRUE(vc::remove_abandoned_temp(left));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(vc::remove_abandoned_temp(left));  // gone already
}

TEST_F(FilesTest, ParentThatIsAFileFailsCleanly)
{
    vc::atomic_write(dir / "plain", "x");
    // Creating the parent directory runs into the regular file; the error must arrive as
    // FileError, and the file in the way must keep its content.
    EXPECT_THROW(vc::atomic_write(dir / "plain" / "child", "y"), vc::FileError);
    EXPECT_EQ(slurp(dir / "plain"), "x");
}

// A write that fails half-way (here: the file size limit, the same path a
// full disk takes) removes its temporary file and leaves the old content.
TEST_F(FilesTest, WriteErrorMidwayKeepsOldContent)
{
    fs::path target = dir / "doc";
    vc::atomic_write(target, "old");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The limit is set in a child because a lowered hard limit would otherwise stay with the test
    // process. SIGXFSZ is ignored so that the write returns EFBIG instead of the signal killing
    // the child.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The payload is 1 << 20 = 1048576 bytes, so at most the first 4096 can be written before
        // the write fails.
        rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // Exit codes carry the outcome to the parent: 0 for EFBIG, 2 for another FileError, 1 when
        // nothing was thrown. _exit skips the exit handlers and the stack unwinding inherited from
        // the test process.
        try {
            vc::atomic_write(target, std::string(1 << 20, 'n'));
        } catch (const vc::FileError& e) {
            ::_exit(e.code().value() == EFBIG ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_TRUE(leftovers(dir).empty());
}

// Killing the writer at any moment leaves either the old or the new
// document, never a torn one. Each round kills a child that keeps rewriting
// the file after a random delay.
TEST_F(FilesTest, KilledWriterNeverLeavesATornFile)
{
    fs::path target = dir / "state.json";
    // The two documents differ in length and in every byte, so a truncated or mixed file equals
    // neither of them.
    const std::string a(256 * 1024, 'a');
    const std::string b(300 * 1024, 'b');
    vc::atomic_write(target, a);
    // The fixed seed repeats the same delays in each run; the exact point of the kill still
    // depends on scheduling.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The first rewrite puts b over a, then they alternate. A child that finishes before
            // the kill stays a zombie until waitpid, so its pid still belongs to it.
            for (int i = 0; i < 1000; ++i)
                vc::atomic_write(target, i % 2 ? a : b);
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // The file is read only after the child is gone, so nothing can change it during the
        // comparison.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::string now = slurp(target);
        ASSERT_TRUE(now == a || now == b) << "round " << round << " size " << now.size();
    }
    // A killed writer may leave its temporary file behind; it never replaces the target.
    for (const auto& name : leftovers(dir))
        EXPECT_TRUE(name.starts_with(".state.json.")) << name;
}

TEST_F(FilesTest, JsonDocumentLayoutAndRoundTrip)
{
    fs::path target = dir / "meta" / "workspace-id.json";
    json::value v = {{"workspace_id", "abc"}, {"name", "Проект"}, {"list", json::array{1, 2.5}},
                     {"empty", json::object{}}};
    vc::atomic_write_json(target, v);
    EXPECT_EQ(slurp(target),
              "{\n  \"workspace_id\": \"abc\",\n  \"name\": \"\\u041f\\u0440\\u043e\\u0435\\u043a\\u0442\",\n"
              "  \"list\": [\n    1,\n    2.5\n  ],\n  \"empty\": {}\n}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(leftovers(target.parent_path()).empty());

    auto file = vc::read_json_file(target);
    ASSERT_EQ(file.status, vc::JsonFile::Status::Ok);
    // Equality after parsing shows that the escapes decode back to the original UTF-8.
    EXPECT_EQ(file.value, v);
}

TEST_F(FilesTest, ReadJsonOrFallsBackAndWarnsOnlyOnCorruption)
{
    std::ostringstream out;
    auto log = std::make_shared<spdlog::logger>("quorv_ai_agent_vyn.control.workspace",
                                                std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    const json::value fallback = {{"d", true}};

    fs::create_directory(dir / "a_dir");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    vc::atomic_write(dir / "plain", "x");
    // The last path has a regular file as its parent, which counts as missing and not as an error.
    for (fs::path missing : {dir / "absent.json", dir / "a_dir", dir / "dangling", dir / "plain" / "below"})
        EXPECT_EQ(vc::read_json_or(missing, fallback, *log), fallback) << missing;
    EXPECT_EQ(out.str(), "");

    struct Case {
        std::string bytes;
        const char* why;
    } corrupt[] = {
        {"{\"a\": ", "truncated document"},
        {"\xef\xbb\xbf{}", "byte-order mark"},
        {"\"\xff\"", "invalid UTF-8"},
        {"", "empty file"},
    };
    for (const auto& c : corrupt) {
        // Clearing the stream makes each case prove its own warning instead of finding the
        // previous one.
        out.str("");
        vc::atomic_write(dir / "bad.json", c.bytes);
        EXPECT_EQ(vc::read_json_or(dir / "bad.json", fallback, *log), fallback) << c.why;
        EXPECT_NE(out.str().find("corrupt meta file " + (dir / "bad.json").string() + " ("),
                  std::string::npos) << c.why << ": " << out.str();
        // The reason between the parentheses is left unchecked, since its wording is the parser's.
        EXPECT_NE(out.str().find("); using default"), std::string::npos) << c.why;
    }

    // Any JSON type is returned as it stands.
    vc::atomic_write(dir / "list.json", " [1, \"x\"]\n");
    // The extra parentheses keep the preprocessor from splitting the initialiser at its comma.
    EXPECT_EQ(vc::read_json_or(dir / "list.json", fallback, *log), (json::array{1, "x"}));
}

TEST_F(FilesTest, UnsearchableParentIsAnErrorNotAFallback)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores directory permissions";
    fs::create_directory(dir / "locked");
    vc::atomic_write(dir / "locked" / "f.json", "{}");
    fs::permissions(dir / "locked", fs::perms::none);
    // Without search permission the reader cannot tell whether the file exists, so answering
    // Missing would hide a document that is really there.
    EXPECT_THROW(vc::read_json_file(dir / "locked" / "f.json"), vc::FileError);
}

// A file the kernel refuses to unlink (immutable) stands for any entry that
// cannot be removed.
TEST_F(FilesTest, TreeRemovalFollowsNoLinkAndMayGoOnPastAFailedEntry)
{
    auto put = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    put(dir / "outside/keep");
    put(dir / "t/a/stuck");
    put(dir / "t/a/y");
    put(dir / "t/b/z");
    // The link points out of the tree; following it would delete outside/keep, which is checked
    // below.
    fs::create_symlink(dir / "outside", dir / "t/link");
    const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    // Setting the immutable flag needs privileges and a file system that supports it; where either
    // is lacking the test is skipped.
    if (std::system(("chattr +i " + (dir / "t/a/stuck").string() + " 2>/dev/null").c_str()) != 0) {
        ::close(parent);
        GTEST_SKIP() << "no immutable files here";
    }
    EXPECT_THROW(vc::remove_tree_at(parent, "t", dir / "t"), vc::FileError);
    // The lower bound leaves open whether a and t, which cannot go while stuck is inside them, are
    // counted too. The throwing call before may already have removed some entries, which does not
    // affect the checks below.
    EXPECT_GE(vc::remove_tree_at(parent, "t", dir / "t", vc::RemoveErrors::SkipFailed), 1u);
    EXPECT_TRUE(fs::exists(dir / "t/a/stuck"));
    EXPECT_FALSE(fs::exists(dir / "t/a/y"));
    EXPECT_FALSE(fs::exists(dir / "t/b"));
    // is_symlink looks at the link itself, while exists would follow it to outside.
    EXPECT_FALSE(fs::is_symlink(dir / "t/link"));
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));
    (void)std::system(("chattr -i " + (dir / "t/a/stuck").string()).c_str());
    // With the flag cleared a second pass finishes the job, so a partial removal can be resumed.
    EXPECT_EQ(vc::remove_tree_at(parent, "t", dir / "t", vc::RemoveErrors::SkipFailed), 0u);
    EXPECT_FALSE(fs::exists(dir / "t"));
    // A link in the tree's own place is refused, its target untouched.
    fs::create_symlink(dir / "outside", dir / "l");
    EXPECT_THROW(vc::remove_tree_at(parent, "l", dir / "l"), vc::FileError);
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));
    ::close(parent);
}
