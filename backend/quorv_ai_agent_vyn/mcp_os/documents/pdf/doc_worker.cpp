/*
 * Runs PDF and office work in separate worker programs, so that a crash or a runaway parse ends
 * the child and not this process. A call puts the document in a memory file, sends one request
 * line with the limits, waits for the child and reads its answer as a sequence of tagged frames.
 * The answer counts as complete when the closing D frame has come and the child exited with status
 * 0 in time. PDF runs report trouble by throwing, office runs in the fields of their answer.
 * Settings for tests are shared by the whole process and guarded by a mutex.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quorv_ai_agent_vyn/common/system/async_process.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace fs = std::filesystem;
namespace proto = doc_worker_protocol;

namespace {

constexpr std::string_view WORKER_NAME = "vyn-doc-worker";
constexpr std::string_view OFFICE_WORKER_NAME = "vyn-office-worker";
// Leaves a parenthesis open; the places that use it add the reason and close it.
constexpr std::string_view UNAVAILABLE_PREFIX = "PDF engine MuPDF is not installed (";
constexpr std::string_view STOPPED_PREFIX = "Failed to open PDF: the PDF engine stopped: ";

const std::shared_ptr<spdlog::logger>& worker_logger()
{
    // Created on first use and kept, so later calls return the same logger without a new lookup.
    static const auto log = common::get_logger("quorv_ai_agent_vyn.mcp_os.doc_worker");
    return log;
}

struct WorkerSettings {
    std::mutex mutex;
    DocWorkerTestSettings current;
};

// A local static is built on first use, which is thread-safe and independent of the order in which
// other globals are initialised.
WorkerSettings& worker_settings()
{
    static WorkerSettings s;
    return s;
}

// Returns a copy, so a run keeps its time-out and fault even if a test changes the settings
// meanwhile.
DocWorkerTestSettings current_settings()
{
    auto& s = worker_settings();
    std::lock_guard lock(s.mutex);
    return s.current;
}

// The document for the worker: a memory file, so that the worker maps it
// instead of reading it through a pipe.
common::UniqueFd document_file(std::string_view data)
{
    // Close-on-exec keeps the document out of other children; the worker gets it through the
    // explicit descriptor list in run_worker().
    common::UniqueFd fd(::memfd_create("vyn-doc", MFD_CLOEXEC));
    if (!fd)
        throw std::system_error(errno, std::system_category(), "memfd_create");
    // A write may take fewer bytes than asked, so the rest is offered again, and an interrupted
    // call is repeated. Empty data gives an empty file. The offset ends up behind the data, which
    // does not matter to a mapping.
    while (!data.empty()) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::system_error(errno, std::system_category(), "write document for the worker");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd;
}

std::string signal_text(int sig)
{
    std::string text = "signal " + std::to_string(sig);
    // The abbreviation comes without its SIG prefix and is null for an unknown signal: 9 gives
    // "signal 9 (SIGKILL)".
    if (const char* abbrev = ::sigabbrev_np(sig))
        text += std::string(" (SIG") + abbrev + ")";
    return text;
}

// Why a worker that gave no complete answer stopped.
std::string stop_reason(const common::RunResult& run, std::chrono::milliseconds timeout,
                        std::uint64_t cpu_seconds = DOC_WORKER_CPU_SECONDS)
{
    // Tested first, because the return code of a child that ran out of time would hide the real
    // cause.
    if (run.timed_out)
        return "time-out after " + std::to_string(timeout.count()) + " ms";
    // A negative return code is the number of the signal that ended the child. SIGXCPU gets its
    // own text, since it means the CPU limit was used up; it must come before the general signal
    // case.
    if (run.returncode == -SIGXCPU)
        return "CPU time limit of " + std::to_string(cpu_seconds) + " s (" + signal_text(SIGXCPU) + ")";
    if (run.returncode < 0)
        return signal_text(-run.returncode);
    if (run.out_truncated)
        return "answer larger than " + std::to_string(DOC_WORKER_MAX_ANSWER) + " bytes";
    return "exit status " + std::to_string(run.returncode);
}

// The views point into the output of the run, so that string must stay alive and unchanged while a
// frame is in use.
struct WorkerFrame {
    char tag = 0;
    std::string_view a;
    std::string_view b;
    std::string_view body;
};

// The next frame of `rest`; false at the end or at a malformed frame.
bool next_frame(std::string_view& rest, WorkerFrame& frame)
{
    // A header is a tag, two words and a body length, separated by single spaces and ended by a
    // newline. Its shortest form, with one character in each field, has 7 characters.
    const auto eol = rest.find('\n');
    if (eol == std::string_view::npos || eol < 7)
        return false;
    std::string_view head = rest.substr(0, eol);
    std::string_view fields[4];
    for (int i = 0; i < 4; ++i) {
        const auto space = head.find(' ');
        // The first three fields must be followed by a space and the fourth must not, so a header
        // with too few or too many fields is refused.
        if ((space == std::string_view::npos) != (i == 3))
            return false;
        fields[i] = head.substr(0, space);
        head = i == 3 ? std::string_view() : head.substr(space + 1);
    }
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), length);
    // The length has to be digits to its end and no larger than what is left, so a body cut short
    // counts as malformed.
    if (ec != std::errc{} || end != fields[3].data() + fields[3].size() || fields[0].size() != 1 ||
        length > rest.size() - eol - 1)
        return false;
    frame = {fields[0][0], fields[1], fields[2], rest.substr(eol + 1, length)};
    // Moves on just when the frame was good. For "P 1 x 5", a newline and "hello", the header
    // takes 7 bytes, the newline 1 and the body 5, so 13 are removed. The body is taken by length
    // and may contain newlines.
    rest.remove_prefix(eol + 1 + length);
    return true;
}

// The whole text must be a number; an empty field or trailing characters throw, so a bad count
// never passes as 0.
std::int64_t frame_number(std::string_view text)
{
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        throw DocEngineError("malformed answer of the PDF engine");
    return value;
}

// Blocks the calling thread until the child is done. The descriptors stay the caller's and must be
// open for the whole call; a negative `params_fd` means that there are no parameters.
common::RunResult run_worker(const fs::path& program, const std::string& request, int document_fd,
                             std::chrono::milliseconds timeout, int params_fd = -1)
{
    common::SpawnOptions options{
        .argv = {program.string()},
        .env = {.base = common::EnvBase::Empty},
        .extra_fds = {{document_fd, proto::DOCUMENT_FD}},
    };
    if (params_fd >= 0)
        options.extra_fds.push_back({params_fd, proto::PARAMS_FD});
    common::RunLimits limits{
        .input = request,
        .timeout = timeout,
        .max_output_bytes = DOC_WORKER_MAX_ANSWER,
    };
    // A private loop on this (worker) thread: the child's pipes and its
    // time-out are watched without holding any loop of the program.
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, common::async_run(std::move(options), std::move(limits)),
                                        boost::asio::use_future);
    // co_spawn() merely queues the work; this call does it and returns when nothing is left. get()
    // must come afterwards, or it would wait for ever, and it rethrows what the coroutine threw.
    io.run();
    return future.get();
}

// A program beside the running one.
fs::path beside_this_program(std::string_view name)
{
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    // If the link cannot be resolved, the bare file name is what remains.
    return (ec ? fs::path() : exe.parent_path()) / name;
}

} // namespace

fs::path doc_worker_program()
{
    if (auto program = current_settings().program)
        return *program;
    return beside_this_program(WORKER_NAME);
}

fs::path office_worker_program()
{
    if (auto program = current_settings().office_program)
        return *program;
    return beside_this_program(OFFICE_WORKER_NAME);
}

DocWorkerAnswer run_doc_worker(const DocWorkerCall& call, std::string_view data)
{
    const DocWorkerTestSettings test = current_settings();
    const std::chrono::milliseconds timeout = test.timeout.value_or(DOC_WORKER_TIMEOUT);
    const std::string fault = test.fault.empty() ? std::string(proto::FAULT_NONE) : test.fault;
    // The fields are separated by spaces and ended by a newline, so neither the operation nor the
    // fault may contain either. Their order has to match that of run_office_doc_worker().
    const std::string request = std::string(call.op) + " " + std::to_string(call.first_page) + " " +
                                std::to_string(call.last_page) + " " + std::to_string(call.dpi) + " " +
                                std::to_string(DOC_WORKER_ADDRESS_SPACE + data.size()) + " " +
                                std::to_string(DOC_WORKER_CPU_SECONDS) + " " + fault + "\n";

    common::RunResult run;
    try {
        // Held in a named variable so that the memory file stays open until the worker has
        // finished.
        const common::UniqueFd document = document_file(data);
        run = run_worker(doc_worker_program(), request, document.get(), timeout);
    } catch (const common::SpawnError& e) {
        throw PDFExtractError("unavailable", std::string(UNAVAILABLE_PREFIX) + e.what() + ")");
    } catch (const std::system_error& e) {
        // No memory file for the document: the worker cannot be started.
        throw PDFExtractError("unavailable", std::string(UNAVAILABLE_PREFIX) + e.what() + ")");
    }
    // The worker's stderr is a debugging aid and decides nothing; it is cut at 2000 bytes to keep
    // the log small.
    if (!run.err.empty())
        worker_logger()->debug("document worker stderr: {}", run.err.substr(0, 2000));

    DocWorkerAnswer answer;
    std::string_view rest = run.out;
    WorkerFrame frame;
    bool done = false;
    // Ends at the D frame or at the first frame that cannot be read; in the second case `done`
    // stays false and the answer is rejected below.
    while (!done && next_frame(rest, frame)) {
        switch (frame.tag) {
        case 'C': answer.page_count = frame_number(frame.a); break;
        case 'P': answer.pages.emplace_back(frame_number(frame.a), std::string(frame.body)); break;
        case 'W': worker_logger()->debug("MuPDF: {}", frame.body); break;
        case 'E':
            // Thrown at once, before the exit status is looked at, so the worker's own explanation
            // wins over a general stop reason. Field `a` chooses the exception type, `b` carries
            // its kind and the body its message.
            if (frame.a == "pdf")
                throw PDFExtractError(std::string(frame.b), std::string(frame.body));
            // This exception takes the message first and the kind second, the reverse of
            // PDFExtractError.
            if (frame.a == "vision")
                throw VisionReadError(std::string(frame.body), std::string(frame.b));
            throw DocEngineError(std::string(frame.body));
        case 'D': done = true; break;
        // Unknown tags are skipped, so a worker may send further frames without breaking this
        // reader.
        default: break;
        }
    }
    // A D frame alone is not enough: a child that failed or ran out of time after sending it is
    // rejected too, and the pages read so far are dropped.
    if (!done || run.timed_out || run.returncode != 0)
        throw PDFExtractError("corrupted", std::string(STOPPED_PREFIX) + stop_reason(run, timeout));
    return answer;
}

// Unlike run_doc_worker(), it returns start failures and stops in the answer, so the caller must
// look at `stopped` and the failure fields before using the record or the package.
OfficeWorkerAnswer run_office_doc_worker(std::string_view op, std::string_view data, std::string_view params)
{
    const DocWorkerTestSettings test = current_settings();
    const std::chrono::milliseconds timeout = test.timeout.value_or(DOC_WORKER_OFFICE_TIMEOUT);
    const std::string fault = test.fault.empty() ? std::string(proto::FAULT_NONE) : test.fault;
    // The zeros fill the page range and resolution, which have no meaning here, to keep the common
    // request shape. Document and parameters both raise the address space limit, as mapping them
    // uses it up.
    const std::string request = std::string(op) + " 0 0 0 " +
                                std::to_string(DOC_WORKER_OFFICE_ADDRESS_SPACE + data.size() + params.size()) + " " +
                                std::to_string(DOC_WORKER_OFFICE_CPU_SECONDS) + " " + fault + "\n";

    // Waiting callers hold no worker's memory: only the runs in flight do.
    static std::counting_semaphore<DOC_WORKER_OFFICE_RUNS> slots(DOC_WORKER_OFFICE_RUNS);
    // May wait without a limit; the time-out covers the run itself and not this queue. It comes
    // before the memory files are made, so waiting callers have not copied their documents yet.
    slots.acquire();
    // Gives the slot back on every way out, the early returns and exceptions included. It must be
    // declared after acquire(), or a slot could be released that was never taken.
    struct Release {
        ~Release() { slots.release(); }
    } release;

    OfficeWorkerAnswer answer;
    common::RunResult run;
    try {
        const common::UniqueFd document = document_file(data);
        const common::UniqueFd parameters = document_file(params);
        run = run_worker(office_worker_program(), request, document.get(), timeout, parameters.get());
    } catch (const common::SpawnError& e) {
        answer.stopped = e.what();
        // Sets a worker that could not be started apart from one that started and then stopped.
        answer.not_started = true;
        return answer;
    } catch (const std::system_error& e) {
        answer.stopped = e.what();
        answer.not_started = true;
        return answer;
    }
    if (!run.err.empty())
        worker_logger()->debug("document worker stderr: {}", run.err.substr(0, 2000));

    std::string_view rest = run.out;
    WorkerFrame frame;
    bool done = false;
    while (!done && next_frame(rest, frame)) {
        switch (frame.tag) {
        case 'J': answer.record = frame.body; break;
        case 'B': answer.package = frame.body; break;
        case 'E':
            // Reading goes on after a failure, so the worker must still send D; without it the
            // answer carries both the failure and a stop reason.
            answer.failure_kind = std::string(frame.a);
            answer.failure_reason = frame.b;
            answer.failure_message = frame.body;
            break;
        case 'D': done = true; break;
        default: break;
        }
    }
    // A record or package received before the stop remains in the answer, so their presence does
    // not prove success.
    if (!done || run.timed_out || run.returncode != 0)
        answer.stopped = stop_reason(run, timeout, DOC_WORKER_OFFICE_CPU_SECONDS);
    return answer;
}

// Lays the fields that are set over the current settings and keeps the rest, so scopes can be
// nested. An empty fault leaves an outer one in force.
ScopedDocWorkerForTest::ScopedDocWorkerForTest(DocWorkerTestSettings next)
{
    auto& s = worker_settings();
    std::lock_guard lock(s.mutex);
    previous_ = s.current;
    if (next.program)
        s.current.program = std::move(next.program);
    if (next.timeout)
        s.current.timeout = next.timeout;
    if (!next.fault.empty())
        s.current.fault = std::move(next.fault);
    if (next.office_program)
        s.current.office_program = std::move(next.office_program);
}

// Restores the complete earlier settings, not single fields, so nested scopes must end in the
// reverse order of their creation.
ScopedDocWorkerForTest::~ScopedDocWorkerForTest()
{
    auto& s = worker_settings();
    std::lock_guard lock(s.mutex);
    s.current = std::move(previous_);
}

} // namespace quorv_ai_agent_vyn::mcp_os
