// The handle of one coroutine started in the background: whether it has
// ended, a request to cancel it, and a wait for its end. Owners that keep
// "the running X, or none" (a pending notice, a drain, a watcher) hold one
// of these and test done() before starting another.
//
// Loop-only: start, cancel and wait run on the thread of the executor the
// coroutine runs on; done() may be read there at any time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::common {

class BackgroundTask {
public:
    /// Starts `task` on `ex` under the current call context. What escapes it
    /// is logged once, as common::spawn does; a cancellation is no failure.
    [[nodiscard]] static std::shared_ptr<BackgroundTask> start(const boost::asio::any_io_executor& ex,
                                                               boost::asio::awaitable<void> task,
                                                               std::string_view name);
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    /// True from the moment the coroutine has returned or thrown: set in the
    /// same step as its last statement, so no other handler runs between
    /// its end and this turning true.
    [[nodiscard]] bool done() const noexcept;
    /// Requests (terminal) cancellation unless it has ended; does not wait.
    void cancel();
    /// Returns once the coroutine has ended; never rethrows what it threw.
    /// Cancelling the waiter stops the wait only. The handle may be dropped
    /// meanwhile.
    boost::asio::awaitable<void> wait();

    struct State;

private:
    explicit BackgroundTask(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

using TaskPtr = std::shared_ptr<BackgroundTask>;

/// True when `task` is set and has not ended.
[[nodiscard]] inline bool is_running(const TaskPtr& task) noexcept { return task && !task->done(); }

} // namespace quorv_ai_agent_vyn::common
