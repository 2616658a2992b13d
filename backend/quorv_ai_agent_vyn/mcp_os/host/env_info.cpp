/*
 * Builds the host snapshot as a JSON object and keeps the last one in a single process-wide slot.
 * A call brings its start time and root; if the slot matches, it gets a copy with the
 * fast-changing fields read anew, otherwise it gathers everything and replaces the slot. Most
 * facts that cannot be found become null instead of failing the call. Callers that miss at the
 * same time each gather for themselves, and the last one to finish decides what is kept.
 */
#include "quorv_ai_agent_vyn/mcp_os/host/env_info.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/env_info_detail.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/system/environ.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/host_platform.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Relaxed order is enough for this counter, as no other data is published through it.
std::atomic<std::uint64_t> gatherings{0};

// The one snapshot kept for the process: the last full gathering, the root
// text it was gathered for and the time its call started. The three are read
// and written together under the mutex; the gathering itself runs outside it.
struct CacheSlot {
    std::mutex mutex;
    // Empty until the first full gathering has finished, which makes every call before that a
    // miss.
    std::optional<json::object> snapshot;
    std::string key;
    double ts = 0.0;
};

CacheSlot& cache_slot()
{
    // Built on first use; the language guarantees that this happens once even when several threads
    // arrive together.
    static CacheSlot slot;
    return slot;
}

json::value non_empty_or_null(std::string text)
{
    return text.empty() ? json::value(nullptr) : json::value(std::move(text));
}

// Whether `path` is a regular file, links followed. A path that runs through
// something missing, a non-folder or a loop of links just does not count;
// any other failure (access denied) is unexpected and propagates.
bool regular_file(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode);
    // Taken at once, because a later library call may overwrite errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
        return false;
    // Leaves venv_info and the gathering before the slot is written, so an earlier snapshot stays
    // in place.
    throw fs::filesystem_error("stat", path, std::error_code(err, std::generic_category()));
}

std::string path_hint(std::string_view shell_tool)
{
    std::string out = "Prefer relative paths for mcp__os__ Read/Write/Edit/Glob/Grep. ";
    out += shell_tool;
    out += " and Terminal start with cwd=workspace_root. Do not assume the root is literal /workspace.";
    return out;
}

json::value user_name()
{
    const char* user = std::getenv("USER");
    // An empty USER counts as unset and falls through to USERNAME; with neither set the result is
    // null.
    if (user != nullptr && *user != '\0')
        return json::value(user);
    const char* username = std::getenv("USERNAME");
    return username != nullptr ? json::value(username) : json::value(nullptr);
}

json::object gather_full(const fs::path& root, const EnvInfoSources& sources, const common::Clock& clock)
{
    gatherings.fetch_add(1, std::memory_order_relaxed);
    const std::map<std::string, std::string> os_release = env_detail::read_os_release(sources.os_release);
    // A key missing from the file reads as an empty string, which the snapshot below turns into
    // null.
    const auto entry = [&](const char* key) {
        const auto it = os_release.find(key);
        return it == os_release.end() ? std::string() : it->second;
    };
    std::string distro_id = common::lower(common::strip(entry("ID")));
    const std::string id_like = common::lower(common::strip(entry("ID_LIKE")));

    struct utsname u {};
    const bool have_uname = ::uname(&u) == 0;
    const std::string system = have_uname ? u.sysname : "";
    const std::string release = have_uname ? u.release : "";
    // The kernel name is only a fallback for a missing ID, for example "Darwin" gives "macos". It
    // has to be settled before the package managers are looked up, since they take the distro id
    // as input.
    if (distro_id.empty() && common::lower(system) == "darwin")
        distro_id = "macos";
    if (distro_id.empty() && common::lower(system) == "windows")
        distro_id = "windows";
    // Stripping removes the lone space that is left when uname failed and both parts are empty.
    const std::string kernel = common::strip(system + " " + release);
    // The host's identification, with an empty processor type: the kernel
    // does not report one.
    const std::string uname_text = have_uname ? std::string(u.sysname) + " " + u.nodename + " " + u.release + " " +
                                                    u.version + " " + u.machine + " "
                                              : kernel;

    json::object package_manager = env_detail::detect_package_managers(distro_id, id_like);
    json::object git = env_detail::git_info(root);
    const std::optional<std::string> shell = env_detail::detect_shell();
    const std::string_view platform = host_platform();
    const std::string_view shell_tool = preferred_shell_tool();

    const std::string root_text = root.string();
    json::object snapshot;
    // The JSON object keeps insertion order, so the order of these assignments is the key order
    // the caller sees. Assigning to a key again later keeps its place.
    snapshot["workspace_root"] = root_text;
    snapshot["cwd_default"] = root_text;
    snapshot["path_hint"] = path_hint(shell_tool);
    snapshot["preferred_shell_tool"] = shell_tool;
    snapshot["os"] = json::object{
        {"platform", platform},
        {"arch", have_uname ? json::value(u.machine) : json::value("")},
        {"kernel", kernel},
        {"uname", uname_text},
        {"distro_id", non_empty_or_null(distro_id)},
        {"distro_version", non_empty_or_null(entry("VERSION_ID"))},
        {"distro_like", non_empty_or_null(id_like)},
        {"pretty_name", non_empty_or_null(entry("PRETTY_NAME"))},
    };
    snapshot["package_manager"] = std::move(package_manager);
    snapshot["shell"] = env_detail::or_null(shell);
    snapshot["user"] = user_name();
    snapshot["uid"] = static_cast<std::int64_t>(::getuid());
    snapshot["sudo_passwordless"] = env_detail::or_null(env_detail::sudo_passwordless());
    snapshot["git"] = std::move(git);
    snapshot["tools"] = env_detail::tool_versions();
    snapshot["venv"] = env_detail::or_null(env_detail::venv_info(root));
    // Read once for both keys, so the two cannot disagree within a snapshot.
    const std::optional<std::int64_t> port = env_detail::vyn_web_port();
    snapshot["vyn_web_port"] = env_detail::or_null(port);
    snapshot["plimo_web_port"] = env_detail::or_null(port);
    snapshot["disk_free_gb"] = env_detail::or_null(env_detail::disk_free_gb(root));
    snapshot["time"] = env_detail::time_info(clock);
    return snapshot;
}

} // namespace

namespace env_detail {

std::optional<std::string> venv_info(const fs::path& root)
{
    // The order matters: .venv wins when both folders exist. A folder counts only if it holds an
    // activation script, so an unrelated or half-made one is passed over.
    for (const char* name : {".venv", "venv"}) {
        const fs::path dir = root / name;
        if (regular_file(dir / "bin" / "activate") || regular_file(dir / "Scripts" / "Activate.ps1")) {
            std::error_code ec;
            const fs::path resolved = fs::weakly_canonical(dir, ec);
            // If links cannot be resolved, the plain path is still a usable answer.
            return (ec ? dir : resolved).string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> detect_shell()
{
    // SHELL is taken as it is, without looking for the program; only when it is unset or empty
    // does the search try bash, then sh. The result is empty if neither is found.
    const char* shell = std::getenv("SHELL");
    if (shell != nullptr && *shell != '\0')
        return std::string(shell);
    if (auto bash = which("bash"))
        return bash;
    return which("sh");
}

std::optional<bool> sudo_passwordless()
{
    // Empty means unknown: no sudo, a probe that timed out or one that could not be started. False
    // is kept for a sudo that ran and refused.
    if (!which("sudo"))
        return std::nullopt;
    try {
        // With -n sudo fails instead of asking for a password, so the probe does not wait on a
        // prompt.
        const common::RunResult result =
            common::run({.argv = {"sudo", "-n", "true"}, .out = common::Stdio::Null, .err = common::Stdio::Null},
                        {.timeout = PROBE_TIMEOUT});
        if (result.timed_out)
            return std::nullopt;
        return result.returncode == 0;
    } catch (const common::SpawnError&) {
        return std::nullopt;
    }
}

std::optional<double> disk_free_gb(const fs::path& root)
{
    struct statvfs st {};
    if (::statvfs(root.c_str(), &st) != 0)
        return std::nullopt;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are converted
    // before the product, which keeps it out of integer overflow. Example: 2621440 blocks of 4096
    // bytes are 10737418240 bytes, which gives 10.0.
    const double gib = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / 1073741824.0;
    // Rounded on the exact decimal value of the double, as printf does, so
    // 2.675 stays 2.67 the way its binary value asks.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", gib);
    return std::strtod(text, nullptr);
}

std::optional<std::int64_t> vyn_web_port()
{
    const std::string raw = common::getenv_pref({"PLIMO_WEB_PORT", "VYN_WEB_PORT"});
    if (raw.empty())
        return std::nullopt;
    try {
        // Text that is no integer throws here and ends up as null, the same as an unset variable.
        return common::py_int_from_str(raw);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

json::object time_info(const common::Clock& clock)
{
    const double seconds =
        std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
    // Floor instead of truncation, so a time before the epoch falls into the second it belongs to:
    // -0.5 becomes -1, not 0.
    const auto now = static_cast<std::time_t>(std::floor(seconds));
    std::tm local {};
    // Starts empty, so "local" is an empty string if the conversion fails.
    char text[64] = "";
    std::string tz;
    {
        // tzset rewrites the process-wide zone names: two snapshots gathered
        // at once must not read them while the other rewrites them.
        static std::mutex zone_lock;
        std::lock_guard guard(zone_lock);
        ::tzset();
        if (::localtime_r(&now, &local) != nullptr)
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
        // Copied while the lock is held, since the next tzset may replace the name. Entry 0 is the
        // standard-time name even in summer: Berlin in July gives "CET" beside an offset of +0200.
        if (const char* name = ::tzname[0])
            tz = name;
    }
    return json::object{
        {"unix", static_cast<std::int64_t>(now)},
        {"local", text},
        {"tz", tz.empty() ? json::value(nullptr) : json::value(tz)},
    };
}

std::uint64_t gathering_count() noexcept
{
    // The count stays the same on a cache hit, which is how a reused snapshot can be told from a
    // new one.
    return gatherings.load(std::memory_order_relaxed);
}

} // namespace env_detail

json::object gather_env_info(const EnvInfoSources& sources)
{
    const common::Clock& clock = sources.clock != nullptr ? *sources.clock : common::system_clock();
    // Taken before any probe runs; the same value is used to judge the slot's age and to stamp a
    // new entry.
    const double start = clock.wall_seconds();
    return env_detail::gather_for_root(workspace_root(), start, sources);
}

namespace env_detail {

json::object gather_for_root(const fs::path& root, double start, const EnvInfoSources& sources)
{
    const common::Clock& clock = sources.clock != nullptr ? *sources.clock : common::system_clock();
    const std::string key = root.string();

    CacheSlot& slot = cache_slot();
    std::optional<json::object> hit;
    {
        // The copy is made under the lock because another thread may replace the snapshot at any
        // moment. The refresh below works on that copy and needs no lock.
        const std::lock_guard lock(slot.mutex);
        // The limit itself is already too old: with 30 seconds and an entry from 100, a start of
        // 129.9 is a hit and 130 is a miss. A different root is a miss too, and its gathering then
        // takes over the slot.
        if (slot.snapshot && slot.key == key && start - slot.ts < env_detail::ENV_INFO_CACHE_TTL_SECONDS)
            hit = *slot.snapshot;
    }
    // Only the caller's copy is refreshed. The slot keeps its content and its time, so frequent
    // calls do not extend the life of the slower facts.
    if (hit) {
        (*hit)["disk_free_gb"] = or_null(env_detail::disk_free_gb(root));
        const std::optional<std::int64_t> port = env_detail::vyn_web_port();
        (*hit)["vyn_web_port"] = or_null(port);
        (*hit)["plimo_web_port"] = or_null(port);
        (*hit)["time"] = env_detail::time_info(clock);
        // The dereferenced optional is not a plain local variable, so without the move the whole
        // object would be copied on return.
        return std::move(*hit);
    }

    // If this throws, the store below is skipped.
    json::object snapshot = gather_full(root, sources, clock);
    {
        const std::lock_guard lock(slot.mutex);
        slot.snapshot = snapshot;
        slot.key = key;
        // Stamped with the start, not the end, so the time spent on the probes counts towards the
        // age: a gathering from 100 to 104 still expires at 130.
        slot.ts = start;
    }
    return snapshot;
}

} // namespace env_detail

} // namespace quorv_ai_agent_vyn::mcp_os
