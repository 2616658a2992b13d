// The HTML tokenizer of the web tools and the decoding of character
// references. Both are single forward passes over the input.
#include <algorithm>
#include <cstring>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/html_entities.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/html_to_text.hpp"

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

namespace {

// Counted in code points, not bytes, and without the closing ";", which decode_one takes on top of
// this limit.
constexpr std::size_t MAX_ENTITY_NAME_CP = 32;

// Finds a name by binary search, so HTML_ENTITIES must stay sorted by name in byte order; an entry
// out of place could be missed. Names are passed without the "&" but with the ";" if one was
// written, so "amp" and "amp;" are different keys. The result points into the table, or is null
// for an unknown name.
const char* find_entity(std::string_view name)
{
    const HtmlEntity* begin = HTML_ENTITIES;
    const HtmlEntity* end = HTML_ENTITIES + HTML_ENTITY_COUNT;
    const HtmlEntity* it = std::lower_bound(begin, end, name, [](const HtmlEntity& e, std::string_view n) {
        return std::string_view(e.name) < n;
    });
    // lower_bound gives the first entry not less than the name, which may be another name or the
    // end of the table, hence both tests.
    return it != end && std::string_view(it->name) == name ? it->value : nullptr;
}

// True for UTF-8 bytes of the form 10xxxxxx. Leaving them out of a count yields one per code
// point.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Appends the text for a numeric reference. The order matters: a code in the replacement table
// gets its replacement before any later rule can drop it. Surrogates and values past U+10FFFF
// become U+FFFD, codes in the invalid list add nothing, and the rest is written as UTF-8.
void append_numeric(std::string& out, char32_t code)
{
    for (std::size_t i = 0; i < HTML_INVALID_CHARREF_COUNT; ++i) {
        if (HTML_INVALID_CHARREFS[i].code == code) {
            out += HTML_INVALID_CHARREFS[i].value;
            return;
        }
    }
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        out += "\xEF\xBF\xBD";
        return;
    }
    // Needs HTML_INVALID_CODEPOINTS in ascending order, whereas the loop above takes its table in
    // any order.
    if (std::binary_search(HTML_INVALID_CODEPOINTS, HTML_INVALID_CODEPOINTS + HTML_INVALID_CODEPOINT_COUNT, code))
        return;
    common::append_utf8(out, code);
}

// Decodes the reference that starts at s[i] == '&'; returns the index
// after what it consumed (i + 1 when nothing forms a reference).
std::size_t decode_one(std::string_view s, std::size_t i, std::string& out)
{
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
        std::size_t k = j + 1;
        // The "x" is a hex marker only if a hex digit follows. In "&#x;" it stays unconsumed, the
        // digit loop finds nothing and just "&" is written; html_unescape then copies "#x;" as
        // plain text.
        const bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X') && k + 1 < s.size() && is_hex_digit(s[k + 1]);
        if (hex)
            ++k;
        const std::size_t digits = k;
        char32_t code = 0;
        // "&#x41;" runs through 0, 4 and 4 * 16 + 1 = 65, the letter "A". The largest value a step
        // can produce is 0x10FFFF * 16 + 15 = 0x10FFFFF, so 32 bits cannot overflow before the
        // saturation takes hold.
        while (k < s.size() && (hex ? is_hex_digit(s[k]) : (s[k] >= '0' && s[k] <= '9'))) {
            const int d = hex ? common::hex_digit_value(s[k]) : s[k] - '0';
            // Saturates: every value past U+10FFFF decodes alike.
            code = code > 0x10FFFF ? code : code * (hex ? 16 : 10) + static_cast<char32_t>(d);
            ++k;
        }
        if (k == digits) {
            out += '&';
            return i + 1;
        }
        // The ";" is optional after digits, and no other terminator is consumed.
        if (k < s.size() && s[k] == ';')
            ++k;
        append_numeric(out, code);
        return k;
    }
    // A name: up to 32 characters other than \t \n \f space < & # ;
    std::size_t k = j;
    std::size_t cps = 0;
    while (k < s.size()) {
        const char c = s[k];
        if (!is_continuation(c)) {
            if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';')
                break;
            if (cps == MAX_ENTITY_NAME_CP)
                break;
            ++cps;
        }
        ++k;
    }
    // Also reached when only stray continuation bytes follow the "&". Returning i + 1 leaves them
    // for the caller to copy.
    if (cps == 0) {
        out += '&';
        return i + 1;
    }
    if (k < s.size() && s[k] == ';')
        ++k;
    const std::string_view name = s.substr(j, k - j);
    if (const char* value = find_entity(name)) {
        out += value;
        return k;
    }
    // The longest known start of at least two characters (the legacy names
    // that need no ";"), then the rest as written. Names are ASCII.
    std::size_t ascii = 0;
    while (ascii < name.size() && static_cast<unsigned char>(name[ascii]) < 0x80)
        ++ascii;
    // Prefixes s[:x] for x from len(s) - 1 (in code points) down to 2.
    const std::size_t name_cps = cps + (name.ends_with(';') ? 1 : 0);
    // With "&notit;" the name is "notit;", so x starts at 5 and tries "notit", "noti" and "not";
    // if "not" is in the table, its value is followed by "it;". The full name was tried above,
    // hence the - 1, which cannot wrap because cps is at least 1. Capping x at the ASCII start
    // makes it valid as both a byte and a code point count.
    for (std::size_t x = std::min(ascii, name_cps - 1); x >= 2; --x) {
        if (const char* value = find_entity(name.substr(0, x))) {
            out += value;
            out.append(name.substr(x));
            return k;
        }
    }
    // An unknown name is copied whole. The scan stopped before any further "&", so no later
    // reference is skipped with it.
    out += '&';
    out.append(name);
    return k;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII only: setting bit 0x20 folds the case of letters, and the letter test rejects other bytes
// that would become equal through that bit. Names with digits or "-" therefore never match.
bool equals_ci(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20) || !is_ascii_letter(a[i]))
            return false;
    return true;
}

// Walks the input once and reports text and tags to the event sink in document order,
// synchronously from run(). The helpers take and return indexes into s_, each return value being
// where scanning resumes. Only markup_at uses its own starting index to say "not markup". Tag
// names are handed over as written, as views into the input.
class Tokenizer {
public:
    Tokenizer(std::string_view s, HtmlEvents& events) : s_(s), events_(events) {}

    void run()
    {
        // text_start marks the oldest text not yet reported, i where the search goes on. They part
        // when a "<" turns out to be text: in "a < b<p>" the first "<" moves only i, so "a < b"
        // arrives as one event.
        std::size_t text_start = 0;
        std::size_t i = 0;
        const std::size_t n = s_.size();
        while (i < n) {
            const void* hit = std::memchr(s_.data() + i, '<', n - i);
            if (hit == nullptr)
                break;
            const std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
            const std::size_t after = markup_at(lt, text_start);
            if (after == lt) {
                i = lt + 1; // a "<" that opens nothing is text
                continue;
            }
            i = after;
            text_start = after;
        }
        flush_text(text_start, n);
    }

private:
    // Reports a run of text with its references decoded; an empty run produces no event. The
    // decoded string is a temporary that ends with the call.
    void flush_text(std::size_t from, std::size_t to)
    {
        if (to > from)
            events_.data(html_unescape(s_.substr(from, to - from)));
    }

    // Markup at s_[lt] == '<': handles it (flushing the text before it) and
    // returns the index after it, or lt when it is no markup.
    std::size_t markup_at(std::size_t lt, std::size_t text_start)
    {
        const std::size_t n = s_.size();
        if (lt + 1 >= n)
            return lt;
        const char c = s_[lt + 1];
        if (is_ascii_letter(c)) {
            flush_text(text_start, lt);
            return start_tag(lt + 1);
        }
        if (c == '/') {
            // A "</" at the very end of the input stays text, so this must return before anything
            // is flushed; otherwise run() would report the same text twice.
            if (lt + 2 >= n)
                return lt;
            flush_text(text_start, lt);
            if (is_ascii_letter(s_[lt + 2]))
                return end_tag(lt + 2);
            return skip_past('>', lt + 2); // "</>" or a bogus comment
        }
        if (c == '!') {
            flush_text(text_start, lt);
            if (s_.substr(lt).starts_with("<!--")) {
                const std::size_t body = lt + 4;
                // "<!-->" and "<!--->" are complete, empty comments. They need their own tests
                // because the searches below start after the opening dashes and would run on to a
                // later "-->".
                if (s_.substr(body).starts_with(">"))
                    return body + 1;
                if (s_.substr(body).starts_with("->"))
                    return body + 2;
                const std::size_t close = s_.find("-->", body);
                const std::size_t bang = s_.find("--!>", body);
                if (close == std::string_view::npos && bang == std::string_view::npos)
                    return n;
                // npos is the largest index, so the comparison also picks the right end when only
                // one was found. The ends are 3 and 4 characters long. With neither, the comment
                // takes the rest of the input.
                return close < bang ? close + 3 : bang + 4;
            }
            // CDATA content is dropped, not reported as text, and may contain ">" because only
            // "]]>" ends it.
            if (s_.substr(lt).starts_with("<![CDATA[")) {
                const std::size_t close = s_.find("]]>", lt + 9);
                return close == std::string_view::npos ? n : close + 3;
            }
            return skip_past('>', lt + 2);
        }
        if (c == '?') {
            flush_text(text_start, lt);
            return skip_past('>', lt + 2);
        }
        return lt;
    }

    std::size_t skip_past(char c, std::size_t from) const
    {
        const std::size_t at = s_.find(c, from);
        return at == std::string_view::npos ? s_.size() : at + 1;
    }

    std::size_t name_end(std::size_t p) const
    {
        while (p < s_.size() && !is_html_space(s_[p]) && s_[p] != '/' && s_[p] != '>')
            ++p;
        return p;
    }

    // Reads attributes from p to the tag's ">", filling `attrs` (when given).
    // Returns the index after ">", or npos when the input ends first.
    std::size_t attributes(std::size_t p, std::vector<HtmlAttribute>* attrs, bool& self_closing)
    {
        const std::size_t n = s_.size();
        self_closing = false;
        for (;;) {
            // A "/" not directly followed by ">" merely separates attributes.
            while (p < n && (is_html_space(s_[p]) || s_[p] == '/')) {
                if (s_[p] == '/' && p + 1 < n && s_[p + 1] == '>') {
                    self_closing = true;
                    return p + 2;
                }
                ++p;
            }
            if (p >= n)
                return std::string_view::npos;
            if (s_[p] == '>')
                return p + 1;
            // The name: its first character may be "=".
            const std::size_t name_start = p;
            ++p;
            while (p < n && !is_html_space(s_[p]) && s_[p] != '/' && s_[p] != '>' && s_[p] != '=')
                ++p;
            HtmlAttribute attr;
            if (attrs != nullptr)
                attr.name = std::string(s_.substr(name_start, p - name_start));
            // q looks ahead over spaces for "=". Without one, p stays at the end of the name and
            // the next round skips the spaces, so "a b" gives two attributes.
            std::size_t q = p;
            while (q < n && is_html_space(s_[q]))
                ++q;
            if (q < n && s_[q] == '=') {
                ++q;
                while (q < n && is_html_space(s_[q]))
                    ++q;
                if (q >= n)
                    return std::string_view::npos;
                std::size_t value_start;
                std::size_t value_end;
                if (s_[q] == '"' || s_[q] == '\'') {
                    // Within quotes a ">" does not end the tag. A missing closing quote makes the
                    // whole tag count as cut off.
                    const std::size_t close = s_.find(s_[q], q + 1);
                    if (close == std::string_view::npos)
                        return std::string_view::npos;
                    value_start = q + 1;
                    value_end = close;
                    p = close + 1;
                } else {
                    value_start = q;
                    // A "/" belongs to an unquoted value: "<a href=x/>" gives the value "x/" and
                    // is not self-closing.
                    while (q < n && !is_html_space(s_[q]) && s_[q] != '>')
                        ++q;
                    value_end = q;
                    p = q;
                }
                if (attrs != nullptr) {
                    attr.value = html_unescape(s_.substr(value_start, value_end - value_start));
                    // Set only after an "=", which tells a="" apart from a bare a.
                    attr.has_value = true;
                }
            }
            if (attrs != nullptr)
                attrs->push_back(std::move(attr));
        }
    }

    std::size_t start_tag(std::size_t p)
    {
        const std::size_t end = name_end(p);
        const std::string_view name = s_.substr(p, end - p);
        std::vector<HtmlAttribute> attrs;
        bool self_closing = false;
        // All attributes are read before the first event, so a tag cut off by the end of the input
        // reports nothing.
        const std::size_t after = attributes(end, &attrs, self_closing);
        if (after == std::string_view::npos)
            return s_.size(); // cut off by the end of the input: no tag
        events_.start_tag(name, attrs);
        // Reported as a start and an end. Returning here also keeps "<script/>" from taking the
        // text after it as script content.
        if (self_closing) {
            events_.end_tag(name);
            return after;
        }
        if (equals_ci(name, "script") || equals_ci(name, "style"))
            return raw_text(after, name);
        return after;
    }

    std::size_t end_tag(std::size_t p)
    {
        const std::size_t end = name_end(p);
        const std::string_view name = s_.substr(p, end - p);
        bool self_closing = false;
        // Attributes on an end tag are parsed but not kept, so that a quoted ">" does not end the
        // tag early.
        const std::size_t after = attributes(end, nullptr, self_closing);
        if (after == std::string_view::npos)
            return s_.size();
        events_.end_tag(name);
        return after;
    }

    // The content of a script or style element, up to its end tag.
    std::size_t raw_text(std::size_t from, std::string_view name)
    {
        const std::size_t n = s_.size();
        std::size_t p = from;
        for (;;) {
            const std::size_t close = s_.find("</", p);
            if (close == std::string_view::npos) {
                // Raw text goes out without decoding references. An element that is never closed
                // reports its content but no end tag.
                if (n > from)
                    events_.data(s_.substr(from, n - from));
                return n;
            }
            const std::size_t name_at = close + 2;
            const std::size_t after_name = name_at + name.size();
            // The name must be followed by a space, "/", ">" or the end of the input, so
            // "</scripts>" does not close a script. Testing for the end first keeps s_[after_name]
            // in range.
            if (after_name <= n && equals_ci(s_.substr(name_at, name.size()), name) &&
                (after_name == n || is_html_space(s_[after_name]) || s_[after_name] == '/' || s_[after_name] == '>')) {
                if (close > from)
                    events_.data(s_.substr(from, close - from));
                return end_tag(name_at);
            }
            p = close + 2;
        }
    }

    std::string_view s_;
    HtmlEvents& events_;
};

} // namespace

std::string html_unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        // decode_one returns at least amp + 1, so the loop always advances. Its output is not
        // scanned again: "&amp;lt;" becomes "&lt;", not "<".
        i = decode_one(text, amp, out);
    }
    return out;
}

void tokenize_html(std::string_view html, HtmlEvents& events) { Tokenizer(html, events).run(); }

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
