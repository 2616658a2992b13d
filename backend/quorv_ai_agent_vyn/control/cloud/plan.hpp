// The router's plan of a task in one fixed shape, and the UI message "plan".
//
// The router hands the plan over loosely: an object or the JSON text of one,
// the goal as an object or JSON text, statuses in several spellings, or not
// at all. These functions answer every value with a plan object whose keys
// are all present and none null, and normalizing a normalized plan changes
// nothing (the envelope normalizes again what its callers normalized).
//
// Value rules: a value is empty when it is null, false, 0, "", [] or {}
// (common::py_truthy); its text form is common::py_str; trimming removes
// Unicode white space; lower-casing is Unicode lower-casing.
//
// Pure functions: no state, no I/O, no logging; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

/// {goal, acceptance, status}: the goal text trimmed, the acceptance
/// criteria trimmed with blanks dropped (duplicates stay), and a status of
/// "active", "done" or "cancelled" ("active" for anything else). A text is
/// parsed as JSON first; prose, invalid JSON and every value that is no
/// object give the default goal {"", [], "active"}. An acceptance that is a
/// text counts as one criterion; any other value that is no list gives none.
[[nodiscard]] boost::json::object normalize_goal(const boost::json::value& raw);

/// {plan_id, status, body, goal, updated_at, approved_at, executed_run_id}.
/// A non-blank text is parsed as JSON; a failed parse or a value that is no
/// object counts as {}. The status is one of "draft", "approved",
/// "executing", "completed", read in any case with one "plan_status_"
/// prefix dropped ("draft" for anything else); plan_id is trimmed, body and
/// the stamps keep their text as it came.
[[nodiscard]] boost::json::object normalize_plan(const boost::json::value& raw);

/// True when the plan's plan_id or body holds more than white space; a goal
/// alone is no content.
[[nodiscard]] bool plan_has_content(const boost::json::object& plan);

/// {type: "plan", plan: normalize_plan(plan), has_content}.
[[nodiscard]] boost::json::object plan_envelope(const boost::json::value& plan);

} // namespace quorv_ai_agent_vyn::control
