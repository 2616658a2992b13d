// The client of the router's chat API: the unary REST calls (tasks, messages,
// runs, permissions, models, billing summary) and the task event stream, and
// the errors every caller of that API catches.
//
// One ApiClient exists per signed-in user; all chat sessions of that user
// share it, and with it one pooled HTTP client, so connections to the router
// are reused by every unary call and every event stream. The bearer token
// travels only in the Authorization header, never in a URL.
//
// Thread-safety: loop-only. An ApiClient, its streams and its HTTP client are
// used from the thread that runs the executor given at construction; any
// number of calls and streams may run concurrently there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/net/http_client.hpp"

namespace quorv_ai_agent_vyn::control {

/// Each phase of a unary request (connect, send, read, pool wait), seconds.
inline constexpr double UNARY_TIMEOUT_SECONDS = 60.0;
/// Longest silence between two received pieces of an event stream, seconds.
inline constexpr double SSE_READ_TIMEOUT_SECONDS = 60.0;
/// Largest buffer of not yet consumed event stream bytes.
inline constexpr std::size_t SSE_MAX_FRAME_BYTES = 8388608;

// --- Errors --------------------------------------------------------------------

/// A unary call failed, or an event stream was refused with an error status.
/// `status` is the HTTP status, 0 when no answer came; then the HTTP
/// client's failure is kept (`transport_kind`, `cause`).
class ApiError : public std::runtime_error {
public:
    /// An empty message becomes "api.chat error status=<status>".
    explicit ApiError(int status, std::string message = {});
    /// A call that got no answer: `cause` is the HTTP client's failure.
    ApiError(std::string message, common::HttpErrorKind kind, std::exception_ptr cause);
    /// An error answer: `message` as above, `reason` as reason() gives it.
    ApiError(int status, std::string message, std::string reason);

    [[nodiscard]] int status() const noexcept { return status_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    /// Why the call failed in words a person can read: the text an error
    /// body holds (the router's {"error": {"message"}}, else a "message",
    /// "detail" or "error" text of its own), or a plain text body, on one
    /// line and at most 200 characters; never a body's JSON or markup. A
    /// body with no such words gives a short sentence naming the status.
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
    /// False for 400, 401, 403, 404 and 410: asking again cannot help (a
    /// missing task, a refused sign-in); true for every other status, 0
    /// included.
    [[nodiscard]] bool retryable() const noexcept;
    [[nodiscard]] std::optional<common::HttpErrorKind> transport_kind() const noexcept { return kind_; }
    /// The HTTP client's failure, or null.
    [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    int status_;
    std::string message_;
    std::string reason_;
    std::optional<common::HttpErrorKind> kind_;
    std::exception_ptr cause_;
};

/// An event stream ended by a transport failure, a read silence over its
/// limit or an oversize buffer. The message of a transport failure is the
/// HTTP client's text unchanged ("peer closed connection" for a body cut
/// short), which the watch loop looks for.
class ApiStreamError : public std::runtime_error {
public:
    /// An empty message becomes "event stream ended".
    explicit ApiStreamError(std::string message = {});
    ApiStreamError(std::string message, common::HttpErrorKind kind, std::exception_ptr cause);

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::optional<common::HttpErrorKind> transport_kind() const noexcept { return kind_; }
    [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::string message_;
    std::optional<common::HttpErrorKind> kind_;
    std::exception_ptr cause_;
};

/// The router saw a gap in the task's events: rebuild the transcript and
/// continue from `seq`. Not a failure.
class SseResyncRequested : public std::runtime_error {
public:
    explicit SseResyncRequested(std::string task_id, std::int64_t seq = 0);

    [[nodiscard]] const std::string& task_id() const noexcept { return task_id_; }
    [[nodiscard]] std::int64_t seq() const noexcept { return seq_; }

private:
    std::string task_id_;
    std::int64_t seq_;
};

/// The event stream ended with the router's done frame. Not a failure:
/// `reason` ("terminal", "gate", "absent", "resync", "done" or another text)
/// says what comes next.
class SseDoneError : public std::runtime_error {
public:
    /// An empty reason becomes "done".
    explicit SseDoneError(std::string task_id = {}, std::string reason = "done", std::int64_t last_seq = 0,
                          double gate_ttl_seconds = 0.0);

    [[nodiscard]] const std::string& task_id() const noexcept { return task_id_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
    [[nodiscard]] std::int64_t last_seq() const noexcept { return last_seq_; }
    [[nodiscard]] double gate_ttl_seconds() const noexcept { return gate_ttl_seconds_; }

private:
    std::string task_id_;
    std::string reason_;
    std::int64_t last_seq_;
    double gate_ttl_seconds_;
};

/// A router address over which the bearer token would cross the network in
/// the clear (plain http to a host other than loopback), or no address.
class UnsafeRouterUrlError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// --- Event stream framing --------------------------------------------------------

/// Cuts the bytes of an event stream into frames. A frame ends at the first
/// blank line, written LF LF or CR LF CR LF, whichever begins first; CR LF
/// inside a frame cut at CR LF CR LF becomes LF. Keeps a scan offset, so no
/// byte is searched twice, and drops consumed bytes in place.
class SseFrameCutter {
public:
    /// Appends received bytes; throws ApiStreamError ("sse frame exceeds
    /// 8388608 bytes") when the not yet consumed bytes then pass `limit`.
    void append(std::string_view bytes, std::size_t limit = SSE_MAX_FRAME_BYTES);
    /// The next whole frame (separator dropped), or nullopt when no
    /// separator has arrived yet.
    [[nodiscard]] std::optional<std::string> next_frame();
    /// next_frame without a copy: the view holds until the next append or
    /// next_frame_view.
    [[nodiscard]] std::optional<std::string_view> next_frame_view();
    /// The bytes not consumed yet.
    [[nodiscard]] std::string_view remainder() const noexcept;
    [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t scan_ = 0;
    std::string converted_;  // the last frame cut at CR LF CR LF, in LF form
};

/// A message that can only be the router's re-sent final bubble of a run
/// finished before the stream's cursor: read off its text without building
/// it, so that a consumer that holds the run finished can pass it over.
struct SseReplayCandidate {
    std::string_view run_id;
    std::int64_t seq = 0;
    /// "ui_schema_version" when given, else 0.
    std::int64_t schema = 0;
};

/// The candidate `payload` (the JSON text after "data:") is, or nullopt. It
/// is one only when its one member is "event", an object whose "kind" is
/// the string "bubble", "done" is true, "run_id" a non-empty string without
/// escapes, "seq" a positive integer at or below `after_seq`, and which has
/// no plan or todo update flags; any other shape, and any member given
/// twice, is left to the full parse.
[[nodiscard]] std::optional<SseReplayCandidate> sse_replay_candidate(std::string_view payload,
                                                                    std::int64_t after_seq);

/// Says whether a replay candidate is passed over unparsed.
using SseReplayFilter = std::function<bool(const SseReplayCandidate&)>;

/// The messages of one frame's text: every line that, trimmed of white
/// space, starts with "data:" and holds a JSON object after it, in line
/// order; lines are never joined. Invalid JSON is skipped with a debug line.
/// With a filter, a replay candidate (at or below `after_seq`) that comes
/// before any message kept from the frame and that the filter accepts is
/// skipped before it is parsed.
[[nodiscard]] std::vector<boost::json::object> sse_text_messages(std::string_view text,
                                                                 const SseReplayFilter* filter = nullptr,
                                                                 std::int64_t after_seq = 0);

/// One message to the item it hands on (its "event", nullopt for none), or
/// the error that ends the stream: TaskEvictedError, RouterControlError,
/// SseDoneError or SseResyncRequested, all for `task_id`. A number that
/// cannot be converted throws common::PyValueError / PyTypeError.
[[nodiscard]] std::optional<boost::json::value> sse_apply_message(boost::json::object msg,
                                                                  const std::string& task_id);

// --- Client ------------------------------------------------------------------------

struct ApiClientOptions {
    /// Each phase of a unary request.
    std::chrono::milliseconds timeout{60000};
    /// An event stream's own limits: connect, send and pool wait 10 s, and
    /// the longest silence between two pieces of the body.
    common::HttpTimeouts stream_timeouts{std::chrono::milliseconds(10000), std::chrono::milliseconds(10000),
                                         std::chrono::milliseconds(60000), std::chrono::milliseconds(10000)};
    /// Admits one long-lived stream per watched chat plus concurrent calls.
    std::size_t max_connections_per_origin = 32;
    /// Extra trusted CAs (a router with a private certificate).
    common::TlsOptions tls;
};

/// The body of a posted user message. Build it before the co_await of
/// append_user_message (a temporary inside a co_await expression trips
/// GCC 12).
struct UserMessage {
    std::string text;
    std::int64_t permission_mode = 1;
    std::string mcp_os_url;
    std::string model_id;
    bool execute_approved_plan = false;
    /// Sent only when not empty.
    boost::json::array attachments;
    /// Sent only when not empty.
    std::string connection_id;
};

class ApiClient;

/// The events of one task, pulled one at a time. Nothing is sent before
/// the first next(); nothing is read while the consumer holds an event.
/// The stream never reconnects: after its end the consumer opens a new one
/// from its own cursor. Destroying or closing it closes the response; every
/// end of a started stream writes one debug line "sse stream closed
/// task=<id> after_seq=<n>". Loop-only.
class UiEventStream {
public:
    UiEventStream(UiEventStream&&) noexcept;
    UiEventStream& operator=(UiEventStream&&) noexcept;
    ~UiEventStream();

    /// The next event value, or nullopt at the normal end (the router closed
    /// the body without a done frame, and from then on). Ends otherwise with
    /// SseDoneError, SseResyncRequested, tunnel::TaskEvictedError,
    /// tunnel::RouterControlError, ApiError ("events stream failed", for a
    /// status of 400 or above), ApiStreamError, or a frame's decoding or
    /// number conversion error; after any of them the stream is ended.
    boost::asio::awaitable<std::optional<boost::json::value>> next();
    /// Ends the stream (closes the response). Idempotent.
    void close() noexcept;

    [[nodiscard]] const std::string& task_id() const noexcept;
    [[nodiscard]] std::int64_t after_seq() const noexcept;
    /// Re-sent final bubbles the filter accepts are dropped before they are
    /// parsed; next() never hands them on.
    void set_replay_filter(SseReplayFilter filter);

    struct State;

private:
    // Only the client opens a stream, from the state of its request.
    friend class ApiClient;
    explicit UiEventStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class ApiClient {
public:
    /// `base_url` is the router origin: surrounding white space and trailing
    /// "/" are removed. Throws UnsafeRouterUrlError when the token could
    /// cross the network in the clear there (common::url_may_carry_secret),
    /// before any request. Performs no network traffic.
    ApiClient(boost::asio::any_io_executor executor, std::string_view base_url, std::string_view bearer_token = {},
              ApiClientOptions options = {});
    ~ApiClient();

    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    /// Replaces the token (trimmed; empty: no Authorization header) for the
    /// requests that start afterwards.
    void set_token(std::string_view bearer_token);
    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
    /// "Authorization: Bearer <token>" while a token is set; nothing else.
    [[nodiscard]] common::HttpHeaders headers() const;
    /// Closes the HTTP client and its idle connections; later calls fail
    /// with the HTTP client's own error (kind Closed), passed through.
    boost::asio::awaitable<void> aclose();

    using Query = std::vector<std::pair<std::string, std::string>>;
    /// One unary call: `path` is appended to the base URL as it is. Returns
    /// the decoded JSON answer as it is (an empty object for an empty or
    /// non-JSON body). Throws ApiError: status 0 and "api.chat <METHOD>
    /// <path>: <client's text>" when no answer came; the status and the
    /// router's {"error": {"message"}} (else the body's first 200
    /// characters) for a status of 400 or above. The answer's memory comes
    /// from `storage` (null: the default resource).
    boost::asio::awaitable<boost::json::value> request(std::string method, std::string path, Query params,
                                                       std::optional<boost::json::object> json_body,
                                                       boost::json::storage_ptr storage = {});

    // Unary calls. Ids are checked (common::check_safe_id, which throws
    // common::UnsafeIdError for "/", "?", "#", "%", blanks, "." or "..")
    // before anything is sent, so each id travels as one path segment as it
    // is; each call returns the decoded answer unchanged.
    boost::asio::awaitable<boost::json::value> list_models();
    boost::asio::awaitable<boost::json::value> get_billing_summary();
    boost::asio::awaitable<boost::json::value> get_task(std::string task_id);
    boost::asio::awaitable<boost::json::value> get_run(std::string run_id);
    boost::asio::awaitable<boost::json::value> get_todo(std::string task_id);
    boost::asio::awaitable<boost::json::value> get_plan(std::string task_id);
    /// A limit of 0 asks for 50.
    boost::asio::awaitable<boost::json::value> list_tasks(std::string workspace_id = {}, std::int64_t limit = 50);
    boost::asio::awaitable<boost::json::value> create_idle_task(std::string model_id, std::string workspace_id,
                                                                std::string mcp_os_url,
                                                                std::string connection_id = {});
    boost::asio::awaitable<boost::json::value> append_user_message(std::string task_id, UserMessage message);
    boost::asio::awaitable<boost::json::value> rebind_mcp(std::string task_id, std::string mcp_os_url);
    boost::asio::awaitable<boost::json::value> cancel_task(std::string task_id);
    boost::asio::awaitable<boost::json::value> delete_task(std::string task_id);
    boost::asio::awaitable<boost::json::value> list_messages(std::string task_id, std::string run_id = {},
                                                             bool include_subagents = false);
    boost::asio::awaitable<boost::json::value> list_events(std::string task_id, std::int64_t after_seq = 0,
                                                           std::int64_t limit = 500, std::string run_id = {});
    boost::asio::awaitable<boost::json::value> list_tool_calls(std::string task_id, std::string run_id = {});
    /// `after_seq` is sent only above 0.
    boost::asio::awaitable<boost::json::value> get_ui_transcript(std::string task_id, bool include_events = true,
                                                                 std::int64_t after_seq = 0);
    boost::asio::awaitable<boost::json::value> peek_ui_bubble(std::string task_id, std::string run_id);
    /// The answer lists a part per message and tool result of the chat: it
    /// is read into an arena of its own (large blocks, given back whole when
    /// the value goes), so a long chat's answer, read every poll, leaves no
    /// scattered free memory behind in the heap.
    boost::asio::awaitable<boost::json::value> get_task_context(std::string task_id);
    boost::asio::awaitable<boost::json::value> resolve_permission(std::string task_id,
                                                                  std::string permission_request_id,
                                                                  std::int64_t decision, std::int64_t scope = 1,
                                                                  std::string tool_call_id = {});

    /// The task's event stream from `after_seq` (see UiEventStream). The id
    /// is checked here; nothing is sent until the first next().
    [[nodiscard]] UiEventStream stream_ui_events(const std::string& task_id, std::int64_t after_seq = 0);

private:
    std::shared_ptr<common::HttpClient> http_;
    std::string base_url_;
    std::string token_;
    ApiClientOptions options_;
};

} // namespace quorv_ai_agent_vyn::control
