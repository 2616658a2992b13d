// The router's todo list of a task as clean items with counts, and the UI
// message "todos".
//
// Items arrive loosely typed: the text under "content" or "text", a status
// as a word, a synonym, the router's enumeration name or number, or a
// boolean, a label for the time an item is in progress under "activeForm" or
// "active_form", an identifier or none. Value rules as in plan.hpp.
//
// Pure functions: no state, no I/O, no logging; safe from any thread.
#pragma once

#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

/// One of "pending", "in_progress", "completed", "cancelled". Booleans:
/// true "completed", false "pending"; integers by the router's enumeration
/// (0 and 1 pending, 2 in progress, 3 completed, 4 cancelled, others
/// pending); anything else by its text form, trimmed, lower-cased, "-" read
/// as "_", against the known words and enumeration names ("pending" when
/// unknown).
[[nodiscard]] const char* normalize_status(const boost::json::value& raw);

/// The items of a list: {id, content, status[, activeForm]} for each object
/// whose content (or, when that is empty, text) trims to something; others
/// are dropped. The id is the item's own in text form, or "todo-<position>"
/// (1-based, counting every element of `raw`). Anything but a list gives [].
[[nodiscard]] boost::json::array normalize_todo_items(const boost::json::value& raw);

struct TodoCounts {
    std::int64_t completed = 0;
    std::int64_t remaining = 0;  ///< neither completed nor cancelled
    std::int64_t total = 0;      ///< cancelled items included
};

/// Counts normalized items. Throws std::invalid_argument for an element
/// that is no object.
[[nodiscard]] TodoCounts todo_counts(const boost::json::array& items);

/// {type: "todos", items (as given), completed, remaining, total}.
[[nodiscard]] boost::json::object todos_envelope(const boost::json::array& items);

} // namespace quorv_ai_agent_vyn::control
