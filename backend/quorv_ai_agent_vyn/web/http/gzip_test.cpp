/*
 * Checks the compression rules against a table of responses, and the encoder by decoding its
 * output again with zlib. Gunzip keeps its state between calls, so a test can feed it the pieces
 * of one member as they are produced and compare what each yields. Corrupt data, including a wrong
 * checksum in the trailer, makes feed() throw and so fails the test.
 */
#include "quorv_ai_agent_vyn/web/http/gzip.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace quorv_ai_agent_vyn::web {
namespace {

// Incremental gunzip, so a test can see what each flushed piece decodes to.
class Gunzip {
public:
    // Adding 32 lets zlib detect a gzip or zlib header by itself, so decoding alone does not prove
    // which wrapper was written.
    Gunzip() { inflateInit2(&zs_, 15 + 32); }
    ~Gunzip() { inflateEnd(&zs_); }
    // Decodes as much as `in` allows and returns it. One Gunzip reads one member: later calls
    // continue where the previous one stopped.
    std::string feed(std::string_view in)
    {
        std::string out;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs_.avail_in = static_cast<uInt>(in.size());
        char buf[4096];
        do {
            zs_.next_out = reinterpret_cast<Bytef*>(buf);
            zs_.avail_out = sizeof buf;
            int rc = inflate(&zs_, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible, as when the turn before had
            // used up the input and exactly filled buf.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("inflate failed");
            // A full buffer may hide more output, so the loop runs again: 10000 decoded bytes come
            // as 4096, 4096 and 1808.
            out.append(buf, sizeof buf - zs_.avail_out);
        } while (zs_.avail_out == 0);
        return out;
    }

private:
    z_stream zs_{};
};

TEST(Gzip, WhenToCompress)
{
    const Headers json = {{"Content-Type", "application/json"}};
    struct Case {
        std::string accept;
        int status;
        Headers headers;
        std::optional<std::size_t> size;
        bool gzip;
    };
    // The sizes 500 and 499 sit on either side of GZIP_MINIMUM_SIZE. The 404 row shows that an
    // error answer is compressed like any other, and the nullopt rows stand for streamed bodies,
    // where only the headers, the status and the accepted encoding decide.
    const Case cases[] = {
        {"gzip, deflate", 200, json, 500, true},
        {"gzip", 200, json, 499, false},
        {"deflate, br", 200, json, 5000, false},
        {"", 200, json, 5000, false},
        {"gzip", 206, json, 5000, false},
        {"gzip", 404, json, 5000, true},
        {"gzip", 200, {{"Content-Type", "text/event-stream"}}, std::nullopt, false},
        {"gzip", 200, {{"content-type", "Text/Event-Stream; charset=utf-8"}}, std::nullopt, false},
        {"gzip", 200, {{"Content-Type", "text/plain"}, {"Content-Encoding", "br"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "image/png"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "image/svg+xml"}}, 5000, true},
        {"gzip", 200, {{"Content-Type", "font/woff2"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/octet-stream"}}, 16384, false},
        {"gzip", 200, {{"Content-Type", "application/zip"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/pdf"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/gzip"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/x-xz"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/zstd"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/x-brotli"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/x-gtar-compressed"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/epub+zip"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
         5000, false},
        {"gzip", 200, {{"Content-Type", "application/vnd.oasis.opendocument.text"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "font/woff"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "image/webp"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "image/jpeg; charset=binary"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "audio/mpeg"}}, 5000, false},
        {"gzip", 200, {{"Content-Type", "application/javascript"}}, 5000, true},
        {"gzip", 200, {{"Content-Type", "application/xml"}}, 5000, true},
        {"gzip", 200, {{"Content-Type", "video/mp4"}}, std::nullopt, false},
        {"gzip", 200, {{"Content-Type", "text/plain"}}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_gzip(c.accept, c.status, c.headers, c.size), c.gzip)
            << c.accept << " " << c.status << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST(Gzip, WholeBodyRoundTrip)
{
    std::string data;
    // The products vary but use only digits and commas, so the data has to shrink.
    for (int i = 0; i < 10000; ++i) data += std::to_string(i * 7919) + ",";
    std::string packed = gzip_compress(data);
    EXPECT_LT(packed.size(), data.size());
    // A gzip member starts with 0x1f. This check tells it from a zlib wrapper, which Gunzip would
    // decode just as well.
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(Gunzip().feed(packed), data);
    // Empty input still has to give a complete member that decodes to nothing.
    EXPECT_EQ(Gunzip().feed(gzip_compress("")), "");
}

TEST(Gzip, AStreamMovedKeepsItsState)
{
    GzipStream first;
    Gunzip reader;
    std::string out = first.write("the first piece, ");
    // The move comes in the middle of a member. The new owner must continue with the same window
    // and checksum; a fresh stream would put a second header between the pieces and the reader
    // would not get the joined text.
    GzipStream moved(std::move(first));
    out += moved.write("then the rest");
    out += moved.finish();
    EXPECT_EQ(reader.feed(out), "the first piece, then the rest");
}

TEST(Gzip, EveryStreamedPieceDecodesAtOnce)
{
    GzipStream stream;
    Gunzip reader;
    for (int i = 0; i < 5; ++i) {
        std::string piece = "data: event " + std::to_string(i) + "\n\n";
        // One reader spans the loop, as a client would. Without the flush in write(), zlib could
        // hold a short piece back and feed() would return less than was written.
        EXPECT_EQ(reader.feed(stream.write(piece)), piece);
    }
    // The end of the member carries no text, but reading it makes zlib compare the checksum and
    // length with everything decoded so far.
    EXPECT_EQ(reader.feed(stream.finish()), "");
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
