// Time limits and cancellation for coroutines.
//
// Cancellation is Asio's: a cancellation slot bound to a coroutine delivers a
// request to the operation it is suspended in, which then fails with
// asio::error::operation_aborted (thrown as boost::system::system_error).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>

#include "quorv_ai_agent_vyn/common/async/context_executor.hpp"

namespace quorv_ai_agent_vyn::common {

/// An operation ran out of time (with_timeout).
class TimeoutError : public std::runtime_error {
public:
    TimeoutError(std::string_view what, std::chrono::steady_clock::duration timeout);

    std::chrono::steady_clock::duration timeout() const noexcept { return timeout_; }

private:
    std::chrono::steady_clock::duration timeout_;
};

/// True for the error a cancelled operation ends with (operation_aborted).
[[nodiscard]] bool is_cancellation(const std::exception& error) noexcept;
[[nodiscard]] bool is_cancellation(const std::exception_ptr& error) noexcept;

/// The text of a caught failure: its what(), or "unknown error" for
/// anything that is no std::exception.
[[nodiscard]] std::string error_text(const std::exception_ptr& error);

/// Awaits `op`: nullopt when it completed, else the text of what it threw.
/// A cancellation passes through (background work ends on it, nobody logs
/// it).
boost::asio::awaitable<std::optional<std::string>> failure_of(boost::asio::awaitable<void> op);

/// Awaits `op`: null when it completed, else what it threw (anything, not
/// only a std::exception), to be judged after the handler: a coroutine can
/// not wait inside a catch block. A cancellation passes through.
///     if (std::exception_ptr failure = co_await caught(fetch()))
///         log().debug("fetch failed: {}", error_text(failure));
boost::asio::awaitable<std::exception_ptr> caught(boost::asio::awaitable<void> op);

/// Suspends for `duration` on the caller's executor. Cancellable.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

/// Runs `a` and `b` together until the first of them ends, then cancels the
/// other and waits for it to end too. Returns which one ended first (0 for
/// `a`, 1 for `b`), or rethrows what that one threw: a failure wins the race
/// as a success does. (Asio's `a || b` waits for the first success instead:
/// an early failure there lies unseen until the other operation ends.) What
/// the cancelled loser throws is dropped. Cancelling the caller cancels both,
/// and the first to end decides, normally with operation_aborted.
///     std::size_t first = co_await race(produce(), watch_disconnect(socket));
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

namespace detail {

// Runs `op` against a timer; true if the timer won (and `op` was cancelled
// and has finished).
boost::asio::awaitable<bool> race_with_timer(boost::asio::awaitable<void> op,
                                             std::chrono::steady_clock::duration timeout);

} // namespace detail

/// Runs `op` with a time limit: its result, or what it threw, if it finishes
/// in time; otherwise `op` is cancelled, waited for, and TimeoutError
/// ("<what>: timed out after N ms") is thrown. Cancelling the caller cancels
/// `op` too (operation_aborted then propagates). An operation that ignores
/// cancellation delays the timeout until it ends.
boost::asio::awaitable<void> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration timeout,
                                          std::string what = "operation");

template <class T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op,
                                       std::chrono::steady_clock::duration timeout,
                                       std::string what = "operation")
{
    std::optional<T> result;
    // A co_await in an if-condition miscompiles with GCC 12: keep it apart.
    bool timed_out = co_await detail::race_with_timer(detail::store_result(std::move(op), result), timeout);
    if (timed_out)
        throw TimeoutError(what, timeout);
    co_return std::move(*result);
}

/// The coroutines an owner (a session, a tunnel, a watcher) started, so it
/// can cancel them together. Loop-only: spawn and cancel run on the thread of
/// the executor the coroutines run on. The scope may be destroyed while its
/// coroutines still run: destruction cancels them (terminal) and they finish
/// on their own.
class CancellationScope {
public:
    CancellationScope();
    ~CancellationScope();

    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

    /// As common::spawn (context, failure logging), bound to this scope.
    void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
               std::string_view name);
    /// Requests cancellation of every coroutine of this scope still running.
    /// Coroutines spawned later are not affected.
    void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal);
    /// Coroutines spawned through this scope whose end has not been processed
    /// yet (an ended one is counted until the loop's next turn).
    std::size_t running() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace quorv_ai_agent_vyn::common
