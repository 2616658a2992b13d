// The errors of the SSH transport (ssh_remote.hpp), for callers that only
// catch or throw them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os {

/// The message of every SshNotConnectedError.
inline constexpr std::string_view SSH_NOT_CONNECTED_MESSAGE =
    "SSH master is not connected \u2014 re-open the login terminal";

/// A failure of the SSH transport: ssh or sftp cannot start, a time-out, a
/// failed connection or transfer, a failed remote file command.
class SshError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The master connection is not up: the caller should have the user re-open
/// the login terminal. Always carries SSH_NOT_CONNECTED_MESSAGE.
class SshNotConnectedError : public SshError {
public:
    SshNotConnectedError();
};

/// A remote file or directory that does not exist (or cannot be entered);
/// what() is the normalised remote path. Deliberately not an SshError: the
/// connection worked, the path did not.
class RemoteNotFoundError : public std::runtime_error {
public:
    explicit RemoteNotFoundError(const std::string& path);
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

/// The host refused the final move of SshConnection::replace_bytes; what()
/// is its error output, or "mv failed" when it wrote none.
class RemoteReplaceError : public SshError {
public:
    using SshError::SshError;
};

/// SshConnection::replace_bytes was aimed at a directory: "is a directory:
/// <normalised path>".
class RemoteIsDirectoryError : public RemoteReplaceError {
public:
    using RemoteReplaceError::RemoteReplaceError;
};

/// SshConnection::create_bytes found an entry at the target's name: "file
/// exists: <normalised path>".
class RemoteExistsError : public RemoteReplaceError {
public:
    using RemoteReplaceError::RemoteReplaceError;
};

/// A host descriptor refused when it is built: a blank host ("ssh host
/// required"), a host or user that starts with "-" or holds white space,
/// control characters or invalid UTF-8 (see is_safe_ssh_name), a port
/// outside 0..65535, a registry port that is not a whole number.
class InvalidSshHostError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// A remote path (or a batched-read name) that the transport cannot carry
/// safely: NUL bytes and line breaks would split an sftp batch script or a
/// reply line. Refused before anything runs.
class InvalidRemotePathError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// A remote file that grew past the size a read allowed: the transfer was
/// stopped once the local copy held more than `max_bytes`; `received` is
/// how much had arrived by then (a lower bound of the file's size).
class RemoteFileTooLargeError : public std::runtime_error {
public:
    RemoteFileTooLargeError(const std::string& path, std::uint64_t max_bytes, std::uint64_t received);
    [[nodiscard]] std::uint64_t received() const noexcept { return received_; }

private:
    std::uint64_t received_;
};

} // namespace quorv_ai_agent_vyn::mcp_os
