#include "quorv_ai_agent_vyn/mcp_os/host/host_platform.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"

namespace {

namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::ScopedEnv;

TEST(HostPlatform, AnswersAreFixedByTheBuildWhateverTheEnvironmentHolds)
{
    // A pwsh on the search path and Windows-looking variables change nothing.
    process_test::TempDir dir;
    dir.write("pwsh", "#!/bin/sh\necho pwsh\n", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", dir.path().string());
    ScopedEnv os("OS", "Windows_NT");
    ScopedEnv comspec("COMSPEC", "C:\\Windows\\system32\\cmd.exe");

    EXPECT_EQ(mcp_os::host_platform(), "linux");
    EXPECT_EQ(mcp_os::default_shell(), "bash");
    EXPECT_EQ(mcp_os::preferred_shell_tool(), "Bash");
}

} // namespace
