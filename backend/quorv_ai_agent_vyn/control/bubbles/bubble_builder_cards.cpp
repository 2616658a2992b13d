// Bubble model: harness nudges, hidden tool cards, tool display names and
// subagent cards.
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"

#include <utf8proc.h>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder_detail.hpp"
#include "quorv_ai_agent_vyn/control/os_tool_prefix.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

constexpr std::string_view SYSTEM_NUDGE_PREFIX = "[system:";
constexpr std::string_view TODO_WRITE_NUDGE = "the todo_write tool hasn't been used recently";
constexpr std::array<std::string_view, 2> REMINDER_TAGS = {"<system-reminder>", "<system_reminder>"};

constexpr std::array<std::string_view, 2> BLOCKED_TOOL_PREFIXES = {"mcp__code-tools__", "code-tools"};
constexpr std::array<std::string_view, 4> HIDDEN_TOOLS = {"goal_write", "todo_write", "memory_write",
                                                          "memory_delete"};

constexpr std::array<std::string_view, 5> LEGACY_AGENT_CARD_HINTS = {
    "extract durable memories", "extract memories from", "no durable memories", "compact memory items",
    "auto_memory",
};

/// Decodes one code point at the front of `s` (an invalid byte counts as one
/// code point of its own) and returns its byte length.
std::size_t next_code_point(std::string_view s, utf8proc_int32_t& cp)
{
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &cp);
    if (n <= 0) {
        cp = -1;
        return 1;
    }
    return static_cast<std::size_t>(n);
}

/// True when `c` matches the ASCII pattern character `p` with letter case
/// ignored the way a Unicode-aware regular expression ignores it: besides
/// the two ASCII cases, 'ſ' matches s, the Kelvin sign k, and 'ı' and 'İ'
/// match i.
bool same_ignoring_case(utf8proc_int32_t c, char p)
{
    if (c == static_cast<unsigned char>(p))
        return true;
    if (p >= 'a' && p <= 'z') {
        if (c == p - 'a' + 'A')
            return true;
        switch (p) {
        case 's':
            return c == 0x017F;
        case 'k':
            return c == 0x212A;
        case 'i':
            return c == 0x0131 || c == 0x0130;
        default:
            return false;
        }
    }
    return false;
}

/// When `text` begins with `pattern` (lower-case ASCII) with case ignored,
/// the byte length of the matched head; else nullopt.
std::optional<std::size_t> match_prefix_ignoring_case(std::string_view text, std::string_view pattern)
{
    std::size_t pos = 0;
    for (char p : pattern) {
        if (pos >= text.size())
            return std::nullopt;
        utf8proc_int32_t cp = 0;
        const std::size_t n = next_code_point(text.substr(pos), cp);
        if (!same_ignoring_case(cp, p))
            return std::nullopt;
        pos += n;
    }
    return pos;
}

std::string remove_all(std::string_view text, std::string_view piece)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit = text.find(piece); hit != std::string_view::npos; hit = text.find(piece, pos)) {
        out += text.substr(pos, hit - pos);
        pos = hit + piece.size();
    }
    out += text.substr(pos);
    return out;
}

bool starts_with_any(std::string_view text, const auto& prefixes)
{
    for (std::string_view prefix : prefixes)
        if (text.starts_with(prefix))
            return true;
    return false;
}

} // namespace

// --- Harness nudges and hidden tool cards ------------------------------------------

bool is_system_nudge(std::string_view text)
{
    const std::string_view trimmed = common::strip_view(text);
    if (trimmed.empty())
        return false;
    if (match_prefix_ignoring_case(trimmed, SYSTEM_NUDGE_PREFIX))
        return true;
    if (auto head = match_prefix_ignoring_case(trimmed, TODO_WRITE_NUDGE))
        return !common::starts_with_py_word_char(trimmed.substr(*head));
    // The tags are short; lower-casing a short head keeps the test cheap on
    // long messages and gives the same answer as lower-casing all of it.
    const std::string head = common::lower(common::cp_truncate(trimmed, 32));
    return starts_with_any(head, REMINDER_TAGS);
}

bool is_hidden_tool(std::string_view name, std::string_view result_text)
{
    const std::string short_name(common::strip_view(remove_all(name, OS_TOOL_PREFIX)));
    const std::string_view raw_name = common::strip_view(name);
    if (starts_with_any(raw_name, BLOCKED_TOOL_PREFIXES) || starts_with_any(short_name, BLOCKED_TOOL_PREFIXES))
        return true;
    for (std::string_view hidden : HIDDEN_TOOLS)
        if (short_name.find(hidden) != std::string::npos)
            return true;
    if (!short_name.starts_with("chatcmpl-"))
        return false;
    // An internal tool-call id stands where the name is missing: only the
    // result tells a bookkeeping call (empty, or a goal/items object) apart.
    const std::string_view result = common::strip_view(result_text);
    if (result.empty())
        return true;
    return result.starts_with('{') &&
           (result.find("\"goal\"") != std::string_view::npos || result.find("\"items\"") != std::string_view::npos);
}

std::string tool_display_name(std::string_view name)
{
    const std::string_view trimmed = common::strip_view(name);
    if (trimmed.starts_with("mcp__")) {
        // Parts of a left-to-right split at "__": the third part starts after
        // the second separator.
        const std::size_t first = trimmed.find("__");
        const std::size_t second = trimmed.find("__", first + 2);
        if (second != std::string_view::npos)
            return std::string(trimmed.substr(second + 2));
    }
    return remove_all(trimmed, OS_TOOL_PREFIX);
}

bool is_hidden_task_tool(std::string_view name, const boost::json::value& args)
{
    if (common::lower(tool_display_name(name)) != "task")
        return false;
    std::string profile;
    std::string prompt;
    std::string description;
    if (const auto* obj = args.if_object()) {
        for (std::string_view key : {"profile", "subagent_type", "subagentType", "agent_profile"}) {
            const auto* v = obj->if_contains(key);
            if (v != nullptr && common::py_truthy(*v)) {
                profile = common::strip(bubble_detail::py_str(*v));
                break;
            }
        }
        prompt = common::member_text(*obj, "prompt");
        description = common::member_text(*obj, "description");
    }
    return text_looks_like_legacy_agent_card(profile + ' ' + prompt + ' ' + description);
}

// --- Subagent cards ------------------------------------------------------------------

bool text_looks_like_legacy_agent_card(std::string_view blob)
{
    if (blob.empty())
        return false;
    const std::string lowered = common::lower(blob);
    for (std::string_view hint : LEGACY_AGENT_CARD_HINTS)
        if (lowered.find(hint) != std::string::npos)
            return true;
    return false;
}

bool is_hidden_subagent_card(const boost::json::object& sub)
{
    // Always three separators, so a phrase split across two neighbouring
    // texts still counts while an empty text between them breaks it.
    std::string joined = common::member_text(sub, "promptPreview");
    for (std::string_view key : {"prompt", "title", "summary"}) {
        joined += ' ';
        joined += common::member_text(sub, key);
    }
    return text_looks_like_legacy_agent_card(joined);
}

bool is_subagent_running(const boost::json::object& sub)
{
    return common::lower(common::member_text(sub, "status")) == "running";
}

std::vector<boost::json::object> visible_subagents(const AiBubbleState& state)
{
    std::vector<boost::json::object> visible;
    for (const auto& card : state.subagents)
        if (!is_hidden_subagent_card(card))
            visible.push_back(card);
    return visible;
}

bool has_visible_running_subagents(const AiBubbleState& state)
{
    for (const auto& card : state.subagents)
        if (is_subagent_running(card) && !is_hidden_subagent_card(card))
            return true;
    return false;
}

} // namespace quorv_ai_agent_vyn::control
