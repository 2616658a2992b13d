#include "quorv_ai_agent_vyn/mcp_os/browser/browser_keys.hpp"

#include <algorithm>
#include <string>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace json = boost::json;

namespace {

constexpr std::int64_t ALT = 1;
constexpr std::int64_t CTRL = 2;
constexpr std::int64_t META = 4;
constexpr std::int64_t SHIFT = 8;

constexpr std::string_view KEY_EVENT = "Input.dispatchKeyEvent";

// With Alt, Ctrl or Command held a key is a shortcut and types nothing;
// Chromium would otherwise insert the character of Alt+Q all the same.
bool types_text(std::int64_t modifiers) { return (modifiers & (ALT | CTRL | META)) == 0; }

const NamedKey* named_key(std::string_view name)
{
    const auto it = std::find_if(KEY_MAP.begin(), KEY_MAP.end(), [&](const NamedKey& k) { return k.name == name; });
    return it == KEY_MAP.end() ? nullptr : &*it;
}

json::object named_key_message(std::string_view type, const NamedKey& key, std::int64_t modifiers)
{
    json::object m{{"type", type},
                   {"key", key.name},
                   {"code", key.name},
                   {"windowsVirtualKeyCode", key.key_code},
                   {"nativeVirtualKeyCode", key.key_code},
                   {"modifiers", modifiers}};
    // Chromium submits a form and breaks a line on the character that Enter
    // types, not on the key: without it Enter does neither.
    if (type == "keyDown" && key.name == "Enter" && types_text(modifiers)) {
        m["text"] = "\r";
        m["unmodifiedText"] = "\r";
    }
    return m;
}

// The physical key of the characters that sit on the same key on every
// layout that has them: letters, digits and the space bar. Chromium finds
// its own shortcuts (Ctrl+A and the like) by the key code, and pages read
// the code.
struct PhysicalKey {
    std::string code;
    int key_code = 0;
};

std::optional<PhysicalKey> physical_key(std::string_view c)
{
    if (c.size() != 1) return std::nullopt;
    const char ch = c.front();
    if (ch >= 'a' && ch <= 'z') {
        const char upper = static_cast<char>(ch - 'a' + 'A');
        return PhysicalKey{std::string("Key") + upper, upper};
    }
    if (ch >= 'A' && ch <= 'Z') return PhysicalKey{std::string("Key") + ch, ch};
    if (ch >= '0' && ch <= '9') return PhysicalKey{std::string("Digit") + ch, ch};
    if (ch == ' ') return PhysicalKey{"Space", ' '};
    return std::nullopt;
}

struct EditShortcut {
    char letter;
    bool shift;
    std::string_view command;
};
// The editing shortcuts as Chromium's editor commands. Chromium's own table
// knows them with Ctrl only on this platform; named, they also work with
// Command, and Chromium runs a named command instead of its table's, never
// both. A page that cancels the key cancels the command too.
constexpr std::array<EditShortcut, 7> EDIT_SHORTCUTS{{{'a', false, "selectAll"},
                                                      {'c', false, "copy"},
                                                      {'x', false, "cut"},
                                                      {'v', false, "paste"},
                                                      {'z', false, "undo"},
                                                      {'z', true, "redo"},
                                                      {'y', false, "redo"}}};

std::optional<std::string_view> edit_command(std::string_view c, std::int64_t modifiers)
{
    if ((modifiers & (CTRL | META)) == 0 || (modifiers & ALT) != 0 || c.size() != 1) return std::nullopt;
    const char ch = c.front();
    const char letter = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    const bool shift = (modifiers & SHIFT) != 0;
    const auto it = std::find_if(EDIT_SHORTCUTS.begin(), EDIT_SHORTCUTS.end(),
                                 [&](const EditShortcut& s) { return s.letter == letter && s.shift == shift; });
    if (it == EDIT_SHORTCUTS.end()) return std::nullopt;
    return it->command;
}

json::object character_message(std::string_view type, std::string_view c, std::int64_t modifiers)
{
    const bool down = type == "keyDown";
    json::object m{{"type", type}, {"modifiers", modifiers}};
    if (down && types_text(modifiers)) {
        m["text"] = c;
        m["unmodifiedText"] = c;
    }
    m["key"] = c;
    if (auto physical = physical_key(c)) {
        m["code"] = physical->code;
        m["windowsVirtualKeyCode"] = physical->key_code;
    }
    if (auto command = down ? edit_command(c, modifiers) : std::nullopt)
        m["commands"] = json::array{json::string(*command)};
    return m;
}

} // namespace

std::optional<std::vector<InputCommand>> key_input_commands(std::string_view key, std::string_view text,
                                                            std::int64_t modifiers, std::string_view event)
{
    std::vector<InputCommand> out;
    if (key == "InsertText" && common::cp_len(text) > 1) {
        out.push_back({"Input.insertText", json::object{{"text", text}}});
        return out;
    }
    if (const NamedKey* named = named_key(key)) {
        if (event == "down" || event == "press") out.push_back({KEY_EVENT, named_key_message("keyDown", *named, modifiers)});
        if (event == "up" || event == "press") out.push_back({KEY_EVENT, named_key_message("keyUp", *named, modifiers)});
        return out;
    }
    if (common::cp_len(key) == 1 || !text.empty()) {
        const std::string_view c = text.empty() ? key : text;
        out.push_back({KEY_EVENT, character_message("keyDown", c, modifiers)});
        out.push_back({KEY_EVENT, character_message("keyUp", c, modifiers)});
        return out;
    }
    return std::nullopt;
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
