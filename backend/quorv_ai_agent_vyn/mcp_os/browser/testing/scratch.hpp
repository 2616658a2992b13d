// Test-only: the scratch folder of a browser test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os::browser::testing {

/// "/tmp/<prefix>-<the first six letters of `name`>-<pid>", made anew and
/// empty. Short: Chromium's singleton socket lies a few levels below it,
/// and a socket's path has at most 107 bytes.
inline std::filesystem::path browser_scratch(std::string_view prefix, const std::string& name)
{
    const std::filesystem::path dir =
        std::filesystem::path("/tmp") / (std::string(prefix) + "-" + name.substr(0, 6) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser::testing
