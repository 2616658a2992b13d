// Test-only: a connection to the fixture sshd with its master open, and a
// scratch directory on the "host" (which is this machine, so tests check
// remote effects directly on the file system).
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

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
