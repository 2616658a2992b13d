/*
 * Turns a form body into a list of named fields. parse picks the reader by media type. The
 * multipart reader walks the body from delimiter to delimiter and has read_part_headers fill in
 * each part's name, filename and type through header_param; the urlencoded one splits at "&" and
 * "=" and decodes. Multipart values are slices of the caller's body, which must outlive the form,
 * while decoded values live in owned_. Malformed multipart input throws FormParseError, so no
 * half-read form is returned.
 */
#include "quorv_ai_agent_vyn/web/http/form_data.hpp"

#include <string.h>

#include <algorithm>

#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

// Boundaries are at most 70 characters; a little slack for senders that
// overstep it, none for one that would make every search expensive.
constexpr std::size_t MAX_BOUNDARY = 200;

char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) noexcept
{
    // The size test must come first, because std::equal reads as many characters of `b` as `a`
    // has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ows(std::string_view s) noexcept
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Where `needle` first occurs in `hay` at or after `from`: a linear search
// whatever the bytes, so a body full of near-delimiters costs no more than
// any other.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) noexcept
{
    // Also keeps an empty view's null data away from memmem.
    if (from > hay.size() || hay.size() - from < needle.size())
        return std::string_view::npos;
    const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    // The offset is counted from the start of `hay`, not from `from`, so callers can use it
    // directly as a position.
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
}

// A filename* value (RFC 5987: charset'language'percent-encoded): the
// decoded bytes; the charset is taken to be UTF-8, the only one forms send.
std::string extended_value(std::string_view v)
{
    // "UTF-8'en'a%20b" gives "a b". With fewer than two quotes the whole value is decoded as it
    // stands.
    const std::size_t first = v.find('\'');
    const std::size_t second = first == std::string_view::npos ? first : v.find('\'', first + 1);
    return percent_decode(second == std::string_view::npos ? v : v.substr(second + 1));
}

// Reads one part's header block (lines without their final CR LF pair) into
// `field`.
void read_part_headers(std::string_view block, FormField& field)
{
    // Remembers that a Content-Disposition was seen, since the loop accepts the lines in any
    // order. If the line is repeated, the last one sets the name and filename.
    bool disposition = false;
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        const std::size_t colon = line.find(':');
        // A line without a colon is refused, and so is one with nothing before it. Folded
        // continuation lines get no special treatment.
        if (colon == std::string_view::npos || colon == 0)
            throw FormParseError("malformed part header line");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
            const std::string_view type = trim_ows(value.substr(0, value.find(';')));
            if (!iequals(type, "form-data"))
                throw FormParseError("part disposition is not form-data");
            // A missing name is an error, but an empty one, name="", is accepted.
            std::optional<std::string> field_name = header_param(value, "name");
            if (!field_name)
                throw FormParseError("part without a name");
            field.name = std::move(*field_name);
            if (std::optional<std::string> ext = header_param(value, "filename*"))
                field.filename = extended_value(*ext);
            else
                field.filename = header_param(value, "filename");
            // filename* has been asked for first and wins over filename. Browsers send filename=""
            // for a file input left empty, so an empty name counts as no file name at all.
            if (field.filename && field.filename->empty())
                field.filename.reset();
            disposition = true;
        } else if (iequals(name, "Content-Type")) {
            field.content_type = std::string(value);
        }
    }
    if (!disposition)
        throw FormParseError("part without a content disposition");
}

} // namespace

// Starts at the first ";", so the main value is never taken for a parameter, and returns the first
// parameter whose name matches in either case. From form-data; name="a;b" it returns a;b, because
// a quoted value may hold semicolons.
std::optional<std::string> header_param(std::string_view header_value, std::string_view name)
{
    std::size_t i = header_value.find(';');
    while (i != std::string_view::npos && i < header_value.size()) {
        ++i; // past ';'
        while (i < header_value.size() && (header_value[i] == ' ' || header_value[i] == '\t'))
            ++i;
        const std::size_t eq = header_value.find_first_of("=;", i);
        // A parameter without "=" is skipped: `i` moves to the next ";", or to npos, which ends
        // the loop.
        if (eq == std::string_view::npos || header_value[eq] == ';') {
            i = eq;
            continue;
        }
        const std::string_view key = trim_ows(header_value.substr(i, eq - i));
        std::string value;
        std::size_t j = eq + 1;
        while (j < header_value.size() && (header_value[j] == ' ' || header_value[j] == '\t'))
            ++j;
        if (j < header_value.size() && header_value[j] == '"') {
            ++j;
            while (j < header_value.size() && header_value[j] != '"') {
                // A backslash stands for the character after it, so "a\"b" yields a"b. As the very
                // last character it is kept as it is. A missing closing quote lets the value run
                // to the end.
                if (header_value[j] == '\\' && j + 1 < header_value.size())
                    ++j;
                value += header_value[j++];
            }
            // Whatever stands between the closing quote and the next ";" is ignored.
            j = header_value.find(';', j);
        } else {
            const std::size_t end = header_value.find(';', j);
            value = std::string(trim_ows(header_value.substr(j, end == std::string_view::npos ? end : end - j)));
            j = end;
        }
        // Compared after the value has been read, because `j` must get past quoted text in any
        // case. In x="; name=1"; name=2 the first name= is part of x's value and must not match.
        if (iequals(key, name))
            return value;
        i = j;
    }
    return std::nullopt;
}

// With repeated names the first field wins. The pointer leads into this form's own list, so it
// must not outlive the form.
const FormField* FormData::find(std::string_view name) const noexcept
{
    for (const FormField& f : fields_)
        if (f.name == name)
            return &f;
    return nullptr;
}

FormData FormData::parse_multipart(std::string_view body, std::string_view boundary)
{
    if (boundary.empty() || boundary.size() > MAX_BOUNDARY)
        throw FormParseError("bad multipart boundary");
    // The line break before "--" belongs to the delimiter, which is why a value does not end with
    // it. dash_boundary is a view into this string and needs it to stay alive.
    const std::string delimiter = "\r\n--" + std::string(boundary);
    const std::string_view dash_boundary = std::string_view(delimiter).substr(2);

    FormData form;
    std::size_t pos = 0;
    // At the very start of the body no line break comes before the boundary. Otherwise everything
    // up to the first full delimiter is a preamble and is skipped.
    if (body.starts_with(dash_boundary)) {
        pos = dash_boundary.size();
    } else {
        const std::size_t first = find_bytes(body, delimiter, 0);
        if (first == std::string_view::npos)
            throw FormParseError("no multipart delimiter");
        pos = first + delimiter.size();
    }
    for (;;) {
        // Just past a delimiter: "--" closes the body (the epilogue is
        // ignored), anything else is a delimiter line ending in CR LF.
        if (body.substr(pos, 2) == "--")
            return form;
        // Blanks after the boundary are allowed. `pos` never passes the end of the body, as it
        // follows text that was found there, so the substr calls cannot throw.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
            ++pos;
        if (body.substr(pos, 2) != "\r\n")
            throw FormParseError(pos >= body.size() ? "no closing delimiter" : "malformed delimiter line");
        pos += 2;
        // Checked after the closing "--", so a form with exactly MAX_FORM_PARTS parts is still
        // accepted and the next part is refused before it is read.
        if (form.fields_.size() == MAX_FORM_PARTS)
            throw FormParseError("too many parts");

        // The header block ends at the first empty line; it may be empty
        // itself only if the part had no fields, which the disposition
        // check refuses below.
        std::size_t content = 0;
        std::string_view headers;
        if (body.substr(pos, 2) == "\r\n") {
            content = pos + 2;
        } else {
            // The extra 4 bytes are for the blank line's CR LF CR LF, so a header block of exactly
            // MAX_PART_HEADER_BYTES still fits. Limiting the search keeps a part without an end to
            // its headers from costing a scan of the whole body. A full window means too large, a
            // shorter one that the body ran out.
            const std::size_t window = std::min(body.size() - pos, MAX_PART_HEADER_BYTES + 4);
            const std::size_t end = find_bytes(body.substr(0, pos + window), "\r\n\r\n", pos);
            if (end == std::string_view::npos)
                throw FormParseError(window == MAX_PART_HEADER_BYTES + 4 ? "part header too large"
                                                                         : "part header not terminated");
            headers = body.substr(pos, end - pos);
            content = end + 4;
        }
        FormField field;
        read_part_headers(headers, field);
        const std::size_t next = find_bytes(body, delimiter, content);
        if (next == std::string_view::npos)
            throw FormParseError("no closing delimiter");
        // The bytes are taken unchanged, line breaks included. With boundary "b", the content hi
        // CR LF --b-- gives "hi", and `pos` lands on the final "--", which ends the loop above.
        field.value = body.substr(content, next - content);
        form.fields_.push_back(std::move(field));
        pos = next + delimiter.size();
    }
}

// Empty pairs are skipped and a missing "=" means an empty value: "a=1&&b" gives a with "1" and b
// with "".
FormData FormData::parse_urlencoded(std::string_view body)
{
    FormData form;
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty())
            continue;
        // Just the first "=" separates, so "a=b=c" has the value "b=c". Splitting comes before
        // decoding, which keeps an encoded %26 or %3D from acting as a separator.
        const std::size_t eq = pair.find('=');
        FormField field;
        field.name = percent_decode(pair.substr(0, eq), PlusSign::Blank);
        // Held through a pointer so that the text keeps its address when owned_ grows. A short
        // string stored directly in the vector would move its characters and leave the field's
        // view dangling.
        auto value = std::make_unique<std::string>(
            eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), PlusSign::Blank));
        field.value = *value;
        form.owned_.push_back(std::move(value));
        form.fields_.push_back(std::move(field));
    }
    return form;
}

// The media type is compared without its parameters and in either case. Any other type, an empty
// one included, gives a form without fields and no error.
FormData FormData::parse(std::string_view content_type, std::string_view body)
{
    const std::string_view media = trim_ows(content_type.substr(0, content_type.find(';')));
    if (iequals(media, "multipart/form-data")) {
        // Taken from the full header value, since `media` has already lost its parameters.
        const std::optional<std::string> boundary = header_param(content_type, "boundary");
        if (!boundary || boundary->empty())
            throw FormParseError("multipart body without a boundary");
        return parse_multipart(body, *boundary);
    }
    if (iequals(media, "application/x-www-form-urlencoded"))
        return parse_urlencoded(body);
    return {};
}

} // namespace quorv_ai_agent_vyn::web
