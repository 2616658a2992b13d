#include "quorv_ai_agent_vyn/common/cancellation.hpp"

#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

std::string timeout_message(std::string_view what, std::chrono::steady_clock::duration timeout)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return std::string(what) + ": timed out after " + std::to_string(ms) + " ms";
}

} // namespace

TimeoutError::TimeoutError(std::string_view what, std::chrono::steady_clock::duration timeout)
    : std::runtime_error(timeout_message(what, timeout)), timeout_(timeout)
{
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

// Not `op || timer`: that operator waits for the first *success*, so an
// operation failing early would only surface when the timer fires, and two
// cancelled branches would come back as multiple_exceptions instead of
// operation_aborted.
asio::awaitable<bool> race_with_timer(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout)
{
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout);
    // Built outside the co_await expression: GCC 12 mishandles temporaries
    // with destructors inside one.
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                        timer.async_wait(asio::deferred));
    auto [order, op_error, timer_error] =
        co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (op_error)
            std::rethrow_exception(op_error);
        co_return false;
    }
    // The timer ends first either by expiring or because the caller was
    // cancelled; the operation has been cancelled and has ended either way.
    if (timer_error)
        throw boost::system::system_error(timer_error, "with_timeout");
    co_return true;
}

} // namespace detail

asio::awaitable<void> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout,
                                   std::string what)
{
    // A co_await in an if-condition miscompiles with GCC 12: keep it apart.
    bool timed_out = co_await detail::race_with_timer(std::move(op), timeout);
    if (timed_out)
        throw TimeoutError(what, timeout);
}

// ---------------------------------------------------------------------------

struct CancellationScope::State {
    // One signal per running coroutine. A signal must outlive its coroutine
    // (the coroutine's cancellation state lives in the signal's slot), so a
    // finished coroutine's signal is dropped on a later turn of the loop and
    // every coroutine's completion handler holds the state.
    std::list<asio::cancellation_signal> signals;
};

CancellationScope::CancellationScope() : state_(std::make_shared<State>()) {}

CancellationScope::~CancellationScope()
{
    cancel(asio::cancellation_type::terminal);
}

void CancellationScope::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task,
                              std::string_view name)
{
    auto signal = state_->signals.emplace(state_->signals.end());
    auto on_done = [state = state_, signal, ex, name = std::string(name)](std::exception_ptr error) {
        detail::log_background_failure(name, error);
        // The coroutine is still unwinding: its signal goes later.
        asio::post(ex, [state, signal] { state->signals.erase(signal); });
    };
    asio::co_spawn(bind_context(ex, current_context()), std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), std::move(on_done)));
}

void CancellationScope::cancel(asio::cancellation_type type)
{
    // Emitting may end a coroutine and run its completion handler, which only
    // posts the removal, so iterating here is safe.
    for (asio::cancellation_signal& signal : state_->signals)
        signal.emit(type);
}

std::size_t CancellationScope::running() const noexcept
{
    return state_->signals.size();
}

} // namespace quorv_ai_agent_vyn::common
