#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include <gtest/gtest.h>

namespace {

namespace tunnel = quorv_ai_agent_vyn::tunnel;

TEST(TunnelStateFiles, PathsLieDirectlyInTheRegistryDirectory)
{
    EXPECT_EQ(tunnel::registered_tasks_path("/s/plimo"), "/s/plimo/tunnel-tasks.json");
    EXPECT_EQ(tunnel::affinity_cookie_path("/s/plimo"), "/s/plimo/router-affinity.json");
    EXPECT_EQ(tunnel::AFFINITY_COOKIE_NAME, "vyn-mcp-router-affinity");
}

} // namespace
