// Shell jobs: one command as a child process, watched by the job's own
// thread, with per-stream output caps, a time limit and decoded output.
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t PIPE_READ_CHUNK = 65536;
// After the watch ends: how long the child may take to die before it is
// killed again, and then once more before the job gives up on it.
constexpr auto EXIT_WAIT = std::chrono::seconds(5);
constexpr auto EXIT_WAIT_AFTER_KILL = std::chrono::seconds(2);
// How long output may still arrive once the child has ended: a process it
// left in the background can hold the pipes open for ever.
constexpr auto PIPES_AFTER_EXIT = std::chrono::seconds(4);

constexpr char32_t REPLACEMENT = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool big_endian)
{
    auto unit = [&](std::size_t at) -> char32_t {
        const auto hi = static_cast<unsigned char>(bytes[big_endian ? at : at + 1]);
        const auto lo = static_cast<unsigned char>(bytes[big_endian ? at + 1 : at]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        const char32_t first = unit(at);
        at += 2;
        if (first >= 0xD800 && first < 0xDC00) {
            if (at + 1 >= bytes.size()) {
                // A pair cut short by the end of the data: one replacement.
                common::append_utf8(text, REPLACEMENT);
                return text;
            }
            const char32_t second = unit(at);
            if (second >= 0xDC00 && second < 0xE000) {
                at += 2;
                common::append_utf8(text, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
                continue;
            }
            common::append_utf8(text, REPLACEMENT);
            continue;
        }
        common::append_utf8(text, first >= 0xDC00 && first < 0xE000 ? REPLACEMENT : first);
    }
    if (at < bytes.size())
        common::append_utf8(text, REPLACEMENT);
    return text;
}

// One output stream of the child: what was kept of it, and whether a byte
// beyond the cap arrived.
struct Capture {
    common::UniqueFd fd;
    std::string kept;
    bool over = false;
};

// Reads what has arrived (one chunk); closes the stream at its end or on a
// read error. Bytes beyond the cap are read and dropped, so the child never
// stalls on a full pipe.
void read_available(Capture& stream, std::size_t cap, char* buffer)
{
    const ssize_t n = ::read(stream.fd.get(), buffer, PIPE_READ_CHUNK);
    if (n > 0) {
        const std::size_t got = static_cast<std::size_t>(n);
        const std::size_t room = cap > stream.kept.size() ? cap - stream.kept.size() : 0;
        stream.kept.append(buffer, std::min(got, room));
        if (got > room)
            stream.over = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        stream.fd.reset();
    }
}

// Whether the child has ended (without reaping it: until then its group id
// cannot be reused).
bool has_exited(const common::Process& child)
{
    pollfd p{child.pidfd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

int millis_until(steady::time_point until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until output arrives, the child (when `child` is given) ends, or
// `until`; reads what arrived.
void pump(std::array<Capture, 2>& streams, const common::Process* child, steady::time_point until,
          std::size_t cap, char* buffer)
{
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    for (const Capture& stream : streams)
        if (stream.fd)
            fds[count++] = {stream.fd.get(), POLLIN, 0};
    if (child != nullptr)
        fds[count++] = {child->pidfd(), POLLIN, 0};
    if (::poll(fds.data(), count, millis_until(until)) <= 0)
        return;
    for (nfds_t i = 0; i < count; ++i)
        for (Capture& stream : streams)
            if (fds[i].revents != 0 && stream.fd && fds[i].fd == stream.fd.get())
                read_available(stream, cap, buffer);
}

// Clears the record's process group before the child is reaped, however the
// job body ends (declared after the child, so it runs first).
struct DetachOnExit {
    JobRecord& job;
    ~DetachOnExit() { job.detach_process(); }
};

void run_shell_job(JobRecord& job, const ShellJobOptions& options)
{
    common::Process child;
    try {
        child = common::Process::spawn(common::SpawnOptions{
            .argv = options.command_argv,
            .cwd = options.cwd,
            .env = {.base = common::EnvBase::Empty, .set = options.env, .unset = {}},
        });
    } catch (const std::exception& e) {
        job.finish(tool_result(e.what(), true));
        return;
    }
    DetachOnExit detach_on_exit{job};
    job.attach_process(child.pid());

    const std::size_t cap = options.max_out;
    auto buffer = std::make_unique<char[]>(PIPE_READ_CHUNK);
    std::array<Capture, 2> streams{Capture{child.take_stdout(), {}, false},
                                   Capture{child.take_stderr(), {}, false}};
    for (Capture& stream : streams)
        ::fcntl(stream.fd.get(), F_SETFL, ::fcntl(stream.fd.get(), F_GETFL) | O_NONBLOCK);
    auto over = [&] { return streams[0].over || streams[1].over; };

    // Watch the running child. It has not been reaped yet, so killing its
    // group is safe at every step here.
    const steady::time_point deadline = steady::now() + std::chrono::seconds(options.timeout);
    bool killed_by_limit = false;
    bool killed_by_timeout = false;
    for (;;) {
        if (job.stop_flag().is_set()) {
            child.kill_group();
            break;
        }
        const bool exited = has_exited(child);
        if (over() && !exited) {
            child.kill_group();
            killed_by_limit = true;
            break;
        }
        if (steady::now() >= deadline) {
            child.kill_group();
            killed_by_timeout = true;
            break;
        }
        if (exited)
            break;
        pump(streams, &child, deadline, cap, buffer.get());
    }

    // Let the child end and the pipes run dry, each within its bound.
    steady::time_point exit_deadline = steady::now() + EXIT_WAIT;
    bool killed_again = false;
    bool never_ended = false;
    std::optional<steady::time_point> pipes_deadline;
    for (;;) {
        if (!pipes_deadline && has_exited(child))
            pipes_deadline = steady::now() + PIPES_AFTER_EXIT;
        if (!pipes_deadline && steady::now() >= exit_deadline) {
            if (killed_again) {
                never_ended = true;
                break;
            }
            child.kill_group();
            killed_again = true;
            exit_deadline = steady::now() + EXIT_WAIT_AFTER_KILL;
            continue;
        }
        if (pipes_deadline && ((!streams[0].fd && !streams[1].fd) || steady::now() >= *pipes_deadline))
            break;
        pump(streams, pipes_deadline ? nullptr : &child, pipes_deadline.value_or(exit_deadline), cap,
             buffer.get());
    }
    for (Capture& stream : streams)
        stream.fd.reset();

    if (never_ended) {
        job.finish(tool_result("process " + std::to_string(child.pid()) + " did not end after SIGKILL", true));
        return; // the child's destructor waits for it
    }
    job.detach_process();
    const int exit_code = child.wait();

    if (job.stop_flag().is_set())
        return; // the cancellation stored its own result
    std::string body = decode_output(streams[0].kept);
    if (std::string err = decode_output(streams[1].kept); !err.empty())
        body += "\n" + err;
    if (killed_by_timeout) {
        job.finish(tool_result("[timeout after " + std::to_string(options.timeout) + "s]", true));
    } else if (over()) {
        job.finish(tool_result(body + "\n...[output truncated after " + std::to_string(cap) + " bytes"
                                   + (killed_by_limit ? ", process killed" : "") + "]",
                               true));
    } else {
        job.finish(shell_result(body + "\n[exit_code=" + std::to_string(exit_code) + "]", exit_code));
    }
}

} // namespace

std::string decode_output(std::string_view bytes)
{
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
        return decode_utf16(bytes.substr(2), false);
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF')
        return decode_utf16(bytes.substr(2), true);
    return common::decode_utf8_replace(bytes);
}

json::object JobRegistry::start_shell_job(ShellJobOptions options)
{
    std::shared_ptr<JobRecord> job = new_record();
    register_job(job);
    const std::optional<double> soft_wait = options.soft_wait;
    jobs_detail::start_job_thread(job, [job, options = std::move(options)] {
        try {
            run_shell_job(*job, options);
        } catch (const std::exception& e) {
            job->finish(tool_result(e.what(), true));
        }
    });
    return jobs_detail::answer_within(*job, soft_wait, DEFAULT_POLL_AFTER_MS);
}

} // namespace quorv_ai_agent_vyn::mcp_os
