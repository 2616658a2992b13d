// The two files the tunnel keeps in the registry directory: the task list
// and the router's affinity cookie.
//
// The cookie is read only from the state directory, never from a workspace:
// a workspace is repository content, and the jar's cookies travel with the
// user's bearer token. For the same reason only the affinity cookie is
// restored, and only for the router's own host.
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include <cerrno>
#include <system_error>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::tunnel {

namespace fs = std::filesystem;
namespace json = boost::json;

// The client's one logger; its other units declare it in client_state.hpp.
std::shared_ptr<spdlog::logger> tunnel_log()
{
    static auto logger = common::get_logger("quorv_ai_agent_vyn.tunnel.client");
    return logger;
}

namespace {

bool regular_file_at(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

} // namespace

fs::path registered_tasks_path(const fs::path& registry_dir)
{
    return registry_dir / REGISTERED_TASKS_FILE;
}

fs::path affinity_cookie_path(const fs::path& registry_dir)
{
    return registry_dir / AFFINITY_COOKIE_FILE;
}

std::set<std::string> load_registered_tasks(const fs::path& registry_dir)
{
    std::set<std::string> ids;
    if (!persist_enabled())
        return ids;
    try {
        const fs::path path = registered_tasks_path(registry_dir);
        if (!regular_file_at(path))
            return ids;
        common::JsonFile file = common::read_json_file(path);
        if (file.status == common::JsonFile::Status::Missing)
            return ids;
        if (file.status == common::JsonFile::Status::Corrupt) {
            tunnel_log()->warn("registered tasks load failed: {}", file.error);
            return ids;
        }
        std::size_t kept = 0;
        const json::value* list = file.value.is_object() ? file.value.get_object().if_contains("task_ids") : nullptr;
        if (list && list->is_array()) {
            for (const auto& item : list->get_array()) {
                std::string id = common::strip(common::text_or_empty(&item));
                // Draft ids are local only; anything else that could not be a
                // file name or path segment is not a task id of the router.
                if (id.empty() || id.starts_with("draft:") || !common::is_safe_id(id))
                    continue;
                ids.insert(std::move(id));
                ++kept;
            }
        }
        tunnel_log()->info("restored {} registered task id(s) from disk", kept);
    } catch (const std::exception& e) {
        tunnel_log()->warn("registered tasks load failed: {}", e.what());
        ids.clear();
    }
    return ids;
}

void save_registered_tasks(const fs::path& registry_dir, const std::set<std::string>& task_ids)
{
    if (!persist_enabled())
        return;
    try {
        json::array list;
        for (const auto& id : task_ids)
            list.emplace_back(id);
        // A list that means nothing once the process is gone: no sync.
        common::atomic_write(registered_tasks_path(registry_dir),
                             common::dumps_document(json::object{{"task_ids", std::move(list)}}),
                             {.keep_mode = common::KeepMode::No, .durability = common::Durability::Unsynced});
    } catch (const std::exception& e) {
        tunnel_log()->warn("registered tasks save failed: {}", e.what());
    }
}

void load_affinity_cookies(common::CookieJar& jar, std::string_view router_url, const fs::path& registry_dir)
{
    if (!persist_enabled())
        return;
    try {
        const fs::path path = affinity_cookie_path(registry_dir);
        if (!regular_file_at(path))
            return;
        common::JsonFile file = common::read_json_file(path);
        if (file.status == common::JsonFile::Status::Missing)
            return;
        if (file.status == common::JsonFile::Status::Corrupt) {
            tunnel_log()->warn("affinity cookie load failed: {}", file.error);
            return;
        }
        if (!file.value.is_object()) {
            tunnel_log()->warn("affinity cookie load failed: top level of {} is not a JSON object", path.string());
            return;
        }
        const json::object& doc = file.value.get_object();
        const std::string stored_host = common::member_text(doc, "host", {.blank = common::Blank::strip});
        const std::string stored_port = common::member_text(doc, "port", {.blank = common::Blank::strip});
        const RouterHost current = router_host(router_url);
        if (!stored_host.empty() && !current.host.empty() && stored_host != current.host)
            return;
        if (!stored_port.empty() && current.port && std::to_string(*current.port) != stored_port)
            return;
        // The cookie is set for the router's host only: without one there is
        // nothing it may be sent to.
        if (current.host.empty())
            return;
        const json::value* cookies = doc.if_contains("cookies");
        json::object none;
        const json::object* stored = &none;
        if (cookies && common::py_truthy(*cookies)) {
            if (!cookies->is_object())
                return;
            stored = &cookies->get_object();
        }
        jar.remove_named(AFFINITY_COOKIE_NAME);
        for (const auto& [key, value] : *stored) {
            std::string name = common::strip(std::string_view(key.data(), key.size()));
            std::string text = common::strip(common::text_or_empty(&value));
            if (name != AFFINITY_COOKIE_NAME || text.empty())
                continue;
            jar.set(std::move(name), std::move(text), current.host, "/");
        }
    } catch (const std::exception& e) {
        tunnel_log()->warn("affinity cookie load failed: {}", e.what());
    }
}

void save_affinity_cookies(const common::CookieJar& jar, std::string_view router_url, const fs::path& registry_dir)
{
    if (!persist_enabled())
        return;
    std::optional<std::string> value;
    for (const auto& cookie : jar.all()) {
        if (cookie.name == AFFINITY_COOKIE_NAME) {
            value = cookie.value;
            break;
        }
    }
    if (!value || value->empty())
        return;
    try {
        const RouterHost where = router_host(router_url);
        json::object doc;
        doc["host"] = where.host;
        doc["port"] = where.port ? json::value(*where.port) : json::value(nullptr);
        doc["saved_at"] = common::now_iso();
        doc["cookies"] = json::object{{AFFINITY_COOKIE_NAME, *value}};
        common::atomic_write(affinity_cookie_path(registry_dir), common::dumps_document(doc),
                             {.temp_prefix = ".affinity.", .keep_mode = common::KeepMode::No});
    } catch (const std::exception& e) {
        tunnel_log()->warn("affinity cookie save failed: {}", e.what());
    }
}

void clear_affinity_cookies(common::CookieJar& jar, std::string_view router_url, const fs::path& registry_dir)
{
    jar.remove_named(AFFINITY_COOKIE_NAME);
    const fs::path path = affinity_cookie_path(registry_dir);
    if (regular_file_at(path)) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec)
            tunnel_log()->warn("affinity cookie clear failed: {}: {}", path.string(), ec.message());
    }
    tunnel_log()->info("cleared router affinity cookie for {}", router_url);
}

} // namespace quorv_ai_agent_vyn::tunnel
