// Test-only: the test server program (test_server_main.cpp) run as a child
// over a registry of one workspace, and the address it prints first.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"

namespace quorv_ai_agent_vyn::web::testing {

/// A registry file `dir`/workspaces.json that lists one workspace, "ws",
/// at `root`; its path.
inline std::filesystem::path one_workspace_registry(const std::filesystem::path& dir, const std::filesystem::path& root)
{
    const std::filesystem::path registry = dir / "workspaces.json";
    namespace json = boost::json;
    common::testing::spit(registry, json::serialize(json::object{
                                        {"workspaces", json::array{json::object{{"id", "ws"}, {"path", root.string()}}}}}));
    return registry;
}

/// Where the test server listens, as its first line "PORT TOKEN" says.
struct ServerAddress {
    std::string port;
    std::string token;
};

/// Reads the test server's first line (at most 200 bytes) from `fd` into
/// `out`; fails when it printed no such line (it did not start).
inline ::testing::AssertionResult read_server_address(int fd, ServerAddress& out)
{
    std::string line;
    char c = 0;
    while (line.size() < 200 && ::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return ::testing::AssertionFailure() << "the test server did not start: " << line;
    out = {.port = line.substr(0, blank), .token = line.substr(blank + 1)};
    return ::testing::AssertionSuccess();
}

} // namespace quorv_ai_agent_vyn::web::testing
