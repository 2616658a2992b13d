// The compression layer's rules and gzip encoding (zlib).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

/// Bodies that arrive whole and are smaller than this go out as they are.
inline constexpr std::size_t GZIP_MINIMUM_SIZE = 500;

/// Raised when zlib fails (only on memory exhaustion in practice).
class GzipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Whether an answer is compressed: the request's Accept-Encoding mentions
/// gzip, the answer has no Content-Encoding, is not a 206, not an event
/// stream and not already-compressed content (archives and packages built
/// on them, PDF, images other than SVG, audio, video, fonts, and bytes of no
/// known type), and a whole body (`whole_body_size` set) is at
/// least GZIP_MINIMUM_SIZE bytes. Streamed bodies pass nullopt.
bool should_gzip(std::string_view accept_encoding, int status, const Headers& response_headers,
                 std::optional<std::size_t> whole_body_size);

/// `data` as one gzip member.
std::string gzip_compress(std::string_view data);

/// A gzip member written piece by piece; every piece is flushed so the client
/// can decode it at once. Not thread-safe.
class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    GzipStream(GzipStream&&) noexcept;
    GzipStream& operator=(GzipStream&&) noexcept;

    /// The compressed bytes of `piece`, flushed to a byte boundary.
    std::string write(std::string_view piece);
    /// The member's trailer; call once, last.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quorv_ai_agent_vyn::web
