// Test-only: a workspace on the fixture sshd's host for the web routes' SSH
// suites, a local stub folder bound to a folder on the host.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace quorv_ai_agent_vyn::web::testing {

/// The binding of a workspace whose files live in `remote` on the fixture
/// sshd's host, with `stub` (made here) as its local folder.
inline mcp_os::WorkspaceBinding ssh_workspace(const std::filesystem::path& stub, const std::filesystem::path& remote)
{
    std::filesystem::create_directories(stub);
    return mcp_os::WorkspaceBinding{
        .local_root = stub,
        .remote = std::make_shared<const mcp_os::SshHost>(
            mcp_os::SshHost({.host = std::string(ssh_test::SshdFixture::ALIAS), .remote_path = remote.string()})),
    };
}

} // namespace quorv_ai_agent_vyn::web::testing
