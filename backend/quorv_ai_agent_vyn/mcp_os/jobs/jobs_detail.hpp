// Pieces the job starters share (jobs.cpp, jobs_shell.cpp). Not for others.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"

namespace quorv_ai_agent_vyn::mcp_os::jobs_detail {

/// Runs `body` on the job's detached, named thread. When the thread cannot
/// be made, the job ends as an error of that message and the failure is
/// rethrown to the starter.
void start_job_thread(const std::shared_ptr<JobRecord>& job, std::function<void()> body);

/// The starter's answer: a copy of the job's result once it has finished
/// within the soft wait ("empty" as an error when it stored none), else the
/// running envelope.
boost::json::object answer_within(JobRecord& job, std::optional<double> soft_wait, int poll_after_ms);

} // namespace quorv_ai_agent_vyn::mcp_os::jobs_detail
