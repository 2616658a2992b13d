#include "quorv_ai_agent_vyn/mcp_os/browser/browser_keys.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace json = boost::json;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

// The commands as one text, methods and parameters in the order sent; "none"
// for an unsupported key.
std::string commands_text(std::string_view key, std::string_view text, std::int64_t modifiers, std::string_view event)
{
    const auto commands = mb::key_input_commands(key, text, modifiers, event);
    if (!commands) return "none";
    std::string out;
    for (const auto& c : *commands) out += std::string(c.method) + quorv_ai_agent_vyn::common::dumps(c.params, {.item_separator = ",", .key_separator = ":"}) + "\n";
    return out;
}

TEST(KeyInputCommands, EachKeyIsTheMessagesChromiumActsOn)
{
    struct Case {
        const char* name;
        std::string_view key;
        std::string_view text;
        std::int64_t modifiers;
        std::string_view event;
        std::string want;
    };
    const std::string K = "Input.dispatchKeyEvent";
    const Case cases[] = {
        // Enter types a carriage return on its way down: that is what
        // submits a form or breaks a line.
        {"Enter", "Enter", "", 0, "press",
         K + R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"modifiers":0,"text":"\r","unmodifiedText":"\r"})" "\n" +
         K + R"({"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"modifiers":0})" "\n"},
        {"Enter down", "Enter", "", 0, "down",
         K + R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"modifiers":0,"text":"\r","unmodifiedText":"\r"})" "\n"},
        {"Enter up", "Enter", "", 0, "up",
         K + R"({"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"modifiers":0})" "\n"},
        {"Enter held", "Enter", "", 0, "hold", ""},
        {"Shift+Enter", "Enter", "", 8, "down",
         K + R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"modifiers":8,"text":"\r","unmodifiedText":"\r"})" "\n"},
        // A shortcut types nothing.
        {"Ctrl+Enter", "Enter", "", 2, "down",
         K + R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"modifiers":2})" "\n"},
        {"Enter with a text", "Enter", "x", 0, "up",
         K + R"({"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"modifiers":0})" "\n"},
        {"Shift+Tab", "Tab", "", 8, "down",
         K + R"({"type":"keyDown","key":"Tab","code":"Tab","windowsVirtualKeyCode":9,"nativeVirtualKeyCode":9,"modifiers":8})" "\n"},
        {"PageDown", "PageDown", "", 0, "down",
         K + R"({"type":"keyDown","key":"PageDown","code":"PageDown","windowsVirtualKeyCode":34,"nativeVirtualKeyCode":34,"modifiers":0})" "\n"},
        {"Ctrl+Shift+ArrowLeft", "ArrowLeft", "", 10, "up",
         K + R"({"type":"keyUp","key":"ArrowLeft","code":"ArrowLeft","windowsVirtualKeyCode":37,"nativeVirtualKeyCode":37,"modifiers":10})" "\n"},
        // Letters, digits and the space bar carry their physical key.
        {"a", "a", "a", 0, "press",
         K + R"({"type":"keyDown","modifiers":0,"text":"a","unmodifiedText":"a","key":"a","code":"KeyA","windowsVirtualKeyCode":65})" "\n" +
         K + R"({"type":"keyUp","modifiers":0,"key":"a","code":"KeyA","windowsVirtualKeyCode":65})" "\n"},
        {"Shift+A as text", "a", "A", 8, "press",
         K + R"({"type":"keyDown","modifiers":8,"text":"A","unmodifiedText":"A","key":"A","code":"KeyA","windowsVirtualKeyCode":65})" "\n" +
         K + R"({"type":"keyUp","modifiers":8,"key":"A","code":"KeyA","windowsVirtualKeyCode":65})" "\n"},
        {"a goes down and up whatever the event", "a", "", 0, "down",
         K + R"({"type":"keyDown","modifiers":0,"text":"a","unmodifiedText":"a","key":"a","code":"KeyA","windowsVirtualKeyCode":65})" "\n" +
         K + R"({"type":"keyUp","modifiers":0,"key":"a","code":"KeyA","windowsVirtualKeyCode":65})" "\n"},
        {"7", "7", "7", 0, "press",
         K + R"({"type":"keyDown","modifiers":0,"text":"7","unmodifiedText":"7","key":"7","code":"Digit7","windowsVirtualKeyCode":55})" "\n" +
         K + R"({"type":"keyUp","modifiers":0,"key":"7","code":"Digit7","windowsVirtualKeyCode":55})" "\n"},
        {"space", " ", " ", 0, "press",
         K + R"({"type":"keyDown","modifiers":0,"text":" ","unmodifiedText":" ","key":" ","code":"Space","windowsVirtualKeyCode":32})" "\n" +
         K + R"({"type":"keyUp","modifiers":0,"key":" ","code":"Space","windowsVirtualKeyCode":32})" "\n"},
        // Other characters have no key that every layout shares.
        {"zhe", "\xd0\xb6", "", 0, "press",
         K + R"({"type":"keyDown","modifiers":0,"text":"\u0436","unmodifiedText":"\u0436","key":"\u0436"})" "\n" +
         K + R"({"type":"keyUp","modifiers":0,"key":"\u0436"})" "\n"},
        {"two characters of text", "a", "ab", 0, "press",
         K + R"({"type":"keyDown","modifiers":0,"text":"ab","unmodifiedText":"ab","key":"ab"})" "\n" +
         K + R"({"type":"keyUp","modifiers":0,"key":"ab"})" "\n"},
        // The editing shortcuts name their command; Alt makes them none.
        {"Ctrl+A", "a", "a", 2, "press",
         K + R"({"type":"keyDown","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"commands":["selectAll"]})" "\n" +
         K + R"({"type":"keyUp","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65})" "\n"},
        {"Command+A", "a", "a", 4, "press",
         K + R"({"type":"keyDown","modifiers":4,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"commands":["selectAll"]})" "\n" +
         K + R"({"type":"keyUp","modifiers":4,"key":"a","code":"KeyA","windowsVirtualKeyCode":65})" "\n"},
        {"Alt+Q", "q", "q", 1, "press",
         K + R"({"type":"keyDown","modifiers":1,"key":"q","code":"KeyQ","windowsVirtualKeyCode":81})" "\n" +
         K + R"({"type":"keyUp","modifiers":1,"key":"q","code":"KeyQ","windowsVirtualKeyCode":81})" "\n"},
        {"Ctrl+Alt+A", "a", "a", 3, "press",
         K + R"({"type":"keyDown","modifiers":3,"key":"a","code":"KeyA","windowsVirtualKeyCode":65})" "\n" +
         K + R"({"type":"keyUp","modifiers":3,"key":"a","code":"KeyA","windowsVirtualKeyCode":65})" "\n"},
        // Text of two or more characters is inserted in one piece.
        {"InsertText", "InsertText", "\xc3\x9cn\xc3\xaf \xd0\xb6 \xe6\x97\xa5\xe6\x9c\xac", 2, "down",
         R"(Input.insertText{"text":"\u00dcn\u00ef \u0436 \u65e5\u672c"})" "\n"},
        {"InsertText of two CJK characters", "InsertText", "\xe6\x97\xa5\xe6\x9c\xac", 0, "press",
         R"(Input.insertText{"text":"\u65e5\u672c"})" "\n"},
        {"InsertText of one character", "InsertText", "\xc3\x9c", 0, "press",
         K + R"({"type":"keyDown","modifiers":0,"text":"\u00dc","unmodifiedText":"\u00dc","key":"\u00dc"})" "\n" +
         K + R"({"type":"keyUp","modifiers":0,"key":"\u00dc"})" "\n"},
        {"InsertText of nothing", "InsertText", "", 0, "press", "none"},
        {"Shift alone", "Shift", "", 8, "press", "none"},
        {"F5", "F5", "", 0, "press", "none"},
        {"a name in lower case", "enter", "", 0, "press", "none"},
        {"no key", "", "", 0, "press", "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(commands_text(c.key, c.text, c.modifiers, c.event), c.want) << c.name;
}

TEST(KeyInputCommands, TheEditingShortcutsAndTheirCommands)
{
    struct Case {
        std::string_view key;
        std::int64_t modifiers;
        std::string_view command; // empty: none
    };
    const Case cases[] = {
        {"a", 2, "selectAll"}, {"A", 10, ""},     {"c", 2, "copy"},  {"x", 4, "cut"},    {"v", 2, "paste"},
        {"z", 2, "undo"},      {"Z", 10, "redo"}, {"z", 12, "redo"}, {"y", 2, "redo"},   {"b", 2, ""},
        {"a", 0, ""},          {"a", 8, ""},      {"a", 1, ""},      {"a", 7, ""},       {"\xd1\x84", 2, ""},
    };
    for (const Case& c : cases) {
        const auto commands = mb::key_input_commands(c.key, c.key, c.modifiers, "press");
        ASSERT_TRUE(commands && commands->size() == 2) << c.key;
        const json::value* named = commands->front().params.if_contains("commands");
        const std::string got = named ? std::string(named->as_array().at(0).as_string()) : std::string();
        EXPECT_EQ(got, c.command) << c.key << " " << c.modifiers;
        EXPECT_FALSE(commands->back().params.contains("commands")) << c.key;
    }
}

} // namespace
