// Test-only: ZIP packages built byte by byte (deflated or stored members,
// directory entries that lie, flags set), and the committed fixtures.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"

namespace ooxml_test {

// One entry for zip_of. With just `name` and `data` set it becomes a stored member whose CRC and
// sizes are true; the other fields make its headers or its bytes depart from that.
struct Member {
    std::string name;
    std::string data;
    bool deflate = false;
    std::optional<std::uint32_t> claimed_size; ///< the directory's inflated size, when it lies
    std::uint16_t flags = 0;                   ///< general purpose bits (1: encrypted)
    // Read only when `deflate` is set, and an empty string counts as not given. The size and CRC
    // in the headers still come from `data` unless `claimed_size` and `crc` are set too, so a
    // ready-made body usually needs all three.
    std::string stored = {};                   ///< compressed bytes given ready-made (deflate)
    std::optional<std::uint32_t> crc = {};     ///< with `stored`: the CRC of what it inflates to
};

/// `size` bytes of `c`, deflated a mebibyte at a time (the text itself is
/// never held), with their CRC.
inline std::pair<std::string, std::uint32_t> deflated_run(char c, std::size_t size)
{
    const std::string chunk(std::size_t{1} << 20, c);
    // Negative window bits make zlib write raw deflate data without its own header and trailer,
    // which is the form ZIP method 8 holds.
    z_stream zs{};
    deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::vector<char> buffer(std::size_t{1} << 20);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t left = size;
    // The test stands at the end so that a `size` of 0 still makes one pass with Z_FINISH and
    // yields a complete, empty stream. For 2.5 MiB the passes take 1, 1 and 0.5 MiB.
    do {
        const std::size_t n = std::min(left, chunk.size());
        // Lowered before the deflate call, which takes `left == 0` as the sign that this chunk is
        // the last and the stream must be finished.
        left -= n;
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        zs.avail_in = static_cast<uInt>(n);
        int status = Z_OK;
        // A full output buffer may mean more output is waiting, so the same input is continued
        // with an emptied buffer. On the last chunk the loop also goes on until zlib reports the
        // end of the stream.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
            zs.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.data(), buffer.size() - zs.avail_out);
        } while (zs.avail_out == 0 || (left == 0 && status != Z_STREAM_END));
    } while (left > 0);
    deflateEnd(&zs);
    return {out, static_cast<std::uint32_t>(crc)};
}

// Deflates in a single call, which is enough because the output buffer is sized by deflateBound
// for the whole input.
inline std::string raw_deflate(std::string_view data)
{
    z_stream zs{};
    deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the stream's settings, so it is asked after deflateInit2. The string is
    // cut back to the bytes really written once deflate is done.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

/// A ZIP archive of `members`, in order.
inline std::string zip_of(const std::vector<Member>& members)
{
    // Writes the low byte first whatever the host's byte order: 0x4b50 becomes the bytes 50 4b,
    // "PK".
    const auto put16 = [](std::string& out, unsigned v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    };
    const auto put32 = [&](std::string& out, unsigned long v) {
        put16(out, static_cast<unsigned>(v & 0xffff));
        put16(out, static_cast<unsigned>((v >> 16) & 0xffff));
    };
    // One pass fills both strings: `out` takes each local header and body, `directory` the
    // matching central header, which is appended after the last body.
    std::string out;
    std::string directory;
    for (const auto& m : members) {
        const std::string body = !m.deflate ? m.data : !m.stored.empty() ? m.stored : raw_deflate(m.data);
        // The CRC covers the uncompressed bytes, as ZIP requires, so it is taken from `data` and
        // not from `body`.
        const unsigned long crc = m.crc ? *m.crc
                                        : ::crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()),
                                                  static_cast<uInt>(m.data.size()));
        const unsigned long size = m.claimed_size.value_or(static_cast<std::uint32_t>(m.data.size()));
        const unsigned method = m.deflate ? 8 : 0;
        // Taken before the local header is written, since the central entry must point to the
        // start of that header.
        const auto offset = static_cast<unsigned long>(out.size());
        // Writes the fields both kinds of header share, and the extra ones of the central kind.
        // Both calls use the same values, so a claimed size or a flag shows up alike in the two
        // places.
        const auto header = [&](std::string& h, bool central) {
            put32(h, central ? 0x02014b50 : 0x04034b50);
            if (central)
                put16(h, 20);
            // The flags are only recorded: a member marked as encrypted still has its plain body.
            put16(h, 20); put16(h, m.flags); put16(h, method); put16(h, 0); put16(h, 0x21);
            put32(h, crc); put32(h, body.size()); put32(h, size);
            put16(h, static_cast<unsigned>(m.name.size())); put16(h, 0);
            if (central) {
                put16(h, 0); put16(h, 0); put16(h, 0); put32(h, 0); put32(h, offset);
            }
            h += m.name;
        };
        header(out, false);
        out += body;
        header(directory, true);
    }
    // Must be read before the directory is appended, as the end record gives the place where the
    // directory starts.
    const auto dir_offset = static_cast<unsigned long>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0); put16(out, 0);
    put16(out, static_cast<unsigned>(members.size())); put16(out, static_cast<unsigned>(members.size()));
    put32(out, directory.size()); put32(out, dir_offset);
    put16(out, 0);
    return out;
}

/// The failure nested in `e` (std::rethrow_if_nested): the cause's text
/// when it is a `Cause`, "(another type)" for any other, "(none)" without.
template <class Cause>
std::string nested_cause(const std::exception& e)
{
    try {
        // Does nothing when `e` carries no nested exception, so control then falls through to
        // "(none)". Types derived from `Cause` match the first handler as well.
        std::rethrow_if_nested(e);
    } catch (const Cause& cause) {
        return cause.what();
    } catch (...) {
        return "(another type)";
    }
    return "(none)";
}

/// The names of temporary files ("*.tmp") a write left in `dir`.
inline std::vector<std::string> leftover_temporaries(const std::filesystem::path& dir)
{
    // Looks at `dir` itself and not at its subdirectories. The order of the names is unspecified,
    // so a test that expects several should sort them.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".tmp"))
            out.push_back(e.path().filename().string());
    return out;
}

inline const char* const WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

/// A minimal DOCX package whose body is `body` (WordprocessingML inside
/// w:body), with optional extra members.
inline std::string docx_of(const std::string& body, std::vector<Member> extra = {})
{
    // `body` is spliced in as it is, so it must be well-formed and escaped already. The w and r
    // prefixes are declared for it, but the document part gets no relationships of its own: a body
    // using r:id needs them among the `extra` members.
    std::vector<Member> members{
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
         "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>",
         true},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>",
         true},
        {"word/document.xml",
         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document xmlns:w=\"") + WORD_NS +
             "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>" + body +
             "</w:body></w:document>",
         true},
    };
    // Appended, not merged: an extra member named like one of the three above gives the archive
    // two entries of that name.
    for (auto& m : extra)
        members.push_back(std::move(m));
    return zip_of(members);
}

#ifdef VYN_DOC_TESTDATA
/// The committed fixture `name`.
inline std::filesystem::path fixture(const std::string& name)
{
    return std::filesystem::path(VYN_DOC_TESTDATA) / name;
}

inline std::string fixture_bytes(const std::string& name)
{
    return quorv_ai_agent_vyn::common::testing::slurp(fixture(name));
}
#endif

/// Faults of a saved package's structure, as a reader that checks the
/// package would find them: a part without a content type, an Override
/// that names no part, a relationship (of a part or of the package) to a
/// missing part.
inline std::vector<std::string> package_structure_faults(const std::string& data)
{
    using namespace quorv_ai_agent_vyn::mcp_os;
    std::vector<std::string> faults;
    OoxmlPackage package(data);
    // Folds ASCII letters only. It serves the Override check, where "/word/Document.xml" is taken
    // to name the member "word/document.xml".
    const auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    std::vector<std::string> members;
    for (const auto& name : package.names()) {
        // Recorded before the skips below, so an Override may name any member of the archive, a
        // .rels part included.
        members.push_back(lower(name));
        if (name.ends_with('/') || name == "[Content_Types].xml") continue;
        if (!name.ends_with(".rels") && !package.content_type(name)) faults.push_back("no content type: " + name);
        if (name.ends_with(".rels")) continue;
        for (const auto& r : package.relationships(name))
            if (!r.external && !package.contains(r.part)) faults.push_back(name + " -> missing " + r.part);
    }
    // The empty name asks for the relationships of the package itself, which the loop over its
    // members does not reach.
    for (const auto& r : package.relationships(""))
        if (!r.external && !package.contains(r.part)) faults.push_back("package -> missing " + r.part);
    pugi::xml_document types;
    package.read_xml("[Content_Types].xml", types);
    for (pugi::xml_node o : types.document_element().children()) {
        const std::string_view tag = o.name();
        // Accepts the element with or without a prefix, such as "ct:Override"; Default elements
        // are passed over, since they name an extension and no part.
        if (tag != "Override" && !tag.ends_with(":Override")) continue;
        std::string part = o.attribute("PartName").value();
        // A PartName begins with a slash and a member name does not, so "/word/document.xml" is
        // looked up as "word/document.xml". The message puts the slash back.
        if (part.starts_with('/')) part.erase(0, 1);
        if (std::find(members.begin(), members.end(), lower(part)) == members.end())
            faults.push_back("override of a missing part: /" + part);
    }
    return faults;
}

} // namespace ooxml_test
