#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unordered_set>

#include <libdeflate.h>
#include <zlib.h>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

// The thread's XML budget (XmlMemoryBudget). Every pugixml block carries a
// header naming the scope it was counted in, so a block freed after its
// scope ended, or in another scope, is not taken off the wrong count.
struct BudgetState {
    std::uint64_t scope = 0; ///< 0: no budget on this thread
    std::size_t limit = 0;
    std::size_t shared_limit = 0;
    std::size_t used = 0;
    std::size_t peak = 0;
    bool exceeded = false;
};

thread_local BudgetState t_budget;
std::atomic<std::uint64_t> g_next_budget_scope{1};

// Whether `size` more bytes fit the thread's scope and the shared limit,
// with `held` bytes counted in the process's document memory (every
// scope's blocks and the reservations of documents being loaded:
// doc_memory.hpp).
bool budget_fits(const BudgetState& b, std::size_t size, std::size_t held)
{
    return size <= b.limit - b.used && size <= b.shared_limit && held <= b.shared_limit - size;
}

// Whether `size` more bytes fit; takes them from the shared count when they
// do.
bool budget_admits(BudgetState& b, std::size_t size)
{
    return size <= b.limit - b.used && doc_memory_detail::try_take(size, b.shared_limit);
}

struct alignas(std::max_align_t) BlockHeader {
    std::uint64_t scope;
    std::size_t size;
};

void* budget_allocate(std::size_t size)
{
    BudgetState& b = t_budget;
    if (b.scope != 0 && !budget_admits(b, size)) {
        b.exceeded = true;
        return nullptr;
    }
    void* raw = std::malloc(sizeof(BlockHeader) + size);
    if (raw == nullptr) {
        if (b.scope != 0)
            doc_memory_detail::give_back(size);
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->scope = b.scope;
    header->size = size;
    if (b.scope != 0) {
        b.used += size;
        b.peak = std::max(b.peak, b.used);
    }
    return header + 1;
}

void budget_deallocate(void* block)
{
    if (block == nullptr)
        return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    BudgetState& b = t_budget;
    if (header->scope != 0) {
        doc_memory_detail::give_back(header->size);
        if (header->scope == b.scope)
            b.used -= std::min(b.used, header->size);
    }
    std::free(header);
}

// Installed before any part is parsed: no pugixml block exists yet that the
// default functions allocated.
[[maybe_unused]] const bool BUDGET_INSTALLED = [] {
    pugi::set_memory_management_functions(budget_allocate, budget_deallocate);
    return true;
}();

// A refusal of the budget, for the part being read.
[[noreturn]] void throw_too_large(std::string_view name)
{
    throw OoxmlError(std::string(name) + ": " + std::string(OOXML_TOO_LARGE));
}

// libzip's text for an error record, which is released afterwards.
std::string zip_error_text(const LibzipApi& z, zip_error_t* error)
{
    const char* text = z.error_strerror(error);
    return text != nullptr ? std::string(text) : std::string("unknown ZIP error");
}

[[noreturn]] void throw_zip_error(const LibzipApi& z, zip_error_t* error, const std::string& what)
{
    const int code = z.error_code_zip(error);
    std::string text = zip_error_text(z, error);
    z.error_fini(error);
    if (code == ZIP_ER_MEMORY)
        throw std::bad_alloc();
    throw OoxmlError(what + " (" + text + ")");
}

std::string_view folder_of(std::string_view part)
{
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : part.substr(0, slash + 1);
}

// The member a relationship's internal target names: absolute from the
// package root when it starts with "/", else from the source's folder; "."
// and ".." folded. Empty when it climbs out of the package.
std::string resolve_target(std::string_view source_part, std::string_view target)
{
    if (const auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : std::string(folder_of(source_part)) + std::string(target);
    // Already in its folded form (the rule for targets as written): no
    // empty, "." or ".." segment.
    bool folded = !joined.empty() && joined.back() != '/';
    for (std::size_t start = 0; folded && start < joined.size();) {
        const std::size_t slash = std::min(joined.find('/', start), joined.size());
        const std::string_view seg = std::string_view(joined).substr(start, slash - start);
        folded = !seg.empty() && seg != "." && seg != "..";
        start = slash + 1;
    }
    if (folded)
        return joined;
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            if (segments.empty())
                return {};
            segments.pop_back();
            continue;
        }
        segments.push_back(seg);
    }
    std::string out;
    for (const auto seg : segments) {
        if (!out.empty())
            out += '/';
        out += seg;
    }
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
               const auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
               return lx == ly;
           });
}

// Whether `needle` occurs in `text`, found by memchr on its byte at `pivot`
// (the one rarest in the texts searched) and a comparison at each hit: far
// faster than a general search where that byte is rare.
bool contains_bytes(std::string_view text, std::string_view needle, std::size_t pivot = 0)
{
    if (text.size() < needle.size())
        return false;
    const char* const first = text.data() + pivot;                       // the pivot of a match at 0
    const char* const last = text.data() + text.size() - needle.size() + pivot; // ... at the last start
    for (const char* at = first; at <= last;) {
        const auto* hit = static_cast<const char*>(std::memchr(at, needle[pivot], static_cast<std::size_t>(last - at) + 1));
        if (hit == nullptr)
            return false;
        if (std::memcmp(hit - pivot, needle.data(), needle.size()) == 0)
            return true;
        at = hit + 1;
    }
    return false;
}

// Where the text is encoded as UTF-16 (a byte-order mark, or the first "<"
// as a 16-bit unit), which the parser converts itself.
enum class XmlEncoding { Utf8, Utf16le, Utf16be };

XmlEncoding sniff_encoding(std::string_view text)
{
    if (text.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(text[0]);
        const auto b1 = static_cast<unsigned char>(text[1]);
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == '<' && b1 == 0))
            return XmlEncoding::Utf16le;
        if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0 && b1 == '<'))
            return XmlEncoding::Utf16be;
    }
    return XmlEncoding::Utf8;
}

// A DOCTYPE anywhere in the text: "<!DOCTYPE" can stand nowhere else in
// well-formed XML but in a comment or a CDATA section, and refusing those
// rare texts as well keeps the parser's DOCTYPE code (which recurses on
// nested groups) out of reach.
bool has_doctype(std::string_view text, XmlEncoding encoding)
{
    constexpr std::string_view MARK = "<!DOCTYPE";
    // Sought by its "!", which XML seldom holds; a search by the "<" would
    // stop every few bytes.
    if (encoding == XmlEncoding::Utf8)
        return contains_bytes(text, MARK, 1);
    std::string wide;
    for (const char c : MARK) {
        if (encoding == XmlEncoding::Utf16be)
            wide += '\0';
        wide += c;
        if (encoding == XmlEncoding::Utf16le)
            wide += '\0';
    }
    return contains_bytes(text, wide);
}

// White space text is kept only where it is an element's whole content
// (`<w:t> </w:t>`): between elements it means nothing in these parts, and a
// node for each such gap would cost as much as the elements themselves.
constexpr unsigned XML_PARSE_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_declaration;

// What is refused before the parser sees a part's text.
void check_xml_text(std::string_view name, std::string_view text)
{
    const XmlEncoding encoding = sniff_encoding(text);
    if (encoding == XmlEncoding::Utf8 && !common::is_valid_utf8(text))
        throw OoxmlError(std::string(name) + ": invalid UTF-8");
    if (has_doctype(text, encoding))
        throw OoxmlError(std::string(name) + ": a DOCTYPE is not allowed");
}

// Whether every "xmlns" in the text stands inside the root element's start
// tag: a declaration is an attribute named so, which no reference can
// spell, so then no other element declares one. Anything this scan does
// not take apart (UTF-16, a DOCTYPE, an unclosed tag) answers Anywhere.
XmlDeclared where_declared(std::string_view text)
{
    if (sniff_encoding(text) != XmlEncoding::Utf8)
        return XmlDeclared::Anywhere;
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    for (;;) {
        at = text.find('<', at);
        if (at == std::string_view::npos)
            return XmlDeclared::Anywhere;
        if (text.compare(at, 2, "<?") == 0) {
            at = text.find("?>", at + 2);
        } else if (text.compare(at, 4, "<!--") == 0) {
            at = text.find("-->", at + 4);
        } else if (text.compare(at, 2, "<!") == 0) {
            return XmlDeclared::Anywhere;
        } else {
            break;
        }
        if (at == std::string_view::npos)
            return XmlDeclared::Anywhere;
    }
    char quote = 0;
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return contains_bytes(text.substr(at), "xmlns") ? XmlDeclared::Anywhere : XmlDeclared::OnRoot; // by its "x"
        }
    }
    return XmlDeclared::Anywhere;
}

void check_parse(std::string_view name, const pugi::xml_parse_result& result)
{
    if (result.status == pugi::status_out_of_memory) {
        if (t_budget.exceeded)
            throw_too_large(name);
        throw std::bad_alloc();
    }
    if (!result)
        throw OoxmlError(std::string(name) + ": " + result.description() + " at offset " +
                         std::to_string(result.offset));
}

// The strict namespaces' transitional twins.
std::string_view canonical_ns(std::string_view uri)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> STRICT{{
        {"http://purl.oclc.org/ooxml/wordprocessingml/main", ooxml_ns::W},
        {"http://purl.oclc.org/ooxml/officeDocument/relationships", ooxml_ns::R},
        {"http://purl.oclc.org/ooxml/drawingml/main", ooxml_ns::A},
        {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing", ooxml_ns::WP},
        {"http://purl.oclc.org/ooxml/drawingml/picture", ooxml_ns::PIC},
        {"http://purl.oclc.org/ooxml/drawingml/chart", ooxml_ns::C},
        {"http://purl.oclc.org/ooxml/officeDocument/math", ooxml_ns::M},
    }};
    if (uri.starts_with("http://purl.oclc.org/")) {
        for (const auto& [strict, transitional] : STRICT)
            if (uri == strict)
                return transitional;
    }
    return uri;
}

// The first name that the central directory lists twice ("" when none is
// found): libzip refuses such an archive without saying which name.
std::string first_duplicate_name(std::string_view data)
{
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(data[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(data[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    constexpr std::size_t EOCD = 22;
    if (data.size() < EOCD)
        return {};
    // The end record may be followed by a comment of up to 65535 bytes.
    const std::size_t lowest = data.size() > EOCD + 65535 ? data.size() - EOCD - 65535 : 0;
    std::size_t end = std::string_view::npos;
    for (std::size_t at = data.size() - EOCD + 1; at-- > lowest;) {
        if (data.compare(at, 4, "PK\x05\x06") == 0) {
            end = at;
            break;
        }
    }
    if (end == std::string_view::npos)
        return {};
    std::size_t at = u32(end + 16);
    const std::size_t count = u16(end + 10);
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 46 > data.size() || data.compare(at, 4, "PK\x01\x02") != 0)
            return {};
        const std::size_t name_len = u16(at + 28);
        const std::size_t next = at + 46 + name_len + u16(at + 30) + u16(at + 32);
        if (next > data.size())
            return {};
        const std::string_view name = data.substr(at + 46, name_len);
        if (!seen.insert(name).second)
            return std::string(name);
        at = next;
    }
    return {};
}

// --- Writing by splicing ------------------------------------------------------
//
// A package is written by keeping the bytes of every untouched member
// (local header, data, descriptor) as they stand, as spans of the source
// that are never copied here, and storing only the changed members anew,
// deflated, with a new central directory: a one-word edit of a large
// document costs little more than writing its bytes out once.
// Archives this reader does not take apart (ZIP64 records, members outside
// the bytes) are written through libzip instead.

std::uint32_t get16(std::string_view d, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8;
}

std::uint32_t get32(std::string_view d, std::size_t at)
{
    return get16(d, at) | get16(d, at + 2) << 16;
}

void put16(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

void set32(std::string& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string deflate_raw(std::string_view data)
{
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (status != Z_STREAM_END)
        throw OoxmlError("a part cannot be compressed");
    return out;
}

// The DOS date and time of now, as ZIP headers hold them.
std::pair<std::uint32_t, std::uint32_t> dos_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    const auto time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    const auto date = static_cast<std::uint32_t>(std::max(tm.tm_year - 80, 0) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    return {time, date};
}

struct CentralEntry {
    std::string_view record; ///< the central directory record, whole
    std::string_view name;
    std::size_t begin = 0;   ///< the member's bytes: local header to descriptor
    std::size_t end = 0;
};

// The pieces of a package being written, and their running size: spans of
// the source are kept as views (adjacent ones merged), new bytes are owned.
class PieceWriter {
public:
    explicit PieceWriter(OoxmlWritten& out) : out_(out) {}

    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    void copy(std::string_view span)
    {
        size_ += span.size();
        if (!out_.pieces.empty() && from_source_ && out_.pieces.back().data() + out_.pieces.back().size() == span.data()) {
            out_.pieces.back() = std::string_view(out_.pieces.back().data(), out_.pieces.back().size() + span.size());
            return;
        }
        out_.pieces.push_back(span);
        from_source_ = true;
    }

    void add(std::string bytes)
    {
        size_ += bytes.size();
        out_.owned.push_back(std::move(bytes));
        out_.pieces.emplace_back(out_.owned.back());
        from_source_ = false;
    }

private:
    OoxmlWritten& out_;
    std::size_t size_ = 0;
    bool from_source_ = false;
};

bool splice_package(std::string_view data, const std::vector<OoxmlChange>& changes,
                    const std::unordered_map<std::string_view, std::uint64_t>& index, OoxmlWritten& written_package)
{
    constexpr std::size_t EOCD = 22;
    if (data.size() < EOCD)
        return false;
    const std::size_t lowest = data.size() > EOCD + 65535 ? data.size() - EOCD - 65535 : 0;
    std::size_t end_record = std::string_view::npos;
    for (std::size_t at = data.size() - EOCD + 1; at-- > lowest;) {
        if (data.compare(at, 4, "PK\x05\x06") == 0) {
            end_record = at;
            break;
        }
    }
    if (end_record == std::string_view::npos || end_record + EOCD + get16(data, end_record + 20) > data.size())
        return false;
    const std::size_t count = get16(data, end_record + 10);
    const std::size_t dir_size = get32(data, end_record + 12);
    const std::size_t dir_offset = get32(data, end_record + 16);
    // ZIP64 archives keep their true figures elsewhere; libzip writes them.
    if (count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff || get16(data, end_record + 4) != 0 ||
        dir_offset + dir_size > end_record || count != index.size())
        return false;
    std::vector<CentralEntry> entries;
    entries.reserve(count);
    std::size_t at = dir_offset;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 46 > end_record || data.compare(at, 4, "PK\x01\x02") != 0)
            return false;
        const std::size_t record_end = at + 46 + get16(data, at + 28) + get16(data, at + 30) + get16(data, at + 32);
        const std::size_t csize = get32(data, at + 20);
        const std::size_t local = get32(data, at + 42);
        if (record_end > end_record || csize == 0xffffffff || get32(data, at + 24) == 0xffffffff ||
            local == 0xffffffff || local + 30 > dir_offset || data.compare(local, 4, "PK\x03\x04") != 0)
            return false;
        std::size_t member_end = local + 30 + get16(data, local + 26) + get16(data, local + 28) + csize;
        if ((get16(data, at + 8) & 0x8) != 0) { // a data descriptor follows the data
            if (member_end + 4 <= dir_offset && data.compare(member_end, 4, "PK\x07\x08") == 0)
                member_end += 4;
            member_end += 12;
        }
        if (member_end > dir_offset)
            return false;
        entries.push_back({data.substr(at, record_end - at), data.substr(at + 46, get16(data, at + 28)), local,
                           member_end});
        at = record_end;
    }

    std::unordered_map<std::string_view, const OoxmlChange*> changed;
    for (const auto& change : changes)
        changed[change.name] = &change;
    PieceWriter out(written_package);
    std::string directory;
    std::size_t written = 0;
    const auto [dos_time, dos_date] = dos_now();
    // A member stored anew: its local header, its deflated data and its
    // central record (`model`: the record it replaces, whose attributes it
    // keeps).
    const auto store = [&](std::string_view name, std::string_view bytes, std::string_view model) {
        if (bytes.size() > OOXML_MAX_PART_BYTES || out.size() > 0xfffffffful - (std::size_t{1} << 28))
            throw OoxmlError(std::string(name) + ": too large to store");
        const std::string packed = deflate_raw(bytes);
        const auto crc = static_cast<std::uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
        const bool utf8 = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        const std::uint32_t flags = utf8 ? 0x800 : 0;
        const auto offset = static_cast<std::uint32_t>(out.size());
        std::string local;
        local.reserve(30 + name.size() + packed.size());
        put32(local, 0x04034b50);
        put16(local, 20); put16(local, flags); put16(local, 8); put16(local, dos_time); put16(local, dos_date);
        put32(local, crc); put32(local, static_cast<std::uint32_t>(packed.size()));
        put32(local, static_cast<std::uint32_t>(bytes.size()));
        put16(local, static_cast<std::uint32_t>(name.size())); put16(local, 0);
        local += name;
        local += packed;
        out.add(std::move(local));
        put32(directory, 0x02014b50);
        put16(directory, model.empty() ? 20 : get16(model, 4)); // made by
        put16(directory, 20); put16(directory, flags); put16(directory, 8);
        put16(directory, dos_time); put16(directory, dos_date);
        put32(directory, crc); put32(directory, static_cast<std::uint32_t>(packed.size()));
        put32(directory, static_cast<std::uint32_t>(bytes.size()));
        put16(directory, static_cast<std::uint32_t>(name.size()));
        put16(directory, 0); put16(directory, 0); put16(directory, 0);
        put16(directory, model.empty() ? 0 : get16(model, 36));
        put32(directory, model.empty() ? 0 : get32(model, 38));
        put32(directory, offset);
        directory += name;
        ++written;
    };
    for (const auto& entry : entries) {
        const auto it = changed.find(entry.name);
        if (it == changed.end()) {
            const auto offset = static_cast<std::uint32_t>(out.size());
            out.copy(data.substr(entry.begin, entry.end - entry.begin));
            const std::size_t record_at = directory.size();
            directory.append(entry.record);
            set32(directory, record_at + 42, offset);
            ++written;
        } else if (it->second->data) {
            store(entry.name, *it->second->data, entry.record);
        }
    }
    for (const auto& change : changes)
        if (change.data && !index.contains(change.name))
            store(change.name, *change.data, {});
    if (written > 0xfffe || out.size() + directory.size() > 0xfffffffful)
        return false;
    const auto new_dir_offset = static_cast<std::uint32_t>(out.size());
    const auto new_dir_size = static_cast<std::uint32_t>(directory.size());
    put32(directory, 0x06054b50);
    put16(directory, 0); put16(directory, 0);
    put16(directory, static_cast<std::uint32_t>(written)); put16(directory, static_cast<std::uint32_t>(written));
    put32(directory, new_dir_size); put32(directory, new_dir_offset);
    directory.append(data.substr(end_record + 20)); // the archive comment, with its length
    out.add(std::move(directory));
    return true;
}

// A central record's or local header's extra field that libzip reads as it
// stands: whole (id, length) blocks, none that changes a size, offset or
// name (ZIP64 figures, the Unicode path and comment fields).
bool plain_extra_field(std::string_view extra)
{
    while (extra.size() >= 4) {
        const std::uint32_t id = get16(extra, 0);
        const std::size_t length = get16(extra, 2);
        if (4 + length > extra.size() || id == 0x0001 || id == 0x7075 || id == 0x6375)
            return false;
        extra.remove_prefix(4 + length);
    }
    return extra.empty();
}

} // namespace

OoxmlPackage::OoxmlPackage(std::string_view data)
    : data_(data)
{
    (void)libzip_api(); // a package is refused alike whichever reader lists it
    if (!list_directly())
        open_with_libzip();
}

bool OoxmlPackage::list_directly()
{
    // Opening through libzip converts every entry's DOS time to calendar
    // time twice (directory and local header), each a time zone look-up
    // with a file status call; a package of many small parts spent most of
    // its reading time there. An archive laid out as the format states, and
    // as every office program writes it, is listed here instead; anything
    // unusual (ZIP64, encryption, methods other than stored and deflated, a second
    // end record, records that disagree) goes to libzip, whose verdict the
    // package then gives, so only archives libzip accepts are listed here.
    const std::string_view d = data_;
    constexpr std::size_t EOCD = 22;
    constexpr std::string_view END_MARK("PK\x05\x06", 4);
    if (d.size() < EOCD)
        return false;
    // libzip weighs every end record in the last 64 KiB: exactly one here.
    std::size_t end_record = std::string_view::npos;
    const std::size_t tail = d.size() > 70000 ? d.size() - 70000 : 0;
    for (std::size_t at = tail; at + END_MARK.size() <= d.size();) {
        const auto* hit = static_cast<const char*>(std::memchr(d.data() + at, 'P', d.size() - at - 3));
        if (hit == nullptr)
            break;
        at = static_cast<std::size_t>(hit - d.data());
        if (std::memcmp(hit, END_MARK.data(), END_MARK.size()) == 0) {
            if (end_record != std::string_view::npos)
                return false;
            end_record = at;
        }
        ++at;
    }
    if (end_record == std::string_view::npos || end_record + EOCD > d.size() ||
        end_record + EOCD + get16(d, end_record + 20) != d.size())
        return false;
    if (end_record >= 20 && d.compare(end_record - 20, 4, std::string_view("PK\x06\x07", 4)) == 0)
        return false;
    const std::size_t count = get16(d, end_record + 10);
    const std::size_t dir_size = get32(d, end_record + 12);
    const std::size_t dir_offset = get32(d, end_record + 16);
    if (get16(d, end_record + 4) != 0 || get16(d, end_record + 6) != 0 || get16(d, end_record + 8) != count ||
        count == 0 || count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff ||
        dir_offset + dir_size != end_record)
        return false;
    std::vector<Member> members;
    std::unordered_map<std::string_view, std::uint64_t> index; // views of the directory's bytes
    members.reserve(count);
    index.reserve(count);
    std::size_t at = dir_offset;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 46 > end_record || get32(d, at) != 0x02014b50)
            return false;
        const std::uint32_t flags = get16(d, at + 8);
        const std::uint32_t method = get16(d, at + 10);
        const std::uint32_t crc = get32(d, at + 16);
        const std::size_t stored = get32(d, at + 20);
        const std::size_t size = get32(d, at + 24);
        const std::size_t name_len = get16(d, at + 28);
        const std::size_t extra_len = get16(d, at + 30);
        const std::size_t comment_len = get16(d, at + 32);
        const std::size_t local = get32(d, at + 42);
        const std::size_t record_end = at + 46 + name_len + extra_len + comment_len;
        // Encrypted members (bits 0 and 6) are libzip's.
        if ((flags & 0x41) != 0 || (method != 0 && method != 8) || (method == 0 && stored != size) ||
            stored == 0xffffffff || size == 0xffffffff || local == 0xffffffff || get16(d, at + 34) != 0 ||
            record_end > end_record || name_len == 0)
            return false;
        const std::string_view name = d.substr(at + 46, name_len);
        if (name.find('\0') != std::string_view::npos || !plain_extra_field(d.substr(at + 46 + name_len, extra_len)))
            return false;
        // The local header repeats the record, as libzip's consistency check
        // requires: version, method, time, checksum, sizes and name.
        if (local + 30 > dir_offset || get32(d, local) != 0x04034b50)
            return false;
        // Names and comments flagged UTF-8 (in either header) must be so.
        if (((flags | get16(d, local + 6)) & 0x800) != 0 &&
            (!common::is_valid_utf8(name) || !common::is_valid_utf8(d.substr(at + 46 + name_len + extra_len, comment_len))))
            return false;
        const std::size_t local_name_len = get16(d, local + 26);
        const std::size_t local_extra_len = get16(d, local + 28);
        const std::size_t data_at = local + 30 + local_name_len + local_extra_len;
        // A member followed by a data descriptor (bit 3) may leave the
        // header's checksum and sizes zero.
        const bool same_figures = get32(d, local + 14) == crc && get32(d, local + 18) == stored &&
                                  get32(d, local + 22) == size;
        const bool deferred_figures = (get16(d, local + 6) & 0x8) != 0 && get32(d, local + 14) == 0 &&
                                      get32(d, local + 18) == 0 && get32(d, local + 22) == 0;
        if (get16(d, local + 4) > get16(d, at + 6) || (get16(d, local + 6) & 0x41) != 0 ||
            get16(d, local + 8) != method || get32(d, local + 10) != get32(d, at + 12) ||
            !(same_figures || deferred_figures) || local_name_len != name_len ||
            data_at > dir_offset || stored > dir_offset - data_at || std::memcmp(d.data() + local + 30, name.data(), name_len) != 0 ||
            !plain_extra_field(d.substr(local + 30 + name_len, local_extra_len)))
            return false;
        // A second member of one name: libzip refuses it, naming nothing.
        if (!index.emplace(name, i).second)
            return false;
        members.push_back({name, data_at, stored, size, crc, method == 8});
        at = record_end;
    }
    if (at != end_record)
        return false;
    members_ = std::move(members);
    index_ = std::move(index);
    return true;
}

void OoxmlPackage::open_with_libzip()
{
    const LibzipApi& z = libzip_api();
    const std::string_view data = data_;
    const bool listed = !members_.empty();
    zip_error_t error;
    z.error_init(&error);
    // The source borrows the bytes (freep 0): nothing is copied.
    zip_source_t* source = z.source_buffer_create(data.data(), data.size(), 0, &error);
    if (source == nullptr)
        throw_zip_error(z, &error, "not a ZIP package");
    archive_ = z.open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive_ == nullptr) {
        z.source_free(source);
        if (z.error_code_zip(&error) == ZIP_ER_EXISTS) {
            if (std::string twice = first_duplicate_name(data); !twice.empty()) {
                z.error_fini(&error);
                throw OoxmlError(twice + ": the part name occurs twice");
            }
        }
        throw_zip_error(z, &error, "not a ZIP package");
    }
    z.error_fini(&error);
    if (listed)
        return;
    try {
        const zip_int64_t count = z.get_num_entries(archive_, 0);
        names_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            const char* raw = z.get_name(archive_, index, ZIP_FL_ENC_RAW);
            if (raw == nullptr)
                throw OoxmlError("member " + std::to_string(i) + " has no name");
            std::string name(raw);
            zip_stat_t st;
            if (z.stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0)
                throw OoxmlError(name + ": its directory entry cannot be read");
            if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
                throw OoxmlError(name + ": the part is encrypted");
            // A second member of one name would make the package mean two
            // things: readers could take either copy.
            if (index_.contains(name))
                throw OoxmlError(name + ": the part name occurs twice");
            names_.push_back(std::move(name));
            index_.emplace(names_.back(), index); // names_ was sized first: the view stays
        }
    } catch (...) {
        z.discard(archive_);
        archive_ = nullptr;
        throw;
    }
}

OoxmlPackage::~OoxmlPackage()
{
    if (archive_ != nullptr)
        libzip_api().discard(archive_); // read-only: nothing to write back
}

const std::vector<std::string>& OoxmlPackage::names() const
{
    if (names_.empty() && !members_.empty()) {
        names_.reserve(members_.size());
        for (const Member& m : members_)
            names_.emplace_back(m.name);
    }
    return names_;
}

bool OoxmlPackage::contains(std::string_view name) const
{
    return index_.find(name) != index_.end();
}

std::uint64_t OoxmlPackage::index_of(std::string_view name) const
{
    const auto it = index_.find(name);
    if (it == index_.end())
        throw OoxmlError(std::string(name) + ": no such part");
    return it->second;
}

std::uint64_t OoxmlPackage::claimed_size(std::string_view name) const
{
    const std::uint64_t index = index_of(name);
    zip_stat_t st;
    if (!members_.empty()) {
        st.size = members_[index].size;
    } else if (const LibzipApi& z = libzip_api();
               z.stat_index(archive_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        throw OoxmlError(std::string(name) + ": its directory entry cannot be read");
    }
    // A read either stops at a bound or ends at exactly the claimed size, so
    // a claim past a bound fails whatever is inflated: refused before any.
    if (st.size > OOXML_MAX_PART_BYTES)
        throw OoxmlError(std::string(name) + ": inflates past 256 MiB");
    if (inflated_ + st.size > OOXML_MAX_PACKAGE_BYTES)
        throw OoxmlError(std::string(name) + ": the package inflates past 1 GiB");
    return st.size;
}

bool OoxmlPackage::inflate_directly(std::uint64_t index, char* out, std::size_t claimed) const
{
    const Member& m = members_[index];
    const std::string_view stored = data_.substr(m.data, m.stored);
    if (!m.deflated) {
        if (stored.size() != claimed)
            return false;
        std::memcpy(out, stored.data(), claimed);
    } else {
        // A whole member into a buffer of its size: libdeflate's one-call
        // form, which succeeds only when the data inflates to exactly that
        // many bytes. One decompressor a thread, kept.
        struct Free {
            void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
        };
        thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor;
        if (!decompressor) {
            decompressor.reset(libdeflate_alloc_decompressor());
            if (!decompressor)
                throw std::bad_alloc();
        }
        if (libdeflate_deflate_decompress(decompressor.get(), stored.data(), stored.size(), out, claimed, nullptr) !=
            LIBDEFLATE_SUCCESS)
            return false;
    }
    return libdeflate_crc32(0, out, claimed) == m.crc;
}

void OoxmlPackage::stream(std::string_view name, const std::function<void(std::string_view chunk)>& sink)
{
    const std::uint64_t index = index_of(name);
    const std::uint64_t claimed = claimed_size(name);
    if (members_.empty()) {
        stream_with_libzip(name, 0, sink);
        return;
    }
    // Inflated here in chunks while the bytes are as the directory says; at
    // the first disagreement libzip reads the member again, past what the
    // sink has had, and reports it as it always has.
    const Member& m = members_[index];
    const std::string_view stored = data_.substr(m.data, m.stored);
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    bool whole = false;
    if (!m.deflated) {
        if (stored.size() == claimed) {
            for (std::size_t at = 0; at < stored.size(); at += READ_CHUNK) {
                const std::string_view chunk = stored.substr(at, READ_CHUNK);
                crc = static_cast<std::uint32_t>(
                    ::crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
                total += chunk.size();
                inflated_ += chunk.size();
                sink(chunk);
            }
            whole = true;
        }
    } else {
        z_stream zs{};
        if (inflateInit2(&zs, -15) != Z_OK)
            throw std::bad_alloc();
        struct End {
            z_stream& zs;
            ~End() { inflateEnd(&zs); }
        } end{zs};
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
        zs.avail_in = static_cast<uInt>(stored.size());
        std::vector<char> buffer(READ_CHUNK);
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
            zs.avail_out = static_cast<uInt>(buffer.size());
            const int status = inflate(&zs, Z_NO_FLUSH);
            if (status == Z_MEM_ERROR)
                throw std::bad_alloc();
            const std::size_t got = buffer.size() - zs.avail_out;
            if ((status != Z_OK && status != Z_STREAM_END) || total + got > claimed || (got == 0 && status == Z_OK))
                break;
            if (got > 0) {
                crc = static_cast<std::uint32_t>(
                    ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got)));
                total += got;
                inflated_ += got;
                sink(std::string_view(buffer.data(), got));
            }
            if (status == Z_STREAM_END) {
                whole = true;
                break;
            }
        }
    }
    if (whole && total == claimed && crc == m.crc)
        return;
    inflated_ -= total;
    stream_with_libzip(name, total, sink);
}

void OoxmlPackage::stream_with_libzip(std::string_view name, std::uint64_t skip,
                                      const std::function<void(std::string_view chunk)>& sink)
{
    const LibzipApi& z = libzip_api();
    if (archive_ == nullptr)
        open_with_libzip();
    const std::uint64_t index = index_of(name);
    const std::string part(name);
    const std::uint64_t claimed = claimed_size(name);
    zip_file_t* file = z.fopen_index(archive_, index, 0);
    if (file == nullptr) {
        const zip_error_t* error = z.get_error(archive_);
        throw OoxmlError(part + ": cannot be read (" +
                         zip_error_text(z, const_cast<zip_error_t*>(error)) + ")");
    }
    struct Closer {
        const LibzipApi& z;
        zip_file_t* file;
        ~Closer() { z.fclose(file); }
    } closer{z, file};
    std::vector<char> buffer(READ_CHUNK);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = z.fread(file, buffer.data(), buffer.size());
        if (n < 0) {
            zip_error_t* error = z.file_get_error(file);
            if (z.error_code_zip(error) == ZIP_ER_MEMORY)
                throw std::bad_alloc();
            throw OoxmlError(part + ": cannot be read (" + zip_error_text(z, error) + ")");
        }
        if (n == 0)
            break;
        const auto got = static_cast<std::uint64_t>(n);
        total += got;
        inflated_ += got;
        // Counted as inflated, so a directory entry that understates a
        // part, or a part that inflates without end, stops here.
        if (total > claimed)
            throw OoxmlError(part + ": holds more than its directory entry says");
        if (total > OOXML_MAX_PART_BYTES)
            throw OoxmlError(part + ": inflates past 256 MiB");
        if (inflated_ > OOXML_MAX_PACKAGE_BYTES)
            throw OoxmlError(part + ": the package inflates past 1 GiB");
        // The bytes a first reading already gave the sink are not given again.
        if (total > skip) {
            const std::size_t fresh = static_cast<std::size_t>(std::min<std::uint64_t>(got, total - skip));
            sink(std::string_view(buffer.data() + (got - fresh), fresh));
        }
    }
    if (total != claimed)
        throw OoxmlError(part + ": holds less than its directory entry says");
}

std::string OoxmlPackage::read(std::string_view name)
{
    std::string out;
    // Sized by the claim, which the read never passes: no growing copies.
    const auto claimed = static_cast<std::size_t>(claimed_size(name));
    if (BudgetState& b = t_budget;
        b.scope != 0 && !budget_fits(b, claimed, doc_memory_held())) {
        b.exceeded = true;
        throw_too_large(name);
    }
    if (!members_.empty()) {
        out.resize(claimed);
        if (inflate_directly(index_of(name), out.data(), claimed)) {
            inflated_ += claimed;
            return out;
        }
        out.clear();
    } else {
        out.reserve(claimed);
    }
    stream_with_libzip(name, 0, [&out](std::string_view chunk) { out += chunk; });
    return out;
}

XmlDeclared OoxmlPackage::read_xml(std::string_view name, pugi::xml_document& doc, XmlTexts texts)
{
    // Inflated into a buffer the document takes over and parses in place, so
    // the part's text is held once, not once read and once parsed.
    const auto claimed = static_cast<std::size_t>(claimed_size(name));
    char* buffer = static_cast<char*>(pugi::get_memory_allocation_function()(std::max<std::size_t>(claimed, 1)));
    if (buffer == nullptr) {
        if (t_budget.exceeded)
            throw_too_large(name);
        throw std::bad_alloc();
    }
    std::size_t got = 0;
    XmlDeclared declared = XmlDeclared::Anywhere;
    try {
        if (!members_.empty() && inflate_directly(index_of(name), buffer, claimed)) {
            got = claimed;
            inflated_ += claimed;
        } else {
            stream_with_libzip(name, 0, [&](std::string_view chunk) {
                std::memcpy(buffer + got, chunk.data(), chunk.size()); // the read never passes the claim
                got += chunk.size();
            });
        }
        check_xml_text(name, std::string_view(buffer, got));
        declared = where_declared(std::string_view(buffer, got));
    } catch (...) {
        pugi::get_memory_deallocation_function()(buffer);
        throw;
    }
    // The document owns the buffer from here, whatever the parse answers.
    const unsigned options = XML_PARSE_OPTIONS | (texts == XmlTexts::InElements ? pugi::parse_embed_pcdata : 0u);
    check_parse(name, doc.load_buffer_inplace_own(buffer, got, options, pugi::encoding_auto));
    return declared;
}

std::vector<OoxmlRelationship> OoxmlPackage::relationships(std::string_view part)
{
    const std::string folder(folder_of(part));
    const std::string rels = folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
    std::vector<OoxmlRelationship> out;
    if (!contains(rels))
        return out;
    pugi::xml_document doc;
    const XmlNames names(doc, read_xml(rels, doc));
    const pugi::xml_node root = doc.document_element();
    if (!names.is(root, ooxml_ns::PKG_RELS, "Relationships"))
        return out;
    for (pugi::xml_node rel = root.first_child(); rel; rel = rel.next_sibling()) {
        if (!names.is(rel, ooxml_ns::PKG_RELS, "Relationship"))
            continue;
        OoxmlRelationship r;
        r.id = rel.attribute("Id").value();
        r.type = rel.attribute("Type").value();
        r.target = rel.attribute("Target").value();
        r.external = ascii_iequal(rel.attribute("TargetMode").value(), "External");
        if (!r.external)
            r.part = resolve_target(part, r.target);
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::string> OoxmlPackage::content_type(std::string_view name)
{
    constexpr std::string_view TYPES = "[Content_Types].xml";
    if (!contains(TYPES))
        return std::nullopt;
    pugi::xml_document doc;
    const XmlNames names(doc, read_xml(TYPES, doc));
    const pugi::xml_node root = doc.document_element();
    const std::string part_name = "/" + std::string(name);
    const auto slash = name.rfind('/');
    const auto dot = name.rfind('.');
    const std::string_view ext =
        dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ? std::string_view{}
                                                                                          : name.substr(dot + 1);
    std::optional<std::string> by_default;
    for (pugi::xml_node entry = root.first_child(); entry; entry = entry.next_sibling()) {
        if (names.is(entry, ooxml_ns::PKG_TYPES, "Override") &&
            ascii_iequal(entry.attribute("PartName").value(), part_name))
            return std::string(entry.attribute("ContentType").value());
        if (!by_default && !ext.empty() && names.is(entry, ooxml_ns::PKG_TYPES, "Default") &&
            ascii_iequal(entry.attribute("Extension").value(), ext))
            by_default = entry.attribute("ContentType").value();
    }
    return by_default;
}

std::size_t OoxmlWritten::size() const noexcept
{
    std::size_t total = 0;
    for (const auto piece : pieces)
        total += piece.size();
    return total;
}

std::string OoxmlWritten::joined() const
{
    std::string out;
    out.reserve(size());
    for (const auto piece : pieces)
        out += piece;
    return out;
}

std::string OoxmlPackage::write(const std::vector<OoxmlChange>& changes) const
{
    OoxmlWritten written = write_pieces(changes);
    if (written.pieces.size() == 1 && !written.owned.empty())
        return std::move(written.owned.front());
    return written.joined();
}

OoxmlWritten OoxmlPackage::write_pieces(const std::vector<OoxmlChange>& changes) const
{
    OoxmlWritten written;
    if (splice_package(data_, changes, index_, written))
        return written;
    written = OoxmlWritten{};
    written.owned.push_back(write_through_libzip(changes));
    written.pieces.emplace_back(written.owned.front());
    return written;
}

std::string OoxmlPackage::write_through_libzip(const std::vector<OoxmlChange>& changes) const
{
    const LibzipApi& z = libzip_api();
    zip_error_t error;
    z.error_init(&error);
    // A writable copy of the bytes, owned by the source: closing the archive
    // writes the new package into the source's buffers. (Where it can,
    // libzip keeps the unchanged head of the old buffer and frees it later,
    // even when the buffer was only lent; so it is given its own.)
    // (An empty buffer would not be taken over: no copy then.)
    void* copy = nullptr;
    if (!data_.empty()) {
        copy = std::malloc(data_.size());
        if (copy == nullptr)
            throw std::bad_alloc();
        std::memcpy(copy, data_.data(), data_.size());
    }
    zip_source_t* source = z.source_buffer_create(copy, data_.size(), 1, &error);
    if (source == nullptr) {
        std::free(copy);
        throw_zip_error(z, &error, "the package cannot be written");
    }
    zip_t* out = z.open_from_source(source, 0, &error);
    if (out == nullptr) {
        z.source_free(source);
        throw_zip_error(z, &error, "the package cannot be written");
    }
    z.error_fini(&error);
    z.source_keep(source); // outlives the archive's close, which reads it back below
    struct SourceGuard {
        const LibzipApi& z;
        zip_source_t* source;
        ~SourceGuard() { z.source_free(source); }
    } source_guard{z, source};
    const auto fail = [&](const std::string& what) {
        std::string text = zip_error_text(z, z.get_error(out));
        z.discard(out);
        throw OoxmlError(what + " (" + text + ")");
    };
    for (const auto& change : changes) {
        const auto it = index_.find(change.name);
        if (!change.data) {
            if (it != index_.end() && z.delete_index(out, it->second) != 0)
                fail(change.name + ": cannot be removed");
            continue;
        }
        zip_source_t* member = z.source_buffer(out, change.data->data(), change.data->size(), 0);
        if (member == nullptr)
            fail(change.name + ": cannot be stored");
        zip_int64_t index = 0;
        if (it != index_.end()) {
            index = static_cast<zip_int64_t>(it->second);
            if (z.file_replace(out, it->second, member, 0) != 0) {
                z.source_free(member);
                fail(change.name + ": cannot be stored");
            }
        } else {
            index = z.file_add(out, change.name.c_str(), member, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                z.source_free(member);
                fail(change.name + ": cannot be stored");
            }
        }
        if (z.set_file_compression(out, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0)
            fail(change.name + ": cannot be stored");
    }
    if (z.close(out) != 0)
        fail("the package cannot be written");

    // The new archive is the source's content now.
    std::string bytes;
    std::size_t expected = data_.size();
    for (const auto& change : changes)
        expected += change.data ? change.data->size() : 0;
    bytes.reserve(expected + expected / 8);
    if (z.source_open(source) != 0)
        throw OoxmlError("the written package cannot be read back");
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const zip_int64_t n = z.source_read(source, buffer.data(), buffer.size());
        if (n < 0) {
            z.source_close(source);
            throw OoxmlError("the written package cannot be read back");
        }
        if (n == 0)
            break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    z.source_close(source);
    return bytes;
}

XmlMemoryBudget::XmlMemoryBudget(std::size_t limit, std::size_t shared_limit) noexcept
{
    BudgetState& b = t_budget;
    previous_ = {b.scope, b.limit, b.shared_limit, b.used, b.peak, b.exceeded};
    b = {g_next_budget_scope.fetch_add(1, std::memory_order_relaxed), limit, shared_limit, 0, 0, false};
}

XmlMemoryBudget::~XmlMemoryBudget()
{
    t_budget = {previous_.scope, previous_.limit,  previous_.shared_limit,
                previous_.used,  previous_.peak,   previous_.exceeded};
    // What the scope's parse held is given back by now: a reservation
    // waiting for room looks again.
    doc_memory_detail::give_back(0, true);
}

bool XmlMemoryBudget::exceeded() const noexcept
{
    return t_budget.exceeded;
}

std::size_t XmlMemoryBudget::peak() const noexcept
{
    return t_budget.peak;
}

void parse_xml_part(std::string_view name, std::string_view text, pugi::xml_document& doc)
{
    check_xml_text(name, text);
    check_parse(name, doc.load_buffer(text.data(), text.size(), XML_PARSE_OPTIONS, pugi::encoding_auto));
}

XmlNames::XmlNames(const pugi::xml_document& doc, XmlDeclared declared)
{
    if (declared == XmlDeclared::OnRoot) {
        on_root_ = true;
        document_ = doc;
        root_ = doc.document_element();
        for (pugi::xml_attribute a = root_.first_attribute(); a; a = a.next_attribute()) {
            const std::string_view n = a.name();
            if (n == "xmlns")
                root_bindings_.emplace_back(std::string_view{}, a.value());
            else if (n.starts_with("xmlns:"))
                root_bindings_.emplace_back(n.substr(6), a.value());
        }
        return;
    }
    // Pre-order, without recursion: down to the first child, else along to
    // the next sibling, else up until an ancestor has one.
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            Bindings bindings;
            for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
                const std::string_view n = a.name();
                if (n == "xmlns")
                    bindings.emplace_back(std::string_view{}, a.value());
                else if (n.starts_with("xmlns:"))
                    bindings.emplace_back(n.substr(6), a.value());
            }
            if (!bindings.empty())
                declared_.emplace(node.internal_object(), std::move(bindings));
            if (pugi::xml_node first = node.first_child()) {
                node = first;
                continue;
            }
        }
        while (node && !node.next_sibling())
            node = node.parent();
        if (node)
            node = node.next_sibling();
    }
}

std::string_view XmlNames::resolve(pugi::xml_node element, std::string_view prefix) const
{
    if (prefix == "xml")
        return ooxml_ns::XML;
    if (on_root_) {
        // The root's declarations hold for the elements beneath it alone.
        // Every node of a document hangs in its tree (nodes are made in
        // place and destroyed when taken out), so an element of this
        // document stands beneath the root when the root is the document's
        // only element; else the climb finds out.
        if (element.type() != pugi::node_element || element.root() != document_)
            return {};
        bool sole = true;
        for (pugi::xml_node top = document_.first_child(); top && sole; top = top.next_sibling())
            sole = top == root_ || top.type() != pugi::node_element;
        if (!sole) {
            pugi::xml_node n = element;
            while (n && n != root_ && n.type() == pugi::node_element)
                n = n.parent();
            if (n != root_)
                return {};
        }
        for (const auto& [p, uri] : root_bindings_)
            if (p == prefix)
                return canonical_ns(uri);
        return {};
    }
    for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) {
        const auto it = declared_.find(n.internal_object());
        if (it == declared_.end())
            continue;
        for (const auto& [p, uri] : it->second)
            if (p == prefix)
                return canonical_ns(uri);
    }
    return {};
}

std::string_view XmlNames::local_of(pugi::xml_node element) noexcept
{
    const std::string_view name = element.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view XmlNames::ns_of(pugi::xml_node element) const
{
    const std::string_view name = element.name();
    const auto colon = name.find(':');
    return resolve(element, colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon));
}

std::string_view XmlNames::ns_of_child(pugi::xml_node child, pugi::xml_node parent, std::string_view parent_ns) const
{
    const std::string_view name = child.name();
    const std::string_view parent_name = parent.name();
    const auto colon = name.find(':');
    const auto parent_colon = parent_name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
    const std::string_view parent_prefix =
        parent_colon == std::string_view::npos ? std::string_view{} : parent_name.substr(0, parent_colon);
    const bool declares = on_root_ ? child == root_ : declared_.contains(child.internal_object());
    if (prefix == parent_prefix && !declares && parent.type() == pugi::node_element)
        return parent_ns;
    return resolve(child, prefix);
}

bool XmlNames::is(pugi::xml_node element, std::string_view ns, std::string_view local) const
{
    return element.type() == pugi::node_element && local_of(element) == local && ns_of(element) == ns;
}

pugi::xml_node XmlNames::child(pugi::xml_node element, std::string_view ns, std::string_view local) const
{
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling())
        if (is(c, ns, local))
            return c;
    return {};
}

pugi::xml_attribute XmlNames::attr(pugi::xml_node element, std::string_view ns, std::string_view local) const
{
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name();
        const auto colon = name.find(':');
        const std::string_view a_local = colon == std::string_view::npos ? name : name.substr(colon + 1);
        if (a_local != local)
            continue;
        if (colon == std::string_view::npos) {
            if (ns.empty() && name != "xmlns")
                return a;
            continue;
        }
        const std::string_view prefix = name.substr(0, colon);
        if (prefix != "xmlns" && resolve(element, prefix) == ns)
            return a;
    }
    return {};
}

} // namespace quorv_ai_agent_vyn::mcp_os
