// The SSH transport of SSH workspaces: the system OpenSSH client (`ssh`, and
// `sftp` for file contents) over one multiplexed master connection per host.
//
// Authentication is always interactive and happens once: the user runs
// `SshConnection::login_command()` in a terminal tab, types the password
// there, and the master it starts keeps the connection alive behind a Unix
// socket in the state directory. Every operation here then starts one short
// `ssh` or `sftp` child in batch mode that rides that master and never asks
// for a password, or sends its command on one of the host's command
// channels (RemoteRoad::Channel: such a child kept open, one round trip a
// command); without a master an operation fails at once with
// SshNotConnectedError. This module stores and reads no secret.
//
// Text from outside (host, user, alias, remote paths) never becomes an
// option of ssh: a host or user that could be read as one is refused when
// the descriptor is built, "--" precedes the destination in every command
// line, and remote paths that the command formats cannot carry (NUL, line
// breaks) are refused before anything runs.
//
// Every operation blocks its calling thread for the life of its child (at
// most its time-out, plus a bounded clean-up); callers run them on worker
// threads. Nothing here holds a lock while a child runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_errors.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_host.hpp"

namespace quorv_ai_agent_vyn::common {
class EventFlag;
}

namespace quorv_ai_agent_vyn::mcp_os {

using common::EventFlag;

/// How long an answer of SshConnection::is_master_alive is reused. The login
/// terminal's status poll asks at this interval; without the cache every poll
/// would start an ssh process.
inline constexpr std::chrono::milliseconds MASTER_CACHE_TTL{2000};
/// Default time limit of one remote command or transfer.
inline constexpr std::chrono::milliseconds SSH_DEFAULT_TIMEOUT{60000};
/// A remote command that timed out or was stopped: how long its process
/// group on the host has, after SIGTERM, to end before it gets SIGKILL. The
/// same bound the local children get to end after their kill.
inline constexpr std::chrono::milliseconds REMOTE_KILL_GRACE{5000};

/// What a remote command left: its exit status and both outputs, undecoded.
struct RemoteResult {
    int returncode = 0;
    std::string out;
    std::string err;
};

/// How run() reaches the host. Child: an ssh child of its own for this
/// command (2-3 round trips through the master plus a process start).
/// Channel: a command channel kept open on the master (one round trip):
/// for plain commands that end when their shell does; a command that
/// leaves processes running behind it (a server started in the
/// background) takes a child. When every channel of the host is busy, or
/// the host lacks what the channel needs (GNU head, mktemp), a Channel
/// command takes a child too. Answers, errors, time-outs and stops are
/// the same on both roads. ChannelSession: a command channel too, for a
/// command that may leave processes running (a Bash tool call): it runs in
/// a session and process group of its own with its outputs read to their
/// end, so it answers, times out and is stopped exactly as on a child, and
/// what it leaves running neither holds the channel nor reaches a later
/// answer. A host without `setsid` takes a child for it. SharedChannel: a
/// command channel for a caller that makes many commands behind what the
/// user waits for (the remote store's reads and writes): it leaves one of
/// the host's channels to the other roads, so that a tool call or a file
/// command finds one free.
///
/// A channel command that finds no channel free while none can be opened
/// waits for one at most as long as the host's fastest recent channel
/// command took (about one round trip, what a child costs more), then
/// takes a child.
enum class RemoteRoad { Child, Channel, ChannelSession, SharedChannel };

struct RemoteRunOptions {
    /// Fed to the command's standard input, which is then closed (also when
    /// empty). Unset: standard input is the null device.
    std::optional<std::string> input_bytes;
    std::chrono::milliseconds timeout = SSH_DEFAULT_TIMEOUT;
    /// When given and set while the command runs, the run ends as a time-out
    /// does (the local client's group is killed and the command's group on
    /// the host is ended) and throws SshError "ssh command stopped: ...".
    /// Must outlive the run.
    const EventFlag* stop = nullptr;
    RemoteRoad road = RemoteRoad::Child;
};

enum class Recursive { No, Yes };

/// What SshConnection::test asks about a path.
enum class RemoteTest {
    Exists,      ///< test -e
    Directory,   ///< test -d
    RegularFile, ///< test -f
};

struct RemoteStat {
    std::int64_t size = 0;
    double mtime = 0; ///< seconds since the epoch
    bool is_dir = false;
    std::string mode; ///< octal access rights as stat prints them; may be empty
};

struct RemoteEntry {
    enum class Type { File, Dir };
    std::string name;
    Type type = Type::File;
    std::int64_t size = 0; ///< 0 for directories
    friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

struct RemoteFileTimes {
    std::int64_t size = 0;
    std::int64_t mtime = 0; ///< whole seconds since the epoch
    friend bool operator==(const RemoteFileTimes&, const RemoteFileTimes&) = default;
};

/// Multiplexed operations on one host. Holds nothing but the descriptor:
/// any number of connections for one host share its master and the liveness
/// cache. Every operation is synchronous and safe to call from any thread.
///
/// Failure contract of the remote operations: no control socket file, or
/// one nobody listens on → SshNotConnectedError, nothing started; ssh
/// exits 255 with a socket, refusal, broken-pipe or permission failure, or
/// with the master found gone → SshNotConnectedError; other
/// 255 → SshError with ssh's error text; ssh cannot start → SshError "ssh
/// failed: ..."; time-out → SshError "ssh command timed out: ..." after the
/// local child's process group is killed and reaped and the command's
/// process group on the host is ended (SIGTERM, then SIGKILL to what is left
/// after REMOTE_KILL_GRACE; an `exec` in the command changes nothing); a stop
/// of run() likewise, with SshError "ssh command stopped: ...".
class SshConnection {
public:
    explicit SshConnection(SshHost host_cfg);

    [[nodiscard]] const SshHost& host_cfg() const noexcept { return host_cfg_; }

    // --- Master connection ----------------------------------------------------

    /// The shell command line the UI runs in a terminal tab to start the
    /// master (ssh ... -M -N ... -- destination), each argument quoted for a
    /// POSIX shell. Creates the control directory (mode 0700) first; a
    /// failure there is ignored (OpenSSH reports it in the terminal). A
    /// socket file that no master listens on any more (one that died
    /// uncleanly) is removed, so the new master can listen there.
    [[nodiscard]] std::string login_command() const;

    /// Whether the master answers ("ssh -O check", at most 10 s). Answers are
    /// cached per control socket for MASTER_CACHE_TTL; a missing socket file
    /// answers false without starting anything.
    [[nodiscard]] bool is_master_alive() const;

    /// Asks the master to exit ("ssh -O exit"); every failure is ignored. The
    /// liveness cache is left alone.
    void stop_master() const;

    /// Throws SshNotConnectedError when the control socket is missing or no
    /// master answers on it (a connect to the socket, no ssh process): what
    /// every command checks first, for a caller that answers without one.
    void ensure_connected() const;

    // --- Commands ---------------------------------------------------------------

    /// Runs `command` through the remote login shell, in a subshell that the
    /// leader of the session's process group waits for, so the command's
    /// text is evaluated as it is and an `exec` in it leaves the group and
    /// its leader in place. Non-zero exit statuses other than 255 are
    /// results, not errors.
    RemoteResult run(std::string_view command, const RemoteRunOptions& options = {}) const;

    /// run(command).returncode == 0; errors of run pass through.
    bool check(std::string_view command,
               std::chrono::milliseconds timeout = SSH_DEFAULT_TIMEOUT) const;

    /// The line a terminal runs for an interactive login shell on the host
    /// (starting in `remote_cwd` when given). Built, never run; no batch
    /// mode, so OpenSSH may fall back to its own prompt when the master is
    /// down.
    [[nodiscard]] std::string interactive_command(std::string_view remote_cwd = {}) const;

    // --- Files (paths are normalised first) -------------------------------------

    /// The whole remote file, through sftp. RemoteNotFoundError when it does
    /// not exist; SshError "sftp get failed for <path>: ..." otherwise. With
    /// `max_bytes`, a file larger than that fails with
    /// RemoteFileTooLargeError: the transfer is stopped soon after it passes
    /// the limit (checked about every 50 ms), so a huge file is never held
    /// whole, on disk or in memory.
    std::string read_bytes(std::string_view remote_path,
                           std::chrono::milliseconds timeout = SSH_DEFAULT_TIMEOUT,
                           std::optional<std::uint64_t> max_bytes = std::nullopt) const;

    /// The first `max_bytes` bytes of the remote file (all of it when it is
    /// no longer), through sftp: the transfer is stopped soon after it passes
    /// that size, so only the start of a huge file is fetched and kept.
    /// Fails as read_bytes does.
    std::string read_head(std::string_view remote_path, std::uint64_t max_bytes,
                          std::chrono::milliseconds timeout = SSH_DEFAULT_TIMEOUT) const;

    /// Creates or replaces the remote file with `data`, through sftp. The
    /// directory must exist (SshError "sftp put failed for <path>: ...").
    void write_bytes(std::string_view remote_path, std::string_view data,
                     std::chrono::milliseconds timeout = SSH_DEFAULT_TIMEOUT) const;

    /// Replaces the remote file with `data` in one step on the host: uploads
    /// to a hidden temporary name in the target's directory (which must
    /// exist), gives it the mode of the file it replaces, when there is one,
    /// and renames it over the target, so a reader (or a transfer cut off
    /// half way) sees the old content or the new, never a part. A target
    /// that is a directory is refused with RemoteIsDirectoryError; a failed
    /// move throws RemoteReplaceError; a failed upload fails as write_bytes.
    /// On every failure the temporary file is removed and the target is
    /// untouched.
    void replace_bytes(std::string_view remote_path, std::string_view data,
                       std::chrono::milliseconds timeout = SSH_DEFAULT_TIMEOUT) const;

    /// Creates the remote file with `data` where no entry has its name yet:
    /// uploads to a hidden temporary name in the target's directory (which
    /// must exist) and links it to the target, which the host refuses for an
    /// existing name in that same step, so nothing made meanwhile is
    /// replaced; the temporary name then goes. An entry already there (a
    /// directory or a link included) is refused with RemoteExistsError and
    /// left as it was; a failed link throws RemoteReplaceError ("ln failed"
    /// without error output); a failed upload fails as write_bytes. On every
    /// failure the temporary file is removed.
    void create_bytes(std::string_view remote_path, std::string_view data,
                      std::chrono::milliseconds timeout = SSH_DEFAULT_TIMEOUT) const;

    void mkdir_p(std::string_view remote_path) const;
    /// A missing path is no error.
    void rm(std::string_view remote_path, Recursive recursive = Recursive::No) const;
    /// Fails when the directory is not empty.
    void rmdir(std::string_view remote_path) const;
    /// Moves `src` to `dst`, replacing an existing file.
    void rename(std::string_view src, std::string_view dst) const;
    /// False for a failed test and for any SshError but SshNotConnectedError,
    /// which passes through.
    bool test(std::string_view remote_path, RemoteTest what = RemoteTest::Exists) const;

    // --- Listings -----------------------------------------------------------------

    /// The path's own metadata (symbolic links are not followed), GNU stat
    /// first, BSD stat second. RemoteNotFoundError when both fail.
    RemoteStat stat(std::string_view remote_path) const;

    /// Entry names, hidden ones included, sorted by code point.
    /// RemoteNotFoundError when ls fails.
    std::vector<std::string> listdir(std::string_view remote_path) const;

    /// Every entry with its type and size in one round trip, directories
    /// first, then by lower-cased name; symbolic links are files.
    /// RemoteNotFoundError when the directory cannot be entered.
    std::vector<RemoteEntry> listdir_full(std::string_view remote_path) const;

    /// The first `max_bytes` bytes of each file, keyed by the given name (a
    /// repeated name reads the path it was given last); a missing,
    /// unreadable or empty file, or one that is no regular file, gives "".
    /// One round trip and three host processes for the whole batch (per 512
    /// files); files that change while they are read can cost another round
    /// trip, and a host without GNU stat and head one more, where each file
    /// costs processes of its own. Names are free text; a path must not hold
    /// a NUL byte (InvalidRemotePathError). SshError "read_head_many failed"
    /// when a remote command fails.
    std::map<std::string, std::string> read_head_many(
        const std::vector<std::pair<std::string, std::string>>& named_paths,
        std::size_t max_bytes = 262144) const;

    /// For a script that reads heads inside a larger command: shell text
    /// that, with "$@" set to regular readable files, prints their first
    /// `max_bytes` bytes in the framed reply of read_head_many's batch.
    [[nodiscard]] static std::string heads_script(std::size_t max_bytes);
    /// That reply for `count` files: their heads in order, or nullopt
    /// unless every file was read and framed exactly with nothing changed
    /// while it was read.
    [[nodiscard]] static std::optional<std::vector<std::string>> parse_heads_script(std::string_view reply,
                                                                                    std::size_t count,
                                                                                    std::size_t max_bytes);

    /// Size and whole-second modification time of every regular file (or
    /// link to one) directly in the directory, in one round trip.
    /// RemoteNotFoundError when the directory cannot be entered.
    std::map<std::string, RemoteFileTimes> stat_many(std::string_view remote_path) const;

    // --- Path arithmetic (pure; see ssh_path.hpp) -----------------------------------

    [[nodiscard]] static std::string normpath(std::string_view path);
    [[nodiscard]] static std::string join(std::string_view root, std::string_view rel);
    [[nodiscard]] static std::optional<std::string> relpath(std::string_view path,
                                                            std::string_view root);

private:
    /// `sftp -b -` with `script` on its standard input.
    /// `stop_requested`, when given, is asked while sftp runs; true ends it
    /// (returncode -1, nothing thrown: the caller knows why it asked).
    RemoteResult sftp(std::string_view script, std::chrono::milliseconds timeout,
                      const std::function<bool()>& stop_requested = {}) const;
    /// What fetch does with a file past its `max_bytes`.
    enum class PastLimit { Throw, KeepHead };
    /// read_bytes and read_head: one sftp "get" into a temporary file.
    std::string fetch(std::string_view remote_path, std::chrono::milliseconds timeout,
                      std::optional<std::uint64_t> max_bytes, PastLimit past) const;
    /// What a command's exit status 255 means, from its error output: the
    /// master's loss (SshNotConnectedError) or SshError with that text.
    /// Always throws.
    [[noreturn]] void throw_for_255(std::string_view err) const;
    /// run() that turns a non-zero exit into SshError (stderr or `fallback`).
    void run_or_throw(std::string_view command, std::string_view fallback) const;
    /// Asks the master now ("ssh -O check") and stores the answer in the
    /// liveness cache as of `asked`.
    [[nodiscard]] bool check_master_now(std::chrono::steady_clock::time_point asked) const;

    SshHost host_cfg_;
};

/// Told when the operations find a host's master gone (it was up, or had
/// not been seen yet) or back (it was last seen gone); with the control
/// socket of that master and whether it is up now. Runs on the thread of
/// the operation that found out, so it must return quickly and not block.
using MasterStateListener = std::function<void(const std::filesystem::path& control_socket, bool alive)>;

/// Keeps a MasterStateListener registered while it lives. The listener may
/// still run once on another thread while the destructor returns; what it
/// reaches must stay valid (hold it by a weak reference).
class MasterStateSubscription {
public:
    explicit MasterStateSubscription(MasterStateListener listener);
    ~MasterStateSubscription();
    MasterStateSubscription(const MasterStateSubscription&) = delete;
    MasterStateSubscription& operator=(const MasterStateSubscription&) = delete;

private:
    std::uint64_t id_ = 0;
};

/// The banner of `ssh -V` (standard error, else standard output, trimmed),
/// or "" when ssh cannot be run within 5 s.
[[nodiscard]] std::string ssh_version();

/// {major, minor} of the first "OpenSSH_M.N" (or "OpenSSH-M.N") in a banner.
[[nodiscard]] std::optional<std::pair<int, int>> openssh_version_number(std::string_view banner);

/// Whether the client can share one connection through a control master:
/// always on POSIX hosts; on Windows hosts from OpenSSH 8.6 on (`version`,
/// or ssh_version() when empty).
[[nodiscard]] bool ssh_supports_control_master(std::string_view version = {});

} // namespace quorv_ai_agent_vyn::mcp_os
