// Chat store: the row line format, the row parser, the row-format test and
// the user-row tests.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <array>
#include <stdexcept>

#include "quorv_ai_agent_vyn/common/text/ascii.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;

namespace {

std::string_view strip_ascii(std::string_view s) noexcept
{
    while (!s.empty() && common::is_c_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && common::is_c_space(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string serialise_row(const Row& row)
{
    std::string line;
    common::dump_to(line, row, {.ensure_ascii = false});
    // A lone surrogate cannot be written as UTF-8; refuse the row rather than
    // store bytes no reader can decode.
    if (!common::is_valid_utf8(line))
        throw std::invalid_argument("serialise transcript row: text holds a lone surrogate");
    line += '\n';
    return line;
}

ParsedLine parse_json_line(std::string_view line)
{
    std::string_view text = strip_ascii(line);
    if (text.empty())
        return {};
    boost::json::value value;
    try {
        value = common::loads(text);
    } catch (const std::exception&) {
        // The parser validates UTF-8 itself; only a failed line pays for a
        // second look, and invalid bytes never make a line broken alone.
        try {
            if (common::is_valid_utf8(text))
                return {.row = nullptr, .broken = true};
            value = common::loads(common::decode_utf8_replace(text));
        } catch (const std::exception&) {
            // Syntax errors and nesting beyond the parser's bound alike.
            return {.row = nullptr, .broken = true};
        }
    }
    auto* obj = value.if_object();
    if (obj == nullptr)
        return {};
    if (store_detail::kind_of(*obj) == "bubble") {
        if (auto* bubble = obj->if_contains("bubble"); bubble != nullptr && bubble->is_object()) {
            if (auto scrubbed = scrub_bubble_subagents(bubble->get_object()))
                *bubble = std::move(*scrubbed);
        }
    }
    return {.row = make_row(std::move(*obj)), .broken = false};
}

bool is_v2_transcript(const Rows& items) noexcept
{
    for (const auto& row : items) {
        std::string_view kind = store_detail::kind_of(*row);
        if (kind == "thinking" || kind == "tool" || kind == "assistant")
            return false;
    }
    return true;
}

bool line_has_member(std::string_view line, std::string_view key, std::string_view value) noexcept
{
    bool found = false;
    store_detail::for_each_member_value(line, key, [&](std::string_view rest) {
        found = rest.starts_with(value);
        return found;
    });
    return found;
}

bool has_user_kind(std::string_view line) noexcept
{
    return line_has_member(line, "\"kind\"", "\"user\"");
}

bool is_user_turn(const Row& row)
{
    return store_detail::kind_of(row) == "user" && !is_system_nudge(store_detail::text_of_field(row, "text"));
}

std::optional<boost::json::object> scrub_bubble_subagents(const boost::json::object& bubble)
{
    const auto* subs = bubble.if_contains("subagents");
    if (subs == nullptr || !subs->is_array())
        return std::nullopt;
    boost::json::array kept;
    bool dropped = false;
    for (const auto& card : subs->get_array()) {
        // An entry that is not an object is no card any client can draw.
        const auto* obj = card.if_object();
        if (obj == nullptr || is_hidden_subagent_card(*obj))
            dropped = true;
        else
            kept.push_back(card);
    }
    if (!dropped)
        return std::nullopt;
    boost::json::object copy = bubble;
    copy["subagents"] = std::move(kept);
    return copy;
}

namespace chat_store_detail {

Rows parse_all_lines(std::string_view bytes, int& broken)
{
    Rows rows;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = bytes.size();
        ParsedLine parsed = parse_json_line(bytes.substr(pos, end - pos));
        if (parsed.broken)
            ++broken;
        else if (parsed.row)
            rows.push_back(std::move(parsed.row));
        pos = end;
        if (pos < bytes.size() && bytes[pos] == '\r')
            ++pos;  // a lone "\r", or the first half of "\r\n"
        if (pos < bytes.size() && bytes[pos] == '\n')
            ++pos;
    }
    return rows;
}

} // namespace chat_store_detail

} // namespace quorv_ai_agent_vyn::control
