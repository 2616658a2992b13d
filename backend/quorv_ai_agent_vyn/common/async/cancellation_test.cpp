/*
 * Runs coroutines on a test loop through `on_loop` and checks how time limits, races and
 * cancellation scopes end them. The helper coroutines write their ending into a string passed by
 * reference, so a test can tell "set", "cancelled" and a swallowed cancellation apart after the
 * fact. Those strings and events belong to the test body, which therefore has to keep them alive
 * until the coroutines have ended. Short delays are paired with 10 s ones so that the winner is
 * clear without waiting for the long side.
 */
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"

#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vc::testing::yield;

namespace {

// Deliberately not default-constructible: results of any type pass through.
struct Reply {
    explicit Reply(std::string t) : text(std::move(t)) {}
    std::string text;
};

asio::awaitable<Reply> reply_after(std::chrono::steady_clock::duration delay, std::string text)
{
    co_await vc::sleep_for(delay);
    // Reached only if the sleep ran to its end; a cancelled sleep throws and no Reply is made.
    co_return Reply(std::move(text));
}

// Waits for `event`; records how the wait ended.
asio::awaitable<Reply> wait_for_event(vc::AsyncEvent& event, std::string& ended)
{
    try {
        co_await event.wait();
        ended = "set";
    } catch (const boost::system::system_error& e) {
        ended = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
        // Rethrown so that the coroutine still ends with the cancellation; swallowing it would
        // carry on to the "late" reply as if the event had been set.
        throw;
    }
    co_return Reply("late");
}

// The void twin of `fail_after_yield`, since `failure_of` and `caught` take an awaitable<void>.
// The yield makes the failure come after a suspension, not on the first run.
asio::awaitable<void> fail_after_yield_void()
{
    co_await yield();
    throw std::invalid_argument("bad header");
}

// Sleeps for long through failure_of; `seen` says how failure_of came back.
asio::awaitable<void> sleep_under_failure_of(std::string& seen)
{
    std::optional<std::string> failure = co_await vc::failure_of(vc::sleep_for(10s));
    // Runs only if `failure_of` returned. When the cancellation passes through, `seen` keeps the
    // text the test put there, and that is what the test checks.
    seen = failure ? "swallowed: " + *failure : "slept";
}

// Sleeps for long through caught; `seen` says how caught came back.
asio::awaitable<void> sleep_under_caught(std::string& seen)
{
    std::exception_ptr failure = co_await vc::caught(vc::sleep_for(10s));
    seen = failure ? "swallowed: " + vc::error_text(failure) : "slept";
}

asio::awaitable<int> fail_after_yield()
{
    co_await yield();
    throw std::invalid_argument("bad header");
}

// Sleeps for `duration` whatever cancellation comes meanwhile.
asio::awaitable<void> deaf_sleep(std::chrono::milliseconds duration)
{
    // The filter maps each request to none, so the sleep below never hears of it. It applies to
    // the coroutine chain this runs in: under `with_timeout` that is the branch spawned for the
    // operation, while the timer beside it stays cancellable.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    co_await vc::sleep_for(duration);
}

struct CancellationTest : quorv_ai_agent_vyn::common::testing::LoopTest {};

} // namespace

TEST_F(CancellationTest, WithTimeoutReturnsTheResultInTime)
{
    auto reply = on_loop([]() -> asio::awaitable<Reply> {
        // Takes the template overload: the Reply passes through an optional, so the type needs no
        // default constructor.
        co_return co_await vc::with_timeout(reply_after(1ms, "pong"), 10s, "ping");
    });
    EXPECT_EQ(reply.text, "pong");
}

TEST_F(CancellationTest, WithTimeoutCancelsTheOperationAndThrowsTimeoutError)
{
    auto [message, ended] = on_loop([]() -> asio::awaitable<std::pair<std::string, std::string>> {
        vc::AsyncEvent never;
        std::string ended;
        std::string message;
        try {
            // Nothing sets `never`, so the wait can end only by the cancellation that follows the
            // 5 ms timer.
            co_await vc::with_timeout(wait_for_event(never, ended), 5ms, "read reply");
        } catch (const vc::TimeoutError& e) {
            message = e.what();
            EXPECT_EQ(e.timeout(), 5ms);
        }
        // The operation was cancelled and had finished before the throw.
        co_return std::pair{message, ended};
    });
    EXPECT_EQ(message, "read reply: timed out after 5 ms");
    EXPECT_EQ(ended, "cancelled");
}

TEST_F(CancellationTest, WithTimeoutPassesTheOperationsExceptionThrough)
{
    auto what = on_loop([]() -> asio::awaitable<std::string> {
        try {
            co_await vc::with_timeout(fail_after_yield(), 10s);
        } catch (const std::invalid_argument& e) {
            co_return e.what();
        }
        co_return "nothing thrown";
    });
    EXPECT_EQ(what, "bad header");

    // void operations too, in time and late.
    on_loop([]() -> asio::awaitable<void> {
        co_await vc::with_timeout(vc::sleep_for(1ms), 10s);
        // The same two durations swapped: 1 ms of work under a 10 s limit returns, 10 s of work
        // under a 1 ms limit throws.
        EXPECT_THROW(co_await vc::with_timeout(vc::sleep_for(10s), 1ms), vc::TimeoutError);
    });
}

TEST_F(CancellationTest, WithTimeoutCancelledBeforeItsOperationEndsWithTheCancellationNotATimeout)
{
    // The caller's cancellation ends the timer first while the operation,
    // deaf to it, runs on: that is a cancellation, never a timeout, and the
    // operation has ended before it shows.
    const std::string ended = on_loop([]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        std::string seen;
        vc::CancellationScope scope;
        // The string comes in as a parameter, not a capture: parameters are kept in the
        // coroutine's frame, while captures would die with this temporary lambda at the end of the
        // statement, before the coroutine is done.
        scope.spawn(ex, [](std::string& out) -> asio::awaitable<void> {
            bool slept = false;
            try {
                co_await vc::with_timeout([](bool& done) -> asio::awaitable<void> {
                    co_await deaf_sleep(30ms);
                    // Set only after the full 30 ms sleep, so it proves that the operation was not
                    // cut short.
                    done = true;
                }(slept), 10s, "deaf");
                out = "in time";
            } catch (const vc::TimeoutError&) {
                out = "timed out";
            } catch (const boost::system::system_error& e) {
                out = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
            }
            out += slept ? ", slept" : ", cut short";
        }(seen), "deaf caller");
        // Gives the caller a turn to reach its timed wait, so that the request meets a running
        // timer and operation.
        co_await yield();
        scope.cancel();
        // Polls until the scope has dropped the coroutine, which also means `seen` has its final
        // text. The 5000 rounds of 1 ms only bound a hang; the deaf sleep needs about 30 ms.
        for (int i = 0; i < 5000 && scope.running() > 0; ++i)
            co_await vc::sleep_for(1ms);
        co_return seen;
    });
    // "cancelled" comes from the timer's operation_aborted, and "slept" shows that `with_timeout`
    // waited for the deaf operation before throwing.
    EXPECT_EQ(ended, "cancelled, slept");
}

TEST_F(CancellationTest, FailureOfGivesTheTextOfAFailureAndLetsACancellationThrough)
{
    std::string after_cancel = "ended by the cancellation";
    const auto [done, failed] =
        on_loop([&]() -> asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> {
            std::optional<std::string> done = co_await vc::failure_of(yield());
            std::optional<std::string> failed = co_await vc::failure_of(fail_after_yield_void());
            // The sleep loses the race and is cancelled: the guarded
            // coroutine must end there, not go on with a failure text.
            auto guarded = sleep_under_failure_of(after_cancel);
            auto timer = vc::sleep_for(1ms);
            const std::size_t first = co_await vc::race(std::move(guarded), std::move(timer));
            // Index 1 is the 1 ms timer. `race` drops what the cancelled loser threw, so only the
            // untouched text shows how the guarded side ended.
            EXPECT_EQ(first, 1u);
            co_return std::pair{done, failed};
        });
    EXPECT_EQ(done, std::nullopt);
    EXPECT_EQ(failed, "bad header");
    EXPECT_EQ(after_cancel, "ended by the cancellation");

    EXPECT_TRUE(vc::is_cancellation(boost::system::system_error(asio::error::operation_aborted)));
    EXPECT_FALSE(vc::is_cancellation(boost::system::system_error(asio::error::connection_reset)));
    // The type and error code decide, not the message: a runtime_error with a similar text is an
    // ordinary failure.
    EXPECT_FALSE(vc::is_cancellation(std::runtime_error("operation aborted")));
    EXPECT_TRUE(vc::is_cancellation(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
    EXPECT_FALSE(vc::is_cancellation(std::make_exception_ptr(42)));
}

TEST_F(CancellationTest, CaughtGivesWhatWasThrownAndLetsACancellationThrough)
{
    std::string after_cancel = "ended by the cancellation";
    const auto [done, failed, odd] = on_loop(
        [&]() -> asio::awaitable<std::tuple<std::exception_ptr, std::exception_ptr, std::exception_ptr>> {
            std::exception_ptr done = co_await vc::caught(yield());
            std::exception_ptr failed = co_await vc::caught(fail_after_yield_void());
            std::exception_ptr odd = co_await vc::caught([]() -> asio::awaitable<void> {
                co_await yield();
                // An int is no std::exception, so this takes the catch-all path of `caught`, and
                // `error_text` has no what() to report.
                throw 42;
            }());
            auto guarded = sleep_under_caught(after_cancel);
            auto timer = vc::sleep_for(1ms);
            const std::size_t first = co_await vc::race(std::move(guarded), std::move(timer));
            EXPECT_EQ(first, 1u);
            co_return std::tuple{done, failed, odd};
        });
    EXPECT_EQ(done, nullptr);
    EXPECT_EQ(vc::error_text(failed), "bad header");
    EXPECT_EQ(vc::error_text(odd), "unknown error");
    EXPECT_EQ(after_cancel, "ended by the cancellation");
}

TEST_F(CancellationTest, RaceEndsWithTheFirstToEndAndCancelsTheOther)
{
    // Whichever side ends first decides, a failure as much as a success;
    // the other side is cancelled and has ended before race returns.
    struct Case {
        const char* name;
        bool first_fails;
        // What `race` gave, as an index or the text of its exception, followed by how the losing
        // side ended. In the success case `early` is side 0 and `late` is cancelled, giving "0
        // late:cancelled".
        std::string outcome;
    };
    const Case cases[] = {
        {"success", false, "0 late:cancelled"},
        {"failure", true, "bad header late:cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = on_loop([&c]() -> asio::awaitable<std::string> {
            vc::AsyncEvent never;
            std::string ended;
            // Capturing by reference works here because both lambdas are named locals and `race`
            // returns only once both coroutines have ended.
            auto early = [&]() -> asio::awaitable<void> {
                if (c.first_fails)
                    co_await fail_after_yield();
                else
                    co_await yield();
            };
            auto late = [&]() -> asio::awaitable<void> { co_await wait_for_event(never, ended); };
            std::string outcome;
            try {
                outcome = std::to_string(co_await vc::race(early(), late()));
            } catch (const std::invalid_argument& e) {
                outcome = e.what();
            }
            co_return outcome + " late:" + ended;
        });
        EXPECT_EQ(outcome, c.outcome);
    }
    // The second side wins as well.
    auto first = on_loop([]() -> asio::awaitable<std::size_t> {
        co_return co_await vc::race(vc::sleep_for(10s), yield());
    });
    EXPECT_EQ(first, 1u);
}

TEST_F(CancellationTest, ScopeCancelsItsCoroutinesAndOnlyThose)
{
    on_loop([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        vc::AsyncEvent never;
        vc::AsyncEvent later;
        // One slot per coroutine: 0 to 2 for the plain watchers, 3 for the timed one. They hold
        // references to the elements, so the vector must not be resized while they run.
        std::vector<std::string> ended(4);
        std::string outsider;
        {
            vc::CancellationScope scope;
            for (std::size_t i = 0; i < 3; ++i)
                scope.spawn(ex, [](auto& ev, auto& out) -> asio::awaitable<void> {
                    co_await wait_for_event(ev, out);
                }(never, ended[i]), "watcher");
            // A timeout inside a cancelled coroutine ends with the
            // cancellation, not with a TimeoutError.
            scope.spawn(ex, [](auto& ev, auto& out) -> asio::awaitable<void> {
                // The request reaches both the wait and its 10 s timer. Whichever ends first, the
                // result is operation_aborted.
                co_await vc::with_timeout(wait_for_event(ev, out), 10s);
            }(never, ended[3]), "timed watcher");
            // Started with the free `spawn`, so the scope has no entry for it and neither `cancel`
            // nor the destructor touches it.
            vc::spawn(ex, [](auto& ev, auto& out) -> asio::awaitable<void> {
                co_await wait_for_event(ev, out);
            }(later, outsider), "outsider");
            co_await yield();
            EXPECT_EQ(scope.running(), 4u);
            scope.cancel();
            // `cancel` only sends the requests. An entry leaves the count after its coroutine has
            // ended and the posted removal has run, hence several turns.
            for (int i = 0; i < 10 && scope.running() > 0; ++i)
                co_await yield();
            EXPECT_EQ(scope.running(), 0u);
            EXPECT_EQ(ended, (std::vector<std::string>(4, "cancelled")));

            // Destroying the scope cancels what still runs.
            scope.spawn(ex, [](auto& ev, auto& out) -> asio::awaitable<void> {
                // The argument `ended[0] = ""` clears the slot and passes a reference to that same
                // element, so the earlier "cancelled" cannot be mistaken for this coroutine's
                // ending.
                co_await wait_for_event(ev, out);
            }(never, ended[0] = ""), "watcher");
            co_await yield();
        }
        // The scope is gone and its count with it, so the loop watches the text. The coroutine
        // finishes on its own, its completion handler holding the shared state.
        for (int i = 0; i < 10 && ended[0].empty(); ++i)
            co_await yield();
        EXPECT_EQ(ended[0], "cancelled");
        EXPECT_EQ(outsider, "");
        // The outsider is still waiting at this point; setting its event lets it end normally
        // before the locals it refers to go away.
        later.set();
        for (int i = 0; i < 10 && outsider.empty(); ++i)
            co_await yield();
        EXPECT_EQ(outsider, "set");
    });
}

// A coroutine that has ended but whose signal is not yet dropped is left
// alone by cancel(): signalling it would deliver the request after the
// signal is gone (caught by the address sanitizer).
TEST_F(CancellationTest, ScopeCancelSkipsCoroutinesThatHaveEnded)
{
    on_loop([]() -> asio::awaitable<void> {
        const asio::any_io_executor loop_ex = co_await asio::this_coro::executor;
        // From outside the strand, a cancellation request reaches a strand's
        // coroutine through a handler queued on the strand, here behind the
        // removal of the ended coroutine's signal.
        const asio::any_io_executor strand = asio::make_strand(loop_ex);
        vc::CancellationScope scope;
        // The coroutine returns at once; its completion handler marks the entry ended and posts
        // the removal to the strand.
        scope.spawn(strand, []() -> asio::awaitable<void> { co_return; }(), "quick");
        // Posted to the loop, not the strand, so that `cancel` runs outside the strand and can
        // meet an entry that has ended but is still listed. It must pass over that entry because
        // of its `ended` mark.
        asio::post(loop_ex, [&scope] { scope.cancel(); });
        for (int i = 0; i < 10 && scope.running() > 0; ++i)
            co_await yield();
        EXPECT_EQ(scope.running(), 0u);
        // Further turns after the count reached zero, so that a request still queued would be
        // delivered while the test is running and not go unnoticed.
        for (int i = 0; i < 5; ++i)
            co_await yield();
    });
}
