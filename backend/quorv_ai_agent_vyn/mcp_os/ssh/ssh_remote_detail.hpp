// Helpers shared by the source files of ssh_remote; not part of its API.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorv_ai_agent_vyn::mcp_os {
class SshHost;
struct RemoteRunOptions;
} // namespace quorv_ai_agent_vyn::mcp_os

namespace quorv_ai_agent_vyn::mcp_os::ssh_detail {

/// `path` normalised, after refusing what the command formats cannot carry
/// (NUL bytes, line feeds, carriage returns): InvalidRemotePathError naming
/// `op` and the path.
[[nodiscard]] std::string checked_path(std::string_view op, std::string_view path);

/// Throws InvalidRemotePathError unless `path` can be carried as it is.
void refuse_uncarriable(std::string_view op, std::string_view path);

/// Output bytes as text: decoded as UTF-8 with replacement, stripped.
[[nodiscard]] std::string stripped_text(std::string_view bytes);

/// "ssh", the batch options that keep a child on the master, "--" and the
/// destination: the command line every batch child starts from.
[[nodiscard]] std::vector<std::string> batch_ssh_argv(const SshHost& host);

/// Ends the process group `group` on the host whose leader's arguments hold
/// `token` (SIGTERM, then SIGKILL after REMOTE_KILL_GRACE), through a child
/// of its own; every failure is ignored.
void end_host_group(const SshHost& host, long group, std::string_view token);

/// What a command sent on a command channel came to.
struct ChannelOutcome {
    enum class Kind {
        Answered,    ///< the command ran: its status and both outputs
        TimedOut,    ///< ended by its time-out (on the host too)
        Stopped,     ///< ended by its stop flag (on the host too)
        Lost,        ///< the channel's ssh ended: `returncode` and `err` are its
        Unavailable, ///< nothing was sent: the caller runs a child instead
    };
    Kind kind = Kind::Unavailable;
    int returncode = 0;
    std::string out;
    std::string err;
};

/// Runs `command` (already checked: no NUL byte) on one of the host's
/// command channels, opening one when none is free and fewer than the
/// host's bound are open. Blocks for at most options.timeout (the opening
/// included), plus the bounded clean-up of a command ended on the host.
[[nodiscard]] ChannelOutcome run_on_channel(const SshHost& host, std::string_view command,
                                            const RemoteRunOptions& options);

/// How many commands were sent on command channels in this process.
[[nodiscard]] std::size_t channel_commands_sent();

/// For tests: while on, the text of every command sent on a command
/// channel is kept, for channel_commands_recorded().
void record_channel_commands(bool on);
[[nodiscard]] std::vector<std::string> channel_commands_recorded();

/// A recorded channel command: its text, when it was sent and when it was
/// done with (answered, ended or lost).
struct ChannelCommandSpan {
    std::string command;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
};
/// The recorded commands with their times, for a bench's timeline.
[[nodiscard]] std::vector<ChannelCommandSpan> channel_command_spans();

/// How long a command channel may stay idle before it is closed, so that
/// the master's own ControlPersist still counts from the host's last real
/// use.
inline constexpr std::chrono::milliseconds CHANNEL_IDLE_DEFAULT{60000};

/// Sets that idle time for every host (at least 1 ms); channels already
/// idle are measured against the new time from their last use.
void set_channel_idle_time(std::chrono::milliseconds idle);

/// Closes every idle command channel now (their shells on the host end);
/// channels carrying a command close when it is done.
void close_idle_channels();

} // namespace quorv_ai_agent_vyn::mcp_os::ssh_detail
