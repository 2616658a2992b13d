// Workspace binding: the call-context root and binding, the focused root and
// the task registries.
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace fs = std::filesystem;

namespace {

// Unset and "bound to none" read the same; the optional lets a scope put
// back "none" after a value was bound.
const common::ContextVar<std::optional<fs::path>> rpc_root("plimo_rpc_workspace_root");
const common::ContextVar<std::optional<WorkspaceBinding>> rpc_binding("plimo_rpc_workspace_binding");

// The variable's get() adds its own optional layer for a value never set. value_or folds both
// kinds of absence into one, so callers test a single optional.
std::optional<fs::path> bound_root()
{
    return rpc_root.get().value_or(std::nullopt);
}

std::optional<WorkspaceBinding> bound_binding()
{
    return rpc_binding.get().value_or(std::nullopt);
}

// The current context with the root (and the binding) replaced.
common::ContextSnapshot derive(std::optional<fs::path> root)
{
    return rpc_root.with(std::move(root));
}

// Builds one snapshot holding both values, so a caller installs them with a single replacement and
// no code runs with the new root beside the old binding.
common::ContextSnapshot derive(std::optional<fs::path> root, std::optional<WorkspaceBinding> binding)
{
    const common::ContextSnapshot with_root = rpc_root.with(std::move(root));
    // Stacked on with_root rather than made with rpc_binding.with, which starts from the current
    // context and would drop the root just set.
    return common::Context::with_value(with_root.get(), rpc_binding.key(),
                                       std::make_shared<const std::optional<WorkspaceBinding>>(std::move(binding)));
}

common::ContextSnapshot derive_binding(std::optional<WorkspaceBinding> binding)
{
    return rpc_binding.with(std::move(binding));
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TaskMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Process-wide state. The lock is held for one read or write and never while
// calling out (resolution and the environment fallback run outside it), so a
// plain mutex serves: nothing re-enters.
struct Registry {
    std::mutex lock;
    // Held in resolved form, as are the values of task_roots, so workspace_root can return them
    // without touching the file system. The bindings keep their local_root as the caller spelled
    // it.
    std::optional<fs::path> focused_root;
    std::optional<WorkspaceBinding> focused_binding;
    TaskMap<fs::path> task_roots;
    TaskMap<WorkspaceBinding> task_bindings;
};

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe.
Registry& registry()
{
    static Registry r;
    return r;
}

std::string normalise_task_id(std::string_view task_id)
{
    return common::strip(task_id);
}

// Folds an unset variable into an empty string, so the caller needs one test for both.
std::string raw_env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

fs::path env_workspace_root()
{
    std::string chosen = raw_env("WORKSPACE");
    if (chosen.empty())
        chosen = raw_env("PLIMO_WORKSPACE");
    if (chosen.empty())
        chosen = "/workspace";
    // Trimming comes after the choice between the variables. With WORKSPACE="   " and
    // PLIMO_WORKSPACE="/srv/e", the blank value has already won, is trimmed to nothing and becomes
    // "/workspace"; trimming earlier would pick "/srv/e".
    chosen = common::strip(chosen);
    if (chosen.empty())
        chosen = "/workspace";
    try {
        std::error_code ec;
        // The error_code overload gives false for a missing path or a failed lookup instead of
        // throwing, so such settings also end at the current directory.
        if (fs::is_directory(chosen, ec))
            return resolve_nonstrict(chosen);
    } catch (const fs::filesystem_error&) {
        // A loop or an unreadable link in the setting: use the current
        // directory, as for a setting that names no directory.
    } catch (const std::invalid_argument&) {
        // An embedded NUL cannot name a directory.
    }
    // Outside the try block, so a failure to find the current directory reaches the caller.
    return resolve_nonstrict(fs::current_path());
}

fs::path workspace_root()
{
    if (auto root = bound_root())
        return *root;
    {
        // The inner block releases the lock before the environment fallback, which does file
        // system work.
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        if (r.focused_root)
            return *r.focused_root;
    }
    return env_workspace_root();
}

void set_focused_workspace_root(std::optional<fs::path> root)
{
    std::optional<fs::path> resolved;
    // Resolved before the lock is taken: a failure throws here and leaves the earlier focused root
    // in place.
    if (root)
        resolved = resolve_nonstrict(*root);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.focused_root = std::move(resolved);
}

std::optional<fs::path> get_focused_workspace_root()
{
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    return r.focused_root;
}

void set_focused_workspace_binding(std::optional<WorkspaceBinding> b)
{
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.focused_binding = std::move(b);
}

std::optional<WorkspaceBinding> get_focused_workspace_binding()
{
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    return r.focused_binding;
}

void register_task_workspace(std::string_view task_id, const fs::path& root)
{
    std::string id = normalise_task_id(task_id);
    if (id.empty())
        return;
    // A relative root is fixed against the current directory of this moment, so a later change of
    // directory does not move the task.
    fs::path resolved = resolve_nonstrict(root);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.task_roots.insert_or_assign(std::move(id), std::move(resolved));
}

void register_task_workspace_binding(std::string_view task_id, WorkspaceBinding b)
{
    std::string id = normalise_task_id(task_id);
    if (id.empty())
        return;
    // Must come before b is moved into the map below, which would leave local_root unspecified. A
    // throw here changes neither map.
    fs::path resolved = resolve_nonstrict(b.local_root);
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // Copies id, because the next statement still needs it and is the one that may move it.
    r.task_bindings.insert_or_assign(id, std::move(b));
    r.task_roots.insert_or_assign(std::move(id), std::move(resolved));
}

void unregister_task_workspace(std::string_view task_id)
{
    const std::string id = normalise_task_id(task_id);
    if (id.empty())
        return;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto it = r.task_roots.find(id); it != r.task_roots.end())
        r.task_roots.erase(it);
    if (auto it = r.task_bindings.find(id); it != r.task_bindings.end())
        r.task_bindings.erase(it);
}

void clear_task_workspaces()
{
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.task_roots.clear();
    r.task_bindings.clear();
}

std::optional<fs::path> root_for_task(std::string_view task_id)
{
    const std::string id = normalise_task_id(task_id);
    if (id.empty())
        return std::nullopt;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.task_roots.find(id);
    if (it == r.task_roots.end())
        return std::nullopt;
    return it->second;
}

std::optional<WorkspaceBinding> binding_for_task(std::string_view task_id)
{
    const std::string id = normalise_task_id(task_id);
    if (id.empty())
        return std::nullopt;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.task_bindings.find(id);
    if (it == r.task_bindings.end())
        return std::nullopt;
    return it->second;
}

std::optional<fs::path> bind_rpc_workspace(std::string_view task_id)
{
    std::optional<fs::path> root = root_for_task(task_id);
    if (!root)
        return std::nullopt;
    // For a task registered by root only, binding_for_task gives none, and that none is stored
    // over any binding from an earlier call.
    common::replace_current_context(derive(*root, binding_for_task(task_id)));
    return root;
}

std::optional<WorkspaceBinding> active_binding()
{
    // A context bound to none looks the same here as one never bound, so a task registered by root
    // only still gets the focused binding, and its host if it has one.
    if (auto b = bound_binding())
        return b;
    return get_focused_workspace_binding();
}

std::shared_ptr<const SshHost> remote_for_rpc()
{
    auto b = active_binding();
    if (!b || !b->is_remote())
        return nullptr;
    return b->remote;
}

// Everything that can fail in resolution runs before the context is replaced. If it throws, the
// object was never constructed and no destructor runs.
WorkspaceRootScope::WorkspaceRootScope(const fs::path& root)
    : root_(resolve_nonstrict(root)), previous_(bound_root()), entered_(common::current_context())
{
    installed_ = derive(root_);
    common::replace_current_context(installed_);
}

WorkspaceRootScope::~WorkspaceRootScope()
{
    // Untouched in between: the very snapshot of before comes back, which
    // keeps an enclosing ContextScope content. Otherwise only the root is
    // put back, over whatever else was bound meanwhile.
    if (common::current_context() == installed_)
        common::replace_current_context(std::move(entered_));
    else
        common::replace_current_context(derive(std::move(previous_)));
}

// The members are initialised in declaration order, so binding_ must stay declared before root_: b
// is already moved from when the root is resolved, and the path is read from binding_.
WorkspaceBindingScope::WorkspaceBindingScope(WorkspaceBinding b)
    : binding_(std::move(b)),
      root_(resolve_nonstrict(binding_.local_root)),
      previous_root_(bound_root()),
      previous_binding_(bound_binding()),
      entered_(common::current_context())
{
    installed_ = derive(root_, binding_);
    common::replace_current_context(installed_);
}

WorkspaceBindingScope::~WorkspaceBindingScope()
{
    // Compares snapshot identity, not content. A nested scope that ended untouched has put back
    // this very snapshot, so the outer scope takes this branch too.
    if (common::current_context() == installed_) {
        common::replace_current_context(std::move(entered_));
        return;
    }
    // Two separate installs, because each derived snapshot starts from the context current at that
    // moment. Computing both first would make the second undo the first.
    common::replace_current_context(derive_binding(std::move(previous_binding_)));
    common::replace_current_context(derive(std::move(previous_root_)));
}

common::ContextSnapshot context_with_workspace_root(const fs::path& root)
{
    return derive(resolve_nonstrict(root));
}

common::ContextSnapshot context_with_workspace_binding(const WorkspaceBinding& b)
{
    // The root is bound resolved while b keeps its own spelling: a local_root of "/w/stub/./" is
    // bound as the root "/w/stub", if no links are involved, and stays "/w/stub/./" in the
    // binding.
    return derive(resolve_nonstrict(b.local_root), b);
}

} // namespace quorv_ai_agent_vyn::mcp_os
