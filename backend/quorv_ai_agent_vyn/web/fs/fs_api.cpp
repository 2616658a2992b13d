#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api_detail.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <utility>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/web/http/request_workspace.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& fs_log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.web.fs_api");
    return logger;
}

// The answer of a lost SSH master, which the page turns into a prompt to
// re-open the login terminal.
Response master_down(const mcp_os::SshNotConnectedError& e)
{
    return Response::json(json::object{{"error", e.what()}, {"ssh_master", false}}, 409);
}

// Runs `job` on the request's pool (which carries the request's workspace
// binding) and answers its result; FsApiError and a lost master become
// their JSON answers there, anything else reaches the server's 500.
asio::awaitable<Response> answer_on_pool(Request& request, std::function<Response()> job)
{
    if (request.workers == nullptr)
        throw std::logic_error("file api: request without a worker pool");
    std::function<Response()> guarded = [job = std::move(job)]() -> Response {
        try {
            return job();
        } catch (const FsApiError& e) {
            return Response::json_error(e.what(), e.status());
        } catch (const mcp_os::SshNotConnectedError& e) {
            return master_down(e);
        }
    };
    co_return co_await common::run_on_pool(*request.workers, std::move(guarded));
}

std::string path_or(const Request& request, std::string_view fallback)
{
    std::string path = request.query("path").value_or(std::string());
    return path.empty() ? std::string(fallback) : path;
}

} // namespace

namespace detail {

LocalTarget resolve_local(std::string_view path)
{
    std::filesystem::path resolved;
    try {
        resolved = mcp_os::resolve_workspace_path(path);
    } catch (const mcp_os::PathSandboxError& e) {
        throw FsApiError(FsFailure::Refused, e.what());
    } catch (const std::invalid_argument& e) {
        throw FsApiError(FsFailure::BadInput, e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        const int err = e.code().value();
        if (err == ELOOP || err == ENAMETOOLONG)
            throw FsApiError(FsFailure::NotFound, common::strip(path));
        if (err == EACCES || err == EPERM)
            throw FsApiError(FsFailure::Refused, e.what());
        throw;
    }
    const std::string root = mcp_os::workspace_root().native();
    const std::string& full = resolved.native();
    std::string rel;
    if (full != root)
        rel = full.substr(root == "/" ? 1 : root.size() + 1);
    return {std::move(resolved), std::move(rel)};
}

std::string resolve_remote(std::string_view root, std::string_view path)
{
    try {
        return mcp_os::resolve_remote_path(root, path);
    } catch (const mcp_os::RemotePathError& e) {
        throw FsApiError(FsFailure::Refused, e.what());
    }
}

} // namespace detail

FsApiError::FsApiError(FsFailure kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

int FsApiError::status() const noexcept
{
    switch (kind_) {
    case FsFailure::BadInput:
        return 400;
    case FsFailure::Refused:
        return 403;
    case FsFailure::NotFound:
        break;
    }
    return 404;
}

bool should_hide(std::string_view name, bool show_hidden) noexcept
{
    if (name == "." || name == "..")
        return true;
    if (show_hidden)
        return false;
    if (std::find(IGNORE_NAMES.begin(), IGNORE_NAMES.end(), name) != IGNORE_NAMES.end())
        return true;
    return name.starts_with('.');
}

bool is_meta_path(std::string_view rel)
{
    return mcp_os::is_meta_rel(rel);
}

bool query_flag(const std::optional<std::string>& value) noexcept
{
    return value && (*value == "1" || *value == "true" || *value == "yes");
}

bool download_flag(const std::optional<std::string>& value)
{
    if (!value)
        return false;
    return query_flag(common::lower(common::strip(*value)));
}

std::int64_t parse_limit(const std::optional<std::string>& value)
{
    if (!value)
        return SEARCH_DEFAULT_LIMIT;
    std::string_view text = common::strip_view(*value);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return SEARCH_DEFAULT_LIMIT;
    // Any number past the clamp is as good as the largest one.
    constexpr std::int64_t CAP = std::numeric_limits<std::int64_t>::max() / 10 - 10;
    std::int64_t n = 0;
    for (const char c : text) {
        n = n * 10 + (c - '0');
        if (n > CAP) {
            n = CAP;
            break;
        }
    }
    return negative ? -n : n;
}

asio::awaitable<Response> handle_tree(Request& request)
{
    std::string path = path_or(request, ".");
    const bool show_hidden = query_flag(request.query("show_hidden"));
    std::function<Response()> job = [path = std::move(path), show_hidden] {
        return Response::json(list_tree(path, show_hidden));
    };
    co_return co_await answer_on_pool(request, std::move(job));
}

asio::awaitable<Response> handle_file(Request& request)
{
    std::string path = request.query("path").value_or(std::string());
    if (path.empty())
        co_return Response::json_error("path required", 400);
    std::function<Response()> job = [path = std::move(path)] { return Response::json(read_file(path)); };
    co_return co_await answer_on_pool(request, std::move(job));
}

asio::awaitable<Response> handle_raw(Request& request)
{
    std::string path = request.query("path").value_or(std::string());
    Response answer;
    if (path.empty()) {
        answer = Response::json_error("path required", 400);
    } else {
        const bool download = download_flag(request.query("download"));
        std::function<Response()> job = [path = std::move(path), download] {
            return raw_file_response(path, download);
        };
        try {
            answer = co_await answer_on_pool(request, std::move(job));
        } catch (const std::exception& e) {
            // Answered here rather than by the server, so that this answer
            // carries the guard headers too.
            fs_log()->error("raw file failed path={} error={}", request.query("path").value_or(""), e.what());
            answer = Response::text("Internal Server Error", 500);
        }
    }
    for (const auto& [name, value] : RAW_GUARD_HEADERS)
        answer.add_header(std::string(name), std::string(value));
    co_return answer;
}

asio::awaitable<Response> handle_search(Request& request)
{
    std::string q = request.query("q").value_or(std::string());
    const bool show_hidden = query_flag(request.query("show_hidden"));
    const std::int64_t limit = parse_limit(request.query("limit"));
    std::function<Response()> job = [q = std::move(q), show_hidden, limit] {
        try {
            return Response::json(search_paths(q, show_hidden, limit));
        } catch (const FsApiError& e) {
            return Response::json_error(e.what(), e.status());
        } catch (const std::exception& e) {
            // The search answers its own failures, unlike the other routes.
            return Response::json_error(e.what(), 500);
        }
    };
    co_return co_await answer_on_pool(request, std::move(job));
}

void add_fs_routes(App& app)
{
    app.add_route(Method::Get, "/api/fs/tree", request_workspace_route(handle_tree));
    app.add_route(Method::Get, "/api/fs/file", request_workspace_route(handle_file));
    app.add_route(Method::Get, "/api/fs/raw", request_workspace_route(handle_raw),
                  {.access = Access::TokenHeaderOrQuery});
    app.add_route(Method::Get, "/api/fs/search", request_workspace_route(handle_search));
    app.add_route(Method::Get, "/api/fs/git", request_workspace_route(handle_git));
    app.add_route(Method::Get, "/api/fs/diff", request_workspace_route(handle_diff));
}

} // namespace quorv_ai_agent_vyn::web
