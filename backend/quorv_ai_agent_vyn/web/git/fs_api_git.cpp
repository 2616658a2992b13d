// The tree's git decoration: the overlay of the workspace's repositories and
// the changed lines of one file. Both fail open: a failure of git or of the
// overlay shows up as "ok" false with status 200, so the page simply shows
// no decoration.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& git_log()
{
    // Initialised once even when several pool threads log first at the same time, since C++ guards
    // local statics. The jobs below run on those threads.
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.web.fs_api");
    return logger;
}

// Keeps the collections present but empty. The "error" key appears only when a reason is passed,
// which tells a failure from a workspace where git is simply not run.
json::object overlay_fallback(const std::optional<std::string>& error)
{
    json::object o{
        {"ok", false}, {"git_available", false}, {"roots", json::array()}, {"files", json::object()},
        {"dirs", json::object()},
    };
    if (error)
        o["error"] = *error;
    return o;
}

json::object diff_fallback(const std::string& path, const std::string& error)
{
    return json::object{
        {"ok", false}, {"path", path}, {"has_diff", false}, {"added", json::array()}, {"deleted", json::array()},
        {"error", error},
    };
}

// Being a coroutine, it throws for a missing pool only when awaited, so the throw lands in the
// caller's try block and becomes a fallback answer.
asio::awaitable<Response> on_pool(Request& request, std::function<Response()> job)
{
    if (request.workers == nullptr)
        throw std::logic_error("file api: request without a worker pool");
    co_return co_await common::run_on_pool(*request.workers, std::move(job));
}

} // namespace

asio::awaitable<Response> handle_git(Request& request)
{
    // Matching is exact and case-sensitive: "1", "true" and "yes" force a rebuild, while "True",
    // "0" and an empty value do not.
    const bool force = query_flag(request.query("force"));
    std::function<Response()> job = [force] {
        // An SSH workspace's files are on its host: no git runs for it, here
        // or there.
        if (mcp_os::remote_for_rpc())
            return Response::json(overlay_fallback(std::nullopt));
        try {
            return Response::json(git_status::collect_git_overlay({.force = force}));
        } catch (const std::exception& e) {
            git_log()->warn("git overlay failed: {}", e.what());
            return Response::json(overlay_fallback(std::string(e.what())));
        }
    };
    std::optional<std::string> failure;
    try {
        // Covers what the job's own try cannot, such as a missing worker pool.
        co_return co_await on_pool(request, std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return Response::json(overlay_fallback(failure));
}

asio::awaitable<Response> handle_diff(Request& request)
{
    // A missing and an empty path both end as 400. Blanks are not trimmed here, so "%20%20" goes
    // on to the job and comes back as 403.
    std::string path = request.query("path").value_or(std::string());
    if (path.empty())
        co_return Response::json_error("path required", 400);
    // Captures a copy of the path, because the fallback after the await still needs the original.
    std::function<Response()> job = [path] {
        try {
            return Response::json(git_status::file_line_diff(path));
        } catch (const git_status::GitPathRefused& e) {
            // A refused path, such as "../secret.txt", is an explicit 403 and not a fallback. Its
            // handler must stay ahead of the general one, which would answer 200.
            return Response::json_error(e.what(), 403);
        } catch (const std::exception& e) {
            return Response::json(diff_fallback(path, e.what()));
        }
    };
    std::string failure;
    try {
        co_return co_await on_pool(request, std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return Response::json(diff_fallback(path, failure));
}

} // namespace quorv_ai_agent_vyn::web
