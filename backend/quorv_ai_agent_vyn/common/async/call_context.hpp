// Values bound to one call (the workspace of one tool call, the caller of one
// HTTP request) and seen by everything that call runs, without threading them
// through every signature.
//
// A context is an immutable snapshot of variable values. Every thread has a
// current context; ContextVar::get reads it. Setting a value never edits a
// snapshot: it makes a new one (copy on write), so whoever captured a snapshot
// keeps seeing exactly what it held.
//
// Contract, synchronous half (the asynchronous half is in
// context_executor.hpp):
// - Code sees the current context of the thread it runs on.
// - ContextVar::set installs a new context on this thread until the returned
//   scope ends, then the previous one is back. Scopes nest and end in reverse
//   order on the thread that made them.
// - A scope must not span a suspension point (co_await): a coroutine's context
//   travels in its executor and is reinstalled at every resumption, so a value
//   set by a scope is gone after the first suspension (and ending that scope
//   late is logged as an error). Coroutines use with_context_value instead.
// - A thread that nobody installed a context on (a fresh std::thread, a raw
//   executor's handler) sees the empty context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorv_ai_agent_vyn::common {

class Context;

/// A shared, immutable context; null is the empty context.
using ContextSnapshot = std::shared_ptr<const Context>;

/// An immutable set of variable values, keyed by ContextVar::key().
class Context {
public:
    /// The value stored under `key`, or null.
    const void* find(std::uint64_t key) const noexcept;

    /// A new context: `base` (null for the empty context) with `key` bound
    /// to `value`.
    static ContextSnapshot with_value(const Context* base, std::uint64_t key,
                                      std::shared_ptr<const void> value);

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t key;
        std::shared_ptr<const void> value;
    };
    // A handful of variables at most: a flat vector beats a map.
    std::vector<Entry> entries_;
};

/// The calling thread's current context (null when empty).
ContextSnapshot current_context();

/// Makes `snapshot` the calling thread's current context with no scope to undo
/// it, for operations that bind a value "for the rest of this call". The
/// change lasts until whoever installed the context that is current now puts
/// its predecessor back: the end of the running handler (a run_on_pool job;
/// for a coroutine, the stretch up to its next co_await), or of the enclosing
/// ContextScope (which then logs that it ended under another context); on a
/// thread nobody installed a context on, for the rest of the thread.
void replace_current_context(ContextSnapshot snapshot) noexcept;

/// Makes `snapshot` the calling thread's current context until the scope ends,
/// then restores the previous one. See the contract at the top of this file.
class [[nodiscard]] ContextScope {
public:
    explicit ContextScope(ContextSnapshot snapshot);
    ~ContextScope();

    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    ContextSnapshot installed_;
    ContextSnapshot previous_;
};

namespace detail {

std::uint64_t next_context_key() noexcept;
const Context* current_context_raw() noexcept;

// Installs a context for the duration of one handler invocation by swapping
// it with the thread's current one (no reference counting on this path);
// `context` holds the previous context meanwhile and gets its own back.
class ContextSwitch {
public:
    explicit ContextSwitch(ContextSnapshot& context) noexcept;
    ~ContextSwitch();

    ContextSwitch(const ContextSwitch&) = delete;
    ContextSwitch& operator=(const ContextSwitch&) = delete;

private:
    ContextSnapshot& context_;
};

} // namespace detail

/// One context variable. Variables are long-lived (usually namespace-scope
/// statics) and identified by a process-unique key, not by their address.
/// get and set are safe from any thread: they touch only the calling thread's
/// current context and immutable snapshots.
template <class T>
class ContextVar {
public:
    explicit ContextVar(std::string name)
        : name_(std::move(name)), key_(detail::next_context_key())
    {
    }

    ContextVar(const ContextVar&) = delete;
    ContextVar& operator=(const ContextVar&) = delete;

    const std::string& name() const noexcept { return name_; }
    std::uint64_t key() const noexcept { return key_; }

    /// The value in the calling thread's current context, if set.
    std::optional<T> get() const
    {
        const Context* context = detail::current_context_raw();
        const void* value = context ? context->find(key_) : nullptr;
        if (!value)
            return std::nullopt;
        return *static_cast<const T*>(value);
    }

    /// Binds the variable to `value` on this thread until the scope ends.
    [[nodiscard]] ContextScope set(T value) const { return ContextScope(with(std::move(value))); }

    /// The current context with this variable bound to `value`; installs
    /// nothing (for handing to with_context or bind_context).
    ContextSnapshot with(T value) const
    {
        return Context::with_value(detail::current_context_raw(), key_,
                                   std::make_shared<const T>(std::move(value)));
    }

private:
    std::string name_;
    std::uint64_t key_;
};

} // namespace quorv_ai_agent_vyn::common
