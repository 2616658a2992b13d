// The chat API client against baselines measured in the same run, on the
// same loopback server (a plain thread serving prebuilt bytes):
// - a 100k-event task stream of mixed event sizes, and one event of almost
//   8 MiB, each sent in 1-byte and in 64 KiB HTTP chunks, read through
//   ApiClient::stream_ui_events (every event decoded and handed on) against
//   reading the same response's bytes with the bare common::HttpClient;
// - a small unary call (list_models) against the same GET made with the
//   bare common::HttpClient, sequentially over one kept-alive connection.
// Prints each figure beside its baseline and the ratio.
//
// Usage: vyn_api_client_bench [events]   (default 100000)
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) takes each case once,
// with a 64 KiB event in 1-byte chunks and 20 unary calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"

#include "timing.hpp"

namespace {

namespace asio = boost::asio;
namespace common = quorv_ai_agent_vyn::common;
namespace control = quorv_ai_agent_vyn::control;

using bench_timing::median_seconds;

std::string chunked_response(const std::string& body, std::size_t chunk)
{
    char hex[32];
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n";
    out.reserve(out.size() + body.size() * (chunk == 1 ? 6 : 1) + 64);
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        std::size_t n = std::min(chunk, body.size() - at);
        std::snprintf(hex, sizeof hex, "%zx\r\n", n);
        out += hex;
        out.append(body, at, n);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

// Mostly small events with every tenth a larger one, as a live run sends
// (deltas, then a bubble patch now and then).
std::string mixed_events(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::size_t text = i % 10 == 0 ? 1500 : 20 + static_cast<std::size_t>(i % 120);
        out += "data: {\"event\": {\"type\": \"delta\", \"seq\": " + std::to_string(i) + ", \"text\": \"" +
               std::string(text, 'x') + "\"}}\n\n";
    }
    return out;
}

std::string big_event(std::size_t size)
{
    const std::string head = "data: {\"event\": {\"type\": \"bubble\", \"text\": \"";
    const std::string tail = "\"}}\n\n";
    return head + std::string(size - head.size() - tail.size(), 'y') + tail;
}

void send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), std::min<std::size_t>(data.size(), 1 << 20), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Serves prebuilt answers by path: a stream closes its connection after it,
// the models answer keeps it alive.
class RawServer {
public:
    RawServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
            throw std::runtime_error("bind failed");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }

    void add(const std::string& path, std::string response) { answers_[path] = std::move(response); }
    void start()
    {
        std::thread([this] {
            for (;;) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        }).detach();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve(int fd)
    {
        std::string in;
        char buffer[4096];
        for (;;) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                in.append(buffer, static_cast<std::size_t>(n));
            }
            std::string line = in.substr(0, in.find("\r\n"));
            in.erase(0, end + 4);
            std::size_t sp = line.find(' ');
            std::string target = line.substr(sp + 1, line.rfind(' ') - sp - 1);
            std::string path = target.substr(0, target.find('?'));
            auto it = answers_.find(path);
            if (it == answers_.end()) {
                send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            send_all(fd, it->second);
            if (it->second.find("Connection: close") != std::string::npos) {
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
                return;
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::map<std::string, std::string> answers_;
};

double time_on_loop(const std::function<asio::awaitable<void>(asio::io_context&)>& body, int runs)
{
    return median_seconds(
        [&] {
            asio::io_context ioc;
            std::exception_ptr failure;
            asio::co_spawn(ioc, body(ioc), [&failure](std::exception_ptr e) { failure = e; });
            ioc.run();
            if (failure)
                std::rethrow_exception(failure);
        },
        runs);
}

// Every byte of the response through the bare client.
asio::awaitable<void> read_raw(asio::io_context& ioc, std::string url, std::size_t* bytes)
{
    common::HttpClient http(ioc.get_executor());
    common::HttpRequest req;
    req.url = std::move(url);
    req.query = {{"after_seq", "0"}};
    common::HttpStream stream = co_await http.stream(std::move(req));
    std::size_t total = 0;
    for (;;) {
        std::string_view piece = co_await stream.read();
        if (piece.empty())
            break;
        total += piece.size();
    }
    *bytes = total;
}

// The same bytes through the bare client, each frame's data line then parsed
// with the project's JSON reader: the work no event reader can skip.
asio::awaitable<void> read_raw_and_parse(asio::io_context& ioc, std::string url, std::size_t* events)
{
    common::HttpClient http(ioc.get_executor());
    common::HttpRequest req;
    req.url = std::move(url);
    req.query = {{"after_seq", "0"}};
    common::HttpStream stream = co_await http.stream(std::move(req));
    std::string buffer;
    std::size_t count = 0;
    for (;;) {
        std::string_view piece = co_await stream.read();
        if (piece.empty())
            break;
        buffer.append(piece);
        std::size_t start = 0;
        for (std::size_t end; (end = buffer.find("\n\n", start)) != std::string::npos; start = end + 2) {
            boost::json::value v = common::loads(std::string_view(buffer).substr(start + 6, end - start - 6));
            count += v.is_object() ? 1 : 0;
        }
        buffer.erase(0, start);
    }
    *events = count;
}

asio::awaitable<void> read_events(asio::io_context& ioc, std::string origin, std::string task, std::size_t* events)
{
    control::ApiClient api(ioc.get_executor(), origin, "token");
    control::UiEventStream stream = api.stream_ui_events(task, 0);
    std::size_t count = 0;
    for (;;) {
        auto item = co_await stream.next();
        if (!item)
            break;
        ++count;
    }
    *events = count;
}

void report(const char* name, double baseline, double measured, const std::string& extra)
{
    std::printf("%-34s baseline %8.3f s  client %8.3f s  ratio %6.2f  %s\n", name, baseline, measured,
                measured / baseline, extra.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    // The bare HTTP client spends about 10 us on each 1-byte HTTP chunk, so
    // the 1-byte cases read a twentieth of the stream and a 1 MiB event
    // (the ratio, not the time, is the figure).
    const std::string mixed = mixed_events(count);
    const std::string mixed_small = mixed_events(count / 20);
    const std::string big = big_event(control::SSE_MAX_FRAME_BYTES - 16);
    const bool smoke = bench_timing::smoke_run();
    const std::string big_small = big_event(smoke ? 64 << 10 : 1 << 20);
    RawServer server;
    const std::string base = "/api/v1/chat/tasks/";
    server.add(base + "mixed-1/events/stream", chunked_response(mixed_small, 1));
    server.add(base + "mixed-64k/events/stream", chunked_response(mixed, 64 * 1024));
    server.add(base + "big-1/events/stream", chunked_response(big_small, 1));
    server.add(base + "big-64k/events/stream", chunked_response(big, 64 * 1024));
    const std::string models = R"({"models": ["model-small", "model-large"], "default_model_id": "model-small"})";
    server.add("/api/v1/chat/models", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(models.size()) + "\r\n\r\n" + models);
    server.start();
    std::printf("stream of %d events, %zu bytes; one event of %zu bytes\n", count, mixed.size(), big.size());

    struct Case {
        const char* name;
        std::string task;
        int runs;
    };
    const Case cases[] = {{"events/20, 1-byte chunks", "mixed-1", 1},
                          {"events, 64 KiB chunks", "mixed-64k", 5},
                          {"1 MiB event, 1-byte chunks", "big-1", 1},
                          {"8 MiB event, 64 KiB chunks", "big-64k", 5}};
    for (const auto& c : cases) {
        std::size_t bytes = 0;
        std::size_t events = 0;
        const std::string url = server.origin() + base + c.task + "/events/stream";
        const int runs = smoke ? 1 : c.runs;
        double raw = time_on_loop([&](asio::io_context& ioc) { return read_raw(ioc, url, &bytes); }, runs);
        double client = time_on_loop(
            [&](asio::io_context& ioc) { return read_events(ioc, server.origin(), c.task, &events); }, runs);
        report(c.name, raw, client, std::to_string(events) + " events, " + std::to_string(bytes) + " bytes");
        if (c.task.ends_with("64k")) {
            std::size_t parsed = 0;
            double parse = time_on_loop(
                [&](asio::io_context& ioc) { return read_raw_and_parse(ioc, url, &parsed); }, runs);
            report("  against bytes + JSON parse", parse, client, std::to_string(parsed) + " parsed");
        }
    }

    const int calls = smoke ? 20 : 2000;
    double bare = time_on_loop(
        [&](asio::io_context& ioc) -> asio::awaitable<void> {
            common::HttpClient http(ioc.get_executor());
            for (int i = 0; i < calls; ++i) {
                common::HttpRequest req;
                req.url = server.origin() + "/api/v1/chat/models";
                req.headers.add("Authorization", "Bearer token");
                common::HttpResponse r = co_await http.request(std::move(req));
                if (r.status != 200)
                    throw std::runtime_error("unexpected status");
            }
        },
        smoke ? 1 : 3);
    double api = time_on_loop(
        [&](asio::io_context& ioc) -> asio::awaitable<void> {
            control::ApiClient client(ioc.get_executor(), server.origin(), "token");
            for (int i = 0; i < calls; ++i) {
                boost::json::value v = co_await client.list_models();
                if (!v.is_object())
                    throw std::runtime_error("unexpected answer");
            }
        },
        smoke ? 1 : 3);
    report("2000 x list_models (keep-alive)", bare, api, "per call: " + std::to_string(api / calls * 1e6) + " us");
    return 0;
}
