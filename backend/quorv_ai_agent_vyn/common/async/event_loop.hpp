// The event loop (one io_context run by one thread, owner of all hub, session
// and chat state) and the worker pool for blocking work.
//
// Everything handed to the loop or the pool through these functions runs
// under the call context current where it was handed over (see
// context_executor.hpp); their bare executors carry the empty context.
//
// Coroutines and the compiler. The project builds with clang-16. GCC 12
// still builds the tree as a fallback but miscompiles a few coroutine
// shapes, so code keeps clear of them:
// - A lambda with captures, or an aggregate temporary holding anything with
//   a destructor (a std::string member), built inside a co_await expression
//   is destroyed twice. Name it first:
//       auto read = [path] { return read_file(path); };
//       auto text = co_await run_on_pool(pool, std::move(read));
// - A co_await inside an if-condition (or inside a gtest EXPECT_* macro,
//   which expands to one) misbehaves: await into a named variable first.
// - A coroutine parameter with an aggregate default argument (`Limits
//   limits = {}`) invites the first fault at every call: give the coroutine
//   no default and add a plain overload without the parameter (async_run,
//   ws_connect). Parameters that callers may build in the call are taken by
//   value, never by const reference.
// - Racing operations: Asio's `a || b` waits for the first *success*, so a
//   failure is lost until the other side ends; use race or with_timeout
//   (cancellation.hpp).
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/call_context.hpp"
#include "quorv_ai_agent_vyn/common/async/context_executor.hpp"

namespace quorv_ai_agent_vyn::common {

/// Misuse of the loop's lifecycle (starting twice, waiting on the loop from
/// the loop itself).
class EventLoopError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Starts `task` in the background on `ex` under the context current at this
/// call. An exception escaping the task is logged once ("background task
/// failed name=... error=...") on the "quorv_ai_agent_vyn.common.async"
/// logger and goes no further; a task ended by cancellation (operation_aborted)
/// is not a failure. Safe from any thread.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name);

namespace detail {

/// A move-only `void()` callable with its type erased, so that what is done
/// with it (posting, waiting for it, carrying its exception back) is compiled
/// once rather than for every lambda handed over. Holds the callable until it
/// is destroyed, so captures end where the task ends (on the loop, for a
/// posted one).
class LoopTask {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, LoopTask>)
    explicit LoopTask(F fn) : fn_(new F(std::move(fn))), run_(&run_as<F>), drop_(&drop_as<F>)
    {
    }

    LoopTask(LoopTask&& other) noexcept
        : fn_(std::exchange(other.fn_, nullptr)), run_(other.run_), drop_(other.drop_)
    {
    }
    LoopTask& operator=(LoopTask&& other) noexcept
    {
        if (this != &other) {
            if (fn_)
                drop_(fn_);
            fn_ = std::exchange(other.fn_, nullptr);
            run_ = other.run_;
            drop_ = other.drop_;
        }
        return *this;
    }
    LoopTask(const LoopTask&) = delete;
    LoopTask& operator=(const LoopTask&) = delete;
    ~LoopTask()
    {
        if (fn_)
            drop_(fn_);
    }

    void operator()() { run_(fn_); }

private:
    // Two plain functions per callable type, rather than a class with a
    // virtual table and an owning pointer of its own: what each lambda
    // costs the compiler stays that small.
    template <class F>
    static void run_as(void* fn)
    {
        (*static_cast<F*>(fn))();
    }
    template <class F>
    static void drop_as(void* fn) noexcept
    {
        delete static_cast<F*>(fn);
    }

    void* fn_;
    void (*run_)(void*);
    void (*drop_)(void*) noexcept;
};

} // namespace detail

/// One io_context and the thread that runs it. All methods are safe from any
/// thread unless noted. Coroutines still suspended when the loop object is
/// destroyed are destroyed with it, so what they reference must outlive it.
class EventLoop {
public:
    EventLoop();
    /// Stops the loop and joins its thread; never from the loop thread.
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Starts the loop thread. Throws EventLoopError if it is running. A
    /// stopped loop may be started again.
    void start();
    /// Asks the loop to stop after the handler it is running; queued handlers
    /// stay queued (for a later start or for destruction).
    void stop();
    /// Waits for the loop thread to end. Throws EventLoopError on the loop
    /// thread.
    void join();

    /// The loop's executor, carrying the empty context.
    asio::any_io_executor executor() const;
    /// True on the loop thread while it runs a handler.
    bool running_in_loop() const;
    /// True from start() until stop(): a handler posted now will run.
    bool running() const;

    /// Runs `fn` on the loop under the caller's current context. `fn` must
    /// not throw; if it does, the exception is logged and the loop goes on.
    template <class F>
    void post(F fn)
    {
        post_task(detail::LoopTask(std::move(fn)));
    }
    /// post() with the callable already erased: the posting is compiled once
    /// here rather than again for every callable.
    void post_task(detail::LoopTask task);

    /// common::spawn on this loop.
    void spawn(asio::awaitable<void> task, std::string_view name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A fixed set of threads for blocking work (file and process I/O, tools).
/// Thread-safe.
class WorkerPool {
public:
    static std::size_t default_size() noexcept;

    explicit WorkerPool(std::size_t threads = default_size());
    /// Abandons queued work, waits for running work, joins the threads.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// The pool's executor, carrying the empty context.
    asio::any_io_executor executor() const;
    std::size_t size() const noexcept;

    /// Waits until no work is queued or running, then ends the threads.
    void join();
    /// Abandons queued work; running work finishes.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {

void log_background_failure(std::string_view name, std::exception_ptr error);

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

// Where run_blocking_on_loop's callable leaves its result for the waiting
// caller: the value, a reference to it, or nothing.
template <class T>
struct BlockingSlot {
    std::optional<T> value;
    template <class G>
    void fill(G& fn)
    {
        value.emplace(fn());
    }
    T take() { return std::move(*value); }
};
template <class T>
struct BlockingSlot<T&> {
    T* value = nullptr;
    template <class G>
    void fill(G& fn)
    {
        value = &fn();
    }
    T& take() { return *value; }
};
template <>
struct BlockingSlot<void> {
    template <class G>
    void fill(G& fn)
    {
        fn();
    }
    void take() {}
};

// Runs the awaitable `fn` returns and leaves its result in `slot`; what it
// throws goes to run_blocking_awaitable's completion.
template <class F, class T>
asio::awaitable<void> fill_from_awaitable(F fn, BlockingSlot<T>& slot)
{
    if constexpr (std::is_void_v<T>) {
        co_await fn();
    } else {
        slot.value.emplace(co_await fn());
    }
}

// The non-template halves of run_blocking_on_loop: the loop-thread check,
// the hand-over under the caller's context, the wait, and the rethrow of
// what the task threw (or of a broken promise, if the loop drops the task
// unrun).
void run_blocking_task(EventLoop& loop, LoopTask task);
void run_blocking_awaitable(EventLoop& loop, asio::awaitable<void> task);

template <class F, class = void>
struct blocking_result {
    using type = std::invoke_result_t<F&>;
};
template <class F>
struct blocking_result<F, std::enable_if_t<is_awaitable<std::invoke_result_t<F&>>::value>> {
    using type = typename std::invoke_result_t<F&>::value_type;
};

} // namespace detail

namespace detail {

// The non-template half of run_on_pool, compiled once: runs `task` on the
// pool under the caller's context (taken when the coroutine starts, that
// is, where it is awaited), destroys it there, then resumes the caller on
// its executor with what the task threw, if anything.
asio::awaitable<void> run_task_on_pool(WorkerPool& pool, LoopTask task);

} // namespace detail

/// Runs `fn` on the worker pool under the caller's context and resumes the
/// caller on its own executor with the result, or rethrows what `fn` threw.
/// A call that has started cannot be interrupted: if the caller is cancelled
/// meanwhile, it resumes when `fn` returns and the cancellation shows at its
/// next suspension. That is what makes captures by reference safe. `fn` is
/// destroyed on the worker before the caller resumes (or with the awaitable,
/// unrun, if it is never awaited).
///
/// Only the callable's own call is compiled for each `fn`: the posting, the
/// resumption and the rethrow are detail::run_task_on_pool.
///
/// (Name a capturing lambda before the co_await, for GCC 12: see the top of
/// this file.)
template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
asio::awaitable<void> run_on_pool(WorkerPool& pool, F fn)
{
    return detail::run_task_on_pool(pool, detail::LoopTask(std::move(fn)));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_pool(WorkerPool& pool, F fn)
{
    std::optional<std::invoke_result_t<F&>> result;
    // Named, not a temporary, for GCC 12 (see the top of this file).
    auto job = detail::LoopTask([&result, fn = std::move(fn)]() mutable { result.emplace(fn()); });
    co_await detail::run_task_on_pool(pool, std::move(job));
    co_return std::move(*result);
}

/// For threads outside the loop (tests, the desktop shell, worker threads):
/// runs `fn` on the loop under the caller's context, waits, and returns its
/// result or rethrows its exception. `fn` may return an awaitable, which is
/// then run to completion. The loop must be running; calling this on the loop
/// thread throws EventLoopError instead of waiting for itself.
///
/// Only the callable's own call is compiled for each `fn`: the hand-over and
/// the wait are detail::run_blocking_task / run_blocking_awaitable.
template <class F>
typename detail::blocking_result<F>::type run_blocking_on_loop(EventLoop& loop, F fn)
{
    using Ret = std::invoke_result_t<F&>;
    using T = typename detail::blocking_result<F>::type;
    // The caller waits below until the task has run or is dropped, so the
    // slot may live in this frame; the callable itself travels with the task
    // and ends on the loop.
    detail::BlockingSlot<T> slot;
    if constexpr (detail::is_awaitable<Ret>::value) {
        detail::run_blocking_awaitable(loop, detail::fill_from_awaitable(std::move(fn), slot));
    } else {
        detail::run_blocking_task(loop, detail::LoopTask([fn = std::move(fn), &slot]() mutable { slot.fill(fn); }));
    }
    return slot.take();
}

} // namespace quorv_ai_agent_vyn::common
