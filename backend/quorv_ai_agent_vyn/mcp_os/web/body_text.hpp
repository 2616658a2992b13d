// What WebFetch makes of a response body's bytes: whether its declared media
// type is one that is never text, which character set the text is in, and
// the text itself in UTF-8.
//
// The character set is the one the response declares: the Content-Type
// header's charset parameter, else, for markup, the XML declaration's
// encoding or a <meta> charset within the body's first 1024 bytes. Labels are
// read as browsers read them (the WHATWG encoding labels: "latin1" and
// "iso-8859-1" name windows-1252, "gb2312" names GBK, ...); a label outside
// that table is tried as a name of the C library's iconv. JSON is UTF-8
// whatever it declares. A body that declares nothing, or UTF-8, takes the
// UTF-8 road (invalid sequences as U+FFFD); so does one whose label no
// decoder knows, with a note saying so, since its text may then be wrong.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

/// True for a media type (lower-case, without parameters) whose bodies are
/// not text: documents such as PDF, images (but SVG), audio, video, fonts,
/// archives and compressed files, executables, application/octet-stream.
[[nodiscard]] bool is_binary_media_type(std::string_view media_type);

/// The charset parameter of a Content-Type value, unquoted and trimmed;
/// empty when there is none.
[[nodiscard]] std::string charset_param(std::string_view content_type);

/// The iconv name of the decoder for `label` ("UTF-8" for every UTF-8
/// label); nothing when neither the label table nor iconv knows it.
[[nodiscard]] std::optional<std::string> decoder_for_label(std::string_view label);

/// The charset label a markup body declares in its first bytes: the XML
/// declaration's encoding, else (when `html`) the first <meta charset> or
/// <meta http-equiv="Content-Type" content="...; charset=...">. Empty when
/// none.
[[nodiscard]] std::string declared_in_markup(std::string_view body, bool html);

/// A body's text and how it was read.
struct BodyText {
    std::string text;
    /// A line for the answer's header when the text may not be what the
    /// page says ("unknown charset 'x-foo'; decoded as UTF-8"); empty
    /// otherwise.
    std::string note;
};

/// `body` as UTF-8 text. `media_type` is the lower-cased media type,
/// `header_charset` the Content-Type's charset parameter, `html` whether the
/// body is to be read as HTML.
[[nodiscard]] BodyText decode_body(std::string_view body, std::string_view media_type,
                                   std::string_view header_charset, bool html);

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
