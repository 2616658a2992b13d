// Test helper: collects the formatted records of every logger while it
// lives (the process's logging configured at the given level), then gives
// the standard error sink back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"

namespace quorv_ai_agent_vyn::common::testing {

struct LogCapture {
    /// Keeps the last `capacity` records, from `level` up.
    explicit LogCapture(std::size_t capacity = 64, spdlog::level::level_enum level = spdlog::level::info)
        : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity))
    {
        set_log_sink_for_test(sink);
        configure_logging(level);
    }
    ~LogCapture() { set_log_sink_for_test(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() { return sink->last_formatted(); }
    /// Every record, one per line.
    std::string text()
    {
        std::string all;
        for (const auto& line : lines())
            all += line;
        return all;
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

} // namespace quorv_ai_agent_vyn::common::testing
