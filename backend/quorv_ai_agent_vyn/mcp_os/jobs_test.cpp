#include "quorv_ai_agent_vyn/mcp_os/jobs.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace vm = quorv_ai_agent_vyn::mcp_os;

TEST(SoftWait, IsNeverNegative)
{
    struct Case {
        double given;
        double kept;
    };
    const Case cases[] = {
        {3.5, 3.5},
        {-1, 0},
        {0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {vm::DEFAULT_SOFT_WAIT_SECONDS, vm::DEFAULT_SOFT_WAIT_SECONDS},
    };
    for (const Case& c : cases) {
        vm::set_soft_wait_seconds(c.given);
        EXPECT_EQ(vm::soft_wait_seconds(), c.kept) << c.given;
    }
}

} // namespace
