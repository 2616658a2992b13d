// The probes that look at the host and the workspace: the distribution, the
// program search path, tool versions, package managers and git state. Each
// runs its programs from an argument list, never through a shell, within
// PROBE_TIMEOUT, and answers null instead of failing when a program is
// missing or too slow.
#include "quorv_ai_agent_vyn/mcp_os/host/env_info.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/env_info_detail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Bytes kept of each output stream of a probe: far more than any version
// line or commit id, and a program that floods its output stays bounded.
constexpr std::size_t MAX_PROBE_OUTPUT = 64 * 1024;
constexpr std::size_t MAX_VERSION_CHARS = 200;
// Grep and Glob find rg themselves, so the snapshot only says it is there.
constexpr std::string_view RIPGREP_LABEL = "available through the Grep and Glob tools";

// Program looked up on PATH → manager reported; the order decides the order
// of `available` and the fallback choice.
constexpr std::pair<std::string_view, std::string_view> PKG_CANDIDATES[] = {
    {"apt-get", "apt"}, {"apt", "apt"},       {"dnf", "dnf"},   {"yum", "yum"},
    {"apk", "apk"},     {"zypper", "zypper"}, {"pacman", "pacman"}, {"brew", "brew"},
    {"winget", "winget"}, {"choco", "choco"}, {"scoop", "scoop"},
};

// Distribution id → the manager that distribution uses.
constexpr std::pair<std::string_view, std::string_view> DISTRO_PREFERRED[] = {
    {"debian", "apt"},   {"ubuntu", "apt"},     {"raspbian", "apt"},   {"linuxmint", "apt"}, {"pop", "apt"},
    {"fedora", "dnf"},   {"rhel", "dnf"},       {"centos", "dnf"},     {"rocky", "dnf"},     {"almalinux", "dnf"},
    {"amzn", "dnf"},     {"opensuse", "zypper"}, {"sles", "zypper"},   {"alpine", "apk"},    {"arch", "pacman"},
    {"manjaro", "pacman"}, {"darwin", "brew"},  {"macos", "brew"},     {"windows", "winget"},
};

// Output of a finished probe, decoded: an odd byte in a branch name or a
// version line becomes U+FFFD instead of failing the whole snapshot.
std::string text_of(const std::string& bytes)
{
    return common::decode_utf8_replace(bytes);
}

std::optional<std::string> non_empty(std::string text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

// Runs one probe program; empty when it cannot start or runs too long.
std::optional<common::RunResult> run_probe(common::SpawnOptions options,
                                           std::chrono::milliseconds timeout = env_detail::PROBE_TIMEOUT)
{
    // A probe never reads the backend's own standard input.
    options.in = common::Stdio::Null;
    try {
        common::RunResult result = common::run(
            options, {.timeout = timeout, .max_output_bytes = MAX_PROBE_OUTPUT});
        if (result.timed_out)
            return std::nullopt;
        return result;
    } catch (const common::SpawnError&) {
        return std::nullopt;
    }
}

// The words between runs of white space (common::is_space).
std::vector<std::string> split_words(std::string_view s)
{
    std::vector<std::string> out;
    while (true) {
        s = common::lstrip_view(s);
        if (s.empty())
            return out;
        std::size_t end = 1;
        while (end < s.size() && common::lstrip_view(s.substr(end)).size() == s.size() - end)
            ++end;
        out.emplace_back(s.substr(0, end));
        s.remove_prefix(end);
    }
}

// The whole file; empty when it cannot be opened or read.
std::optional<std::string> read_whole_file(const fs::path& path)
{
    const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string out;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0)
            return out;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string system_name()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return {};
    return u.sysname;
}

} // namespace

namespace env_detail {

std::map<std::string, std::string> read_os_release(const fs::path& path)
{
    std::map<std::string, std::string> out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
            return out;
        throw fs::filesystem_error("stat", path, std::error_code(err, std::generic_category()));
    }
    if (!S_ISREG(st.st_mode))
        return out;
    const std::optional<std::string> bytes = read_whole_file(path);
    if (!bytes)
        return out;
    for (const std::string& raw : common::splitlines(common::decode_utf8_replace(*bytes))) {
        const std::string_view line = common::strip_view(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string key = common::strip(line.substr(0, eq));
        std::string value = common::strip(common::strip(common::strip_view(line.substr(eq + 1)), "\""), "'");
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

std::optional<std::string> run_version(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    const std::optional<common::RunResult> result = run_probe({.argv = argv}, timeout);
    if (!result)
        return std::nullopt;
    const std::string chosen = text_of(!result->out.empty() ? result->out : result->err);
    const std::vector<std::string> lines = common::splitlines(common::strip_view(chosen));
    if (lines.empty())
        return std::nullopt;
    return common::cp_truncate(common::strip_view(lines.front()), MAX_VERSION_CHARS);
}

json::object tool_versions()
{
    json::object out;
    std::optional<std::string> python = run_version({"python3", "--version"});
    if (!python)
        python = run_version({"python", "--version"});
    out["python"] = or_null(python);
    out["node"] = or_null(run_version({"node", "--version"}));
    out["npm"] = or_null(run_version({"npm", "--version"}));
    out["git"] = or_null(run_version({"git", "--version"}));
    out["docker"] = or_null(run_version({"docker", "--version"}));
    out["ripgrep"] = RIPGREP_LABEL;
    return out;
}

json::object detect_package_managers(std::string_view distro_id, std::string_view id_like)
{
    std::set<std::string_view> found;
    json::array available;
    for (const auto& [program, manager] : PKG_CANDIDATES) {
        if (!which(program))
            continue;
        if (found.insert(manager).second)
            available.emplace_back(manager);
    }

    std::vector<std::string> candidates{std::string(distro_id)};
    for (std::string& word : split_words(id_like))
        candidates.push_back(std::move(word));

    json::value preferred = nullptr;
    for (const std::string& candidate : candidates) {
        const std::string id = common::lower(common::strip_view(candidate));
        if (id.empty())
            continue;
        for (const auto& [distro, manager] : DISTRO_PREFERRED) {
            if (distro == id && found.contains(manager)) {
                preferred = manager;
                break;
            }
        }
        if (!preferred.is_null())
            break;
    }
    if (preferred.is_null() && !available.empty())
        preferred = available.front();
    if (common::lower(system_name()) == "darwin" && found.contains("brew"))
        preferred = "brew";
    return json::object{{"preferred", std::move(preferred)}, {"available", std::move(available)}};
}

std::map<std::string, std::string> git_env()
{
    // Read-only git commands may refresh a stale stat cache under the index
    // lock; a lock left behind by a killed backend would block every later
    // write in the repository.
    return {{"GIT_OPTIONAL_LOCKS", "0"}};
}

json::object git_info(const fs::path& root)
{
    json::object out{{"is_git", false}, {"branch", nullptr}, {"head", nullptr}};
    const std::optional<std::string> git = which("git");
    if (!git)
        return out;
    const common::Environment env{.base = common::EnvBase::Empty, .set = git_env()};
    const auto git_run = [&](std::initializer_list<std::string> args) {
        std::vector<std::string> argv{*git, "-C", root.string()};
        argv.insert(argv.end(), args);
        return run_probe({.argv = std::move(argv), .env = env});
    };
    const std::optional<common::RunResult> toplevel = git_run({"rev-parse", "--show-toplevel"});
    if (!toplevel || toplevel->returncode != 0)
        return out;
    out["is_git"] = true;
    const std::optional<common::RunResult> branch = git_run({"branch", "--show-current"});
    if (!branch)
        return out;
    if (branch->returncode == 0)
        out["branch"] = or_null(non_empty(common::strip(text_of(branch->out))));
    const std::optional<common::RunResult> head = git_run({"rev-parse", "--short", "HEAD"});
    if (head && head->returncode == 0)
        out["head"] = or_null(non_empty(common::strip(text_of(head->out))));
    return out;
}

} // namespace env_detail
} // namespace quorv_ai_agent_vyn::mcp_os
