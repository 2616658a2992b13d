// See pool_share.hpp.
#include "quorv_ai_agent_vyn/common/async/pool_share.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

// Shared with the pool threads, which may start after the caller returned.
struct Jobs {
    std::vector<std::function<void()>> fns;
    std::vector<std::exception_ptr> errors;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;

    void work()
    {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= fns.size())
                return;
            std::exception_ptr error;
            try {
                fns[i]();
            } catch (...) {
                error = std::current_exception();
            }
            // The job's captures go with it, before the caller may return.
            fns[i] = nullptr;
            std::lock_guard lock(mutex);
            errors[i] = error;
            ++done;
            finished.notify_all();
        }
    }
};

} // namespace

void run_jobs_beside(WorkerPool* pool, std::vector<std::function<void()>> jobs)
{
    if (jobs.empty())
        return;
    auto shared = std::make_shared<Jobs>();
    shared->fns = std::move(jobs);
    shared->errors.resize(shared->fns.size());
    if (pool != nullptr) {
        const std::size_t helpers = std::min(shared->fns.size() - 1, pool->size());
        for (std::size_t h = 0; h < helpers; ++h)
            boost::asio::post(pool->executor(), [shared] { shared->work(); });
    }
    shared->work();
    std::unique_lock lock(shared->mutex);
    // Every job is claimed once the caller's own loop ends; the threads that
    // claimed the others are running them.
    shared->finished.wait(lock, [&] { return shared->done == shared->fns.size(); });
    for (const auto& error : shared->errors) {
        if (error)
            std::rethrow_exception(error);
    }
}

} // namespace quorv_ai_agent_vyn::common
