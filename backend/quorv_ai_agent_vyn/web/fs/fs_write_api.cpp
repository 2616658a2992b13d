/*
 * Carries out the file-changing requests under /api/fs: it reads a request, runs the change on a
 * worker pool and answers in JSON. A handler takes its fields from the query, a JSON body or a
 * form, refuses missing ones, and hands a job to write_on_pool. Success is an object with "ok"
 * true and the touched path or paths; a refusal is one with "error" and "code". Such an object
 * goes through respond, which first reports changed paths to the callback and then derives the
 * HTTP status from the code. The path checks give either a resolved target or a ready refusal
 * object, so a caller can pass the refusal on unchanged.
 */
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_write_api_detail.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"
#include "quorv_ai_agent_vyn/web/http/form_data.hpp"
#include "quorv_ai_agent_vyn/web/http/request_workspace.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROTECTED_CONTROL = "protected path: .plimo";
constexpr std::string_view PROTECTED_GIT = "protected path: .git";
constexpr std::string_view NUL_REFUSAL = "path contains a NUL byte";

// The kernel refuses a name longer than NAME_MAX bytes and a path of
// PATH_MAX bytes or more (ENAMETOOLONG). Judged before anything is made, a
// path that would fail half way (a folder made, then its child refused)
// leaves nothing behind.
std::optional<std::string> name_too_long(const fs::path& resolved, const std::string& rel)
{
    // The whole path is measured on the absolute form, since the workspace root counts towards
    // PATH_MAX too; the single names are measured on the relative form.
    bool refused = resolved.native().size() >= PATH_MAX;
    for (std::size_t at = 0; !refused && at <= rel.size();) {
        // For the last name find gives npos, and min turns that into the end of the text. With rel
        // "ab/c" the rounds measure 0..2 and 3..4, then at becomes 5 and the loop ends.
        const std::size_t end = std::min(rel.find('/', at), rel.size());
        // A name of exactly NAME_MAX bytes still passes, whereas a path of exactly PATH_MAX bytes
        // does not.
        refused = end - at > NAME_MAX;
        at = end + 1;
    }
    if (!refused)
        return std::nullopt;
    return std::string(std::strerror(ENAMETOOLONG)) + ": " + rel;
}

// Cuts the workspace root off an absolute path. Precondition: the path is the root itself or lies
// below it, because the prefix is dropped by length and not compared.
std::string relative_form(const fs::path& resolved)
{
    const std::string root = mcp_os::workspace_root().native();
    const std::string& full = resolved.native();
    if (full == root)
        return ".";
    // The extra 1 drops the slash after the root: with root "/w", "/w/a/b" is cut at 3 and gives
    // "a/b". A root of "/" already ends in its slash, so there just one byte goes.
    return full.substr(root == "/" ? 1 : root.size() + 1);
}

} // namespace

namespace fs_write_detail {

json::object ok_path(std::string_view rel)
{
    return json::object{{"ok", true}, {"path", rel}};
}

json::object ok_paths(std::string_view from, std::string_view to)
{
    return json::object{{"ok", true}, {"paths", json::array{json::string(from), json::string(to)}}};
}

// Checks a path twice: first the place it leads to, through check_writable, then the entry that
// bears the name. Both must pass, and the target returned is the entry, so that a caller acts on a
// link and not on what it points to.
WritableCheck check_entry(std::string_view path)
{
    WritableCheck check = check_writable(path);
    if (!check.target)
        return check;
    fs::path entry;
    try {
        entry = mcp_os::resolve_workspace_entry(path);
    } catch (const mcp_os::PathSandboxError&) {
        // The link itself lies in the control directory (its target passed).
        return {std::nullopt, write_refusal(PROTECTED_CONTROL, "protected")};
    }
    // Equal paths mean the name is no link to elsewhere, so the first check already covers it.
    if (entry == check.target->resolved)
        return check;
    // The link's own place needs the protected-folder tests again: a link inside .git may point to
    // an ordinary folder, which the first check accepted.
    const std::string rel = relative_form(entry);
    if (mcp_os::is_control_rel(rel))
        return {std::nullopt, write_refusal(PROTECTED_CONTROL, "protected")};
    if (is_git_protected(rel))
        return {std::nullopt, write_refusal(PROTECTED_GIT, "protected")};
    return {WritableTarget{std::move(entry), rel}, {}};
}

// Turns two system errors into refusals a client can act on: ENAMETOOLONG becomes "bad_request"
// (400) and ENOENT becomes "gone" (409). For other errors the result is empty, and the caller has
// to deal with the exception itself.
std::optional<json::object> os_refusal(const common::FileError& e, std::string_view rel)
{
    const int err = e.code().value();
    if (err != ENAMETOOLONG && err != ENOENT)
        return std::nullopt;
    return write_refusal(std::string(std::strerror(err)) + ": " + std::string(rel),
                         err == ENAMETOOLONG ? "bad_request" : "gone");
}

// Empty when no SSH host applies to the request; otherwise a connection for the host together with
// the remote root that paths are resolved against.
std::optional<RemoteSide> remote_side()
{
    std::shared_ptr<const mcp_os::SshHost> host = mcp_os::remote_for_rpc();
    if (!host)
        return std::nullopt;
    return RemoteSide{.conn = mcp_os::SshConnection(*host), .root = host->remote_path()};
}

RemoteCheck check_remote(const RemoteSide& side, std::string_view path)
{
    // The length 3 is needed because the set starts with a NUL: built from the bare literal, the
    // view would be empty and match nothing. When a path holds both a NUL and a line break, the
    // NUL message is given.
    if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return {std::nullopt, write_refusal(path.find('\0') != std::string_view::npos
                                                ? NUL_REFUSAL
                                                : std::string_view("path contains a line break"),
                                            "bad_request")};
    std::string resolved;
    try {
        resolved = mcp_os::resolve_remote_path(side.root, path);
    } catch (const mcp_os::RemotePathError& e) {
        return {std::nullopt, write_refusal(e.what(), "sandbox")};
    }
    // Where no relative form can be given, rel becomes an empty text instead of a failure.
    std::string rel = mcp_os::remote_relpath(resolved, side.root).value_or(std::string());
    return {RemoteTarget{std::move(resolved), std::move(rel)}, {}};
}

} // namespace fs_write_detail

json::object write_refusal(std::string_view message, std::string_view code)
{
    return json::object{{"error", message}, {"code", code}};
}

// Maps a result object to its HTTP status. Anything but a true boolean "ok" is a failure, and a
// missing or unlisted code, "bad_request" included, falls through to 400. A new code that needs
// another status must be added here.
int status_for_result(const json::object& result)
{
    if (const json::value* ok = result.if_contains("ok"); ok != nullptr && ok->is_bool() && ok->get_bool())
        return 200;
    const json::value* code_value = result.if_contains("code");
    const std::string code = code_value == nullptr ? std::string() : common::text_or_empty(code_value);
    if (code == "protected" || code == "sandbox")
        return 403;
    if (code == "not_found")
        return 404;
    if (code == "too_large")
        return 413;
    if (code == "exists" || code == "gone")
        return 409;
    return 400;
}

bool is_git_protected(std::string_view rel) noexcept
{
    // The slash in the prefix keeps similar names out: ".git/config" is protected, ".gitignore" is
    // not. The path must be in relative form, without a leading "./" or "/".
    return rel == ".git" || rel.starts_with(".git/");
}

// The order matters: the NUL test comes before any resolution, the control-directory test takes
// the path as asked, and the .git and length tests need the resolved form. A refusal leaves the
// target empty, which is how callers tell the two outcomes apart.
WritableCheck check_writable(std::string_view path)
{
    // No path can name a file with a NUL in it; the resolution would refuse
    // it as an invalid argument rather than as a path of the workspace.
    if (path.find('\0') != std::string_view::npos)
        return {std::nullopt, write_refusal(NUL_REFUSAL, "bad_request")};
    if (mcp_os::is_meta_protected(path))
        return {std::nullopt, write_refusal(PROTECTED_CONTROL, "protected")};
    fs::path resolved;
    try {
        resolved = mcp_os::resolve_workspace_path(path);
    } catch (const mcp_os::PathSandboxError& e) {
        return {std::nullopt, write_refusal(e.what(), "sandbox")};
    }
    std::string rel = relative_form(resolved);
    // Judged on the resolved path, so a link that leads into .git is refused as well, whatever
    // name was asked for.
    if (is_git_protected(rel))
        return {std::nullopt, write_refusal(PROTECTED_GIT, "protected")};
    if (std::optional<std::string> message = name_too_long(resolved, rel))
        return {std::nullopt, write_refusal(*message, "bad_request")};
    return {WritableTarget{std::move(resolved), std::move(rel)}, {}};
}

// --- Handlers ---------------------------------------------------------------------

namespace {

json::object bad_request(std::string_view message)
{
    return write_refusal(message, "bad_request");
}

// The body as JSON; none when it is not JSON at all (empty, malformed, not
// UTF-8). Any JSON type may come back.
std::optional<json::value> body_json(const Request& request)
{
    try {
        // Only a decoding failure becomes an empty result; other exceptions pass through to the
        // caller.
        return common::loads(request.body);
    } catch (const common::JsonDecodeError&) {
        return std::nullopt;
    }
}

// The body's fields. A body that is JSON but not an object is a request no
// route can read: it ends with the server's 500, as an unreadable request
// does elsewhere.
const json::object& fields_of(const json::value& body)
{
    if (!body.is_object())
        throw std::invalid_argument("request body is not a JSON object");
    // The reference points into the given value, so the caller must keep the body alive while it
    // reads the fields.
    return body.get_object();
}

// A body's `recursive`: a text counts as the query flag does ("1", "true",
// "yes"), so that "false" keeps a folder; other values by their truth.
bool recursive_field(const json::object& fields)
{
    const json::value* v = fields.if_contains("recursive");
    if (v == nullptr)
        return false;
    if (v->is_string()) {
        const std::string_view s = v->get_string();
        return s == "1" || s == "true" || s == "yes";
    }
    return common::py_truthy(*v);
}

// The match is exact and case-sensitive: "1" sets the flag, while "TRUE", an empty text or an
// absent value leaves it off.
bool query_flag_true(const std::optional<std::string>& value)
{
    return value && (*value == "1" || *value == "true" || *value == "yes");
}

// Moves blocking file work off the event loop and resumes with the job's result. The job is taken
// by value so that it lives in the coroutine's frame; a request without a pool is a wiring error
// and throws instead of running the job in place.
asio::awaitable<json::object> write_on_pool(Request& request, std::function<json::object()> job)
{
    if (request.workers == nullptr)
        throw std::logic_error("file write api: request without a worker pool");
    co_return co_await common::run_on_pool(*request.workers, std::move(job));
}

} // namespace

FsWriteHandlers::FsWriteHandlers(OnFsChanged on_fs_changed) : on_fs_changed_(std::move(on_fs_changed)) {}

// Reports the changed paths of a successful result, and does nothing for a refusal or when no
// callback was given. Both shapes are read: "path" brings one call, and "paths" with "a" and "b"
// brings two, in that order. Empty texts are skipped.
void FsWriteHandlers::notify(const json::object& result) const
{
    if (!on_fs_changed_)
        return;
    const json::value* ok = result.if_contains("ok");
    if (ok == nullptr || !ok->is_bool() || !ok->get_bool())
        return;
    if (const json::value* path = result.if_contains("path"); path != nullptr && path->is_string() &&
                                                              !path->get_string().empty())
        on_fs_changed_(path->get_string());
    if (const json::value* paths = result.if_contains("paths"); paths != nullptr && paths->is_array()) {
        for (const json::value& p : paths->get_array())
            if (p.is_string() && !p.get_string().empty())
                on_fs_changed_(p.get_string());
    }
}

Response FsWriteHandlers::respond(const json::object& result) const
{
    // The callback runs before the reply is built, so an exception thrown by it takes the place of
    // the answer, although the change has already been made.
    notify(result);
    return Response::json(result, status_for_result(result));
}

asio::awaitable<Response> FsWriteHandlers::handle_mkdir(Request& request) const
{
    const std::optional<json::value> body = body_json(request);
    if (!body)
        co_return respond(bad_request("invalid json"));
    std::string path = common::member_text(fields_of(*body), "path");
    if (path.empty())
        co_return respond(bad_request("path required"));
    std::function<json::object()> job = [path = std::move(path)] { return mkdir_path(path); };
    const json::object result = co_await write_on_pool(request, std::move(job));
    co_return respond(result);
}

asio::awaitable<Response> FsWriteHandlers::handle_delete(Request& request) const
{
    std::string path = request.query("path").value_or(std::string());
    bool recursive = query_flag_true(request.query("recursive"));
    if (path.empty()) {
        // The body is read only when the query names no path, so a "recursive" in the body has no
        // effect beside a path in the query. A body that is not JSON counts as one without fields
        // and ends in "path required".
        const std::optional<json::value> body = body_json(request);
        const json::object empty;
        // Both branches are lvalues of the same const type, so the reference binds without a copy;
        // that is why the empty object is a named local that lives as long as the reference.
        const json::object& fields = body ? fields_of(*body) : empty;
        path = common::member_text(fields, "path");
        // The body can switch the flag on but never off: "recursive=1" in the query stays in force
        // even if the body says false.
        if (recursive_field(fields))
            recursive = true;
    }
    if (path.empty())
        co_return respond(bad_request("path required"));
    std::function<json::object()> job = [path = std::move(path), recursive] { return delete_path(path, recursive); };
    const json::object result = co_await write_on_pool(request, std::move(job));
    co_return respond(result);
}

asio::awaitable<Response> FsWriteHandlers::handle_rename(Request& request) const
{
    const std::optional<json::value> body = body_json(request);
    if (!body)
        co_return respond(bad_request("invalid json"));
    const json::object& fields = fields_of(*body);
    // The shorter field name wins, and the longer one is tried when it is absent or empty; "to"
    // follows the same rule.
    std::string from = common::member_text(fields, "from");
    if (from.empty())
        from = common::member_text(fields, "from_path");
    std::string to = common::member_text(fields, "to");
    if (to.empty())
        to = common::member_text(fields, "to_path");
    if (from.empty() || to.empty())
        co_return respond(bad_request("from and to required"));
    std::function<json::object()> job = [from = std::move(from), to = std::move(to)] { return rename_path(from, to); };
    const json::object result = co_await write_on_pool(request, std::move(job));
    co_return respond(result);
}

asio::awaitable<Response> FsWriteHandlers::handle_write(Request& request) const
{
    const std::optional<json::value> body = body_json(request);
    if (!body)
        co_return respond(bad_request("invalid json"));
    const json::object& fields = fields_of(*body);
    std::string path = common::member_text(fields, "path");
    if (path.empty())
        co_return respond(bad_request("path required"));
    std::string content = common::member_text(fields, "content");
    std::string encoding = common::member_text(fields, "encoding", {.fallback = "utf-8"});
    // Missing parent folders are made unless the client says otherwise: leaving the field out
    // counts as true.
    const bool create_dirs = common::member_flag(fields, "create_dirs", common::Absent::is_true);
    const WriteMode mode = common::member_flag(fields, "create_only") ? WriteMode::CreateOnly : WriteMode::Replace;
    std::function<json::object()> job = [path = std::move(path), content = std::move(content),
                                         encoding = std::move(encoding), create_dirs, mode] {
        return write_text_file(path, content, encoding, create_dirs, mode);
    };
    const json::object result = co_await write_on_pool(request, std::move(job));
    co_return respond(result);
}

// A form that cannot be parsed, or a path that is not UTF-8, is thrown as an HttpError, while a
// missing path or file is answered as an ordinary refusal object. All four cases give status 400.
asio::awaitable<Response> FsWriteHandlers::handle_upload(Request& request) const
{
    FormData form;
    try {
        form = FormData::parse(request.header("Content-Type").value_or(""), request.body);
    } catch (const FormParseError& e) {
        throw HttpError(400, std::string("malformed form: ") + e.what());
    }
    const FormField* path_field = form.find("path");
    std::string path = path_field == nullptr ? std::string() : std::string(path_field->value);
    if (path.empty())
        co_return respond(bad_request("path required"));
    // A name that is not text cannot be answered in JSON nor be a path the
    // page chose.
    if (!common::is_valid_utf8(path))
        throw HttpError(400, "malformed form: the path field is not UTF-8");
    const FormField* file = form.find("file");
    // A plain text field named "file" is not enough: the part must be a file part. An empty file
    // is accepted, since its size is not tested.
    if (file == nullptr || !file->is_file())
        co_return respond(bad_request("file required"));
    // The content stays a view into the request's body, which outlives the
    // job: the upload is held once.
    const std::string_view data = file->value;
    const FormField* create_field = form.find("create_only");
    const WriteMode mode = create_field != nullptr && query_flag_true(std::string(create_field->value))
                               ? WriteMode::CreateOnly
                               : WriteMode::Replace;
    std::function<json::object()> job = [path = std::move(path), data, mode] { return upload_bytes(path, data, mode); };
    const json::object result = co_await write_on_pool(request, std::move(job));
    co_return respond(result);
}

// Registers the five routes on one shared handler object. Each route's function holds a share of
// it, so the object, and the callback inside it, live as long as a route does, also after this
// function has returned.
void add_fs_write_routes(App& app, OnFsChanged on_fs_changed)
{
    auto handlers = std::make_shared<const FsWriteHandlers>(std::move(on_fs_changed));
    const auto bind = [handlers](asio::awaitable<Response> (FsWriteHandlers::*method)(Request&) const) -> Handler {
        // The wrapper stands around every route, so a handler added through bind gets the same
        // workspace handling as the others.
        return request_workspace_route(
            [handlers, method](Request& request) { return ((*handlers).*method)(request); });
    };
    app.add_route(Method::Post, "/api/fs/mkdir", bind(&FsWriteHandlers::handle_mkdir));
    app.add_route(Method::Delete, "/api/fs/delete", bind(&FsWriteHandlers::handle_delete));
    app.add_route(Method::Post, "/api/fs/rename", bind(&FsWriteHandlers::handle_rename));
    app.add_route(Method::Post, "/api/fs/write", bind(&FsWriteHandlers::handle_write));
    app.add_route(Method::Post, "/api/fs/upload", bind(&FsWriteHandlers::handle_upload));
}

} // namespace quorv_ai_agent_vyn::web
