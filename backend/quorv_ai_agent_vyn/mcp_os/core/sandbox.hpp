// Which workspace the current call works on, and the path checks that keep
// every local path of a tool or request inside it.
//
// Binding. A call (one tool call, one HTTP request) is bound to a workspace
// through two call-context values (common/async/call_context.hpp): the bound root
// and the bound WorkspaceBinding. Everything the call runs sees them: its
// coroutines across every co_await, run_on_pool work, tasks it spawns (which
// start with a copy; their changes never flow back). Other concurrent calls
// never see them. Outside a bound call, workspace_root() falls back to the
// process-wide focused root, then to the environment.
//
// Which binding form to use where:
// - Synchronous code (a run_on_pool job, a plain thread, a handler that does
//   not suspend): bind_rpc_workspace, WorkspaceRootScope and
//   WorkspaceBindingScope. They change the calling thread's current context
//   in place, so they hold only until the running handler ends: in a
//   coroutine, until its next co_await.
// - Coroutines: with_workspace_root / with_workspace_binding, which run an
//   awaitable under the bound context across all its suspensions. A tool call
//   binds its task and hands the root on in the same stretch of code:
//       auto root = bind_rpc_workspace(task_id);
//       if (!root) co_return not_bound(task_id);
//       auto run = with_workspace_root(*root, run_tool(call));
//       co_return co_await std::move(run);
//   with_workspace_root captures the current context (with the task's
//   binding) when it is called, so the binding rides along into the tool.
//
// Sandbox. resolve_workspace_path turns a path given to a tool or request
// into the real path it names, refusing paths whose target, with every
// symbolic link followed, lies outside the active root or inside the root's
// control directory ".plimo" (runtime state: a write to .plimo/env.sh would be
// code execution in the next terminal). The control directory is recognised
// by name and, where it exists, by identity (device and inode), so that a
// name that folds to it on a case-insensitive file system, or a bind mount of
// it, is refused too.
//
// Opening. A checked path is a name, and a name can change between the check
// and its use: a job running in the workspace may swap a link in (toward
// /etc, or toward .plimo/env.sh) after resolve_workspace_path approved the
// path. So nothing in the backend opens a local workspace file by a checked
// name: the file tools and the file API open through open_workspace_path,
// which opens what the check approved relative to a descriptor of the root,
// refuses any link met on the way, and checks the control directory's
// identity on what it opened.
//
// Thread-safety: every function here is safe from any thread. The path
// functions keep no state; the registries and the focused root are guarded by
// one mutex held for a single read or write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/call_context.hpp"
#include "quorv_ai_agent_vyn/common/async/context_executor.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

class SshHost;

/// Name of the per-workspace control directory, always directly under the
/// workspace root.
inline constexpr std::string_view DATA_DIR_NAME = ".plimo";

/// A path refused by the sandbox. The message is the whole content: "empty
/// path", "path outside workspace: <path as given>" or "protected path:
/// <path relative to the root>".
class PathSandboxError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Whether a resolved path inside the control directory's "meta" subtree may
/// be read (the agent reading its own session metadata).
enum class MetaRead { Refuse, Allow };

// --- Relative-path predicates (text only, no file system) -------------------
//
// Both first normalise `rel`: back slashes become "/", surrounding white space
// (Unicode) is trimmed, and leading "./" pairs are dropped one after another.
// Nothing else is folded.

/// True when `rel` names the control directory or anything below it.
[[nodiscard]] bool is_control_rel(std::string_view rel);

/// True when `rel` names ".plimo/meta" or anything below it.
[[nodiscard]] bool is_meta_rel(std::string_view rel);

// --- Path sandbox --------------------------------------------------------------

/// The real path `path` names under the active root (workspace_root(), read
/// once). `path` is trimmed; a relative path counts from the root; "~" is an
/// ordinary name. Checks in this order, reporting only the first failure:
/// empty, outside the root, inside the control directory (allowed only for
/// ".plimo/meta" and below with MetaRead::Allow). Throws PathSandboxError for
/// these; resolution failures (a link loop: std::filesystem::filesystem_error;
/// an embedded NUL: std::invalid_argument) pass unchanged.
[[nodiscard]] std::filesystem::path resolve_workspace_path(std::string_view path,
                                                           MetaRead meta = MetaRead::Refuse);

/// Opens `path` as resolve_workspace_path checks it (same refusals, same
/// PathSandboxError messages) and returns the descriptor; `flags` and `mode`
/// as for open(2) (O_CLOEXEC is added). The resolved path is opened relative
/// to a descriptor of the root with openat2 (RESOLVE_BENEATH,
/// RESOLVE_NO_MAGICLINKS, RESOLVE_NO_SYMLINKS: the resolved path holds no
/// link, so a link found there now was swapped in), or, where the kernel has
/// no openat2 (ENOSYS), by opening one component at a time with O_NOFOLLOW.
/// The first component of what was opened is compared with the control
/// directory by device and inode (and the second with its "meta" entry when
/// MetaRead::Allow lets the path in), so a directory renamed into place is
/// refused with "protected path: <rel>". A failed open throws
/// common::FileError with its errno (ELOOP, ENOTDIR or EXDEV for a link or a
/// climb met on the way; ENOENT for a missing file).
[[nodiscard]] common::UniqueFd open_workspace_path(std::string_view path, int flags, mode_t mode = 0600,
                                                   MetaRead meta = MetaRead::Refuse);

/// Whether open_workspace_dir creates missing directories.
enum class CreateDirs { No, Yes };

/// Opens the directory `path` as open_workspace_path does (same checks, same
/// refusals) and returns an O_PATH descriptor of it. With CreateDirs::Yes the
/// missing directories of the path are made first, beneath the deepest one
/// that exists, each opened without following links (a link swapped in
/// fails with ENOTDIR). A failure throws common::FileError.
[[nodiscard]] common::UniqueFd open_workspace_dir(std::string_view path, CreateDirs create = CreateDirs::No,
                                                  MetaRead meta = MetaRead::Refuse);

/// resolve_workspace_path for a tool that acts on a directory entry itself:
/// when the path's last component (taken as written: not ".", "..", nor
/// followed by "/") names a symbolic link, the link is the result, with its
/// directory resolved, and the checks apply to where the link lies, not to
/// what it points at. Any other path resolves exactly as
/// resolve_workspace_path. Same refusals and failures.
[[nodiscard]] std::filesystem::path resolve_workspace_entry(std::string_view path,
                                                            MetaRead meta = MetaRead::Refuse);

/// Makes open_workspace_path on the calling thread take the component walk
/// even where openat2 exists (tests of the fallback).
void force_open_walk_for_test(bool walk) noexcept;

/// True when `path` (trimmed; empty means the root) resolves inside the
/// control directory, the meta subtree included. A path outside the root, and
/// any std::invalid_argument of the resolution, give false; other resolution
/// failures (a link loop) pass to the caller.
[[nodiscard]] bool is_meta_protected(std::string_view path);

/// The resolved form of `p`: absolute against the current directory, "." and
/// ".." folded, symbolic links followed through every component that exists
/// (a ".." after a link steps up from its target); a missing tail stays as
/// written, folded lexically. Walks the components itself with one lstat each
/// (none past the first missing one). A link loop, or more than 40 links in
/// one resolution, throws std::filesystem::filesystem_error (ELOOP); an
/// embedded NUL throws std::invalid_argument.
[[nodiscard]] std::filesystem::path resolve_nonstrict(const std::filesystem::path& p);

/// File-system lookups (lstat and stat) made by the functions above on the
/// calling thread since it started; for benchmarks and tests.
[[nodiscard]] std::uint64_t sandbox_lookup_count() noexcept;

// --- Workspace binding ---------------------------------------------------------

/// What a call operates on: a local root, plus the SSH host for a workspace
/// on a remote machine (then `local_root` is the local stub directory holding
/// the backend's own state for it). Holds `local_root` exactly as given;
/// registries and call contexts hold its resolved form.
struct WorkspaceBinding {
    std::filesystem::path local_root;
    std::shared_ptr<const SshHost> remote;

    [[nodiscard]] bool is_remote() const noexcept { return remote != nullptr; }
};

/// The active root, always in resolved form: the root bound to the current
/// call context, else the focused root, else the environment fallback
/// (WORKSPACE, then PLIMO_WORKSPACE, each taken when set and not empty, else
/// "/workspace"; trimmed, blank meaning "/workspace"; used when it names a
/// directory, else the current directory). The fallback is evaluated afresh
/// on every call. Fails only when the current directory cannot be found.
[[nodiscard]] std::filesystem::path workspace_root();

/// The environment's root alone, as workspace_root() falls back on it.
[[nodiscard]] std::filesystem::path env_workspace_root();

/// Sets (resolved form) or clears the process-wide focused root; the focused
/// binding is untouched.
void set_focused_workspace_root(std::optional<std::filesystem::path> root);
[[nodiscard]] std::optional<std::filesystem::path> get_focused_workspace_root();

/// Sets or clears the process-wide focused binding, stored as given.
void set_focused_workspace_binding(std::optional<WorkspaceBinding> b);
[[nodiscard]] std::optional<WorkspaceBinding> get_focused_workspace_binding();

// Task registries. Task ids are trimmed of Unicode white space; an id that is
// then empty names no task: registration and removal do nothing, lookups give
// none. The root and binding maps are independent.

/// Maps the task to the resolved form of `root`, replacing an earlier root;
/// an earlier binding of the task stays.
void register_task_workspace(std::string_view task_id, const std::filesystem::path& root);
/// Maps the task to `b` (as given) and to the resolved form of its local root.
void register_task_workspace_binding(std::string_view task_id, WorkspaceBinding b);
/// Removes the task's root and binding; an unknown task is no error.
void unregister_task_workspace(std::string_view task_id);
/// Empties both registries; the focused root and binding stay.
void clear_task_workspaces();
[[nodiscard]] std::optional<std::filesystem::path> root_for_task(std::string_view task_id);
[[nodiscard]] std::optional<WorkspaceBinding> binding_for_task(std::string_view task_id);

/// Binds the current call context to the task: its root, and its binding
/// (none for a task registered by root only, which clears a binding bound
/// earlier in this context). Returns the root; for an unregistered task
/// returns none and changes nothing. Not undone: the values hold until the
/// context that is current now ends (see the top of this file for how long
/// that is in a coroutine).
std::optional<std::filesystem::path> bind_rpc_workspace(std::string_view task_id);

/// The binding of the current call context, else the focused binding. The
/// bound root alone is not consulted.
[[nodiscard]] std::optional<WorkspaceBinding> active_binding();

/// The SSH host of the active binding, or null for local work.
[[nodiscard]] std::shared_ptr<const SshHost> remote_for_rpc();

/// Binds the call-context root to the resolved form of `root` until the
/// scope ends, then puts back exactly the root in force before (also when a
/// bind_rpc_workspace changed it meanwhile); the bound binding is neither set
/// nor restored. Synchronous code only: must not span a co_await (use
/// with_workspace_root there). Scopes end in reverse order on the thread and
/// in the call that made them. A failing resolution throws and sets nothing.
class [[nodiscard]] WorkspaceRootScope {
public:
    explicit WorkspaceRootScope(const std::filesystem::path& root);
    ~WorkspaceRootScope();

    WorkspaceRootScope(const WorkspaceRootScope&) = delete;
    WorkspaceRootScope& operator=(const WorkspaceRootScope&) = delete;

    /// The resolved root this scope binds.
    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

private:
    std::filesystem::path root_;
    std::optional<std::filesystem::path> previous_;
    common::ContextSnapshot entered_;
    common::ContextSnapshot installed_;
};

/// Binds the call-context root (resolved form of `b.local_root`) and the
/// binding `b` until the scope ends, then puts back the previous binding and
/// then the previous root. Same rules as WorkspaceRootScope.
class [[nodiscard]] WorkspaceBindingScope {
public:
    explicit WorkspaceBindingScope(WorkspaceBinding b);
    ~WorkspaceBindingScope();

    WorkspaceBindingScope(const WorkspaceBindingScope&) = delete;
    WorkspaceBindingScope& operator=(const WorkspaceBindingScope&) = delete;

    [[nodiscard]] const WorkspaceBinding& binding() const noexcept { return binding_; }
    /// The resolved local root this scope binds.
    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

private:
    WorkspaceBinding binding_;
    std::filesystem::path root_;
    std::optional<std::filesystem::path> previous_root_;
    std::optional<WorkspaceBinding> previous_binding_;
    common::ContextSnapshot entered_;
    common::ContextSnapshot installed_;
};

/// The current context with the root bound to the resolved form of `root`
/// (for common::with_context or bind_context); installs nothing.
[[nodiscard]] common::ContextSnapshot context_with_workspace_root(const std::filesystem::path& root);
/// The current context with the resolved local root and `b` bound.
[[nodiscard]] common::ContextSnapshot context_with_workspace_binding(const WorkspaceBinding& b);

/// Coroutine form of WorkspaceRootScope: runs `task` with the root bound,
/// across all its suspensions; the caller's context is unchanged before and
/// after. The context (and the root's resolution, whose failure throws here)
/// is taken when this function is called, not when the result is awaited.
template <class T>
[[nodiscard]] boost::asio::awaitable<T> with_workspace_root(const std::filesystem::path& root,
                                                            boost::asio::awaitable<T> task)
{
    return common::with_context(context_with_workspace_root(root), std::move(task));
}

/// Coroutine form of WorkspaceBindingScope; as with_workspace_root. The
/// binding is taken by value: a caller may build it in the call itself.
template <class T>
[[nodiscard]] boost::asio::awaitable<T> with_workspace_binding(WorkspaceBinding b,
                                                               boost::asio::awaitable<T> task)
{
    return common::with_context(context_with_workspace_binding(b), std::move(task));
}

} // namespace quorv_ai_agent_vyn::mcp_os
