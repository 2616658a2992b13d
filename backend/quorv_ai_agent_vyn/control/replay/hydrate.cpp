// History replay: the newest window of a chat's turns and the clipping of
// oversized thinking and tool payloads before rows reach a tab.
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"

#include <array>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/row_edit.hpp"

namespace quorv_ai_agent_vyn::control {

namespace bj = boost::json;

namespace {

// The argument fields of a tool call that may carry a whole file or script.
constexpr std::array<std::string_view, 8> ARGS_BIG_FIELDS = {
    "content", "old_string", "new_string", "command", "data", "text", "source", "js",
};

// Thinking, tool, permission, status and error rows of their own fail this test, so they neither
// use up the window's limit nor show up among the older rows.
bool is_chat_kind(std::string_view kind) noexcept
{
    return kind == "assistant" || kind == "bubble" || kind == "user";
}

/// The thinking list with every block longer than `limit` cut; nullopt when
/// no block needed a cut.
std::optional<bj::array> clip_thinking_blocks(const bj::array& blocks, std::size_t limit)
{
    // Stays unset until the first cut, so a list with nothing oversized is never copied and the
    // caller can keep the stored row.
    std::optional<bj::array> clipped;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto* block = blocks[i].if_object();
        if (block == nullptr)
            continue;
        std::string text = text_form(block->if_contains("content"));
        std::size_t length = common::cp_len(text);
        // The limit itself still passes: at 2048 a text of 2048 code points stays whole, one of
        // 2049 is cut and marked with contentFullLen 2049.
        if (length <= limit)
            continue;
        // The whole list is copied at once, entries that are not objects included, so index i
        // means the same block in both lists.
        if (!clipped)
            clipped.emplace(blocks.begin(), blocks.end());
        (*clipped)[i] = hydrate_detail::copy_with(*block, {{"content", bj::value(common::cp_truncate(text, limit))},
                                                           {"contentTruncated", true},
                                                           {"contentFullLen", static_cast<std::int64_t>(length)}});
    }
    return clipped;
}

// Same copy-on-first-cut scheme as clip_thinking_blocks, but with the fixed TOOL_CLIP_CHARS: the
// limit a caller hands to clip_thinking does not reach the tool calls.
std::optional<bj::array> clip_tool_calls(const bj::array& calls)
{
    std::optional<bj::array> clipped;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::optional<bj::object> tool = clip_tool(calls[i], TOOL_CLIP_CHARS);
        if (!tool)
            continue;
        if (!clipped)
            clipped.emplace(calls.begin(), calls.end());
        (*clipped)[i] = std::move(*tool);
    }
    return clipped;
}

} // namespace

HistoryWindow split_history_window(const Rows& items, std::size_t limit)
{
    constexpr std::string_view OP = "split_history_window";
    // A limit of 0 would put start at chat.size(), and the loop below would then read one entry
    // past the end.
    limit = std::max<std::size_t>(limit, 1);
    Rows chat;
    // row_at looks at each entry before the kind filter, so a null entry throws wherever it
    // stands, and the later *chat[start] needs no check.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (is_chat_kind(row_kind(row_at(items, i, OP))))
            chat.push_back(items[i]);
    if (chat.size() <= limit)
        return {.window = std::move(chat), .older = {}, .has_more = false};
    std::size_t start = chat.size() - limit;
    // The window may outgrow the limit so that it does not open in the middle of a turn. With 30
    // chat rows and limit 12 start is 18; if rows 18 and 17 are bubbles and row 16 is a user row,
    // the window holds 14 rows. With no user row on the way back start reaches 0 and the whole
    // chat is returned.
    while (start > 0 && row_kind(*chat[start]) != "user")
        --start;
    HistoryWindow out;
    out.older.assign(chat.begin(), chat.begin() + static_cast<std::ptrdiff_t>(start));
    out.window.assign(chat.begin() + static_cast<std::ptrdiff_t>(start), chat.end());
    out.has_more = start > 0;
    return out;
}

std::optional<bj::object> clip_tool(const bj::value& tool_value, std::size_t limit)
{
    const auto* tool = tool_value.if_object();
    if (tool == nullptr)
        return std::nullopt;
    // Collects the replaced and added fields of the call; the input is only read, and the copy is
    // made at the end if anything was gathered.
    hydrate_detail::FieldSet changes;

    if (const auto* args = tool->if_contains("args"); args != nullptr && args->is_object()) {
        hydrate_detail::FieldSet cut_fields;
        // Maps each cut field to its length before the cut: a "content" of 5000 code points at
        // limit 2048 gives {"content": 5000}.
        bj::object truncated;
        for (std::string_view name : ARGS_BIG_FIELDS) {
            const auto* v = args->get_object().if_contains(name);
            if (v == nullptr)
                continue;
            // A value that is not a string is measured by its text form, and once cut it is stored
            // as a string, whatever type it had.
            std::string text = text_form(v);
            std::size_t length = common::cp_len(text);
            if (length <= limit)
                continue;
            cut_fields.emplace_back(name, bj::value(common::cp_truncate(text, limit)));
            truncated[name] = static_cast<std::int64_t>(length);
        }
        if (!truncated.empty()) {
            cut_fields.emplace_back("_truncatedFields", std::move(truncated));
            changes.emplace_back("args", hydrate_detail::copy_with(args->get_object(), std::move(cut_fields)));
            changes.emplace_back("argsTruncated", true);
        }
    }

    // A result is either a map with a "body" or a bare string; any other type passes uncut.
    if (const auto* result = tool->if_contains("result"); result != nullptr) {
        if (const auto* map = result->if_object()) {
            std::string body = text_form(map->if_contains("body"));
            std::size_t length = common::cp_len(body);
            if (length > limit) {
                changes.emplace_back(
                    "result", hydrate_detail::copy_with(*map, {{"body", bj::value(common::cp_truncate(body, limit))},
                                                               {"bodyTruncated", true},
                                                               {"bodyFullLen", static_cast<std::int64_t>(length)}}));
                changes.emplace_back("resultTruncated", true);
            }
        } else if (const auto* text = result->if_string()) {
            // An oversized bare string turns into a map, with the same head as body and preview,
            // while a short one stays a string. Readers of a clipped call therefore have to accept
            // both forms.
            std::size_t length = common::cp_len(*text);
            if (length > limit) {
                std::string head = common::cp_truncate(*text, limit);
                changes.emplace_back("result", bj::object{{"body", head},
                                                          {"preview", head},
                                                          {"bodyTruncated", true},
                                                          {"bodyFullLen", static_cast<std::int64_t>(length)}});
                changes.emplace_back("resultTruncated", true);
            }
        }
    }

    // nullopt tells clip_tool_calls to leave this entry alone, and so possibly the whole list
    // uncopied.
    if (changes.empty())
        return std::nullopt;
    return hydrate_detail::copy_with(*tool, std::move(changes));
}

Rows clip_thinking(const Rows& items, std::size_t limit)
{
    // Copies the list of pointers, not the records. Assigning to `row` below swaps the pointer in
    // this list and leaves the caller's record as it was.
    Rows out = items;
    for (auto& row : out) {
        if (!row || row_kind(*row) != "bubble")
            continue;
        const auto* bubble = row->if_contains("bubble");
        if (bubble == nullptr || !bubble->is_object())
            continue;
        // This reference points into the record that `row` still holds, so `row` may be replaced
        // only after the new bubble has been built from it.
        const bj::object& b = bubble->get_object();
        hydrate_detail::FieldSet changes;
        // A "thinking" or "toolCalls" that is not a list (the bubble writer
        // never makes one) is left as it is.
        if (const auto* thinking = b.if_contains("thinking"); thinking != nullptr && thinking->is_array())
            if (auto clipped = clip_thinking_blocks(thinking->get_array(), limit))
                changes.emplace_back("thinking", std::move(*clipped));
        if (const auto* calls = b.if_contains("toolCalls"); calls != nullptr && calls->is_array())
            if (auto clipped = clip_tool_calls(calls->get_array()))
                changes.emplace_back("toolCalls", std::move(*clipped));
        if (changes.empty())
            continue;
        // Two levels are copied, first the bubble with its new lists, then the row with its new
        // bubble, since both may be shared with other holders.
        hydrate_detail::FieldSet row_change;
        row_change.emplace_back("bubble", hydrate_detail::copy_with(b, std::move(changes)));
        row = hydrate_detail::with_fields(*row, std::move(row_change));
    }
    return out;
}

} // namespace quorv_ai_agent_vyn::control
