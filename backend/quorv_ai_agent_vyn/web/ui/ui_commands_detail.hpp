// Inside the UI command dispatcher: the readings of command fields and the
// handlers of each group of commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::control {
class WorkspaceHub;
struct UiClient;
} // namespace quorv_ai_agent_vyn::control

namespace quorv_ai_agent_vyn::web {

class UiSink;

namespace ui_commands_detail {

// A field is "empty" when it is missing, null, false, 0, "", [] or {}.

/// "" when empty, else the value's text (a string unchanged, an integer its
/// digits).
[[nodiscard]] std::string text_field(const boost::json::object& msg, std::string_view key);
/// The field, else (when it is empty) the fallback field, as text.
[[nodiscard]] std::string text_field_or(const boost::json::object& msg, std::string_view key,
                                        std::string_view fallback_key);
/// `fallback` when empty; else an integer unchanged, true as 1, a decimal
/// text by its value, a fraction truncated toward zero. Any other value
/// throws (the command fails).
[[nodiscard]] std::int64_t int_field(const boost::json::object& msg, std::string_view key, std::int64_t fallback);
/// `fallback` only when missing; otherwise false when empty, else true.
[[nodiscard]] bool bool_field(const boost::json::object& msg, std::string_view key, bool fallback);
/// A copy of the field's array; empty for anything else.
[[nodiscard]] boost::json::array list_field(const boost::json::object& msg, std::string_view key);

/// One command being dispatched, with what was fixed at its entry.
struct Command {
    control::WorkspaceHub& hub;
    UiSink& sink;
    const boost::json::object& msg;
    const std::shared_ptr<control::UiClient>& client;
    std::string type;
    /// The tab's view (else the hub's focus) when the command came in; ""
    /// without a client.
    std::string viewing_id;
};

/// What a group's handler made of a command: not its type, or handled with
/// the result the dispatcher returns.
struct Outcome {
    bool handled = false;
    std::optional<boost::json::object> result;
};

/// The chat commands (hello, send, the queue, model and mode, permissions,
/// the chat list).
boost::asio::awaitable<Outcome> handle_chat_command(Command& cmd);
/// The workspace, view, detail and SSH probe commands.
boost::asio::awaitable<Outcome> handle_workspace_command(Command& cmd);

} // namespace ui_commands_detail
} // namespace quorv_ai_agent_vyn::web
