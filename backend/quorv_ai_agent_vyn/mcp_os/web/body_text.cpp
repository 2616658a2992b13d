#include "quorv_ai_agent_vyn/mcp_os/web/body_text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/encodings.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/html_to_text.hpp"

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

namespace {

// Browsers look for a declaration in the first 1024 bytes only; a page that
// declares later is read as they read it.
constexpr std::size_t MARKUP_PRESCAN_BYTES = 1024;

// The WHATWG encoding labels of the encodings pages are written in, each
// with the iconv decoder of that encoding. Where the iconv table of the
// same name is narrower than the browsers' decoder, the wider one stands in
// (Shift_JIS as CP932, EUC-KR as CP949, GBK as GB18030, Big5 as BIG5-HKSCS).
constexpr std::array<std::pair<std::string_view, std::string_view>, 221> LABELS = {{
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"}, {"csiso88598i", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"}, {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "MACINTOSH"}, {"mac", "MACINTOSH"}, {"macintosh", "MACINTOSH"}, {"x-mac-roman", "MACINTOSH"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"}, {"x-mac-ukrainian", "MAC-CYRILLIC"},
    {"dos-874", "CP874"}, {"iso-8859-11", "CP874"}, {"iso8859-11", "CP874"}, {"iso885911", "CP874"},
    {"tis-620", "CP874"}, {"windows-874", "CP874"},
    {"cp1250", "CP1250"}, {"windows-1250", "CP1250"}, {"x-cp1250", "CP1250"},
    {"cp1251", "CP1251"}, {"windows-1251", "CP1251"}, {"x-cp1251", "CP1251"},
    {"ansi_x3.4-1968", "CP1252"}, {"ascii", "CP1252"}, {"cp1252", "CP1252"}, {"cp819", "CP1252"},
    {"csisolatin1", "CP1252"}, {"ibm819", "CP1252"}, {"iso-8859-1", "CP1252"}, {"iso-ir-100", "CP1252"},
    {"iso8859-1", "CP1252"}, {"iso88591", "CP1252"}, {"iso_8859-1", "CP1252"}, {"iso_8859-1:1987", "CP1252"},
    {"l1", "CP1252"}, {"latin1", "CP1252"}, {"us-ascii", "CP1252"}, {"windows-1252", "CP1252"},
    {"x-cp1252", "CP1252"},
    {"cp1253", "CP1253"}, {"windows-1253", "CP1253"}, {"x-cp1253", "CP1253"},
    {"cp1254", "CP1254"}, {"csisolatin5", "CP1254"}, {"iso-8859-9", "CP1254"}, {"iso-ir-148", "CP1254"},
    {"iso8859-9", "CP1254"}, {"iso88599", "CP1254"}, {"iso_8859-9", "CP1254"}, {"iso_8859-9:1989", "CP1254"},
    {"l5", "CP1254"}, {"latin5", "CP1254"}, {"windows-1254", "CP1254"}, {"x-cp1254", "CP1254"},
    {"cp1255", "CP1255"}, {"windows-1255", "CP1255"}, {"x-cp1255", "CP1255"},
    {"cp1256", "CP1256"}, {"windows-1256", "CP1256"}, {"x-cp1256", "CP1256"},
    {"cp1257", "CP1257"}, {"windows-1257", "CP1257"}, {"x-cp1257", "CP1257"},
    {"cp1258", "CP1258"}, {"windows-1258", "CP1258"}, {"x-cp1258", "CP1258"},
    {"chinese", "GB18030"}, {"csgb2312", "GB18030"}, {"csiso58gb231280", "GB18030"}, {"gb2312", "GB18030"},
    {"gb_2312", "GB18030"}, {"gb_2312-80", "GB18030"}, {"gbk", "GB18030"}, {"iso-ir-58", "GB18030"},
    {"x-gbk", "GB18030"}, {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"}, {"csbig5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "CP932"}, {"ms932", "CP932"}, {"ms_kanji", "CP932"}, {"shift-jis", "CP932"},
    {"shift_jis", "CP932"}, {"sjis", "CP932"}, {"windows-31j", "CP932"}, {"x-sjis", "CP932"},
    {"cseuckr", "CP949"}, {"csksc56011987", "CP949"}, {"euc-kr", "CP949"}, {"iso-ir-149", "CP949"},
    {"korean", "CP949"}, {"ks_c_5601-1987", "CP949"}, {"ks_c_5601-1989", "CP949"}, {"ksc5601", "CP949"},
    {"ksc_5601", "CP949"}, {"windows-949", "CP949"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
}};

constexpr std::string_view UTF8 = "UTF-8";

bool is_label_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The value after "charset", "=" and optional spaces in `text`, quoted or
// not: how a browser reads the content attribute of a meta http-equiv.
std::string charset_from_content(std::string_view text)
{
    const std::string lowered = common::lower(text);
    std::size_t at = 0;
    while ((at = lowered.find("charset", at)) != std::string::npos) {
        std::size_t i = at + 7;
        while (i < text.size() && is_ascii_space(text[i]))
            ++i;
        if (i >= text.size() || text[i] != '=') {
            at = i;
            continue;
        }
        ++i;
        while (i < text.size() && is_ascii_space(text[i]))
            ++i;
        if (i >= text.size())
            return {};
        if (text[i] == '"' || text[i] == '\'') {
            const std::size_t end = text.find(text[i], i + 1);
            return end == std::string_view::npos ? std::string() : std::string(text.substr(i + 1, end - i - 1));
        }
        std::size_t end = i;
        while (end < text.size() && !is_ascii_space(text[end]) && text[end] != ';')
            ++end;
        return std::string(text.substr(i, end - i));
    }
    return {};
}

// The first declaration of the <meta> tags.
struct MetaCharset final : HtmlEvents {
    std::string label;

    void start_tag(std::string_view name, const std::vector<HtmlAttribute>& attrs) override
    {
        if (!label.empty() || common::lower(name) != "meta")
            return;
        bool content_type = false;
        std::string content;
        for (const HtmlAttribute& a : attrs) {
            const std::string key = common::lower(a.name);
            if (key == "charset" && !common::strip(a.value).empty()) {
                label = common::strip(a.value);
                return;
            }
            if (key == "http-equiv")
                content_type = common::lower(common::strip(a.value)) == "content-type";
            else if (key == "content")
                content = a.value;
        }
        if (content_type)
            label = charset_from_content(content);
    }
    void end_tag(std::string_view) override {}
    void data(std::string_view) override {}
};

// The encoding of an XML declaration at the very start of `head`.
std::string xml_declared(std::string_view head)
{
    if (!head.starts_with("<?xml"))
        return {};
    const std::size_t end = head.find("?>");
    const std::string_view decl = head.substr(0, end);
    const std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos)
        return {};
    std::size_t i = at + 8;
    while (i < decl.size() && is_ascii_space(decl[i]))
        ++i;
    if (i >= decl.size() || decl[i] != '=')
        return {};
    ++i;
    while (i < decl.size() && is_ascii_space(decl[i]))
        ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\''))
        return {};
    const std::size_t close = decl.find(decl[i], i + 1);
    return close == std::string_view::npos ? std::string() : std::string(decl.substr(i + 1, close - i - 1));
}

} // namespace

bool is_binary_media_type(std::string_view type)
{
    static constexpr std::array<std::string_view, 5> PREFIXES = {"image/", "audio/", "video/", "font/", "model/"};
    static constexpr std::array<std::string_view, 3> FAMILIES = {"application/vnd.openxmlformats-officedocument.",
                                                                 "application/vnd.oasis.opendocument.",
                                                                 "application/vnd.ms-"};
    static constexpr std::array<std::string_view, 31> EXACT = {
        "application/pdf", "application/zip", "application/gzip", "application/x-gzip", "application/x-tar",
        "application/x-bzip2", "application/x-xz", "application/x-7z-compressed", "application/x-rar-compressed",
        "application/vnd.rar", "application/zstd", "application/x-zstd", "application/x-compress",
        "application/x-lzip", "application/java-archive", "application/octet-stream", "application/wasm",
        "application/x-executable", "application/x-sharedlib", "application/x-mach-binary",
        "application/x-msdownload", "application/vnd.microsoft.portable-executable", "application/x-iso9660-image",
        "application/x-apple-diskimage", "application/vnd.android.package-archive", "application/vnd.sqlite3",
        "application/x-sqlite3", "application/msword", "application/x-shockwave-flash", "application/x-protobuf",
        "application/vnd.debian.binary-package"};
    // SVG is XML text, whatever family its type names.
    if (type == "image/svg+xml")
        return false;
    const auto starts = [&](std::string_view p) { return type.starts_with(p); };
    return std::any_of(PREFIXES.begin(), PREFIXES.end(), starts) ||
           std::any_of(FAMILIES.begin(), FAMILIES.end(), starts) ||
           std::find(EXACT.begin(), EXACT.end(), type) != EXACT.end() || type.ends_with("+zip");
}

std::string charset_param(std::string_view content_type)
{
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        const std::string_view param = content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && common::lower(common::strip(param.substr(0, eq))) == "charset") {
            std::string value = common::strip(param.substr(eq + 1));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = common::strip(std::string_view(value).substr(1, value.size() - 2));
            return value;
        }
        at = next;
    }
    return {};
}

std::optional<std::string> decoder_for_label(std::string_view label)
{
    const std::string key = common::lower(common::strip(label));
    for (const auto& [name, decoder] : LABELS) {
        if (name == key)
            return std::string(decoder);
    }
    // Beyond the table, what iconv itself knows under that name; only plain
    // names, so that no iconv suffix such as //IGNORE rides in on a label.
    if (key.empty() || key.size() > 40 || !std::all_of(key.begin(), key.end(), is_label_char))
        return std::nullopt;
    const std::string name = common::upper(key);
    if (!common::decode_charset_replace("", name))
        return std::nullopt;
    return name;
}

std::string declared_in_markup(std::string_view body, bool html)
{
    const std::string_view head = body.substr(0, MARKUP_PRESCAN_BYTES);
    std::string label = xml_declared(head);
    if (!label.empty() || !html)
        return label;
    MetaCharset meta;
    tokenize_html(head, meta);
    return meta.label;
}

BodyText decode_body(std::string_view body, std::string_view media_type, std::string_view header_charset, bool html)
{
    // JSON text is UTF-8, whatever its type's parameters say.
    if (media_type.find("json") != std::string_view::npos)
        return {common::decode_utf8_replace(body), {}};
    std::string label(common::strip(header_charset));
    bool from_markup = false;
    if (label.empty() && (html || media_type.find("xml") != std::string_view::npos)) {
        label = declared_in_markup(body, html);
        from_markup = true;
    }
    if (label.empty())
        return {common::decode_utf8_replace(body), {}};
    std::optional<std::string> decoder = decoder_for_label(label);
    if (!decoder)
        return {common::decode_utf8_replace(body), "unknown charset " + common::py_repr(label) + "; decoded as UTF-8"};
    // A declaration read in ASCII inside the body cannot be right about a
    // UTF-16 body; such pages are UTF-8.
    if (*decoder == UTF8 || (from_markup && decoder->starts_with("UTF-16")))
        return {common::decode_utf8_replace(body), {}};
    return {*common::decode_charset_replace(body, *decoder), {}};
}

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
