// URL splitting, reference resolution and the request form of URLs.
#include "quorv_ai_agent_vyn/mcp_os/web/url_form.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstdlib>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 3986 section 5.2.4, in one pass over the input: each step moves the
// input's first segment to the output or drops the output's last one.
std::string remove_dot_segments(std::string_view in)
{
    // For "/a/b/../c" the output grows to "/a/b"; then "/../c" cuts it back to "/a" and leaves
    // "/c" as input, giving "/a/c".
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Removes only "/.", since the second "/" begins the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            const auto cut = out.rfind('/');
            // A ".." with nothing left to drop leaves the output empty, so a path cannot climb
            // above its root.
            out.resize(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 so that a leading "/" stays with its segment. At least one
            // character is moved, which guarantees progress.
            const std::size_t next = in.find('/', 1);
            const std::size_t n = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return out;
}

// Removes these characters anywhere in the text, not just at its ends.
std::string without_tabs_and_breaks(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    return out;
}

std::string_view skip_leading_controls(std::string_view s)
{
    std::size_t i = 0;
    // Covers the space and all control characters below it. The cast matters where char is signed:
    // bytes of non-ASCII text would be negative and be skipped too.
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20)
        ++i;
    return s.substr(i);
}

bool valid_ipv6_text(std::string_view text)
{
    std::string addr(text);
    // A zone such as "%eth0" is cut off before the check, as inet_pton is given the bare address;
    // an empty zone is refused. The copy also supplies the terminating NUL that inet_pton needs.
    if (const auto pct = addr.find('%'); pct != std::string::npos) {
        if (pct + 1 == addr.size())
            return false;
        addr.resize(pct);
    }
    in6_addr out{};
    return ::inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

// Expects text that starts with "v", which check_brackets has tested. For "v1.x" i stops at 2 on
// the ".", and one more character follows, so it passes.
bool valid_ipvfuture(std::string_view text)
{
    // v HEXDIG+ "." then at least one more character.
    std::size_t i = 1;
    while (i < text.size() && is_hex(text[i]))
        ++i;
    return i > 1 && i < text.size() && text[i] == '.' && i + 1 < text.size();
}

// Throws UrlJoinError if the authority has only one kind of bracket, or if the text after the
// first "[" is neither an IPv6 address nor the "v" form. An authority without brackets passes
// unchecked.
void check_brackets(const UriParts& parts)
{
    if (!parts.has_authority)
        return;
    const std::string& netloc = parts.authority;
    const bool open = netloc.find('[') != std::string::npos;
    const bool close = netloc.find(']') != std::string::npos;
    if (open != close)
        throw UrlJoinError("Invalid IPv6 URL");
    if (!open)
        return;
    std::string_view inside = std::string_view(netloc).substr(netloc.find('[') + 1);
    inside = inside.substr(0, inside.find(']'));
    if (inside.starts_with('v')) {
        if (!valid_ipvfuture(inside))
            throw UrlJoinError("IPvFuture address is invalid");
    } else if (!valid_ipv6_text(inside)) {
        throw UrlJoinError(common::py_repr(inside) + " does not appear to be an IPv4 or IPv6 address");
    }
}

// Appends `s` with every byte outside `allowed` percent-encoded; a "%"
// followed by two hex digits is an escape and stays.
void append_encoded(std::string& out, std::string_view s, std::string_view extra_allowed)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    static constexpr std::string_view SUB_DELIMS = "!$&'()*+,;=";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool unreserved = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
        // Keeping existing escapes avoids encoding them twice: "%20" stays, while the "%" of "%zz"
        // becomes "%25".
        const bool escape = c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
        if (unreserved || escape || SUB_DELIMS.find(c) != std::string_view::npos ||
            extra_allowed.find(c) != std::string_view::npos) {
            out += c;
        } else {
            // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7F as
            // well. A space, 0x20, becomes "%20", and a multi-byte character gets one escape per
            // byte.
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 15];
        }
    }
}

// Converts a UTF-8 host to its ASCII form. A host that is already ASCII, or that libidn2 refuses
// under both settings, is returned unchanged, so the result is not guaranteed to be ASCII.
std::string idna_host(const std::string& host)
{
    bool ascii = true;
    for (char c : host)
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
    if (ascii)
        return host;
    // Nontransitional processing comes first; the transitional rules are used only if it fails.
    // The two can map a character such as "ß" differently, so swapping them could change the host.
    for (int flags : {IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, IDN2_NFC_INPUT | IDN2_TRANSITIONAL}) {
        char* out = nullptr;
        if (idn2_to_ascii_8z(host.c_str(), &out, flags) == IDN2_OK && out != nullptr) {
            std::string ascii_form(out);
            // libidn2 allocates the result, so it is copied and then released with the library's
            // own function.
            idn2_free(out);
            return ascii_form;
        }
        idn2_free(out);
    }
    return host;
}

} // namespace

// Puts the parts back together. The has_ flags, not empty strings, decide on the separators, so a
// bare trailing "?" or "#" survives. A scheme keeps its written spelling if one was stored.
std::string UriParts::text() const
{
    std::string out;
    if (!scheme.empty())
        out += (written_scheme.empty() ? scheme : written_scheme) + ":";
    if (has_authority)
        out += "//" + authority;
    out += path;
    if (has_query)
        out += "?" + query;
    if (has_fragment)
        out += "#" + fragment;
    return out;
}

// Splits without validating and never rejects input. Each step takes its part off ref, so the
// order counts, and what remains is the path.
UriParts split_uri(std::string_view ref)
{
    UriParts parts;
    if (!ref.empty() && is_alpha(ref[0])) {
        for (std::size_t i = 1; i < ref.size(); ++i) {
            const char c = ref[i];
            if (c == ':') {
                parts.scheme.reserve(i);
                for (char s : ref.substr(0, i))
                    parts.scheme += ascii_lower(s);
                // The original spelling is stored only if it differs: "HTTP:" gives "http" and
                // "HTTP", while "http:" leaves written_scheme empty.
                if (parts.scheme != ref.substr(0, i))
                    parts.written_scheme = std::string(ref.substr(0, i));
                ref.remove_prefix(i + 1);
                break;
            }
            // A character not allowed in a scheme ends the search, so "a/b:c" is all path.
            // "host:80", however, has the scheme "host" and the path "80".
            if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'))
                break;
        }
    }
    if (ref.starts_with("//")) {
        ref.remove_prefix(2);
        const std::size_t end = ref.find_first_of("/?#");
        parts.has_authority = true;
        parts.authority = std::string(ref.substr(0, end));
        ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
    }
    // The fragment goes before the query because it may contain "?": "p#a?b" has the fragment
    // "a?b" and no query.
    const std::size_t hash = ref.find('#');
    if (hash != std::string_view::npos) {
        parts.has_fragment = true;
        parts.fragment = std::string(ref.substr(hash + 1));
        ref = ref.substr(0, hash);
    }
    const std::size_t question = ref.find('?');
    if (question != std::string_view::npos) {
        parts.has_query = true;
        parts.query = std::string(ref.substr(question + 1));
        ref = ref.substr(0, question);
    }
    parts.path = std::string(ref);
    return parts;
}

// Returns the lower-cased host without user info, port or brackets; an unclosed "[" gives an empty
// string. Brackets are looked for before the colon, because an IPv6 address has colons of its own:
// "[::1]:80" gives "::1".
std::string authority_host(std::string_view authority)
{
    const std::size_t at = authority.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host;
    if (const std::size_t open = hostport.find('['); open != std::string_view::npos) {
        const std::string_view rest = hostport.substr(open + 1);
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return {};
        host = rest.substr(0, close);
    } else {
        host = hostport.substr(0, hostport.find(':'));
    }
    return common::lower(host);
}

std::string url_join(std::string_view base_text, std::string_view ref_text)
{
    // If either side is empty the other is returned exactly as given, without cleaning, bracket
    // checks or dot removal.
    if (base_text.empty())
        return std::string(ref_text);
    if (ref_text.empty())
        return std::string(base_text);
    const UriParts base = split_uri(without_tabs_and_breaks(skip_leading_controls(base_text)));
    const UriParts ref = split_uri(without_tabs_and_breaks(skip_leading_controls(ref_text)));
    check_brackets(base);
    check_brackets(ref);

    UriParts target;
    if (!ref.scheme.empty()) {
        target = ref;
        target.path = remove_dot_segments(ref.path);
    } else {
        if (ref.has_authority) {
            target = ref;
            target.path = remove_dot_segments(ref.path);
        } else {
            target.has_authority = base.has_authority;
            target.authority = base.authority;
            if (ref.path.empty()) {
                // A reference without a path keeps the base path as it is. "?y" replaces the
                // query, while "#f" alone keeps the base's.
                target.path = base.path;
                target.has_query = ref.has_query || base.has_query;
                target.query = ref.has_query ? ref.query : base.query;
            } else {
                if (ref.path.starts_with('/')) {
                    target.path = remove_dot_segments(ref.path);
                } else {
                    std::string merged;
                    if (base.has_authority && base.path.empty()) {
                        merged = "/" + ref.path;
                    } else {
                        // Everything after the base's last "/" is replaced: base path "/a/b" with
                        // "../c" merges to "/a/../c", which reduces to "/c".
                        const std::size_t slash = base.path.rfind('/');
                        merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
                    }
                    target.path = remove_dot_segments(merged);
                }
                target.has_query = ref.has_query;
                target.query = ref.query;
            }
        }
        // An inherited scheme appears in lower case, whereas a reference with its own scheme keeps
        // its spelling.
        target.scheme = base.scheme;
        target.written_scheme.clear();
    }
    // The fragment comes from the reference alone; the base's is dropped.
    target.has_fragment = ref.has_fragment;
    target.fragment = ref.fragment;
    return target.text();
}

std::string request_form(std::string_view url)
{
    UriParts parts = split_uri(url);
    if (parts.has_authority) {
        const std::string& a = parts.authority;
        const std::size_t at = a.rfind('@');
        const std::size_t host_start = at == std::string::npos ? 0 : at + 1;
        // A bracketed host is an address literal and skips the IDNA step.
        if (a.find('[', host_start) == std::string::npos) {
            const std::size_t colon = a.find(':', host_start);
            const std::size_t host_end = colon == std::string::npos ? a.size() : colon;
            const std::string host = a.substr(host_start, host_end - host_start);
            const std::string ascii = idna_host(host);
            if (ascii != host)
                parts.authority = a.substr(0, host_start) + ascii + a.substr(host_end);
        }
    }
    std::string out;
    out.reserve(url.size() + 16);
    // Unlike text(), this writes the lower-case scheme.
    if (!parts.scheme.empty())
        out += parts.scheme + ":";
    if (parts.has_authority)
        out += "//" + parts.authority;
    // "?" is not in the path's extra set but is allowed in the query and fragment, where it no
    // longer separates anything.
    append_encoded(out, parts.path, ":@/");
    if (parts.has_query) {
        out += '?';
        append_encoded(out, parts.query, ":@/?");
    }
    if (parts.has_fragment) {
        out += '#';
        append_encoded(out, parts.fragment, ":@/?");
    }
    return out;
}

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
