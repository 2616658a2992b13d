// The os tool server's handlers and the pieces they share.
//
// Tool results (tool_result.hpp). Refusals a handler foresees are error results
// with short English texts; failures it does not foresee leave it as
// exceptions, which the caller answers as a failed call.
//
// SSH binding. A call bound to an SSH workspace (sandbox.hpp) works on the
// host's files and commands: remote_fs() hands the handler a connection and
// the remote root, remote_resolve() checks a tool path against that root by
// text alone, and remote_exec_one() runs one command there and turns its
// outcome into a result.
//
// Threads: everything here is stateless and safe from any thread; handlers
// run on the tool dispatch's worker threads, each with its own call's
// binding.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_result.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::common {
class EventFlag;
}

namespace quorv_ai_agent_vyn::mcp_os {

using common::EventFlag;

// --- Shell limits of the Bash tool ------------------------------------------------

/// Time limit in seconds of a call that gives none.
inline constexpr int DEFAULT_SHELL_TIMEOUT = 120;
/// Largest time limit a call may ask for; also the limit of a call that
/// waits until the command exits.
inline constexpr int MAX_SHELL_TIMEOUT = 600;
/// Output cap in bytes of a call that gives none.
inline constexpr int DEFAULT_MAX_OUTPUT = 32768;
/// Largest output cap a call may ask for.
inline constexpr int MAX_SHELL_OUTPUT_CAP = 2097152;

// --- SSH binding of a call -------------------------------------------------------

/// The SSH side of the call's workspace: a new handle for the bound host
/// (opening nothing) and the workspace's root on that host.
struct RemoteFs {
    SshConnection conn;
    std::string root;
};

/// The SSH side of the workspace bound to the current call (else of the
/// focused workspace); nullopt for a local workspace or none.
[[nodiscard]] std::optional<RemoteFs> remote_fs();

/// A tool path checked against a remote root: the absolute remote path, or
/// the refusal text ("empty path", "path outside workspace: <path>",
/// "protected path: <relative path>").
struct RemoteResolution {
    std::optional<std::string> path;
    std::string error; ///< set exactly when `path` is not

    [[nodiscard]] bool ok() const noexcept { return path.has_value(); }
};

/// resolve_remote_path with its refusal turned into a value; text work only,
/// nothing is sent to the host.
[[nodiscard]] RemoteResolution remote_resolve(std::string_view root, std::string_view path,
                                              MetaRead meta = MetaRead::Refuse);

/// Default time limit of remote_exec_one, seconds.
inline constexpr double REMOTE_EXEC_TIMEOUT_SECONDS = 60.0;

/// Runs `command` in the host's login shell and answers with a text result,
/// never throwing: exit 0 gives the standard output (UTF-8 with
/// replacement, trimmed; standard error dropped); another exit gives an
/// error result of the trimmed standard output, else the trimmed standard
/// error, else "exit code N"; a failed run (master down, time-out, ssh's own
/// status 255, ssh not startable, a stop) gives "remote exec failed: " and
/// the failure's message. A set `stop` ends the run as its time-out does,
/// killing the command on the host too.
[[nodiscard]] boost::json::object remote_exec_one(const SshConnection& conn, std::string_view command,
                                                  double timeout = REMOTE_EXEC_TIMEOUT_SECONDS,
                                                  const EventFlag* stop = nullptr);

// --- Local children --------------------------------------------------------------

/// A copy of this process's environment, taken now, for a child's
/// environment; the caller may change it freely.
[[nodiscard]] std::map<std::string, std::string> load_env();

// --- Edits of one file ---------------------------------------------------------------

/// Holds the process-wide edit lock of one file (`key`: its local path, or
/// host and path for an SSH file) for the scope's life. A tool that reads a
/// file and writes it back takes it, so that two overlapping edits never
/// both read the old content and the later write drops the earlier change.
class [[nodiscard]] FileEditLock {
public:
    explicit FileEditLock(const std::string& key);
    FileEditLock(const FileEditLock&) = delete;
    FileEditLock& operator=(const FileEditLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_; // outlives lock_, which is destroyed first
    std::unique_lock<std::mutex> lock_;
};

// --- Shell, job and environment tools ----------------------------------------------
//
// Handlers of the os table (server.hpp): each takes the call's arguments
// object, runs on a worker thread inside the call's workspace binding and
// answers with a tool result. An integer argument that cannot be converted
// (common::py_int) throws, so the call fails as a whole.

/// The command of a Bash call: "command" (as text, trimmed) when not empty,
/// else the alias "commands" (a string, an object with "command" or "cmd",
/// or a list of these), whose items' other members become arguments the call
/// does not already have. Removes "commands" from `args`; "" when there is
/// no command.
[[nodiscard]] std::string resolve_shell_command(boost::json::object& args);

/// The time limit of a Bash call in seconds: "timeout_seconds" (120 when
/// absent or empty) clamped to 1..600; 600 when "wait_until_exit" is set.
[[nodiscard]] int shell_timeout(const boost::json::object& args);

/// The per-stream output cap of a local Bash call in bytes:
/// "max_output_bytes" (32768 when absent or empty) clamped to 4096..2097152.
[[nodiscard]] std::size_t shell_output_cap(const boost::json::object& args);

/// "Bash": runs the command with `bash -lc` as a job of the job registry
/// (locally, with the workspace's env.sh sourced first), or on the SSH host
/// of an SSH workspace.
boost::json::object tool_shell_exec(boost::json::object& args);
/// "PowerShell": always the refusal that points to Bash.
boost::json::object tool_powershell_exec(boost::json::object& args);
/// "EnvInfo": the environment snapshot, or a probe of the SSH host.
boost::json::object tool_env_info(boost::json::object& args);
/// "job_status" and "job_cancel" for the argument "job_id".
boost::json::object tool_job_status(boost::json::object& args);
boost::json::object tool_job_cancel(boost::json::object& args);

} // namespace quorv_ai_agent_vyn::mcp_os
