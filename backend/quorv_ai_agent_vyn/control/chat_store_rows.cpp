// Chat store: the row line format, the row parser, the row-format test and
// the user-row tests.
#include "quorv_ai_agent_vyn/control/chat_store.hpp"

#include <array>
#include <stdexcept>

#include <utf8proc.h>

#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace detail = chat_store_detail;

namespace {

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes above 127 can be.
bool is_ascii_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's buffer, so it is valid only as long as that buffer; input of
// nothing but spaces gives an empty view.
std::string_view strip_ascii(std::string_view s) noexcept
{
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Entries must be lower case, since they are searched for in lower-cased text.
constexpr std::array<std::string_view, 5> HIDDEN_CARD_HINTS = {
    "extract durable memories", "extract memories from", "no durable memories",
    "compact memory items", "auto_memory",
};

// Minimal form of the bubble model's hidden-card rule: legacy agent-internal
// memory-housekeeping cards, recognised by their texts.
bool is_hidden_subagent_card(const boost::json::value& card)
{
    // A card that is not an object counts as hidden, so scrubbing drops it along with the
    // housekeeping cards.
    const auto* obj = card.if_object();
    if (obj == nullptr)
        return true;
    std::string joined;
    for (std::string_view key : {"promptPreview", "prompt", "title", "summary"}) {
        if (key != "promptPreview")
            joined += ' ';
        joined += detail::text_of_field(*obj, key);
    }
    std::string lowered = common::lower(joined);
    for (std::string_view hint : HIDDEN_CARD_HINTS)
        if (lowered.find(hint) != std::string::npos)
            return true;
    return false;
}

// Decodes just the code point at the start of rest. Letters, numbers and the underscore count as
// word characters; empty input or bytes that do not decode give false, which the nudge test takes
// as the end of a word.
bool is_word_code_point(std::string_view rest)
{
    if (rest.empty())
        return false;
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                              static_cast<utf8proc_ssize_t>(rest.size()), &cp);
    if (n <= 0)
        return false;
    if (cp == '_')
        return true;
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string serialise_row(const Row& row)
{
    std::string line;
    common::dump_to(line, boost::json::value(row), {.ensure_ascii = false});
    // A lone surrogate cannot be written as UTF-8; refuse the row rather than
    // store bytes no reader can decode.
    if (!common::is_valid_utf8(line))
        throw std::invalid_argument("serialise transcript row: text holds a lone surrogate");
    line += '\n';
    return line;
}

// Has three outcomes: a row, a broken line, or neither. Blank lines and valid JSON that is not an
// object, such as [1], fall in the last group, so they are skipped without being counted as
// damage.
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
            // Valid UTF-8 here means the syntax itself failed, so a second parse would fail too.
            // Otherwise the bad bytes are replaced and the line gets one more try.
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
    // Hidden cards are taken out while reading, so callers get cleaned bubbles although the stored
    // line keeps them. The scrubbed object is a full copy and can therefore replace the bubble it
    // was built from.
    if (detail::kind_of(*obj) == "bubble") {
        if (auto* bubble = obj->if_contains("bubble"); bubble != nullptr && bubble->is_object()) {
            if (auto scrubbed = scrub_bubble_subagents(bubble->get_object()))
                *bubble = std::move(*scrubbed);
        }
    }
    return {.row = make_row(std::move(*obj)), .broken = false};
}

// One flat row is enough to make the whole transcript old format, and an empty list counts as v2.
// The row pointers must not be null; parse_all_lines adds only non-null ones.
bool is_v2_transcript(const Rows& items) noexcept
{
    for (const auto& row : items) {
        std::string_view kind = detail::kind_of(*row);
        if (kind == "thinking" || kind == "tool" || kind == "assistant")
            return false;
    }
    return true;
}

// A text filter that spares parsing most lines. It also matches a nested "kind": "user", so a hit
// still needs parsing, and it misses a key written with escapes. For {"kind" :  "user"} it steps
// over the space, the colon and two more spaces, then compares. The closing quote in VALUE keeps
// "users" from matching.
bool has_user_kind(std::string_view line) noexcept
{
    constexpr std::string_view KEY = "\"kind\"";
    constexpr std::string_view VALUE = "\"user\"";
    std::size_t pos = 0;
    while ((pos = line.find(KEY, pos)) != std::string_view::npos) {
        std::size_t i = pos + KEY.size();
        while (i < line.size() && is_ascii_space(line[i]))
            ++i;
        if (i < line.size() && line[i] == ':') {
            ++i;
            while (i < line.size() && is_ascii_space(line[i]))
                ++i;
            if (line.substr(i, VALUE.size()) == VALUE)
                return true;
        }
        pos += 1;
    }
    return false;
}

bool is_system_nudge(std::string_view text)
{
    std::string_view stripped = common::strip_view(text);
    if (stripped.empty())
        return false;
    // Only the head decides; lower-casing it alone keeps the test cheap on
    // long messages.
    std::string head = common::lower(common::cp_truncate(stripped, 64));
    if (head.starts_with("[system:") || head.starts_with("<system-reminder>") ||
        head.starts_with("<system_reminder>"))
        return true;
    constexpr std::string_view TODO_NUDGE = "the todo_write tool hasn't been used recently";
    return head.starts_with(TODO_NUDGE) &&
           !is_word_code_point(std::string_view(head).substr(TODO_NUDGE.size()));
}

bool is_user_turn(const Row& row)
{
    return detail::kind_of(row) == "user" && !is_system_nudge(detail::text_of_field(row, "text"));
}

// Returns nothing when there is no array or no card was dropped, so callers copy a bubble only
// when it changes. Cards [shown, hidden, 5] become [shown]; if all are dropped, an empty array
// stays under the key.
std::optional<boost::json::object> scrub_bubble_subagents(const boost::json::object& bubble)
{
    const auto* subs = bubble.if_contains("subagents");
    if (subs == nullptr || !subs->is_array())
        return std::nullopt;
    boost::json::array kept;
    bool dropped = false;
    for (const auto& card : subs->get_array()) {
        if (is_hidden_subagent_card(card))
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

// Adds to broken without resetting it, so the caller sets the starting value and can sum over
// several calls. A last line without a line break is parsed too, which is how a torn row gets
// counted.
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
        // Skipping the line break moves pos forward even for an empty line, so the loop ends.
        // "\r\n" is taken as one break, while "\n\n" leaves a blank line that yields no row.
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
