// Bubble model: the in-memory record of one agent reply (a "bubble") and the
// rules every bubble built or patched inside the backend follows: its clock
// and element order, the joining of streamed text, harness nudges and hidden
// tool cards, tool payload limits, hidden subagent cards, and the writer that
// turns a record into its JSON object. The records: bubble_records.hpp.
//
// Everything here is a pure function of its arguments: no state, no I/O, no
// logging. Functions that take a record by non-const reference change only
// that record; the caller owns it and must not share it with another thread
// during the call. All other functions may run on any thread at once.
//
// Lengths of text count code points. White space is Unicode's and case
// mapping is full, with the final sigma rule (common/text/text).
#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_records.hpp"

namespace quorv_ai_agent_vyn::control {

// --- Clock, element order and streamed text ------------------------------------------

/// The reply's wall time: `ts_ms` when above 0, else the first thinking
/// block start above 0, else absent.
[[nodiscard]] std::optional<double> bubble_ts_ms(const AiBubbleState& state);

/// bubble_ts_ms as the "ts" of a transcript row: UTC ISO 8601 with "+00:00",
/// rounded to the microsecond (ties to even), the fraction only when not
/// zero; "" when there is no positive time. Throws common::IsoTimeError for
/// a time outside the years 1..9999.
[[nodiscard]] std::string bubble_ts_for_emit(const AiBubbleState& state);

/// Whole milliseconds the block took: a stored duration above 0 (fraction
/// cut off), else end (or start) minus start when above 0, else absent.
[[nodiscard]] std::optional<std::int64_t> thinking_duration_ms(const AiThinkingBlock& block);

/// Advances the order counter and returns the new order (1, 2, 3, ...).
std::int64_t alloc_order(AiBubbleState& state);

/// Records the kind and order of the element added last.
void mark_phase(AiBubbleState& state, std::string_view kind, std::int64_t order);

/// Joins a streamed piece onto text that is already there, recognising
/// cumulative pieces (the piece replaces the text), repeated chunks of 8 or
/// more characters and a repeated last paragraph (the text stays as it is);
/// otherwise plain concatenation.
[[nodiscard]] std::string append_content_delta(std::string_view existing, std::string_view delta);
/// The same join done on `existing` in place; looks only at the delta and
/// the end of the text (the last "\n\n" piece), never the whole text.
void append_content_delta_to(std::string& existing, std::string_view delta);
/// What that join does with `delta`: append it, keep the text as it is, or
/// replace the text with it. For texts held in other string types, which
/// then apply it in place.
enum class DeltaJoin { Append, Keep, Replace };
[[nodiscard]] DeltaJoin content_delta_join(std::string_view existing, std::string_view delta);
/// Does what `join` says to `text` (any string type with append and assign).
template <class Text>
void apply_delta_join(Text& text, DeltaJoin join, std::string_view delta)
{
    if (join == DeltaJoin::Append)
        text.append(delta);
    else if (join == DeltaJoin::Replace)
        text.assign(delta);
}

/// Appends answer text to the record: extends the last content segment, or
/// opens a new one when the phase is not text, the anchor changed or a
/// different non-zero order is given. Returns true when a segment was
/// opened. Empty text changes nothing.
bool append_text_segment(AiBubbleState& state, std::string_view text, std::int64_t order = 0);

/// The orders of all elements: thinking blocks, tool calls, then content
/// segments, each in list order.
[[nodiscard]] std::vector<std::int64_t> stream_orders(const AiBubbleState& state);

/// True when the element with `order` is final: the run is done, or some
/// element has a larger order.
[[nodiscard]] bool element_closed(const AiBubbleState& state, std::int64_t order);

/// The time of a router event: parse_ts_ms of its "created_at", else the
/// current wall clock. A non-object event has no "created_at". Throws
/// common::PyValueError for a "created_at" map whose "seconds" or "nanos"
/// is no number.
[[nodiscard]] double event_time_ms(const boost::json::value& event);
[[nodiscard]] double event_time_ms(const boost::json::object& event);

enum class ThinkingTouch { Continued, New };

/// Stamps a thinking block with the event's time: the start when the block
/// is new or has none, the end always, then the duration worked out again
/// from the two, so that it always runs from the block's first piece to its
/// latest one (absent while not positive).
void touch_thinking_block_time(AiThinkingBlock& block, const boost::json::value& event,
                               ThinkingTouch touch = ThinkingTouch::Continued);
void touch_thinking_block_time(AiThinkingBlock& block, const boost::json::object& event,
                               ThinkingTouch touch = ThinkingTouch::Continued);

// --- Harness nudges and hidden tool cards ------------------------------------------

/// True when the text (trimmed) is a note the agent harness wrote in the
/// user's place: it begins with "[system:" or with the todo_write reminder
/// sentence and a word boundary (letter case ignored), or with a
/// system-reminder tag.
[[nodiscard]] bool is_system_nudge(std::string_view text);

/// True when a tool card is internal and stays out of the reply users see:
/// code-tools server tools, the bookkeeping tools (goal/todo/memory writes)
/// and internal tool-call ids whose result is empty or a goal/items object.
[[nodiscard]] bool is_hidden_tool(std::string_view name, std::string_view result_text = {});

/// The name a tool is shown under, without its tool server prefix.
[[nodiscard]] std::string tool_display_name(std::string_view name);

/// True for a builtin task tool started with a legacy agent-internal prompt.
[[nodiscard]] bool is_hidden_task_tool(std::string_view name, const boost::json::value& args);

// --- Tool payload limits -------------------------------------------------------------

inline constexpr std::size_t DETAIL_MAX_LINES = 100;
inline constexpr std::size_t DETAIL_MAX_CHARS = 20000;
inline constexpr std::array<std::string_view, 4> MULTILINE_ARG_KEYS = {"old_string", "new_string",
                                                                      "prompt", "content"};
inline constexpr std::size_t MULTILINE_ARG_LINES = 100;
inline constexpr std::size_t MULTILINE_ARG_CHARS = 8000;
inline constexpr std::size_t SINGLE_ARG_CHARS = 240;
inline constexpr std::size_t RESULT_PREVIEW_CHARS = 500;

/// A tool output cut to DETAIL_MAX_LINES lines and DETAIL_MAX_CHARS
/// characters, lines joined with "\n".
struct DetailBody {
    std::string body;
    bool truncated = false;
    std::int64_t total_lines = 0;
};

/// The body snapshot of a tool's output. A non-text value is read by its
/// text form; an empty value (null, false, 0, "") is the empty text.
[[nodiscard]] DetailBody limit_detail_body(std::string_view text);
[[nodiscard]] DetailBody limit_detail_body(const boost::json::value& text);

/// A copy of `result` (an object, or an empty value for a new object) with
/// "body" and, when cut, "bodyTruncated" and "bodyLines" set from the
/// snapshot of `text`. Throws BubbleValueError for a result of another kind.
[[nodiscard]] boost::json::object apply_result_body(const boost::json::value& result,
                                                    const boost::json::value& text);

/// A multi-line argument value cut to MULTILINE_ARG_LINES lines or
/// MULTILINE_ARG_CHARS characters.
[[nodiscard]] std::string slim_multiline_arg(std::string_view text);

/// The kept argument keys, in order, each value as bounded text; null when
/// `args` is not an object or keeps no key.
[[nodiscard]] boost::json::value slim_tool_args(const boost::json::value& args);

/// A tool result reduced to preview, error, artifact id and body snapshot (an
/// object), a bounded text (any other non-null value), or null.
[[nodiscard]] boost::json::value slim_tool_result(const boost::json::value& result);

/// The short preview of a macro tool's JSON report (overall word, node
/// count, one line per node); the trimmed text itself when it is not such a
/// report.
[[nodiscard]] std::string macro_report_preview(const boost::json::value& value);

// --- Subagent cards ------------------------------------------------------------------

/// True when the text carries a legacy agent-card hint phrase (any case).
[[nodiscard]] bool text_looks_like_legacy_agent_card(std::string_view blob);

/// True for an agent-internal card of a legacy kind, recognised by the hint
/// phrases in its "promptPreview", "prompt", "title" and "summary".
[[nodiscard]] bool is_hidden_subagent_card(const boost::json::object& sub);

/// True when the card's "status", lower-cased, is exactly "running".
[[nodiscard]] bool is_subagent_running(const boost::json::object& sub);

/// The record's cards that are not hidden, in record order.
[[nodiscard]] std::vector<boost::json::object> visible_subagents(const AiBubbleState& state);

/// True when some card is running and not hidden.
[[nodiscard]] bool has_visible_running_subagents(const AiBubbleState& state);

// --- Router event payloads and subagent events ----------------------------------------

/// The first of `keys` present and not null in the payload, as text (text
/// unchanged, even when empty; numbers in digits; booleans "True"/"False");
/// "" when none is.
[[nodiscard]] std::string get_string(const boost::json::object& payload, std::initializer_list<std::string_view> keys);

/// The first of `keys` that decides: a boolean as it is; any other value
/// counts as true when its text form, lower-cased, is "true", "1" or "yes",
/// and otherwise the search goes on. False when no key decides.
[[nodiscard]] bool get_bool(const boost::json::object& payload, std::initializer_list<std::string_view> keys);

/// The first of `keys` present and not null, unchanged; null when none is.
[[nodiscard]] boost::json::value get_object(const boost::json::object& payload,
                                            std::initializer_list<std::string_view> keys);

inline constexpr std::string_view STOPPED_TOOL_STATUS = "Остановлено";
/// The other status words of a tool card, which the page draws its status
/// symbols by, and the raw word of a card waiting for the user's permission.
inline constexpr std::string_view RUNNING_TOOL_STATUS = "Выполняется";
inline constexpr std::string_view WAITING_TOOL_STATUS = "Ожидание";
inline constexpr std::string_view FINISHED_TOOL_STATUS = "Завершено";
inline constexpr std::string_view FAILED_TOOL_STATUS = "Ошибка";
inline constexpr std::string_view WAITING_PERMISSION_STATUS = "WAITING_PERMISSION";

/// The cards with every in-progress card replaced by a copy whose status is
/// STOPPED_TOOL_STATUS; the given cards are not changed.
[[nodiscard]] std::vector<AiToolCall> mark_tools_stopped(const std::vector<AiToolCall>& calls);

/// True when some card, hidden or not, is running.
[[nodiscard]] bool has_running_subagents(const AiBubbleState& state);

/// The prompt of the newest builtin task tool card (its "prompt", else its
/// "description", trimmed, at most 500 characters); "" when none has one.
[[nodiscard]] std::string prompt_from_task_tools(const AiBubbleState& state);

/// True when a subagent event belongs to the root run: no root given, the
/// event's (or payload's) run id is the root, or the payload names the root
/// as its parent.
[[nodiscard]] bool is_subagent_event_for_root(const boost::json::object& event, const boost::json::object& payload,
                                              std::string_view root_run_id);

/// Folds a subagent-started payload into the record: refreshes the card of
/// that child run (or the running card waiting for a child id) or appends a
/// new running card. A start with a legacy agent-internal prompt changes
/// nothing. Throws common::PyValueError/PyTypeError for a "depth" or a
/// card's "order" that is no whole number.
AiEventApplyResult apply_subagent_started(AiBubbleState& state, const boost::json::object& payload);

/// Folds a subagent-finished payload into the record: sets the status and
/// summary of the child's card (or appends a finished card for a named
/// profile) and marks the reply done once its own run has ended and no
/// visible subagent runs. Throws like apply_subagent_started.
AiEventApplyResult apply_subagent_finished(AiBubbleState& state, const boost::json::object& payload);

// --- Run-level helpers ---------------------------------------------------------------

/// True for error messages that mean the run is gone or no longer ours.
[[nodiscard]] bool is_lost_lease_or_not_found(std::string_view message);

/// True when an event of `event_run_id` belongs to the root run.
[[nodiscard]] bool is_root_scoped(std::string_view event_run_id, std::string_view root_run_id);

// --- Folding the router's record of a run ------------------------------------------

/// Folds one agent event of a run (as the router records a task's events)
/// into the record: thinking and answer pieces, tool starts and finishes,
/// permission requests and their answers, errors, the run's status and
/// subagent cards. Events of another run than `root_run_id` (empty: any
/// run) only raise `last_sequence`, except the subagent events that name the
/// root as their parent. A "seq" that is no whole number throws
/// TranscriptRowError before anything changes; an unreadable "created_at"
/// throws common::PyValueError once `last_sequence` has moved.
AiEventApplyResult apply_agent_event(AiBubbleState& state, const boost::json::object& event,
                                     std::string_view root_run_id = {});

/// Folds one listed assistant message into the record in its own order: its
/// reasoning as a thinking block, its text as a segment of its own, then a
/// finished card per tool call it names (none for an id the record already
/// has). Its "content" must be a map (else nothing changes); a "tool_calls"
/// that is a number or true throws TranscriptRowError before anything
/// changes, a text or a map there names no calls.
void apply_message_assistant(AiBubbleState& state, const boost::json::object& msg);

// --- Bubble object -------------------------------------------------------------------

/// The JSON object of a record, keys in the fixed order "type", "content",
/// "contentSegments", "thinking", "toolCalls", "plan", "isDone",
/// "pendingPermissions", "subagents", "tsMs". Blank segments and thinking
/// blocks, nameless tool cards and hidden subagent cards are left out; tool
/// payloads are slimmed. The record is unchanged.
[[nodiscard]] boost::json::object build_bubble_dict(const AiBubbleState& state);

/// Reads a stored bubble object (JSON text) back into a record: absent when
/// the trimmed text does not begin with "{", is not JSON, not an object, or
/// its "type" is not "ai". Never throws for any text.
[[nodiscard]] std::optional<AiBubbleState> try_parse_bubble(std::string_view raw);

} // namespace quorv_ai_agent_vyn::control
