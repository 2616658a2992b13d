// The live view's keys as DevTools input commands: which key goes as a
// named key, which as a typed character and which as inserted text, and the
// exact messages each one is. Pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os::browser {

/// A named key of the live input: its key and code name and its virtual key
/// code.
struct NamedKey {
    std::string_view name;
    int key_code;
};
/// The named keys the live input sends as themselves, matched exactly.
inline constexpr std::array<NamedKey, 13> KEY_MAP{{{"Enter", 13},
                                                   {"Backspace", 8},
                                                   {"Tab", 9},
                                                   {"Escape", 27},
                                                   {"Delete", 46},
                                                   {"ArrowLeft", 37},
                                                   {"ArrowUp", 38},
                                                   {"ArrowRight", 39},
                                                   {"ArrowDown", 40},
                                                   {"Home", 36},
                                                   {"End", 35},
                                                   {"PageUp", 33},
                                                   {"PageDown", 34}}};

/// One DevTools command: its method and parameters.
struct InputCommand {
    std::string_view method;
    boost::json::object params;

    bool operator==(const InputCommand&) const = default;
};

/// The commands, in order, for one key of the live input (`modifiers` the
/// DevTools bits Alt 1, Ctrl 2, Meta 4, Shift 8; `event` "down", "up" or
/// "press"). The first rule that fits decides: the key "InsertText" with a
/// text of two or more characters inserts the text; a KEY_MAP name is that
/// key, down and or up as `event` says; a one-character key, or any key
/// with a text, types the text (else the key), down and up whatever
/// `event` says. None when no rule fits: the key is not supported.
[[nodiscard]] std::optional<std::vector<InputCommand>> key_input_commands(std::string_view key, std::string_view text,
                                                                          std::int64_t modifiers,
                                                                          std::string_view event);

} // namespace quorv_ai_agent_vyn::mcp_os::browser
