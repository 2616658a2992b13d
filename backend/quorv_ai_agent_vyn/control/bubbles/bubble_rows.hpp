// Bubble rows: a run's whole agent reply stored as one transcript row of
// kind "bubble", and the replay that turns any stored transcript (old flat
// rows, bubble rows, or both mixed) into user rows plus one bubble row per
// run. The same replay converts a flat-row transcript to the bubble-row
// format.
//
// Plain functions over transcript rows and bubble records: no input or
// output, no lock, no state between calls; safe on any thread, concurrently
// on shared input. None changes a list or row it is given; rows that pass
// unchanged are the given records themselves.
//
// Reading a malformed row the replay must read (a null entry, a "seq" that
// is no whole number) throws TranscriptRowError; nothing is returned in part.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

/// {"id": item_id or "bubble-" + run_id, "kind": "bubble", "run_id", "seq",
/// "ts": the bubble's wall time as ISO text ("" when unknown), "bubble": the
/// bubble map of `state`}.
[[nodiscard]] RowPtr bubble_item(std::string_view run_id, const AiBubbleState& state, std::int64_t seq = 0,
                                 std::string_view item_id = {});

/// How much a stored bubble row holds, compared member by member: answer
/// text (trimmed content plus trimmed segment texts, in code points), tool
/// cards, non-blank thinking blocks.
struct RawBubbleSubstance {
    std::size_t text = 0;
    std::size_t tools = 0;
    std::size_t thinking = 0;
    friend auto operator<=>(const RawBubbleSubstance&, const RawBubbleSubstance&) = default;
};
[[nodiscard]] RawBubbleSubstance raw_bubble_substance(const Row& item);

/// One row for several bubble rows of one run (oldest first): the richest row
/// (the earlier on a tie) with the tool cards, thinking blocks and segments
/// only the others hold appended; "id" and "ts" from the last row, the
/// largest "seq". Throws std::invalid_argument for an empty list.
[[nodiscard]] RowPtr merge_whole_bubble_rows(const Rows& bubbles, std::string_view rid);

/// The state holds answer text, a segment, a tool card, a pending permission
/// or a non-blank thinking block.
[[nodiscard]] bool bubble_has_content(const AiBubbleState& state);

/// Folds the flat rows of one run (any order; sorted by seq here) into one
/// finished bubble.
[[nodiscard]] AiBubbleState flat_run_to_bubble(const Rows& items);

/// One bubble row for the rows of one run out of one stretch between user
/// rows, or null when none of them is a stored bubble row.
[[nodiscard]] RowPtr merge_bubble_run(const Rows& chunk, std::string_view rid);

/// The three passes of the replay, in order (exposed for tests).
[[nodiscard]] Rows merge_dangling_bubble_rows(const Rows& items);
[[nodiscard]] Rows run_chunks_to_bubbles(const Rows& items);
[[nodiscard]] Rows coalesce_run_bubbles(const Rows& out);

/// User rows unchanged, one bubble row per run, each followed by its run's
/// pending permission rows; no thinking, tool or assistant row remains.
[[nodiscard]] Rows items_to_bubble_turns(const Rows& items);

// --- The router's record of a run ----------------------------------------------------
//
// The router keeps the agent events of every run, its listed chat messages
// and its listed tool calls (which outlive the pruning of the event log).
// These rebuild one run's bubble from them. A null entry of a list stands
// for an entry that is not a map: the replay refuses it (TranscriptRowError),
// the tool-call merge passes it over.

/// The card status word for a listed tool call's status (a name, a number
/// or numeric text): failed for any error text or a failing, denied or
/// cancelled status, then finished, waiting, running; finished otherwise.
[[nodiscard]] std::string_view status_from_listed_tool(const boost::json::value* raw, std::string_view error = {});

/// Creates the cards the listed tool calls name and the record lacks, and
/// completes the ones it has (an empty result, a running or empty status,
/// empty arguments). Rows of hidden tools and rows naming neither a tool nor
/// a call are passed over.
void merge_listed_tool_calls(AiBubbleState& state, const Rows& tool_calls);

using ToolCallIds = std::set<std::string, std::less<>>;

/// The listed tool-call row a tool start or finish event stands for.
[[nodiscard]] RowPtr tool_row_from_event(const Row& event);

/// A visible tool start or finish whose call one of the assistant messages
/// names: its card is made in message order and filled from the event later.
[[nodiscard]] bool is_deferred_tool_event(const Row& event, const ToolCallIds& msg_tool_ids);

enum class RunEnd { Terminal, Open };

/// One run's bubble from the router's record: the events in "seq" order,
/// then the assistant messages in "seq" order, then the tool events held
/// back for the messages' cards, then the listed tool calls. When the
/// messages carry answer text their text (and, with reasoning, thinking)
/// replaces the streamed deltas. RunEnd::Terminal marks the bubble done.
[[nodiscard]] AiBubbleState build_bubble_for_run(std::string_view run_id, const Rows& events,
                                                 const Rows& messages = {}, const Rows& listed_tool_calls = {},
                                                 RunEnd end = RunEnd::Terminal);

} // namespace quorv_ai_agent_vyn::control
