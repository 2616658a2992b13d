// Text in the character encodings the file tools accept besides UTF-8,
// converted through the C library's iconv. The accepted names are a fixed
// list, matched after lower-casing with "-" and " " read as "_" (so
// "Latin-1", "latin1" and "ISO-8859-1" all name ISO 8859-1).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::common {

/// A name that is not on the list: "unknown encoding: <name>".
class UnknownEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Text that the encoding cannot represent, or bytes that are not valid in
/// it: "'<name>' codec can't encode character U+20AC in position 3".
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// True when `name` is on the list.
[[nodiscard]] bool is_known_encoding(std::string_view name);

/// `text` (UTF-8) in the encoding, strictly. Throws UnknownEncodingError or
/// CodecError.
[[nodiscard]] std::string encode_text(std::string_view text, std::string_view encoding);

/// `bytes` read in the encoding, as UTF-8, strictly and without newline
/// translation. Throws UnknownEncodingError or CodecError.
[[nodiscard]] std::string decode_text(std::string_view bytes, std::string_view encoding);

/// `bytes` in `charset`, a character set the C library's iconv knows by
/// that name (not only the list above), as UTF-8; a byte sequence it cannot
/// map becomes U+FFFD and the decoding goes on. Nothing when iconv does not
/// know the name.
[[nodiscard]] std::optional<std::string> decode_charset_replace(std::string_view bytes, const std::string& charset);

} // namespace quorv_ai_agent_vyn::common
