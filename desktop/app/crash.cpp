/*
 * Turns a panic, an uncaught exception or a fatal signal into one line for the crash log and
 * standard error, then lets the process die by a signal. Panics and exceptions go through
 * record(), which may allocate; the signal handler builds its line in a stack buffer instead. The
 * paths share g_reported, since abort() itself raises SIGABRT and so enters the signal handler.
 */
#include "desktop/app/crash.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace plimo::desktop {

namespace {

// Null until install_crash_hooks runs; a panic before that still reaches standard error.
CrashLogWriter g_writer = nullptr;
// Set once a panic is being recorded, so the abort that ends it is not
// recorded a second time as a signal.
std::atomic<bool> g_reported{false};

void write_all(int fd, const char* data, std::size_t size)
{
    // write() may take only part of the data, so the loop goes on from where it stopped; an error
    // other than EINTR drops the rest.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void record(std::string_view description)
{
    g_reported = true;
    const std::string line = "plimo panicked: " + std::string(description) + "\n";
    if (g_writer) g_writer(line);
    write_all(STDERR_FILENO, line.data(), line.size());
}

void on_terminate()
{
    std::string description = "terminate called without an active exception";
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            description = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            description = "uncaught exception of unknown type";
        }
    }
    record(description);
    std::abort();
}

void on_fatal_signal(int sig)
{
    // The exchange lets a single caller through, even if two threads fault at once.
    if (!g_reported.exchange(true)) {
        // Only calls that are safe inside a signal handler: open, write, close.
        const char* name = sigabbrev_np(sig);
        char line[128] = "plimo panicked: fatal signal SIG";
        std::size_t len = strlen(line);
        // The prefix takes 32 characters, so "SEGV" brings len to 36 and the line feed to 37. The
        // bound keeps room for that line feed.
        for (const char* p = name ? name : "?"; *p && len + 2 < sizeof line; ++p) line[len++] = *p;
        line[len++] = '\n';
        if (g_writer) g_writer(std::string_view(line, len));
        write_all(STDERR_FILENO, line, len);
    }
    // The default action (a core dump where enabled) follows.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

} // namespace

void install_crash_hooks(CrashLogWriter writer)
{
    // Stored before the handlers are installed, so a signal that arrives right after finds the
    // writer.
    g_writer = writer;
    std::set_terminate(&on_terminate);
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
    // the handler ends the process instead of looping. SA_NODEFER leaves the signal unblocked, so
    // the handler's own raise() takes effect at once.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

void panic(std::string_view message, std::source_location where)
{
    record(std::string(message) + " (at " + where.file_name() + ":" + std::to_string(where.line()) + ")");
    std::abort();
}

} // namespace plimo::desktop
