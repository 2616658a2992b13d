#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"

#include <exception>
#include <list>

#include <boost/asio/as_tuple.hpp>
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

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"

namespace quorv_ai_agent_vyn::common {

bool is_cancellation(const std::exception& error) noexcept
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
        return false;
    }
}

std::string error_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

boost::asio::awaitable<std::optional<std::string>> failure_of(boost::asio::awaitable<void> op)
{
    std::optional<std::string> failure;
    try {
        co_await std::move(op);
    } catch (const std::exception& e) {
        if (is_cancellation(e))
            throw;
        failure = e.what();
    }
    co_return failure;
}

boost::asio::awaitable<std::exception_ptr> caught(boost::asio::awaitable<void> op)
{
    std::exception_ptr failure;
    try {
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && is_cancellation(failure))
        std::rethrow_exception(failure);
    co_return failure;
}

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

asio::awaitable<std::size_t> race(asio::awaitable<void> a, asio::awaitable<void> b)
{
    auto ex = co_await asio::this_coro::executor;
    // Not `a || b`: that operator waits for the first *success*, so an
    // operation failing early would only surface when the other one ends,
    // and two cancelled branches would come back as multiple_exceptions
    // instead of operation_aborted.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                         asio::co_spawn(ex, std::move(b), asio::deferred));
    auto [order, a_error, b_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = order[0];
    if (std::exception_ptr error = first == 0 ? a_error : b_error)
        std::rethrow_exception(error);
    co_return first;
}

namespace detail {

namespace {

// A timer that ends without throwing however it ends: the losing timer of
// a race is cancelled every time its operation wins, and an exception
// raised and caught for that costs more than many short operations.
asio::awaitable<boost::system::error_code> quiet_sleep(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

} // namespace

asio::awaitable<bool> race_with_timer(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout)
{
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, quiet_sleep(timeout), asio::deferred));
    auto [order, op_error, timer_error, timer_ec] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (op_error)
            std::rethrow_exception(op_error);
        co_return false;
    }
    if (timer_error)
        std::rethrow_exception(timer_error);
    // A timer that ends first was not cancelled by the race: only the
    // caller's cancellation stops it early, and that passes through as
    // operation_aborted, as from sleep_for. The operation has been
    // cancelled and has ended either way.
    if (timer_ec)
        throw boost::system::system_error(timer_ec);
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
    struct Entry {
        asio::cancellation_signal signal;
        // The coroutine has ended: its signal is never emitted again. An emit
        // would hand the ended coroutine's handler a request that it delivers
        // on a later turn, after the removal has freed it.
        bool ended = false;
    };
    std::list<Entry> entries;
};

CancellationScope::CancellationScope() : state_(std::make_shared<State>()) {}

CancellationScope::~CancellationScope()
{
    cancel(asio::cancellation_type::terminal);
}

void CancellationScope::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task,
                              std::string_view name)
{
    auto entry = state_->entries.emplace(state_->entries.end());
    auto on_done = [state = state_, entry, ex, name = std::string(name)](std::exception_ptr error) {
        entry->ended = true;
        detail::log_background_failure(name, error);
        // The coroutine is still unwinding: its signal goes later.
        asio::post(ex, [state, entry] { state->entries.erase(entry); });
    };
    asio::co_spawn(bind_context(ex, current_context()), std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(), std::move(on_done)));
}

void CancellationScope::cancel(asio::cancellation_type type)
{
    // Emitting may end a coroutine and run its completion handler, which only
    // posts the removal, so iterating here is safe.
    for (State::Entry& entry : state_->entries) {
        if (!entry.ended) entry.signal.emit(type);
    }
}

std::size_t CancellationScope::running() const noexcept
{
    return state_->entries.size();
}

} // namespace quorv_ai_agent_vyn::common
