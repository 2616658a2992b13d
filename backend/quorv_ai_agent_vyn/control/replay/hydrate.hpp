// History replay and transcript polish: what a chat has stored becomes what
// the chat view draws. The noise filters recognise text that the agent's
// harness wrote into a chat, the polish steps merge streamed pieces and
// duplicate cards and put a transcript into display order, and the history
// window cuts the replayed turns to the newest stretch with oversized
// payloads clipped.
//
// Every operation is a plain function over transcript rows (transcript_rows.hpp):
// no input or output, no lock, no state kept between calls, so callers run
// them on the event loop or on worker threads as they see fit, concurrently
// on shared input. None changes a list or row it is given: results are new
// lists, a changed row is a shallow copy, and rows that pass unchanged are
// the given records themselves (the parse cache shares them).
//
// A step that must read a row throws TranscriptRowError for a null entry or
// a "seq" that is no whole number; nothing is returned in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

// --- Harness noise --------------------------------------------------------------

/// Heading of the notice of a task's earlier actions that the worker
/// prefetches for the agent, as a row of its own or glued behind a message.
inline constexpr std::string_view PRIOR_ACTIONS_MARKER = "# Prior actions on this task (auto)";
/// Longest trimmed reply (code points) that still counts as a bare DONE.
inline constexpr std::size_t DONE_REPLY_MAX_LEN = 450;

/// Trimmed text not empty, at most `max_len` code points, and beginning with
/// DONE in any letter case not followed directly by a letter, digit or "_"
/// (a full stop after it is allowed).
[[nodiscard]] bool is_redundant_done_reply(std::string_view text, std::size_t max_len = DONE_REPLY_MAX_LEN);
/// Whether a streamed answer piece is a DONE tail after a substantive answer.
[[nodiscard]] bool should_drop_post_answer_delta(std::string_view existing, std::string_view chunk);
/// Trimmed text not empty and not a bare DONE reply.
[[nodiscard]] bool is_substantive_answer(std::string_view text);
/// The trimmed text begins with PRIOR_ACTIONS_MARKER (exact case).
[[nodiscard]] bool is_prior_actions_noise(std::string_view text);
/// The text before the first marker, trailing white space removed; the text
/// unchanged when the marker is missing or stands at its very start.
[[nodiscard]] std::string strip_prior_actions_tail(std::string_view text);

/// Run id to the "seq" from which that run's rows are dropped.
using NudgeCuts = std::map<std::string, std::int64_t, std::less<>>;

/// Drops, run by run, every row from the run's cut on: the smallest of the
/// caller's cut for the run and the "seq" of the run's nudge user rows
/// (rows with a run id and a non-zero seq). Without any cut the rows come
/// back as given.
[[nodiscard]] Rows truncate_post_nudge_phase(const Rows& items, const NudgeCuts& cut_at = {});
/// Joins the answer rows of each run into one (texts trimmed and joined by a
/// blank line in (seq, id) order, the largest seq), placed where the run's
/// first answer row stood. Runs whose answers are all blank stay as they are.
[[nodiscard]] Rows coalesce_assistant_per_run(const Rows& items);

/// Drops nudge and prior-actions user rows, cuts a glued notice off other
/// user rows (a copy), and drops a run's bare DONE replies once an answer row
/// of the run with text has been kept.
[[nodiscard]] Rows drop_harness_noise(const Rows& items);

// --- Polish steps ------------------------------------------------------------------

/// Joins each streamed answer or thinking piece ("delta" true) into the
/// directly preceding output row of the same kind and run; every output row
/// is a copy without "delta".
[[nodiscard]] Rows coalesce_deltas(const Rows& items);
/// Keeps, of the permission rows, the first pending row per request id that
/// no answered permission row of the list carries.
[[nodiscard]] Rows coalesce_permissions(const Rows& items);
/// One row per tool call, at the place of its first row; a finished row's
/// text, success flag and payload win over a stub's.
[[nodiscard]] Rows dedupe_tools(const Rows& items);
/// Drops blank tool rows whose seq lies more than 200 above their run's
/// highest answer or (non-nudge) user seq: event-scale echoes.
[[nodiscard]] Rows drop_stray_event_tools(const Rows& items);

/// Rank of a kind among rows of one seq: user 0, thinking 1, tool 2,
/// permission 3, assistant and bubble 4, status 5, error 6, other 9.
[[nodiscard]] int kind_rank(std::string_view kind) noexcept;

struct ItemSortKey {
    std::int64_t seq = 0;
    int rank = 9;
    std::string id;
    friend auto operator<=>(const ItemSortKey&, const ItemSortKey&) = default;
};
/// (seq, kind rank, id as text); throws for a seq that is no whole number.
[[nodiscard]] ItemSortKey item_sort_key(const Row& row);

/// User rows stay in place; between two of them the rows are grouped by run
/// (runs in order of first row), each run sorted stably by item_sort_key,
/// then the rows without run id, sorted likewise. A run without any user,
/// assistant, bubble, permission or tool row is left out, and so is every
/// status row saying succeeded, cancelled or running.
[[nodiscard]] Rows order_for_display(const Rows& items);

enum class TurnForm { BubbleTurns, PolishedRows };

struct PolishOptions {
    NudgeCuts nudge_cut_at;
    TurnForm form = TurnForm::BubbleTurns;
};

/// coalesce_deltas, coalesce_permissions, dedupe_tools,
/// drop_stray_event_tools, truncate_post_nudge_phase, drop_harness_noise,
/// order_for_display, then (BubbleTurns) items_to_bubble_turns.
[[nodiscard]] Rows polish_transcript(const Rows& items, const PolishOptions& options = {});

/// What a history paint draws of a local transcript: nudges, run-status
/// noise and status rows of runs without content dropped, the rows polished
/// and replayed into user rows plus one bubble row per run.
[[nodiscard]] Rows sanitize_local_transcript(const Rows& items);

// --- The router's record of a chat ------------------------------------------------
//
// The router keeps its own record of a task: the listed chat messages, the
// agent events of every run and the listed tool calls. These turn it into
// rows of the kinds above. A single row that is not a map cannot be handed
// in; a list entry that is not one (a null RowPtr) throws
// TranscriptRowError naming the operation, as a "seq" that is no whole
// number does.

/// A message role as one word: "user", "assistant", "tool" or "system" when
/// the upper-cased role contains it (in that order of preference), else the
/// role lower-cased, "unknown" when empty.
[[nodiscard]] std::string role_name(const boost::json::value* role);

/// The message body when it is a map (the very map), else an empty map.
[[nodiscard]] const boost::json::object& content_dict(const boost::json::value* content);

/// The one-line target of a tool call's arguments: its "path", else
/// "command", else "file", line feeds as blanks, trimmed, at most 200 code
/// points; "" when `args` is not a map.
[[nodiscard]] std::string tool_path(const boost::json::value* args);

/// The flat items one listed message stands for: a user prompt (none for a
/// nudge or a prior-actions notice), an assistant reply's thinking, answer
/// and tool calls, or one tool result. A message without an id gets a fresh
/// random one. Throws for a "seq" that is no whole number and for
/// "tool_calls" that is a number or true.
[[nodiscard]] Rows message_to_items(const Row& msg);

using SeenToolIds = std::set<std::string, std::less<>>;

/// The flat item (at most one) of one agent event: a streamed piece, a tool
/// card, a permission request or answer, a final run status, an error or a
/// compaction notice. A tool start whose id is in `seen_tool_ids` gives
/// none; one that gives an item adds its id.
[[nodiscard]] Rows event_to_items(const Row& event, SeenToolIds& seen_tool_ids);

struct CloudHistory {
    Rows items;
    /// The highest "seq" of all messages and events (0 for none).
    std::int64_t max_seq = 0;
};

/// A chat's display rows from the router's record: a user row per user
/// message (nudges left out), one bubble row per run with content, replayed
/// from its events and assistant messages and placed right after the run's
/// last user message, and the errors of no run last; sorted by
/// item_sort_key. The result is not polished.
[[nodiscard]] CloudHistory merge_cloud_history(const Rows& messages, const Rows& events);

/// How much a bubble row holds: answer text (segment texts plus "content",
/// in code points, untrimmed), segments, tool cards and thinking blocks.
struct BubbleRichness {
    std::size_t text = 0;
    std::size_t segments = 0;
    std::size_t tools = 0;
    std::size_t thinking = 0;
};
[[nodiscard]] BubbleRichness bubble_richness(const Row& item);

/// Whether `a` is richer than `b`: a text under 40 % of the other's loses
/// outright; between comparable texts more tool cards and thinking blocks
/// win, then the longer text (equal texts: then segments, tools, thinking).
[[nodiscard]] bool is_richer_bubble(const BubbleRichness& a, const BubbleRichness& b);

/// The cloud rows with each run's bubble row replaced by the local one where
/// that is richer (keeping the cloud row's "seq"), the local bubble rows of
/// runs the cloud lacks added, sorted by item_sort_key. Without any local
/// bubble row the cloud rows come back as given.
[[nodiscard]] Rows prefer_richer_local_bubbles(const Rows& cloud_items, const Rows& local_items);

/// A bubble row with the listed tool calls of its run merged into its
/// bubble (re-read and re-written by the bubble model); any other row, or
/// no tool calls, gives the very row back.
[[nodiscard]] RowPtr enrich_bubble_item_tools(const RowPtr& item, const Rows& listed_tool_calls);

/// A bubble row whose thinking blocks carry no duration at all, with the
/// durations that a replay of its run's events measures, block by block;
/// the very row when there is nothing to fill.
[[nodiscard]] RowPtr enrich_bubble_thinking_durations(const RowPtr& item, const Rows& events);

/// Run id to the "seq" of the run's earliest nudge among the user messages
/// (messages without run id or with seq 0 give none).
[[nodiscard]] NudgeCuts nudge_cut_from_messages(const Rows& messages);

// --- History window and clipping ---------------------------------------------------

inline constexpr std::size_t INITIAL_HISTORY_WINDOW = 12;
inline constexpr std::size_t OLDER_HISTORY_PAGE = 20;
inline constexpr std::size_t THINKING_CLIP_CHARS = 2048;
inline constexpr std::size_t TOOL_CLIP_CHARS = 2048;

struct HistoryWindow {
    Rows window;  ///< the newest chat rows, starting at a user row where one is in reach
    Rows older;   ///< the chat rows in front of the window
    bool has_more = false;
};

/// Of the chat rows (kinds "assistant", "bubble", "user") the newest `limit`
/// (at least 1), the start moved back to a user row; other rows are left out
/// of both parts. Throws for a null entry.
[[nodiscard]] HistoryWindow split_history_window(const Rows& items, std::size_t limit = INITIAL_HISTORY_WINDOW);

/// The rows with every bubble's thinking texts longer than `limit` code
/// points cut (marked "contentTruncated", "contentFullLen") and its tool
/// calls passed through clip_tool at TOOL_CLIP_CHARS. Rows with nothing to
/// cut are the given records; null entries pass. Never throws on content.
[[nodiscard]] Rows clip_thinking(const Rows& items, std::size_t limit = THINKING_CLIP_CHARS);

/// A copy of the tool call with its big argument fields and result text cut
/// to `limit` code points and marked, or nullopt when nothing needed a cut
/// or `tool` is not an object.
[[nodiscard]] std::optional<boost::json::object> clip_tool(const boost::json::value& tool, std::size_t limit);

} // namespace quorv_ai_agent_vyn::control
