// Test-only: how the tool tests call tools, and what they read from results
// and from /proc.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

namespace tools_test {

/// The result of the tool `name` run through the dispatch with `arguments`
/// (JSON text).
inline boost::json::object call(std::string_view name, std::string_view arguments = "{}")
{
    boost::json::value args = boost::json::parse(arguments);
    return quorv_ai_agent_vyn::mcp_os::call_tool(name, args);
}

/// The text of a result's first block.
inline std::string text_of(const boost::json::object& result)
{
    return std::string(result.at("content").as_array().at(0).as_object().at("text").as_string());
}

/// Whether the result is an error result.
inline bool is_error(const boost::json::object& result)
{
    return result.at("isError").as_bool();
}

/// Polls until the process `pid` is gone or a zombie (at most 5 s).
inline bool process_gone(int pid)
{
    using namespace std::chrono_literals;
    for (int step = 0; step < 500; ++step) {
        auto st = process_test::proc_stat(pid);
        if (!st || st->state == 'Z')
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

} // namespace tools_test
