#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

struct Pool {
    std::atomic<std::size_t> held{0};
    std::mutex mutex;
    std::condition_variable freed;
};

Pool& pool()
{
    static Pool p;
    return p;
}

void wake_waiters()
{
    Pool& p = pool();
    // Taken and dropped so that a waiter between its test and its wait
    // cannot miss the signal.
    { const std::lock_guard lock(p.mutex); }
    p.freed.notify_all();
}

} // namespace

namespace doc_memory_detail {

bool try_take(std::size_t bytes, std::size_t limit) noexcept
{
    std::atomic<std::size_t>& held = pool().held;
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || now > limit - bytes)
            return false;
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void give_back(std::size_t bytes, bool wake) noexcept
{
    if (bytes > 0)
        pool().held.fetch_sub(bytes, std::memory_order_relaxed);
    if (wake)
        wake_waiters();
}

} // namespace doc_memory_detail

DocMemoryHold hold_doc_memory(std::size_t bytes)
{
    if (bytes < DOC_MEMORY_HOLD_FROM)
        return {};
    bytes = std::min(bytes, DOC_MEMORY_BUDGET);
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    // XML memory is given back without a signal block by block; the timed
    // wait looks again now and then so that such a release is never missed
    // for long.
    while (!doc_memory_detail::try_take(bytes, DOC_MEMORY_BUDGET))
        p.freed.wait_for(lock, std::chrono::milliseconds(50));
    return DocMemoryHold(bytes);
}

std::size_t doc_memory_held() noexcept
{
    return pool().held.load(std::memory_order_relaxed);
}

DocMemoryHold::~DocMemoryHold()
{
    release();
}

DocMemoryHold::DocMemoryHold(DocMemoryHold&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}

DocMemoryHold& DocMemoryHold::operator=(DocMemoryHold&& other) noexcept
{
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void DocMemoryHold::release() noexcept
{
    if (bytes_ > 0)
        doc_memory_detail::give_back(std::exchange(bytes_, 0), true);
}

} // namespace quorv_ai_agent_vyn::mcp_os
