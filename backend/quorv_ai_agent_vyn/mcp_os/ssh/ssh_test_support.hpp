// Test-only: a connection to the fixture sshd with its master open, and a
// scratch directory on the "host" (which is this machine, so tests check
// remote effects directly on the file system).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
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
