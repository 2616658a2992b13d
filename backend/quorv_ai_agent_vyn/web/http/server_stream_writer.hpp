// The writer of a streamed body, which a streamed answer (server_respond.cpp)
// and a compressed file answer (server_send_file.cpp) write their bodies
// through; it and its writer thread are in server_stream_writer.cpp. Not for
// others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "quorv_ai_agent_vyn/web/http/gzip.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"
#include "quorv_ai_agent_vyn/web/http/server_detail.hpp"

namespace quorv_ai_agent_vyn::web::server_detail {

struct WriterWait;
class WriteBehind;

// The streamed body of one response: chunked on HTTP/1.1, raw until close on
// HTTP/1.0; optionally gzip piece by piece.
//
// A body that may be compressed can hold its head back (defer_head) until
// its first piece: when that piece does not shrink, the body is taken to be
// of bytes that are packed already, and the head goes out without the coding
// and every piece as it is, so that compressing never makes an answer larger.
//
// Every write has a deadline, counted from the client's last progress: the
// last time it took bytes off the connection (written minus what the kernel
// still holds for it). A write that fits into the socket's buffer is no
// progress while the client takes nothing, so small writes (an event
// stream's keep-alives) cannot keep a stalled client's connection open. A
// missed deadline fails with beast::error::timeout; the connection closes.
//
// Large writes, and any write while earlier ones still wait, go to the
// writer thread (WriteBehind); the body waits for it only when much is waiting, and
// at its end, so that it ends with every byte written.
class WireWriter final : public StreamWriter {
public:
    WireWriter(beast::tcp_stream& stream, std::chrono::milliseconds timeout, std::size_t head_bytes, bool chunked,
               std::optional<GzipStream> gzip)
        : stream_(stream), timeout_(timeout), written_(head_bytes), chunked_(chunked), gzip_(std::move(gzip))
    {
    }

    /// Holds `head` back until the first piece (or the end) decides whether
    /// the body is compressed; the head then gets the coding's fields.
    void defer_head(http::response<http::empty_body> head) { pending_head_.emplace(std::move(head)); }

    ~WireWriter() override;

    WireWriter(const WireWriter&) = delete;
    WireWriter& operator=(const WireWriter&) = delete;

    asio::awaitable<void> write(std::string_view data) override;
    asio::awaitable<void> write_taking(std::string& data) override;
    /// Bytes already in the body's coding (the compressed first piece of a
    /// file the caller probed with the same GzipStream it handed over).
    asio::awaitable<void> write_coded(std::string_view bytes);
    asio::awaitable<void> finish();
    // Waits until the writer thread has written everything handed to it.
    asio::awaitable<void> flush();

private:
    asio::awaitable<void> start_with(std::string_view first);
    asio::awaitable<void> send_pending_head();
    asio::awaitable<void> put(std::string_view bytes);
    template <class Buffers>
    asio::awaitable<void> send(const Buffers& buffers);
    void check_stalled();
    asio::awaitable<void> start_behind();
    template <class Buffers>
    asio::awaitable<void> hand(const Buffers& buffers);
    asio::awaitable<void> wait_for_writer(std::size_t limit);
    template <class Buffers>
    std::size_t send_now(const Buffers& buffers) noexcept;
    void look_at_progress();

    beast::tcp_stream& stream_;
    std::chrono::milliseconds timeout_;
    // Bytes the loop handed to the kernel itself, and those it handed to the
    // writer thread; of all the kernel took, those the client had taken when
    // last looked at.
    std::uint64_t written_;
    std::uint64_t handed_ = 0;
    std::uint64_t taken_ = 0;
    std::chrono::steady_clock::time_point progress_at_ = std::chrono::steady_clock::now();
    // Bytes taken at once since the body last waited or handed off.
    std::size_t inline_bytes_ = 0;
    bool chunked_;
    std::optional<GzipStream> gzip_;
    std::optional<http::response<http::empty_body>> pending_head_;
    std::shared_ptr<WriterWait> wait_;
    std::shared_ptr<WriteBehind> behind_;
};

} // namespace quorv_ai_agent_vyn::web::server_detail
