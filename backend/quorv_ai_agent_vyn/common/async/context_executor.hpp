// Carries call contexts (call_context.hpp) across asynchronous code.
//
// A coroutine's context lives in its executor: ContextExecutor wraps an inner
// executor and installs its snapshot around every handler it runs (the
// coroutine's start and each resumption), restoring the thread's previous
// context afterwards. Snapshots are immutable, so an executor copy held by a
// timer, a socket or a child coroutine always means the same values.
//
// Contract, asynchronous half:
// - A coroutine sees the context of its executor across every co_await;
//   coroutines it co_awaits directly share it.
// - Child coroutines started from it (co_spawn on `co_await
//   this_coro::executor`, the branches of `a || b`, common::spawn,
//   EventLoop::spawn and EventLoop::post) start with the context current at
//   that moment and never see later changes made by the parent.
// - run_on_pool runs its function under the caller's context on the worker.
// - with_context_value(var, v, task) runs `task` under the current context
//   plus var = v; the caller's own context is unchanged, before and after.
// - Handlers on EventLoop::executor() and WorkerPool::executor() run under
//   the empty context unless bound otherwise, so nothing set by one call can
//   leak into the next handler on the same thread.
// - Not carried: work submitted to a raw executor (get_inner_executor(), an
//   io_context's own executor) or to a plain std::thread.
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/call_context.hpp"

namespace quorv_ai_agent_vyn::common {

namespace asio = boost::asio;

/// An executor that runs every function on `Inner` with `snapshot` as the
/// thread's current context. Forwards all properties to `Inner`, so it
/// converts to any_io_executor wherever `Inner` does. Thread-safe as `Inner`.
template <class Inner>
class ContextExecutor {
public:
    using inner_executor_type = Inner;

    ContextExecutor(Inner inner, ContextSnapshot snapshot) noexcept
        : inner_(std::move(inner)), snapshot_(std::move(snapshot))
    {
    }

    template <class OtherInner>
        requires(!std::same_as<OtherInner, Inner> && std::is_convertible_v<const OtherInner&, Inner>)
    ContextExecutor(const ContextExecutor<OtherInner>& other) noexcept
        : inner_(other.get_inner_executor()), snapshot_(other.snapshot())
    {
    }

    const Inner& get_inner_executor() const noexcept { return inner_; }
    const ContextSnapshot& snapshot() const noexcept { return snapshot_; }

    template <class Property>
        requires asio::can_query<const Inner&, Property>::value
    decltype(auto) query(const Property& p) const
        noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
    {
        return asio::query(inner_, p);
    }

    template <class Property>
        requires asio::can_require<const Inner&, Property>::value
    auto require(const Property& p) const
        -> ContextExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>
    {
        return {asio::require(inner_, p), snapshot_};
    }

    template <class Property>
        requires asio::can_prefer<const Inner&, Property>::value
    auto prefer(const Property& p) const
        -> ContextExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>
    {
        return {asio::prefer(inner_, p), snapshot_};
    }

    template <class Function>
    void execute(Function&& f) const
    {
        inner_.execute(Bound<std::decay_t<Function>>{snapshot_, std::forward<Function>(f)});
    }

    friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept
    {
        return a.inner_ == b.inner_ && a.snapshot_ == b.snapshot_;
    }
    friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept
    {
        return !(a == b);
    }

private:
    template <class Function>
    struct Bound {
        ContextSnapshot snapshot;
        Function function;

        void operator()()
        {
            detail::ContextSwitch installed(snapshot);
            std::move(function)();
        }
    };

    Inner inner_;
    ContextSnapshot snapshot_;
};

/// `ex` with `snapshot` as its context. A ContextExecutor<any_io_executor>
/// is unwrapped first, so rebinding never stacks wrappers.
asio::any_io_executor bind_context(const asio::any_io_executor& ex, ContextSnapshot snapshot);

namespace detail {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out)
{
    out.emplace(co_await std::move(task));
}

} // namespace detail

/// Runs `task` as a child coroutine on the caller's executor under `snapshot`
/// and returns its result; exceptions and cancellation pass through.
asio::awaitable<void> with_context(ContextSnapshot snapshot, asio::awaitable<void> task);

template <class T>
asio::awaitable<T> with_context(ContextSnapshot snapshot, asio::awaitable<T> task)
{
    // co_spawn wants a default-constructible result; carry it aside.
    std::optional<T> result;
    co_await with_context(std::move(snapshot), detail::store_result(std::move(task), result));
    co_return std::move(*result);
}

/// Runs `task` under the current context plus `var` = `value` (the context
/// is taken when the returned awaitable starts). `var` must outlive it.
/// With GCC 12, build an aggregate `value` before the co_await expression
/// (see the top of event_loop.hpp).
template <class V, class T>
asio::awaitable<T> with_context_value(const ContextVar<V>& var, std::type_identity_t<V> value,
                                      asio::awaitable<T> task)
{
    co_return co_await with_context(var.with(std::move(value)), std::move(task));
}

template <class V>
asio::awaitable<void> with_context_value(const ContextVar<V>& var, std::type_identity_t<V> value,
                                         asio::awaitable<void> task)
{
    co_await with_context(var.with(std::move(value)), std::move(task));
}

} // namespace quorv_ai_agent_vyn::common
