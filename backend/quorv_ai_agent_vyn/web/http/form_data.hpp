// HTML form bodies: multipart/form-data and
// application/x-www-form-urlencoded, parsed from a body the server already
// holds whole. A multipart part's content is a view into that body, so an
// upload is held in memory once.
//
// The multipart parser is strict where a lenient one would guess: every
// delimiter line ends in CR LF, every part has a form-data disposition with
// a name, and the closing delimiter must be there (a body cut off is
// malformed). Its work is linear in the body's size and its memory bounded
// by MAX_FORM_PARTS and MAX_PART_HEADER_BYTES, whatever the body holds.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorv_ai_agent_vyn::web {

/// Most parts one multipart body may hold.
inline constexpr std::size_t MAX_FORM_PARTS = 1000;
/// Most bytes of one part's header block (its fields and their line ends).
inline constexpr std::size_t MAX_PART_HEADER_BYTES = 16384;

/// A body the form parser cannot read; what() says why ("no closing
/// delimiter", "part header too large", ...).
class FormParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One field of a form: a text field, or a file part (one whose disposition
/// names a non-empty file name). `value` views the body the form was parsed
/// from (a URL-encoded field's decoded text is held by the form itself).
struct FormField {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string_view value;

    [[nodiscard]] bool is_file() const noexcept { return filename.has_value(); }
};

/// The fields of one body in their order. Holds views into the parsed body:
/// it must outlive the form.
class FormData {
public:
    FormData() = default;
    FormData(const FormData&) = delete;
    FormData& operator=(const FormData&) = delete;
    FormData(FormData&&) = default;
    FormData& operator=(FormData&&) = default;

    [[nodiscard]] const std::vector<FormField>& fields() const noexcept { return fields_; }
    /// The first field named `name`, or null.
    [[nodiscard]] const FormField* find(std::string_view name) const noexcept;

    /// The multipart body `body` with `boundary`. Throws FormParseError.
    [[nodiscard]] static FormData parse_multipart(std::string_view body, std::string_view boundary);
    /// A URL-encoded body ("a=1&b=x+y"; "+" is a blank, "%XX" a byte);
    /// every field is text. Never throws.
    [[nodiscard]] static FormData parse_urlencoded(std::string_view body);
    /// The form of a body by its Content-Type: multipart/form-data (its
    /// boundary parameter required, else FormParseError), URL-encoded, or
    /// for any other type an empty form.
    [[nodiscard]] static FormData parse(std::string_view content_type, std::string_view body);

private:
    std::vector<FormField> fields_;
    // Decoded texts of URL-encoded fields, which the views point into.
    std::vector<std::unique_ptr<std::string>> owned_;
};

/// The value of the parameter `name` (case-insensitive) of a header value
/// such as `multipart/form-data; boundary="x y"` or `form-data; name="a"`,
/// quoted strings unquoted (backslash escapes one character); none when
/// absent.
[[nodiscard]] std::optional<std::string> header_param(std::string_view header_value, std::string_view name);

} // namespace quorv_ai_agent_vyn::web
