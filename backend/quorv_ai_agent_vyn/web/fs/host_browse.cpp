#include "quorv_ai_agent_vyn/web/fs/host_browse.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using control::FileKind;

[[noreturn]] void fail(BrowseFailure kind, const std::string& message)
{
    throw HostBrowseError(kind, message);
}

BrowseFailure kind_of_errno(int err) noexcept
{
    switch (err) {
    case ENOENT:
        return BrowseFailure::NotFound;
    case ENOTDIR:
        return BrowseFailure::NotADirectory;
    case EACCES:
    case EPERM:
        return BrowseFailure::PermissionDenied;
    default:
        return BrowseFailure::Other;
    }
}

// An operating-system failure, kind by its error number, text as the
// project writes such failures ("stat /x: Permission denied").
[[noreturn]] void fail_os(const std::system_error& e)
{
    fail(kind_of_errno(e.code().value()), e.what());
}

[[noreturn]] void fail_os(int err, std::string_view op, const fs::path& path)
{
    fail_os(common::FileError(err, op, path));
}

// file_kind with its failures (a parent without search permission) turned
// into the picker's failures.
FileKind kind_of(const fs::path& path)
{
    try {
        return control::file_kind(path);
    } catch (const std::system_error& e) {
        fail_os(e);
    }
}

// A NUL cannot reach the file system (the path would be cut short there).
void refuse_nul(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        fail(BrowseFailure::InvalidPath, "invalid path: embedded null byte");
}

// `text` home-expanded; a "~name" without such an account is not found, as
// the typed path names nothing.
fs::path expand_home(const std::string& text)
{
    try {
        return control::expand_user(text);
    } catch (const paths::HomeDirError&) {
        fail(BrowseFailure::NotFound, "not found: " + text);
    }
}

// The resolved form of a typed path; a link loop is not found, like a
// dangling link.
fs::path resolve_typed(const std::string& text)
{
    const fs::path expanded = expand_home(text);
    try {
        return mcp_os::resolve_nonstrict(expanded);
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == ELOOP)
            fail(BrowseFailure::NotFound, "not found: " + text);
        fail(BrowseFailure::InvalidPath, common::FileError(e.code().value(), "resolve", e.path1()).what());
    } catch (const std::invalid_argument& e) {
        fail(BrowseFailure::InvalidPath, e.what());
    }
}

std::string child_path(const std::string& folder, std::string_view name)
{
    std::string out = folder == "/" ? std::string() : folder;
    out += '/';
    out += name;
    return out;
}

json::array list_roots()
{
    return json::array{json::object{{"name", "/"}, {"path", "/"}}};
}

// The resolved form of a folder just found to be one; nullopt when it has
// turned into a link loop since.
std::optional<std::string> resolved_quietly(const fs::path& path)
{
    try {
        return mcp_os::resolve_nonstrict(path).native();
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

// A usable folder's resolved path, or nullopt.
std::optional<std::string> resolved_dir(const fs::path& path)
{
    try {
        if (control::file_kind(path) == FileKind::Directory)
            return mcp_os::resolve_nonstrict(path).native();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The folder a listing without a path shows: the home folder, else the
// working directory, else the root.
std::string default_start()
{
    try {
        const std::string home = paths::home_dir().native();
        if (!home.empty() && home != "/") {
            if (auto dir = resolved_dir(home))
                return *dir;
        }
    } catch (const paths::HomeDirError&) {
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) {
        if (auto dir = resolved_dir(cwd))
            return *dir;
    }
    return "/";
}

// How a listed subfolder's "path" is formed.
enum class EntryPath {
    Resolved, ///< the real path (a link shows its target)
    Joined,   ///< the folder's path and the name (a link keeps its own path)
};

struct Subfolder {
    std::string key; // the name in Unicode lower case: the sort key
    std::string name;
    std::string path;
};

bool hidden_or_skipped(std::string_view name) noexcept
{
    return name.starts_with('.') || name == "node_modules" || name == "__pycache__";
}

// The visible subfolders of `folder` (resolved, a directory), sorted by
// their lower-case names, stable in the order the system lists them; with
// `prefix`, only those whose lower-case name begins with it. An entry that
// fails its test is dropped without a word. The entry type the directory
// read reports saves the status query (and the resolution) of every plain
// folder and every plain file; links and unknown types are examined.
std::vector<Subfolder> subfolders(const std::string& folder, EntryPath form,
                                  std::optional<std::string_view> prefix = std::nullopt)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        const int err = errno;
        if (err == EACCES || err == EPERM)
            fail(BrowseFailure::PermissionDenied, "permission denied: " + folder);
        fail_os(err, "list", folder);
    }
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};

    std::vector<Subfolder> found;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                fail_os(errno, "list", folder);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || hidden_or_skipped(name))
            continue;
        const unsigned char type = entry->d_type;
        if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN)
            continue;
        std::string key = common::lower(name);
        if (prefix && !key.starts_with(*prefix))
            continue;
        std::string path = child_path(folder, name);
        if (type != DT_DIR) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            // A folder reported as unknown may still be a link.
            if (form == EntryPath::Resolved && (type == DT_LNK || ::lstat(path.c_str(), &st) != 0 ||
                                                S_ISLNK(st.st_mode))) {
                try {
                    path = mcp_os::resolve_nonstrict(path).native();
                } catch (const std::exception&) {
                    continue;
                }
            }
        }
        found.push_back({std::move(key), std::string(name), std::move(path)});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Subfolder& a, const Subfolder& b) { return a.key < b.key; });
    return found;
}

constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();

json::array entries_json(const std::vector<Subfolder>& folders, std::size_t limit)
{
    json::array out;
    const std::size_t n = std::min(limit, folders.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(json::object{{"name", folders[i].name}, {"path", folders[i].path}});
    return out;
}

bool root_like(std::string_view text) noexcept
{
    if (text.empty() || text == "/" || text == "\\")
        return true;
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.size() < 2 || text.size() > 3 || !letter(text[0]) || text[1] != ':')
        return false;
    return text.size() == 2 || text[2] == '/' || text[2] == '\\';
}

struct PartialPath {
    std::string parent;
    std::string name;
    bool root_like = false;
};

// Typed text taken apart as a path: repeated "/" count as one, "." and a
// trailing "/" drop out, ".." stays a component.
PartialPath split_partial(std::string_view typed)
{
    const std::string text = common::strip(typed);
    if (root_like(text))
        return {.parent = {}, .name = {}, .root_like = true};
    const std::string expanded = expand_home(text).native();
    std::vector<std::string_view> parts;
    std::string_view rest = expanded;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    const bool absolute = expanded.starts_with('/');
    PartialPath out;
    if (!parts.empty()) {
        out.name = std::string(parts.back());
        parts.pop_back();
    }
    if (parts.empty()) {
        out.parent = absolute ? "/" : ".";
        return out;
    }
    for (const std::string_view part : parts) {
        if (absolute || !out.parent.empty())
            out.parent += '/';
        out.parent += part;
    }
    return out;
}

// The whole typed text, home-expanded, without its trailing "/"s (so that a
// file typed with a trailing "/" still exists).
fs::path typed_whole(const std::string& text)
{
    std::string whole = expand_home(text).native();
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    return whole;
}

// Check and create run under one lock: two requests for one new name then
// see each other's folder, one creating it and one finding it.
std::mutex g_create_mutex;

std::string os_error_text(int err, const std::string& path)
{
    return "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err) + ": '" + path + "'";
}

// What a route's worker job gives back to the loop: the status and the
// JSON body, already written (a large listing is serialised off the loop).
struct Answer {
    int status = 200;
    std::string body;
};

template <class F>
Answer answer_of(F&& operation)
{
    try {
        return {200, json_body(operation())};
    } catch (const HostBrowseError& e) {
        return {e.status(), json_body(json::object{{"error", e.what()}})};
    }
}

std::string path_param(const Request& request)
{
    return common::strip(request.query("path").value_or(std::string()));
}

asio::awaitable<Response> browse_answer_on_pool(Request& request, std::function<Answer()> job)
{
    if (request.workers == nullptr)
        throw std::logic_error("host browse: request without a worker pool");
    Answer answer = co_await common::run_on_pool(*request.workers, std::move(job));
    co_return Response::text(std::move(answer.body), answer.status, "application/json");
}

} // namespace

HostBrowseError::HostBrowseError(BrowseFailure kind, const std::string& message)
    : std::runtime_error(message), kind_(kind)
{
}

int HostBrowseError::status() const noexcept
{
    switch (kind_) {
    case BrowseFailure::NotFound:
        return 404;
    case BrowseFailure::PermissionDenied:
        return 403;
    case BrowseFailure::AlreadyExists:
        return 409;
    case BrowseFailure::NotADirectory:
    case BrowseFailure::InvalidPath:
    case BrowseFailure::Other:
        break;
    }
    return 400;
}

json::object browse_dirs(std::string_view path)
{
    const std::string text = common::strip(path);
    refuse_nul(text);
    const std::string target = text.empty() ? default_start() : resolve_typed(text).native();
    const FileKind kind = kind_of(target);
    if (kind == FileKind::Missing)
        fail(BrowseFailure::NotFound, "not found: " + target);
    if (kind != FileKind::Directory)
        fail(BrowseFailure::NotADirectory, "not a directory: " + target);
    json::array entries = entries_json(subfolders(target, EntryPath::Resolved), ALL);
    // The target is resolved, so its parent folder is as well.
    const std::string parent = target == "/" ? std::string() : fs::path(target).parent_path().native();
    bool has_plimo = false;
    try {
        has_plimo = control::has_control_dir(target);
    } catch (const std::system_error& e) {
        fail_os(e);
    }
    return json::object{{"path", target},          {"parent", parent},        {"home", default_start()},
                        {"entries", std::move(entries)}, {"has_plimo", has_plimo}, {"roots", list_roots()}};
}

json::object suggest_dirs(std::string_view path)
{
    const std::string text = common::strip(path);
    refuse_nul(text);
    json::array roots = list_roots();
    if (text.empty())
        return json::object{{"items", roots}, {"roots", roots}, {"exists", false}, {"is_dir", false}};

    const PartialPath split = split_partial(text);
    if (split.root_like) {
        // The text as typed names the folder: "/" the root, "C:" or "\" a
        // name in the working directory.
        std::optional<std::string> folder;
        if (kind_of(text) == FileKind::Directory)
            folder = resolved_quietly(text);
        const bool is_dir = folder.has_value();
        json::array items;
        if (folder)
            items = entries_json(subfolders(*folder, EntryPath::Joined), ALL);
        return json::object{{"items", std::move(items)}, {"roots", std::move(roots)}, {"exists", is_dir},
                            {"is_dir", is_dir}};
    }

    const std::string prefix = common::lower(split.name);
    std::vector<Subfolder> candidates;
    if (kind_of(split.parent) == FileKind::Directory) {
        if (auto folder = resolved_quietly(split.parent))
            candidates = subfolders(*folder, EntryPath::Joined, prefix);
    }
    const FileKind whole = kind_of(typed_whole(text));
    return json::object{{"items", entries_json(candidates, SUGGEST_LIMIT)},
                        {"roots", std::move(roots)},
                        {"exists", whole != FileKind::Missing},
                        {"is_dir", whole == FileKind::Directory}};
}

json::object mkdir_host_dir(std::string_view parent_text, std::string_view name_text)
{
    // A bad parent is reported before anything about the name.
    const std::string parent(browse_dirs(parent_text).at("path").as_string());
    const std::string name = common::strip(name_text);

    if (name.empty() || name == "." || name == "..")
        fail(BrowseFailure::InvalidPath, "folder name is required");
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        fail(BrowseFailure::InvalidPath, "folder name must not contain path separators");
    if (name.starts_with('.'))
        fail(BrowseFailure::InvalidPath, "hidden folder names are not allowed here");
    if (common::cp_len(name) > MAX_FOLDER_NAME_CHARS)
        fail(BrowseFailure::InvalidPath, "folder name is too long");
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        fail(BrowseFailure::InvalidPath, "folder name contains invalid characters");

    // A name that is a link must still land directly in the parent; one
    // that loops leads nowhere that could be checked.
    std::string target;
    try {
        target = mcp_os::resolve_nonstrict(child_path(parent, name)).native();
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == ELOOP)
            fail(BrowseFailure::InvalidPath, "refusing to create outside parent folder");
        fail_os(e.code().value(), "resolve", e.path1());
    }
    if (target == "/" || fs::path(target).parent_path().native() != parent)
        fail(BrowseFailure::InvalidPath, "refusing to create outside parent folder");

    bool created = false;
    {
        std::lock_guard lock(g_create_mutex);
        const FileKind kind = kind_of(target);
        if (kind != FileKind::Directory) {
            if (kind != FileKind::Missing)
                fail(BrowseFailure::AlreadyExists, "exists and is not a directory: " + target);
            if (::mkdir(target.c_str(), 0777) != 0) {
                const int err = errno;
                if (err == EACCES || err == EPERM)
                    fail(BrowseFailure::PermissionDenied, "permission denied: " + target);
                fail(BrowseFailure::Other, "could not create folder: " + os_error_text(err, target));
            }
            created = true;
        }
    }

    json::object listing = browse_dirs(target);
    listing["created"] = created;
    listing["name"] = name;
    return listing;
}

void add_host_browse_routes(App& app)
{
    app.add_route(Method::Get, "/api/os/browse", [](Request& request) -> asio::awaitable<Response> {
        std::string path = path_param(request);
        std::function<Answer()> job = [path] { return answer_of([&] { return browse_dirs(path); }); };
        co_return co_await browse_answer_on_pool(request, std::move(job));
    });
    app.add_route(Method::Get, "/api/os/browse/suggest", [](Request& request) -> asio::awaitable<Response> {
        std::string path = path_param(request);
        std::function<Answer()> job = [path] { return answer_of([&] { return suggest_dirs(path); }); };
        co_return co_await browse_answer_on_pool(request, std::move(job));
    });
    app.add_route(Method::Post, "/api/os/mkdir", [](Request& request) -> asio::awaitable<Response> {
        if (auto refusal = origin_check(request))
            co_return *refusal;
        std::string body = request.body;
        std::function<Answer()> job = [body = std::move(body)] {
            json::object fields;
            try {
                json::value parsed = common::loads(body);
                if (parsed.is_object())
                    fields = std::move(parsed.get_object());
            } catch (const std::exception&) {
                // Not JSON: the same as an empty object.
            }
            const json::value* parent = fields.if_contains("parent");
            if (parent == nullptr || !common::py_truthy(*parent))
                parent = fields.if_contains("path");
            const std::string parent_text = common::strip(common::text_or_empty(parent));
            const std::string name = common::member_text(fields, "name", {.blank = common::Blank::strip});
            if (parent_text.empty())
                return Answer{400, json_body(json::object{{"error", "parent path is required"}})};
            return answer_of([&] { return mkdir_host_dir(parent_text, name); });
        };
        co_return co_await browse_answer_on_pool(request, std::move(job));
    });
}

} // namespace quorv_ai_agent_vyn::web
