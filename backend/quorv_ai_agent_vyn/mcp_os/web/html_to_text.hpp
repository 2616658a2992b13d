// HTML to text for WebFetch: the page's visible text with its line
// structure, link and image targets written out in place as absolute URLs.
//
// A small tokenizer reports the tags exactly as written (no implied tags, no
// repaired nesting), script and style content as raw text, and character
// references decoded as HTML5 does; the converter keeps counters of open
// skipped and pre elements. When the normal path fails (a link target that
// cannot be resolved against the base), the fallback strips the tags and
// lists the quoted href/src targets. Every pass is linear in the input and
// nothing recurses.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv_ai_agent_vyn::mcp_os {

/// The text of `html`, targets resolved against `base_url` (trimmed; empty
/// leaves them as written).
[[nodiscard]] std::string html_to_text(std::string_view html, std::string_view base_url = {});

namespace web_detail {

/// One tag attribute as written: the name in its written case, the value
/// with references decoded; `has_value` false for a bare name.
struct HtmlAttribute {
    std::string name;
    std::string value;
    bool has_value = false;
};

/// The receiver of the tokenizer's events.
class HtmlEvents {
public:
    virtual ~HtmlEvents() = default;
    virtual void start_tag(std::string_view name, const std::vector<HtmlAttribute>& attrs) = 0;
    virtual void end_tag(std::string_view name) = 0;
    /// Text between tags, references decoded; raw text of script and style
    /// as it stands.
    virtual void data(std::string_view text) = 0;
};

/// Tokenizes the whole of `html`: start tags (a self-closing one followed by
/// its end tag), end tags and text, in document order. Comments,
/// declarations, processing instructions and a tag cut off by the end of
/// the input give no event.
void tokenize_html(std::string_view html, HtmlEvents& events);

/// The fallback's link targets: every match, in order, of
/// (?:href|src)\s*=\s*["']([^"']+)["'] (case-insensitive) over `html`.
[[nodiscard]] std::vector<std::string> fallback_targets(std::string_view html);

/// `html` with every match of <[^>]+> replaced by one space.
[[nodiscard]] std::string strip_tags(std::string_view html);

/// The fallback's whole answer.
[[nodiscard]] std::string html_fallback_text(std::string_view html, std::string_view base_url);

} // namespace web_detail

} // namespace quorv_ai_agent_vyn::mcp_os
