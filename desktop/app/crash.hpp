// The desktop's crash record: any failure it cannot carry on from (an
// uncaught exception, a failed start-up step, a fatal signal) writes
// "plimo panicked: " and its description to the crash log and to standard
// error, then aborts. No clean-up runs after it; a started backend ends by
// watching for its parent.
#pragma once

#include <source_location>
#include <string_view>

namespace plimo::desktop {

/// Appends one whole line (ending in a line feed) to the crash log; best
/// effort. It is also called from a fatal-signal handler, so it may only use
/// calls that are safe there.
using CrashLogWriter = void (*)(std::string_view line) noexcept;

/// Installs the terminate handler and the handlers of the fatal signals
/// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), which record through `writer`.
void install_crash_hooks(CrashLogWriter writer);

/// Records "plimo panicked: <message> (at file:line)" and aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

} // namespace plimo::desktop
