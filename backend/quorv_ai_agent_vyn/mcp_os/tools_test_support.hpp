// Test-only: what the tool tests read from results and from /proc.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace tools_test {

/// The text of a result's first block.
inline std::string text_of(const boost::json::object& result)
{
    return std::string(result.at("content").as_array().at(0).as_object().at("text").as_string());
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
