// Child processes on the event loop: the coroutine forms of process.hpp.
//
// Both forms wait for the child's exit through its pidfd and read its pipes
// as Asio stream descriptors, so no thread blocks.
#pragma once

#include <csignal>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::common {

/// `run` on the calling coroutine's executor. Timeout and cancellation
/// (through the caller's cancellation slot) both kill the child's process
/// group with SIGKILL and reap the child before the coroutine returns
/// (timeout: `timed_out` set) or throws (cancellation:
/// boost::system::system_error with operation_aborted). Throws SpawnError
/// when the child cannot start. To race it against something else, use
/// common::race or common::with_timeout (cancellation.hpp), never Asio's
/// `||`, which waits for the first success: a program that cannot start
/// would only be seen once the other side ends.
///     auto run = with_timeout(async_run(options, limits), 30s, "run rg");
///     RunResult result = co_await std::move(run);
/// The limits have no default argument: GCC 12 destroys an aggregate built
/// inside a co_await expression twice, so a caller names its RunLimits (or
/// uses the form without limits), as the project's GCC fallback needs.
boost::asio::awaitable<RunResult> async_run(SpawnOptions options, RunLimits limits);

/// async_run without limits.
inline boost::asio::awaitable<RunResult> async_run(SpawnOptions options)
{
    return async_run(std::move(options), RunLimits{});
}

/// A running child whose output the caller consumes as it comes: read
/// `stdout_pipe()`/`stderr_pipe()` with `async_read_some`, write
/// `stdin_pipe()`, then `co_await async_wait()`. Pipes are open only for the
/// streams spawned with Stdio::Pipe.
///
/// Destroying an AsyncChild whose child has not been reaped kills the group
/// and reaps the child synchronously (a short block of the loop); kill and
/// `co_await async_wait()` first to avoid it. Not thread-safe.
class AsyncChild {
public:
    /// Starts the child; throws as Process::spawn does.
    AsyncChild(const boost::asio::any_io_executor& executor, const SpawnOptions& options);

    [[nodiscard]] int pid() const noexcept { return process_.pid(); }
    boost::asio::posix::stream_descriptor& stdin_pipe() noexcept { return in_; }
    boost::asio::posix::stream_descriptor& stdout_pipe() noexcept { return out_; }
    boost::asio::posix::stream_descriptor& stderr_pipe() noexcept { return err_; }

    /// Waits for the child to exit, reaps it and returns its return code.
    /// Cancelling the wait leaves the child running.
    boost::asio::awaitable<int> async_wait();
    [[nodiscard]] std::optional<int> returncode() const noexcept { return process_.returncode(); }
    /// As Process::kill_group.
    void kill_group(int sig = SIGKILL) noexcept { process_.kill_group(sig); }

private:
    // Declared first so it is destroyed last: the pipes close before the
    // child is killed and reaped.
    Process process_;
    boost::asio::posix::stream_descriptor in_;
    boost::asio::posix::stream_descriptor out_;
    boost::asio::posix::stream_descriptor err_;
    boost::asio::posix::stream_descriptor exit_;
};

} // namespace quorv_ai_agent_vyn::common
