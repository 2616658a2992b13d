/*
 * Starts real bash, python3 and sleep children through async_run and AsyncChild and checks their
 * return codes, their output and that no process outlives its test. A test hands a coroutine to
 * run_on_loop, which blocks until the loop has no work left, so the expectations after it see
 * finished state; the concurrency test drives its own loop and threads instead. A negative return
 * code is the number of the signal that ended the child. Tests that kill a whole group make this
 * process a subreaper first, so the orphaned grandchild is reparented here and its exit status can
 * be collected.
 */
#include "quorv_ai_agent_vyn/common/system/async_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using process_test::group_members;
using process_test::parse_pids;
using process_test::proc_stat;
using process_test::reap_orphan;

namespace {

// Runs `body` to completion on a fresh single-threaded io_context and
// rethrows what it threw.
template <typename T>
T run_on_loop(asio::awaitable<T> body)
{
    asio::io_context io;
    std::optional<T> value;
    std::exception_ptr failure;
    // When the body throws, Asio still passes a `v`, default-constructed, so T needs a default
    // constructor and `value` is filled only without an exception.
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e)
            value = std::move(v);
    });
    // Returns once no work is left, not merely when the body ends: a timer left pending would hold
    // the test here until it expired.
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

// Returns what the pipe delivers until a read ends with an error, normally end of file. as_tuple
// turns that error into a value, and the bytes are appended before it is checked, so nothing that
// came with the last read is lost.
asio::awaitable<std::string> read_until_eof(asio::posix::stream_descriptor& pipe)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                      asio::as_tuple(asio::use_awaitable));
        text.append(buffer, n);
        if (ec)
            co_return text;
    }
}

} // namespace

// `cat` ends only at end of input, so the script reaches `exit 3` only if async_run closes the
// child's stdin after writing the input.
TEST(AsyncProcessIntegration, RunFeedsInputAndCapturesEachStream)
{
    auto result = run_on_loop(vc::async_run({.argv = {"bash", "-c", "cat; echo to-err >&2; exit 3"}},
                                            {.input = "some input"}));
    EXPECT_EQ(result.returncode, 3);
    EXPECT_EQ(result.out, "some input");
    EXPECT_EQ(result.err, "to-err\n");
    EXPECT_FALSE(result.timed_out);
}

TEST(AsyncProcessIntegration, LargeInputAndOutputOnBothStreamsWithCap)
{
    const char* script = process_test::BOTH_STREAMS_SCRIPT;
    const std::string input = process_test::both_streams_input();
    auto result = run_on_loop(vc::async_run({.argv = {"python3", "-c", script}},
                                            {.input = input, .timeout = 120s}));
    // Stops here on a time-out, since the comparisons below would then only report partial output.
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.returncode, 0);
    // EXPECT_TRUE on `==` keeps a failure from printing both large strings; the size is enough to
    // tell a cut from a mismatch.
    EXPECT_TRUE(result.out == input) << "stdout differs, size " << result.out.size();
    EXPECT_EQ(result.err, process_test::both_streams_expected_err());

    // The cap counts for each stream separately: 10 bytes of stdout and 10 of stderr are kept.
    // Return code 0 shows that the child could still write everything and finish normally after
    // the cap was reached.
    auto capped = run_on_loop(vc::async_run({.argv = {"python3", "-c", script}},
                                            {.input = input, .max_output_bytes = 10}));
    EXPECT_EQ(capped.returncode, 0);
    EXPECT_EQ(capped.out, input.substr(0, 10));
    EXPECT_EQ(capped.err, "eeeeeeeeee");
    EXPECT_TRUE(capped.out_truncated && capped.err_truncated);
}

TEST(AsyncProcessIntegration, TimeoutKillsTheWholeGroupAndReaps)
{
    // Must come before the run: when bash is killed, its background sleep becomes an orphan, and
    // only a subreaper inherits it and can read how it died.
    process_test::become_subreaper();
    // `$$` is bash itself and `$!` its background sleep. The one-second limit leaves bash time to
    // print both before the kill, and output captured up to then is still returned.
    auto result = run_on_loop(vc::async_run(
        {.argv = {"bash", "-c", "sleep 1000 & echo $$ $!; sleep 1000"}}, {.timeout = 1000ms}));
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.returncode, -SIGKILL);
    auto pids = parse_pids(result.out);
    ASSERT_EQ(pids.size(), 2u) << result.out;
    // No /proc entry at all means bash was reaped; a zombie would still have one.
    EXPECT_EQ(proc_stat(pids[0]), std::nullopt);
    // The grandchild's own status shows that the signal reached the whole group, not just bash.
    // The group is checked after this reap because a zombie still belongs to its process group.
    EXPECT_EQ(reap_orphan(pids[1]), -SIGKILL);
    EXPECT_EQ(group_members(pids[0]), std::vector<int>{});
}

TEST(AsyncProcessIntegration, CancellationKillsTheWholeGroupAndReaps)
{
    process_test::become_subreaper();
    // With and without a time limit of its own: either way the cancellation
    // comes back as operation_aborted, never as a time-out.
    for (std::optional<std::chrono::milliseconds> timeout : {std::optional<std::chrono::milliseconds>(),
                                                             std::optional<std::chrono::milliseconds>(1h)}) {
        SCOPED_TRACE(timeout ? "with a time limit" : "without a time limit");
        // The child reports its pid and its grandchild's on fd 3; the timer
        // starts once that report is in, so the cancellation finds both
        // running.
        int report[2];
        // O_CLOEXEC keeps both ends from leaking into the child, which gets the write end only as
        // fd 3 through `extra_fds`.
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const int report_read = report[0];
        const int report_write = report[1];
        std::string ended;
        auto pids = run_on_loop([&]() -> asio::awaitable<std::vector<int>> {
            auto executor = co_await asio::this_coro::executor;
            // The descriptor takes ownership of the read end and closes it when this coroutine
            // ends; the write end stays a plain fd that the test closes itself.
            asio::posix::stream_descriptor reader(executor, report_read);
            std::string text;
            auto report_then_timer = [&]() -> asio::awaitable<void> {
                asio::streambuf buffer;
                std::size_t n = co_await asio::async_read_until(reader, buffer, '\n', asio::use_awaitable);
                // `n` counts the bytes up to and including the newline; the buffer may hold more
                // than that.
                text.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
                co_await vc::sleep_for(10ms);
            };
            auto run = [&]() -> asio::awaitable<void> {
                vc::SpawnOptions options{.argv = {"bash", "-c", "sleep 1000 & echo $$ $! >&3; sleep 1000"},
                                         .extra_fds = {{report_write, 3}}};
                vc::RunLimits limits{.timeout = timeout};
                // Every standard exception is turned into text here, so the race sees this side
                // end normally and `ended` tells a cancellation from a time-out, a normal finish
                // or another error.
                try {
                    auto result = co_await vc::async_run(options, limits);
                    ended = result.timed_out ? "timed out" : "finished";
                } catch (const boost::system::system_error& e) {
                    ended = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
                } catch (const std::exception& e) {
                    ended = e.what();
                }
            };
            // The race yields the index of the side that finished first: 1 is the report and its
            // timer, so async_run was still waiting when it was cancelled.
            std::size_t first = co_await vc::race(run(), report_then_timer());
            EXPECT_EQ(first, 1u);
            co_return parse_pids(text);
        }());
        ::close(report_write);
        EXPECT_EQ(ended, "cancelled");
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_EQ(proc_stat(pids[0]), std::nullopt); // reaped before async_run finished
        EXPECT_EQ(reap_orphan(pids[1]), -SIGKILL);
        EXPECT_EQ(group_members(pids[0]), std::vector<int>{});
    }
}

TEST(AsyncProcessIntegration, AMissingProgramFailsAtOnceUnderATimer)
{
    // The spawn error ends the race at once: the other side is cancelled,
    // not waited for (with `||` the failure would wait out the hour and
    // then be lost).
    auto [errors, timer] = run_on_loop([]() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
        std::string timer;
        auto hour = [&]() -> asio::awaitable<void> {
            try {
                co_await vc::sleep_for(1h);
                timer = "expired";
            } catch (const boost::system::system_error&) {
                timer = "cancelled";
                // Rethrown so that the cancelled side still ends as cancelled after leaving its
                // mark in `timer`.
                throw;
            }
        };
        vc::SpawnOptions missing{.argv = {"plimo-no-such-program"}};
        // Drops the RunResult so that both sides of the race are awaitable<void>.
        auto run = [&]() -> asio::awaitable<void> { co_await vc::async_run(missing); };
        std::vector<std::string> errors;
        try {
            co_await vc::race(run(), hour());
        } catch (const vc::SpawnError& e) {
            errors.emplace_back(e.what());
        }
        try {
            // The same failure through with_timeout: it must arrive as SpawnError, not as a
            // time-out. An awaitable can only be moved, hence the std::move below.
            auto limited = vc::with_timeout(vc::async_run(missing), 1h, "run");
            co_await std::move(limited);
        } catch (const vc::SpawnError& e) {
            errors.emplace_back(e.what());
        }
        co_return std::pair{errors, timer};
    }());
    // Both attempts must have thrown; one that returned normally would leave a single entry.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& error : errors)
        EXPECT_NE(error.find("plimo-no-such-program"), std::string::npos) << error;
    EXPECT_EQ(timer, "cancelled");
}

TEST(AsyncProcessIntegration, ManyConcurrentRunsOnOneOrSeveralThreads)
{
    constexpr int COUNT = 48;
    for (int threads : {1, 4}) {
        asio::io_context io;
        // Sized up front so that each coroutine writes only its own element and no lock is needed;
        // the failure count is shared between threads and therefore atomic.
        std::vector<vc::RunResult> results(COUNT);
        std::atomic<int> failures = 0;
        for (int i = 0; i < COUNT; ++i) {
            // Each run gets its own strand, so its handlers never overlap even when four threads
            // serve the loop, while different runs still proceed in parallel.
            asio::co_spawn(
                asio::make_strand(io),
                [&results, i]() -> asio::awaitable<void> {
                    // With `bash -c`, the first argument after the script becomes `$0`. For i = 10
                    // the child echoes "in-10" on stdout, writes "10" and a newline to stderr and
                    // exits with 10 % 7 = 3, so a mix-up between runs would show.
                    vc::SpawnOptions options{
                        .argv = {"bash", "-c", "cat; echo \"$0\" >&2; exit $(( $0 % 7 ))",
                                 std::to_string(i)}};
                    vc::RunLimits limits{.input = "in-" + std::to_string(i), .timeout = 120s};
                    results[i] = co_await vc::async_run(options, limits);
                },
                [&failures](std::exception_ptr e) {
                    if (e)
                        ++failures;
                });
        }
        std::vector<std::thread> pool;
        // Counts from 1 because this thread runs the loop too: 4 threads means 3 in the pool. They
        // are joined before the results are read.
        for (int t = 1; t < threads; ++t)
            pool.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& thread : pool)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
        for (int i = 0; i < COUNT; ++i) {
            EXPECT_FALSE(results[i].timed_out);
            EXPECT_EQ(results[i].returncode, i % 7);
            EXPECT_EQ(results[i].out, "in-" + std::to_string(i));
            EXPECT_EQ(results[i].err, std::to_string(i) + "\n");
        }
    }
}

TEST(AsyncProcessIntegration, RunReportsSpawnErrors)
{
    // The error leaves the coroutine through the completion handler and is rethrown with its type
    // intact.
    EXPECT_THROW(run_on_loop(vc::async_run({.argv = {"plimo-no-such-program"}})), vc::SpawnError);
}

TEST(AsyncProcessIntegration, ChildStreamsOutputAndTakesInputIncrementally)
{
    auto outcome = run_on_loop([]() -> asio::awaitable<std::pair<std::string, int>> {
        vc::SpawnOptions options{.argv = {"bash", "-c", "echo ready; read x; echo \"got $x\""},
                                 .in = vc::Stdio::Pipe};
        vc::AsyncChild child(co_await asio::this_coro::executor, options);
        asio::streambuf buffer;
        std::size_t n = co_await asio::async_read_until(child.stdout_pipe(), buffer, '\n',
                                                        asio::use_awaitable);
        std::string first(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
        // Drops the line just read. Nothing else can be buffered, because the script writes again
        // only after it has received its input; the later reads can therefore go straight to the
        // pipe.
        buffer.consume(n);
        EXPECT_EQ(first, "ready\n");
        // The newline is what completes the script's `read x`.
        co_await asio::async_write(child.stdin_pipe(), asio::buffer(std::string_view("ping\n")),
                                   asio::use_awaitable);
        std::string rest = co_await read_until_eof(child.stdout_pipe());
        // Braced initialisers are evaluated left to right; the wait comes after end of file, when
        // the script has finished writing.
        co_return std::pair{rest, co_await child.async_wait()};
    }());
    EXPECT_EQ(outcome.first, "got ping\n");
    EXPECT_EQ(outcome.second, 0);
}

TEST(AsyncProcessIntegration, WaitSeesAnExitThatHappenedBeforeIt)
{
    auto outcome = run_on_loop([]() -> asio::awaitable<std::pair<std::size_t, int>> {
        auto executor = co_await asio::this_coro::executor;
        vc::AsyncChild child(executor, {.argv = {"bash", "-c", "exit 4"}, .out = vc::Stdio::Null,
                                        .err = vc::Stdio::Null});
        // Turn the loop until the child has exited, and once more after, so
        // that its pidfd's readiness arrives while no wait is queued.
        asio::steady_timer timer(executor);
        // State Z is a child that has exited but is not yet reaped; it stays so here because
        // nothing has waited for it yet.
        auto exited = [&] {
            auto st = proc_stat(child.pid());
            return st && st->state == 'Z';
        };
        for (int turns = 0; turns < 10000 && !exited(); ++turns) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
        timer.expires_after(60s); // only a guard against hanging forever
        int returncode = -1;
        auto wait = [&]() -> asio::awaitable<void> { returncode = co_await child.async_wait(); };
        // Index 0 means that the wait won. If the readiness had been missed, the timer would win
        // with index 1 and `returncode` would stay -1.
        std::size_t first = co_await vc::race(wait(), timer.async_wait(asio::use_awaitable));
        co_return std::pair{first, returncode};
    }());
    EXPECT_EQ(outcome.first, 0u);
    EXPECT_EQ(outcome.second, 4);
}

TEST(AsyncProcessIntegration, CancelledWaitLeavesTheChildRunning)
{
    auto outcome = run_on_loop([]() -> asio::awaitable<std::pair<bool, int>> {
        auto executor = co_await asio::this_coro::executor;
        vc::AsyncChild child(executor, {.argv = {"sleep", "1000"}});
        auto wait = [&]() -> asio::awaitable<void> { co_await child.async_wait(); };
        co_await vc::race(wait(), vc::sleep_for(20ms));
        // The child is unreaped while it has no return code, so its /proc entry exists; the order
        // of the two checks matters.
        bool still_running = !child.returncode() && proc_stat(child.pid())->state != 'Z';
        // SIGTERM rather than the default SIGKILL, so that -SIGTERM from the second wait can only
        // come from this call. That wait also shows that a cancelled one can be followed by
        // another.
        child.kill_group(SIGTERM);
        co_return std::pair{still_running, co_await child.async_wait()};
    }());
    EXPECT_TRUE(outcome.first);
    EXPECT_EQ(outcome.second, -SIGTERM);
}

TEST(AsyncProcessIntegration, DestroyingAChildKillsAndReapsIt)
{
    int pid = run_on_loop([]() -> asio::awaitable<int> {
        vc::SpawnOptions options{.argv = {"sleep", "1000"}};
        vc::AsyncChild child(co_await asio::this_coro::executor, options);
        // Only the number leaves the coroutine; `child` is destroyed as the body ends, still
        // running and never waited for, so its destructor has to do the kill and the reap.
        co_return child.pid();
    }());
    EXPECT_EQ(proc_stat(pid), std::nullopt);
}
