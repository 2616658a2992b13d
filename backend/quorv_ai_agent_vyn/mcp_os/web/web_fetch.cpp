// WebFetch, Download, the pooled web client and the streamed GET.
#include "quorv_ai_agent_vyn/mcp_os/web/web_fetch.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_args.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_result.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/body_text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/html_to_text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/url_form.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/web_fetch_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace web_detail {

namespace {

std::mutex pool_tls_mutex;
common::TlsOptions pool_tls;

bool is_redirect_status(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string media_type(const common::HttpHeaders& headers)
{
    const std::optional<std::string> value = headers.get("Content-Type");
    if (!value)
        return {};
    return common::lower(common::strip(std::string_view(*value).substr(0, value->find(';'))));
}

struct HopResult {
    int status = 0;
    std::string url;
    std::string ctype;
    std::string charset;
    std::optional<std::string> location;
    std::string body;
    bool truncated = false;
};

asio::awaitable<HopResult> run_hop(common::HttpClient& client, common::HttpRequest request, std::size_t max_bytes)
{
    common::HttpStream stream = co_await client.stream(std::move(request));
    HopResult hop;
    hop.status = stream.status();
    hop.url = stream.url();
    if (is_redirect_status(hop.status)) {
        if (auto location = stream.headers().get("Location")) {
            // A redirect's body is never read: the connection goes.
            hop.location = std::move(location);
            stream.close();
            co_return hop;
        }
    }
    hop.ctype = media_type(stream.headers());
    hop.charset = charset_param(stream.headers().get("Content-Type").value_or(std::string()));
    for (;;) {
        const std::string_view chunk = co_await stream.read();
        if (chunk.empty())
            break;
        const std::size_t remaining = max_bytes - hop.body.size();
        if (remaining == 0) {
            hop.truncated = true;
            break;
        }
        if (chunk.size() > remaining) {
            hop.body.append(chunk.substr(0, remaining));
            hop.truncated = true;
            break;
        }
        hop.body.append(chunk);
    }
    if (hop.truncated)
        stream.close();
    co_return hop;
}

} // namespace

WebClientPool::WebClientPool(common::TlsOptions tls, std::function<void()> before_build)
    : tls_(std::move(tls)), before_build_(std::move(before_build))
{
    loop_.start();
}

WebClientPool::~WebClientPool()
{
    if (owned_)
        common::run_blocking_on_loop(loop_, [this] { owned_.reset(); });
}

common::HttpClient& WebClientPool::client()
{
    if (common::HttpClient* c = client_.load(std::memory_order_acquire))
        return *c;
    const std::lock_guard lock(lock_);
    if (common::HttpClient* c = client_.load(std::memory_order_acquire))
        return *c;
    if (before_build_)
        before_build_();
    common::HttpClientOptions options;
    options.timeouts = common::HttpTimeouts::all(std::chrono::milliseconds(static_cast<std::int64_t>(MAX_TIMEOUT * 1000)));
    options.tls = tls_;
    // The tools send their own identification; one client serves every
    // task and chat, so it keeps no cookies that one could pass to another.
    options.user_agent.clear();
    options.keep_cookies = false;
    owned_ = common::run_blocking_on_loop(
        loop_, [&] { return std::make_unique<common::HttpClient>(loop_.executor(), options); });
    ++builds_;
    client_.store(owned_.get(), std::memory_order_release);
    return *owned_;
}

WebClientPool& web_client_pool()
{
    // Kept until the process ends, like the connections it pools.
    static WebClientPool* const instance = [] {
        const std::lock_guard lock(pool_tls_mutex);
        return new WebClientPool(pool_tls);
    }();
    return *instance;
}

void set_pool_tls_for_tests(common::TlsOptions tls)
{
    const std::lock_guard lock(pool_tls_mutex);
    pool_tls = std::move(tls);
}

std::string strip_nul(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0')
            out += c;
    return out;
}

FetchOutcome stream_get(WebClientPool& pool, const std::string& first_url, HopPlan plan, double timeout,
                        std::int64_t max_bytes, const common::HttpHeaders& headers)
{
    common::HttpClient& client = pool.client();
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(timeout * 1000.0)));
    std::string url = first_url;
    for (std::size_t redirects = 0;; ++redirects) {
        if (plan.refusal)
            throw GuardRefusal(*plan.refusal);
        if (plan.resolve_error)
            throw common::HttpError(common::HttpErrorKind::Resolve, "GET " + url + ": " + *plan.resolve_error);
        common::HttpRequest request{.url = url,
                                    .headers = headers,
                                    .timeouts = common::HttpTimeouts::all(limit),
                                    .redirects = common::Redirects::DoNotFollow,
                                    .connect_to = std::move(plan.connect_to)};
        HopResult hop = common::run_blocking_on_loop(pool.loop(), [&]() {
            return run_hop(client, std::move(request), static_cast<std::size_t>(max_bytes));
        });
        if (!hop.location)
            return FetchOutcome{hop.status,          std::move(hop.url),  std::move(hop.ctype),
                                std::move(hop.charset), std::move(hop.body), hop.truncated};
        if (redirects >= MAX_REDIRECTS)
            throw TooManyRedirects();
        std::string next;
        try {
            next = url_join(hop.url, *hop.location);
        } catch (const UrlJoinError& e) {
            throw common::HttpError(common::HttpErrorKind::Protocol,
                                    "GET " + hop.url + ": invalid redirect location " + common::py_repr(*hop.location) +
                                        ": " + e.what());
        }
        // The fragment stays with the client.
        const std::size_t hash = next.find('#');
        if (hash != std::string::npos)
            next.resize(hash);
        url = request_form(next);
        plan = guard_hop(url);
    }
}

} // namespace web_detail

using namespace web_detail;

namespace {

constexpr std::string_view FETCH_ACCEPT = "text/html,application/xhtml+xml,text/plain,application/json,text/markdown,*/*;q=0.8";
constexpr std::int64_t DOWNLOAD_DEFAULT_BYTES = 20971520;
constexpr std::int64_t DOWNLOAD_MAX_BYTES = 52428800;
constexpr std::size_t ERROR_EXCERPT_BYTES = 500;
constexpr std::size_t BINARY_SNIFF_BYTES = 4096;

json::object result(std::string_view text, bool is_error = false) { return tool_result(strip_nul(text), is_error); }

// The upper bound is applied first and the lower one last: a NaN, which
// compares false both ways, ends on the lower bound.
double clamp_float(double v, double low, double high)
{
    const double capped = high < v ? high : v;
    return capped > low ? capped : low;
}

std::int64_t clamp_int(std::int64_t v, std::int64_t low, std::int64_t high) { return std::max(low, std::min(v, high)); }

double timeout_arg(const json::object& args)
{
    const json::value* v = given(args, "timeout_seconds");
    if (v == nullptr || !common::py_truthy(*v))
        return DEFAULT_TIMEOUT;
    return clamp_float(common::py_float(*v), 1.0, MAX_TIMEOUT);
}

std::int64_t int_arg(const json::object& args, std::string_view key, std::int64_t missing, std::int64_t low,
                     std::int64_t high)
{
    const json::value* v = given(args, key);
    if (v == nullptr || !common::py_truthy(*v))
        return missing;
    return clamp_int(common::py_int(*v), low, high);
}

// The text of a failed GET: the client's own error after `prefix`, a
// time-out in any phase as the limit that applied.
std::string failure_text(const common::HttpError& e, std::string_view prefix, double timeout)
{
    if (e.kind() == common::HttpErrorKind::Timeout)
        return "timeout after " + common::py_float_repr(timeout) + "s";
    return std::string(prefix) + e.what();
}

common::HttpHeaders tool_headers(std::string_view accept)
{
    return common::HttpHeaders{{"User-Agent", std::string(USER_AGENT)}, {"Accept", std::string(accept)}};
}

} // namespace

double web_call_timeout(const json::value& arguments) noexcept
{
    try {
        return arguments.is_object() ? timeout_arg(arguments.get_object()) : DEFAULT_TIMEOUT;
    } catch (...) {
        return DEFAULT_TIMEOUT;
    }
}

json::object tool_web_fetch(json::object& args)
{
    const std::string url = request_form(common::member_text(args, "url", {.blank = common::Blank::strip}));
    HopPlan plan = guard_hop(url);
    if (plan.refusal)
        return result(*plan.refusal, true);
    const double timeout = timeout_arg(args);
    const std::int64_t max_bytes = int_arg(args, "max_bytes", MAX_DOWNLOAD_BYTES, 1024, MAX_DOWNLOAD_BYTES);
    const std::int64_t max_chars = int_arg(args, "max_chars", MAX_RETURN_CHARS, 1000, MAX_RETURN_CHARS);

    FetchOutcome got;
    try {
        got = stream_get(web_client_pool(), url, std::move(plan), timeout, max_bytes, tool_headers(FETCH_ACCEPT));
    } catch (const GuardRefusal& e) {
        return result(e.what(), true);
    } catch (const TooManyRedirects& e) {
        return result(e.what(), true);
    } catch (const common::HttpError& e) {
        return result(failure_text(e, "fetch failed: ", timeout), true);
    }

    if (got.status >= 400) {
        const std::string excerpt = common::decode_utf8_replace(std::string_view(got.body).substr(0, ERROR_EXCERPT_BYTES));
        return result(common::strip("HTTP " + std::to_string(got.status) + " for " + got.final_url + "\n" + excerpt), true);
    }
    // A type that is never text is refused whatever its first bytes hold; any
    // other with a NUL among them is taken for binary unless it is text or JSON.
    const std::string_view head = std::string_view(got.body).substr(0, BINARY_SNIFF_BYTES);
    if (is_binary_media_type(got.ctype) || (head.find('\0') != std::string_view::npos &&
                                            !got.ctype.starts_with("text/") && got.ctype.find("json") == std::string::npos)) {
        return result("binary content-type (" + (got.ctype.empty() ? std::string("unknown") : got.ctype) +
                          "); not returned as text. Use Download with url=" + common::py_repr(got.final_url) +
                          " and a workspace path to save the file.",
                      true);
    }
    // HTML is decided on the bytes: a body without a type is markup when it
    // starts with "<" after white space, in any charset a page declares.
    const bool html = got.ctype.find("html") != std::string::npos ||
                      (got.ctype.empty() && common::lstrip_view(got.body).starts_with('<'));
    BodyText decoded = decode_body(got.body, got.ctype, got.charset, html);
    std::string text = std::move(decoded.text);
    if (html)
        text = html_to_text(text, got.final_url);
    bool truncated = got.truncated;
    if (common::cp_len(text) > static_cast<std::size_t>(max_chars)) {
        text = common::cp_truncate(text, static_cast<std::size_t>(max_chars));
        truncated = true;
    }
    std::string out = "URL: " + got.final_url + "\nStatus: " + std::to_string(got.status) +
                      "\nContent-Type: " + (got.ctype.empty() ? std::string("unknown") : got.ctype) + "\n";
    if (!decoded.note.empty())
        out += "Note: " + decoded.note + "\n";
    if (truncated)
        out += "Note: content truncated\n";
    out += "---\n";
    out += text;
    return result(out);
}

json::object tool_web_download(json::object& args)
{
    const std::string url = request_form(common::member_text(args, "url", {.blank = common::Blank::strip}));
    HopPlan plan = guard_hop(url);
    if (plan.refusal)
        return result(*plan.refusal, true);
    const std::string path = common::member_text(args, "path", {.blank = common::Blank::strip});
    if (path.empty())
        return result("path is required", true);
    if (is_meta_protected(path))
        return result("protected path: .plimo", true);
    const double timeout = timeout_arg(args);
    const std::int64_t max_bytes = int_arg(args, "max_bytes", DOWNLOAD_DEFAULT_BYTES, 1024, DOWNLOAD_MAX_BYTES);

    FetchOutcome got;
    try {
        got = stream_get(web_client_pool(), url, std::move(plan), timeout, max_bytes, tool_headers("*/*"));
    } catch (const GuardRefusal& e) {
        return result(e.what(), true);
    } catch (const TooManyRedirects& e) {
        return result(e.what(), true);
    } catch (const common::HttpError& e) {
        return result(failure_text(e, "download failed: ", timeout), true);
    }
    if (got.status >= 400)
        return result("HTTP " + std::to_string(got.status) + " for " + got.final_url, true);
    if (got.truncated)
        return result("download exceeds max_bytes=" + std::to_string(max_bytes) + " for " + got.final_url, true);

    const std::string content_type = got.ctype.empty() ? std::string("unknown") : got.ctype;
    auto reply = [&](const std::string& rel) {
        return result("downloaded " + std::to_string(got.body.size()) + " bytes \u2192 " + rel + "\nURL: " +
                      got.final_url + "\nContent-Type: " + content_type);
    };
    // An SSH workspace's files live on its host, where Read and the file
    // tree look for them.
    if (const std::optional<RemoteFs> remote = remote_fs()) {
        const RemoteResolution resolved = remote_resolve(remote->root, path);
        if (!resolved.ok())
            return result(resolved.error, true);
        const std::string& target = *resolved.path;
        remote->conn.mkdir_p(SshConnection::join(target, ".."));
        remote->conn.replace_bytes(target, got.body);
        const std::optional<std::string> rel = SshConnection::relpath(target, remote->root);
        return reply(rel && !rel->empty() ? *rel : std::string("."));
    }
    fs::path dest;
    try {
        dest = resolve_workspace_path(path);
    } catch (const PathSandboxError& e) {
        return result(e.what(), true);
    }
    const fs::path root = workspace_root();
    if (dest == root)
        throw common::FileError(EISDIR, "write", dest);
    // The folder is opened beneath the root and written through its
    // descriptor, so a link swapped in after the check cannot move the
    // write; missing folders are made whatever create_dirs says.
    const common::UniqueFd dir_fd = open_workspace_dir(dest.parent_path().native(), CreateDirs::Yes);
    common::atomic_write_at(dir_fd.get(), dest.parent_path(), dest.filename().native(),
                            [&](int fd, const fs::path& tmp) { common::write_all_fd(fd, got.body, tmp); });
    const std::string& r = root.native();
    const std::string& p = dest.native();
    return reply(p.substr(r == "/" ? 1 : r.size() + 1));
}

} // namespace quorv_ai_agent_vyn::mcp_os
