#include "quorv_ai_agent_vyn/common/async/call_context.hpp"

#include <atomic>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

// Owning, so that no order of scope ends can leave a dangling context behind.
// Only this file touches the variable, through out-of-line functions, so a
// coroutine that resumes on another thread never reuses a cached address of
// the previous thread's slot.
thread_local ContextSnapshot current;

} // namespace

const void* Context::find(std::uint64_t key) const noexcept
{
    for (const Entry& e : entries_) {
        if (e.key == key)
            return e.value.get();
    }
    return nullptr;
}

ContextSnapshot Context::with_value(const Context* base, std::uint64_t key,
                                    std::shared_ptr<const void> value)
{
    auto next = std::make_shared<Context>();
    if (base)
        next->entries_ = base->entries_;
    for (Entry& e : next->entries_) {
        if (e.key == key) {
            e.value = std::move(value);
            return next;
        }
    }
    next->entries_.push_back({key, std::move(value)});
    return next;
}

ContextSnapshot current_context()
{
    return current;
}

void replace_current_context(ContextSnapshot snapshot) noexcept
{
    current = std::move(snapshot);
}

ContextScope::ContextScope(ContextSnapshot snapshot)
    : installed_(std::move(snapshot)), previous_(std::exchange(current, installed_))
{
}

ContextScope::~ContextScope()
{
    if (current != installed_) {
        // Either scopes ended out of order or this one spanned a co_await;
        // the value it set was not what the code in between saw.
        get_logger("quorv_ai_agent_vyn.common.call_context")
            ->error("context scope ended while another context was current; "
                    "a scope spanned a suspension or scopes ended out of order");
    }
    current = std::move(previous_);
}

namespace detail {

std::uint64_t next_context_key() noexcept
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

const Context* current_context_raw() noexcept
{
    return current.get();
}

ContextSwitch::ContextSwitch(ContextSnapshot& context) noexcept : context_(context)
{
    current.swap(context_);
}

ContextSwitch::~ContextSwitch()
{
    current.swap(context_);
}

} // namespace detail

} // namespace quorv_ai_agent_vyn::common
