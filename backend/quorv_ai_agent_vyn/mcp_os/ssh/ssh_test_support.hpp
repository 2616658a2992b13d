// Test-only: a connection to the fixture sshd with its master open, and a
// scratch directory on the "host" (which is this machine, so tests check
// remote effects directly on the file system).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <algorithm>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_flag.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote_detail.hpp"

namespace ssh_test {

namespace fs = std::filesystem;
using quorv_ai_agent_vyn::common::testing::SshdFixture;
using quorv_ai_agent_vyn::common::testing::SshdOptions;
using quorv_ai_agent_vyn::mcp_os::SshConnection;
using quorv_ai_agent_vyn::mcp_os::SshHost;

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;

using quorv_ai_agent_vyn::common::testing::ScopedEnv;

/// The live processes (zombies do not count) whose arguments, joined by
/// blanks, are `command` and whose working directory is `dir`. The "host" is
/// this machine, so this finds exactly what a test ran on it in a directory
/// of its own, whatever else runs the same program.
inline std::vector<int> host_processes(const fs::path& dir, std::string_view command)
{
    std::error_code ec;
    const fs::path want = fs::weakly_canonical(dir, ec);
    std::vector<int> found;
    for (int pid : process_test::all_pids()) {
        std::string line;
        try {
            line = process_test::command_line(pid);
        } catch (const std::ios_base::failure&) {
            continue; // it ended while being read
        }
        if (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (line != command)
            continue;
        auto st = process_test::proc_stat(pid);
        fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        if (st && st->state != 'Z' && !ec && cwd == want)
            found.push_back(pid);
    }
    return found;
}

/// Polls (at most about 15 s) until host_processes(dir, command) is empty;
/// whether it got there.
inline bool host_processes_end(const fs::path& dir, std::string_view command)
{
    for (int step = 0; step < 1500; ++step) {
        if (host_processes(dir, command).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/// Ends, when it leaves scope, what a failed test left of `command` in
/// `dir`, so a leftover neither outlives the test nor meets the next case.
struct HostLeftovers {
    fs::path dir;
    std::string command;
    ~HostLeftovers()
    {
        for (int pid : host_processes(dir, command))
            ::kill(pid, SIGKILL);
    }
};

/// Runs `run` (a remote command `command` that must be ended) while a
/// watcher waits, about 10 s at most, for the command to show on the host in
/// `dir` and then, when `stop_it`, sets `stop` (also when it never showed,
/// so that the run cannot hang). The run must fail as stopped or as timed
/// out, as `stop_it` says. True when the command was seen on the host.
template <typename Run>
bool end_while_watched(const fs::path& dir, std::string_view command, bool stop_it,
                       quorv_ai_agent_vyn::common::EventFlag& stop, const Run& run)
{
    bool seen = false;
    {
        std::jthread watch([&] {
            for (int step = 0; step < 1000 && !seen; ++step) {
                seen = !host_processes(dir, command).empty();
                if (!seen)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (stop_it)
                stop.set();
        });
        try {
            run();
            ADD_FAILURE() << "the run was not ended";
        } catch (const quorv_ai_agent_vyn::mcp_os::SshError& e) {
            const std::string_view what = e.what();
            const std::string_view want = stop_it ? "ssh command stopped: " : "ssh command timed out: ";
            EXPECT_EQ(what.substr(0, want.size()), want) << what;
        }
    }
    return seen;
}

/// Every test that includes this keeps the commands sent on command
/// channels, so that host_commands can list them.
inline const bool RECORDING_CHANNEL_COMMANDS = [] {
    quorv_ai_agent_vyn::mcp_os::ssh_detail::record_channel_commands(true);
    return true;
}();

/// Whether a client call is the opening of a command channel (whose
/// commands host_commands lists one by one).
inline bool opens_a_channel(std::string_view call)
{
    return call.find("plimo_t=plimo-chan-") != std::string_view::npos;
}

/// What this process ran on the fixture's host, one entry per round trip
/// of a command: every ssh and sftp child's command line (a command
/// channel's opening left out), then every command sent on a command
/// channel (its text). Counting these counts commands whichever road
/// they took.
inline std::vector<std::string> host_commands(const SshdFixture& sshd)
{
    std::vector<std::string> all;
    for (auto& call : sshd.client_calls())
        if (!opens_a_channel(call))
            all.push_back(std::move(call));
    for (auto& command : quorv_ai_agent_vyn::mcp_os::ssh_detail::channel_commands_recorded())
        all.push_back("ssh channel: " + command);
    return all;
}

/// Where host_commands stood: how many children and channel commands.
struct HostCommandsMark {
    std::size_t children = 0;
    std::size_t channel = 0;
};

inline HostCommandsMark host_commands_mark(const SshdFixture& sshd)
{
    std::size_t children = 0;
    for (const auto& call : sshd.client_calls())
        children += opens_a_channel(call) ? 0 : 1;
    return {children, quorv_ai_agent_vyn::mcp_os::ssh_detail::channel_commands_recorded().size()};
}

/// host_commands that came after `mark`: the children's, then the
/// channel commands'.
inline std::vector<std::string> host_commands_since(const SshdFixture& sshd, HostCommandsMark mark)
{
    std::vector<std::string> children;
    std::vector<std::string> channel;
    for (auto& line : host_commands(sshd))
        (line.starts_with("ssh channel: ") ? channel : children).push_back(std::move(line));
    std::vector<std::string> since(children.begin() + static_cast<std::ptrdiff_t>(std::min(mark.children, children.size())),
                                   children.end());
    since.insert(since.end(), channel.begin() + static_cast<std::ptrdiff_t>(std::min(mark.channel, channel.size())),
                 channel.end());
    return since;
}

/// How many of host_commands are ssh commands (children and channel
/// commands) or, for "sftp", sftp children.
inline std::size_t host_command_count(const SshdFixture& sshd, std::string_view program)
{
    std::size_t n = 0;
    for (const auto& line : host_commands(sshd))
        n += line.starts_with(std::string(program) + " ") ? 1 : 0;
    return n;
}

/// The fixture sshd, a connection through its alias with the master open,
/// and `remote`, an empty directory (its name holds a blank) to work in.
class ConnectedSsh : public ::testing::Test {
protected:
    explicit ConnectedSsh(SshdOptions options = {}) : sshd(std::move(options)) {}

    void SetUp() override
    {
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        remote = sshd.dir() / "remote files";
        fs::create_directories(remote);
    }

    /// `name` inside `remote`, as a remote path.
    std::string at(const std::string& name) const { return (remote / name).string(); }

    SshdFixture sshd;
    SshConnection conn{SshHost({.host = std::string(SshdFixture::ALIAS)})};
    fs::path remote;
};

} // namespace ssh_test
