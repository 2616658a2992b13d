// What the source files of git_status share; not part of its API.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorv_ai_agent_vyn::web::git_status::detail {

/// `p` made absolute and folded ("." and ".." removed), links untouched.
[[nodiscard]] std::filesystem::path plain(const std::filesystem::path& p);

/// The components of `p` below `base`, or none when `p` is neither `base`
/// nor below it; compared component by component as written.
[[nodiscard]] std::optional<std::vector<std::string>> components_below(const std::filesystem::path& base,
                                                                       const std::filesystem::path& p);

/// The parts joined by "/".
[[nodiscard]] std::string join_slash(const std::vector<std::string>& parts);

/// When the git runs of one step must have ended; several runs share one.
using Deadline = std::chrono::steady_clock::time_point;

[[nodiscard]] Deadline deadline_after(std::chrono::duration<double> timeout);

/// What one git run gave.
struct GitOutput {
    int exit_code = 0;
    std::string out;
};

/// git (found on PATH now) with `options`, then `args`, in `cwd`, as run_git
/// runs it, ended when `deadline` passes; none when git is not on PATH,
/// cannot start or was ended. Never throws.
[[nodiscard]] std::optional<GitOutput> spawn_git(const std::vector<std::string>& options,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd, Deadline deadline);

/// The options of every read in `root`: git_guard_options(root), then
/// driver_off_options of the configuration git reads there. None when that
/// read fails, is ended at `deadline` or names a driver that cannot be
/// switched off. With `work_tree_named`, also whether that configuration
/// sets "core.worktree" (without it, a folder holding ".git" is its own
/// work tree, and no run needs to ask).
[[nodiscard]] std::optional<std::vector<std::string>> read_guard_options(const std::filesystem::path& root,
                                                                         Deadline deadline,
                                                                         bool* work_tree_named = nullptr);

/// Whether `config_list` (as `git config -z --list` prints it) sets
/// "core.worktree".
[[nodiscard]] bool names_work_tree(std::string_view config_list);

/// is_own_work_tree, ended at `deadline`.
[[nodiscard]] bool is_own_work_tree(const std::filesystem::path& dir, Deadline deadline);

/// The standard output of spawn_git when it is not empty, whatever the exit
/// status; else none.
[[nodiscard]] std::optional<std::string> output_of(std::optional<GitOutput> run);

} // namespace quorv_ai_agent_vyn::web::git_status::detail
