/*
 * Turns calls on the router's chat API into HTTP requests and their answers into JSON values or
 * typed errors. The endpoint methods check the ids they place in a path, build the query or JSON
 * body, and hand over to request(), which adds the bearer token, sends through the shared HTTP
 * client and sorts the outcome. A transport failure becomes an ApiError with status 0, while a
 * status of 400 or above becomes one that carries both a raw message and a readable reason. The
 * constructor checks the router address before it builds the HTTP client, so no request can
 * precede that check.
 */
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Takes its text by value because the ApiError constructor calls it twice, for what() and for
// message_; the argument stays whole for the second call and both texts agree.
std::string status_message(int status, std::string message)
{
    if (message.empty())
        return "api.chat error status=" + std::to_string(status);
    return message;
}

// The message of an error answer: the router's {"error": {"message": M}},
// else the first 200 characters of the body, else empty.
std::string error_answer_message(const std::string& body)
{
    std::string message;
    try {
        json::value parsed = common::loads(body);
        if (const auto* root = parsed.if_object()) {
            if (const auto* error = root->if_contains("error"); error && error->is_object())
                message = common::member_text(error->as_object(), "message");
        }
    } catch (const std::exception&) {
        // Not JSON: the body's own text stands instead.
    }
    // JSON without the router's shape lands here too: {"detail":"Quota used up"} gives that whole
    // JSON text as the message, while error_answer_reason picks out "Quota used up".
    if (message.empty())
        message = common::cp_truncate(common::decode_utf8_replace(body), 200);
    return message;
}

constexpr std::size_t REASON_MAX_CP = 200;

// `text` as words on one line: white space runs made one space, at most
// REASON_MAX_CP characters; empty when it is no sentence but a body's
// JSON or markup.
std::string reason_words(std::string_view text)
{
    std::string line;
    bool gap = false;
    // Going byte by byte is sound in UTF-8, since the bytes of a multi-byte character never equal
    // an ASCII blank.
    for (const char c : common::decode_utf8_replace(text)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing runs vanish: "  bad \n gateway " becomes "bad gateway".
            gap = !line.empty();
            continue;
        }
        if (gap)
            line += ' ';
        gap = false;
        line += c;
    }
    if (line.empty() || line.front() == '{' || line.front() == '[' || line.front() == '<')
        return {};
    // The ellipsis counts towards the limit: 200 characters stay whole, while 201 are cut to 199
    // plus the ellipsis.
    if (common::cp_len(line) > REASON_MAX_CP)
        line = common::cp_truncate(line, REASON_MAX_CP - 1) + "\u2026";
    return line;
}

// The words an error answer gives for itself: the router's
// {"error": {"message"}}, else the "message", "detail", "error_description"
// or "error" text of a JSON body, else a plain text body; else a sentence
// naming the status.
std::string error_answer_reason(int status, const std::string& body)
{
    std::string said;
    bool json_body = false;
    try {
        json::value parsed = common::loads(body);
        // Set only once the parse has succeeded. A valid JSON body without usable words then gets
        // the sentence naming the status, and its raw text is not tried as plain words.
        json_body = true;
        if (const auto* root = parsed.if_object()) {
            // Candidates stand in order of preference and may be null for absent members. They
            // point into `parsed`, so they must be used before this block ends.
            std::vector<const json::value*> candidates;
            if (const auto* error = root->if_contains("error"); error && error->is_object())
                candidates.push_back(error->as_object().if_contains("message"));
            for (const char* key : {"message", "detail", "error_description", "error"})
                candidates.push_back(root->if_contains(key));
            for (const json::value* v : candidates) {
                if (v && v->is_string())
                    said = reason_words(v->as_string());
                // Text that reason_words rejects does not end the search: with
                // {"error":{"message":" "},"detail":"Quota used up"} the blank message is passed
                // over and "detail" wins.
                if (!said.empty())
                    break;
            }
        }
    } catch (const std::exception&) {
        // Not JSON: the body may be words of its own.
    }
    if (!json_body)
        said = reason_words(body);
    if (said.empty())
        said = "the service gave no reason (status " + std::to_string(status) + ")";
    return said;
}

// For query values, which travel as text; booleans in a JSON body are stored as JSON booleans
// instead.
std::string bool_text(bool value) { return value ? "true" : "false"; }

// "/api/v1/chat/tasks/<id>" + rest, after the id passed the segment check.
std::string task_path(const std::string& task_id, std::string_view rest = {})
{
    // The id is joined to the path unescaped, so this check has to come first; an id with "/" or
    // "?" in it would otherwise address another resource.
    common::check_safe_id(task_id, "task id");
    std::string path = "/api/v1/chat/tasks/" + task_id;
    path += rest;
    return path;
}

} // namespace

const std::shared_ptr<spdlog::logger>& api_logger()
{
    // Created on the first call and kept for the rest of the program, so the returned reference
    // stays valid for callers that hold it.
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.control.api_client");
    return logger;
}

// --- Errors --------------------------------------------------------------------

ApiError::ApiError(int status, std::string message)
    : std::runtime_error(status_message(status, message)), status_(status), message_(status_message(status, message)),
      reason_(message_)
{
}

ApiError::ApiError(int status, std::string message, std::string reason)
    : ApiError(status, std::move(message))
{
    // The delegated constructor has already set reason_ to the message, and a delegating
    // constructor cannot initialise members itself, hence the assignment here.
    reason_ = std::move(reason);
}

// Status 0 marks a call that got no answer. It makes retryable() true, and the kind and cause tell
// what went wrong underneath.
ApiError::ApiError(std::string message, common::HttpErrorKind kind, std::exception_ptr cause)
    : ApiError(0, std::move(message))
{
    kind_ = kind;
    cause_ = std::move(cause);
}

bool ApiError::retryable() const noexcept
{
    switch (status_) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 410:
        return false;
    // Any status not listed above counts as worth another try, for example 409, 429, 503 or the 0
    // of a transport failure. A further status that repeating cannot cure has to be added to the
    // list.
    default:
        return true;
    }
}

namespace {
std::string stream_message(std::string message)
{
    return message.empty() ? std::string("event stream ended") : message;
}
} // namespace

ApiStreamError::ApiStreamError(std::string message)
    : std::runtime_error(stream_message(message)), message_(stream_message(message))
{
}

ApiStreamError::ApiStreamError(std::string message, common::HttpErrorKind kind, std::exception_ptr cause)
    : ApiStreamError(std::move(message))
{
    kind_ = kind;
    cause_ = std::move(cause);
}

// The base class is initialised before the members, so the what() text reads task_id before the
// move empties it.
SseResyncRequested::SseResyncRequested(std::string task_id, std::int64_t seq)
    : std::runtime_error("sse resync requested task=" + task_id + " seq=" + std::to_string(seq)),
      task_id_(std::move(task_id)), seq_(seq)
{
}

namespace {
std::string done_reason(std::string reason) { return reason.empty() ? std::string("done") : reason; }
} // namespace

// As above, the base text is built from copies first; what() and reason() both pass through
// done_reason, so an empty reason reads "done" in both.
SseDoneError::SseDoneError(std::string task_id, std::string reason, std::int64_t last_seq, double gate_ttl_seconds)
    : std::runtime_error("sse done task=" + task_id + " reason=" + done_reason(reason)), task_id_(std::move(task_id)),
      reason_(done_reason(std::move(reason))), last_seq_(last_seq), gate_ttl_seconds_(gate_ttl_seconds)
{
}

// --- Client ------------------------------------------------------------------------

namespace {

std::string normalised_base_url(std::string_view base_url)
{
    // Blanks go first, so slashes hidden before a trailing blank are found as well. Request paths
    // start with "/", and a slash left at the end of the base would double it.
    std::string url(common::strip_view(base_url));
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

common::HttpClientOptions http_options(const ApiClientOptions& options)
{
    common::HttpClientOptions out;
    // One timeout serves all phases of a unary call. The separate stream_timeouts are not applied
    // here; they stay in the stored options.
    out.timeouts = common::HttpTimeouts::all(options.timeout);
    out.tls = options.tls;
    out.max_connections_per_origin = options.max_connections_per_origin;
    return out;
}

} // namespace

ApiClient::ApiClient(asio::any_io_executor executor, std::string_view base_url, std::string_view bearer_token,
                     ApiClientOptions options)
    : base_url_(normalised_base_url(base_url)), token_(common::strip(bearer_token)), options_(std::move(options))
{
    // The token goes with every request; a router reached over plain http
    // on the network would see it in the clear.
    if (!common::url_may_carry_secret(base_url_))
        throw UnsafeRouterUrlError("api.chat refused router address '" + base_url_ +
                                   "': the bearer token may travel only over https or to a loopback address");
    // Built only after the address was accepted. It reads options_, because the constructor's own
    // parameter has been moved from by now.
    http_ = std::make_shared<common::HttpClient>(std::move(executor), http_options(options_));
}

ApiClient::~ApiClient() = default;

// request() reads the token when its coroutine starts running, so a call already waiting for its
// answer keeps the old token, and one created but not yet awaited takes the new one.
void ApiClient::set_token(std::string_view bearer_token) { token_ = common::strip(bearer_token); }

common::HttpHeaders ApiClient::headers() const
{
    common::HttpHeaders out;
    if (!token_.empty())
        out.add("Authorization", "Bearer " + token_);
    return out;
}

// As a coroutine it does nothing until awaited; calling it and dropping the result leaves the
// client open.
asio::awaitable<void> ApiClient::aclose()
{
    http_->close();
    co_return;
}

// Arguments are taken by value so that the coroutine frame owns them across the wait; callers may
// pass temporaries. `path` is not escaped here, so whoever builds it must have checked the ids in
// it.
asio::awaitable<json::value> ApiClient::request(std::string method, std::string path, Query params,
                                                std::optional<json::object> json_body, json::storage_ptr storage)
{
    common::HttpRequest req;
    // Copied, not moved: method and path are still needed for the error text and the debug line
    // after `req` has been handed away.
    req.method = method;
    req.url = base_url_ + path;
    req.query = std::move(params);
    req.headers = headers();
    // No body means no Content-Type either, as with the POST of cancel_task.
    if (json_body) {
        req.headers.add("Content-Type", "application/json");
        req.body = common::dumps(*json_body);
    }
    // Held outside the try block so that only transport failures are translated by the handler;
    // the ApiError for an error status is thrown after it.
    std::optional<common::HttpResponse> answer;
    try {
        answer.emplace(co_await http_->request(std::move(req)));
    } catch (const common::HttpError& e) {
        // A closed client is the caller's misuse, not a failed call.
        if (e.kind() == common::HttpErrorKind::Closed)
            throw;
        // current_exception() must be taken inside the handler; it keeps the original failure
        // alive as the cause.
        throw ApiError("api.chat " + method + " " + path + ": " + e.what(), e.kind(), std::current_exception());
    }
    const common::HttpResponse& response = *answer;
    if (response.status >= 400)
        throw ApiError(response.status, error_answer_message(response.body),
                       error_answer_reason(response.status, response.body));
    // A success without content, such as a 204, is answered here and so is not logged as bad JSON.
    if (response.body.empty())
        co_return json::object{};
    try {
        co_return common::loads(response.body, {}, std::move(storage));
    } catch (const common::JsonDecodeError&) {
        // Callers receive the same empty object as for an empty body; this debug line is the only
        // sign that the answer was not JSON.
        api_logger()->debug("api.chat non-json response {} {}", method, path);
    }
    co_return json::object{};
}

asio::awaitable<json::value> ApiClient::list_models()
{
    return request("GET", "/api/v1/chat/models", {}, std::nullopt);
}

asio::awaitable<json::value> ApiClient::get_billing_summary()
{
    return request("GET", "/api/v1/billing/summary", {}, std::nullopt);
}

// Like the other endpoint methods this is a plain function that returns request()'s awaitable: a
// bad id throws at the call itself, before there is anything to await.
asio::awaitable<json::value> ApiClient::get_task(std::string task_id)
{
    return request("GET", task_path(task_id), {}, std::nullopt);
}

asio::awaitable<json::value> ApiClient::get_run(std::string run_id)
{
    // Run paths do not go through task_path, so the id is checked here.
    common::check_safe_id(run_id, "run id");
    return request("GET", "/api/v1/chat/runs/" + run_id, {}, std::nullopt);
}

asio::awaitable<json::value> ApiClient::get_todo(std::string task_id)
{
    return request("GET", task_path(task_id, "/todo"), {}, std::nullopt);
}

asio::awaitable<json::value> ApiClient::get_plan(std::string task_id)
{
    return request("GET", task_path(task_id, "/plan"), {}, std::nullopt);
}

asio::awaitable<json::value> ApiClient::list_tasks(std::string workspace_id, std::int64_t limit)
{
    // Only 0 is replaced: a limit of 0 sends "50", while 20 or -1 goes out as given. The workspace
    // id is part of the query even when empty.
    Query query{{"workspace_id", std::move(workspace_id)}, {"limit", std::to_string(limit == 0 ? 50 : limit)}};
    return request("GET", "/api/v1/chat/tasks", std::move(query), std::nullopt);
}

asio::awaitable<json::value> ApiClient::create_idle_task(std::string model_id, std::string workspace_id,
                                                         std::string mcp_os_url, std::string connection_id)
{
    json::object body{{"model_id", model_id}, {"workspace_id", workspace_id}, {"mcp_os_url", mcp_os_url}};
    // Left out when empty, so the router sees no member at all and not an empty string.
    if (!connection_id.empty())
        body["connection_id"] = connection_id;
    return request("POST", "/api/v1/chat/tasks", {}, std::move(body));
}

asio::awaitable<json::value> ApiClient::append_user_message(std::string task_id, UserMessage message)
{
    // Building the path first makes a bad task id throw before the message is touched.
    std::string path = task_path(task_id, "/messages");
    json::object body{{"text", message.text},
                      {"permission_mode", message.permission_mode},
                      {"mcp_os_url", message.mcp_os_url},
                      {"model_id", message.model_id},
                      {"execute_approved_plan", message.execute_approved_plan}};
    // `message` is this call's own copy, so the attachments, possibly large, can be moved out of
    // it.
    if (!message.attachments.empty())
        body["attachments"] = std::move(message.attachments);
    if (!message.connection_id.empty())
        body["connection_id"] = message.connection_id;
    return request("POST", std::move(path), {}, std::move(body));
}

asio::awaitable<json::value> ApiClient::rebind_mcp(std::string task_id, std::string mcp_os_url)
{
    return request("POST", task_path(task_id, "/rebind-mcp"), {}, json::object{{"mcp_os_url", mcp_os_url}});
}

asio::awaitable<json::value> ApiClient::cancel_task(std::string task_id)
{
    return request("POST", task_path(task_id, "/cancel"), {}, std::nullopt);
}

asio::awaitable<json::value> ApiClient::delete_task(std::string task_id)
{
    return request("DELETE", task_path(task_id), {}, std::nullopt);
}

asio::awaitable<json::value> ApiClient::list_messages(std::string task_id, std::string run_id, bool include_subagents)
{
    std::string path = task_path(task_id, "/messages");
    Query query{{"include_subagents", bool_text(include_subagents)}};
    if (!run_id.empty())
        query.emplace_back("run_id", std::move(run_id));
    return request("GET", std::move(path), std::move(query), std::nullopt);
}

asio::awaitable<json::value> ApiClient::list_events(std::string task_id, std::int64_t after_seq, std::int64_t limit,
                                                    std::string run_id)
{
    std::string path = task_path(task_id, "/events");
    // Both numbers are sent as given, zeros included: the defaults give after_seq=0 and limit=500.
    // list_tasks treats a zero limit differently.
    Query query{{"after_seq", std::to_string(after_seq)}, {"limit", std::to_string(limit)}};
    if (!run_id.empty())
        query.emplace_back("run_id", std::move(run_id));
    return request("GET", std::move(path), std::move(query), std::nullopt);
}

asio::awaitable<json::value> ApiClient::list_tool_calls(std::string task_id, std::string run_id)
{
    std::string path = task_path(task_id, "/tool-calls");
    Query query;
    if (!run_id.empty())
        query.emplace_back("run_id", std::move(run_id));
    return request("GET", std::move(path), std::move(query), std::nullopt);
}

asio::awaitable<json::value> ApiClient::get_ui_transcript(std::string task_id, bool include_events,
                                                          std::int64_t after_seq)
{
    std::string path = task_path(task_id, "/transcript");
    Query query{{"include_events", bool_text(include_events)}};
    // Negative values are left out just as 0 is.
    if (after_seq > 0)
        query.emplace_back("after_seq", std::to_string(after_seq));
    return request("GET", std::move(path), std::move(query), std::nullopt);
}

asio::awaitable<json::value> ApiClient::peek_ui_bubble(std::string task_id, std::string run_id)
{
    std::string path = task_path(task_id, "/bubbles/");
    // The second id needs its own check, since task_path covers only the task id. Task "t1" with
    // run "r2" gives "/api/v1/chat/tasks/t1/bubbles/r2".
    common::check_safe_id(run_id, "run id");
    return request("GET", path + run_id, {}, std::nullopt);
}

asio::awaitable<json::value> ApiClient::get_task_context(std::string task_id)
{
    // The returned value shares ownership of this arena, so it outlives the call. A monotonic
    // resource frees nothing until it is destroyed, so editing the value repeatedly only makes it
    // grow.
    return request("GET", task_path(task_id, "/context"), {}, std::nullopt,
                   json::make_shared_resource<json::monotonic_resource>());
}

asio::awaitable<json::value> ApiClient::resolve_permission(std::string task_id, std::string permission_request_id,
                                                           std::int64_t decision, std::int64_t scope,
                                                           std::string tool_call_id)
{
    // Decision and scope go out as plain numbers with no range check here; only the task id is
    // checked, because the other ids travel in the body and not in the path.
    std::string path = task_path(task_id, "/permissions/resolve");
    json::object body{
        {"permission_request_id", permission_request_id}, {"decision", decision}, {"scope", scope}};
    if (!tool_call_id.empty())
        body["tool_call_id"] = tool_call_id;
    return request("POST", std::move(path), {}, std::move(body));
}

} // namespace quorv_ai_agent_vyn::control
