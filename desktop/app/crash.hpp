// The desktop's crash record: any failure it cannot carry on from (an
// uncaught exception, a failed start-up step, a fatal signal) writes
// "plimo panicked: " and its description to the crash log and to standard
// error, then aborts. No clean-up runs after it; a started backend ends by
// watching for its parent.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string_view>

namespace plimo::desktop {

/// Appends one whole line (ending in a line feed) to the crash log; best
/// effort.
using CrashLogWriter = std::function<void(std::string_view line)>;

/// Installs the terminate handler and the handlers of the fatal signals
/// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). `crash_log` is the crash log's
/// file (nothing without a log folder): a signal handler may only open and
/// write, so the path is fixed here.
void install_crash_hooks(CrashLogWriter writer, std::optional<std::filesystem::path> crash_log);

/// Records "plimo panicked: <message> (at file:line)" and aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

} // namespace plimo::desktop
