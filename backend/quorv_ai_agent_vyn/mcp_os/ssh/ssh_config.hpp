// What the user's own OpenSSH client knows about a host: the Host aliases of
// ~/.ssh/config for the host field's suggestions, what `ssh -G` resolves an
// alias to, and the wording shown when a host's master connection is down.
//
// User, port, identity file and jump host stay the business of `ssh`: the
// backend never stores them and never reads a password, passphrase or key.
// Every function fails soft (an empty result) on missing or unreadable files,
// a missing `ssh`, a time-out or a failing `ssh`; none logs.
//
// No shared state: every function may run on any thread, also concurrently
// with itself. They read the environment, so nobody may write it meanwhile.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// The client configuration file: `.ssh/config` in USERPROFILE when that is
/// set and non-empty, else in the home directory (paths::home_dir). Throws
/// paths::HomeDirError when there is no home directory at all.
[[nodiscard]] std::filesystem::path ssh_config_path();

/// The names of the configuration file's `Host` lines, sorted by code point,
/// without duplicates and without the lone "*". Only that one file is read
/// (Include is not followed, Match blocks give nothing); patterns such as
/// "*.corp" are listed as they are. Undecodable bytes read as U+FFFD. A
/// missing file, something other than a regular file, or a read error gives
/// the empty list. Blocks for one file read.
[[nodiscard]] std::vector<std::string> ssh_config_aliases();
/// The names ssh_config_aliases takes from the bytes of a configuration file.
[[nodiscard]] std::vector<std::string> parse_ssh_config_aliases(std::string_view bytes);

/// True when `name` may be handed to `ssh` as a destination: not empty,
/// well-formed UTF-8, not beginning with "-" (it would read as an option) and
/// free of white space and control characters (C0, DEL, C1), which could
/// split it or smuggle in further configuration text.
[[nodiscard]] bool is_safe_ssh_name(std::string_view name) noexcept;

struct SshLookupOptions {
    /// How long `ssh -G` may run before its process group is killed.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

/// Resolved settings of a host: keys among hostname, user, port,
/// identityfile and proxyjump, each present only when `ssh -G` printed it
/// with a non-empty value (the first value of a key wins).
using SshHostInfo = std::map<std::string, std::string>;

/// Runs `ssh -G -- <alias>` (found on PATH, no shell, stdin from /dev/null)
/// with the alias trimmed of white space, and keeps the settings above. Empty
/// without starting anything when the trimmed alias is empty or not
/// is_safe_ssh_name; empty when `ssh` cannot start, exceeds the time-out
/// (then killed with its group and reaped) or exits with a non-zero status.
/// Blocks the calling thread while `ssh` runs; meant for worker threads.
[[nodiscard]] SshHostInfo ssh_host_info(std::string_view alias, const SshLookupOptions& options = {});
/// The settings ssh_host_info keeps of what `ssh -G` printed.
[[nodiscard]] SshHostInfo parse_ssh_g_output(std::string_view out);

/// The settings shown under the host field: the empty object when
/// ssh_host_info gives nothing, else exactly the string members hostname,
/// user, port ("22" when not printed), identity (the first identityfile) and
/// proxyjump, in this order, "" for what was not printed.
[[nodiscard]] boost::json::object ssh_config_for_ui(std::string_view alias,
                                                    const SshLookupOptions& options = {});

/// The message shown while the master connection to `destination` (the host
/// argument ssh is given: the alias, or user@host, or the host) is not up.
[[nodiscard]] std::string ensure_master_hint(std::string_view destination);

} // namespace quorv_ai_agent_vyn::mcp_os
