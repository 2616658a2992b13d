/*
 * Decides whether a response is worth compressing and encodes bodies as gzip through zlib. Both
 * gzip_compress and GzipStream work through Deflater, which owns the zlib state: the first
 * finishes a member in one run, the second flushes after each piece and ends the member in
 * finish(). That state carries the window and checksum from one run to the next, so pieces must be
 * written in the order the client reads them.
 */
#include "quorv_ai_agent_vyn/web/http/gzip.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <zlib.h>

namespace quorv_ai_agent_vyn::web {

namespace {

// Level 6 is zlib's usual trade: small answers are dominated by the header
// cost anyway, and large ones are file contents read once.
constexpr int GZIP_LEVEL = 6;
constexpr int GZIP_WINDOW_BITS = 15 + 16; // 16: gzip wrapper instead of zlib

// "Text/Event-Stream; charset=utf-8" becomes "text/event-stream"; a response without a content
// type gives an empty string.
std::string lower_media_type(const Headers& headers)
{
    std::string media(find_header(headers, "content-type").value_or(""));
    media = media.substr(0, media.find(';'));
    while (!media.empty() && media.back() == ' ') media.pop_back();
    std::transform(media.begin(), media.end(), media.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return media;
}

// Expects the output of lower_media_type: the comparisons are case-sensitive and know nothing of
// parameters.
bool already_compressed(std::string_view media)
{
    // Bytes of no known type are mostly packed already (fonts, archives,
    // pictures a type table does not name): zipping them again only grows them.
    if (media == "application/octet-stream")
        return true;
    static constexpr std::array<std::string_view, 4> families = {"image/", "audio/", "video/", "font/"};
    for (std::string_view family : families) {
        // The first matching family settles the answer. SVG is the exception because it is XML
        // text and shrinks well.
        if (media.rfind(family, 0) == 0) return media != "image/svg+xml";
    }
    // Office documents and the other formats built on a ZIP package.
    static constexpr std::array<std::string_view, 3> packages = {
        "application/vnd.openxmlformats-officedocument.", "application/vnd.oasis.opendocument.",
        "application/vnd.ms-excel.sheet.macroenabled"};
    for (std::string_view package : packages) {
        if (media.rfind(package, 0) == 0) return true;
    }
    if (media.ends_with("+zip")) return true;
    // The array size must equal the number of entries: spare elements would be empty views and
    // match a response that has no content type.
    static constexpr std::array<std::string_view, 26> types = {
        "application/zip",         "application/gzip",        "application/x-gzip",
        "application/x-bzip",      "application/x-bzip2",     "application/x-xz",
        "application/x-lzma",      "application/zstd",        "application/x-zstd",
        "application/x-brotli",    "application/x-7z-compressed", "application/x-rar-compressed",
        "application/vnd.rar",     "application/x-gtar-compressed", "application/font-woff",
        "application/x-font-woff", "application/java-archive", "application/x-compress",
        "application/x-lzip",      "application/pdf",         "application/vnd.android.package-archive",
        "application/vnd.debian.binary-package", "application/x-redhat-package-manager",
        "application/vnd.ms-cab-compressed", "application/x-apple-diskimage", "application/ogg"};
    return std::find(types.begin(), types.end(), media) != types.end();
}

// Owns one zlib stream. zlib's internal state points back to the z_stream, so the object must stay
// at its address and is neither copied nor moved.
struct Deflater {
    z_stream zs{};
    Deflater()
    {
        if (deflateInit2(&zs, GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw GzipError("gzip: cannot initialise zlib");
    }
    ~Deflater() { deflateEnd(&zs); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Feeds all of `in` to zlib and collects what comes out, 16 KiB at a time: 40000 bytes of
    // output take turns of 16384, 16384 and 7232.
    std::string run(std::string_view in, int flush)
    {
        std::string out;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        std::array<char, 16384> buf;
        while (true) {
            zs.next_out = reinterpret_cast<Bytef*>(buf.data());
            zs.avail_out = static_cast<uInt>(buf.size());
            int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) throw GzipError("gzip: deflate failed");
            out.append(buf.data(), buf.size() - zs.avail_out);
            // When finishing, only Z_STREAM_END proves that the trailer is out. When flushing, a
            // completely filled buffer may mean more output is waiting, so the loop goes on until
            // some room is left.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : zs.avail_out != 0) break;
        }
        return out;
    }
};

} // namespace

bool should_gzip(std::string_view accept_encoding, int status, const Headers& response_headers,
                 std::optional<std::size_t> whole_body_size)
{
    if (accept_encoding.find("gzip") == std::string_view::npos) return false;
    // A 206 holds a byte range of the body, and compressing it would change the bytes that the
    // range counts.
    if (status == 206 || find_header(response_headers, "content-encoding")) return false;
    std::string media = lower_media_type(response_headers);
    if (media == "text/event-stream" || already_compressed(media)) return false;
    // A body of 499 bytes is left alone and one of 500 is compressed; without a known size the
    // check is skipped.
    if (whole_body_size && *whole_body_size < GZIP_MINIMUM_SIZE) return false;
    return true;
}

std::string gzip_compress(std::string_view data)
{
    Deflater d;
    return d.run(data, Z_FINISH);
}

// Held on the heap so that moving a GzipStream moves only the pointer and the z_stream stays in
// place. A moved-from stream has no Impl and must not be written to.
struct GzipStream::Impl {
    Deflater deflater;
};

GzipStream::GzipStream() : impl_(std::make_unique<Impl>()) {}
GzipStream::~GzipStream() = default;
GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream& GzipStream::operator=(GzipStream&&) noexcept = default;

std::string GzipStream::write(std::string_view piece)
{
    return impl_->deflater.run(piece, Z_SYNC_FLUSH);
}

std::string GzipStream::finish()
{
    // With no input left, this run writes the last block, the checksum and the length.
    return impl_->deflater.run({}, Z_FINISH);
}

} // namespace quorv_ai_agent_vyn::web
