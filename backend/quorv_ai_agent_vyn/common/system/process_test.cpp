/*
 * Runs real programs (bash, cat, sleep, python3) through the spawn and run helpers and checks what
 * comes back through pipes, exit codes and /proc. The spawn tests hold a live child and talk to
 * its descriptors before waiting for it; the run tests pass input, limits and a stop callback and
 * then inspect one finished result. Where /proc is read, idle_child first makes sure the exec is
 * complete, and closing its stdin is what ends it. Tests that follow a grandchild make this
 * process a subreaper before spawning, so that an orphan can be reaped here.
 */
#include "quorv_ai_agent_vyn/common/system/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace vc = quorv_ai_agent_vyn::common;
using namespace std::chrono_literals;
using process_test::group_members;
using process_test::parse_pids;
using process_test::proc_stat;
using process_test::reap_orphan;
using process_test::TempDir;
using vc::Stdio;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads to end of file instead of asking for a size, because /proc files report a size of
    // zero. A path that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        // "A=1\0B=2\0" is 8 bytes: the parts are "A=1" and "B=2", then start is 8 and the loop
        // ends, so the final NUL adds no empty part. An empty part between two NULs is kept.
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Reads up to and including the first newline (or to end of file).
std::string read_line(int fd)
{
    std::string line;
    char c = 0;
    // One byte per call, so nothing behind the newline is taken from the pipe. An error ends the
    // loop just as end of file does, and the partial line is returned.
    while (::read(fd, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n')
            break;
    }
    return line;
}

// A child that sits blocked on its stdin until closed: its /proc entries show
// what it was started with.
vc::Process idle_child(vc::SpawnOptions options = {})
{
    // The program, stdin and stdout are overwritten whatever the caller passed; the environment,
    // extra descriptors and session choice stay as given.
    options.argv = {"cat"};
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    vc::Process child = vc::Process::spawn(options);
    // spawn returns as soon as the exec has begun; an echo proves it is done
    // (the environment block, for one, is laid out late in the exec).
    EXPECT_EQ(::write(child.stdin_fd(), "up\n", 3), 3);
    EXPECT_EQ(read_line(child.stdout_fd()), "up\n");
    return child;
}

std::vector<std::string> environment_of(const vc::Environment& env)
{
    vc::Process child = idle_child({.env = env});
    // Must come before close_stdin: once cat has exited, its environ reads as empty.
    auto entries = split_nul(read_file("/proc/" + std::to_string(child.pid()) + "/environ"));
    // End of file on stdin is what makes cat exit with 0; without it the wait below would block.
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
    return entries;
}

std::string spawn_error_text(const vc::SpawnOptions& options)
{
    try {
        (void)vc::Process::spawn(options);
    } catch (const vc::SpawnError& e) {
        // Only SpawnError is turned into text. An invalid_argument passes through and fails the
        // calling test.
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(BashLc, WrapsTheCommandForALoginShell)
{
    EXPECT_EQ(vc::bash_lc("echo 'a b' | wc -c"),
              (std::vector<std::string>{"bash", "-lc", "echo 'a b' | wc -c"}));
}

TEST(SpawnOptionsCheck, RejectsMalformedOptionsBeforeStartingAnything)
{
    // Each entry breaks one rule. The explicit length 3 keeps the NUL inside the argument, where a
    // plain literal would be cut to "a". ToStdout is refused for stdin and stdout themselves,
    // since it only makes sense for stderr.
    const vc::SpawnOptions bad[] = {
        {.argv = {}},
        {.argv = {""}},
        {.argv = {"cat", std::string("a\0b", 3)}},
        {.argv = {"cat"}, .out = Stdio::ToStdout},
        {.argv = {"cat"}, .in = Stdio::ToStdout},
        {.argv = {"cat"}, .env = {.set = {{"A=B", "1"}}}},
        {.argv = {"cat"}, .out = Stdio::File},            // names no descriptor
        {.argv = {"cat"}, .extra_fds = {{0, 2}}},         // would replace stderr
        {.argv = {"cat"}, .extra_fds = {{0, 3}, {1, 3}}}, // one child fd twice
    };
    for (const auto& options : bad)
        EXPECT_THROW((void)vc::Process::spawn(options), std::invalid_argument);
}

TEST(ProcessIntegration, ReturnCodesAreExitStatusOrMinusSignal)
{
    struct Case {
        const char* script;
        int returncode;
    } cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255},
        {"kill -TERM $$", -SIGTERM}, {"kill -KILL $$", -SIGKILL},
    };
    // Exit statuses lie in 0 to 255 and signal deaths are negative, so the two cannot be confused:
    // "exit 255" gives 255, while SIGTERM gives -15 and SIGKILL -9.
    for (const auto& c : cases) {
        vc::Process child = vc::Process::spawn({.argv = {"bash", "-c", c.script}});
        EXPECT_EQ(child.wait(), c.returncode) << c.script;
        // After wait, the code stays readable without asking the kernel again.
        EXPECT_EQ(child.returncode(), c.returncode);
        EXPECT_EQ(vc::run({.argv = {"bash", "-c", c.script}}).returncode, c.returncode) << c.script;
    }
}

TEST(ProcessIntegration, ArgvReachesTheProgramVerbatimWithoutAShell)
{
    // Holds what a shell would split, expand or drop, bytes that are not valid UTF-8, and an empty
    // argument in the middle as well as at the end.
    const std::vector<std::string> args = {
        "two words", "", "'single'", "\"double\"", "$HOME", "*", "a;b|c", "back\\slash",
        "line\nbreak", "-n", "grüße €😀", "\xff\xfe", "",
    };
    // With -c, sys.argv[0] is "-c" itself, so the slice from 1 is exactly our arguments.
    // os.fsencode restores the original bytes, even the invalid ones, and NUL can separate them
    // because no argument can contain it.
    std::vector<std::string> argv = {
        "python3", "-c",
        "import os, sys; sys.stdout.buffer.write(b'\\0'.join(os.fsencode(a) for a in sys.argv[1:]))"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = vc::run({.argv = argv});
    ASSERT_EQ(result.returncode, 0) << result.err;
    std::string expected;
    // A separator goes before every argument but the first, so the empty last one shows up only as
    // a trailing NUL. std::string(1, '\0') is needed because a "\0" literal would convert to an
    // empty string.
    for (std::size_t i = 0; i < args.size(); ++i)
        expected += (i ? std::string(1, '\0') : std::string()) + args[i];
    EXPECT_EQ(result.out, expected);
}

TEST(ProcessIntegration, EnvironmentIsInheritedOverriddenReducedOrReplaced)
{
    ::setenv("PLIMO_PROC_INHERITED", "yes", 1);
    auto count = [](const std::vector<std::string>& env, const std::string& name) {
        // The "=" belongs to the prefix, so a longer variable name that merely starts the same is
        // not counted.
        return std::count_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    };
    auto contains = [](const std::vector<std::string>& env, const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };

    auto inherited = environment_of({});
    EXPECT_TRUE(contains(inherited, "PLIMO_PROC_INHERITED=yes"));
    EXPECT_TRUE(contains(inherited, std::string("PATH=") + std::getenv("PATH")));

    auto overridden = environment_of(
        {.set = {{"PLIMO_PROC_INHERITED", "no"}, {"PLIMO_PROC_NEW", "a b=c"}}});
    EXPECT_TRUE(contains(overridden, "PLIMO_PROC_INHERITED=no"));
    // Two entries of one name would leave it to the program which one wins, so an override has to
    // replace the inherited entry.
    EXPECT_EQ(count(overridden, "PLIMO_PROC_INHERITED"), 1);
    EXPECT_TRUE(contains(overridden, "PLIMO_PROC_NEW=a b=c"));
    // One variable was replaced and one added, hence exactly one entry more.
    EXPECT_EQ(overridden.size(), inherited.size() + 1);

    // Unsetting a name that is not there is no error and removes nothing, so the size drops by
    // one, not two.
    auto reduced = environment_of({.unset = {"PLIMO_PROC_INHERITED", "PLIMO_PROC_NEVER_SET"}});
    EXPECT_EQ(count(reduced, "PLIMO_PROC_INHERITED"), 0);
    EXPECT_EQ(reduced.size(), inherited.size() - 1);

    // DROPPED is both set and unset, and its absence shows that unset is applied last. Comparing
    // the whole list also proves that nothing was inherited.
    auto replaced = environment_of(
        {.base = vc::EnvBase::Empty, .set = {{"ONLY", "1"}, {"DROPPED", "x"}}, .unset = {"DROPPED"}});
    EXPECT_EQ(replaced, std::vector<std::string>{"ONLY=1"});
    ::unsetenv("PLIMO_PROC_INHERITED");
}

TEST(ProcessIntegration, ProgramIsLookedUpOnTheChildsPath)
{
    TempDir dir;
    dir.write("plimo-only-here", "#!/bin/sh\necho found-it\n", std::filesystem::perms::owner_all);
    const std::string child_path = dir.path().string() + ":/usr/bin:/bin";

    auto result = vc::run({.argv = {"plimo-only-here"}, .env = {.set = {{"PATH", child_path}}}});
    EXPECT_EQ(result.out, "found-it\n");
    // The same name without the override fails, because the temporary directory is on the child's
    // PATH only.
    EXPECT_EQ(spawn_error_text({.argv = {"plimo-only-here"}}),
              "spawn plimo-only-here: No such file or directory");
    // Our own PATH has cat, the child's does not.
    EXPECT_EQ(spawn_error_text({.argv = {"cat"}, .env = {.set = {{"PATH", "/plimo/nowhere"}}}}),
              "spawn cat: No such file or directory");
}

TEST(ProcessIntegration, SpawnErrorsNameTheProgramAndTheCause)
{
    TempDir dir;
    const auto not_executable = dir.write("not-executable", "#!/bin/sh\n").string();
    const auto a_file = dir.write("a-file", "").string();
    dir.write("no-exec-on-path", "#!/bin/sh\n");
    // The message is compared in full: the program as it was given, the chdir step if that is what
    // failed, then the system's text. A file that is found on PATH but may not be executed reports
    // EACCES, not ENOENT.
    struct Case {
        vc::SpawnOptions options;
        std::string message;
        int error;
    } cases[] = {
        {{.argv = {"plimo-no-such-program"}},
         "spawn plimo-no-such-program: No such file or directory", ENOENT},
        {{.argv = {not_executable}}, "spawn " + not_executable + ": Permission denied", EACCES},
        {{.argv = {"no-exec-on-path"}, .env = {.set = {{"PATH", dir.path().string()}}}},
         "spawn no-exec-on-path: Permission denied", EACCES},
        {{.argv = {"cat"}, .cwd = "/plimo/no/such/dir"},
         "spawn cat: chdir /plimo/no/such/dir: No such file or directory", ENOENT},
        {{.argv = {"cat"}, .cwd = a_file}, "spawn cat: chdir " + a_file + ": Not a directory", ENOTDIR},
        // A relative path with a slash is taken from the child's cwd.
        {{.argv = {"./missing"}, .cwd = dir.path()}, "spawn ./missing: No such file or directory",
         ENOENT},
    };
    for (const auto& c : cases) {
        try {
            (void)vc::Process::spawn(c.options);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const vc::SpawnError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.code().value(), c.error) << c.message;
        }
        // run must let the same exception out instead of folding a failed start into its result.
        EXPECT_THROW((void)vc::run(c.options), vc::SpawnError);
    }
}

TEST(ProcessIntegration, ChildRunsInTheGivenWorkingDirectory)
{
    TempDir dir;
    dir.write("tool", "#!/bin/sh\npwd\n", std::filesystem::perms::owner_all);
    EXPECT_EQ(vc::run({.argv = {"bash", "-c", "pwd"}, .cwd = dir.path()}).out,
              dir.path().string() + "\n");
    // "./tool" exists only in dir, so finding it shows that the relative path is resolved after
    // the change of directory.
    EXPECT_EQ(vc::run({.argv = {"./tool"}, .cwd = dir.path()}).out, dir.path().string() + "\n");
}

TEST(ProcessIntegration, ChildInheritsOnlyStandardStreamsAndExtraFds)
{
    // Descriptors opened without close-on-exec, below and above the numbers
    // handed to the child, must not reach it.
    int leaked_low = ::open("/dev/null", O_RDONLY);
    // dup2 gives the copy no close-on-exec flag, so a plain exec would pass 60 on as well.
    int leaked_high = ::dup2(leaked_low, 60);
    ASSERT_GE(leaked_low, 0);
    ASSERT_EQ(leaked_high, 60);

    vc::Process plain = idle_child();
    EXPECT_EQ(process_test::open_fds(plain.pid()), (std::set<int>{0, 1, 2}));

    // Two pipes placed at 40 and 41 and handed over crosswise: each dup2 in
    // the child would clobber the other's source if done naively.
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    ASSERT_EQ(::dup3(a[0], 40, O_CLOEXEC), 40);
    ASSERT_EQ(::dup3(b[0], 41, O_CLOEXEC), 41);
    // Each pair is {our descriptor, the child's number}: our 40 becomes the child's 41, and our 41
    // its 40.
    vc::Process crossed = idle_child({.extra_fds = {{40, 41}, {41, 40}}});
    EXPECT_EQ(process_test::open_fds(crossed.pid()), (std::set<int>{0, 1, 2, 40, 41}));
    auto link = [](const std::string& path) { return std::filesystem::read_symlink(path).string(); };
    const std::string child_fd = "/proc/" + std::to_string(crossed.pid()) + "/fd/";
    // The link text of a pipe carries its inode number, so equal text means the same pipe. The
    // numbers differ on the two sides because of the crossing.
    EXPECT_EQ(link(child_fd + "41"), link("/proc/self/fd/40"));
    EXPECT_EQ(link(child_fd + "40"), link("/proc/self/fd/41"));

    plain.close_stdin();
    crossed.close_stdin();
    EXPECT_EQ(plain.wait(), 0);
    EXPECT_EQ(crossed.wait(), 0);
    for (int fd : {leaked_low, leaked_high, a[0], a[1], b[0], b[1], 40, 41})
        ::close(fd);
}

TEST(ProcessIntegration, FileStreamsShareTheCallersOpenFile)
{
    // Both output streams append to one log; earlier content stays, and the
    // caller's descriptor is still its own afterwards.
    TempDir dir;
    const auto log = dir.write("child.log", "before\n");
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // files is indexed by stream number 0, 1, 2; -1 stands at stdin, which is not a File here.
    // Both outputs share one open file, so the lines land in the order they were written.
    vc::Process child = vc::Process::spawn(
        {.argv = {"bash", "-c", "echo out; echo err >&2; echo out2"},
         .out = Stdio::File, .err = Stdio::File, .files = {-1, fd, fd}});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(read_file(log.string()), "before\nout\nerr\nout2\n");
    // Succeeds only if spawn left the caller's descriptor open.
    EXPECT_EQ(::write(fd, "after\n", 6), 6);
    ::close(fd);

    // A file as standard input is read from its current offset.
    const auto input = dir.write("input.txt", "line one\n");
    int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    // out is left at its default, which gives a readable stdout_fd. cat ends by itself at the end
    // of the file, so no stdin has to be closed.
    vc::Process reader = vc::Process::spawn({.argv = {"cat"}, .in = Stdio::File, .files = {in, -1, -1}});
    EXPECT_EQ(read_line(reader.stdout_fd()), "line one\n");
    EXPECT_EQ(reader.wait(), 0);
    ::close(in);
}

TEST(ProcessIntegration, ExtraFdsCarryDataBothWays)
{
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    vc::Process child = vc::Process::spawn(
        {.argv = {"bash", "-c", "read line <&3; echo \"got $line\" >&4"},
         .extra_fds = {{to_child[0], 3}, {from_child[1], 4}}});
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Our copies of the child's ends are closed by now. If the child died without answering,
    // read_line would see end of file; with from_child[1] still open here it would block.
    ASSERT_EQ(::write(to_child[1], "ping\n", 5), 5);
    EXPECT_EQ(read_line(from_child[0]), "got ping\n");
    EXPECT_EQ(child.wait(), 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
}

TEST(ProcessIntegration, ChildLeadsItsOwnGroupWithDefaultSignalState)
{
    // What an Asio pool thread and this process would otherwise pass on.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // The blocked mask belongs to this thread and the ignored SIGINT to the whole process. Both
    // survive fork and exec unless the spawn resets them.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);

    // Both children must be started while the mask and the ignored signal are in force; only then
    // do the checks below prove a reset.
    vc::Process own_session = idle_child();
    vc::Process same_session = idle_child({.new_session = vc::NewSession::No});
    ::sigaction(SIGINT, &previous, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);

    auto st = proc_stat(own_session.pid());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pgrp, own_session.pid());
    EXPECT_EQ(st->session, own_session.pid());
    st = proc_stat(same_session.pid());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pgrp, same_session.pid());
    // Without a new session the child still leads its own group, so kill_group works the same, but
    // it stays in our session.
    EXPECT_EQ(st->session, ::getsid(0));

    std::string status = read_file("/proc/" + std::to_string(own_session.pid()) + "/status");
    auto mask = [&](const std::string& field) {
        auto at = status.find(field + ":\t");
        // The + 2 skips the colon and the tab, and the rest is hexadecimal with bit n-1 for signal
        // n: an ignored SIGINT (2) would read as 0x2. A missing field gives all ones, so the zero
        // checks fail instead of passing unnoticed.
        return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u);
    // Classic signals only: the C library keeps its own real-time ones aside.
    EXPECT_EQ(mask("SigIgn") & 0x7fffffffu, 0u);
    // This process, by contrast, now ignores SIGPIPE.
    struct sigaction pipe_action {};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
}

TEST(ProcessIntegration, PollWaitForAndKillGroup)
{
    vc::Process child = vc::Process::spawn({.argv = {"sleep", "1000"}});
    EXPECT_EQ(child.poll(), std::nullopt);
    EXPECT_EQ(child.wait_for(10ms), std::nullopt);
    child.kill_group(SIGTERM);
    // The 60 seconds are only an upper bound for a loaded machine; the call returns as soon as the
    // child is dead.
    EXPECT_EQ(child.wait_for(60s), -SIGTERM);
    EXPECT_EQ(child.poll(), -SIGTERM);
    // The kernel hands out an exit status once, so later calls have to repeat the stored one.
    EXPECT_EQ(child.wait(), -SIGTERM);
}

TEST(ProcessIntegration, KillGroupReachesGrandchildren)
{
    process_test::become_subreaper();
    // A non-interactive bash has no job control, so the background sleep stays in the child's
    // process group, where kill_group reaches it.
    vc::Process child = vc::Process::spawn({.argv = {"bash", "-c", "sleep 1000 & echo $!; wait"}});
    // Reading the pid first also guarantees that the grandchild exists before the group is killed.
    auto pids = parse_pids(read_line(child.stdout_fd()));
    ASSERT_EQ(pids.size(), 1u);
    child.kill_group();
    EXPECT_EQ(child.wait(), -SIGKILL);
    // The orphaned grandchild comes to us as subreaper; on a loaded machine
    // another reaper may win the race, so "gone" is as good as "reaped by us".
    const auto grandchild = reap_orphan(pids[0]);
    // The streamed *grandchild is evaluated only when the check fails, and then it holds a value.
    EXPECT_TRUE(!grandchild || *grandchild == -SIGKILL) << *grandchild;
    EXPECT_EQ(proc_stat(pids[0]), std::nullopt);
    EXPECT_EQ(group_members(child.pid()), std::vector<int>{});
}

TEST(ProcessIntegration, DestroyingARunningProcessKillsAndReapsIt)
{
    int pid = -1;
    {
        vc::Process child = vc::Process::spawn({.argv = {"sleep", "1000"}});
        pid = child.pid();
    }
    EXPECT_EQ(proc_stat(pid), std::nullopt); // neither running nor a zombie

    vc::Process replaced = vc::Process::spawn({.argv = {"sleep", "1000"}});
    pid = replaced.pid();
    // Assigning over a running process must kill and reap the old child before the new one takes
    // its place.
    replaced = vc::Process::spawn({.argv = {"bash", "-c", "exit 4"}});
    EXPECT_EQ(proc_stat(pid), std::nullopt);
    EXPECT_EQ(replaced.wait(), 4);
}

TEST(ProcessIntegration, WritingToAnExitedChildFailsWithEpipe)
{
    vc::Process child = vc::Process::spawn({.argv = {"bash", "-c", "exit 0"}, .in = Stdio::Pipe});
    // Once the child has been reaped, the read end of its stdin is certainly closed, so the write
    // cannot slip into the pipe buffer. Our write end stays open across wait.
    EXPECT_EQ(child.wait(), 0);
    errno = 0;
    // An error return is possible only because SIGPIPE is ignored in this process; by default the
    // signal would end the test program.
    EXPECT_EQ(::write(child.stdin_fd(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(ProcessRunIntegration, FeedsInputAndCapturesEachStream)
{
    // cat copies until end of file, so run has to close the child's stdin after the last input
    // byte. A non-zero exit is reported in the result, not thrown.
    auto result = vc::run({.argv = {"bash", "-c", "cat; echo to-err >&2; exit 2"}},
                          {.input = "line one\nline two"});
    EXPECT_EQ(result.returncode, 2);
    EXPECT_EQ(result.out, "line one\nline two");
    EXPECT_EQ(result.err, "to-err\n");
    EXPECT_FALSE(result.timed_out);

    // With both streams on one pipe the order of the lines is kept; two separate pipes could not
    // show that b came between a and c.
    auto merged = vc::run({.argv = {"bash", "-c", "echo a; echo b >&2; echo c"}, .err = Stdio::ToStdout});
    EXPECT_EQ(merged.out, "a\nb\nc\n");
    EXPECT_EQ(merged.err, "");
}

TEST(ProcessRunIntegration, LargeInputAndOutputOnBothStreamsDoNotDeadlock)
{
    const char* script = process_test::BOTH_STREAMS_SCRIPT;
    const std::string input = process_test::both_streams_input();
    // Pipes hold a limited amount. If all input were written before any output was read, both
    // sides would end up blocked on full pipes; the timeout turns such a hang into a failure.
    auto result = vc::run({.argv = {"python3", "-c", script}}, {.input = input, .timeout = 120s});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.returncode, 0);
    // Compared with == so that a mismatch prints the size and not both large strings.
    EXPECT_TRUE(result.out == input) << "stdout differs, size " << result.out.size();
    EXPECT_EQ(result.err, process_test::both_streams_expected_err());
}

TEST(ProcessRunIntegration, OutputCapKeepsThePrefixAndLetsTheChildFinish)
{
    // The child writes 1048576 bytes, of which the first 1000 are kept. The rest still has to be
    // read and discarded, or the child would block on a full pipe and not reach exit 0. The cap
    // counts per stream, so "short" is complete.
    auto result = vc::run(
        {.argv = {"python3", "-c",
                  "import sys; sys.stdout.write('x' * (1 << 20)); sys.stderr.write('short')"}},
        {.max_output_bytes = 1000});
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.out, std::string(1000, 'x'));
    EXPECT_TRUE(result.out_truncated);
    EXPECT_EQ(result.err, "short");
    EXPECT_FALSE(result.err_truncated);
}

TEST(ProcessRunIntegration, InputToAChildThatDoesNotReadIsDropped)
{
    // 4 MiB is far more than a pipe normally holds, so the input cannot all be written. The broken
    // pipe must not hide the child's own exit code.
    auto result = vc::run({.argv = {"bash", "-c", "exit 7"}}, {.input = std::string(4 << 20, 'i')});
    EXPECT_EQ(result.returncode, 7);
}

TEST(ProcessRunIntegration, StopEndsTheRunAsATimeoutWould)
{
    // Asked while the pipes are open and again once they are closed and only
    // the child is left to wait for.
    for (const char* script : {"echo $$; sleep 1000", "echo $$; exec 1>&- 2>&-; sleep 1000"}) {
        SCOPED_TRACE(script);
        std::atomic<int> asked = 0;
        // The callback first answers true on its 11th call, so the run has to keep asking while it
        // waits. The 600 second timeout is there only to stay out of the way.
        auto result = vc::run({.argv = {"bash", "-c", script}},
                              {.timeout = 600s, .stop_requested = [&] { return ++asked > 10; }});
        EXPECT_TRUE(result.stopped);
        EXPECT_FALSE(result.timed_out);
        // No kill_grace is given, so the stop goes straight to SIGKILL.
        EXPECT_EQ(result.returncode, -SIGKILL);
        auto pids = parse_pids(result.out);
        ASSERT_EQ(pids.size(), 1u) << result.out;
        EXPECT_EQ(proc_stat(pids[0]), std::nullopt);
    }
    auto unstopped = vc::run({.argv = {"bash", "-c", "exit 4"}}, {.stop_requested = [] { return false; }});
    EXPECT_FALSE(unstopped.stopped);
    EXPECT_EQ(unstopped.returncode, 4);
}

TEST(ProcessRunIntegration, TimeoutKillsTheWholeGroupAndReaps)
{
    process_test::become_subreaper();
    // The script prints its own pid, then that of its background child. One second leaves it time
    // to do so before the kill, and output read up to then is kept.
    auto result = vc::run({.argv = {"bash", "-c", "sleep 1000 & echo $$ $!; sleep 1000"}},
                          {.timeout = 1000ms});
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.returncode, -SIGKILL);
    auto pids = parse_pids(result.out);
    ASSERT_EQ(pids.size(), 2u) << result.out;
    EXPECT_EQ(proc_stat(pids[0]), std::nullopt); // the child is reaped, no zombie
    EXPECT_EQ(reap_orphan(pids[1]), -SIGKILL);   // the grandchild died with it
    EXPECT_EQ(group_members(pids[0]), std::vector<int>{});
}

TEST(ProcessRunIntegration, GraceSendsSigtermToTheGroupThenSigkillsWhatIsLeft)
{
    process_test::become_subreaper();
    struct Case {
        const char* script; // prints its pid and its background child's pid first
        int returncode;
        const char* cleanup_output; // what the TERM handler printed, "" for none
    };
    // An ignored signal stays ignored across fork and exec, which is how trap '' reaches sleep. A
    // trapped one interrupts bash's wait, so the handler runs at once.
    const Case cases[] = {
        // Both end on SIGTERM; the handler's output is kept.
        {"sleep 1000 & echo $$ $!; trap 'echo cleaned; exit 3' TERM; wait", 3, "cleaned\n"},
        // The child ignores SIGTERM (and its background child with it): SIGKILL after the grace.
        {"trap '' TERM; sleep 1000 & echo $$ $!; wait", -SIGKILL, ""},
        // The child ends on SIGTERM, its background child ignores it and keeps the pipes: SIGKILL ends it.
        {"(trap '' TERM; exec sleep 1000) & echo $$ $!; trap 'exit 5' TERM; wait", 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // SIGTERM goes out at about 300 ms and SIGKILL by about 800 ms if anything is left. In the
        // last case the child has already exited with 5 by then, and the later SIGKILL must not
        // change that code.
        auto result = vc::run({.argv = {"bash", "-c", c.script}}, {.timeout = 300ms, .kill_grace = 500ms});
        EXPECT_TRUE(result.timed_out);
        EXPECT_EQ(result.returncode, c.returncode);
        auto pids = parse_pids(result.out);
        ASSERT_GE(pids.size(), 2u) << result.out;
        EXPECT_NE(result.out.find(c.cleanup_output), std::string::npos) << result.out;
        EXPECT_EQ(proc_stat(pids[0]), std::nullopt);
        reap_orphan(pids[1]); // the background child is gone too, reaped by us or by the child
        EXPECT_EQ(proc_stat(pids[1]), std::nullopt);
        EXPECT_EQ(group_members(pids[0]), std::vector<int>{});
    }
}

TEST(ProcessRunIntegration, ConcurrentRunsFromThreadsDoNotLeakPipesIntoEachOther)
{
    // Each thread keeps a long-lived child while it runs short ones; had a
    // pipe of one run leaked into another thread's long-lived child, that run
    // would see no end of file and time out.
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            // Destroyed when the thread function ends, which kills and reaps the sleeping
            // children.
            std::vector<vc::Process> holders;
            for (int i = 0; i < 8; ++i) {
                holders.push_back(vc::Process::spawn({.argv = {"sleep", "1000"}, .in = Stdio::Pipe}));
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                // The first argument after a bash -c script becomes $0, so thread 2 in round 5
                // expects "2-5\n" and output from another run would be noticed.
                auto result = vc::run({.argv = {"bash", "-c", "echo $0", tag}}, {.timeout = 60s});
                if (result.timed_out || result.out != tag + "\n")
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}
