#include "quorv_ai_agent_vyn/common/system/async_process.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/system/pipe_sizes.hpp"

namespace quorv_ai_agent_vyn::common {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

void adopt(stream_descriptor& descriptor, UniqueFd fd)
{
    if (fd) {
        descriptor.assign(fd.get());
        (void)fd.release();
    }
}

struct Capture {
    std::string* text;
    bool* truncated;
    std::optional<std::size_t> cap;

    void append(const char* data, std::size_t n) const
    {
        if (cap && text->size() + n > *cap) {
            text->append(data, *cap - text->size());
            *truncated = true;
        } else {
            text->append(data, n);
        }
    }
};

asio::awaitable<void> pump(stream_descriptor& pipe, Capture capture)
{
    if (!pipe.is_open())
        co_return;
    std::array<char, PIPE_READ_CHUNK> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), tuple_awaitable);
        capture.append(buffer.data(), n);
        if (ec == asio::error::operation_aborted)
            throw boost::system::system_error(ec, "read from child");
        if (ec)
            break; // end of file, or the pipe is unusable: either way no more output
    }
    pipe.close();
}

asio::awaitable<void> feed(stream_descriptor& pipe, std::string_view input)
{
    if (!pipe.is_open())
        co_return;
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(input), tuple_awaitable);
    (void)n;
    if (ec == asio::error::operation_aborted)
        throw boost::system::system_error(ec, "write to child");
    // Any other error (EPIPE above all) means the child stopped reading.
    pipe.close();
}

asio::awaitable<void> exchange(AsyncChild& child, std::string_view input, RunResult& result,
                               std::optional<std::size_t> cap)
{
    // Not `a && b && c`: when all three are cancelled, that operator throws
    // multiple_exceptions; the caller must see the first failure itself
    // (operation_aborted for a cancellation).
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, pump(child.stdout_pipe(), {&result.out, &result.out_truncated, cap}), asio::deferred),
        asio::co_spawn(ex, pump(child.stderr_pipe(), {&result.err, &result.err_truncated, cap}), asio::deferred),
        asio::co_spawn(ex, feed(child.stdin_pipe(), input), asio::deferred));
    auto [order, out_error, err_error, in_error] =
        co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    const std::exception_ptr errors[] = {out_error, err_error, in_error};
    for (std::size_t i : order) {
        if (errors[i])
            std::rethrow_exception(errors[i]);
    }
    result.returncode = co_await child.async_wait();
}

// Reads what a killed child left in a pipe, without waiting for more.
void drain(stream_descriptor& pipe, Capture capture)
{
    if (!pipe.is_open())
        return;
    boost::system::error_code ec;
    pipe.non_blocking(true, ec);
    std::array<char, PIPE_READ_CHUNK> buffer;
    for (std::size_t drained = 0; !ec && drained < MAX_PIPE_BUFFER; drained += PIPE_READ_CHUNK) {
        std::size_t n = pipe.read_some(asio::buffer(buffer), ec);
        capture.append(buffer.data(), n);
    }
    pipe.close(ec);
}

} // namespace

AsyncChild::AsyncChild(const asio::any_io_executor& executor, const SpawnOptions& options)
    : process_(Process::spawn(options)), in_(executor), out_(executor), err_(executor), exit_(executor)
{
    adopt(in_, process_.take_stdin());
    adopt(out_, process_.take_stdout());
    adopt(err_, process_.take_stderr());
    UniqueFd exit_fd(::fcntl(process_.pidfd(), F_DUPFD_CLOEXEC, 3));
    if (!exit_fd) {
        std::error_code code(errno, std::system_category());
        throw SpawnError("spawn " + options.argv[0] + ": dup pidfd: " + code.message(), code);
    }
    adopt(exit_, std::move(exit_fd));
}

asio::awaitable<int> AsyncChild::async_wait()
{
    // A child that has already exited needs no trip through the reactor.
    // Otherwise the wait re-arms the pidfd, so an exit that happened while
    // nothing waited is still seen.
    for (;;) {
        if (auto rc = process_.poll())
            co_return *rc;
        co_await exit_.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
    }
}

asio::awaitable<RunResult> async_run(SpawnOptions options, RunLimits limits)
{
    auto executor = co_await asio::this_coro::executor;
    if (limits.input)
        options.in = Stdio::Pipe;
    AsyncChild child(executor, options);
    std::string_view input = limits.input ? std::string_view(*limits.input) : std::string_view();
    if (input.empty())
        child.stdin_pipe().close();

    RunResult result;
    std::exception_ptr failure;
    try {
        if (limits.timeout) {
            // A failing exchange must end the race at once, not be taken for
            // a time-out when the timer fires later (as with `||`).
            auto work = exchange(child, input, result, limits.max_output_bytes);
            result.timed_out = co_await race(std::move(work), sleep_for(*limits.timeout)) == 1;
        } else {
            co_await exchange(child, input, result, limits.max_output_bytes);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || result.timed_out) {
        child.kill_group(SIGKILL);
        boost::system::error_code ignored;
        child.stdin_pipe().close(ignored);
        drain(child.stdout_pipe(), {&result.out, &result.out_truncated, limits.max_output_bytes});
        drain(child.stderr_pipe(), {&result.err, &result.err_truncated, limits.max_output_bytes});
        // The caller's cancellation has done its work; reaping must not be
        // cancelled with it, or the child would be left to the destructor's
        // blocking wait.
        co_await asio::this_coro::reset_cancellation_state();
        result.returncode = co_await child.async_wait();
        if (failure)
            std::rethrow_exception(failure);
    }
    co_return result;
}

} // namespace quorv_ai_agent_vyn::common
