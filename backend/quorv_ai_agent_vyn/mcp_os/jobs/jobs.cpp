#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

std::atomic<double> soft_wait{DEFAULT_SOFT_WAIT_SECONDS};

// The longest soft wait that still makes a deadline on the steady clock;
// there is no upper bound otherwise (31 years).
constexpr double MAX_WAIT_SECONDS = 1e9;

bool is_error_result(const json::object& result)
{
    const json::value* flag = result.if_contains("isError");
    return flag != nullptr && flag->is_bool() && flag->get_bool();
}

std::string without_dashes(std::string id)
{
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

} // namespace

void set_soft_wait_seconds(double seconds) noexcept
{
    // `seconds > 0` is false for NaN, which would otherwise stick.
    soft_wait.store(seconds > 0 ? seconds : 0.0, std::memory_order_relaxed);
}

double soft_wait_seconds() noexcept
{
    return soft_wait.load(std::memory_order_relaxed);
}

// --- Result shapes ---------------------------------------------------------------

json::object running_result(std::string_view job_id, int poll_after_ms)
{
    json::object result = tool_result("job running: " + std::string(job_id));
    result["structuredContent"] =
        json::object{{"status", "running"}, {"job_id", job_id}, {"poll_after_ms", poll_after_ms}};
    return result;
}

json::object shell_result(std::string_view out, int exit_code)
{
    json::object result = tool_result(out, exit_code != 0);
    result["structuredContent"] =
        json::object{{"text", out}, {"exit_code", exit_code}, {"running", false}, {"completed", true}};
    return result;
}

json::object status_envelope(json::object body, std::string_view status, std::string_view job_id)
{
    // A structured part that is not an object is never produced by the
    // tools; it is replaced rather than guessed at.
    json::object structured;
    if (const json::value* present = body.if_contains("structuredContent"); present && present->is_object())
        structured = present->get_object();
    structured["status"] = status;
    structured["job_id"] = job_id;
    body["structuredContent"] = std::move(structured);
    return body;
}

// --- Records -----------------------------------------------------------------------

std::string_view to_string(JobStatus status) noexcept
{
    switch (status) {
    case JobStatus::Running: return "running";
    case JobStatus::Done: return "done";
    case JobStatus::Error: return "error";
    case JobStatus::Cancelled: return "cancelled";
    }
    return "error";
}

JobRecord::JobRecord(std::string job_id, double created_at)
    : job_id_(std::move(job_id)), created_at_(created_at)
{
}

JobRecord::~JobRecord() = default;

JobStatus JobRecord::status() const
{
    std::lock_guard guard(lock_);
    return status_;
}

std::optional<json::object> JobRecord::result() const
{
    std::lock_guard guard(lock_);
    return result_;
}

std::pair<JobStatus, std::optional<json::object>> JobRecord::snapshot() const
{
    std::lock_guard guard(lock_);
    return {status_, result_};
}

void JobRecord::finish(std::optional<json::object> outcome)
{
    {
        std::lock_guard guard(lock_);
        if (status_ == JobStatus::Cancelled)
            return; // the cancellation's result stands
        status_ = outcome && is_error_result(*outcome) ? JobStatus::Error : JobStatus::Done;
        result_ = std::move(outcome);
    }
    changed_.notify_all();
}

void JobRecord::cancel()
{
    {
        std::lock_guard guard(lock_);
        status_ = JobStatus::Cancelled;
        if (!result_)
            result_ = tool_result(JOB_CANCELLED_TEXT, true);
        // In the same step as the status: work that ends because it saw the
        // flag can no longer store its own outcome ahead of the cancellation.
        stop_.set();
        // Under the lock: the job's thread detaches (under this lock) before
        // it reaps the child, so the group id cannot have been reused here.
        if (pgid_ > 0)
            ::kill(-pgid_, SIGKILL);
    }
    changed_.notify_all();
}

bool JobRecord::wait_finished(double wait_s) const
{
    if (!(wait_s > 0))
        return false;
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(std::min(wait_s, MAX_WAIT_SECONDS)));
    std::unique_lock guard(lock_);
    return changed_.wait_until(guard, deadline, [this] { return status_ != JobStatus::Running; });
}

void JobRecord::attach_process(int pgid)
{
    std::lock_guard guard(lock_);
    pgid_ = pgid;
    if (status_ == JobStatus::Cancelled)
        ::kill(-pgid_, SIGKILL);
}

void JobRecord::detach_process()
{
    std::lock_guard guard(lock_);
    pgid_ = -1;
}

// --- Registry ----------------------------------------------------------------------

JobRegistry::JobRegistry(common::Clock& clock) : clock_(clock) {}

std::shared_ptr<JobRecord> JobRegistry::new_record() const
{
    return std::make_shared<JobRecord>(without_dashes(common::uuid4()), clock_.monotonic_seconds());
}

void JobRegistry::register_job(std::shared_ptr<JobRecord> job)
{
    const double now = clock_.monotonic_seconds();
    std::lock_guard guard(mutex_);
    auto [at, inserted] = by_id_.try_emplace(job->job_id(), job);
    if (!inserted) {
        order_.erase(std::find(order_.begin(), order_.end(), at->second));
        at->second = job;
    }
    order_.push_back(std::move(job));
    drop_stale_jobs_locked(now);
}

void JobRegistry::drop_stale_jobs_locked(double now)
{
    // One pass: the age limit, and the finished records that remain (with
    // their place) for the size cap.
    std::vector<std::shared_ptr<JobRecord>> kept;
    kept.reserve(order_.size());
    std::vector<std::size_t> finished;
    for (auto& job : order_) {
        const bool is_finished = job->status() != JobStatus::Running;
        if (is_finished && now - job->created_at() > JOBS_TTL_SECONDS) {
            by_id_.erase(job->job_id());
            continue;
        }
        if (is_finished)
            finished.push_back(kept.size());
        kept.push_back(std::move(job));
    }
    order_ = std::move(kept);
    if (order_.size() <= JOBS_MAX_ENTRIES)
        return;
    const std::size_t excess = std::min(order_.size() - JOBS_MAX_ENTRIES, finished.size());
    std::stable_sort(finished.begin(), finished.end(), [this](std::size_t a, std::size_t b) {
        return order_[a]->created_at() < order_[b]->created_at();
    });
    std::vector<bool> drop(order_.size(), false);
    for (std::size_t i = 0; i < excess; ++i) {
        drop[finished[i]] = true;
        by_id_.erase(order_[finished[i]]->job_id());
    }
    std::size_t index = 0;
    std::erase_if(order_, [&](const auto&) { return drop[index++]; });
}

std::shared_ptr<JobRecord> JobRegistry::get_job(std::string_view job_id) const
{
    std::lock_guard guard(mutex_);
    auto found = by_id_.find(std::string(job_id));
    return found == by_id_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<JobRecord>> JobRegistry::records() const
{
    std::lock_guard guard(mutex_);
    return order_;
}

std::shared_ptr<JobRecord> JobRegistry::find_trimmed(std::string_view job_id) const
{
    return get_job(common::strip_view(job_id));
}

// --- Starting ----------------------------------------------------------------------

namespace jobs_detail {

void start_job_thread(const std::shared_ptr<JobRecord>& job, std::function<void()> body)
{
    try {
        std::thread([name = "vyn-job-" + job->job_id().substr(0, 7), body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            body();
        }).detach();
    } catch (const std::exception& e) {
        // A record left running would never end nor expire.
        job->finish(tool_result(e.what(), true));
        throw;
    }
}

json::object answer_within(JobRecord& job, std::optional<double> soft_wait, int poll_after_ms)
{
    const double wait_s = soft_wait ? std::max(0.0, *soft_wait) : soft_wait_seconds();
    if (!job.wait_finished(wait_s))
        return running_result(job.job_id(), poll_after_ms);
    std::optional<json::object> result = job.result();
    return result ? std::move(*result) : tool_result("empty", true);
}

} // namespace jobs_detail

json::object JobRegistry::start_async(std::function<std::optional<json::object>(const EventFlag&)> work,
                                      int poll_after_ms, std::optional<double> soft_wait)
{
    std::shared_ptr<JobRecord> job = new_record();
    register_job(job);
    jobs_detail::start_job_thread(job, [job, work = std::move(work)] {
        std::optional<json::object> outcome;
        try {
            outcome = work(job->stop_flag());
        } catch (const std::exception& e) {
            outcome = tool_result(e.what(), true);
        }
        job->finish(std::move(outcome));
    });
    return jobs_detail::answer_within(*job, soft_wait, poll_after_ms);
}

json::object JobRegistry::start_async_job(AsyncWork work, int poll_after_ms, std::optional<double> soft_wait)
{
    return start_async([work = std::move(work)](const EventFlag&) { return work(); }, poll_after_ms,
                       soft_wait);
}

json::object JobRegistry::start_async_job_with_stop(StoppableWork work, int poll_after_ms,
                                                    std::optional<double> soft_wait)
{
    return start_async(std::move(work), poll_after_ms, soft_wait);
}

// --- Polling and cancellation -------------------------------------------------------

json::object JobRegistry::job_status(std::string_view job_id) const
{
    std::shared_ptr<JobRecord> job = find_trimmed(job_id);
    if (!job) {
        json::object unknown = tool_result("unknown job_id: " + std::string(job_id), true);
        unknown["structuredContent"] = json::object{{"status", "error"}, {"job_id", job_id}};
        return unknown;
    }
    auto [status, result] = job->snapshot();
    switch (status) {
    case JobStatus::Running:
        return running_result(job->job_id());
    case JobStatus::Cancelled:
        return status_envelope(result ? std::move(*result) : tool_result(JOB_CANCELLED_TEXT, true), "cancelled",
                               job->job_id());
    case JobStatus::Error:
        return status_envelope(result ? std::move(*result) : tool_result("job error", true), "error",
                               job->job_id());
    case JobStatus::Done:
        break;
    }
    return status_envelope(result ? std::move(*result) : tool_result(""), "done", job->job_id());
}

json::object JobRegistry::job_cancel(std::string_view job_id)
{
    std::shared_ptr<JobRecord> job = find_trimmed(job_id);
    if (!job)
        return tool_result("unknown job_id: " + std::string(job_id), true);
    job->cancel();
    json::object answer = tool_result("cancelled " + std::string(job_id));
    answer["structuredContent"] = json::object{{"status", "cancelled"}, {"job_id", job->job_id()}};
    return answer;
}

void JobRegistry::kill_all_jobs()
{
    for (const auto& job : records())
        if (job->status() == JobStatus::Running)
            job->cancel();
}

JobRegistry& job_registry()
{
    static JobRegistry* const registry = new JobRegistry(common::system_clock());
    return *registry;
}

} // namespace quorv_ai_agent_vyn::mcp_os
