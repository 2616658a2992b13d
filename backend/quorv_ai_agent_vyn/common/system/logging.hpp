// One log stream for the whole process, one named logger per module.
//
// Records read "HH:MM:SS LEVEL module.path message", with the level names
// DEBUG, INFO, WARNING, ERROR and CRITICAL. Messages are short lower-case
// phrases with key=value details.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace quorv_ai_agent_vyn::common {

/// The logger of one module, named by its module path
/// ("quorv_ai_agent_vyn.control.chat_store"). Created on first use with the
/// process's sink and level; later calls return the same logger. Safe from
/// any thread.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

/// Configures the process's log stream: standard error, the record format
/// above, level INFO, and WARNING for the network and file-watch layers
/// whose chatter would drown the rest. Loggers made before the call are
/// reconfigured too. Idempotent.
void configure_logging(spdlog::level::level_enum level = spdlog::level::info);

/// The log stream of a process before `configure_logging`: only warnings
/// and errors, on standard error, each as its bare message text (no time,
/// level or logger name). `configure_logging` later switches to the full
/// format. Idempotent.
void configure_bare_logging();

/// Replaces the sink of every logger (for tests that read the records).
void set_log_sink_for_test(spdlog::sink_ptr sink);

/// Names of the loggers that stay at WARNING under an INFO configuration.
inline constexpr std::string_view QUIET_LOGGERS[] = {
    "http.server", "http.client", "websocket", "file_watch",
};

} // namespace quorv_ai_agent_vyn::common
