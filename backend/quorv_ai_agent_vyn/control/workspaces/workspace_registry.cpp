#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"

#include <unistd.h>

#include "quorv_ai_agent_vyn/common/system/environ.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/remote_workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::recursive_mutex mem_lock;
RegistryDocument mem;  // guarded by mem_lock

using Lock = std::lock_guard<std::recursive_mutex>;

// A connection field as text; "" when absent or null.
std::string field_text(const std::optional<json::value>& v)
{
    return v && !v->is_null() ? value_text(*v) : std::string();
}

// The last component of a path, trailing slashes and "." components ignored.
std::string last_component(std::string_view path)
{
    std::string last;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view seg = path.substr(i, j - i);
        if (!seg.empty() && seg != ".")
            last = seg;
        i = j + 1;
    }
    return last;
}

std::string first_chars(std::string_view id, std::size_t n)
{
    return common::cp_truncate(id, n);
}

// What happens to a row whose local folder cannot be examined (a parent
// without permission, a "~user" naming no user).
enum class OnExamineError { Skip, Raise };

bool is_directory(const std::string& path)
{
    return file_kind(expand_user(path)) == FileKind::Directory;
}

std::vector<WorkspaceRow> admit_rows(const json::array& items, OnExamineError on_error)
{
    std::vector<WorkspaceRow> admitted;
    for (const json::value& item : items) {
        const json::object* obj = item.if_object();
        if (!obj)
            continue;
        std::optional<WorkspaceRow> row = clean_row(*obj);
        if (!row)
            continue;
        if (row->is_ssh()) {
            // A port that names no port would break every later connection
            // to the row; it is refused here, where the row comes in.
            if (!ssh_port_of(row->port))
                continue;
            try {
                row->path = ssh_stub_dir(row->id).string();
            } catch (const std::exception&) {
                continue;
            }
        } else {
            try {
                if (!is_directory(row->path))
                    continue;
            } catch (const std::exception&) {
                if (on_error == OnExamineError::Raise)
                    throw;
                continue;
            }
        }
        admitted.push_back(std::move(*row));
    }
    return admitted;
}

std::string normalise_id(std::string_view id)
{
    return common::strip(id);
}

std::optional<fs::path> resolve_or_none(const fs::path& p) noexcept
{
    try {
        return mcp_os::resolve_nonstrict(p);
    } catch (...) {
        return std::nullopt;
    }
}

std::string display_name(std::string_view name, std::string_view fallback_path, std::string_view id)
{
    std::string chosen(name);
    if (chosen.empty())
        chosen = last_component(fallback_path);
    if (chosen.empty())
        chosen = first_chars(id, 8);
    return common::strip(chosen);
}

int row_port(const WorkspaceRow& row)
{
    return ssh_port_of(row.port).value_or(22);
}

} // namespace

json::object to_json(const WorkspaceRow& row)
{
    json::object obj;
    obj["id"] = row.id;
    obj["path"] = row.path;
    obj["name"] = row.name;
    obj["enabled"] = row.enabled;
    obj["added_at"] = row.added_at;
    obj["last_focused_at"] = row.last_focused_at;
    if (!row.type.empty())
        obj["type"] = row.type;
    const std::pair<const char*, const std::optional<json::value>*> fields[] = {
        {"host", &row.host}, {"port", &row.port}, {"user", &row.user}, {"remote_path", &row.remote_path}};
    for (const auto& [key, value] : fields)
        if (*value)
            obj[key] = **value;
    return obj;
}

std::optional<int> ssh_port_of(const std::optional<json::value>& port)
{
    if (!port || port->is_null())
        return 22;
    const json::value& v = *port;
    std::optional<std::int64_t> n;
    if (v.is_int64() || v.is_uint64()) {
        n = common::py_int_or_none(v);
    } else if (const auto* s = v.if_string()) {
        if (s->empty())
            return 22;
        try {
            n = common::py_int_from_str(*s);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    } else if (v.is_double()) {
        double d = v.get_double();
        if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= 0 && d <= 65535)
            n = static_cast<std::int64_t>(d);
    }
    if (!n || *n < 0 || *n > 65535)
        return std::nullopt;
    return *n == 0 ? 22 : static_cast<int>(*n);
}

std::recursive_mutex& registry_lock()
{
    return mem_lock;
}

fs::path registry_dir()
{
    return paths::state_dir();
}

fs::path registry_path()
{
    std::string given = common::getenv_pref({"PLIMO_WORKSPACE_REGISTRY", "VYN_WORKSPACE_REGISTRY"});
    return given.empty() ? registry_dir() / "workspaces.json" : fs::path(given);
}

RegistryDocument load_registry()
{
    Lock lock(mem_lock);
    return mem;
}

void save_registry(RegistryDocument doc)
{
    doc.version = REGISTRY_VERSION;
    Lock lock(mem_lock);
    mem = std::move(doc);
}

void reset_registry()
{
    save_registry(RegistryDocument{});
}

std::optional<WorkspaceRow> clean_row(const json::object& row)
{
    WorkspaceRow out;
    // A value that is no string reads as its JSON text.
    constexpr common::TextRead as_stored{.form = common::TextForm::json};
    constexpr common::TextRead trimmed{.blank = common::Blank::strip, .form = common::TextForm::json};
    out.id = common::member_text(row, "id", trimmed);
    out.path = common::member_text(row, "path", trimmed);
    if (out.id.empty() || out.path.empty())
        return std::nullopt;
    const std::string kind = common::lower(common::member_text(row, "type", trimmed));
    out.name = common::member_text(row, "name", as_stored);
    if (out.name.empty())
        out.name = last_component(out.path);
    if (out.name.empty())
        out.name = first_chars(out.id, 8);
    out.enabled = common::member_flag(row, "enabled", common::Absent::is_true);
    out.added_at = common::member_text(row, "added_at", as_stored);
    out.last_focused_at = common::member_text(row, "last_focused_at", as_stored);
    out.type = kind;
    if (out.is_ssh()) {
        const std::pair<const char*, std::optional<json::value>*> fields[] = {
            {"host", &out.host}, {"port", &out.port}, {"user", &out.user}, {"remote_path", &out.remote_path}};
        for (const auto& [key, slot] : fields)
            if (const json::value* v = row.if_contains(key))
                *slot = *v;
    }
    return out;
}

bool load_legacy_file()
{
    json::value parsed;
    const fs::path p = registry_path();
    try {
        if (file_kind(p) != FileKind::Regular)
            return false;
        parsed = common::loads(read_file(p));
    } catch (const std::exception&) {
        return false;
    }
    const json::object* file = parsed.if_object();
    const json::value* rows = file ? file->if_contains("workspaces") : nullptr;
    if (!rows || !rows->is_array())
        return false;
    std::vector<WorkspaceRow> admitted = admit_rows(rows->get_array(), OnExamineError::Skip);
    {
        Lock lock(mem_lock);
        RegistryDocument doc;
        std::string focus = common::member_text(*file, "focused_id", {.form = common::TextForm::json});
        if (!focus.empty()) {
            auto enabled_with_focus = [&](const WorkspaceRow& r) { return r.id == focus && r.enabled; };
            if (std::none_of(admitted.begin(), admitted.end(), enabled_with_focus)) {
                auto first = std::find_if(admitted.begin(), admitted.end(),
                                          [](const WorkspaceRow& r) { return r.enabled; });
                focus = first != admitted.end() ? first->id : std::string();
            }
        }
        doc.focused_id = focus;
        doc.collapsed = common::member_flag(*file, "collapsed", common::Absent::is_true);
        doc.workspaces = std::move(admitted);
        save_registry(std::move(doc));
    }
    ::unlink(p.c_str());
    return true;
}

RegistryDocument sync_workspaces(const json::array& rows)
{
    {
        Lock lock(mem_lock);
        RegistryDocument current = load_registry();
        // The UI's first sync after a cold start can come before it has seen
        // the rows taken over from the legacy file; an empty list then must
        // not erase them. The UI cannot remove every workspace at once, so no
        // real sync is empty.
        if (rows.empty() && !current.workspaces.empty())
            return current;
    }
    // Directory tests and stub creation run without the lock; readers see
    // the previous registry meanwhile.
    std::vector<WorkspaceRow> admitted = admit_rows(rows, OnExamineError::Raise);

    Lock lock(mem_lock);
    RegistryDocument data = load_registry();
    data.workspaces = std::move(admitted);
    const auto& ws = data.workspaces;
    const bool focus_present = std::any_of(ws.begin(), ws.end(),
                                           [&](const WorkspaceRow& r) { return r.id == data.focused_id; });
    if (!focus_present) {
        auto first_enabled = std::find_if(ws.begin(), ws.end(), [](const WorkspaceRow& r) { return r.enabled; });
        data.focused_id = first_enabled != ws.end() ? first_enabled->id
                          : !ws.empty()             ? ws.front().id
                                                    : std::string();
    }
    data.version = REGISTRY_VERSION;
    save_registry(data);
    return data;
}

std::vector<WorkspaceRow> list_workspaces(RowFilter filter)
{
    std::vector<WorkspaceRow> rows = load_registry().workspaces;
    if (filter == RowFilter::EnabledOnly)
        std::erase_if(rows, [](const WorkspaceRow& r) { return !r.enabled; });
    return rows;
}

std::optional<WorkspaceRow> get_workspace(std::string_view workspace_id)
{
    const std::string id = normalise_id(workspace_id);
    for (auto& row : load_registry().workspaces)
        if (row.id == id)
            return std::move(row);
    return std::nullopt;
}

std::optional<WorkspaceRow> find_by_path(const fs::path& path)
{
    const auto target = resolve_or_none(path);
    if (!target)
        return std::nullopt;
    for (auto& row : load_registry().workspaces) {
        if (auto resolved = resolve_or_none(row.path); resolved && *resolved == *target)
            return std::move(row);
    }
    return std::nullopt;
}

std::string focused_id()
{
    return load_registry().focused_id;
}

bool is_collapsed()
{
    return load_registry().collapsed;
}

RegistryDocument set_collapsed(bool collapsed)
{
    Lock lock(mem_lock);
    RegistryDocument doc = load_registry();
    doc.collapsed = collapsed;
    save_registry(doc);
    return doc;
}

RegistryDocument set_focused(std::string_view workspace_id)
{
    const std::string id = normalise_id(workspace_id);
    Lock lock(mem_lock);
    RegistryDocument doc = load_registry();
    auto row = std::find_if(doc.workspaces.begin(), doc.workspaces.end(),
                            [&](const WorkspaceRow& r) { return r.id == id && r.enabled; });
    if (row != doc.workspaces.end())
        row->last_focused_at = common::now_iso();
    else if (!id.empty())
        throw RegistryError("workspace not found or disabled: " + id);
    doc.focused_id = id;
    save_registry(doc);
    return doc;
}

RegistryDocument set_enabled(std::string_view workspace_id, bool enabled)
{
    const std::string id = normalise_id(workspace_id);
    Lock lock(mem_lock);
    RegistryDocument doc = load_registry();
    auto row = std::find_if(doc.workspaces.begin(), doc.workspaces.end(),
                            [&](const WorkspaceRow& r) { return r.id == id; });
    if (row == doc.workspaces.end())
        throw RegistryError("workspace not found: " + id);
    row->enabled = enabled;
    if (!enabled && doc.focused_id == id) {
        auto next = std::find_if(doc.workspaces.begin(), doc.workspaces.end(),
                                 [&](const WorkspaceRow& r) { return r.enabled && r.id != id; });
        doc.focused_id = next != doc.workspaces.end() ? next->id : std::string();
    }
    save_registry(doc);
    return doc;
}

RegistryDocument add_workspace(const fs::path& path, const AddWorkspaceOptions& options)
{
    const fs::path root = mcp_os::resolve_nonstrict(expand_user(path));
    if (file_kind(root) != FileKind::Directory)
        throw RegistryError("not a directory: " + root.string());
    const std::string id = normalise_id(options.workspace_id);
    if (id.empty())
        throw RegistryError("workspace_id required");

    Lock lock(mem_lock);
    RegistryDocument doc = load_registry();
    WorkspaceRow* existing = nullptr;
    for (WorkspaceRow& row : doc.workspaces) {
        const auto resolved = row.path.empty() ? std::nullopt : resolve_or_none(row.path);
        const bool same_folder = resolved && *resolved == root;
        const bool same_id = row.id == id;
        if (same_id && !same_folder)
            throw RegistryError("workspace id " + common::py_repr(id) + " is already registered at " +
                                common::py_repr(row.path) + "; each folder must have its own .plimo identity");
        if (same_folder && !same_id)
            throw RegistryError("workspace " + root.string() + " is already registered as " +
                                common::py_repr(row.id) + " (different .plimo identity " + common::py_repr(id) +
                                "); remove the old entry first");
        if (same_folder) {
            existing = &row;
            break;
        }
    }
    const std::string name = display_name(options.name, root.string(), id);
    const std::string now = common::now_iso();
    const bool focus = options.focus == Focus::Yes;
    if (!existing) {
        WorkspaceRow row;
        row.id = id;
        row.path = root.string();
        row.name = name;
        row.enabled = true;
        row.added_at = now;
        row.last_focused_at = focus ? now : std::string();
        doc.workspaces.push_back(std::move(row));
    } else {
        existing->path = root.string();
        existing->id = id;
        if (!name.empty())
            existing->name = name;
        else if (existing->name.empty())
            existing->name = last_component(root.string());
        existing->enabled = true;
        if (focus)
            existing->last_focused_at = now;
    }
    if (focus)
        doc.focused_id = id;
    save_registry(doc);
    return doc;
}

RegistryDocument add_workspace_ssh(const AddSshWorkspaceOptions& options)
{
    const std::string id = normalise_id(options.workspace_id);
    if (id.empty())
        throw RegistryError("workspace_id required");
    const std::string host = common::strip(options.host);
    if (host.empty())
        throw RegistryError("ssh host required");
    const std::string remote_path = common::strip(options.remote_path);
    if (remote_path.empty())
        throw RegistryError("remote path required");
    if (options.port < 0 || options.port > 65535)
        throw RegistryError("ssh port out of range: " + std::to_string(options.port));
    const std::string user = common::strip(options.user);
    const fs::path stub = expand_user(options.local_stub);
    const std::string name = display_name(options.name, options.remote_path, id);

    auto set_connection = [&](WorkspaceRow& row) {
        row.type = "ssh";
        row.host = json::value(host);
        row.port = json::value(options.port);
        row.user = json::value(user);
        row.remote_path = json::value(remote_path);
        row.path = mcp_os::resolve_nonstrict(stub).string();
    };

    RegistryDocument doc;
    {
        Lock lock(mem_lock);
        doc = load_registry();
        WorkspaceRow* existing = nullptr;
        for (WorkspaceRow& row : doc.workspaces) {
            const bool same_connection = row.type == "ssh" && field_text(row.host) == host &&
                                         field_text(row.user) == user &&
                                         field_text(row.remote_path) == remote_path &&
                                         ssh_port_of(row.port) == (options.port == 0 ? 22 : options.port);
            if (row.id == id && !same_connection)
                throw RegistryError("workspace id " + common::py_repr(id) + " is already registered");
            if (same_connection) {
                existing = &row;
                break;
            }
        }
        const std::string now = common::now_iso();
        const bool focus = options.focus == Focus::Yes;
        if (existing) {
            existing->id = id;
            if (!name.empty())
                existing->name = name;
            existing->enabled = true;
            set_connection(*existing);
            if (focus)
                existing->last_focused_at = now;
        } else {
            WorkspaceRow row;
            row.id = id;
            row.name = name;
            row.enabled = true;
            row.added_at = now;
            row.last_focused_at = focus ? now : std::string();
            set_connection(row);
            doc.workspaces.push_back(std::move(row));
        }
        if (focus)
            doc.focused_id = id;
        save_registry(doc);
    }
    sync_stub_marker(stub, id);
    return doc;
}

json::object public_snapshot()
{
    const RegistryDocument doc = load_registry();
    json::array entries;
    for (const WorkspaceRow& row : doc.workspaces) {
        json::object e;
        e["id"] = row.id;
        e["path"] = row.path;
        e["name"] = row.name;
        e["enabled"] = row.enabled;
        const std::string kind = common::lower(common::strip(row.type));
        if (!kind.empty())
            e["type"] = kind;
        if (kind == "ssh") {
            e["remote_path"] = field_text(row.remote_path);
            e["host"] = field_text(row.host);
            e["user"] = field_text(row.user);
            e["port"] = row_port(row);
        }
        entries.push_back(std::move(e));
    }
    json::object snap;
    snap["type"] = "workspaces";
    snap["focused_id"] = doc.focused_id;
    snap["collapsed"] = doc.collapsed;
    snap["workspaces"] = std::move(entries);
    return snap;
}

} // namespace quorv_ai_agent_vyn::control
