#include "quorv_ai_agent_vyn/mcp_os/win_console_hide.hpp"

#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

namespace {

std::ptrdiff_t thread_count()
{
    namespace fs = std::filesystem;
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
}

TEST(ConsoleFlash, OffWindowsReturnsAtOnceAndStartsNoThread)
{
    const auto before = thread_count();
    quorv_ai_agent_vyn::mcp_os::suppress_console_window_flash(
        {.child_pid = 1234, .duration_s = -1.0, .interval_s = 0.0});
    quorv_ai_agent_vyn::mcp_os::suppress_console_window_flash();
    EXPECT_EQ(thread_count(), before);
}

} // namespace
