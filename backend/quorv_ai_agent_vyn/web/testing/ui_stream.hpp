// Test support for the UI event transport over real sockets: a stand-in for
// the tab event-stream route (the steps such a route takes over a session),
// and a blocking client that reads the frames as a page's event source would.
// Test- and benchmark-only.
#pragma once

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web::testing {

/// The end of a stream: the current one marks its session closed and arms
/// the idle collection; a stale one leaves the session alone.
struct StreamEnd {
    std::shared_ptr<UiHub> hub;
    std::shared_ptr<SseClient> session;
    std::int64_t epoch;
    ~StreamEnd()
    {
        if (!session->end_stream(epoch)) return;
        session->mark_closed();
        hub->schedule_gc(session->session_id());
    }
};

/// What the live tails of the streams wrote, summed over every stream of a
/// route (loop-only): how large the batches were that reached the sockets.
struct StreamCounters {
    std::uint64_t writes = 0;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

/// One tab stream: begin, replay from `since` or repair (announced with a
/// ": repair" comment), then the live tail with keep-alives until the
/// session is closed or overflows, or the client goes.
inline asio::awaitable<void> serve_ui_stream(std::shared_ptr<UiHub> hub, std::shared_ptr<SseClient> session,
                                             std::int64_t since, StreamWriter& out,
                                             StreamCounters* counters = nullptr)
{
    const StreamStart start = session->begin_stream();
    session->mark_open();
    hub->cancel_gc(session->session_id());
    StreamEnd end{hub, session, start.epoch};
    std::vector<RingItem> backlog;
    if (!start.repair && since > 0 && !session->ring_gap(since)) {
        std::int64_t highest = since;
        const std::vector<RingItem> missed = session->ring_items_after(since);
        for (const RingItem& item : missed) {
            const std::string frame = item.frame();
            co_await out.write(frame);
            highest = item.seq;
        }
        backlog = session->consume_after(highest);
    } else {
        const std::string repair = ": repair\n\n";
        co_await out.write(repair);
        backlog = session->consume_after(0);
    }
    for (const RingItem& item : backlog) {
        const std::string frame = item.frame();
        co_await out.write(frame);
    }
    std::string batch;
    for (;;) {
        std::optional<RingItem> item;
        try {
            item = co_await session->next(SSE_KEEPALIVE_SECONDS);
        } catch (const StreamClosed&) {
            co_return;
        }
        if (!item) {
            const std::string keepalive = sse_keepalive();
            co_await out.write(keepalive);
            continue;
        }
        // As the page's stream: what queued meanwhile goes in the same write.
        batch.clear();
        append_sse_frame(batch, item->seq, *item->msg);
        const std::size_t more = session->take_frames(batch, 256 * 1024);
        if (counters) {
            ++counters->writes;
            counters->frames += 1 + more;
            counters->bytes += batch.size();
        }
        const std::size_t size = batch.size();
        co_await out.write_taking(batch);
        if (batch.capacity() < size) batch.reserve(size);
        // A write the socket took at once did not yield: give the turn up
        // once, so that what the producers add meanwhile goes in the next
        // batch, without a wake.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

/// GET /events/{id}?last=N: the stream of a registered session (404 for
/// any other id).
/// `counters`, when given, must outlive the route's streams.
inline void add_ui_stream_route(App& app, std::shared_ptr<UiHub> hub, StreamCounters* counters = nullptr)
{
    app.add_route(Method::Get, "/events/{id}", [hub, counters](Request& request) -> asio::awaitable<Response> {
        auto session = hub->get(request.path_param("id"));
        if (!session) co_return Response::json_error("no such session", 404);
        const std::int64_t since = std::stoll(request.query("last").value_or("0"));
        co_return Response::event_stream([hub, session, since, counters](StreamWriter& out) {
            return serve_ui_stream(hub, session, since, out, counters);
        });
    });
}

/// One event as the page's event source sees it.
struct Frame {
    std::int64_t id = -1;  ///< -1 for a comment
    std::string data;      ///< the data line's JSON, or the comment's text
};

/// A tab's event stream over a blocking loopback socket (HTTP/1.0, so the
/// body is the raw event text and ends when the stream ends).
class UiStreamClient {
public:
    UiStreamClient(std::uint16_t port, const std::string& token, const std::string& session_id,
                   std::int64_t last = 0)
        : UiStreamClient(port, "GET /events/" + session_id + "?last=" + std::to_string(last) +
                                   " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + token + "\r\n\r\n")
    {
    }
    /// A stream asked for with `request` (a whole HTTP/1.0 request head).
    /// `receive_buffer`: a small one makes a client that reads slowly stall
    /// the server's writes soon.
    UiStreamClient(std::uint16_t port, const std::string& request, int receive_buffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect to the test server failed");
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send to the test server failed");
    }
    ~UiStreamClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    UiStreamClient(const UiStreamClient&) = delete;
    UiStreamClient& operator=(const UiStreamClient&) = delete;

    int fd() const noexcept { return fd_; }
    bool ended() const noexcept { return ended_; }
    /// The answer's status line and fields, once they have arrived.
    const std::string& head() const noexcept { return head_; }
    /// Frames that broke the event format (should stay empty).
    const std::vector<std::string>& broken() const noexcept { return broken_; }

    /// Reads what has arrived (blocking for at most the socket's time-out
    /// when nothing has) and returns the complete frames among it.
    std::vector<Frame> read_some()
    {
        std::array<char, 65536> buf;
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        // Interrupted by a signal this process handles: nothing read, the
        // stream goes on.
        if (n < 0 && errno == EINTR)
            return take_frames();
        if (n <= 0)
            ended_ = true;
        else
            raw_.append(buf.data(), static_cast<std::size_t>(n));
        return take_frames();
    }

    /// Reads until `count` event frames (comments not counted) have arrived
    /// in all, or the stream ends, or the time-out passes without data.
    std::vector<Frame> read_events(std::size_t count)
    {
        std::vector<Frame> out;
        std::size_t events = 0;
        while (events < count && !ended_) {
            for (auto& f : read_some()) {
                if (f.id >= 0) ++events;
                out.push_back(std::move(f));
            }
        }
        return out;
    }

    /// Reads until the stream ends (or the time-out passes without data).
    std::vector<Frame> read_to_end()
    {
        std::vector<Frame> out;
        while (!ended_) {
            for (auto& f : read_some()) out.push_back(std::move(f));
        }
        return out;
    }

private:
    std::vector<Frame> take_frames()
    {
        std::vector<Frame> out;
        if (!head_done_) {
            const std::size_t end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return out;
            head_ = raw_.substr(0, end);
            raw_.erase(0, end + 4);
            head_done_ = true;
        }
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = raw_.find("\n\n", start);
            if (end == std::string::npos) break;
            parse(std::string_view(raw_).substr(start, end - start), out);
            start = end + 2;
        }
        raw_.erase(0, start);
        return out;
    }

    void parse(std::string_view block, std::vector<Frame>& out)
    {
        if (block.starts_with(": ")) {
            out.push_back(Frame{-1, std::string(block.substr(2))});
            return;
        }
        constexpr std::string_view mid = "\nevent: message\ndata: ";
        const std::size_t m = block.find(mid);
        if (!block.starts_with("id: ") || m == std::string_view::npos ||
            block.substr(m + mid.size()).find('\n') != std::string_view::npos ||
            block.find('\r') != std::string_view::npos) {
            broken_.emplace_back(block);
            return;
        }
        out.push_back(Frame{std::stoll(std::string(block.substr(4, m - 4))), std::string(block.substr(m + mid.size()))});
    }

    int fd_ = -1;
    bool head_done_ = false;
    std::string head_;
    bool ended_ = false;
    std::string raw_;
    std::vector<std::string> broken_;
};

} // namespace quorv_ai_agent_vyn::web::testing
