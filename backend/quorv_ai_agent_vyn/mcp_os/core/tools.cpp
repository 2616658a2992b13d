#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

extern char** environ;

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

std::optional<RemoteFs> remote_fs()
{
    std::shared_ptr<const SshHost> host = remote_for_rpc();
    if (!host)
        return std::nullopt;
    return RemoteFs{.conn = SshConnection(*host), .root = host->remote_path()};
}

RemoteResolution remote_resolve(std::string_view root, std::string_view path, MetaRead meta)
{
    try {
        return {.path = resolve_remote_path(root, path, meta), .error = {}};
    } catch (const RemotePathError& e) {
        return {.path = std::nullopt, .error = e.what()};
    }
}

json::object remote_exec_one(const SshConnection& conn, std::string_view command, double timeout,
                             const EventFlag* stop)
{
    RemoteResult run;
    try {
        // A time limit below one millisecond would mean none at all.
        const double ms = std::isfinite(timeout) ? std::max(1.0, std::ceil(timeout * 1000.0)) : 1.0;
        run = conn.run(command, {.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ms)),
                                 .stop = stop,
                                 .road = RemoteRoad::ChannelSession});
    } catch (const std::exception& e) {
        return tool_result("remote exec failed: " + std::string(e.what()), true);
    }
    const std::string out = common::strip(common::decode_utf8_replace(run.out));
    if (run.returncode == 0)
        return tool_result(out);
    if (!out.empty())
        return tool_result(out, true);
    std::string err = common::strip(common::decode_utf8_replace(run.err));
    if (!err.empty())
        return tool_result(err, true);
    return tool_result("exit code " + std::to_string(run.returncode), true);
}

std::map<std::string, std::string> load_env()
{
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos && eq > 0)
            env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

namespace {

std::shared_ptr<std::mutex> file_edit_mutex(const std::string& key)
{
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard guard(mutex);
    if (locks.size() > 256)
        std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = locks[key];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

} // namespace

FileEditLock::FileEditLock(const std::string& key) : mutex_(file_edit_mutex(key)), lock_(*mutex_) {}

} // namespace quorv_ai_agent_vyn::mcp_os
