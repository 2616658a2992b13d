// Pure helpers of the live run bubble that the chat session's live files and
// their tests share; not for other modules, nor for the session's other
// components (the bubble value they hand on is in live_bubble.hpp). Nothing
// here keeps state or does I/O except the ledger lookup of
// full_tool_args_from_ledger, which takes the ledger's own lock. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/session/shared/live_bubble.hpp"

namespace quorv_ai_agent_vyn::control::live_bubble {

/// {type "ai", content "", contentSegments [], thinking null, toolCalls [],
/// isDone `done`, pendingPermissions [], subagents []}, new on every call.
[[nodiscard]] boost::json::object empty_bubble(bool done);

/// The first non-empty of the values, trimmed.
[[nodiscard]] std::string first_chat(std::initializer_list<std::string_view> candidates);

/// The identity of a tool card: the first set of toolCallId, tool_call_id,
/// id as text; "" when none is.
[[nodiscard]] std::string tc_identity(const boost::json::object& call);
/// The card has reached an end state: an error, cancel or stop word, any
/// other non-empty status but the running ones, or a true "ok" / a
/// "Завершено" status.
[[nodiscard]] bool tc_finished(const boost::json::object& call);
/// afterToolCallId (a fixed marker when absent or null) + ":" + order.
[[nodiscard]] std::string think_id(const boost::json::object& block);
/// "order" as a whole number: empty values 0, fractions cut toward zero,
/// decimal text read. Throws common::PyValueError / PyTypeError otherwise.
[[nodiscard]] std::int64_t order_of(const boost::json::object& element);
/// The object elements of a list in ascending "order" (ties keep list
/// order). An absent or empty value gives none; a value that is no list
/// throws std::invalid_argument; an unreadable order throws as order_of.
[[nodiscard]] std::vector<const boost::json::object*> by_order(const boost::json::value* list);

/// The event's "created_at" in epoch milliseconds; nullopt when the event is
/// no object, has no time or one that cannot be read.
[[nodiscard]] std::optional<double> event_wall_ms(const boost::json::value& event);

/// True when `args` is not an object or holds none of the edit-delta keys.
[[nodiscard]] bool edit_args_thin(const boost::json::value* args) noexcept;
/// Edit cards without "line" get the line their result preview reports
/// ("(line N)"). The same pointer when nothing was added.
[[nodiscard]] BubblePtr enrich_edit_tool_lines(const BubblePtr& bubble);
/// Cut ("…"-ended) or missing edit arguments come back from the tool-call
/// ledger. The same pointer when nothing was restored.
[[nodiscard]] BubblePtr full_tool_args_from_ledger(const BubblePtr& bubble, std::string_view run_id,
                                                   std::string_view task_id);

} // namespace quorv_ai_agent_vyn::control::live_bubble
