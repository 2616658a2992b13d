/*
 * Text is converted between UTF-8 and other character sets by an iconv descriptor that lives only
 * for the one call. Encoding names are first normalised and looked up in a constant table, and a
 * name that is not there throws before any conversion starts; decode_charset_replace instead hands
 * its name straight to iconv. The strict paths stop at the first sequence iconv refuses and turn
 * the byte offset into the CodecError message, while the replacing path writes U+FFFD and goes on.
 * Calls share no mutable state.
 */
#include "quorv_ai_agent_vyn/common/text/encodings.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

// Accepted spellings (normalised) and the iconv name of each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> ENCODINGS = {{
    {"utf_8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"u8", "UTF-8"},
    {"ascii", "ASCII"},
    {"us_ascii", "ASCII"},
    {"latin_1", "ISO-8859-1"},
    {"latin1", "ISO-8859-1"},
    {"iso_8859_1", "ISO-8859-1"},
    {"iso8859_1", "ISO-8859-1"},
    {"l1", "ISO-8859-1"},
    {"iso_8859_15", "ISO-8859-15"},
    {"iso8859_15", "ISO-8859-15"},
    {"latin9", "ISO-8859-15"},
    {"cp1252", "CP1252"},
    {"windows_1252", "CP1252"},
    {"utf_16_le", "UTF-16LE"},
    {"utf_16_be", "UTF-16BE"},
    {"shift_jis", "SHIFT_JIS"},
    {"euc_jp", "EUC-JP"},
    {"gbk", "GBK"},
    {"big5", "BIG5"},
    {"koi8_r", "KOI8-R"},
    {"cp437", "CP437"},
    {"cp850", "CP850"},
}};

// Brings a name to the form of the table keys: " UTF8 " becomes "utf8" and "ISO-8859-1" becomes
// "iso_8859_1". A new table key has to be in this form too, or no lookup can reach it.
std::string normalised(std::string_view name)
{
    std::string key = lower(strip_view(name));
    for (char& c : key) {
        if (c == '-' || c == ' ')
            c = '_';
    }
    return key;
}

// The returned view points into the string literals of ENCODINGS, so it stays valid after `key` is
// gone. The error carries the name as the caller wrote it, not the normalised key.
std::string_view iconv_name(std::string_view name)
{
    const std::string key = normalised(name);
    for (const auto& [spelling, target] : ENCODINGS) {
        if (spelling == key)
            return target;
    }
    throw UnknownEncodingError("unknown encoding: " + std::string(name));
}

// Owns one iconv descriptor. Copying is deleted because two copies would close the same descriptor
// twice.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(::iconv_open(to, from))
    {
        // iconv_open reports failure as -1 cast to iconv_t. Throwing here means the destructor
        // does not run, so iconv_close never gets that value. The message names the side that is
        // not UTF-8.
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw UnknownEncodingError(std::string("unknown encoding: ") + (std::string_view(to) == "UTF-8" ? from : to));
    }
    ~Converter() { ::iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts all of `in`; on a byte sequence it cannot take, returns the
    // offset in `in` where conversion stopped.
    std::size_t convert(std::string_view in, std::string& out)
    {
        out.clear();
        // Only a first guess at the size, since E2BIG makes the buffer grow. The extra 16 keeps it
        // from being empty for empty input, so that doubling it always gains room.
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        std::size_t done = 0;
        for (;;) {
            // Worked out anew on each pass, because the resize below can move the buffer; `done`
            // is the offset that survives it.
            char* dst = out.data() + done;
            std::size_t dst_left = out.size() - done;
            const std::size_t rc = ::iconv(cd_, src_left > 0 ? &src : nullptr, &src_left, &dst, &dst_left);
            done = out.size() - dst_left;
            if (rc != static_cast<std::size_t>(-1) && src_left == 0) {
                out.resize(done);
                return std::string_view::npos;
            }
            // iconv has already moved `src` and `src_left` past what it converted, so the next
            // pass resumes there and repeats nothing.
            if (rc == static_cast<std::size_t>(-1) && errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            out.resize(done);
            // iconv leaves `src` at the start of the sequence it refused, so the bytes consumed so
            // far are the offset of that sequence. A sequence cut off by the end of the input is
            // reported the same way.
            return in.size() - src_left;
        }
    }

    // Converts all of `in`, each byte sequence it cannot take replaced by
    // U+FFFD and skipped one byte at a time.
    std::string convert_replacing(std::string_view in)
    {
        std::string out(in.size() * 2 + 16, '\0');
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        std::size_t done = 0;
        for (;;) {
            if (out.size() - done < 16)
                out.resize(out.size() * 2);
            char* dst = out.data() + done;
            std::size_t dst_left = out.size() - done;
            const std::size_t rc = ::iconv(cd_, src_left > 0 ? &src : nullptr, &src_left, &dst, &dst_left);
            done = out.size() - dst_left;
            if (rc != static_cast<std::size_t>(-1) && src_left == 0)
                break;
            if (rc == static_cast<std::size_t>(-1) && errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ, or EINVAL for a sequence cut off by the end.
            if (out.size() - done < 3)
                out.resize(out.size() * 2);
            out.replace(done, 3, "\xEF\xBF\xBD");
            done += 3;
            // Only one byte is skipped, so a longer bad sequence can give several U+FFFD: two 0xFF
            // bytes read as ASCII give two. The iconv call with null arguments then puts the
            // descriptor back in its initial state before the next byte is tried.
            ++src;
            --src_left;
            ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            if (src_left == 0)
                break;
        }
        out.resize(done);
        return out;
    }

private:
    iconv_t cd_;
};

// Keeps the caller's spelling for messages, so they say 'latin-1' and not the iconv name.
std::string display_name(std::string_view encoding)
{
    return std::string(strip_view(encoding));
}

} // namespace

bool is_known_encoding(std::string_view name)
{
    try {
        (void)iconv_name(name);
        return true;
    } catch (const UnknownEncodingError&) {
        return false;
    }
}

std::string encode_text(std::string_view text, std::string_view encoding)
{
    const std::string_view target = iconv_name(encoding);
    // No conversion runs for UTF-8 and the bytes come back unchanged, so CodecError can arise only
    // for the other encodings.
    if (target == "UTF-8")
        return std::string(text);
    Converter converter(std::string(target).c_str(), "UTF-8");
    std::string out;
    const std::size_t stop = converter.convert(text, out);
    if (stop == std::string_view::npos)
        return out;
    char code[16];
    const std::string rest(text.substr(stop));
    const std::size_t len = cp_prefix_bytes(rest, 1);
    char32_t cp = 0;
    {
        // The code point that stopped the conversion, for the message.
        const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
        if (len == 1)
            cp = b[0];
        else if (len == 2)
            cp = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu);
        else if (len == 3)
            cp = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
        else if (len == 4)
            cp = ((b[0] & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) | ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu);
    }
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
    // The position counts code points, not bytes: a euro sign after one "é" stops at byte 2 but is
    // reported at position 1.
    throw CodecError("'" + display_name(encoding) + "' codec can't encode character " + code + " in position " +
                     std::to_string(cp_len(text.substr(0, stop))));
}

std::string decode_text(std::string_view bytes, std::string_view encoding)
{
    const std::string_view source = iconv_name(encoding);
    std::string out;
    std::size_t stop = std::string_view::npos;
    if (source == "UTF-8") {
        // is_valid_utf8 alone decides whether the bytes are accepted; iconv runs afterwards only
        // to find the offset.
        if (is_valid_utf8(bytes))
            return std::string(bytes);
        // Where the conversion stops, for the message.
        Converter converter("UTF-8", "UTF-8");
        stop = converter.convert(bytes, out);
        // Should iconv take bytes that is_valid_utf8 refused, there is no offset to report, and 0
        // stands in for npos in the message.
        if (stop == std::string_view::npos)
            stop = 0;
    } else {
        Converter converter("UTF-8", std::string(source).c_str());
        stop = converter.convert(bytes, out);
        if (stop == std::string_view::npos)
            return out;
    }
    char byte[8];
    // The cast through unsigned char keeps a byte such as 0xE9 from being sign-extended, so it
    // prints as "0xe9" and fits the buffer.
    std::snprintf(byte, sizeof byte, "0x%02x",
                  stop < bytes.size() ? static_cast<unsigned>(static_cast<unsigned char>(bytes[stop])) : 0u);
    throw CodecError("'" + display_name(encoding) + "' codec can't decode byte " + byte + " in position " +
                     std::to_string(stop));
}

std::optional<std::string> decode_charset_replace(std::string_view bytes, const std::string& charset)
{
    // Only a name iconv cannot open becomes nullopt; other exceptions, such as a failed
    // allocation, reach the caller.
    try {
        Converter converter("UTF-8", charset.c_str());
        return converter.convert_replacing(bytes);
    } catch (const UnknownEncodingError&) {
        return std::nullopt;
    }
}

} // namespace quorv_ai_agent_vyn::common
