#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/system/program_path.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/env_info.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view SMOKE_MARKER = "__plimo_rg_smoke__";
constexpr std::string_view NOT_FOUND = "rg binary not found (set PLIMO_RG_BIN or install ripgrep)";
// Error output kept of one run: enough for any message rg writes.
constexpr std::size_t MAX_STDERR_BYTES = 64 * 1024;

// A pass is remembered (never a failure); two overlapping tests are harmless.
std::atomic<bool> smoke_ok{false};
std::atomic<double> smoke_ts{0.0};

auto& rg_log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.mcp_os.rg_engine");
    return logger;
}

bool is_regular(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The first line of a kept pass: a record of another layout reads as none.
constexpr std::string_view KEPT_PASS_FORMAT = "plimo rg smoke pass 1\n";
// No record is near this; a larger file is not one.
constexpr std::size_t MAX_KEPT_PASS_BYTES = 64 * 1024;

// The record keep_ripgrep_pass writes for `identity`. The program's version
// is part of it: another version may test differently.
std::string kept_pass_text(std::string_view identity)
{
    std::string text(KEPT_PASS_FORMAT);
    text += "version ";
    text += PLIMO_VERSION;
    text += '\n';
    text += identity;
    return text;
}

std::string time_text(const timespec& t)
{
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

fs::path make_scratch_dir()
{
    std::string tmpl = (fs::temp_directory_path() / "plimo-rg-smoke-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw fs::filesystem_error("create rg smoke directory", fs::path(tmpl),
                                   std::error_code(errno, std::generic_category()));
    }
    return tmpl;
}

/// What every run of `rg` is held to: its time limit, the error output kept,
/// and where its standard output goes.
common::RunLimits run_limits(std::chrono::seconds timeout, const std::function<void(std::string_view)>& on_output)
{
    common::RunLimits limits;
    limits.timeout = timeout;
    limits.max_output_bytes = MAX_STDERR_BYTES;
    limits.on_stdout = on_output;
    return limits;
}

} // namespace

namespace rg_detail {

std::string find_rg(const std::optional<fs::path>& program_dir)
{
    for (const char* name : {"PLIMO_RG_BIN", "RG_BIN"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    if (program_dir) {
        for (const char* rel : {"rg", "rg.exe", "bin/rg", "bin/rg.exe"}) {
            const fs::path candidate = *program_dir / rel;
            if (is_regular(candidate)) {
                return candidate.string();
            }
        }
    }
    std::optional<std::string> found = common::which("rg");
    if (!found) {
        throw RipgrepEngineError(std::string(NOT_FOUND));
    }
    return std::move(*found);
}

} // namespace rg_detail

std::string rg_binary()
{
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    return rg_detail::find_rg(ec ? std::nullopt : std::optional<fs::path>(exe.parent_path()));
}

RgRun start_rg(const std::vector<std::string>& args, const RgRunOptions& run_options)
{
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos)
            throw RipgrepEngineError("failed to run rg: an argument holds a NUL character");
    }
    common::SpawnOptions options;
    options.argv.push_back(rg_binary());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env.unset.emplace_back("RIPGREP_CONFIG_PATH");
    if (!run_options.cwd.empty())
        options.cwd = run_options.cwd;
    try {
        return RgRun{common::start_run(options, run_limits(run_options.timeout, {})), run_options.timeout};
    } catch (const common::SpawnError& e) {
        throw RipgrepEngineError("failed to run rg: " + e.code().message());
    }
}

void stream_rg(RgRun run, const std::function<void(std::string_view)>& on_output)
{
    const std::chrono::seconds timeout = run.timeout;
    const common::RunResult result = common::finish_run(std::move(run.run), run_limits(timeout, on_output));
    if (result.timed_out) {
        rg_log()->warn("rg search timed out after {}s", timeout.count());
        throw RipgrepEngineError("search timed out after " + std::to_string(timeout.count()) +
                                 "s \u2014 narrow path/glob or use output_mode=files_with_matches "
                                 "for a large tree");
    }
    if (result.err.empty())
        return;
    const std::string err = common::decode_utf8_replace(result.err);
    if (common::lower(err).find("err") != std::string::npos && err.find("==>") == std::string::npos)
        rg_log()->debug("rg stderr: {}", common::cp_truncate(err, 500));
    // With --no-messages only a rejected pattern, glob or option is written
    // here; such a run searched nothing, so it must not read as "no matches".
    if (result.returncode == 2) {
        for (const auto& line : common::splitlines(err)) {
            if (!common::strip_view(line).empty())
                throw RipgrepEngineError(line);
        }
    }
}

void stream_rg(const std::vector<std::string>& args,
               const std::function<void(std::string_view)>& on_output, const RgRunOptions& options)
{
    stream_rg(start_rg(args, options), on_output);
}

std::vector<std::string> run_rg(const std::vector<std::string>& args, const RgRunOptions& options)
{
    std::string out;
    stream_rg(args, [&out](std::string_view chunk) { out.append(chunk); }, options);
    return common::splitlines(common::decode_utf8_replace(out));
}

bool ripgrep_engine_recently_passed() noexcept
{
    return smoke_ok.load() && common::monotonic_seconds() - smoke_ts.load() < RG_SMOKE_CACHE_SECONDS;
}

std::optional<std::string> ripgrep_identity()
{
    try {
        std::string named = rg_binary();
        if (named.find('/') == std::string::npos) {
            std::optional<std::string> found = common::which(named);
            if (!found) return std::nullopt;
            named = std::move(*found);
        }
        std::error_code ec;
        const fs::path resolved = fs::canonical(named, ec);
        if (ec) return std::nullopt;
        struct stat st {};
        if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        std::string identity = "path " + resolved.string() + "\n";
        identity += "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " + time_text(st.st_mtim) +
                    " " + time_text(st.st_ctim) + "\n";
        return identity;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool adopt_kept_ripgrep_pass(const fs::path& record, std::string_view identity)
{
    try {
        std::ifstream in(record, std::ios::binary);
        if (!in) return false;
        std::string text(MAX_KEPT_PASS_BYTES + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (in.bad() || text != kept_pass_text(identity)) return false;
    } catch (const std::exception&) {
        return false;
    }
    smoke_ts.store(common::monotonic_seconds());
    smoke_ok.store(true);
    rg_log()->debug("ripgrep engine smoke check taken from its kept pass");
    return true;
}

bool keep_ripgrep_pass(const fs::path& record, std::string_view identity)
{
    try {
        // Not synced: a record lost or left empty by a power cut is no
        // record, and the next start tests before it answers.
        common::atomic_write(record, kept_pass_text(identity),
                             common::AtomicWriteOptions{.durability = common::Durability::Unsynced});
        return true;
    } catch (const std::exception& e) {
        rg_log()->debug("ripgrep smoke pass not kept: {}", e.what());
        return false;
    }
}

void withdraw_ripgrep_pass(const fs::path& record)
{
    smoke_ok.store(false);
    if (!record.empty()) {
        std::error_code ec;
        fs::remove(record, ec);
    }
}

RipgrepSmokeTest::RipgrepSmokeTest() = default;

// The folder is the moved-to test's alone to remove.
RipgrepSmokeTest::RipgrepSmokeTest(RipgrepSmokeTest&& other) noexcept
    : scratch_(std::exchange(other.scratch_, {})),
      files_(std::move(other.files_)),
      content_(std::move(other.content_)),
      files_run_(std::move(other.files_run_)),
      content_run_(std::move(other.content_run_)),
      failure_(std::exchange(other.failure_, nullptr))
{
}

RipgrepSmokeTest::~RipgrepSmokeTest()
{
    end();
}

void RipgrepSmokeTest::end() noexcept
{
    // The runs end (killed, if they were never read) before their folder goes.
    files_run_.reset();
    content_run_.reset();
    if (!scratch_.empty()) {
        std::error_code ec;
        fs::remove_all(std::exchange(scratch_, {}), ec);
    }
}

void RipgrepSmokeTest::start_at_once(RipgrepSmokeTest& test)
{
    // A spawning thread sleeps until its child has exec'd, and the kernel
    // tends to put a second child on the core where the first `rg` has just
    // begun, as a new process looks idle there: on two busy cores that child
    // then waits out the whole first search before it can exec, and this
    // thread with it. Started at the same moment from two threads, neither
    // child waits for the other's `rg` to be placed first. Without a thread
    // to spare they start in turn.
    std::optional<RgRun> content_run;
    std::exception_ptr content_failure;
    std::optional<std::thread> content_start;
    try {
        content_start.emplace([&test, &content_run, &content_failure] {
            try {
                content_run.emplace(test.content_->start());
            } catch (...) {
                content_failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        content_start.reset();
    }
    if (!content_start) {
        test.files_run_.emplace(test.files_->start());
        test.content_run_.emplace(test.content_->start());
        return;
    }
    std::exception_ptr files_failure;
    try {
        test.files_run_.emplace(test.files_->start());
    } catch (...) {
        files_failure = std::current_exception();
    }
    content_start->join();
    if (files_failure)
        std::rethrow_exception(files_failure);
    if (content_failure)
        std::rethrow_exception(content_failure);
    test.content_run_ = std::move(content_run);
}

RipgrepSmokeTest RipgrepSmokeTest::start(Starts starts)
{
    RipgrepSmokeTest test;
    try {
        test.scratch_ = make_scratch_dir();
        {
            std::ofstream out(test.scratch_ / "smoke.txt", std::ios::binary);
            out << SMOKE_MARKER << '\n';
            if (!out.flush()) {
                throw fs::filesystem_error("write rg smoke file", test.scratch_ / "smoke.txt",
                                           std::make_error_code(std::errc::io_error));
            }
        }
        const boost::json::object files_args{{"pattern", SMOKE_MARKER}, {"output_mode", "files_with_matches"}};
        const boost::json::object content_args{{"pattern", SMOKE_MARKER}, {"output_mode", "content"}};
        // One rg thread each: the folder holds one file, and rg's own threads
        // (one per core) would take longer to start than the search.
        test.files_.emplace(files_args, test.scratch_, test.scratch_, SearchThreads::One);
        test.content_.emplace(content_args, test.scratch_, test.scratch_, SearchThreads::One);
        if (starts == Starts::AtOnce) {
            start_at_once(test);
        } else {
            test.files_run_.emplace(test.files_->start());
            test.content_run_.emplace(test.content_->start());
        }
    } catch (...) {
        test.failure_ = std::current_exception();
    }
    return test;
}

void RipgrepSmokeTest::finish(const std::function<void()>& on_pass)
{
    // The folder goes with the verdict, whatever it is, and not only with
    // the test: a process may end without destroying it (a signal's default
    // action, once the server has stopped). Declared first, this runs after
    // the runs below have ended.
    struct EndAfterVerdict {
        RipgrepSmokeTest& test;
        ~EndAfterVerdict() { test.end(); }
    } end_after_verdict{*this};
    if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
    if (!files_run_ || !content_run_)
        throw std::logic_error("ripgrep smoke test finished twice");
    // Both searches run at once; their verdicts keep their order (the file
    // search first). Each output is a line, well within a pipe's buffer, so
    // the content search never waits for the file search's reading.
    RgRun files_run = std::move(*files_run_);
    RgRun content_run = std::move(*content_run_);
    files_run_.reset();
    content_run_.reset();
    const std::string files = files_->answer(std::move(files_run));
    if (files.find("smoke.txt") == std::string::npos) {
        throw RipgrepEngineError("ripgrep smoke failed: expected smoke.txt in output, got " +
                                 common::py_repr(files));
    }
    const std::string lines = content_->answer(std::move(content_run));
    if (lines.find(SMOKE_MARKER) == std::string::npos) {
        throw RipgrepEngineError("ripgrep content smoke failed: expected '__plimo_rg_smoke__' match, got " +
                                 common::py_repr(lines));
    }
    // The pass is recorded once both searches have answered; the folder's
    // removal (after `on_pass`) is no part of the verdict.
    smoke_ts.store(common::monotonic_seconds());
    smoke_ok.store(true);
    rg_log()->debug("ripgrep engine smoke check passed");
    if (on_pass)
        on_pass();
}

void verify_ripgrep_engine(bool force, const std::function<void()>& on_pass)
{
    if (!force && ripgrep_engine_recently_passed()) {
        return;
    }
    RipgrepSmokeTest::start().finish(on_pass);
}

} // namespace quorv_ai_agent_vyn::mcp_os
