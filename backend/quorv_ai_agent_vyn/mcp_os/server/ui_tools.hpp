// The ui tool server: three tools that act in the user's own chat tab, the
// tab that sent the message which started the agent's run (the sender tab).
//
//   ui_state  reads a snapshot of the page, chunk by chunk;
//   ui_call   asks the tab to perform one of a fixed list of actions;
//   ui_eval   runs a script in the tab once the user approved it there.
//
// The backend cannot do any of this itself: each tool sends the sender tab a
// request message carrying a fresh request id and waits a bounded time for
// the tab's acknowledgement, which comes back as a UI command and completes
// the hub's pending entry of that request id. This module finds the tab,
// checks and normalises the arguments, builds and sends the requests, waits
// and turns the acknowledgements into tool results.
//
// The hub lives above this library, so it is reached through UiToolHost,
// which the hub implements and hands over at construction.
//
// Threads: everything runs on the hub's event loop; nothing here locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Wait for one acknowledgement when the caller names none, in seconds; also
/// the ui_eval wait when its `timeout_ms` is absent or no number.
inline constexpr double UI_ACK_TIMEOUT_S = 30.0;

/// The actions ui_call accepts, in ascending code point order (the order the
/// refusal lists them in).
inline constexpr std::string_view UI_CALL_ACTIONS[] = {
    "add_to_chat", "browser_panel",   "close_preview", "collapse_tree", "copy",        "download",
    "expand_tree", "focus_tree",      "focus_workspace", "open_git",    "open_preview", "refresh_tree",
    "scroll_chat", "set_composer",    "set_mode",      "set_panel",     "terminal",    "toast",
};

/// What the tools need of the workspace hub. Loop only, every member.
class UiToolHost {
public:
    /// The hub's one-shot completion of a pending request.
    using Pending = std::shared_ptr<common::AsyncFuture<boost::json::value>>;

    virtual ~UiToolHost() = default;

    /// The client id of the sender tab of the run `run_id` (empty: the
    /// task's active run) of the session that knows the task; "" when no
    /// session knows the task or no tab is recorded.
    [[nodiscard]] virtual std::string sender_client_id(std::string_view task_id, std::string_view run_id) const = 0;
    /// Opens the pending entry of `request_id`, owned by the tab `client_id`:
    /// only that tab's answer completes it.
    virtual Pending create_ui_pending(std::string request_id, std::string_view client_id) = 0;
    /// Removes the entry and cancels its completion unless it has settled.
    virtual void pop_ui_pending(std::string_view request_id) = 0;
    /// Sends one tab a message; false when no tab has that client id.
    virtual boost::asio::awaitable<bool> emit_to_client_id(std::string client_id, boost::json::object msg) = 0;
};

/// The three tools over one hub. A null host knows no sender tab.
class UiTools {
public:
    explicit UiTools(std::shared_ptr<UiToolHost> host) : host_(std::move(host)) {}

    /// Runs the ui tool `name` for the task and run and completes with its
    /// tool result; every failure of a tool is an error result. Arguments
    /// that are neither empty nor an object throw std::invalid_argument, and
    /// a cancellation of the call passes through (its pending entry removed).
    /// A path given to ui_call is checked against the workspace bound to the
    /// current call context.
    boost::asio::awaitable<boost::json::object> call_ui_tool(std::string name, boost::json::value arguments,
                                                             std::string task_id, std::string run_id);

    /// Sends `msg` to the tab `client_id` and waits at most `timeout_s` for
    /// its acknowledgement (a fresh request id is put into a copy of a
    /// message that has none). Completes with the tab's map unchanged, or with
    /// {"ok": false, "error": ...} of its own: "sender tab offline or unknown
    /// client_id", "UI ack timeout after Ns", "invalid UI ack". The expiry of
    /// the wait, and its cancellation, leave the hub's entry to the hub: both
    /// pop it, neither completes it. Fails only by cancellation.
    boost::asio::awaitable<boost::json::object> await_client(std::string client_id, boost::json::object msg,
                                                             double timeout_s);

private:
    std::shared_ptr<UiToolHost> host_;
};

/// {"content": [{"type": "text", "text": text}], "isError": is_error}.
[[nodiscard]] boost::json::object ui_tool_result(std::string_view text, bool is_error = false);

/// The same shape whose text is `payload` on one line (", " and ": ",
/// members in order, non-ASCII as itself); no "structuredContent": the ui
/// tools' data travels as text alone.
[[nodiscard]] boost::json::object ui_json_tool_result(const boost::json::object& payload, bool is_error = false);

/// False exactly when VYN_UI_EVAL, trimmed and lower-cased, is "0", "false",
/// "no" or "off"; read anew on every call.
[[nodiscard]] bool ui_eval_enabled();

/// The ui_eval wait in seconds for its `timeout_ms` member (null when
/// absent): UI_ACK_TIMEOUT_S for null or anything that is no number, else
/// the number (booleans as 0 and 1, texts parsed as decimal numbers) over
/// 1000, clamped to 1..60.
[[nodiscard]] double ui_eval_timeout_s(const boost::json::value* timeout_ms);

/// A path the tab is asked to act on: the trimmed text, nullopt when that is
/// empty. Checked against the bound workspace, and refused with the
/// sandbox's std::invalid_argument (PathSandboxError and its text) when not
/// allowed; the path itself is returned as given, unresolved.
[[nodiscard]] std::optional<std::string> ui_sandbox_path(std::string_view path);

} // namespace quorv_ai_agent_vyn::mcp_os
