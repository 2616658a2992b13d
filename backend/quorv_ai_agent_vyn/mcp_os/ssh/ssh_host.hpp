// One SSH host as the transport (ssh_remote.hpp) reaches it: the descriptor
// built from a workspace registry row, its control socket and the OpenSSH
// options every command shares.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_errors.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Value of OpenSSH's ControlPersist: the master stays up until it has had no
/// multiplexed client for this many seconds.
inline constexpr std::string_view SSH_PERSIST_SECONDS = "1800";
/// Value of OpenSSH's ConnectTimeout, seconds.
inline constexpr std::string_view SSH_CONNECT_TIMEOUT = "10";

/// Whether ssh may prompt: Yes adds BatchMode=yes (never prompt, fail
/// instead), for everything but the interactive terminal line.
enum class Batch { No, Yes };

/// The fields of an SshHost, for construction with designated initialisers.
struct SshHostFields {
    /// An alias of the user's OpenSSH configuration, or a host name.
    std::string host;
    /// Login user; empty leaves it to the OpenSSH configuration.
    std::string user;
    /// 0 means "take it from the OpenSSH configuration".
    std::int64_t port = 22;
    /// Root of the workspace on the host, a POSIX path.
    std::string remote_path;
    /// True: configuration mode (ssh resolves the alias; user and port never
    /// go on the command line). False: explicit mode. Unset: configuration
    /// mode exactly when `user` is empty and `port` is 22.
    std::optional<bool> via_config;
};

/// One SSH host: immutable, a value (equal when all five fields are equal,
/// ordered and hashable so it can key a map). Shared freely across threads.
class SshHost {
public:
    /// Throws InvalidSshHostError or InvalidRemotePathError (see above). The
    /// host and user are stored unchanged (nothing is trimmed).
    explicit SshHost(SshHostFields fields);

    [[nodiscard]] const std::string& host() const noexcept { return host_; }
    [[nodiscard]] const std::string& user() const noexcept { return user_; }
    [[nodiscard]] int port() const noexcept { return port_; }
    [[nodiscard]] const std::string& remote_path() const noexcept { return remote_path_; }
    [[nodiscard]] bool via_config() const noexcept { return via_config_; }

    /// The destination argument of every ssh and sftp command: `host` in
    /// configuration mode, else "user@host" when there is a user.
    [[nodiscard]] std::string destination() const;

    /// <state dir>/ssh/ctrl, looked up afresh (the state directory follows
    /// the environment). Creates nothing.
    [[nodiscard]] std::filesystem::path control_dir() const;

    /// control_dir()/<first 20 hex digits of sha256("user@host:port")>.sock.
    /// The name is 25 characters whatever the host. Creates nothing.
    [[nodiscard]] std::filesystem::path control_socket() const;

    /// The OpenSSH options every command shares, in order: ControlPath (the
    /// socket path in double quotes, so a state directory with a blank stays
    /// one value), ControlPersist, ConnectTimeout, ServerAliveInterval=15,
    /// ServerAliveCountMax=4, BatchMode=yes for Batch::Yes, then "-p" and the
    /// port in explicit mode when the port is neither 0 nor 22. No
    /// ControlMaster option: only the login command creates a master, and
    /// the batch children add ControlMaster=no and a proxy command that
    /// fails, so that without a master they fail instead of logging in.
    [[nodiscard]] std::vector<std::string> base_args(Batch batch = Batch::No) const;

    /// The registry fields: "type": "ssh", "host", "remote_path", and in
    /// explicit mode "port" and (when set) "user".
    [[nodiscard]] boost::json::object to_registry() const;

    /// From a workspace registry row: "host", "user", "remote_path" as text
    /// (absent, null, false, 0 or "" give ""), "port" as a whole number (a
    /// text of digits is accepted; absent, null, false, 0 or "" give 22);
    /// configuration mode when the user is empty and the port is 0 or 22.
    /// Throws InvalidSshHostError (blank host, a port that is not a whole
    /// number or out of range) and what the constructor throws.
    [[nodiscard]] static SshHost from_registry(const boost::json::object& row);

    friend bool operator==(const SshHost&, const SshHost&) = default;
    friend auto operator<=>(const SshHost&, const SshHost&) = default;

private:
    std::string host_;
    std::string user_;
    int port_ = 22;
    std::string remote_path_;
    bool via_config_ = true;
};

/// The host of a workspace registry row: nullopt unless the row's "type",
/// trimmed and lower-cased, is "ssh"; otherwise SshHost::from_registry of the
/// row, whose refusals pass on.
[[nodiscard]] std::optional<SshHost> remote_for_registry_row(const boost::json::object& row);

/// The message shown while `host`'s master connection is not up.
[[nodiscard]] std::string ensure_master_hint(const SshHost& host);

} // namespace quorv_ai_agent_vyn::mcp_os

template <>
struct std::hash<quorv_ai_agent_vyn::mcp_os::SshHost> {
    std::size_t operator()(const quorv_ai_agent_vyn::mcp_os::SshHost& h) const noexcept;
};
