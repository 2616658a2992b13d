// The page's git dialog: stage everything, commit with a message, push (with
// a user name and password when the remote asks for them), and a
// repository's branch, remote, ahead and behind counts and grouped changes.
//
// Every route works on one git work tree under the request workspace's local
// root (an SSH workspace's stub directory holds none, so git never runs on
// the SSH host). Answers come in four shapes, keys in this order:
// - run result {"ok", "stdout", "stderr", "exit_code"}: git ran to its end;
// - runner failure {"ok": false, "error", "code"}: git missing ("missing"),
//   out of time ("timeout"), or not startable ("os_error");
// - refusal {"error", "code"} before git ran ("not_repo", "no_message",
//   "too_long");
// - {"error": "invalid json"} for a body that is no JSON object.
//
// Credentials given for a push reach git only through the child's
// environment and a short-lived askpass script that holds none of them;
// they never appear on a command line, in a file's name, in a log or in an
// answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

/// Time limits, in seconds, of the routes' git commands.
inline constexpr double GIT_ADD_TIMEOUT_S = 15.0;
inline constexpr double GIT_COMMIT_TIMEOUT_S = 15.0;
inline constexpr double GIT_PUSH_TIMEOUT_S = 120.0;
inline constexpr double GIT_DETAIL_TIMEOUT_S = 5.0;
/// The runner's limit when the caller names none.
inline constexpr double GIT_DEFAULT_TIMEOUT_S = 30.0;
/// How long a git that ran out of time gets after SIGTERM before SIGKILL.
inline constexpr double GIT_KILL_GRACE_S = 2.0;
/// Longest commit message, in code points of the trimmed text.
inline constexpr std::size_t MAX_COMMIT_MESSAGE_CHARS = 4096;
/// The askpass script file's name starts with this.
inline constexpr std::string_view GIT_ASKPASS_PREFIX = "vyn-git-askpass-";
/// The askpass script: it holds no credential and answers git's prompt from
/// its environment (user name for a prompt naming a user, the password for
/// any other).
inline constexpr std::string_view GIT_ASKPASS_SCRIPT =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  *Username*|*User*) printf '%s\\n' \"$VYN_GIT_ASKPASS_USERNAME\" ;;\n"
    "  *Password*|*Pass*) printf '%s\\n' \"$VYN_GIT_ASKPASS_PASSWORD\" ;;\n"
    "  *) printf '%s\\n' \"$VYN_GIT_ASKPASS_PASSWORD\" ;;\n"
    "esac\n";

/// How a git command treats the repository's ownership and its own hooks
/// into the file system.
enum class GitTrust {
    /// The user asked for this command in this repository (add, commit,
    /// push): it is marked safe for git's ownership test whoever owns it.
    Asked,
    /// A read the page makes on its own (the status detail): marked safe
    /// only when this user owns it, and with the file-system monitor off,
    /// so a repository's configuration runs no program of its own, as the
    /// file tree's overlay reads it.
    Read,
};

/// The work tree that the request's `repo_root` names inside the workspace of
/// the current call: `repo_root` (empty meaning ".") through the path
/// sandbox; it must be an existing directory; then the innermost work tree
/// that holds it, never one above the workspace root. nullopt for every
/// failure (a sandbox refusal, a NUL byte, a file, a missing folder, no
/// work tree). File-system lookups only.
[[nodiscard]] std::optional<std::filesystem::path> git_root(std::string_view repo_root);

/// Runs git with `args` in `cwd` and answers the run result or a runner
/// failure. GitTrust::Asked puts `-c safe.directory=<cwd resolved>` first;
/// GitTrust::Read the overlay's guard (git_status::git_guard_options). git
/// is looked up on this process's
/// PATH at every call; its environment is this process's with `env` over it
/// and GIT_OPTIONAL_LOCKS removed for add, commit and push and "0" for every
/// other command; stdin is the null device; it runs in a session and
/// process group of its own (no terminal to prompt on). On time-out the
/// group gets SIGTERM, then SIGKILL after GIT_KILL_GRACE_S, so the call
/// always answers. Blocking; safe from any thread.
[[nodiscard]] boost::json::object run_git_cmd(const std::vector<std::string>& args,
                                              const std::filesystem::path& cwd,
                                              double timeout_s = GIT_DEFAULT_TIMEOUT_S,
                                              const std::map<std::string, std::string>& env = {},
                                              GitTrust trust = GitTrust::Asked);

/// A remote URL fit to show: user name and password dropped from its
/// authority; text without a scheme or without "@" in its authority
/// unchanged (trimmed); "" for text that cannot be split as a URL.
[[nodiscard]] std::string sanitize_remote_url(std::string_view url);

/// Writes GIT_ASKPASS_SCRIPT into the file at `script_path` (replacing what
/// it holds) and makes it 0700. Throws std::system_error.
void write_git_askpass(const std::filesystem::path& script_path);

/// `git push` in `repo` with `timeout_s`; with both `username` and
/// `password` non-empty through an askpass script created for this push in
/// the temporary directory, which is removed once git has ended, however
/// the push ends (also when the caller is cancelled meanwhile). Runs git on
/// `workers`.
boost::asio::awaitable<boost::json::object> push_repository(common::WorkerPool& workers, std::filesystem::path repo,
                                                            std::string username, std::string password,
                                                            double timeout_s);

/// The status detail of the work tree `root`: {"ok": true, "branch",
/// "remote_url", "ahead", "behind", "files": {"modified", "added",
/// "deleted", "renamed", "untracked", "conflict"}, "total"}. git failures
/// leave values empty or 0. Blocking.
[[nodiscard]] boost::json::object git_status_detail(const std::filesystem::path& root);

/// Route handlers of POST /api/git/add, /commit, /push and /status. They
/// run in the request workspace (the route binds it) and await git on the
/// request's worker pool.
boost::asio::awaitable<Response> handle_git_add(Request& request);
boost::asio::awaitable<Response> handle_git_commit(Request& request);
boost::asio::awaitable<Response> handle_git_push(Request& request);
boost::asio::awaitable<Response> handle_git_status_detail(Request& request);

/// Registers the four routes: add, commit and push behind the origin check,
/// status without it (it changes nothing).
void add_git_action_routes(App& app);

} // namespace quorv_ai_agent_vyn::web
