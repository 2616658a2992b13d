// Synchronisation between coroutines of the event loop: a FIFO mutex (waiters
// served in arrival order), a one-shot-or-reset event that wakes every
// waiter, a queue with an optional bound, and a one-shot future.
//
// Loop-only: every member (and every Guard) is used from the thread that
// runs the coroutines using the object, never from a worker thread; that is
// why there are no plain mutexes inside. Between threads use std::mutex.
//
// Every wait can be cancelled through the coroutine's cancellation slot
// (`co_await (x.wait() || timer)`, with_timeout, CancellationScope::cancel):
// the waiter leaves the queue and the wait throws boost::system::system_error
// with asio::error::operation_aborted. A waiter that was woken but is
// cancelled before it resumes gives its turn to the next one, so a cancelled
// lock() never ends up owning the mutex and a cancelled get() never loses an
// item.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::common {

namespace detail {

// FIFO list of suspended coroutines. A woken waiter resumes through a handler
// posted to its own executor, never inside wake_one/wake_all, so waking is
// safe from destructors and from other waiters' code.
//
// A list enrols at its first wait with the execution context its waiters
// resume on; when that context shuts down, it abandons the list's waiters of
// its own (their coroutines destroyed), as Asio does the operations still
// pending there. Otherwise a coroutine holding the object whose list it waits
// on would keep that object, the list and itself alive for ever.
class WaitList {
public:
    // `on_abandoned_wake` runs when a woken waiter is cancelled before it
    // resumed; the owner passes the turn on (or drops it).
    explicit WaitList(std::function<void()> on_abandoned_wake = {});
    // Suspended waiters are destroyed (their coroutines with them); woken
    // ones still resume.
    ~WaitList();

    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Suspends until woken; throws operation_aborted when cancelled first.
    boost::asio::awaitable<void> wait();
    // Wakes the longest waiter; false if none waits.
    bool wake_one();
    void wake_all();
    // Waiters not yet woken.
    std::size_t size() const noexcept { return queued_.size(); }

    struct Waiter;
    class Registry;

private:
    void abort(const std::shared_ptr<Waiter>& w);
    static void deliver(const std::shared_ptr<Waiter>& w);
    static void post_delivery(const std::shared_ptr<Waiter>& w);

    std::list<std::shared_ptr<Waiter>> queued_;
    // Woken or aborted, resumption posted but not yet run.
    std::list<std::shared_ptr<Waiter>> pending_;
    std::function<void()> on_abandoned_wake_;
    // The registry of the context of the first wait: set there, so later
    // waits find it at hand; null before and once that context shut down.
    Registry* registry_ = nullptr;
    // Neighbours among that registry's lists.
    WaitList* prev_ = nullptr;
    WaitList* next_ = nullptr;
};

} // namespace detail

/// A mutex for coroutines: FIFO, not recursive. Loop-only.
class AsyncMutex {
public:
    /// Owns the mutex until destroyed or unlocked; must not outlive it.
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { unlock(); }

        /// Releases early; no-op if already released.
        void unlock() noexcept;
        bool owns_lock() const noexcept { return mutex_ != nullptr; }

    private:
        // Only the mutex hands out a guard, once it holds the lock for it.
        friend class AsyncMutex;
        explicit Guard(AsyncMutex& mutex) noexcept : mutex_(&mutex) {}

        AsyncMutex* mutex_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    /// Waits for the mutex; waiters get it in the order they asked.
    boost::asio::awaitable<Guard> lock();
    /// The mutex if it is free now (never jumps the queue: a free mutex has
    /// no waiters).
    std::optional<Guard> try_lock();
    bool locked() const noexcept { return locked_; }

private:
    // Hands the mutex to the next waiter, or frees it.
    void release() noexcept;

    bool locked_ = false;
    detail::WaitList waiters_;
};

/// An event for coroutines: set wakes every waiter; waits on a set event
/// return at once. Loop-only.
class AsyncEvent {
public:
    void set();
    void clear() noexcept { set_ = false; }
    bool is_set() const noexcept { return set_; }
    /// Returns once the event is set. A waiter woken by set() returns even if
    /// the event is cleared before it resumes.
    boost::asio::awaitable<void> wait();

private:
    bool set_ = false;
    detail::WaitList waiters_;
};

namespace detail {

// Throws what a wait on a future settled by cancellation throws.
[[noreturn]] void throw_future_cancelled();

} // namespace detail

/// A one-shot result for coroutines: settled at most once, with a value or
/// by cancellation, and final from then on. Settling wakes every waiter. A
/// wait that is itself cancelled (a time limit that ran out: with_timeout)
/// leaves without settling the future, which another wait may then await.
/// Where a waiter and a registry both keep it, hold it by shared_ptr.
/// Loop-only.
template <class T>
class AsyncFuture {
public:
    AsyncFuture() = default;
    AsyncFuture(const AsyncFuture&) = delete;
    AsyncFuture& operator=(const AsyncFuture&) = delete;

    /// Settled, with a value or by cancellation.
    bool done() const noexcept { return value_.has_value() || cancelled_; }
    bool cancelled() const noexcept { return cancelled_; }

    /// Settles with `value` and wakes every waiter; false, and nothing
    /// changes, when already settled.
    bool set_value(T value)
    {
        if (done())
            return false;
        value_.emplace(std::move(value));
        waiters_.wake_all();
        return true;
    }

    /// Settles by cancellation and wakes every waiter; false, and nothing
    /// changes, when already settled.
    bool cancel()
    {
        if (done())
            return false;
        cancelled_ = true;
        waiters_.wake_all();
        return true;
    }

    /// Returns a copy of the value once settled with one; throws
    /// boost::system::system_error (operation_aborted) when it was settled
    /// by cancellation, and also when this wait itself is cancelled, which
    /// leaves the future as it is.
    boost::asio::awaitable<T> wait()
    {
        if (!done())
            co_await waiters_.wait();
        if (cancelled_)
            detail::throw_future_cancelled();
        co_return *value_;
    }

private:
    std::optional<T> value_;
    bool cancelled_ = false;
    detail::WaitList waiters_;
};

class QueueFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QueueEmpty : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A FIFO queue for coroutines, unbounded (maxsize 0) or bounded, where put
/// waits for room. Loop-only.
template <class T>
class AsyncQueue {
public:
    explicit AsyncQueue(std::size_t maxsize = 0)
        : maxsize_(maxsize),
          getters_([this] {
              if (!items_.empty())
                  getters_.wake_one();
          }),
          putters_([this] {
              if (!full())
                  putters_.wake_one();
          })
    {
    }

    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    /// Appends `item`, first waiting for room if the queue is full. A put
    /// cancelled while waiting drops its item. (With GCC 12, build an
    /// aggregate item before the co_await expression: see event_loop.hpp.)
    boost::asio::awaitable<void> put(T item)
    {
        while (full())
            co_await putters_.wait();
        push(std::move(item));
    }

    /// Appends `item` or throws QueueFull.
    void put_nowait(T item)
    {
        if (full())
            throw QueueFull("put_nowait: queue is full (maxsize " + std::to_string(maxsize_) + ")");
        push(std::move(item));
    }

    /// Removes and returns the first item, first waiting for one.
    boost::asio::awaitable<T> get()
    {
        while (items_.empty())
            co_await getters_.wait();
        co_return pop();
    }

    /// Removes and returns the first item or throws QueueEmpty.
    T get_nowait()
    {
        if (items_.empty())
            throw QueueEmpty("get_nowait: queue is empty");
        return pop();
    }

    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    bool full() const noexcept { return maxsize_ > 0 && items_.size() >= maxsize_; }
    std::size_t maxsize() const noexcept { return maxsize_; }

private:
    void push(T item)
    {
        items_.push_back(std::move(item));
        getters_.wake_one();
    }

    T pop()
    {
        T item = std::move(items_.front());
        items_.pop_front();
        putters_.wake_one();
        return item;
    }

    std::size_t maxsize_;
    std::deque<T> items_;
    detail::WaitList getters_;
    detail::WaitList putters_;
};

} // namespace quorv_ai_agent_vyn::common
