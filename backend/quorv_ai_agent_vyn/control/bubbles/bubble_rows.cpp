// Bubble rows: scoring and merging stored bubble rows, the run merge and the
// three passes of the transcript replay.
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/row_edit.hpp"

namespace quorv_ai_agent_vyn::control {

namespace bj = boost::json;

namespace {

// Counted in code points after trimming. Two thinking blocks that agree on this much opening text
// count as the same block, whatever follows.
constexpr std::size_t THINKING_KEY_CHARS = 120;

// Tool-card statuses under which a card of a losing row is carried over:
// finished, running and failed, in the card words and the raw words.
constexpr std::array<std::string_view, 6> CARRIED_TOOL_STATUSES = {
    "Завершено", "Выполняется", "Ошибка", "completed", "running", "error",
};

/// Element keys are views into the element's own string where it holds one;
/// a key made from another kind of value (its text form) lives in `owned`,
/// whose entries never move.
class KeyStore {
public:
    // The returned view points either into the row's own string or into `owned_`, so it holds only
    // while both the row and this store live.
    std::string_view text_of(const bj::value* v)
    {
        if (v != nullptr && v->is_string())
            return v->get_string();
        std::string text = text_form(v);
        if (text.empty())
            return {};
        // A deque keeps references to its elements valid when it grows at the end. In a vector,
        // growth would move short strings and leave earlier keys dangling.
        return owned_.emplace_back(std::move(text));
    }

private:
    std::deque<std::string> owned_;
};

std::string_view tool_key(const bj::object& card, KeyStore& keys)
{
    return keys.text_of(card.if_contains("toolCallId"));
}

std::string_view thinking_key(const bj::object& block, KeyStore& keys)
{
    // Trimming comes before the cut, so blocks that differ only in outer whitespace get the same
    // key, and a blank block gets an empty key, which the merge skips.
    std::string_view content = common::strip_view(keys.text_of(block.if_contains("content")));
    // cp_prefix_bytes turns the code point limit into a byte length, so the cut does not split a
    // multi-byte character: 120 Cyrillic letters take 240 bytes of UTF-8.
    return content.substr(0, common::cp_prefix_bytes(content, THINKING_KEY_CHARS));
}

std::string_view segment_key(const bj::object& segment, KeyStore& keys)
{
    return common::strip_view(keys.text_of(segment.if_contains("text")));
}

// The match is exact and takes strings only. A card with a missing, non-string or other status is
// not carried over from a losing row.
bool is_carried_status(const bj::object& card)
{
    const auto* status = card.if_contains("status");
    if (status == nullptr || !status->is_string())
        return false;
    return std::find(CARRIED_TOOL_STATUSES.begin(), CARRIED_TOOL_STATUSES.end(), std::string_view(status->get_string())) !=
           CARRIED_TOOL_STATUSES.end();
}

/// Elements of one kind of the winner's bubble, indexed by key in first-key
/// order. `replace_later` keeps the last element of a repeated key at the
/// first one's place (tool cards); otherwise the first element stays.
class ElementIndex {
public:
    // Only reserves room; a null list stands for no elements. The caller adds the elements itself,
    // since it picks the key and leaves out those without one.
    explicit ElementIndex(const bj::array* list)
    {
        if (list != nullptr) {
            position_.reserve(list->size());
            entries_.reserve(list->size());
        }
    }
    void add(std::string_view key, const bj::value* element, bool replace_later)
    {
        // The size of `entries_` before the push is the slot a new key gets. Keys a, b, a give two
        // entries: with `replace_later` the second a sits in slot 0, without it the first a stays
        // there.
        auto [it, fresh] = position_.try_emplace(key, entries_.size());
        if (fresh)
            entries_.push_back(element);
        else if (replace_later)
            entries_[it->second] = element;
    }
    [[nodiscard]] bool contains(std::string_view key) const { return position_.contains(key); }
    // Copies the elements into a new array, the winner's first and the carried ones after them, so
    // the source rows stay as they were.
    [[nodiscard]] bj::array list(const std::vector<const bj::value*>& carried) const
    {
        bj::array out;
        out.reserve(entries_.size() + carried.size());
        for (const auto* e : entries_)
            out.push_back(*e);
        for (const auto* e : carried)
            out.push_back(*e);
        return out;
    }

private:
    std::unordered_map<std::string_view, std::size_t> position_;  // keys view the rows' strings
    // Borrowed pointers into the winner's lists; the values of `position_` are indexes into this
    // vector.
    std::vector<const bj::value*> entries_;
};

// Prefers the value of the last row and falls back to the winner's when the last row's is missing
// or empty.
std::string first_nonempty_text(const Row& last, const Row& winner, std::string_view key)
{
    if (!is_empty_value(last.if_contains(key)))
        return text_form(last.if_contains(key));
    return text_form(winner.if_contains(key));
}

} // namespace

namespace hydrate_detail {

std::int64_t max_row_seq(const Rows& rows, std::string_view op)
{
    std::int64_t seq = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::int64_t s = row_seq(row_at(rows, i, op), op);
        // The first row sets the start value, so seqs of -5 and -3 give -3 and not 0. Only an
        // empty list gives 0.
        seq = i == 0 ? s : std::max(seq, s);
    }
    return seq;
}

} // namespace hydrate_detail

RawBubbleSubstance raw_bubble_substance(const Row& item)
{
    const bj::object& bubble = common::member_object_or_empty(item, "bubble");
    RawBubbleSubstance score;
    // Content and segments both add to the text score: content " hi " with segments "hi" and "
    // there" scores 2 + 2 + 5 = 9. As text is the first member compared, a row with more text wins
    // even over one with more tool cards.
    score.text = common::cp_len(common::strip_view(text_form(bubble.if_contains("content"))));
    if (const auto* segments = common::member_list(bubble, "contentSegments"))
        for (const auto& s : *segments)
            if (const auto* seg = s.if_object())
                score.text += common::cp_len(common::strip_view(text_form(seg->if_contains("text"))));
    if (const auto* tools = common::member_list(bubble, "toolCalls"))
        score.tools = tools->size();
    if (const auto* thinking = common::member_list(bubble, "thinking"))
        for (const auto& t : *thinking)
            if (const auto* block = t.if_object(); block && !common::strip_view(text_form(block->if_contains("content"))).empty())
                ++score.thinking;
    return score;
}

RowPtr merge_whole_bubble_rows(const Rows& bubbles, std::string_view rid)
{
    (void)rid;  // the merge does not depend on the run id the caller knows
    constexpr std::string_view OP = "merge_whole_bubble_rows";
    if (bubbles.empty())
        throw std::invalid_argument("merge_whole_bubble_rows requires at least one bubble row");

    std::size_t win = 0;
    // Scoring reads each row through row_at, which refuses a null entry; the later steps rely on
    // that when they dereference `bubbles[i]` directly.
    RawBubbleSubstance best = raw_bubble_substance(row_at(bubbles, 0, OP));
    for (std::size_t i = 1; i < bubbles.size(); ++i) {
        RawBubbleSubstance s = raw_bubble_substance(row_at(bubbles, i, OP));
        // Strictly greater, so that on a tie the earlier row stays the winner.
        if (s > best) {
            best = s;
            win = i;
        }
    }
    const Row& winner = *bubbles[win];
    const bj::object& wb = common::member_object_or_empty(winner, "bubble");

    // Declared before the indexes, and so destroyed after them, because their keys may be views
    // into this store.
    KeyStore keys;
    ElementIndex tools(common::member_list(wb, "toolCalls"));
    ElementIndex thinking(common::member_list(wb, "thinking"));
    ElementIndex segments(common::member_list(wb, "contentSegments"));
    if (const auto* list = common::member_list(wb, "toolCalls"))
        for (const auto& e : *list)
            if (const auto* card = e.if_object())
                if (std::string_view key = tool_key(*card, keys); !key.empty())
                    tools.add(key, &e, true);
    if (const auto* list = common::member_list(wb, "thinking"))
        for (const auto& e : *list)
            if (const auto* block = e.if_object())
                if (std::string_view key = thinking_key(*block, keys); !key.empty())
                    thinking.add(key, &e, false);
    if (const auto* list = common::member_list(wb, "contentSegments"))
        for (const auto& e : *list)
            if (const auto* seg = e.if_object())
                if (std::string_view key = segment_key(*seg, keys); !key.empty())
                    segments.add(key, &e, false);

    // These point into the losing rows, which `bubbles` keeps alive until the lists are copied
    // below.
    std::vector<const bj::value*> carried_tools;
    std::vector<const bj::value*> carried_thinking;
    std::vector<const bj::value*> carried_segments;
    // Losing rows are walked in list order, so carried elements are appended oldest row first.
    // Where the winner has the same key its own element stands, even if the loser's card has
    // another status.
    for (std::size_t i = 0; i < bubbles.size(); ++i) {
        if (i == win)
            continue;
        const bj::object* bv = common::member_object(*bubbles[i], "bubble");
        if (bv == nullptr)
            continue;  // an empty or non-map bubble brings nothing
        const bj::object& b = *bv;
        if (const auto* list = common::member_list(b, "toolCalls"))
            for (const auto& e : *list)
                if (const auto* card = e.if_object())
                    if (std::string_view key = tool_key(*card, keys);
                        !key.empty() && !tools.contains(key) && is_carried_status(*card))
                        carried_tools.push_back(&e);
        if (const auto* list = common::member_list(b, "thinking"))
            for (const auto& e : *list)
                if (const auto* block = e.if_object())
                    if (std::string_view key = thinking_key(*block, keys); !key.empty() && !thinking.contains(key))
                        carried_thinking.push_back(&e);
        if (const auto* list = common::member_list(b, "contentSegments"))
            for (const auto& e : *list)
                if (const auto* seg = e.if_object())
                    if (std::string_view key = segment_key(*seg, keys); !key.empty() && !segments.contains(key))
                        carried_segments.push_back(&e);
    }

    const Row& last = *bubbles.back();
    hydrate_detail::FieldSet fields;
    // With nothing to carry, the winner's bubble is left exactly as stored. Otherwise all three
    // lists are rebuilt from the indexes, which hold only elements with a key, one per key.
    if (!carried_tools.empty() || !carried_thinking.empty() || !carried_segments.empty()) {
        hydrate_detail::FieldSet lists;
        lists.emplace_back("toolCalls", tools.list(carried_tools));
        lists.emplace_back("thinking", thinking.list(carried_thinking));
        lists.emplace_back("contentSegments", segments.list(carried_segments));
        fields.emplace_back("bubble", hydrate_detail::copy_with(wb, std::move(lists)));
    }
    fields.emplace_back("id", bj::value(first_nonempty_text(last, winner, "id")));
    fields.emplace_back("ts", bj::value(first_nonempty_text(last, winner, "ts")));
    fields.emplace_back("seq", hydrate_detail::max_row_seq(bubbles, OP));
    return hydrate_detail::with_fields(winner, std::move(fields));
}

// Works in two steps: the first loop only notes which bubble rows move and to which slot, the
// second builds the new list. All positions are indexes into `items`, so one move does not shift
// another.
Rows merge_dangling_bubble_rows(const Rows& items)
{
    constexpr std::string_view OP = "merge_dangling_bubble_rows";
    // Shorter lists come back as they are, before any row is read.
    if (items.size() < 3)
        return items;
    std::unordered_map<std::string, std::size_t> last_pos;
    std::map<std::size_t, std::size_t> moves;  // moved row index -> slot
    std::optional<std::size_t> last_user;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        std::string rid = field_text(row, "run_id");
        std::string_view kind = row_kind(row);
        if (kind == "bubble" && !rid.empty()) {
            // For [user, tool r1, user, bubble r1] the run's last row is 1 and the last user row
            // is 2, so bubble 3 gets slot 2 and the result is rows 0, 1, 3, 2.
            if (auto it = last_pos.find(rid); it != last_pos.end()) {
                // A user row after the run's last row: the bubble went
                // behind a newer turn and goes back next to its run.
                if (last_user && *last_user > it->second)
                    moves.emplace(i, it->second + 1);
            } else if (i > 0) {
                // The first row seen of its run stays put only directly behind a user row that has
                // the same run id or none. Otherwise it gets slot 0, the front of the whole list.
                const Row& prev = *items[i - 1];
                if (row_kind(prev) != "user") {
                    moves.emplace(i, 0);
                } else if (std::string prev_rid = field_text(prev, "run_id"); !prev_rid.empty() && prev_rid != rid) {
                    moves.emplace(i, 0);
                }
            }
        }
        // Noted after the check above, so a bubble is compared with the rows before it and not
        // with itself. A user row counts as a turn boundary and not as a row of its run, even when
        // it carries a run id.
        if (kind == "user")
            last_user = i;
        else if (!rid.empty())
            last_pos[std::move(rid)] = i;
    }
    if (moves.empty())
        return items;
    // A slot is always below the index of the row that moves there, so the loop below reaches
    // every slot and loses no row.
    std::map<std::size_t, std::vector<std::size_t>> by_slot;  // indexes ascend within a slot
    for (const auto& [index, slot] : moves)
        by_slot[slot].push_back(index);
    Rows out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Moved rows go in ahead of the row that holds the slot, and that row is itself skipped if
        // it moves too.
        if (auto it = by_slot.find(i); it != by_slot.end())
            for (std::size_t moved : it->second)
                out.push_back(items[moved]);
        if (!moves.contains(i))
            out.push_back(items[i]);
    }
    return out;
}

Rows coalesce_run_bubbles(const Rows& out)
{
    if (out.empty())
        return out;
    Rows final_rows;
    final_rows.reserve(out.size());
    // Run key to position in `final_rows`. Positions stay valid because rows are only appended or
    // replaced in place.
    std::unordered_map<std::string, std::size_t> final_idx;
    for (std::size_t idx = 0; idx < out.size(); ++idx) {
        const Row& row = row_at(out, idx, hydrate_detail::REPLAY_OP);
        if (row_kind(row) != "bubble") {
            final_rows.push_back(out[idx]);
            continue;
        }
        std::string key = field_text(row, "run_id");
        if (key.empty())
            key = "b" + std::to_string(idx);  // bubbles without a run never merge
        auto [it, fresh] = final_idx.try_emplace(key, final_rows.size());
        if (fresh) {
            final_rows.push_back(out[idx]);
            continue;
        }
        // The row kept so far comes first, since the merge takes "id" and "ts" from the last of
        // the pair. Three bubbles of one run merge as (1 + 2) + 3, and the result stays where the
        // first one stood.
        Rows pair{final_rows[it->second], out[idx]};
        final_rows[it->second] = merge_whole_bubble_rows(pair, key);
    }
    return final_rows;
}

} // namespace quorv_ai_agent_vyn::control
