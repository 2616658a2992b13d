// A small test client of the UI protocol over real loopback sockets: what a
// page does, blocking and step by step. A tab posts its session, opens its
// event stream and posts its commands; the stream's events are read as a
// page's event source reads them. Test- and benchmark-only.
//
//     UiTab tab(port, launch_token);
//     tab.open_session();                 // POST /api/ui/session
//     tab.open_stream();                  // GET /api/ui/events
//     auto reply = tab.command({{"type", "list_chats"}});
//     auto chats = tab.wait_for("chats");
#pragma once

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/web/http/app.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_stream.hpp"

namespace quorv_ai_agent_vyn::web::testing {

/// One HTTP answer as the client read it.
struct HttpReply {
    int status = 0;
    /// Field names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const
    {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
    /// The body as a JSON object ({} when it is none).
    boost::json::object json() const
    {
        try {
            boost::json::value v = common::loads(body);
            if (v.is_object()) return std::move(v.get_object());
        } catch (const std::exception&) {
        }
        return {};
    }
};

/// A connected blocking loopback socket whose reads give up after
/// `timeout` without data.
inline int connect_loopback(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(20),
                            int receive_buffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to the test server failed");
    }
    return fd;
}

inline void send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        // A signal handled in this process (a child's end) interrupts a
        // blocking call; it is no failure of the connection.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send to the test server failed");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

/// Parses one whole answer (head and a Content-Length or read-to-end body).
inline HttpReply parse_http_reply(const std::string& raw)
{
    HttpReply r;
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) return r;
    r.status = std::atoi(raw.substr(9, 3).c_str());
    std::size_t at = raw.find("\r\n") + 2;
    while (at < head_end) {
        const std::size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        at = eol + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t vstart = colon + 1;
        while (vstart < line.size() && line[vstart] == ' ') ++vstart;
        r.headers.emplace_back(std::move(name), line.substr(vstart));
    }
    r.body = raw.substr(head_end + 4);
    return r;
}

/// One request on a fresh connection ("Connection: close"); the answer is
/// read to its end. `headers` are whole lines without the line break.
inline HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                              const std::vector<std::string>& headers, std::string_view body = {})
{
    const int fd = connect_loopback(port);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string request;
    request.reserve(256 + body.size());
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
    for (const auto& h : headers) request.append(h).append("\r\n");
    if (!body.empty() || method == "POST")
        request.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
    request.append("\r\n\r\n");
    send_all(fd, request);
    send_all(fd, body);
    std::string raw;
    std::array<char, 65536> buf;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buf.data(), static_cast<std::size_t>(n));
    }
    return parse_http_reply(raw);
}

/// One event of a tab's stream, its data parsed.
struct UiEvent {
    std::int64_t id = -1;  ///< -1 for a comment (keep-alive)
    boost::json::object msg;
    std::string text;      ///< the data line, or the comment's text

    std::string type() const
    {
        const auto* t = msg.if_contains("type");
        return t && t->is_string() ? std::string(t->get_string()) : std::string();
    }
};

/// A page's tab: its session, its event stream and its commands, against
/// the backend's application on `port`.
class UiTab {
public:
    UiTab(std::uint16_t port, std::string launch_token) : port_(port), token_(std::move(launch_token)) {}

    /// POST /api/ui/session with `body`; on 200 the tab keeps the session
    /// and client ids it was given.
    HttpReply open_session(const boost::json::object& body = {}, const std::vector<std::string>& extra = {})
    {
        HttpReply r = post("/api/ui/session", common::dumps(body), extra);
        if (r.status == 200) {
            const auto answer = r.json();
            session_id_ = std::string(answer.at("session_id").as_string());
            client_id_ = std::string(answer.at("client_id").as_string());
        }
        return r;
    }

    /// GET /api/ui/events for this tab's session (or `sid`), with `since`
    /// and a Last-Event-ID field when given. Replaces an open stream.
    void open_stream(std::int64_t since = 0, std::optional<std::string> last_event_id = std::nullopt,
                     std::optional<std::string> sid = std::nullopt, int receive_buffer = 0)
    {
        std::string target = "/api/ui/events?sid=" + sid.value_or(session_id_);
        if (since != 0) target += "&since=" + std::to_string(since);
        std::string head = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                           std::string(LAUNCH_TOKEN_HEADER) + ": " + token_ + "\r\n";
        if (last_event_id) head += "Last-Event-ID: " + *last_event_id + "\r\n";
        head += "\r\n";
        stream_.reset();
        stream_ = std::make_unique<UiStreamClient>(port_, head, receive_buffer);
        pending_.clear();
    }
    void close_stream() { stream_.reset(); }
    UiStreamClient& stream() { return *stream_; }

    /// POST /api/ui/cmd with `cmd` and this tab's "sid" (unless it has one).
    HttpReply command(boost::json::object cmd, const std::vector<std::string>& extra = {})
    {
        if (!cmd.contains("sid") && !session_id_.empty()) cmd["sid"] = session_id_;
        return post("/api/ui/cmd", common::dumps(cmd), extra);
    }
    /// command(), the answer's body as JSON.
    boost::json::object command_json(boost::json::object cmd) { return command(std::move(cmd)).json(); }

    /// A POST with the launch token and `body` as it is.
    HttpReply post(std::string_view path, std::string_view body, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> headers = {std::string(LAUNCH_TOKEN_HEADER) + ": " + token_};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return http_request(port_, "POST", path, headers, body);
    }
    HttpReply get(std::string_view path) const
    {
        return http_request(port_, "GET", path, {std::string(LAUNCH_TOKEN_HEADER) + ": " + token_});
    }

    /// The next event or comment of the stream; nullopt when the stream
    /// ended or nothing came within the socket's time-out.
    std::optional<UiEvent> next_event()
    {
        while (pending_.empty()) {
            if (!stream_ || stream_->ended()) return std::nullopt;
            const std::size_t before = pending_.size();
            for (auto& f : stream_->read_some()) pending_.push_back(to_event(std::move(f)));
            if (pending_.size() == before && stream_->ended()) return std::nullopt;
        }
        UiEvent e = std::move(pending_.front());
        pending_.erase(pending_.begin());
        seen_.push_back(e);
        return e;
    }

    /// Reads events until one satisfies `pred` (returned) or `max_events`
    /// were read or the stream went quiet; every event read is kept in
    /// seen().
    std::optional<UiEvent> wait_until(const std::function<bool(const UiEvent&)>& pred, int max_events = 2000)
    {
        for (int i = 0; i < max_events; ++i) {
            auto e = next_event();
            if (!e) return std::nullopt;
            if (pred(*e)) return e;
        }
        return std::nullopt;
    }
    /// wait_until the first event of `type`.
    std::optional<UiEvent> wait_for(std::string_view type, int max_events = 2000)
    {
        return wait_until([type](const UiEvent& e) { return e.type() == type; }, max_events);
    }

    const std::vector<UiEvent>& seen() const noexcept { return seen_; }
    void clear_seen() { seen_.clear(); }
    const std::string& session_id() const noexcept { return session_id_; }
    const std::string& client_id() const noexcept { return client_id_; }
    void set_session_id(std::string id) { session_id_ = std::move(id); }
    std::uint16_t port() const noexcept { return port_; }
    const std::string& launch_token() const noexcept { return token_; }

private:
    static UiEvent to_event(Frame f)
    {
        UiEvent e;
        e.id = f.id;
        e.text = std::move(f.data);
        if (e.id >= 0) {
            try {
                boost::json::value v = common::loads(e.text);
                if (v.is_object()) e.msg = std::move(v.get_object());
            } catch (const std::exception&) {
            }
        }
        return e;
    }

    std::uint16_t port_;
    std::string token_;
    std::string session_id_;
    std::string client_id_;
    std::unique_ptr<UiStreamClient> stream_;
    std::vector<UiEvent> pending_;
    std::vector<UiEvent> seen_;
};

} // namespace quorv_ai_agent_vyn::web::testing
