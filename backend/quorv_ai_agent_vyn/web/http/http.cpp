/*
 * Implements the plain data side of HTTP: lookups in a request, text encoding and decoding, and
 * the factories that build responses. Lookups scan the stored fields on each call and return the
 * first match; nothing is cached. The factories build on one another: json_error goes through json
 * to text, event_stream through streamed, and the longer send_file forms through the shortest, so
 * the content type is settled in with_charset. JSON text takes its format from compact_options. No
 * state is shared between calls.
 */
#include "quorv_ai_agent_vyn/web/http/http.hpp"

#include <array>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::web {

std::string_view method_name(Method method) noexcept
{
    switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
    case Method::Patch: return "PATCH";
    case Method::Other: break;
    }
    return "";
}

// Compares against method_name, so each spelling is written down once. A new method has to be
// added to that switch and to this array, or it parses as Other. The match is exact: "get" gives
// Other.
Method parse_method(std::string_view name) noexcept
{
    static constexpr std::array<Method, 7> known = {Method::Get,     Method::Head,   Method::Post, Method::Put,
                                                     Method::Delete, Method::Options, Method::Patch};
    for (Method m : known) {
        if (method_name(m) == name) return m;
    }
    return Method::Other;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) noexcept
{
    for (const auto& [k, v] : headers) {
        // The view points into the string held by `headers`, so it is good only until that field
        // is changed or destroyed.
        if (boost::beast::iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// Splits the raw text first and decodes afterwards, so an encoded "%26" or "%3D" remains data and
// does not act as a separator. For "a=1&b=x+y" and the name "b", the first pair is passed over and
// the second gives "x y".
std::optional<std::string> Request::query(std::string_view name) const
{
    std::string_view rest = raw_query;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        // Doubled, leading or trailing "&" leave empty pairs, which are no parameters.
        if (pair.empty()) continue;
        // Only the first "=" separates, so "a=b=c" has the value "b=c". A pair without "=" counts
        // as present with an empty value.
        std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // The key is decoded before the comparison too, so "%61=1" is found under "a".
        if (percent_decode(key, PlusSign::Blank) == name) return percent_decode(value, PlusSign::Blank);
    }
    return std::nullopt;
}

// Looks through all Cookie fields in order. In `a=1; b="x y"` the name "b" skips the first pair,
// has its leading blank trimmed and yields x y without the quotes. Unlike query(), it does no
// percent-decoding.
std::optional<std::string> Request::cookie(std::string_view name) const
{
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    for (const auto& [field, value] : headers) {
        if (!boost::beast::iequals(field, "cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t semi = rest.find(';');
            const std::string_view pair = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const std::size_t eq = pair.find('=');
            // A piece without "=" is skipped, not taken as a cookie with an empty value. The field
            // name above ignores case, but the cookie name must match exactly.
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
            std::string_view v = trim(pair.substr(eq + 1));
            // The length check keeps a value that is one lone quote from being taken for an
            // opening and a closing one.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return std::nullopt;
}

// The result points into path_params and lives no longer than the request. A parameter that
// matched empty text looks the same as one the route does not have.
std::string_view Request::path_param(std::string_view name) const noexcept
{
    for (const auto& [k, v] : path_params) {
        if (k == name) return v;
    }
    return {};
}

namespace {

// The one place that sets the JSON format, so whole bodies and bodies appended piece by piece
// cannot drift apart.
common::DumpOptions compact_options(NonFinite non_finite)
{
    return {.ensure_ascii = false,
            .item_separator = ",",
            .key_separator = ":",
            .allow_nan = non_finite == NonFinite::Write};
}

} // namespace

std::string json_body(const boost::json::value& value, NonFinite non_finite)
{
    return common::dumps(value, compact_options(non_finite));
}

// Has no choice of NonFinite: NaN and the infinities are written here, and only json_body can
// refuse them.
void append_json_body(std::string& out, const boost::json::value& value)
{
    common::dump_to(out, value, compact_options(NonFinite::Write));
}

// Takes the object directly, because passing it as a json::value would first copy it into one.
void append_json_body(std::string& out, const boost::json::object& object)
{
    common::dump_to(out, object, compact_options(NonFinite::Write));
}

// Makes a single pass and never looks at its own output again, so "%2525" becomes "%25" and "%2B"
// yields a plus sign even with PlusSign::Blank. The result is raw bytes: it may hold a zero byte
// or text that is not valid UTF-8.
std::string percent_decode(std::string_view s, PlusSign plus)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    // Decoding never lengthens the text, so this one allocation is enough.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus == PlusSign::Blank) {
            out += ' ';
            continue;
        }
        // Two more characters must follow the "%". In "%4" the check fails and both characters are
        // copied as they are.
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]);
            int lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%C3" this is 12 * 16 + 3 = 195. The index then skips the two digits, and
                // the loop's own step passes the "%".
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string with_charset(std::string_view media_type)
{
    std::string out(media_type);
    // The prefix test is case-sensitive and "charset" is searched for anywhere in the type.
    // "text/html" gains the suffix, while "application/json" stays as it is.
    if (out.rfind("text/", 0) == 0 && out.find("charset") == std::string::npos) out += "; charset=utf-8";
    return out;
}

Response Response::text(std::string body, int status, std::string_view media_type)
{
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", with_charset(media_type));
    return r;
}

Response Response::json(const boost::json::value& value, int status)
{
    return text(json_body(value), status, "application/json");
}

// The message becomes a JSON string value, so quotes and control characters in it are escaped by
// the encoder.
Response Response::json_error(std::string_view message, int status)
{
    boost::json::object o;
    o["error"] = message;
    return json(o, status);
}

Response Response::event_stream(StreamBody producer)
{
    // Goes through streamed(), so the type is sent as "text/event-stream; charset=utf-8".
    Response r = streamed(std::move(producer), "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    // Tells nginx, when it stands in front as a proxy, not to buffer the stream, which would hold
    // events back.
    r.headers.emplace_back("X-Accel-Buffering", "no");
    return r;
}

Response Response::streamed(StreamBody producer, std::string_view media_type)
{
    Response r;
    r.stream = std::move(producer);
    r.headers.emplace_back("Content-Type", with_charset(media_type));
    return r;
}

Response Response::send_file(std::filesystem::path path, std::string_view media_type)
{
    Response r;
    r.file = std::move(path);
    r.headers.emplace_back("Content-Type", with_charset(media_type));
    return r;
}

Response Response::send_file(common::UniqueFd fd, std::filesystem::path path, std::string_view media_type)
{
    Response r = send_file(std::move(path), media_type);
    // Held through a shared pointer so that copies of the response share one descriptor, which is
    // released with the last of them.
    r.file_descriptor = std::make_shared<const common::UniqueFd>(std::move(fd));
    return r;
}

Response Response::send_file(std::filesystem::path path, std::string_view media_type, std::string etag)
{
    Response r = send_file(std::move(path), media_type);
    r.file_etag = std::move(etag);
    return r;
}

// The location goes into the header as given, with no encoding applied.
Response Response::redirect(std::string location, int status)
{
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Response Response::empty(int status)
{
    Response r;
    r.status = status;
    return r;
}

// Appends without replacing, and find_header returns the first match, so adding a second
// Content-Type does not change the one a factory has set. Returning the response allows calls to
// be chained.
Response& Response::add_header(std::string name, std::string value)
{
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The detail text is kept by the base class and read back through what().
HttpError::HttpError(int status, std::string detail) : std::runtime_error(std::move(detail)), status_(status) {}

std::string_view reason_phrase(int status) noexcept
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

} // namespace quorv_ai_agent_vyn::web
