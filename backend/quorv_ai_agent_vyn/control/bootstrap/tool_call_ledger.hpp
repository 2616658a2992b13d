// The tool-call ledger: the full arguments of the tool calls this backend
// executed for the router, kept in memory per task and run.
//
// The router's UI events shorten a tool call's arguments (a command is cut,
// the texts of an edit are dropped); the tunnel sees every call whole before
// it runs it, so it records it here, and the live run bubble looks the full
// arguments of a tool card up again. A lookup prefers the exact tool-call
// id and otherwise takes the n-th recorded call of the tool's name. Nothing
// is written to disk; a task and run keep their newest TOOL_CALL_LEDGER_PER_RUN
// calls, and the ledger the TOOL_CALL_LEDGER_RUNS (task, run) pairs recorded
// into most recently.
//
// Thread-safety: both operations may be called from any thread at once; one
// process-wide mutex guards the ledger, held only to append or to copy a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

/// The most calls kept for one (task, run); the oldest go first.
inline constexpr std::size_t TOOL_CALL_LEDGER_PER_RUN = 200;

/// The most (task, run) pairs kept; the one whose last call was recorded
/// longest ago goes first. The ledger is asked about a run while its bubble
/// streams, at its end, and when a gap resynchronisation re-imports the runs
/// touched after the chat's cursor: all of them runs this process executed
/// calls for a short while ago. A finished run's cards are stored with its
/// row and blob files, which the history reads instead; a process that
/// serves one chat for days would otherwise keep every call of every run.
inline constexpr std::size_t TOOL_CALL_LEDGER_RUNS = 256;

/// A tool name as the ledger compares it: trimmed, one leading "mcp__os__"
/// (exactly so, lower case) removed, then lower-cased.
[[nodiscard]] std::string normalize_tool_name(std::string_view name);

/// Records one executed call under (task_id, run_id), the ids as given.
/// Arguments that are not an object are recorded as an empty object; the
/// ledger keeps its own copy. Never throws but for memory exhaustion.
void record_call(std::string_view task_id, std::string_view run_id, std::string_view name,
                 const boost::json::value& arguments, std::string_view tool_call_id = {});

/// The recorded arguments of one call of (task_id, run_id): the oldest call
/// whose id equals `tool_call_id` (trimmed) when one does, else the
/// `occurrence`-th (0-based) call of `tool_name`; null when there is none.
/// The object is the ledger's own, shared and never changed.
[[nodiscard]] std::shared_ptr<const boost::json::object> full_args_for(std::string_view task_id,
                                                                       std::string_view run_id,
                                                                       std::string_view tool_name,
                                                                       std::int64_t occurrence,
                                                                       std::string_view tool_call_id = {});

} // namespace quorv_ai_agent_vyn::control
