// The page's files compiled into plimo-desktop: a read-only table from URL
// path to Brotli-compressed bytes, built from the page folder at build time
// (plimo-pack-assets), and the way a request of the window is answered from
// it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace plimo::desktop {

/// One file of the table. `path` is its URL path ("/index.html",
/// "/static/app.js"); `brotli` its compressed bytes; `size` its size as served.
struct Asset {
    std::string_view path;
    std::string_view brotli;
    std::size_t size;
};

/// The table of this build, sorted by path. Always holds "/index.html".
std::span<const Asset> asset_table();

/// The path part of a request address ("plimo://localhost/static/app.js?v=1"
/// gives "/static/app.js"): scheme and host, query and fragment dropped,
/// percent escapes decoded. The bare root gives "".
std::string request_path(std::string_view uri);

/// The entry that answers a request for `path` (as `request_path` gives it):
/// with one trailing "/" dropped and an empty path meaning index.html, the
/// first of "/<p>", "/<p>.html", "/<p>/index.html" that exists, else
/// "/index.html". So every request is answered.
const Asset& lookup_asset(std::span<const Asset> table, std::string_view path);

/// The entry's bytes as served. Throws std::runtime_error when the data does
/// not decompress to `size` bytes.
std::string decompress(const Asset& asset);

/// The content type of a served file: from its leading bytes where they name
/// an image, font or media format, else from the extension of `path` (".svg"
/// always from the extension); an unknown extension is HTML and no extension
/// an untyped byte stream.
std::string_view content_type(std::string_view path, std::string_view bytes);

} // namespace plimo::desktop
