// History replay: the harness-noise tests (DONE replies, prior-actions
// notices) and the list operations built on them.
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>


#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/row_edit.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

// Tests only the first four bytes and folds A to Z by hand, so the locale has no say. "Done." and
// "donee" both pass; a caller that needs a whole word must check what follows.
bool starts_with_done_ci(std::string_view s) noexcept
{
    constexpr std::string_view DONE = "done";
    if (s.size() < DONE.size())
        return false;
    for (std::size_t i = 0; i < DONE.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != DONE[i])
            return false;
    }
    return true;
}

} // namespace

// The limit applies to the trimmed text, and beyond the word boundary the rest is not looked at:
// "Done, saved" counts if it fits in max_len, while "donee" does not. The substr(4) cannot throw,
// because it is reached only once four bytes have matched.
bool is_redundant_done_reply(std::string_view text, std::size_t max_len)
{
    std::string_view trimmed = common::strip_view(text);
    if (trimmed.empty() || common::cp_len(trimmed) > max_len)
        return false;
    // "DONE" then a word boundary: whatever follows (a full stop, a blank, the
    // end) must not continue the word.
    return starts_with_done_ci(trimmed) && !common::starts_with_py_word_char(trimmed.substr(4));
}

// True means the chunk should not be appended to the answer so far. An empty answer, or one that
// is itself a DONE reply, returns false, so a run whose sole reply is DONE can still show it.
bool should_drop_post_answer_delta(std::string_view existing, std::string_view chunk)
{
    std::string_view prior = common::strip_view(existing);
    if (prior.empty() || is_redundant_done_reply(prior))
        return false;
    std::string_view add = common::lstrip_view(chunk);
    if (add.empty())
        return false;
    if (starts_with_done_ci(add))
        return true;
    // Catches a DONE split across chunks: "Do" followed by "ne." joins to "Done." and is dropped.
    // The chunk goes in unstripped, so "Do" followed by " ne" stays two words and is kept.
    std::string joined(prior);
    joined += chunk;
    return is_redundant_done_reply(joined);
}

bool is_substantive_answer(std::string_view text)
{
    std::string_view trimmed = common::strip_view(text);
    return !trimmed.empty() && !is_redundant_done_reply(trimmed);
}

bool is_prior_actions_noise(std::string_view text)
{
    return common::strip_view(text).starts_with(PRIOR_ACTIONS_MARKER);
}

// A marker at position 0 leaves the text unchanged, since there is no user text in front to keep;
// is_prior_actions_noise recognises that case instead.
std::string strip_prior_actions_tail(std::string_view text)
{
    std::size_t at = text.find(PRIOR_ACTIONS_MARKER);
    if (at == std::string_view::npos || at == 0)
        return std::string(text);
    return std::string(common::rstrip_view(text.substr(0, at)));
}

// Works in two passes, so a nudge also cuts rows of its run that stand earlier in the list but
// carry a higher seq. The lowest seq wins: with 55 in cut_at and a nudge at 40, rows of that run
// from 40 upwards go, the nudge included.
Rows truncate_post_nudge_phase(const Rows& items, const NudgeCuts& cut_at)
{
    constexpr std::string_view OP = "truncate_post_nudge_phase";
    NudgeCuts cut = cut_at;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        if (row_kind(row) != "user" || !is_system_nudge(field_text(row, "text")))
            continue;
        std::string rid = field_text(row, "run_id");
        std::int64_t seq = row_seq(row, OP);
        // A zero seq gives no usable position. As a cut it would match each row of the run with a
        // seq of zero or more and empty the run.
        if (rid.empty() || seq == 0)
            continue;
        auto [it, fresh] = cut.try_emplace(std::move(rid), seq);
        if (!fresh && it->second > seq)
            it->second = seq;
    }
    if (cut.empty())
        return items;
    Rows out;
    out.reserve(items.size());
    for (const auto& row : items) {
        auto it = cut.find(field_text(*row, "run_id"));
        if (it != cut.end() && row_seq(*row, OP) >= it->second)
            continue;
        out.push_back(row);
    }
    return out;
}

// Joins the assistant rows of each run into one, in seq order. Rows with texts "A" at seq 12 and
// "B" at seq 15 become a copy of the first with text "A\n\nB" and seq 15. Without a run holding
// two such rows, the input list is returned as it is.
Rows coalesce_assistant_per_run(const Rows& items)
{
    constexpr std::string_view OP = "coalesce_assistant_per_run";
    std::vector<std::string> run_order;
    std::unordered_map<std::string, std::vector<std::size_t>> groups;
    bool any_multi = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        if (row_kind(row) != "assistant")
            continue;
        std::string rid = field_text(row, "run_id");
        if (rid.empty())
            continue;
        auto [it, fresh] = groups.try_emplace(rid);
        if (fresh)
            run_order.push_back(rid);
        it->second.push_back(i);
        any_multi = any_multi || it->second.size() > 1;
    }
    if (!any_multi)
        return items;

    std::unordered_map<std::string, RowPtr> merged;
    std::unordered_set<std::string> absorbed_ids;
    for (const auto& rid : run_order) {
        const auto& idx = groups[rid];
        if (idx.size() < 2)
            continue;
        struct Keyed {
            std::int64_t seq;
            std::string id;
            std::size_t index;
        };
        std::vector<Keyed> sorted;
        sorted.reserve(idx.size());
        for (std::size_t i : idx)
            sorted.push_back({row_seq(*items[i], OP), field_text(*items[i], "id"), i});
        // Rows equal in both seq and id keep their input order, so the joined text is the same on
        // each replay.
        std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
            return std::tie(a.seq, a.id) < std::tie(b.seq, b.id);
        });
        std::string text;
        bool any_text = false;
        std::int64_t max_seq = sorted.front().seq;
        for (const auto& k : sorted) {
            max_seq = std::max(max_seq, k.seq);
            std::string part = common::strip(field_text(*items[k.index], "text"));
            if (part.empty())
                continue;
            if (any_text)
                text += "\n\n";
            text += part;
            any_text = true;
        }
        // A run whose texts are all blank gets no merged row, so its rows are not replaced in the
        // output pass.
        if (!any_text)
            continue;
        Row copy = *items[sorted.front().index];
        copy["text"] = std::move(text);
        copy["seq"] = max_seq;
        merged.emplace(rid, make_row(std::move(copy)));
        for (std::size_t j = 1; j < sorted.size(); ++j)
            absorbed_ids.insert(field_text(*items[sorted[j].index], "id"));
    }

    Rows out;
    out.reserve(items.size());
    std::unordered_set<std::string> placed;
    for (const auto& row : items) {
        if (row_kind(*row) != "assistant") {
            out.push_back(row);
            continue;
        }
        std::string rid = field_text(*row, "run_id");
        // The merged row takes the place of the run's first assistant row in the list, even if
        // another has a lower seq; later ones are skipped through placed.
        if (auto it = rid.empty() ? merged.end() : merged.find(rid); it != merged.end()) {
            if (placed.insert(rid).second)
                out.push_back(it->second);
            continue;
        }
        // Reached only by assistant rows outside the merged runs, such as a second copy of an
        // absorbed row stored without a run id.
        if (absorbed_ids.contains(field_text(*row, "id")))
            continue;
        out.push_back(row);
    }
    return out;
}

// Follows list order, not seq: a DONE reply goes only if an earlier assistant row of its run had
// text. Of two replies "Done" in one run, the first stays and the second is dropped.
Rows drop_harness_noise(const Rows& items)
{
    constexpr std::string_view OP = "drop_harness_noise";
    Rows out;
    out.reserve(items.size());
    std::unordered_set<std::string> answered_runs;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        std::string_view kind = row_kind(row);
        if (kind == "user") {
            std::string text = field_text(row, "text");
            if (is_system_nudge(text) || is_prior_actions_noise(text))
                continue;
            // Rows that begin with the marker were skipped above, so here it follows real user
            // text, which is kept without the tail.
            if (text.find(PRIOR_ACTIONS_MARKER) != std::string::npos) {
                std::string cut = strip_prior_actions_tail(text);
                if (cut != text) {
                    out.push_back(hydrate_detail::with_fields(row, {{"text", boost::json::value(std::move(cut))}}));
                    continue;
                }
            }
        } else if (kind == "assistant") {
            std::string rid = field_text(row, "run_id");
            if (!rid.empty()) {
                std::string text = field_text(row, "text");
                if (answered_runs.contains(rid) && is_redundant_done_reply(text))
                    continue;
                if (!common::strip_view(text).empty())
                    answered_runs.insert(std::move(rid));
            }
        }
        out.push_back(items[i]);
    }
    return out;
}

} // namespace quorv_ai_agent_vyn::control
