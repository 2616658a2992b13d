// What the tunnel client's users share: its fixed values, the errors its
// users raise and catch, the records of a control request or bind waiting
// for the router's answer, the helpers that derive the tunnel's addresses,
// and the two files it keeps in the registry directory (the machine state
// directory), which the diagnostics command reads:
//
// "router-affinity.json": one JSON object (indent 2, ASCII only) with
//   "host" (router host, "" when none), "port" (number or null),
//   "saved_at" (UTC ISO time with "+00:00") and "cookies" (name -> value,
//   only the affinity cookie).
// "tunnel-tasks.json": one JSON object with "task_ids", the sorted list of
//   task ids registered on the tunnel.
// Both are read and written only while PLIMO_PERSIST_TUNNEL_TASKS is on, each
// time replaced whole through a temporary file and a rename, mode 0600.
//
// The free functions are reentrant and thread-safe.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"

namespace quorv_ai_agent_vyn::common {
class Clock;
class WorkerPool;
class WsConnection;
} // namespace quorv_ai_agent_vyn::common

namespace quorv_ai_agent_vyn::tunnel {

// --- Fixed values (seconds unless the name says otherwise) -----------------

inline constexpr double CONTROL_TIMEOUT_SECONDS = 60.0;
inline constexpr double WATCH_READY_TIMEOUT_SECONDS = 120.0;
inline constexpr std::string_view REGISTERED_TASKS_FILE = "tunnel-tasks.json";
inline constexpr std::string_view AFFINITY_COOKIE_FILE = "router-affinity.json";
inline constexpr std::string_view AFFINITY_COOKIE_NAME = "vyn-mcp-router-affinity";
/// Consecutive affinity failures at which the sticky cookie is cleared.
inline constexpr int AFFINITY_POISON_THRESHOLD = 2;
/// Protocol-level WebSocket pings and the wait for their pong.
inline constexpr int WS_PING_INTERVAL = 20;
inline constexpr int WS_PING_TIMEOUT = 40;
/// App-level ping interval while active, and while idle.
inline constexpr double WS_APP_PING_INTERVAL = 10.0;
inline constexpr double WS_APP_PING_INTERVAL_IDLE = 30.0;
/// Activity younger than this (strictly) counts as active.
inline constexpr double ACTIVE_GRACE_SECONDS = 90.0;
/// Unanswered app-ping rounds after which the socket is closed.
inline constexpr int WS_PONG_MISSED_LIMIT = 2;
inline constexpr double PONG_PROBE_TIMEOUT_SECONDS = 5.0;
inline constexpr double PONG_PROBE_AGE_FRACTION = 0.5;
inline constexpr double PONG_REARM_TIMEOUT_SECONDS = 20.0;
inline constexpr double HELLO_WAIT_TIMEOUT_SECONDS = 30.0;
inline constexpr double BIND_ACK_TIMEOUT_SECONDS = 15.0;
inline constexpr int BIND_RETRY_ATTEMPTS = 3;
inline constexpr double BIND_RETRY_DELAY_SECONDS = 1.0;
/// Most binds in flight while every known task is bound again after a hello.
inline constexpr int REREGISTER_CONCURRENCY = 4;
inline constexpr double RECONNECT_BASE_DELAY_SECONDS = 0.5;
inline constexpr double RECONNECT_MAX_DELAY_SECONDS = 20.0;
inline constexpr double RECONNECT_JITTER_SECONDS = 2.0;
/// Largest incoming message (64 MiB).
inline constexpr std::size_t WS_MAX_FRAME_BYTES = 67108864;

// --- Errors ------------------------------------------------------------------

/// The router answered a control request, or ended a task's event stream,
/// with an error; also a control request that timed out or lost its
/// connection. `error` is the router's error object as given; the message is
/// its "message" member when that is usable (not null, false, 0, "", [] or
/// {}), otherwise the compact JSON text of the whole object.
class RouterControlError : public std::runtime_error {
public:
    explicit RouterControlError(boost::json::object error);

    [[nodiscard]] const boost::json::object& error() const noexcept { return error_; }

private:
    boost::json::object error_;
};

/// Another client took the task: its watch ends instead of reconnecting.
class TaskEvictedError : public std::runtime_error {
public:
    explicit TaskEvictedError(std::string task_id);

    [[nodiscard]] const std::string& task_id() const noexcept { return task_id_; }

private:
    std::string task_id_;
};

/// A router address the tunnel refuses: one whose tunnel would carry the
/// bearer token and the router's tool calls in the clear.
class TunnelAddressError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// wait_ready on a client that was stopped, or that stopped while waiting.
class TunnelStoppedError : public std::runtime_error {
public:
    TunnelStoppedError() : std::runtime_error("tunnel client stopped") {}
};

/// A wait of the tunnel ran out of time: the ready wait, or a control
/// request's answer ("control <method> timed out").
class TunnelTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// wait_ready ran out of time.
class TunnelReadyTimeout : public TunnelTimeoutError {
public:
    using TunnelTimeoutError::TunnelTimeoutError;
};

// --- Waiting records -----------------------------------------------------------

/// A control request waiting for its control_response. `result` and `error`
/// are the frame's members (null when missing); a lost connection sets
/// `error` to {"message": "tunnel disconnected"}.
struct PendingControl {
    common::AsyncEvent event;
    boost::json::value result;
    boost::json::value error;
};

/// A bind attempt waiting for its bind_ack.
struct PendingBind {
    common::AsyncEvent event;
    bool ok = false;
};

/// The items of a UI event watch over the tunnel: whole control_event
/// frames, and a last {"done": true, "error": {...}} when the connection is
/// lost.
using WatchQueue = common::AsyncQueue<boost::json::object>;

// --- Addresses, token, cookies and frames ------------------------------------

/// The router's HTTP origin: "ws" becomes "http", "wss" "https", no scheme
/// means "http", any other scheme stays; the network location is kept as
/// written; path, parameters, query and fragment are dropped.
[[nodiscard]] std::string http_base(std::string_view router_url);

/// The tunnel's WebSocket address: "http" becomes "ws", "https" "wss", no
/// scheme means "http"; the path loses its trailing "/" and gets
/// "/ws/tunnel"; parameters, query and fragment are dropped.
[[nodiscard]] std::string ws_url(std::string_view router_url);

/// The host name (lower-case, an IPv6 address without brackets, "" when
/// none) and the explicit port of a router address.
struct RouterHost {
    std::string host;
    std::optional<int> port;
};
[[nodiscard]] RouterHost router_host(std::string_view router_url);

/// The token's "sub" claim, trimmed, read without a signature check; "" for
/// no token, a token that is not a JWT, or an unusable claim. Never throws.
[[nodiscard]] std::string jwt_sub(std::string_view token);

/// PLIMO_PERSIST_TUNNEL_TASKS trimmed and lower-cased is "1", "true", "yes"
/// or "on"; read at every call.
[[nodiscard]] bool persist_enabled();

/// True when the lower-cased text holds one of the markers of a pinned
/// router instance that is gone: "502", "503", "bad gateway", "service
/// unavailable", "1012", "service restart", "1013", "try again later",
/// "multiple cookies exist".
[[nodiscard]] bool looks_like_affinity_poison(std::string_view error_text);

/// What ended a connection attempt decides what follows it.
enum class CloseDisposition { Normal, Affinity, Backoff };
[[nodiscard]] std::string_view disposition_name(CloseDisposition d) noexcept;

/// Close code 1000 or 1001: Normal; 1012 or 1013: Affinity; otherwise
/// Affinity when the text holds a poison marker, else Backoff. The code is
/// tested before the text; a missing code counts as 0.
[[nodiscard]] CloseDisposition classify_close(std::optional<int> close_code, std::string_view error_text);
/// The same for an error: a WsClosedError gives its close code, any other
/// error none; the text is what() (an unknown error has none).
[[nodiscard]] CloseDisposition classify_close(const std::exception_ptr& error);

/// A close reason as the statistics keep it: its first 200 characters.
[[nodiscard]] std::string close_reason_text(std::string_view reason);

/// The text of an outgoing frame: ASCII only (\uXXXX escapes, surrogate
/// pairs above U+FFFF), separators ", " and ": ", members in insertion
/// order, and "?" for every lone surrogate or invalid UTF-8 sequence.
/// Throws common::JsonEncodeError for a value too deeply nested.
[[nodiscard]] std::string encode_frame(const boost::json::value& frame);

// --- The state files ------------------------------------------------------------

/// `registry_dir` joined with the task list's file name; creates nothing.
[[nodiscard]] std::filesystem::path registered_tasks_path(const std::filesystem::path& registry_dir);

/// `registry_dir` joined with the affinity cookie file's name; creates nothing.
[[nodiscard]] std::filesystem::path affinity_cookie_path(const std::filesystem::path& registry_dir);

/// The persisted task ids (flag off or no file: none). Falsy and blank
/// elements, "draft:" ids and ids that fail common::is_safe_id are skipped.
/// Logs "restored %d registered task id(s) from disk" after a good read and
/// "registered tasks load failed: %s" for a file it cannot read. Never throws.
[[nodiscard]] std::set<std::string> load_registered_tasks(const std::filesystem::path& registry_dir);

/// Writes `task_ids` (sorted) when the flag is on; a failure is logged as
/// "registered tasks save failed: %s". Never throws.
void save_registered_tasks(const std::filesystem::path& registry_dir, const std::set<std::string>& task_ids);

/// Flag on: restores the affinity cookie saved for the same router host (and
/// port, when both name one) into `jar`, for the router's host only. Only
/// the cookie named AFFINITY_COOKIE_NAME is taken. Never throws.
void load_affinity_cookies(common::CookieJar& jar, std::string_view router_url,
                           const std::filesystem::path& registry_dir);

/// Flag on: writes the jar's first affinity cookie (when it has a value) to
/// the cookie file. Never throws.
void save_affinity_cookies(const common::CookieJar& jar, std::string_view router_url,
                           const std::filesystem::path& registry_dir);

/// Whatever the flag: removes every affinity cookie from the jar and
/// deletes the cookie file. Never throws.
void clear_affinity_cookies(common::CookieJar& jar, std::string_view router_url,
                            const std::filesystem::path& registry_dir);

} // namespace quorv_ai_agent_vyn::tunnel
