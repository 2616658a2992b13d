// Blocking work split into jobs that run side by side: the calling thread
// (itself usually a pool thread) and the pool threads that are free take
// the jobs one at a time. The caller waits only for jobs a thread has
// begun, so a pool whose threads are all busy, or all inside such a call
// themselves, never holds the work up: the caller then runs every job.
#pragma once

#include <functional>
#include <vector>

namespace quorv_ai_agent_vyn::common {

class WorkerPool;

/// Runs every job once, on this thread and on up to jobs.size() - 1 threads
/// of `pool` (none when it is null), and returns when all have ended. The
/// first job's failure, in job order, is rethrown after all have ended; a
/// job may look at a shared flag to end early.
void run_jobs_beside(WorkerPool* pool, std::vector<std::function<void()>> jobs);

} // namespace quorv_ai_agent_vyn::common
