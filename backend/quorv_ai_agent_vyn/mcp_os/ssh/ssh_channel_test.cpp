// The command channel against the fixture sshd: each command answered as a
// child of its own answers it, the kill of a command that ran too long, the
// loss of the master, many threads at once, and what stays on the host.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_flag.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorv_ai_agent_vyn::mcp_os;
using namespace std::chrono_literals;
using quorv_ai_agent_vyn::common::shlex_quote;
using ssh_test::SshdFixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only the road is replaced, so an input, time-out or stop flag set by the caller goes through
// unchanged. The argument is a copy, and leaving it out gives a plain run on the channel road.
RemoteRunOptions on_channel(RemoteRunOptions options = {})
{
    options.road = RemoteRoad::Channel;
    return options;
}

// The counterpart for commands that get a session of their own. The tests use both roads against
// one connection and expect the same answers from them.
RemoteRunOptions in_session(RemoteRunOptions options = {})
{
    options.road = RemoteRoad::ChannelSession;
    return options;
}

// The count takes no connection, so a single reading says nothing about one test. Tests read it
// before and after a run: a rise of one shows that the command rode a channel, which its result
// can't show, since a child answers alike.
std::size_t sent() { return ssh_detail::channel_commands_sent(); }

/// Runs commands on the channel road until one rides a channel (a command
/// that would wait for a new channel takes a child while it opens); whether
/// one did within about 10 s.
bool warm(const SshConnection& conn)
{
    // 1000 rounds with a pause of 10 ms give about 10 s of waiting, to which the time of the runs
    // themselves is added.
    for (int i = 0; i < 1000; ++i) {
        const std::size_t before = sent();
        // A failing `true` means that the road is broken, so waiting longer would not help. An
        // exception from the run is not caught here and fails the calling test.
        if (conn.run("true", on_channel()).returncode != 0)
            return false;
        // The count was read afresh in this round, so only this round's command can raise it. That
        // holds as long as no other thread sends commands meanwhile, which is why the tests warm
        // up before they start their threads.
        if (sent() > before)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

/// The channel shells (their login shells' command lines name the
/// channel's token) of this fixture's sessions, told apart by the home
/// the fixture gives them.
std::vector<int> channel_shells(const SshdFixture& sshd)
{
    const std::string home = "HOME=" + sshd.remote_home().string();
    std::vector<int> found;
    for (int pid : process_test::all_pids()) {
        std::string line;
        std::string env;
        // A process can end between the listing and these reads, and its /proc entries go with it.
        // Such a process is passed over rather than failing the scan.
        try {
            line = process_test::command_line(pid);
            env = ssh_test::slurp("/proc/" + std::to_string(pid) + "/environ");
        } catch (const std::exception&) {
            continue;
        }
        // An ssh client on this side can carry the same token in its arguments, as the fixture's
        // host is this machine too. Command lines that begin with `ssh ` are therefore left out,
        // and only the shells at the far end are counted.
        if (line.find("plimo_t=plimo-chan-") == std::string::npos || line.starts_with("ssh "))
            continue;
        bool in_home = false;
        // Entries in environ are separated by NUL bytes. With `A=1\0HOME=/x\0` the first round
        // compares bytes 0 to 2, the second starts at 4 and compares `HOME=/x`. Whole entries are
        // compared, so a home `/x` doesn't match `/xy`. If the last entry has no NUL, the end is
        // cut to the size and the next start lies past it, which ends the loop.
        for (std::size_t at = 0; at < env.size() && !in_home;) {
            const std::size_t end = std::min(env.find('\0', at), env.size());
            in_home = env.compare(at, end - at, home) == 0;
            at = end + 1;
        }
        // The state is read last, so a process that ended during the reads above is dropped here.
        // A zombie keeps its pid until it is reaped but runs nothing, so it doesn't count as a
        // shell left on the host.
        auto st = process_test::proc_stat(pid);
        if (st && st->state != 'Z' && in_home)
            found.push_back(pid);
    }
    return found;
}

bool channel_shells_end(const SshdFixture& sshd)
{
    // Polls for about 15 s plus the time of the scans and returns at the first scan that finds no
    // shell, so a quick end costs no fixed wait.
    for (int step = 0; step < 1500; ++step) {
        if (channel_shells(sshd).empty())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Counts the logins sshd has logged since the fixture began. Sessions that ride an open master
// don't authenticate again and add no such line, so a rise over an earlier reading means that
// somebody really logged in.
std::size_t accepted_logins(const SshdFixture& sshd)
{
    const std::string log = ssh_test::slurp(sshd.dir() / "sshd.log");
    std::size_t n = 0;
    for (auto at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1))
        ++n;
    return n;
}

// Adds to the connected fixture only that no channel is carried from one test into the next; tests
// that count shells or clients depend on it.
class SshChannelIntegration : public ssh_test::ConnectedSsh {
protected:
    // GoogleTest calls this before the fixture object is destroyed, so the channels are closed
    // while the host and its master are still there.
    void TearDown() override { ssh_detail::close_idle_channels(); }
};

TEST_F(SshChannelIntegration, EachCommandAnswersAsAChildOfItsOwnDoes)
{
    // The start-up file a child's shell reads: its variables, functions,
    // nesting level and what it prints reach each command on both roads
    // (the channel's own shell reads it too, before its first line).
    ssh_test::spit(sshd.remote_home() / ".bashrc",
                   "export PLIMO_RC=read\nrc_fn() { echo \"fn $1\"; }\necho 'rc says hi'\n");
    // All 256 values, among them NUL, newline and bytes that are no valid UTF-8, so any step that
    // treats the input as text would show up as a difference.
    std::string every_byte;
    for (int i = 0; i < 256; ++i)
        every_byte.push_back(static_cast<char>(i));
    // A missing input and an empty one are different cases: `cat; echo end` runs with each of
    // them. No expected output is listed, as the child's answer is the measure.
    struct Case {
        std::string command;
        std::optional<std::string> input;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", std::nullopt},
        {"cat", every_byte},
        {"cat; echo end", ""},
        {"cat; echo end", std::nullopt},
        {"echo 'a)'; echo \"b(\" # ) trailing", std::nullopt},
        {"echo one\necho two; exit 4", std::nullopt},
        {"cat <<'EOF'\n$HOME ')\nEOF", std::nullopt},
        {"read line; echo \"[$line]\"", "given\n"},
        {"echo x )", std::nullopt},
        {"echo \"[$#] [$1]\"; printf 'no newline'", std::nullopt},
        {"printf 'trailing\\n\\n\\n'; printf 'e\\n\\n' >&2", std::nullopt},
        // A frame's own shapes inside the data change nothing.
        {"printf '0 0 0\\n'; cat", "12 -\nplimo-chan-x\n"},
        {"exec cat", "exec'd"},
        {"head -c 3", "abcdef"},
        {"echo \"$PLIMO_RC $SHLVL $0\"; rc_fn x", std::nullopt},
        {"exit 0", std::nullopt},
        {"", std::nullopt},
        // Short text parts are read by the host's shell itself, longer or
        // other bytes by head: both sides of each bound give the same.
        {"printf '\303\251 %s' \"$(cat)\"", "caf\xc3\xa9"},
        {"wc -c; echo \u00e9", std::string(4096, 'a')},
        {"wc -c", std::string(4097, 'a')},
        {"wc -c # " + std::string(4096, 'x'), "\n\n"},
        {"printf '%s' \"$(cat)\"; printf '\\n\\n'\n\n\n", "tab\there\r\n"},
    };
    ASSERT_TRUE(warm(conn));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The reference run, with the road left at its default. The commands only print, so
        // running each of them twice leaves nothing that could change the second answer.
        const RemoteResult child = conn.run(c.command, {.input_bytes = c.input});
        const std::size_t before = sent();
        const RemoteResult channel = conn.run(c.command, on_channel({.input_bytes = c.input}));
        // Without this check a silent fall back to a child would compare a child with a child, and
        // the three comparisons below would prove nothing.
        EXPECT_EQ(sent(), before + 1) << "the command rode the channel";
        EXPECT_EQ(channel.returncode, child.returncode);
        EXPECT_EQ(channel.out, child.out);
        EXPECT_EQ(channel.err, child.err);
    }
    // Exit status 255 means what it means on a child's road.
    try {
        (void)conn.run("exit 255", on_channel());
        ADD_FAILURE() << "no error";
    } catch (const SshNotConnectedError&) {
        // Handlers are tried in order. With this one first, a refusal is reported as the wrong
        // kind of error and never reaches the check of the text below.
        ADD_FAILURE() << "not a connection refusal";
    } catch (const SshError& e) {
        EXPECT_STREQ(e.what(), "ssh connection failed");
    }
    // The same exit status as above, but now stderr carries the words of a refused connection, and
    // that text turns the error into the not-connected kind.
    EXPECT_THROW((void)conn.run("echo 'Connection refused' >&2; exit 255", on_channel()), SshNotConnectedError);
    // The length is given because a plain literal would end at the NUL: five characters of `echo `
    // and the NUL make 6. Such a command has to be refused with an error, not cut short.
    EXPECT_THROW((void)conn.run(std::string("echo \0", 6), on_channel()), SshError);
    EXPECT_EQ(conn.run("echo still", on_channel()).out, "rc says hi\nstill\n") << "the channel goes on after each";
}

TEST_F(SshChannelIntegration, TenMegabytesOfEveryByteValueGoAndComeBackExactly)
{
    std::string data(10 * 1024 * 1024, '\0');
    // Seven is odd, so every run of 256 bytes holds each value once, and `i / 256` shifts each run
    // by one: byte 0 is 0, byte 256 is 1793 & 0xff = 1. A lost or doubled run therefore shows. The
    // pattern repeats after 65536 bytes.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    const fs::path file = remote / "big.bin";
    ASSERT_TRUE(warm(conn));
    const std::size_t before = sent();
    // `wc` counts the file and not the input, so the number tells what arrived on disk. It runs
    // only if `cat` succeeded.
    const RemoteResult wrote =
        conn.run("cat > " + shlex_quote(file.string()) + " && wc -c < " + shlex_quote(file.string()),
                 on_channel({.input_bytes = data}));
    EXPECT_EQ(wrote.returncode, 0) << wrote.err;
    EXPECT_EQ(quorv_ai_agent_vyn::common::strip(wrote.out), std::to_string(data.size()));
    // Compared inside EXPECT_TRUE, here and below, so that a failure prints the message and not
    // two strings of 10 MB.
    EXPECT_TRUE(ssh_test::slurp(file) == data) << "the host's file holds every byte";
    // One command sends the whole file to stdout and then to stderr, so 20 MB come back in one
    // answer and the two outputs have to be kept apart at full size.
    const RemoteResult read = conn.run("cat " + shlex_quote(file.string()) + "; cat " + shlex_quote(file.string())
                                           + " >&2",
                                       on_channel());
    EXPECT_EQ(read.returncode, 0);
    EXPECT_TRUE(read.out == data) << "stdout came back exactly";
    EXPECT_TRUE(read.err == data) << "stderr came back exactly";
    EXPECT_EQ(conn.run("echo small", on_channel()).out, "small\n");
    // Write, read and the small echo make three. A channel lost after one of the large transfers
    // would have sent a later command to a child and left the count short.
    EXPECT_EQ(sent(), before + 3) << "all three rode the channel";
}

TEST_F(SshChannelIntegration, AStoppedOrTimedOutCommandIsEndedOnTheHostAndTheNextTakesANewChannel)
{
    // `process` is the command line looked for on the host, `stop` chooses the stop flag over the
    // time-out, and `on_term` names a file that the command's own trap creates, or is null. The
    // cases cover a shell replaced by its command, a foreground and a background child, a trap
    // that has to get its chance to run, and a command that ignores SIGTERM.
    struct Case {
        const char* command;
        const char* process;
        bool stop;
        const char* on_term;
    } cases[] = {
        {"exec sleep 623", "sleep 623", true, nullptr},
        {"sleep 623", "sleep 623", false, nullptr},
        {"sleep 624 & wait", "sleep 624", true, nullptr},
        {"trap 'touch cleaned; exit' TERM; sleep 625 & wait", "sleep 625", true, "cleaned"},
        {"trap '' TERM; exec sleep 626", "sleep 626", false, nullptr},
    };
    // The line ends in a newline rather than `&&`, because `cd x && sleep 624 & wait` would put
    // the `cd` into the background too. It also makes the trap's `touch cleaned` land in the
    // directory checked below.
    const std::string cd = "cd " + shlex_quote(remote.string()) + " || exit 1\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.stop ? ", stopped" : ", timed out"));
        ASSERT_TRUE(warm(conn));
        ssh_test::HostLeftovers leftovers{remote, c.process};
        // The file is removed for each case, so one left by an earlier run can't pass for this
        // command's trap. A missing file is no error here.
        fs::remove(remote / "cleaned");
        quorv_ai_agent_vyn::common::EventFlag stop;
        const std::size_t on_it = sent();
        // A case to be stopped gets 60 s, far more than it needs, so that the flag ends it and not
        // the clock; the others get 2 s and the flag is left alone.
        const bool seen = ssh_test::end_while_watched(remote, c.process, c.stop, stop, [&] {
            (void)conn.run(cd + c.command, on_channel({.timeout = c.stop ? 60s : 2s, .stop = &stop}));
        });
        EXPECT_EQ(sent(), on_it + 1) << "it ran on the channel";
        EXPECT_TRUE(seen) << "the command never ran";
        EXPECT_TRUE(ssh_test::host_processes_end(remote, c.process)) << c.process << " survived on the host";
        if (c.on_term != nullptr)
            EXPECT_TRUE(fs::exists(remote / c.on_term)) << "SIGTERM never reached the command";
        // Nothing is asserted about the road here: while a new channel opens, this command may
        // take a child. Only the `warm` after it requires a channel again.
        EXPECT_EQ(conn.run("echo next", on_channel()).out, "next\n");
        EXPECT_TRUE(warm(conn)) << "a new channel opens";
    }
}

TEST_F(SshChannelIntegration, ALongCommandHoldsNoShortOneAndManyThreadsShareTheChannels)
{
    // The long command waits until the short ones have all answered: were
    // any of them queued behind it, the wait would run out (60 s) first.
    const fs::path released = remote / "released";
    ASSERT_TRUE(warm(conn));
    std::atomic<bool> long_done{false};
    std::thread long_command([&] {
        // The loop prints how often it slept: a number below 600 means that the file ended it,
        // exactly 600 that its 60 s ran out.
        const RemoteResult r = conn.run("n=0; while [ ! -e " + shlex_quote(released.string())
                                            + " ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done; echo $n",
                                        on_channel());
        EXPECT_LT(std::stoi(r.out), 600) << "the long command was never released";
        long_done = true;
    });
    constexpr int THREADS = 8;
    constexpr int EACH = 15;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // The word differs for each thread and round. Thread 3 in round 7 sends `3-7:` as
                // input and must get `3-7:3-7` and a newline, so an input or an answer mixed up
                // with another thread's is noticed.
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                const RemoteResult r = conn.run("cat; echo " + word, on_channel({.input_bytes = word + ":"}));
                if (r.out != word + ":" + word + "\n" || r.returncode != 0)
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    // This has to be read before the file is written; once the long command is released, it may
    // end at any moment and the check would mean nothing.
    EXPECT_FALSE(long_done) << "the short commands answered while the long one still ran";
    ssh_test::spit(released, "");
    long_command.join();
    EXPECT_EQ(wrong, 0);
    // Nine threads ran commands at the same time, yet at most three shells may be there.
    EXPECT_LE(channel_shells(sshd).size(), 3u) << "a host's channels stay few";
}

TEST_F(SshChannelIntegration, AMasterLostFailsTheChannelsCommandsAtOnceWithoutALoginAndTheNextMasterGetsANewOne)
{
    const fs::path socket = conn.host_cfg().control_socket();
    ASSERT_TRUE(warm(conn));
    // Read after the warm-up, so the login of the first master is already in this number.
    const std::size_t logins = accepted_logins(sshd);

    // Killed while a command runs on the channel.
    const fs::path started = remote / "started";
    // The command creates the file itself, so the kill comes only once it is running, well within
    // its sleep of 20 s. SIGKILL gives the master no chance to close its sessions in order.
    std::thread killer([&] {
        for (int i = 0; i < 1000 && !fs::exists(started); ++i)
            std::this_thread::sleep_for(10ms);
        const int master = sshd.master_pid(socket);
        if (master > 0)
            ::kill(master, SIGKILL);
    });
    const std::size_t on_it = sent();
    EXPECT_THROW((void)conn.run("touch " + shlex_quote(started.string()) + "; sleep 20", on_channel()),
                 SshNotConnectedError);
    killer.join();
    EXPECT_EQ(sent(), on_it + 1) << "it ran on the channel";
    // And every later command, at once, with nothing started.
    const std::size_t calls = sshd.client_calls().size();
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW((void)conn.run("echo again", on_channel()), SshNotConnectedError);
    EXPECT_EQ(sshd.client_calls().size(), calls);
    EXPECT_EQ(accepted_logins(sshd), logins) << "no command logged in by itself";

    // The new master listens on the same socket path, so the same connection object finds it
    // without being told.
    sshd.open_master(conn.login_command(), socket);
    EXPECT_EQ(conn.run("echo back", on_channel()).out, "back\n");
    EXPECT_TRUE(warm(conn)) << "a new channel on the new master";
    EXPECT_EQ(accepted_logins(sshd), logins + 1) << "one login: the new master's";
}

/// This process's ssh children that carry a command channel.
std::vector<int> channel_clients()
{
    std::vector<int> found;
    for (int pid : process_test::all_pids()) {
        auto st = process_test::proc_stat(pid);
        // Only direct children of this process count, not the clients of another test run. A
        // client that has ended but is not yet reaped is still listed as a child in state Z, and
        // must not be taken for an open channel.
        if (!st || st->ppid != ::getpid() || st->state == 'Z')
            continue;
        try {
            if (ssh_test::opens_a_channel(process_test::command_line(pid)))
                found.push_back(pid);
        } catch (const std::exception&) {
        }
    }
    return found;
}

TEST_F(SshChannelIntegration, AChannelWhoseShellDiedIsLeftAndTheNextCommandOpensAnother)
{
    ASSERT_TRUE(warm(conn));
    const std::vector<int> shells = channel_shells(sshd);
    // `warm` sends one command at a time, so a single channel is enough for it. The check also
    // guards the `front()` below, which needs an element.
    ASSERT_EQ(shells.size(), 1u);
    ASSERT_EQ(channel_clients().size(), 1u);
    ::kill(shells.front(), SIGKILL);
    bool ended = false;
    // Waits up to about 15 s until the client on this side has gone as well. The next command thus
    // meets a channel that has already ended, not one in the middle of ending.
    for (int step = 0; step < 1500 && !ended; ++step) {
        ended = channel_clients().empty();
        if (!ended)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the channel's ssh saw its shell go";
    EXPECT_EQ(conn.run("echo again", on_channel()).out, "again\n");
    EXPECT_TRUE(warm(conn)) << "on a new channel";
    EXPECT_EQ(channel_shells(sshd).size(), 1u);
}

TEST_F(SshChannelIntegration, AMasterStoppedCleanlyFailsAnIdleChannelsNextCommandAsNotConnected)
{
    ASSERT_TRUE(warm(conn));
    // Unlike the kill above, no command is running when the master goes, so the loss first shows
    // when the next command is run.
    sshd.stop_master(conn.host_cfg().control_socket());
    EXPECT_THROW((void)conn.run("echo gone", on_channel()), SshNotConnectedError);
}

TEST_F(SshChannelIntegration, NothingStaysOnTheHostOnceTheChannelsAreClosed)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            // The short sleeps make the commands of the three threads overlap, so that more than
            // one channel can be open when they are closed.
            for (int i = 0; i < 5; ++i)
                (void)conn.run("sleep 0.2", on_channel());
        });
    for (auto& t : threads)
        t.join();
    // If the search found no shells even now, the empty result after closing would prove nothing.
    ASSERT_FALSE(channel_shells(sshd).empty()) << "the channels' shells were found on the host";
    // All threads have been joined, so no command holds a channel and every one of them is idle at
    // this point.
    ssh_detail::close_idle_channels();
    EXPECT_TRUE(channel_shells_end(sshd));
    EXPECT_EQ(conn.run("echo reopened", on_channel()).out, "reopened\n");
}

TEST_F(SshChannelIntegration, AnIdleChannelClosesByItselfAfterTheIdleTime)
{
    // The idle time is shared by the whole process. The destructor puts the default back even when
    // an ASSERT leaves the test early; otherwise later tests would lose their channels after 300
    // ms.
    struct RestoreIdle {
        ~RestoreIdle() { ssh_detail::set_channel_idle_time(ssh_detail::CHANNEL_IDLE_DEFAULT); }
    } restore;
    ssh_detail::set_channel_idle_time(300ms);
    ASSERT_TRUE(warm(conn));
    // The look must follow the warm-up directly, as the shell is expected to be gone soon after
    // 300 ms without a command.
    ASSERT_FALSE(channel_shells(sshd).empty());
    EXPECT_TRUE(channel_shells_end(sshd)) << "the idle channel stayed open";
    EXPECT_EQ(conn.run("echo reopened", on_channel()).out, "reopened\n");
    ssh_detail::set_channel_idle_time(ssh_detail::CHANNEL_IDLE_DEFAULT);
    ASSERT_TRUE(warm(conn));
    const std::size_t before = sent();
    std::this_thread::sleep_for(1s); // well past the short idle time, far from the default
    EXPECT_EQ(conn.run("echo kept", on_channel()).out, "kept\n");
    EXPECT_EQ(sent(), before + 1) << "with the default idle time the channel is kept";
}

TEST_F(SshChannelIntegration, SharedCommandsLeaveTheLastChannelToTheOthers)
{
    // Three channels open: three commands at once until their shells are
    // all there.
    for (int round = 0; round < 200 && channel_shells(sshd).size() < 3; ++round) {
        // Three commands of 0.1 s overlap, which calls for three channels. A command takes a child
        // while its channel opens, so one round may not be enough.
        std::vector<std::thread> three;
        for (int t = 0; t < 3; ++t)
            three.emplace_back([&] { (void)conn.run("sleep 0.1", on_channel()); });
        for (auto& t : three)
            t.join();
    }
    ASSERT_EQ(channel_shells(sshd).size(), 3u);
    const fs::path released = remote / "released";
    std::vector<std::thread> holders;
    // Two shared commands each hold a channel until the file appears. Each one reports through a
    // file of its own that it has started.
    for (int t = 0; t < 2; ++t)
        holders.emplace_back([&, t] {
            const std::string started = shlex_quote((remote / ("started-" + std::to_string(t))).string());
            (void)conn.run("touch " + started + "; n=0; while [ ! -e " + shlex_quote(released.string())
                               + " ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done",
                           {.road = RemoteRoad::SharedChannel});
        });
    // The third command may go only when both holders are running; sent earlier, it could find a
    // channel that a holder was still about to take.
    bool both = false;
    for (int step = 0; step < 1500 && !both; ++step) {
        both = fs::exists(remote / "started-0") && fs::exists(remote / "started-1");
        if (!both)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(both);
    const std::size_t children = ssh_test::host_commands_mark(sshd).children;
    const std::size_t before = sent();
    // With two of three channels held by shared commands, this one has to leave the free channel
    // alone: the channel count stays and the child count rises by one.
    EXPECT_EQ(conn.run("echo shared", {.road = RemoteRoad::SharedChannel}).out, "shared\n");
    EXPECT_EQ(sent(), before) << "a third shared command took no channel";
    EXPECT_EQ(ssh_test::host_commands_mark(sshd).children, children + 1) << "it took a child";
    // These two run one after the other, so the one free channel serves both, and the count rises
    // by two with no further child.
    EXPECT_EQ(conn.run("echo tool", in_session()).out, "tool\n");
    EXPECT_EQ(conn.run("echo file", on_channel()).out, "file\n");
    EXPECT_EQ(sent(), before + 2) << "the others rode the last channel";
    EXPECT_EQ(ssh_test::host_commands_mark(sshd).children, children + 1);
    ssh_test::spit(released, "");
    for (auto& t : holders)
        t.join();
    EXPECT_LE(channel_shells(sshd).size(), 3u);
}

// --- Commands in a session of their own (the Bash tool's road) ---------------

TEST_F(SshChannelIntegration, ASessionCommandAnswersAsAChildOfItsOwnDoesAndWaitsForWhatHoldsItsOutput)
{
    const std::string cd = "cd " + shlex_quote(remote.string()) + " || exit 1\n";
    const char* cases[] = {
        "echo out; echo err >&2; exit 3",
        "cat; echo end",
        "echo \"[$#] [$0]\"; exec sh -c 'echo replaced; exit 5'",
        // What a process left running still writes on the command's outputs
        // belongs to its answer: the answer waits for their end.
        "(sleep 1; echo late; echo late-err >&2) & echo early",
        "(sleep 1; echo late) >/dev/null 2>&1 & echo detached",
        // Interrupts reach the command as on a child (a background start
        // would have ignored them).
        "sh -c 'kill -INT $$; echo survived'; echo \"rc $?\"",
        "trap; echo traps",
        // Its shell leads its own session and process group.
        "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ] && echo leads",
        "printf 'p 1\\n0 0 0\\n'; printf 'p 2\\n' >&2",
        "exit 0",
        "",
    };
    ASSERT_TRUE(warm(conn));
    for (const char* command : cases) {
        SCOPED_TRACE(command);
        // Both runs start with the same `cd` line, so a difference can only come from the road.
        // Cases with a late writer take their second on each road.
        const RemoteResult child = conn.run(cd + command);
        const std::size_t before = sent();
        const RemoteResult channel = conn.run(cd + command, in_session());
        EXPECT_EQ(sent(), before + 1) << "the command rode a channel";
        EXPECT_EQ(channel.returncode, child.returncode);
        EXPECT_EQ(channel.out, child.out);
        EXPECT_EQ(channel.err, child.err);
    }
    // Status 255 with a refusal on stderr has the same meaning on this road as on the plain one.
    EXPECT_THROW((void)conn.run("echo 'Connection refused' >&2; exit 255", in_session()), SshNotConnectedError);
    EXPECT_EQ(conn.run("echo still", on_channel()).out, "still\n") << "the channel goes on after each";
}

TEST_F(SshChannelIntegration, WhatASessionCommandLeavesRunningHoldsNoChannelReachesNoLaterAnswerAndOutlivesTheChannels)
{
    // A server started in the background with its outputs in a file of its
    // own, as a user would start one; it writes there every 50 ms.
    const std::string cd = "cd " + shlex_quote(remote.string()) + " || exit 1\n";
    const char* process = "sleep 631";
    ssh_test::HostLeftovers leftovers{remote, process};
    ASSERT_TRUE(warm(conn));
    const std::size_t before = sent();
    // Both background processes have their outputs away from the command's, so the answer need not
    // wait for them. Their pids go to files because stdout is compared exactly.
    const RemoteResult started = conn.run(
        cd + "nohup sh -c 'while :; do echo tick; echo tock >&2; sleep 0.05; done' >ticks 2>&1 &\n"
             "echo $! >loop; sleep 631 </dev/null >/dev/null 2>&1 &\necho $! >pid; echo started",
        in_session({.timeout = 30s}));
    EXPECT_EQ(sent(), before + 1) << "it rode a channel";
    EXPECT_EQ(started.returncode, 0);
    EXPECT_EQ(started.out, "started\n");
    EXPECT_EQ(started.err, "");
    const int pid = std::stoi(ssh_test::slurp(remote / "pid"));
    const int loop = std::stoi(ssh_test::slurp(remote / "loop"));
    // The loop never ends by itself, so this kills it on every way out of the test, also after a
    // failed assertion.
    struct EndLoop {
        int pid;
        ~EndLoop() { ::kill(pid, SIGKILL); }
    } end_loop{loop};
    // Even rounds use a session, odd ones the plain channel road. The loop prints to both outputs
    // every 50 ms meanwhile, so a tick or tock that strayed into an answer would break one of
    // these comparisons.
    for (int i = 0; i < 20; ++i) {
        const RemoteResult next = conn.run("echo " + std::to_string(i), i % 2 == 0 ? in_session() : on_channel());
        EXPECT_EQ(next.out, std::to_string(i) + "\n");
        EXPECT_EQ(next.err, "");
    }
    // A store command ended by its time-out takes its channel's group with
    // it, never what a session command left behind.
    EXPECT_THROW((void)conn.run("sleep 30", on_channel({.timeout = 500ms})), SshError);
    ssh_detail::close_idle_channels();
    EXPECT_TRUE(channel_shells_end(sshd));
    EXPECT_FALSE(ssh_test::host_processes(remote, process).empty()) << "it was ended with the channels";
    // Signal 0 is not delivered; the call only tells whether the process exists. It comes after
    // the channels' shells have gone, so both processes have outlived them.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(::kill(loop, 0), 0);
    EXPECT_THAT(ssh_test::slurp(remote / "ticks"), StartsWith("tick\ntock\n")) << "it wrote where it was told";
}

TEST_F(SshChannelIntegration, AStoppedOrTimedOutSessionCommandIsEndedOnTheHostWithAllItLeftRunning)
{
    // `process` is what must be gone, not always what the shell waits for. In the third case the
    // shell ends at once, but `sleep 643` holds its output, so the answer is still open at 2 s. In
    // the fourth, `sleep 644` is detached while the shell becomes `sleep 645`. In the last, the
    // ignored SIGTERM is inherited by both sleeps, so that signal alone can't end them.
    struct Case {
        const char* command;
        const char* process;
        bool stop;
    } cases[] = {
        {"exec sleep 641", "sleep 641", true},
        {"sleep 642", "sleep 642", false},
        {"sleep 643 & echo holds its output", "sleep 643", false},
        {"sleep 644 </dev/null >/dev/null 2>&1 & exec sleep 645", "sleep 644", true},
        {"trap '' TERM; sleep 646 </dev/null >/dev/null 2>&1 & sleep 647", "sleep 646", false},
    };
    const std::string cd = "cd " + shlex_quote(remote.string()) + " || exit 1\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.stop ? ", stopped" : ", timed out"));
        ASSERT_TRUE(warm(conn));
        ssh_test::HostLeftovers leftovers{remote, c.process};
        quorv_ai_agent_vyn::common::EventFlag stop;
        const std::size_t on_it = sent();
        // As with the store commands, 60 s leave the end to the stop flag, and 2 s let the clock
        // do it.
        const bool seen = ssh_test::end_while_watched(remote, c.process, c.stop, stop, [&] {
            (void)conn.run(cd + c.command, in_session({.timeout = c.stop ? 60s : 2s, .stop = &stop}));
        });
        EXPECT_EQ(sent(), on_it + 1) << "it ran on a channel";
        EXPECT_TRUE(seen) << "the command never ran";
        EXPECT_TRUE(ssh_test::host_processes_end(remote, c.process)) << c.process << " survived on the host";
        EXPECT_EQ(conn.run("echo next", in_session()).out, "next\n");
        EXPECT_TRUE(warm(conn)) << "a new channel opens";
    }
}

TEST(SshChannelFallbackIntegration, AHostWithoutUtilLinuxSetsidRunsSessionCommandsOnChildren)
{
    process_test::TempDir shims;
    ssh_test::spit(shims.path() / "setsid", "#!/bin/sh\n"
                                            "[ \"$1\" = --version ] && { echo 'setsid (other)'; exit 0; }\n"
                                            "exec /usr/bin/setsid \"$@\"\n");
    fs::permissions(shims.path() / "setsid", fs::perms::owner_all);
    SshdFixture sshd({.remote_path_prefix = shims.path()});
    SshConnection conn(SshHost({.host = std::string(SshdFixture::ALIAS)}));
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    // A channel does open on this host, so the unchanged count below can't come from a lack of
    // channels.
    ASSERT_TRUE(warm(conn));
    const std::size_t before = sent();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(conn.run("echo " + std::to_string(i), in_session()).out, std::to_string(i) + "\n");
    EXPECT_EQ(sent(), before) << "no session command was sent on a channel";
    EXPECT_EQ(conn.run("echo store", on_channel()).out, "store\n");
    EXPECT_EQ(sent(), before + 1) << "store commands still ride it";
    // This test has no fixture class to close its channels, so it does so itself while the
    // connection and the host still exist.
    ssh_detail::close_idle_channels();
}

// Run by the next test as a process of its own: a command on a channel,
// then an exit that runs no destructor, as a killed backend leaves it.
TEST(SshChannelExitIntegration, DISABLED_ExitsRightAfterACommand)
{
    // The name keeps it out of normal runs. The variable also keeps it out when somebody runs all
    // disabled tests, since it starts no host and would find none behind the alias.
    if (std::getenv("PLIMO_CHANNEL_EXIT_CHILD") == nullptr)
        GTEST_SKIP();
    SshConnection child_conn(SshHost({.host = std::string(SshdFixture::ALIAS)}));
    const bool rode = warm(child_conn);
    const RemoteResult r = child_conn.run("echo ran", on_channel());
    // `_Exit` runs neither destructors nor exit handlers, so the channel is never closed from this
    // side. Status 3 is this test's own sign that no channel was ridden or the answer was wrong.
    std::_Exit(rode && r.out == "ran\n" ? 0 : 3);
}

TEST(SshChannelExitIntegration, NothingStaysOnTheHostOnceTheBackendIsGone)
{
    SshdFixture sshd;
    SshConnection conn(SshHost({.host = std::string(SshdFixture::ALIAS)}));
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    // `readlink` writes no terminating NUL and returns the length, so the string is cut to that
    // length before it is used as a program path.
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    self.resize(static_cast<std::size_t>(n));
    // Both flags are needed: the filter alone would not run a disabled test, and the other flag
    // alone would run the whole binary again, this test included.
    const auto result = quorv_ai_agent_vyn::common::run(
        {.argv = {self, "--gtest_also_run_disabled_tests",
                  "--gtest_filter=SshChannelExitIntegration.DISABLED_ExitsRightAfterACommand"},
         .env = {.set = {{"PLIMO_CHANNEL_EXIT_CHILD", "1"}}}},
        {.timeout = 60s});
    // The child took this test's environment, so its channel rode this
    // test's master to this test's host.
    ASSERT_EQ(result.returncode, 0) << result.out << result.err;
    EXPECT_TRUE(channel_shells_end(sshd)) << "a channel's shell outlived its backend";
}

TEST(SshChannelFallbackIntegration, AHostWithoutGnuHeadAnswersOnChildren)
{
    process_test::TempDir shims;
    ssh_test::spit(shims.path() / "head", "#!/bin/sh\n"
                                          "[ \"$1\" = --version ] && { echo 'head (other)'; exit 0; }\n"
                                          "exec /usr/bin/head \"$@\"\n");
    fs::permissions(shims.path() / "head", fs::perms::owner_all);
    SshdFixture sshd({.remote_path_prefix = shims.path()});
    SshConnection conn(SshHost({.host = std::string(SshdFixture::ALIAS)}));
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    // Read without a warm-up, which could not succeed here, because `warm` waits for a command to
    // ride a channel.
    const std::size_t before = sent();
    // Each command runs once: the first, written to the channel before its
    // shell gave up, was never read there.
    const fs::path ran = sshd.dir() / "ran";
    // Each command appends its number to the file. A command that ran on the channel's shell and
    // again on a child would leave its line twice, although its answer would look right.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(conn.run("echo " + std::to_string(i) + " >> " + shlex_quote(ran.string()) + "; echo " +
                               std::to_string(i),
                           on_channel())
                      .out,
                  std::to_string(i) + "\n");
    EXPECT_EQ(ssh_test::slurp(ran), "0\n1\n2\n");
    EXPECT_EQ(sent(), before) << "nothing was sent on a channel";
    // Counts the ssh calls that tried to open a channel. Three commands ran, but only one try is
    // allowed: the first refusal has to be remembered.
    std::size_t openings = 0;
    for (const auto& call : sshd.client_calls())
        openings += ssh_test::opens_a_channel(call) ? 1 : 0;
    EXPECT_EQ(openings, 1u) << "the host is asked once";
}

} // namespace
