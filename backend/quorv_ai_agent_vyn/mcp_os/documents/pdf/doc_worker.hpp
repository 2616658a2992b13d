// The backend's side of the document worker: one run of vyn-doc-worker per
// request, which holds MuPDF so that this process never does.
//
// The worker is the program "vyn-doc-worker" beside the running program.
// Each run starts in a process group of its own, limits its own address
// space and CPU time before it reads the document, and is killed with its
// group once the call's time-out passes. Blocking: call it on a worker
// thread (it runs a private event loop for the child's pipes). Any number
// of calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv_ai_agent_vyn::mcp_os {

/// Wall-clock limit of one worker run.
inline constexpr std::chrono::seconds DOC_WORKER_TIMEOUT{120};
/// CPU seconds one worker run may use.
inline constexpr std::uint64_t DOC_WORKER_CPU_SECONDS = 60;
/// Address space of one worker run beyond the document itself: the
/// engine's own cap (1 GiB) with room for the program and its answer.
inline constexpr std::uint64_t DOC_WORKER_ADDRESS_SPACE = std::uint64_t{3} << 30;
/// The limits of an office run (office_worker.hpp), made by the program
/// "vyn-office-worker" beside the running program on the same protocol;
/// lower than the PDF engine's: the worker's own XML budget (OFFICE_WORKER_XML_BUDGET) with
/// room for the program, the package and its answer.
inline constexpr std::uint64_t DOC_WORKER_OFFICE_ADDRESS_SPACE = std::uint64_t{1} << 30;
inline constexpr std::uint64_t DOC_WORKER_OFFICE_CPU_SECONDS = 30;
inline constexpr std::chrono::seconds DOC_WORKER_OFFICE_TIMEOUT{60};
/// Office runs at once; a call past them waits for one to end, so that
/// hostile documents sent together cost at most this many worker limits.
inline constexpr std::ptrdiff_t DOC_WORKER_OFFICE_RUNS = 2;
/// Largest answer read from a worker.
inline constexpr std::size_t DOC_WORKER_MAX_ANSWER = std::size_t{1} << 30;

/// The engine's own failure after the document opened (a page it cannot
/// load, a render that fails), with its text.
class DocEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DocWorkerCall {
    std::string_view op; ///< doc_worker_protocol::OP_*
    std::int64_t first_page = 0;
    std::int64_t last_page = 0;
    double dpi = 0;
};

struct DocWorkerAnswer {
    std::optional<std::int64_t> page_count;
    std::vector<std::pair<std::int64_t, std::string>> pages;
};

/// Runs `call` on `data` in a fresh worker. Throws the worker's reader error
/// (PDFExtractError, VisionReadError) as it was raised there,
/// DocEngineError for the engine's own failure, and PDFExtractError
/// "unavailable" ("PDF engine MuPDF is not installed (<why>)") when the
/// worker cannot start, "corrupted" ("Failed to open PDF: the PDF engine
/// stopped: <signal or limit>") when it crashed, hit a limit or ran out of
/// time.
[[nodiscard]] DocWorkerAnswer run_doc_worker(const DocWorkerCall& call, std::string_view data);

/// What an office run answered: the record (JSON text) and, for a writer,
/// the new package; or the failure the worker reported (its kind, reason
/// and message); or, when `stopped` is set, why no complete answer came:
/// the worker crashed, met a limit or ran out of time ("signal 9
/// (SIGKILL)", "CPU time limit of 30 s (...)", "time-out after 60000 ms"),
/// or, with `not_started`, could not start (the system's reason).
struct OfficeWorkerAnswer {
    std::string record;
    std::string package;
    std::optional<std::string> failure_kind;
    std::string failure_reason;
    std::string failure_message;
    std::optional<std::string> stopped;
    bool not_started = false;
};

/// Runs the office operation `op` on `data` with `params` (JSON text) in a
/// fresh office worker under the office limits, at most DOC_WORKER_OFFICE_RUNS at
/// once. Never throws for the worker's own failures: they are in the
/// answer. Blocking, as run_doc_worker.
[[nodiscard]] OfficeWorkerAnswer run_office_doc_worker(std::string_view op, std::string_view data,
                                                       std::string_view params);

/// The worker program this process runs: the test override, else
/// "vyn-doc-worker" in the folder of the running program.
[[nodiscard]] std::filesystem::path doc_worker_program();

/// The office worker program this process runs: the test override, else
/// "vyn-office-worker" in the folder of the running program.
[[nodiscard]] std::filesystem::path office_worker_program();

/// For tests: other worker programs (one beside the test binary, or none),
/// a shorter time-out, a fault for the worker to act out
/// (doc_worker_protocol::FAULT_*). Scopes nest; set before the calls.
struct DocWorkerTestSettings {
    std::optional<std::filesystem::path> program;
    std::optional<std::chrono::milliseconds> timeout;
    std::string fault;
    std::optional<std::filesystem::path> office_program;
};

class [[nodiscard]] ScopedDocWorkerForTest {
public:
    explicit ScopedDocWorkerForTest(DocWorkerTestSettings settings);
    ~ScopedDocWorkerForTest();
    ScopedDocWorkerForTest(const ScopedDocWorkerForTest&) = delete;
    ScopedDocWorkerForTest& operator=(const ScopedDocWorkerForTest&) = delete;

private:
    DocWorkerTestSettings previous_;
};

} // namespace quorv_ai_agent_vyn::mcp_os
