#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vc::testing::yield;

namespace {

bool is_aborted(const boost::system::system_error& e)
{
    return e.code() == asio::error::operation_aborted;
}

// Coroutines below are named functions rather than immediately invoked
// lambdas: a lambda coroutine keeps referring to its closure object, which
// would be gone by the time the coroutine runs.

// Records "owned" or "aborted" into `result`.
asio::awaitable<void> try_to_lock(vc::AsyncMutex& mutex, std::string& result)
{
    try {
        auto guard = co_await mutex.lock();
        result = "owned";
    } catch (const boost::system::system_error& e) {
        result = is_aborted(e) ? "aborted" : e.what();
    }
}

asio::awaitable<void> lock_once(vc::AsyncMutex& mutex, bool& got_it)
{
    auto guard = co_await mutex.lock();
    got_it = true;
}

asio::awaitable<void> wait_then_report(vc::AsyncEvent& event, vc::AsyncQueue<int>& woken, int id)
{
    co_await event.wait();
    woken.put_nowait(id);
}

asio::awaitable<void> produce(vc::AsyncQueue<std::string>& queue, int& puts, const int& gets,
                              int& max_ahead, bool& done)
{
    for (int i = 0; i < 10; ++i) {
        co_await queue.put("item-" + std::to_string(i));
        ++puts;
        max_ahead = std::max(max_ahead, puts - gets);
        EXPECT_LE(queue.size(), 2u);
    }
    done = true;
}

// Records "got N" or "aborted" into `result`.
asio::awaitable<void> try_to_get(vc::AsyncQueue<int>& queue, std::string& result)
{
    try {
        int item = co_await queue.get();
        result = "got " + std::to_string(item);
    } catch (const boost::system::system_error& e) {
        result = is_aborted(e) ? "aborted" : e.what();
    }
}

// What a long-lived object looks like to its own background work: the
// coroutine holds the object whose event or queue it waits on.
struct Owner {
    vc::AsyncEvent event;
    vc::AsyncQueue<int> queue;
};

asio::awaitable<void> hold_and_wait(std::shared_ptr<Owner> owner, bool on_queue)
{
    if (on_queue)
        (void)co_await owner->queue.get();
    else
        co_await owner->event.wait();
}

// Sets `event` a loop turn later (a spawned coroutine starts at once).
asio::awaitable<void> set_event(vc::AsyncEvent& event)
{
    co_await yield();
    event.set();
}

// One wait on `event`, set by another coroutine meanwhile.
asio::awaitable<void> wait_once(vc::AsyncEvent& event)
{
    auto ex = co_await asio::this_coro::executor;
    vc::spawn(ex, set_event(event), "setter");
    co_await event.wait();
}

asio::awaitable<void> wait_for(vc::AsyncEvent& event)
{
    co_await event.wait();
}

// Waits on a fresh event at every turn until `stop`.
asio::awaitable<void> wait_on_fresh_events(const std::atomic<bool>& stop, vc::AsyncEvent& done)
{
    for (int i = 0; i < 10'000'000 && !stop.load(); ++i) {
        auto event = std::make_unique<vc::AsyncEvent>();
        co_await wait_once(*event);
    }
    done.set();
}

// Records "got N" or "aborted" into `result`.
asio::awaitable<void> await_future(std::shared_ptr<vc::AsyncFuture<int>> future, std::string& result)
{
    try {
        int value = co_await future->wait();
        result = "got " + std::to_string(value);
    } catch (const boost::system::system_error& e) {
        result = is_aborted(e) ? "aborted" : e.what();
    }
}

struct AsyncSyncTest : quorv_ai_agent_vyn::common::testing::LoopTest {};

} // namespace

TEST_F(AsyncSyncTest, MutexGrantsInArrivalOrderAndExcludesAcrossSuspensions)
{
    auto order = on_loop([&]() -> asio::awaitable<std::vector<int>> {
        vc::AsyncMutex mutex;
        vc::AsyncQueue<int> finished;
        std::vector<int> order;
        int holders = 0;
        int max_holders = 0;
        auto worker = [&](int id) -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            order.push_back(id);
            ++holders;
            max_holders = std::max(max_holders, holders);
            co_await yield();
            co_await vc::sleep_for(100us);
            co_await yield();
            --holders;
            guard.unlock();
            finished.put_nowait(id);
        };
        auto first = co_await mutex.lock();
        EXPECT_FALSE(mutex.try_lock());
        auto ex = co_await asio::this_coro::executor;
        for (int id = 0; id < 8; ++id)
            vc::spawn(ex, worker(id), "worker");
        co_await yield(); // every worker is queued now
        first.unlock();
        for (int i = 0; i < 8; ++i)
            co_await finished.get();
        EXPECT_EQ(max_holders, 1);
        EXPECT_FALSE(mutex.locked());
        co_return order;
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(AsyncSyncTest, MutexTryLockAndGuardMoves)
{
    on_loop([] {
        vc::AsyncMutex mutex;
        {
            auto g = mutex.try_lock();
            ASSERT_TRUE(g);
            EXPECT_TRUE(mutex.locked());
            EXPECT_FALSE(mutex.try_lock());
            vc::AsyncMutex::Guard moved = std::move(*g);
            EXPECT_FALSE(g->owns_lock());
            EXPECT_TRUE(moved.owns_lock());
        }
        EXPECT_FALSE(mutex.locked());
    });
}

TEST_F(AsyncSyncTest, CancelledLockWaiterNeverOwnsTheMutex)
{
    on_loop([&]() -> asio::awaitable<void> {
        vc::AsyncMutex mutex;
        auto held = co_await mutex.lock();
        // The timer wins: the lock waiter is cancelled and leaves the queue.
        auto lock = [&]() -> asio::awaitable<void> { auto waiter = co_await mutex.lock(); };
        std::size_t first = co_await vc::race(lock(), vc::sleep_for(1ms));
        EXPECT_EQ(first, 1u);
        EXPECT_TRUE(mutex.locked());
        held.unlock();
        EXPECT_FALSE(mutex.locked()); // nobody was left to hand it to
        auto again = co_await mutex.lock();
        EXPECT_TRUE(again.owns_lock());
    });
}

TEST_F(AsyncSyncTest, WaiterCancelledAfterBeingWokenPassesTheMutexOn)
{
    on_loop([&]() -> asio::awaitable<void> {
        vc::AsyncMutex mutex;
        vc::CancellationScope scope;
        auto ex = co_await asio::this_coro::executor;
        std::string first_result;
        bool second_got_it = false;
        auto held = co_await mutex.lock();
        scope.spawn(ex, try_to_lock(mutex, first_result), "first");
        vc::spawn(ex, lock_once(mutex, second_got_it), "second");
        co_await yield(); // both wait, first in front
        held.unlock();    // hands the mutex to the first waiter ...
        scope.cancel();   // ... which is cancelled before it could resume
        for (int i = 0; i < 10 && !second_got_it; ++i)
            co_await yield();
        EXPECT_EQ(first_result, "aborted");
        EXPECT_TRUE(second_got_it);
        EXPECT_FALSE(mutex.locked());
    });
}

TEST_F(AsyncSyncTest, EventWakesEveryWaiterAndCancelledWaitersLeave)
{
    on_loop([&]() -> asio::awaitable<void> {
        vc::AsyncEvent event;
        vc::AsyncQueue<int> woken;
        auto ex = co_await asio::this_coro::executor;
        for (int id = 0; id < 5; ++id)
            vc::spawn(ex, wait_then_report(event, woken, id), "waiter");
        std::size_t first = co_await vc::race(event.wait(), vc::sleep_for(1ms));
        EXPECT_EQ(first, 1u);
        EXPECT_TRUE(woken.empty());
        event.set();
        event.clear(); // waiters already woken still return
        for (int i = 0; i < 5; ++i)
            co_await woken.get();
        EXPECT_FALSE(event.is_set());
        event.set();
        co_await event.wait(); // returns at once when set
        EXPECT_TRUE(event.is_set());
    });
}

TEST_F(AsyncSyncTest, BoundedQueueMakesProducersWait)
{
    on_loop([&]() -> asio::awaitable<void> {
        vc::AsyncQueue<std::string> queue(2);
        EXPECT_THROW(queue.get_nowait(), vc::QueueEmpty);
        int puts = 0;
        int gets = 0;
        int max_ahead = 0;
        bool producer_done = false;
        vc::spawn(co_await asio::this_coro::executor,
                  produce(queue, puts, gets, max_ahead, producer_done), "producer");
        co_await yield();
        co_await yield();
        EXPECT_EQ(puts, 2); // the third put waits for room
        EXPECT_TRUE(queue.full());
        EXPECT_THROW(queue.put_nowait("extra"), vc::QueueFull);
        for (int i = 0; i < 10; ++i) {
            co_await yield();
            EXPECT_EQ(co_await queue.get(), "item-" + std::to_string(i));
            ++gets;
        }
        EXPECT_TRUE(producer_done);
        EXPECT_LE(max_ahead, 2);
        EXPECT_TRUE(queue.empty());
    });
}

TEST_F(AsyncSyncTest, GetterCancelledAfterBeingWokenLeavesTheItemForTheNext)
{
    on_loop([&]() -> asio::awaitable<void> {
        vc::AsyncQueue<int> queue;
        vc::CancellationScope scope;
        auto ex = co_await asio::this_coro::executor;
        std::string first_result;
        std::string second_result;
        scope.spawn(ex, try_to_get(queue, first_result), "first");
        vc::spawn(ex, try_to_get(queue, second_result), "second");
        co_await yield();
        queue.put_nowait(41); // wakes the first getter ...
        scope.cancel();       // ... which is cancelled before it could resume
        for (int i = 0; i < 10 && second_result.empty(); ++i)
            co_await yield();
        EXPECT_EQ(first_result, "aborted");
        EXPECT_EQ(second_result, "got 41");
        EXPECT_TRUE(queue.empty());
    });
}

TEST(AsyncSyncShutdown, ALoopEndingUnderAWaiterDestroysItsCoroutineAndWhatItHolds)
{
    struct Case {
        const char* name;
        bool on_queue;
        bool woken;  // set, but the loop stops before the waiter resumes
    };
    for (const Case& c : {Case{"event never set", false, false}, Case{"event set at the stop", false, true},
                          Case{"queue never fed", true, false}}) {
        SCOPED_TRACE(c.name);
        std::weak_ptr<Owner> watched;
        {
            vc::EventLoop loop;
            loop.start();
            auto owner = std::make_shared<Owner>();
            watched = owner;
            vc::run_blocking_on_loop(loop,
                                     [&] { vc::spawn(loop.executor(), hold_and_wait(owner, c.on_queue), "holder"); });
            // A round trip through the loop: the holder has suspended since.
            vc::run_blocking_on_loop(loop, [] {});
            owner.reset();
            if (c.woken) {
                std::promise<void> stopped;
                asio::post(loop.executor(), [&] {
                    if (auto held = watched.lock())
                        held->event.set();
                    loop.stop();
                    stopped.set_value();
                });
                stopped.get_future().wait();
            }
            EXPECT_FALSE(watched.expired());
        }
        EXPECT_TRUE(watched.expired());
    }
}

TEST_F(AsyncSyncTest, AnObjectMayBeDestroyedOffTheLoopWhileTheLoopWaitsOnOthers)
{
    // The loop keeps waiting on new events (their lists join the loop's
    // registry and leave it) while this thread destroys events the loop
    // waited on before, idle or with a coroutine still parked there: both
    // sides change the registry at once.
    std::atomic<bool> stop{false};
    vc::AsyncEvent done;
    on_loop([&] { vc::spawn(loop.executor(), wait_on_fresh_events(stop, done), "churn"); });
    for (int i = 0; i < 200; ++i) {
        auto event = std::make_unique<vc::AsyncEvent>();
        if (i % 2 == 0) {
            on_loop([&] { return wait_once(*event); });
            EXPECT_TRUE(event->is_set());
        } else {
            on_loop([&] { vc::spawn(loop.executor(), wait_for(*event), "parked"); });
            // A round trip through the loop: the waiter has suspended since.
            on_loop([] {});
        }
    }
    stop = true;
    on_loop([&] { return done.wait(); });
}

TEST_F(AsyncSyncTest, AFutureSettlesOnceAndEveryWaiterSeesHowItSettled)
{
    struct Case {
        const char* name;
        bool cancel;  // settled by cancellation instead of a value
        const char* seen;
    };
    for (const Case& c : {Case{"value", false, "got 7"}, Case{"cancellation", true, "aborted"}}) {
        SCOPED_TRACE(c.name);
        on_loop([&]() -> asio::awaitable<void> {
            auto future = std::make_shared<vc::AsyncFuture<int>>();
            std::vector<std::string> results(3);
            auto ex = co_await asio::this_coro::executor;
            for (auto& result : results)
                vc::spawn(ex, await_future(future, result), "waiter");
            co_await yield();
            EXPECT_FALSE(future->done());
            EXPECT_TRUE(c.cancel ? future->cancel() : future->set_value(7));
            // Settled for good: neither a value nor a cancellation changes it.
            EXPECT_FALSE(future->set_value(8));
            EXPECT_FALSE(future->cancel());
            EXPECT_TRUE(future->done());
            EXPECT_EQ(future->cancelled(), c.cancel);
            for (int i = 0; i < 10 && results.back().empty(); ++i)
                co_await yield();
            EXPECT_EQ(results, std::vector<std::string>(3, c.seen));
            // A later wait returns at once, the same way.
            std::string late;
            co_await await_future(future, late);
            EXPECT_EQ(late, c.seen);
        });
    }
}

TEST_F(AsyncSyncTest, AWaitThatRunsOutOfTimeLeavesTheFutureOpen)
{
    on_loop([&]() -> asio::awaitable<void> {
        auto future = std::make_shared<vc::AsyncFuture<int>>();
        bool timed_out = false;
        try {
            (void)co_await vc::with_timeout(future->wait(), 1ms, "answer");
        } catch (const vc::TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
        EXPECT_FALSE(future->done());
        EXPECT_FALSE(future->cancelled());
        // Still open: the value set afterwards reaches the next wait.
        EXPECT_TRUE(future->set_value(3));
        int value = co_await future->wait();
        EXPECT_EQ(value, 3);
    });
}
