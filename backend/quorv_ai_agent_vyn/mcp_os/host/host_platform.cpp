#include "quorv_ai_agent_vyn/mcp_os/host/host_platform.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

// Chosen by the compiler's target, so a Linux build says "linux" and never
// claims to be another system.
#if defined(_WIN32)
constexpr std::string_view BUILT_FOR = "windows";
#elif defined(__APPLE__)
constexpr std::string_view BUILT_FOR = "macos";
#else
constexpr std::string_view BUILT_FOR = "linux";
#endif

} // namespace

std::string_view host_platform() noexcept
{
    return BUILT_FOR;
}

std::string_view default_shell() noexcept
{
    return host_platform() == "windows" ? "powershell" : "bash";
}

std::string_view preferred_shell_tool() noexcept
{
    return host_platform() == "windows" ? "PowerShell" : "Bash";
}

} // namespace quorv_ai_agent_vyn::mcp_os
