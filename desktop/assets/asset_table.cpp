/*
 * Answers a request of the window from a table of compressed files held in memory. An address goes
 * through `request_path` to become a plain path, `lookup_asset` turns that into a table entry,
 * `decompress` restores its bytes, and `content_type` takes the path and those restored bytes to
 * name the type. The functions keep no state of their own. The lookup is a binary search, so it
 * relies on the table being sorted by path.
 */
#include "desktop/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

namespace plimo::desktop {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const Asset* find_exact(std::span<const Asset> table, std::string_view key)
{
    // Finds the first entry whose path is not below the key. On a miss that is a later neighbour
    // or the end, hence both checks on the next line.
    const auto it = std::lower_bound(table.begin(), table.end(), key,
                                     [](const Asset& a, std::string_view k) { return a.path < k; });
    return it != table.end() && it->path == key ? &*it : nullptr;
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

// Formats told by their leading bytes: images, fonts and media.
std::string_view sniffed_type(std::string_view b)
{
    using namespace std::string_view_literals;
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF"sv && b.substr(8, 4) == "WEBP"sv) return "image/webp";
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF"sv && b.substr(8, 4) == "WAVE"sv) return "audio/wav";
    // The `sv` suffix keeps the zero bytes in the signature. As a plain C string it would end at
    // the first one and be empty, and an empty prefix matches every file.
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    if (starts_with_bytes(b, "BM"sv) && b.size() >= 14) return "image/bmp";
    if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
    if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
    if (starts_with_bytes(b, "\x00\x01\x00\x00"sv) || starts_with_bytes(b, "true"sv)) return "font/ttf";
    if (starts_with_bytes(b, "OTTO"sv)) return "font/otf";
    if (starts_with_bytes(b, "OggS"sv)) return "audio/ogg";
    if (starts_with_bytes(b, "ID3"sv)) return "audio/mpeg";
    if (starts_with_bytes(b, "fLaC"sv)) return "audio/flac";
    if (starts_with_bytes(b, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
    // An MP4 file begins with the length of its first box, so the fixed letters sit at offset 4.
    if (b.size() >= 8 && b.substr(4, 4) == "ftyp"sv) return "video/mp4";
    return {};
}

} // namespace

std::string request_path(std::string_view uri)
{
    // Past "scheme://host" (an address without "//" is all path).
    if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
        uri.remove_prefix(scheme + 3);
        const auto slash = uri.find_first_of("/?#");
        uri.remove_prefix(slash == std::string_view::npos ? uri.size() : slash);
    }
    // The query is cut before escapes are decoded, so an escaped "%3F" becomes a "?" that belongs
    // to the path and no longer starts a query.
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string out;
    out.reserve(uri.size());
    for (std::size_t i = 0; i < uri.size(); ++i) {
        // "%61" gives 6 * 16 + 1 = 97, the letter "a". A "%" without two hex digits after it is
        // copied as it stands. Decoded output is not scanned again, so "%2561" yields "%61".
        if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 && hex_value(uri[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2]));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

const Asset& lookup_asset(std::span<const Asset> table, std::string_view path)
{
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string p = path.empty() ? "index.html" : std::string(path.starts_with('/') ? path.substr(1) : path);
    // For "/static/" the keys tried are "/static", "/static.html" and "/static/index.html", in
    // that order.
    for (const std::string& key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html"})
        if (const Asset* a = find_exact(table, key)) return *a;
    const Asset* index = find_exact(table, "/index.html");
    if (!index) throw std::logic_error("the asset table has no /index.html");
    return *index;
}

std::string decompress(const Asset& asset)
{
    std::string out(asset.size, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written, so a stream
    // that ends early is caught by comparing it with `asset.size`.
    std::size_t size = out.size();
    const auto result =
        BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
        throw std::runtime_error("asset " + std::string(asset.path) + " does not decompress");
    return out;
}

std::string_view content_type(std::string_view path, std::string_view bytes)
{
    // Only the last path segment is searched for a dot, so a dot in a folder name does not count
    // as an extension.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
    if (ext == ".svg") return "image/svg+xml";
    if (const auto sniffed = sniffed_type(bytes); !sniffed.empty()) return sniffed;
    if (dot == std::string_view::npos) return "application/octet-stream";
    // The page's text files are UTF-8 and say so, so no guess is needed.
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "text/html; charset=utf-8";
}

} // namespace plimo::desktop
