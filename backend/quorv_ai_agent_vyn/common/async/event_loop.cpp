#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/async/pool_answer_wait.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

std::shared_ptr<spdlog::logger> async_log()
{
    return get_logger("quorv_ai_agent_vyn.common.async");
}

struct LogFailure {
    std::string name;

    void operator()(std::exception_ptr error) const { detail::log_background_failure(name, error); }
};

thread_local detail::PoolWaits* loop_pool_waits = nullptr;

} // namespace

namespace detail {

PoolWaits* current_pool_waits() noexcept
{
    return loop_pool_waits;
}

void log_background_failure(std::string_view name, std::exception_ptr error)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            async_log()->debug("background task cancelled name={}", name);
            return;
        }
        async_log()->error("background task failed name={} error={}", name, e.what());
    } catch (const std::exception& e) {
        async_log()->error("background task failed name={} error={}", name, e.what());
    } catch (...) {
        async_log()->error("background task failed name={} error=unknown exception", name);
    }
}

namespace {

void throw_blocking_on_loop_thread()
{
    throw EventLoopError("run_blocking_on_loop: called on the loop thread, which would wait for itself");
}

} // namespace

void run_blocking_task(EventLoop& loop, LoopTask task)
{
    if (loop.running_in_loop())
        throw_blocking_on_loop_thread();
    std::promise<void> promise;
    std::future<void> done = promise.get_future();
    loop.post_task(LoopTask([task = std::move(task), promise = std::move(promise)]() mutable {
        try {
            task();
            promise.set_value();
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }));
    done.get();
}

namespace {

// Completes run_blocking_awaitable's wait with what its coroutine threw.
struct FulfilBlocking {
    std::promise<void> promise;

    void operator()(std::exception_ptr error)
    {
        if (error)
            promise.set_exception(std::move(error));
        else
            promise.set_value();
    }
};

} // namespace

void run_blocking_awaitable(EventLoop& loop, asio::awaitable<void> task)
{
    if (loop.running_in_loop())
        throw_blocking_on_loop_thread();
    std::promise<void> promise;
    std::future<void> done = promise.get_future();
    asio::co_spawn(bind_context(loop.executor(), current_context()), std::move(task),
                   FulfilBlocking{std::move(promise)});
    done.get();
}

asio::awaitable<void> run_task_on_pool(WorkerPool& pool, LoopTask task)
{
    // The pool's executor lives only in the initiation, never in this
    // frame: the caller may resume after the pool is gone (a loop that
    // outlives its pool at shutdown), and must then hold nothing of it.
    auto context = current_context();
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&](auto handler) {
            auto pool_ex = bind_context(pool.executor(), std::move(context));
            // Keeps the caller's execution context alive until it resumes.
            auto caller_ex = asio::prefer(asio::get_associated_executor(handler),
                                          asio::execution::outstanding_work.tracked);
            auto job = std::optional<LoopTask>(std::move(task));
            asio::post(pool_ex, [handler = std::move(handler), caller_ex = std::move(caller_ex),
                                 job = std::move(job)]() mutable {
                std::exception_ptr error;
                try {
                    (*job)();
                } catch (...) {
                    error = std::current_exception();
                }
                // Once the caller may resume, this thread holds nothing of
                // its: the caller may end and its loop be destroyed at once.
                // So the job goes first, and the work count on the caller's
                // context travels with the resumption, released there; only
                // an untracked executor stays here to post it. The error moves
                // too, so the exception is released where it is handled.
                job.reset();
                auto resume_ex = asio::prefer(caller_ex, asio::execution::outstanding_work.untracked);
                asio::dispatch(resume_ex, [handler = std::move(handler), work = std::move(caller_ex),
                                           error = std::move(error)]() mutable {
                    std::move(handler)(error);
                });
            });
        },
        asio::use_awaitable);
}

} // namespace detail

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name)
{
    asio::co_spawn(bind_context(ex, current_context()), std::move(task),
                   LogFailure{std::string(name)});
}

// ---------------------------------------------------------------------------

struct EventLoop::Impl {
    // Runs handlers until the context stops, polling for a while before it
    // sleeps after a new PoolAnswerWait.
    void run();

    // Outlives the context: coroutines destroyed with it end their hints.
    detail::PoolWaits pool_waits;
    // One thread runs the context; the hint lets Asio skip some bookkeeping
    // while still allowing posts from other threads.
    asio::io_context io{1};
    // Keeps run() going while the loop has nothing to do.
    asio::any_io_executor work = asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked);
    asio::any_io_executor executor = bind_context(io.get_executor(), nullptr);
    std::thread thread;
};

void EventLoop::Impl::run()
{
    std::uint64_t spun_for = pool_waits.given.load(std::memory_order_relaxed);
    for (;;) {
        // Once per hint: a long job costs the spin once, not after every
        // handler the loop runs meanwhile.
        const std::uint64_t given = pool_waits.given.load(std::memory_order_relaxed);
        if (given != spun_for && pool_waits.waiting.load(std::memory_order_relaxed) > 0) {
            spun_for = given;
            const auto until = std::chrono::steady_clock::now() + LOOP_POOL_ANSWER_SPIN;
            while (io.poll_one() == 0 && !io.stopped() && pool_waits.waiting.load(std::memory_order_relaxed) > 0
                   && std::chrono::steady_clock::now() < until) {
            }
            if (io.stopped())
                return;
            continue;
        }
        // Sleeps until a handler is ready, runs it; none: stopped.
        if (io.run_one() == 0)
            return;
    }
}

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop()
{
    stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
    // Drop the work guard before the context so destruction of pending
    // handlers does not count against it.
    impl_->work = {};
}

void EventLoop::start()
{
    if (impl_->thread.joinable())
        throw EventLoopError("start event loop: already started");
    impl_->io.restart();
    impl_->thread = std::thread([impl = impl_.get()] {
        pthread_setname_np(pthread_self(), "event-loop");
        loop_pool_waits = &impl->pool_waits;
        for (;;) {
            try {
                impl->run();
                return;
            } catch (const std::exception& e) {
                async_log()->error("loop callback failed error={}", e.what());
            } catch (...) {
                async_log()->error("loop callback failed error=unknown exception");
            }
        }
    });
}

void EventLoop::stop()
{
    impl_->io.stop();
}

void EventLoop::join()
{
    if (!impl_->thread.joinable())
        return;
    if (impl_->thread.get_id() == std::this_thread::get_id())
        throw EventLoopError("join event loop: called on the loop thread");
    impl_->thread.join();
}

asio::any_io_executor EventLoop::executor() const
{
    return impl_->executor;
}

bool EventLoop::running_in_loop() const
{
    return impl_->io.get_executor().running_in_this_thread();
}

bool EventLoop::running() const
{
    return impl_->thread.joinable() && !impl_->io.stopped();
}

void EventLoop::post_task(detail::LoopTask task)
{
    asio::post(bind_context(executor(), current_context()), std::move(task));
}

void EventLoop::spawn(asio::awaitable<void> task, std::string_view name)
{
    common::spawn(executor(), std::move(task), name);
}

// ---------------------------------------------------------------------------

struct WorkerPool::Impl {
    explicit Impl(std::size_t threads) : pool(threads), size(threads) {}

    asio::thread_pool pool;
    std::size_t size;
    asio::any_io_executor executor = bind_context(pool.get_executor(), nullptr);
};

std::size_t WorkerPool::default_size() noexcept
{
    // Blocking file and process work waits more than it computes: a few
    // threads beyond the processors keep them busy, 32 bounds the memory.
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::min<std::size_t>(32, cpus + 4);
}

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, threads))) {}

WorkerPool::~WorkerPool()
{
    impl_->pool.stop();
    impl_->pool.join();
}

asio::any_io_executor WorkerPool::executor() const
{
    return impl_->executor;
}

std::size_t WorkerPool::size() const noexcept
{
    return impl_->size;
}

void WorkerPool::join()
{
    impl_->pool.join();
}

void WorkerPool::stop()
{
    impl_->pool.stop();
}

} // namespace quorv_ai_agent_vyn::common
