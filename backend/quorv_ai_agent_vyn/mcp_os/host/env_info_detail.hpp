// Internals of the environment snapshot: the probes, each finding out one
// fact, shared with the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/mcp_os/host/env_info.hpp"

namespace quorv_ai_agent_vyn::common {
class Clock;
}

namespace quorv_ai_agent_vyn::mcp_os::env_detail {

/// Time limit of every probe program.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};
/// A cached snapshot serves calls for the same root while younger than this.
inline constexpr double ENV_INFO_CACHE_TTL_SECONDS = 30.0;

/// The value, or null when there is none.
template <typename T>
[[nodiscard]] boost::json::value or_null(const std::optional<T>& v)
{
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

/// The entries of an os-release file: "KEY=value" lines, the value trimmed
/// and stripped of surrounding double, then single quotes; a later key wins.
/// Empty when the file is missing or not a regular file, or reading it fails.
/// Throws std::filesystem::filesystem_error when the file cannot be examined
/// for another reason than its absence (access denied on the way).
[[nodiscard]] std::map<std::string, std::string> read_os_release(const std::filesystem::path& path);

/// The first line (at most 200 characters) of what `argv` prints: its
/// standard output, or its standard error when the output is empty. Null
/// when it cannot start, runs past `timeout` (it is killed) or prints
/// nothing. The exit status does not matter.
[[nodiscard]] std::optional<std::string> run_version(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds timeout = PROBE_TIMEOUT);

/// {"python", "node", "npm", "git", "docker", "ripgrep"}: version lines or null.
[[nodiscard]] boost::json::object tool_versions();

/// {"preferred": manager or null, "available": [managers found on PATH]}.
[[nodiscard]] boost::json::object detect_package_managers(std::string_view distro_id, std::string_view id_like);

/// The whole environment of the git probe's children.
[[nodiscard]] std::map<std::string, std::string> git_env();

/// {"is_git", "branch", "head"} of the work tree that holds `root`.
[[nodiscard]] boost::json::object git_info(const std::filesystem::path& root);

/// The resolved path of root/.venv or root/venv (the first holding
/// bin/activate or Scripts/Activate.ps1), or null.
[[nodiscard]] std::optional<std::string> venv_info(const std::filesystem::path& root);

/// SHELL when set and not empty, else bash or sh found on PATH, else null.
[[nodiscard]] std::optional<std::string> detect_shell();

/// Whether `sudo -n true` succeeds; null when sudo is absent or too slow.
[[nodiscard]] std::optional<bool> sudo_passwordless();

/// Free space for unprivileged users on the file system of `root`, in GiB
/// rounded to 2 places; null when the query fails.
[[nodiscard]] std::optional<double> disk_free_gb(const std::filesystem::path& root);

/// The integer PLIMO_WEB_PORT (else VYN_WEB_PORT) holds, or null.
[[nodiscard]] std::optional<std::int64_t> vyn_web_port();

/// {"unix", "local", "tz"} for the clock's current time.
[[nodiscard]] boost::json::object time_info(const common::Clock& clock);

/// gather_env_info for `root`, whose text is the cache key, in a call that
/// started at `start` (seconds of the wall clock).
[[nodiscard]] boost::json::object gather_for_root(const std::filesystem::path& root, double start,
                                                  const EnvInfoSources& sources);

/// Full gatherings made by this process since it started; for tests and
/// benchmarks.
[[nodiscard]] std::uint64_t gathering_count() noexcept;

} // namespace quorv_ai_agent_vyn::mcp_os::env_detail
