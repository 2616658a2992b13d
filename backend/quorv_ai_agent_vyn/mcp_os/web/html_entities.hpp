// The HTML5 character reference tables (generated into html_entities.cpp)
// and the decoding of references in text and attribute values, by the HTML
// standard's rules for named and numeric references.
//
// Threads: constant data and pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

struct HtmlEntity {
    const char* name;  // "amp;" or, for the legacy forms, "amp"
    const char* value; // UTF-8
};
struct HtmlCharrefFix {
    char32_t code;
    const char* value;
};

extern const HtmlEntity HTML_ENTITIES[];
extern const std::size_t HTML_ENTITY_COUNT;
extern const HtmlCharrefFix HTML_INVALID_CHARREFS[];
extern const std::size_t HTML_INVALID_CHARREF_COUNT;
extern const char32_t HTML_INVALID_CODEPOINTS[];
extern const std::size_t HTML_INVALID_CODEPOINT_COUNT;

/// `text` with every character reference decoded: "&#NNN;" and "&#xHH;"
/// (the ";" optional; C1 controls mapped as Windows-1252, surrogates and
/// values past U+10FFFF as U+FFFD, noncharacters and most controls dropped)
/// and the named references of HTML5, a name without ";" also matched by
/// its longest known start. Text without "&" comes back unchanged.
[[nodiscard]] std::string html_unescape(std::string_view text);

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
