// Test-only: a web site of a browser test served by a python3 program.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser::testing {

/// Starts the python3 program `script` into `server` with `port_file` as its
/// first argument (and `args` after it), where it writes the port it
/// listens on; that port, once written, or 0 when it was not within 5 s.
inline int start_python_site(std::optional<common::Process>& server, const char* script,
                             const std::filesystem::path& port_file, std::vector<std::string> args = {})
{
    std::vector<std::string> argv{"python3", "-c", script, port_file.string()};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    server.emplace(common::Process::spawn({.argv = std::move(argv), .out = common::Stdio::Null, .err = common::Stdio::Null}));
    int port = 0;
    for (int i = 0; i < 200 && port == 0; ++i) {
        std::ifstream in(port_file);
        if (!(in >> port)) {
            port = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    return port;
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser::testing
