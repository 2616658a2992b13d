/*
 * Runs the connection's file operations end to end and checks their effects behind its back. A
 * name passed through at() goes to the connection, while `remote` reaches the same file directly
 * on the local disk, so uploads, moves and removals are judged without trusting a second remote
 * call. The fixture points TMPDIR at a directory of its own, and TearDown requires it to be empty
 * once a test is over, failed transfers included. Two tests also send signals, to the ssh master
 * or to a running sftp client, and use the process helpers to find the right pid.
 */
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorv_ai_agent_vyn::mcp_os;
using ssh_test::slurp;
using ssh_test::spit;
using ::testing::HasSubstr;
using ::testing::StartsWith;

/// Transfers use a private temporary directory, so the test can see that
/// none of their local files outlive a call.
class SshRemoteFilesIntegration : public ssh_test::ConnectedSsh {
protected:
    // Declaration order matters: members are initialised from top to bottom, `transfers` is built
    // from this path and `tmpdir` from `transfers`. The blank in "tmp dir" makes the local path of
    // a transfer need quoting in the sftp batch too.
    process_test::TempDir local_tmp;
    fs::path transfers = make_dir(local_tmp.path() / "tmp dir");
    ssh_test::ScopedEnv tmpdir{"TMPDIR", transfers.string()};

    static fs::path make_dir(const fs::path& dir)
    {
        fs::create_directories(dir);
        return dir;
    }

    void TearDown() override
    {
        EXPECT_TRUE(fs::is_empty(transfers)) << "a transfer left its local file behind";
    }
};

TEST_F(SshRemoteFilesIntegration, BytesTravelUnchangedUnderOddNames)
{
    // 300 rounds of 256 bytes give 76,800, more than the 65,536-byte buffer of read_all, so
    // reading back takes more than one pass. The cast keeps the low eight bits, and each round
    // holds every byte value once, NUL and newline included.
    std::string binary;
    for (int round = 0; round < 300; ++round)
        for (int i = 0; i < 256; ++i)
            binary.push_back(static_cast<char>(i ^ round));
    // Multi-byte characters, a CRLF and no final newline: a transfer that converted text would
    // alter at least one of them.
    const std::string text = "zw\xc3\xb6lf \xe2\x82\xac \xf0\x9f\x99\x82\r\nend";
    const std::string names[] = {
        "plain.bin", "with blank.txt", "it's.txt", "-leading-dash", "quote\"d.txt",
        "glob*[1]?.txt", "\xc3\xbcnic\xc3\xb8" "de \xe2\x9c\x93.txt", "back\\slash", "$(echo no).txt",
    };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const std::string& name = names[i];
        SCOPED_TRACE(name);
        const std::string& data = i % 2 == 0 ? binary : text;
        conn.write_bytes(at(name), data);
        // Looks at the disk before reading back: if put and get misquoted a name in the same way,
        // the round trip alone would still succeed.
        ASSERT_EQ(slurp(remote / name), data);
        EXPECT_EQ(conn.read_bytes(at(name)), data);
    }
    // This name held 76,800 bytes before, so the empty read shows that an empty upload still
    // replaces the old content.
    conn.write_bytes(at(names[0]), "");
    EXPECT_EQ(conn.read_bytes(at(names[0])), "");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(remote))
        ++count;
    EXPECT_EQ(count, std::size(names)) << "no glob matched another file";
}

TEST_F(SshRemoteFilesIntegration, MissingFilesAndDirectories)
{
    // "nope" does not exist, yet the error names the path without it: the path is normalised
    // before it is sent, and the exception carries that form.
    try {
        (void)conn.read_bytes(at("nope/../missing.txt"));
        ADD_FAILURE() << "no error";
    } catch (const RemoteNotFoundError& e) {
        EXPECT_EQ(e.path(), at("missing.txt"));
    }
    try {
        conn.write_bytes(at("new dir/a.txt"), "a");
        ADD_FAILURE() << "no error";
    } catch (const SshError& e) {
        EXPECT_THAT(e.what(), StartsWith("sftp put failed for " + at("new dir/a.txt") + ": "));
    }
    conn.mkdir_p(at("new dir/deeper"));
    conn.mkdir_p(at("new dir/deeper")); // existing: fine
    conn.write_bytes(at("new dir/a.txt"), "a");
    EXPECT_EQ(slurp(remote / "new dir" / "a.txt"), "a");
    // The client's complaint about a directory holds neither "No such file" nor "not found", so
    // fetch reports the general failure instead of a missing file.
    try {
        (void)conn.read_bytes(at("new dir"));
        ADD_FAILURE() << "no error";
    } catch (const SshError& e) {
        EXPECT_THAT(e.what(), StartsWith("sftp get failed for " + at("new dir") + ": "));
    }
}

TEST_F(SshRemoteFilesIntegration, ReadWithALimitStopsPastIt)
{
    spit(remote / "ten", std::string(10, 'x'));
    // The limit is inclusive, since fetch compares with ">": 10 received bytes pass a limit of 10
    // and break a limit of 9.
    EXPECT_EQ(conn.read_bytes(at("ten"), SSH_DEFAULT_TIMEOUT, 10), std::string(10, 'x'));
    try {
        (void)conn.read_bytes(at("ten"), SSH_DEFAULT_TIMEOUT, 9);
        FAIL() << "read past its limit";
    } catch (const RemoteFileTooLargeError& e) {
        EXPECT_EQ(e.received(), 10u);
    }
    // A large file is cut off while it travels, not after.
    const auto big = remote / "big";
    spit(big, "");
    // Growing the file by resizing fills it with zeros without writing 200 MB of data.
    fs::resize_file(big, 200 * 1000 * 1000);
    try {
        (void)conn.read_bytes(at("big"), SSH_DEFAULT_TIMEOUT, 1024 * 1024);
        FAIL() << "read past its limit";
    } catch (const RemoteFileTooLargeError& e) {
        EXPECT_GT(e.received(), 1024u * 1024u);
        EXPECT_LT(e.received(), 200u * 1000u * 1000u);
    }
    // Nothing arrives for a missing file, so 0 > 5 is false and the exit status decides, as it
    // does without a limit.
    EXPECT_THROW((void)conn.read_bytes(at("none"), SSH_DEFAULT_TIMEOUT, 5), RemoteNotFoundError);
}

TEST_F(SshRemoteFilesIntegration, ReadHeadKeepsTheStartOfAnyFile)
{
    std::string text;
    for (int i = 0; i < 300000; ++i)
        text += static_cast<char>('a' + i % 26);
    spit(remote / "text", text);
    struct Case {
        std::uint64_t max;
        std::size_t kept;
    };
    // Maxima below 300,000 take the cut-off branch, where read_all trims the local copy; 0 ends
    // its loop at once and gives an empty string. At 300,000 and 500,000 the limit is not passed
    // and the ordinary read returns the whole file.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{299999, 299999}, Case{300000, 300000}, Case{500000, 300000}})
        EXPECT_EQ(conn.read_head(at("text"), c.max), text.substr(0, c.kept)) << c.max;
    // A large file is cut off while it travels; its start is kept.
    const auto big = remote / "big";
    spit(big, text);
    fs::resize_file(big, 200 * 1000 * 1000);
    EXPECT_EQ(conn.read_head(at("big"), 100000), text.substr(0, 100000));
    EXPECT_THROW((void)conn.read_head(at("none"), 5), RemoteNotFoundError);
}

TEST_F(SshRemoteFilesIntegration, RemoveRenameAndTest)
{
    fs::create_directories(remote / "tree" / "sub");
    spit(remote / "tree" / "sub" / "f", "f");
    spit(remote / "a", "old a");
    spit(remote / "b", "new a");

    EXPECT_TRUE(conn.test(at("tree"), RemoteTest::Directory));
    EXPECT_FALSE(conn.test(at("a"), RemoteTest::Directory));
    EXPECT_TRUE(conn.test(at("a"), RemoteTest::RegularFile));
    EXPECT_TRUE(conn.test(at("a")));
    EXPECT_FALSE(conn.test(at("missing")));

    try {
        conn.rmdir(at("tree"));
        ADD_FAILURE() << "no error";
    } catch (const SshError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Directory not empty"));
    }
    conn.rename(at("b"), at("a"));
    EXPECT_EQ(slurp(remote / "a"), "new a");
    EXPECT_FALSE(fs::exists(remote / "b"));
    // The rename above already took "b" away, so now the source is missing.
    try {
        conn.rename(at("b"), at("c"));
        ADD_FAILURE() << "no error";
    } catch (const SshError& e) {
        EXPECT_THAT(e.what(), HasSubstr("No such file"));
    }

    conn.rm(at("missing")); // no error
    conn.rm(at("a"));
    EXPECT_FALSE(fs::exists(remote / "a"));
    EXPECT_THROW(conn.rm(at("tree")), SshError) << "a directory needs Recursive::Yes";
    conn.rm(at("tree"), Recursive::Yes);
    EXPECT_FALSE(fs::exists(remote / "tree"));
    fs::create_directories(remote / "empty");
    conn.rmdir(at("empty"));
    EXPECT_FALSE(fs::exists(remote / "empty"));
}

TEST_F(SshRemoteFilesIntegration, TransferThatOutlivesItsTimeOutIsKilled)
{
    // A stopped master leaves its clients waiting for an answer.
    spit(remote / "f", "f");
    const int master = sshd.master_pid(conn.host_cfg().control_socket());
    // A pid of 0 or below would make kill() signal a whole process group rather than the master.
    ASSERT_GT(master, 0);
    ASSERT_EQ(::kill(master, SIGSTOP), 0);
    try {
        (void)conn.read_bytes(at("f"), std::chrono::milliseconds(1500));
        // ADD_FAILURE lets the test go on, where FAIL would return and leave the master stopped
        // without its SIGCONT.
        ADD_FAILURE() << "no time-out";
    } catch (const SshError& e) {
        EXPECT_THAT(e.what(), StartsWith("sftp timed out: get '" + at("f") + "' "));
    }
    ::kill(master, SIGCONT);
    EXPECT_EQ(conn.run("echo still there").out, "still there\n") << "the master survives";
}

// The temporary files of replace_bytes in `dir` (".<name>.<pid>.<random>.tmp").
std::vector<fs::path> replace_temporaries(const fs::path& dir)
{
    std::vector<fs::path> found;
    std::error_code ec;
    // Temporaries come and go during the scan, and one caller is a thread that an escaping
    // exception would end the program from. Errors therefore land in `ec`, and what was found so
    // far is returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp"))
            found.push_back(it->path());
    }
    return found;
}

// The sftp clients this process started.
std::vector<int> sftp_children()
{
    std::vector<int> found;
    for (int pid : process_test::all_pids()) {
        // A process may have ended since the pids were listed, in which case there is no stat to
        // compare.
        const auto st = process_test::proc_stat(pid);
        if (!st || st->ppid != ::getpid())
            continue;
        // The program may be started by its full path.
        const std::string command = process_test::command_line(pid);
        const std::string program = command.substr(0, command.find(' '));
        if (program == "sftp" || program.ends_with("/sftp"))
            found.push_back(pid);
    }
    return found;
}

TEST_F(SshRemoteFilesIntegration, AReplaceWhoseUploadIsCutLeavesNoTemporaryFile)
{
    spit(remote / "big.bin", "old");
    // Once the upload has begun writing its temporary file, its sftp client
    // is killed.
    std::atomic<bool> done{false};
    std::atomic<bool> cut{false};
    std::thread cutter([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && !cut && std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            for (const auto& t : replace_temporaries(remote)) {
                // On failure file_size returns the largest value, which also passes "> 0"; the
                // check of `ec` after it rejects a temporary that has just vanished.
                if (fs::file_size(t, ec) > 0 && !ec) {
                    // The kill stands before "|| cut", so every client found gets the signal, and
                    // one success keeps `cut` true.
                    for (int pid : sftp_children())
                        cut = ::kill(pid, SIGKILL) == 0 || cut;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool failed = false;
    try {
        // 64 << 20 is 67,108,864 bytes, meant to keep the upload running across several of the
        // cutter's 1 ms polls.
        conn.replace_bytes(at("big.bin"), std::string(64 << 20, 'n'), std::chrono::seconds(60));
    } catch (const SshError& e) {
        failed = true;
        // The put itself failed, so the step that moves the temporary onto the target never ran;
        // that is why the old content must survive below.
        EXPECT_THAT(e.what(), HasSubstr("sftp put failed for "));
    }
    // Set before the join, or a cutter that killed nothing would keep polling until its 30 seconds
    // are over.
    done = true;
    cutter.join();
    if (!cut)
        GTEST_SKIP() << "the upload finished before it could be cut";
    EXPECT_TRUE(failed);
    EXPECT_EQ(slurp(remote / "big.bin"), "old");
    EXPECT_TRUE(replace_temporaries(remote).empty()) << replace_temporaries(remote).front();
}

TEST_F(SshRemoteFilesIntegration, AfterTheMasterStopsEveryFileOperationSaysNotConnected)
{
    conn.stop_master();
    // test() turns other SshErrors into false but rethrows this one; otherwise a lost connection
    // would look like a missing file.
    EXPECT_THROW((void)conn.test(at("")), SshNotConnectedError);
    EXPECT_THROW((void)conn.read_bytes(at("a")), SshNotConnectedError);
    EXPECT_THROW(conn.write_bytes(at("a"), "a"), SshNotConnectedError);
}

} // namespace
