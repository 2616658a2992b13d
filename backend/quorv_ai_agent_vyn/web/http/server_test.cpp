#include "quorv_ai_agent_vyn/web/http/server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quorv_ai_agent_vyn/web/app_main.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZER_NEEDS_DESCRIPTORS true
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define SANITIZER_NEEDS_DESCRIPTORS true
#endif
#endif
#ifndef SANITIZER_NEEDS_DESCRIPTORS
#define SANITIZER_NEEDS_DESCRIPTORS false
#endif

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- clients ---------------------------------------------------------------

using testing::parse_reply;
using testing::Reply;

std::string run_capture(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// curl with the response head in the output; `args` are passed as written.
Reply curl(const std::string& args)
{
    return parse_reply(run_capture("curl -s -i --max-time 20 " + args));
}

class RawClient {
public:
    // `receive_buffer`: a small one makes a client that reads nothing stall
    // the server's writes sooner.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view data)
    {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    // Sends up to `total` zero bytes; returns how many the connection took
    // before it failed (or 10 s passed without room).
    std::size_t send_zeros(std::size_t total)
    {
        std::string block(64 * 1024, '\0');
        std::size_t sent = 0;
        while (sent < total) {
            ssize_t n = ::send(fd_, block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads until `marker` has arrived, the peer closes or 10 s pass.
    std::string read_until(std::string_view marker = {})
    {
        return read_while([&] { return marker.empty() || got_.find(marker) == std::string::npos; }, 65536);
    }
    // Reads until at least `total` bytes have arrived in all, the peer
    // closes or a read waits 10 s.
    std::string read_count(std::size_t total)
    {
        return read_while([&] { return got_.size() < total; }, 1 << 20);
    }
    // Reads in pieces of at most `piece` bytes while `more()` holds, until the
    // peer closes or resets.
    template <class More>
    std::string read_while(More more, std::size_t piece)
    {
        std::vector<char> buf(piece);
        while (more()) {
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) {
                closed_ = n == 0;
                reset_ = n < 0 && errno == ECONNRESET;
                break;
            }
            got_.append(buf.data(), static_cast<std::size_t>(n));
        }
        return got_;
    }
    // Reads until `marker` has arrived, the peer closes or `deadline`
    // passes.
    std::string read_until_by(std::string_view marker, std::chrono::steady_clock::time_point deadline)
    {
        std::array<char, 65536> buf;
        while (got_.find(marker) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) break;
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                closed_ = n == 0;
                reset_ = n < 0 && errno == ECONNRESET;
                break;
            }
            got_.append(buf.data(), static_cast<std::size_t>(n));
        }
        return got_;
    }
    // Whether the peer has closed or reset the connection by now, looked at
    // without waiting (and without taking what it sent).
    bool ended_now() const
    {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    bool peer_closed() const { return closed_; }
    // Closed or reset by the peer (not left by the read time-out).
    bool peer_ended() const { return closed_ || reset_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    bool reset_ = false;
    std::string got_;
};

// How long a connection with the token may take to get its answer while a
// flood of idle connections holds the server: a bound that fails the test,
// not a measure of speed.
constexpr auto TRY_DEADLINE = std::chrono::seconds(1);

struct TimelyTries {
    int late = 0;
    std::string first_late; // what the first late connection had got
};

// GET `path` with `token`, each on a new connection that is kept open in
// `kept`; counts the answers that were not a whole "ok" within TRY_DEADLINE
// of the connect.
TimelyTries try_in_time(std::uint16_t port, const std::string& token, const std::string& path, int tries,
                        std::vector<std::unique_ptr<RawClient>>& kept)
{
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + token + "\r\n\r\n";
    TimelyTries out;
    for (int i = 0; i < tries; ++i) {
        const auto deadline = std::chrono::steady_clock::now() + TRY_DEADLINE;
        kept.push_back(std::make_unique<RawClient>(port));
        kept.back()->send(request);
        const std::string got = kept.back()->read_until_by("\r\n\r\nok", deadline);
        if (!got.starts_with("HTTP/1.1 200 OK\r\n") || !got.ends_with("\r\n\r\nok")) {
            if (out.late++ == 0) out.first_late = got;
        }
    }
    return out;
}

template <class Pred>
bool server_eventually(Pred pred)
{
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// ---- the server under test -----------------------------------------------

// The pieces the "/pieces" stream writes, by size, and whether each is
// written with write_taking: small and large ones, on both sides of the size
// at which the server hands a stream's writes to its writer thread.
struct Piece {
    std::size_t size;
    bool taking;
};
constexpr std::array<Piece, 12> PIECES{{{1, false},
                                        {8191, false},
                                        {8192, false},
                                        {100000, false},
                                        {3, true},
                                        {300000, true},
                                        {5, false},
                                        {65536, true},
                                        {4096, true},
                                        {1 << 20, false},
                                        {7, false},
                                        {700000, true}}};

// The "/pieces" body: every piece three times over, in order.
std::string pieces_body()
{
    std::string out;
    std::size_t at = 0;
    for (int round = 0; round < 3; ++round) {
        for (const Piece& piece : PIECES) {
            for (std::size_t i = 0; i < piece.size; ++i, ++at)
                out.push_back(static_cast<char>('a' + (at * 7 + at / 251) % 26));
        }
    }
    return out;
}

struct StreamProbe {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
};

struct Ended {
    StreamProbe& probe;
    ~Ended() { ++probe.ended; }
};

// The bodies the coding test sends down each road (whole, file, streamed):
// their media type, what they hold, and whether the answer is compressed.
enum class Fill { Text, Noise, Zeros, TextThenNoise, Empty };
struct CodedCase {
    const char* name;
    const char* type;
    Fill fill;
    std::size_t size;
    bool compressed;
};
constexpr std::array<CodedCase, 13> CODED_CASES{{
    {"text", "text/plain", Fill::Text, 150000, true},
    {"json", "application/json", Fill::Text, 600, true},
    {"svg", "image/svg+xml", Fill::Text, 20000, true},
    // A text type whose bytes do not shrink: the first piece tells.
    {"noise-as-text", "text/plain", Fill::Noise, 150000, false},
    // A first piece that shrinks carries the rest, however it packs.
    {"text-then-noise", "text/plain", Fill::TextThenNoise, 150000, true},
    // Packed formats go out as they are, whatever their bytes.
    {"woff2", "font/woff2", Fill::Noise, 16384, false},
    {"png", "image/png", Fill::Zeros, 150000, false},
    {"pdf", "application/pdf", Fill::Zeros, 150000, false},
    {"zip", "application/zip", Fill::Noise, 150000, false},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", Fill::Zeros, 20000, false},
    {"epub", "application/epub+zip", Fill::Zeros, 20000, false},
    {"bytes", "application/octet-stream", Fill::Zeros, 150000, false},
    {"empty", "text/plain", Fill::Empty, 0, false},
}};

std::string coded_body(const CodedCase& c)
{
    std::string out;
    std::mt19937 rng(11);
    const auto text = [&](std::size_t n) {
        for (std::size_t i = 0; out.size() < n; ++i) out += "row " + std::to_string(i) + " of the table\n";
        out.resize(n);
    };
    const auto noise = [&](std::size_t n) {
        while (out.size() < n) out.push_back(static_cast<char>(rng() & 0xff));
    };
    switch (c.fill) {
    case Fill::Text: text(c.size); break;
    case Fill::Noise: noise(c.size); break;
    case Fill::Zeros: out.assign(c.size, '\0'); break;
    case Fill::TextThenNoise:
        text(70000);
        noise(c.size);
        break;
    case Fill::Empty: break;
    }
    return out;
}

const CodedCase* coded_case(std::string_view name)
{
    for (const CodedCase& c : CODED_CASES) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

constexpr std::uint64_t BIG_FILE_BYTES = std::uint64_t{64} << 20;
constexpr auto WRITE_TIMEOUT = 1000ms;

class ServerIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("vyn_web_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        app_ = std::make_shared<App>();
        add_answer_routes();
        add_stream_routes();
        add_coded_routes();
        add_file_route();
        add_flood_routes();
        add_big_file_routes();
        app_->on_stop("first: %s", [this]() -> asio::awaitable<void> {
            stop_log_ += "first;";
            throw std::runtime_error("boom");
            co_return;
        });
        app_->on_stop("second: %s", [this]() -> asio::awaitable<void> {
            stop_log_ += "second;";
            co_return;
        });
        HttpServerOptions options;
        options.settings.timeout_graceful_shutdown = 300ms;
        options.write_timeout = WRITE_TIMEOUT;
        server_ = std::make_unique<HttpServer>(app_, options);
        port_ = server_->bind();
        thread_ = std::thread([this] { reason_ = server_->serve(); });
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        auth_ = "-H 'X-Plimo-Token: " + app_->launch_token() + "' ";
    }

    // Small answers, a throwing handler and an origin-checked post.
    void add_answer_routes()
    {
        auto text_route = [](std::string body) {
            return [body](Request&) -> asio::awaitable<Response> { co_return Response::text(body); };
        };
        app_->add_route(Method::Get, "/small", text_route("ok"));
        app_->add_route(Method::Get, "/size/{n}", [](Request& r) -> asio::awaitable<Response> {
            co_return Response::text(std::string(std::stoul(std::string(r.path_param("n"))), 'a'), 200,
                                     "application/json");
        });
        // A body that does not shrink: every byte drawn at random.
        app_->add_route(Method::Get, "/noise", [](Request&) -> asio::awaitable<Response> {
            std::mt19937 rng(7);
            std::string body(2000, ' ');
            for (char& c : body)
                c = static_cast<char>(rng() & 0xff);
            co_return Response::text(body, 200, "application/x-noise");
        });
        app_->add_route(Method::Get, "/throw", [](Request&) -> asio::awaitable<Response> {
            throw std::runtime_error("handler broke");
            co_return Response::text("");
        });
        app_->add_route(Method::Get, "/teapot", [](Request&) -> asio::awaitable<Response> {
            throw HttpError(418, "short and stout");
            co_return Response::text("");
        });
        app_->add_route(Method::Post, "/items", [](Request& r) -> asio::awaitable<Response> {
            if (auto refusal = origin_check(r)) co_return *refusal;
            co_return Response::text("created:" + r.body, 201);
        });
    }

    // Streams: endless, finite, broken at once and after a large piece.
    void add_stream_routes()
    {
        auto stream = [probe = &probe_](Request&) -> asio::awaitable<Response> {
            co_return Response::event_stream([probe](StreamWriter& out) -> asio::awaitable<void> {
                ++probe->started;
                Ended guard{*probe};
                asio::steady_timer timer(co_await asio::this_coro::executor);
                for (int i = 0;; ++i) {
                    co_await out.write("data: " + std::to_string(i) + std::string(300, ' ') + "\n\n");
                    timer.expires_after(50ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            });
        };
        app_->add_route(Method::Get, "/stream", stream, {.access = Access::TokenHeaderOrQuery});
        app_->add_route(Method::Get, "/finite", [](Request&) -> asio::awaitable<Response> {
            co_return Response::streamed(
                [](StreamWriter& out) -> asio::awaitable<void> {
                    for (int i = 0; i < 100; ++i) co_await out.write("line " + std::to_string(i) + "\n");
                },
                "text/plain");
        });
        app_->add_route(Method::Get, "/broken", [](Request&) -> asio::awaitable<Response> {
            co_return Response::streamed(
                [](StreamWriter& out) -> asio::awaitable<void> {
                    co_await out.write("first line\n");
                    throw std::runtime_error("producer broke");
                },
                "text/plain");
        });
        app_->add_route(Method::Get, "/broken_large", [](Request&) -> asio::awaitable<Response> {
            co_return Response::streamed(
                [](StreamWriter& out) -> asio::awaitable<void> {
                    std::string piece(200000, 'b');
                    co_await out.write_taking(piece);
                    throw std::runtime_error("producer broke");
                },
                "text/plain");
        });
    }

    // The coded cases, and a finite stream of large pieces.
    void add_coded_routes()
    {
        // Each coded case as a whole body, as a file and as a stream written
        // in pieces of 16 KiB.
        app_->add_route(Method::Get, "/coded/whole/{name}", [](Request& r) -> asio::awaitable<Response> {
            const CodedCase* c = coded_case(r.path_param("name"));
            if (!c) co_return Response::empty(404);
            co_return Response::text(coded_body(*c), 200, c->type);
        });
        app_->add_route(Method::Get, "/coded/file/{name}", [dir = dir_](Request& r) -> asio::awaitable<Response> {
            const CodedCase* c = coded_case(r.path_param("name"));
            if (!c) co_return Response::empty(404);
            const fs::path path = dir / (std::string("coded-") + c->name);
            if (!fs::exists(path)) {
                std::ofstream f(path, std::ios::binary);
                f << coded_body(*c);
            }
            co_return Response::send_file(path, c->type);
        });
        app_->add_route(Method::Get, "/coded/stream/{name}", [](Request& r) -> asio::awaitable<Response> {
            const CodedCase* c = coded_case(r.path_param("name"));
            if (!c) co_return Response::empty(404);
            co_return Response::streamed(
                [body = coded_body(*c)](StreamWriter& out) -> asio::awaitable<void> {
                    for (std::size_t at = 0; at < body.size(); at += 16384)
                        co_await out.write(std::string_view(body).substr(at, 16384));
                },
                c->type);
        });
        app_->add_route(Method::Get, "/finite_large", [](Request&) -> asio::awaitable<Response> {
            co_return Response::streamed(
                [](StreamWriter& out) -> asio::awaitable<void> {
                    for (int i = 0; i < 100; ++i)
                        co_await out.write(std::string(1000, static_cast<char>('a' + i % 26)));
                },
                "text/plain");
        });
    }

    // A file of 20 000 rows.
    void add_file_route()
    {
        file_ = dir_ / "data.txt";
        {
            std::ofstream f(file_, std::ios::binary);
            for (int i = 0; i < 20000; ++i) f << "row " << i << "\n";
        }
        app_->add_route(Method::Get, "/file", [f = file_](Request&) -> asio::awaitable<Response> {
            co_return Response::send_file(f, "text/plain");
        });
    }

    // Streams that fill a slow reader, and one written in pieces of mixed sizes.
    void add_flood_routes()
    {
        // A few events, then only keep-alives: a client that reads nothing
        // (with a small receive buffer) has its buffer filled by the events,
        // while the keep-alives still fit into the server's for a long time.
        // "/torrent"'s events are large enough for the writer thread.
        auto events_then_keepalives = [](StreamProbe* probe, int events, std::size_t size) {
            return [probe, events, size](Request&) -> asio::awaitable<Response> {
                co_return Response::event_stream([probe, events, size](StreamWriter& out) -> asio::awaitable<void> {
                    ++probe->started;
                    Ended guard{*probe};
                    asio::steady_timer timer(co_await asio::this_coro::executor);
                    for (int i = 0;; ++i) {
                        if (i < events) {
                            std::string event = "data: " + std::string(size, 'e') + "\n\n";
                            co_await out.write_taking(event);
                        }
                        co_await out.write(": keep-alive\n\n");
                        timer.expires_after(10ms);
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                });
            };
        };
        app_->add_route(Method::Get, "/flood", events_then_keepalives(&flood_probe_, 3, 4096));
        app_->add_route(Method::Get, "/torrent", events_then_keepalives(&torrent_probe_, 40, 64 * 1024));
        app_->add_route(Method::Get, "/pieces", [](Request&) -> asio::awaitable<Response> {
            co_return Response::streamed(
                [](StreamWriter& out) -> asio::awaitable<void> {
                    const std::string body = pieces_body();
                    std::size_t at = 0;
                    for (int round = 0; round < 3; ++round) {
                        for (const Piece& piece : PIECES) {
                            std::string bytes = body.substr(at, piece.size);
                            at += piece.size;
                            if (piece.taking) {
                                co_await out.write_taking(bytes);
                            } else {
                                co_await out.write(bytes);
                            }
                        }
                    }
                },
                "text/plain");
        });
    }

    // The big file, the pattern file the tests write, and the public static route.
    void add_big_file_routes()
    {
        big_file_ = dir_ / "big.bin";
        {
            std::ofstream f(big_file_, std::ios::binary);
        }
        fs::resize_file(big_file_, BIG_FILE_BYTES);
        app_->add_route(Method::Get, "/big", [f = big_file_](Request&) -> asio::awaitable<Response> {
            co_return Response::send_file(f, "application/octet-stream");
        });
        // Written by the tests that need it.
        pattern_file_ = dir_ / "pattern.bin";
        app_->add_route(Method::Get, "/pattern", [f = pattern_file_](Request&) -> asio::awaitable<Response> {
            co_return Response::send_file(f, "application/octet-stream");
        });
        app_->add_route(Method::Get, "/static/{path:path}", [](Request& r) -> asio::awaitable<Response> {
            co_return Response::text("static:" + std::string(r.path_param("path")));
        }, {.access = Access::Public});
    }

    void TearDown() override
    {
        server_->stop();
        thread_.join();
        server_.reset();
        fs::remove_all(dir_);
    }

    std::string get_request(const std::string& path, const std::string& extra = "")
    {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nX-Plimo-Token: " + app_->launch_token() + "\r\n" + extra + "\r\n";
    }

    fs::path dir_;
    fs::path file_;
    fs::path big_file_;
    fs::path pattern_file_;
    std::shared_ptr<App> app_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    StopReason reason_{};
    std::uint16_t port_ = 0;
    std::string base_;
    std::string auth_;
    StreamProbe probe_;
    StreamProbe flood_probe_;
    StreamProbe torrent_probe_;
    std::string stop_log_;
};

TEST_F(ServerIntegration, RouteSemantics)
{
    Reply ok = curl(auth_ + base_ + "/small");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "ok");
    EXPECT_EQ(ok.one("content-type"), "text/plain; charset=utf-8");

    Reply head = curl("-I " + auth_ + base_ + "/size/1234");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.one("content-length"), "1234");
    EXPECT_EQ(head.body, "");

    Reply wrong_method = curl("-X POST " + auth_ + base_ + "/small");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.body, "Method Not Allowed");
    EXPECT_EQ(wrong_method.one("allow"), "GET, HEAD");
    EXPECT_EQ(curl("-X PUT " + auth_ + base_ + "/items").one("allow"), "POST");

    Reply missing = curl(auth_ + base_ + "/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not Found");

    Reply slash = curl(auth_ + base_ + "/small/?a=1");
    EXPECT_EQ(slash.status, 307);
    EXPECT_EQ(slash.one("location"), "/small?a=1");

    Reply teapot = curl(auth_ + base_ + "/teapot");
    EXPECT_EQ(teapot.status, 418);
    EXPECT_EQ(teapot.body, "short and stout");

    Reply stat = curl(base_ + "/static/a/b%20c.js");
    EXPECT_EQ(stat.status, 200);
    EXPECT_EQ(stat.body, "static:a/b c.js");
}

TEST_F(ServerIntegration, InternalErrorCarriesNoCorsHeadersAndServingGoesOn)
{
    Reply r = curl("-H 'Origin: plimo://localhost' -H 'Accept-Encoding: gzip' " + auth_ + base_ + "/throw");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error");
    EXPECT_EQ(r.one("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.all("access-control-allow-origin").empty());
    EXPECT_TRUE(r.all("content-encoding").empty());
    EXPECT_EQ(curl(auth_ + base_ + "/small").status, 200);
}

TEST_F(ServerIntegration, DesktopOriginHeaders)
{
    const std::string origin = "-H 'Origin: http://plimo.localhost' ";
    Reply plain = curl(origin + auth_ + base_ + "/small");
    EXPECT_EQ(plain.one("access-control-allow-origin"), "http://plimo.localhost");
    EXPECT_EQ(plain.one("access-control-allow-credentials"), "true");
    EXPECT_EQ(plain.all("vary"), std::vector<std::string>{"Origin"});

    Reply gz = curl("--compressed " + origin + auth_ + base_ + "/size/600");
    EXPECT_EQ(gz.one("content-encoding"), "gzip");
    EXPECT_EQ(gz.all("vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
    EXPECT_EQ(gz.body, std::string(600, 'a'));

    EXPECT_EQ(curl(origin + auth_ + base_ + "/nowhere").one("access-control-allow-origin"), "http://plimo.localhost");
    EXPECT_TRUE(curl("-H 'Origin: http://evil.example' " + auth_ + base_ + "/small")
                    .all("access-control-allow-origin")
                    .empty());

    // A preflight is answered without routing or token, on any path.
    RawClient c(port_);
    c.send("OPTIONS /no/such/path HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nOrigin: plimo://localhost\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
    std::string raw = c.read_until();
    EXPECT_EQ(raw, "HTTP/1.1 204 No Content\r\n"
                   "Access-Control-Allow-Origin: plimo://localhost\r\n"
                   "Access-Control-Allow-Credentials: true\r\n"
                   "Vary: Origin\r\n"
                   "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
                   "Access-Control-Allow-Headers: Content-Type, X-Plimo-Token\r\n"
                   "Access-Control-Max-Age: 600\r\n"
                   "Connection: close\r\n\r\n");
    // Without a desktop origin OPTIONS reaches the routes.
    EXPECT_EQ(curl("-X OPTIONS " + auth_ + base_ + "/small").status, 405);
}

// Every road that compresses (a whole body, a file, a streamed body) sends
// packed formats and bytes that do not shrink as they are: no answer is
// larger than what it carries, but for the gzip member's framing (its
// header, trailer and flush marks: 64 bytes at most here), and every
// answer decodes to the very bytes.
TEST_F(ServerIntegration, NoCompressedAnswerIsLargerThanItsBody)
{
    constexpr std::size_t FRAMING_ALLOWANCE = 64;
    for (const char* road : {"whole", "file", "stream"}) {
        for (const CodedCase& c : CODED_CASES) {
            const std::string url = base_ + "/coded/" + road + "/" + c.name;
            const std::string body = coded_body(c);
            SCOPED_TRACE(std::string(road) + " " + c.name);
            Reply raw = curl("-H 'Accept-Encoding: gzip, br' " + auth_ + url);
            ASSERT_EQ(raw.status, 200);
            const bool gzipped = raw.one("content-encoding") == "gzip";
            EXPECT_EQ(gzipped, c.compressed);
            EXPECT_LE(raw.body.size(), body.size() + FRAMING_ALLOWANCE);
            if (gzipped) EXPECT_LT(raw.body.size(), body.size());
            if (!gzipped) EXPECT_EQ(raw.body, body);
            Reply decoded = curl("--compressed " + auth_ + url);
            EXPECT_EQ(decoded.body.size(), body.size());
            EXPECT_TRUE(decoded.body == body);
        }
    }
}

TEST_F(ServerIntegration, GzipRules)
{
    const std::string gz = "-H 'Accept-Encoding: gzip' ";
    EXPECT_TRUE(curl(gz + auth_ + base_ + "/size/499").all("content-encoding").empty());
    Reply big = curl(gz + auth_ + base_ + "/size/500");
    EXPECT_EQ(big.one("content-encoding"), "gzip");
    EXPECT_EQ(big.one("vary"), "Accept-Encoding");
    EXPECT_LT(std::stoul(big.one("content-length")), 500u);
    EXPECT_EQ(curl("--compressed " + auth_ + base_ + "/size/500").body, std::string(500, 'a'));
    // A body that compresses to no less goes out as it is.
    Reply noise = curl(gz + auth_ + base_ + "/noise");
    EXPECT_TRUE(noise.all("content-encoding").empty());
    EXPECT_EQ(noise.body.size(), 2000u);

    // A stream whose first piece is too small to shrink goes out as it is;
    // one whose first piece shrinks is compressed piece by piece.
    Reply streamed = curl("--compressed " + auth_ + base_ + "/finite");
    EXPECT_TRUE(streamed.all("content-encoding").empty());
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(streamed.body, expected);
    Reply streamed_large = curl("--compressed " + auth_ + base_ + "/finite_large");
    EXPECT_EQ(streamed_large.one("content-encoding"), "gzip");
    EXPECT_EQ(streamed_large.one("vary"), "Accept-Encoding");
    std::string expected_large;
    for (int i = 0; i < 100; ++i) expected_large += std::string(1000, static_cast<char>('a' + i % 26));
    EXPECT_EQ(streamed_large.body, expected_large);

    Reply file = curl("--compressed " + auth_ + base_ + "/file");
    EXPECT_EQ(file.one("content-encoding"), "gzip");
    std::ifstream in(file_, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file.body, contents);

    Reply partial = curl("--compressed -H 'Range: bytes=4-9' " + auth_ + base_ + "/file");
    EXPECT_EQ(partial.status, 206);
    EXPECT_TRUE(partial.all("content-encoding").empty());
    EXPECT_EQ(partial.body, contents.substr(4, 6));

    // An event stream stays uncompressed: the first event is readable text.
    RawClient c(port_);
    c.send(get_request("/stream", "Accept-Encoding: gzip\r\n"));
    std::string raw = c.read_until("data: 0");
    EXPECT_NE(raw.find("data: 0"), std::string::npos);
    EXPECT_EQ(raw.find("Content-Encoding"), std::string::npos);
    EXPECT_NE(raw.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos);
}

TEST_F(ServerIntegration, FileResponses)
{
    std::ifstream in(file_, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Reply whole = curl(auth_ + base_ + "/file");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, contents);
    EXPECT_EQ(whole.one("accept-ranges"), "bytes");
    std::string etag = whole.one("etag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(curl("-H 'If-None-Match: " + etag + "' " + auth_ + base_ + "/file").status, 304);

    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    const std::string size = std::to_string(contents.size());
    const Case cases[] = {
        {"bytes=0-3", 206, "bytes 0-3/" + size, contents.substr(0, 4)},
        {"bytes=-5", 206, "bytes " + std::to_string(contents.size() - 5) + "-" +
                              std::to_string(contents.size() - 1) + "/" + size,
         contents.substr(contents.size() - 5)},
        // Large enough to be read on the pool, across a chunk boundary.
        {"bytes=60000-140000", 206, "bytes 60000-140000/" + size, contents.substr(60000, 80001)},
        {"bytes=" + size + "-", 416, "bytes */" + size, ""},
        {"bytes=99999999-100000000", 416, "bytes */" + size, ""},
        {"bytes=5-2", 200, "", contents},
        {"lines=1-2", 200, "", contents},
    };
    for (const auto& c : cases) {
        Reply r = curl("-H 'Range: " + c.range + "' " + auth_ + base_ + "/file");
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.one("content-range"), c.content_range) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
    }
}

// The file answer's head, byte for byte, in every form it takes: the
// fields in their order, the framing the version and the request ask for,
// and the body right after the head.
TEST_F(ServerIntegration, FileAnswerHeadsAreExact)
{
    std::ifstream in(file_, std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    const std::string size = std::to_string(contents.size());
    const std::string etag = "\"" +
                             common::sha256_hex(std::to_string(st.st_mtim.tv_sec) + "." +
                                                std::to_string(st.st_mtim.tv_nsec) + "-" + size)
                                 .substr(0, 32) +
                             "\"";
    std::tm tm{};
    gmtime_r(&st.st_mtim.tv_sec, &tm);
    char date[64];
    const std::size_t date_size = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    const std::string fields = "Content-Type: text/plain; charset=utf-8\r\nAccept-Ranges: bytes\r\nETag: " + etag +
                               "\r\nLast-Modified: " + std::string(date, date_size) + "\r\n";
    const std::string cors =
        "Access-Control-Allow-Origin: plimo://localhost\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n";
    const std::string token = "X-Plimo-Token: " + app_->launch_token() + "\r\n";
    struct Case {
        std::string name;
        std::string request_line;
        std::string extra;
        std::string expect;
        bool kept;
    };
    const Case cases[] = {
        {"1.1 kept", "GET /file HTTP/1.1", "",
         "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + size + "\r\n\r\n" + contents, true},
        {"1.1 close", "GET /file HTTP/1.1", "Connection: close\r\n",
         "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + size + "\r\nConnection: close\r\n\r\n" + contents,
         false},
        {"1.0 keep-alive", "GET /file HTTP/1.0", "Connection: keep-alive\r\n",
         "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: " + size + "\r\nConnection: keep-alive\r\n\r\n" + contents,
         true},
        {"1.0 plain", "GET /file HTTP/1.0", "",
         "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: " + size + "\r\n\r\n" + contents, false},
        {"head", "HEAD /file HTTP/1.1", "", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + size + "\r\n\r\n",
         true},
        {"range", "GET /file HTTP/1.1", "Range: bytes=4-9\r\n",
         "HTTP/1.1 206 Partial Content\r\n" + fields + "Content-Range: bytes 4-9/" + size +
             "\r\nContent-Length: 6\r\n\r\n" + contents.substr(4, 6),
         true},
        {"unsatisfiable", "GET /file HTTP/1.1", "Range: bytes=" + size + "-\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\n" + fields + "Content-Range: bytes */" + size +
             "\r\nContent-Length: 0\r\n\r\n",
         true},
        {"not modified", "GET /file HTTP/1.1", "If-None-Match: " + etag + "\r\n",
         "HTTP/1.1 304 Not Modified\r\n" + fields + "\r\n", true},
        {"desktop origin", "GET /file HTTP/1.1", "Origin: plimo://localhost\r\n",
         "HTTP/1.1 200 OK\r\n" + fields + cors + "Content-Length: " + size + "\r\n\r\n" + contents, true},
        {"gzip head", "HEAD /file HTTP/1.1", "Accept-Encoding: gzip\r\n",
         "HTTP/1.1 200 OK\r\n" + fields +
             "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n",
         true},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        ASSERT_TRUE(client.connected());
        const std::string request = c.request_line + "\r\nHost: 127.0.0.1\r\n" + token + c.extra + "\r\n";
        client.send(request);
        EXPECT_EQ(client.read_until(c.expect), c.expect) << c.name;
        if (c.kept) {
            client.send(request);
            EXPECT_EQ(client.read_until(c.expect + c.expect), c.expect + c.expect) << c.name;
        } else {
            EXPECT_EQ(client.read_until(), c.expect) << c.name;
            EXPECT_TRUE(client.peer_closed()) << c.name;
        }
    }
}

// `size` bytes that repeat nowhere near that length.
std::string pattern_bytes(std::size_t size)
{
    std::string out(size, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return out;
}

struct RawAnswer {
    std::string head; // up to and without the blank line
    std::string body;
};

// The next answer with a Content-Length from what `client` receives, `at`
// being where it begins; `at` moves past it.
RawAnswer next_answer(RawClient& client, std::size_t& at)
{
    std::string got = client.read_count(at + 1);
    std::size_t end = got.find("\r\n\r\n", at);
    while (end == std::string::npos) {
        const std::size_t before = got.size();
        got = client.read_count(before + 1);
        if (got.size() == before) return {};
        end = got.find("\r\n\r\n", at);
    }
    RawAnswer out{got.substr(at, end - at), {}};
    const std::size_t field = out.head.find("\r\nContent-Length: ");
    if (field == std::string::npos) return out;
    const std::size_t length = std::stoul(out.head.substr(field + 18));
    got = client.read_count(end + 4 + length);
    out.body = got.substr(end + 4, length);
    at = end + 4 + length;
    return out;
}

// Large bodies arrive whole and exact, one answer after the other on one
// connection, whether the file is in the page cache or must come from the
// disk.
TEST_F(ServerIntegration, LargeFileBodiesArriveExact)
{
    const std::string contents = pattern_bytes((std::size_t{24} << 20) + 123);
    {
        std::ofstream(pattern_file_, std::ios::binary) << contents;
    }
    const std::string size = std::to_string(contents.size());
    const std::string token = "X-Plimo-Token: " + app_->launch_token() + "\r\n";
    for (const bool cached : {true, false}) {
        if (!cached) {
            const int fd = ::open(pattern_file_.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        RawClient client(port_);
        ASSERT_TRUE(client.connected());
        const std::string get = "GET /pattern HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token;
        client.send(get + "\r\n" + get + "Range: bytes=1000000-9000000\r\n\r\n" + get + "Range: bytes=-70000\r\n\r\n" +
                    "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n");
        std::size_t at = 0;
        const RawAnswer whole = next_answer(client, at);
        EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200 OK\r\n")) << cached;
        EXPECT_NE(whole.head.find("\r\nContent-Length: " + size), std::string::npos) << cached;
        EXPECT_TRUE(whole.body == contents) << cached << " got " << whole.body.size();
        const RawAnswer middle = next_answer(client, at);
        EXPECT_NE(middle.head.find("\r\nContent-Range: bytes 1000000-9000000/" + size + "\r\n"), std::string::npos);
        EXPECT_TRUE(middle.body == contents.substr(1000000, 8000001)) << cached;
        const RawAnswer tail = next_answer(client, at);
        EXPECT_TRUE(tail.body == contents.substr(contents.size() - 70000)) << cached;
        EXPECT_EQ(next_answer(client, at).body, "ok") << cached;
    }
}

TEST_F(ServerIntegration, HostCheckAndLaunchToken)
{
    const std::string p = std::to_string(port_);
    for (std::string method : std::vector<std::string>{"GET /small", "POST /items"}) {
        Reply evil = curl("-X " + method.substr(0, method.find(' ')) + " -H 'Host: evil.example:" + p + "' " + auth_ +
                          base_ + method.substr(method.find(' ')));
        EXPECT_EQ(evil.status, 403) << method;
    }
    for (const std::string& host : std::vector<std::string>{"127.0.0.1", "localhost:" + p, "LOCALHOST", "[::1]:" + p}) {
        EXPECT_EQ(curl("-H 'Host: " + host + "' " + auth_ + base_ + "/small").status, 200) << host;
    }
    EXPECT_EQ(curl("-H 'Host: 127.0.0.1:1' " + auth_ + base_ + "/small").status, 403);

    Reply none = curl(base_ + "/small");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, R"({"error":"missing or invalid launch token"})");
    EXPECT_EQ(curl("-H 'X-Plimo-Token: wrong' " + base_ + "/small").status, 401);
    EXPECT_EQ(curl(base_ + "/small?token=" + app_->launch_token()).status, 401);

    // Event streams take the token as a query parameter.
    RawClient c(port_);
    c.send("GET /stream?token=" + app_->launch_token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n");
    EXPECT_NE(c.read_until("data: 0").find("data: 0"), std::string::npos);
}

TEST_F(ServerIntegration, OriginCheckOnStateChangingRoutes)
{
    const std::string p = std::to_string(port_);
    struct Case {
        std::string origin;
        int status;
    };
    const Case cases[] = {
        {"", 201},
        {"plimo://localhost", 201},
        {"http://127.0.0.1:" + p, 201},
        {"https://127.0.0.1:" + p, 201},
        {"http://localhost:" + p, 403},
        {"null", 403},
        {"http://evil.example", 403},
    };
    for (const auto& c : cases) {
        std::string origin = c.origin.empty() ? "" : "-H 'Origin: " + c.origin + "' ";
        Reply r = curl("-X POST --data-binary x " + origin + auth_ + base_ + "/items");
        EXPECT_EQ(r.status, c.status) << c.origin;
        EXPECT_EQ(r.body, c.status == 403 ? R"({"error":"origin check failed"})" : "created:x");
    }
}

TEST_F(ServerIntegration, StreamHandlerIsCancelledWhenTheClientGoes)
{
    {
        RawClient c(port_);
        c.send(get_request("/stream"));
        std::string raw = c.read_until("data: 1");
        EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_NE(raw.find("Cache-Control: no-cache"), std::string::npos);
    }
    EXPECT_TRUE(server_eventually([&] { return probe_.ended.load() == 1; }));
}

TEST_F(ServerIntegration, FailingStreamProducerEndsTheResponseAtOnce)
{
    // curl exits 18 on a chunked body cut short; 28 would mean the server
    // kept the connection open until curl's own time limit.
    const std::string out = run_capture("curl -s --max-time 20 " + auth_ + base_ + "/broken; echo \" rc=$?\"");
    EXPECT_EQ(out, "first line\n rc=18\n");
    // A large piece written before the failure arrives whole first.
    const std::string large =
        run_capture("curl -s --max-time 20 " + auth_ + base_ + "/broken_large; echo \" rc=$?\"");
    EXPECT_TRUE(large == std::string(200000, 'b') + " rc=18\n") << large.size() << " bytes";
}

// A client that stops reading is dropped once its write deadline has passed
// (the server's write time-out here is WRITE_TIMEOUT), whether the answer
// is a file or an event stream, and the stream's producer is cancelled;
// keep-alives that still fit into the server's buffer do not keep it alive.
TEST_F(ServerIntegration, ClientThatReadsNothingIsDropped)
{
    for (const std::string path : {"/big", "/flood", "/torrent"}) {
        RawClient c(port_, 4096);
        ASSERT_TRUE(c.connected());
        c.send(get_request(path));
        if (path != "/big") {
            // A stream that is never dropped would keep the read below going.
            StreamProbe& probe = path == "/flood" ? flood_probe_ : torrent_probe_;
            ASSERT_TRUE(server_eventually([&] { return probe.ended.load() == 1; })) << path;
        } else {
            std::this_thread::sleep_for(4 * WRITE_TIMEOUT);
        }
        // What the server had handed over before it gave up, then the end.
        std::string got = c.read_until();
        EXPECT_TRUE(c.peer_closed()) << path;
        EXPECT_LT(got.size(), 16u << 20) << path;
    }
    EXPECT_EQ(flood_probe_.started.load(), 1);
    EXPECT_EQ(torrent_probe_.started.load(), 1);
    EXPECT_EQ(curl(auth_ + base_ + "/small").body, "ok");
}

// A streamed body's pieces of every size arrive whole and in order, however
// each went out (at once, or from a writer thread while others wait), in
// each framing the body can take; the body ends only after its last byte.
TEST_F(ServerIntegration, StreamPiecesOfEverySizeArriveInOrder)
{
    const std::string expected = pieces_body();
    for (const std::string how : {"", "--http1.0 ", "--compressed "}) {
        const std::string out =
            run_capture("curl -s --max-time 20 " + how + auth_ + base_ + "/pieces; echo \" rc=$?\"");
        ASSERT_GE(out.size(), 6u) << how;
        EXPECT_EQ(out.substr(out.size() - 6), " rc=0\n") << how;
        EXPECT_TRUE(out.substr(0, out.size() - 6) == expected)
            << how << ": " << out.size() - 6 << " bytes, " << expected.size() << " expected";
    }
}

// A client that goes while its stream waits for the writer thread (it read
// nothing, so much is waiting) cancels the producer, and one that reads
// along gets every event.
TEST_F(ServerIntegration, LargeEventsGoOutWhileTheClientReadsAndEndWithIt)
{
    {
        RawClient c(port_, 4096);
        ASSERT_TRUE(c.connected());
        c.send(get_request("/torrent"));
        ASSERT_TRUE(server_eventually([&] { return torrent_probe_.started.load() == 1; }));
        // Long enough for the events to fill what the socket takes and more.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(server_eventually([&] { return torrent_probe_.ended.load() == 1; }));
    {
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        c.send(get_request("/torrent"));
        const std::string got = c.read_until("\r\n\r\n");
        const std::size_t head = got.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        // 40 chunks of an event ("10008" is its size in hex) and one of a
        // keep-alive each.
        const std::size_t chunks = 40 * ((7 + 64 * 1024 + 8 + 2) + (3 + 14 + 2));
        const std::string all = c.read_count(head + 4 + chunks);
        ASSERT_GE(all.size(), head + 4 + chunks);
        std::size_t events = 0;
        for (std::size_t at = all.find("data: "); at != std::string::npos; at = all.find("data: ", at + 1)) ++events;
        EXPECT_EQ(events, 40u);
    }
    EXPECT_TRUE(server_eventually([&] { return torrent_probe_.ended.load() == 2; }));
}

// The deadline of a file body moves on with the client: one that takes a
// little at a time, with pauses shorter than the write time-out, gets the
// whole body, however much longer than the time-out that takes.
TEST_F(ServerIntegration, SlowReaderThatKeepsReadingGetsTheWholeFile)
{
    const std::string contents = pattern_bytes(std::size_t{24} << 20);
    {
        std::ofstream(pattern_file_, std::ios::binary) << contents;
    }
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.send(get_request("/pattern"));
    std::string got = client.read_until("\r\n\r\n");
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::size_t total = head_end + 4 + contents.size();
    // At most 3 MiB a turn (2 asked for, one read beyond): eight turns at
    // least, each after a pause of a fifth of the time-out.
    for (int turn = 0; turn < 200 && got.size() < total && !client.peer_ended(); ++turn) {
        std::this_thread::sleep_for(WRITE_TIMEOUT / 5);
        got = client.read_count(std::min(total, got.size() + (std::size_t{2} << 20)));
    }
    EXPECT_FALSE(client.peer_ended());
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got.substr(head_end + 4) == contents);
}

// The head of a request decides whether it is refused: the answer comes
// before the body, without "100 Continue", and the connection closes with
// the body unread.
TEST_F(ServerIntegration, RefusedRequestIsAnsweredBeforeItsBody)
{
    const std::string p = std::to_string(port_);
    const std::string token = "X-Plimo-Token: " + app_->launch_token() + "\r\n";
    constexpr std::size_t BODY = std::size_t{60} << 20;
    struct Case {
        std::string name;
        std::string head; // request line and fields before Content-Length
        std::string status_line;
    };
    const Case cases[] = {
        {"foreign host", "POST /items HTTP/1.1\r\nHost: evil.example:" + p + "\r\n" + token, "HTTP/1.1 403"},
        {"no token", "POST /items HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", "HTTP/1.1 401"},
        {"no route", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + token, "HTTP/1.1 404"},
        {"wrong method", "PUT /items HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + token, "HTTP/1.1 405"},
    };
    for (const auto& c : cases) {
        RawClient raw(port_);
        raw.send(c.head + "Content-Length: " + std::to_string(BODY) + "\r\nExpect: 100-continue\r\n\r\n");
        std::string answer = raw.read_until();
        EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << answer;
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name;
        EXPECT_TRUE(raw.peer_closed()) << c.name;
        // The connection is gone: the body finds no reader.
        EXPECT_LT(raw.send_zeros(BODY), BODY) << c.name;
    }

    // An admitted request is asked for its body.
    RawClient ok(port_);
    ok.send("POST /items HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + token +
            "Content-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ok.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ok.send("hello");
    EXPECT_EQ(parse_reply(ok.read_until()).body, "created:hello");
}

// Framing that a proxy in front could read differently is refused; a
// Connection field naming "close" anywhere ends the connection. Each request
// is followed by a second one on the same connection, which must be
// answered only where the first one left the connection open.
TEST_F(ServerIntegration, StrictFraming)
{
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string token = "X-Plimo-Token: " + app_->launch_token() + "\r\n";
    const std::string next = "GET /small HTTP/1.1\r\n" + host + token + "Connection: close\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string first_status;
        int answers;
    };
    const Case cases[] = {
        {"last coding not chunked", "POST /items HTTP/1.1\r\n" + host + token + "Transfer-Encoding: gzip\r\n\r\n",
         "400", 1},
        {"chunked not last", "POST /items HTTP/1.1\r\n" + host + token +
                                 "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "400", 1},
        {"second field not chunked", "POST /items HTTP/1.1\r\n" + host + token +
                                         "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n",
         "400", 1},
        {"length and chunked", "POST /items HTTP/1.1\r\n" + host + token +
                                   "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400", 1},
        {"two hosts", "GET /small HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + token + "\r\n", "400", 1},
        {"close among options", "GET /small HTTP/1.1\r\n" + host + token + "Connection: keep-alive, Close\r\n\r\n",
         "200", 1},
        {"close in a second field",
         "GET /small HTTP/1.1\r\n" + host + token + "Connection: keep-alive\r\nConnection: close\r\n\r\n", "200", 1},
        // The well-formed forms keep the connection for the next request.
        {"chunked", "POST /items HTTP/1.1\r\n" + host + token +
                        "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "201", 2},
        {"keep-alive", "GET /small HTTP/1.1\r\n" + host + token + "Connection: keep-alive\r\n\r\n", "200", 2},
    };
    for (const auto& c : cases) {
        RawClient raw(port_);
        raw.send(c.request + next);
        std::string answer = raw.read_until();
        EXPECT_TRUE(raw.peer_closed()) << c.name;
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.first_status) << c.name << ": " << answer;
        int answers = 0;
        for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1))
            ++answers;
        EXPECT_EQ(answers, c.answers) << c.name << ": " << answer;
    }
}

TEST_F(ServerIntegration, ManyOpenStreamsDoNotBlockOrdinaryRequests)
{
    constexpr int STREAMS = 200;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < STREAMS; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(clients.back()->connected());
        clients.back()->send(get_request("/stream"));
    }
    for (auto& c : clients) ASSERT_NE(c->read_until("data: 0").find("data: 0"), std::string::npos);
    EXPECT_EQ(probe_.started.load(), STREAMS);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(curl(auth_ + base_ + "/small").body, "ok");
    clients.clear();
    EXPECT_TRUE(server_eventually([&] { return probe_.ended.load() == STREAMS; }));
}

// Whole answers, byte for byte: the version's keep-alive rule decides the
// Connection field, a HEAD answer keeps the length of the body it leaves
// out, and a kept connection serves the next request.
TEST_F(ServerIntegration, WholeAnswerFraming)
{
    const std::string token = "X-Plimo-Token: " + app_->launch_token() + "\r\n";
    const std::string ok_head = "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n";
    struct Case {
        std::string name;
        std::string request_line;
        std::string extra;
        std::string expect;
        bool kept;
    };
    const Case cases[] = {
        {"1.1 kept", "GET /small HTTP/1.1", "", "HTTP/1.1 200 OK\r\n" + ok_head + "\r\nok", true},
        {"1.1 close", "GET /small HTTP/1.1", "Connection: close\r\n",
         "HTTP/1.1 200 OK\r\n" + ok_head + "Connection: close\r\n\r\nok", false},
        {"1.0 keep-alive", "GET /small HTTP/1.0", "Connection: keep-alive\r\n",
         "HTTP/1.0 200 OK\r\n" + ok_head + "Connection: keep-alive\r\n\r\nok", true},
        {"1.0 plain", "GET /small HTTP/1.0", "", "HTTP/1.0 200 OK\r\n" + ok_head + "\r\nok", false},
        {"head", "HEAD /small HTTP/1.1", "", "HTTP/1.1 200 OK\r\n" + ok_head + "\r\n", true},
        {"refused", "GET /small HTTP/1.1", "Host: 127.0.0.1\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: 11\r\n\r\nBad Request",
         false},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        ASSERT_TRUE(client.connected());
        const std::string request = c.request_line + "\r\nHost: 127.0.0.1\r\n" + token + c.extra + "\r\n";
        client.send(request);
        const std::string answer = client.read_until(c.expect);
        EXPECT_EQ(answer, c.expect) << c.name;
        if (c.kept) {
            client.send(request);
            EXPECT_EQ(client.read_until(c.expect + c.expect), c.expect + c.expect) << c.name;
        } else {
            EXPECT_EQ(client.read_until(), c.expect) << c.name;
            EXPECT_TRUE(client.peer_closed()) << c.name;
        }
    }
}

TEST_F(ServerIntegration, Http10ReadinessProbe)
{
    RawClient c(port_);
    c.send("GET /small HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + app_->launch_token() + "\r\n\r\n");
    std::string raw = c.read_until();
    EXPECT_TRUE(c.peer_closed());
    EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << raw;
    EXPECT_EQ(parse_reply(raw).body, "ok");

    // A bare probe without token or route still gets an answer.
    RawClient probe(port_);
    probe.send("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(probe.read_until().rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);

    // HTTP/1.0 streams end with the connection instead of chunks.
    RawClient s(port_);
    s.send("GET /finite HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + app_->launch_token() + "\r\n\r\n");
    Reply r = parse_reply(s.read_until());
    EXPECT_TRUE(r.all("transfer-encoding").empty());
    EXPECT_EQ(r.body.substr(0, 14), "line 0\nline 1\n");
}

TEST_F(ServerIntegration, BadInputIsAnsweredAndServingGoesOn)
{
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    common::set_log_sink_for_test(sink);

    struct Case {
        std::string name;
        std::string bytes;
        bool shutdown_write;
        std::string expect_prefix; // "" = closed without an answer
    };
    std::string tls_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    tls_hello += std::string(500, '\x42');
    const Case cases[] = {
        {"huge header", "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(1 << 20, 'x') + "\r\n\r\n",
         false, "HTTP/1.1 431"},
        {"truncated", "GET /small HTTP/1.1\r\nHost: 127.0", true, ""},
        // Admitted (a refused request is answered before its body).
        {"truncated body",
         "POST /items HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + app_->launch_token() +
             "\r\nContent-Length: 10\r\n\r\nabc",
         true, ""},
        {"garbage", std::string("\x01\x02\xff\xfe garbage \r\n\r\n", 16), false, "HTTP/1.1 400"},
        {"tls hello", tls_hello, false, "HTTP/1.1 400"},
        {"bad version", "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", false, "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        RawClient raw(port_);
        raw.send(c.bytes);
        if (c.shutdown_write) raw.shutdown_write();
        std::string answer = raw.read_until();
        if (c.expect_prefix.empty()) {
            EXPECT_EQ(answer, "") << c.name;
        } else {
            EXPECT_EQ(answer.substr(0, c.expect_prefix.size()), c.expect_prefix) << c.name;
        }
        EXPECT_TRUE(raw.peer_closed()) << c.name;
        EXPECT_EQ(curl(auth_ + base_ + "/small").body, "ok") << c.name;
    }
    common::set_log_sink_for_test(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    EXPECT_EQ(log.str().find("Invalid HTTP request received"), std::string::npos);
    EXPECT_EQ(log.str().find("ERROR"), std::string::npos) << log.str();
}

TEST_F(ServerIntegration, StopEndsStreamsAfterGraceAndRunsEveryStopStep)
{
    RawClient c(port_);
    c.send(get_request("/stream"));
    c.read_until("data: 0");
    server_->stop();
    thread_.join();
    EXPECT_EQ(reason_, StopReason::Requested);
    EXPECT_EQ(probe_.ended.load(), 1);
    EXPECT_EQ(stop_log_, "first;second;");
    c.read_until();
    EXPECT_TRUE(c.peer_closed());
    thread_ = std::thread([] {}); // TearDown joins once more
}

TEST(RouterUrl, ResolutionOrder)
{
    const std::string def = "https://default.example";
    struct Case {
        std::string arg;
        const char* plimo_env;
        const char* vyn_env;
        std::string expected;
    };
    const Case cases[] = {
        {"", nullptr, "https://vyn.example", "https://vyn.example"},
        {"", "  ", "https://vyn.example", "https://vyn.example"},
        {"", "https://plimo.example/", "https://vyn.example", "https://plimo.example"},
        {"  https://arg.example// ", "https://plimo.example", nullptr, "https://arg.example"},
        {"   ", "https://plimo.example", nullptr, def},
        {"///", nullptr, nullptr, def},
        {"", "/", nullptr, def},
        {"", nullptr, nullptr, def},
        {"HTTP://Arg.Example:8080/base/", nullptr, nullptr, "HTTP://Arg.Example:8080/base"},
    };
    for (const auto& c : cases) {
        if (c.plimo_env) {
            ::setenv("PLIMO_MCP_ROUTER_URL", c.plimo_env, 1);
        } else {
            ::unsetenv("PLIMO_MCP_ROUTER_URL");
        }
        if (c.vyn_env) {
            ::setenv("VYN_MCP_ROUTER_URL", c.vyn_env, 1);
        } else {
            ::unsetenv("VYN_MCP_ROUTER_URL");
        }
        EXPECT_EQ(resolve_router_url(c.arg, def), c.expected) << "'" << c.arg << "'";
    }
    ::unsetenv("PLIMO_MCP_ROUTER_URL");
    ::unsetenv("VYN_MCP_ROUTER_URL");
}

// A server bound to another address also admits that address as Host; names
// other than localhost stay refused. A host name binds its address.
// (Tests bind loopback addresses only.)
TEST(ServerHostIntegration, BoundAddressIsAdmittedAsHost)
{
    struct Case {
        const char* bind;
        const char* connect;
    } cases[] = {{"127.0.0.2", "127.0.0.2"}, {"localhost", "localhost"}};
    for (const auto& c : cases) {
        auto app = std::make_shared<App>();
        app->add_route(Method::Get, "/small", [](Request&) -> asio::awaitable<Response> {
            co_return Response::text("ok");
        });
        HttpServerOptions options;
        options.settings.host = c.bind;
        HttpServer server(app, options);
        const std::string p = std::to_string(server.bind());
        std::thread t([&] { server.serve(); });
        const std::string auth = "-H 'X-Plimo-Token: " + app->launch_token() + "' ";
        const std::string url = std::string("http://") + c.connect + ":" + p + "/small";
        EXPECT_EQ(curl(auth + url).status, 200) << c.bind;
        EXPECT_EQ(curl(auth + "-H 'Host: localhost:" + p + "' " + url).status, 200) << c.bind;
        EXPECT_EQ(curl(auth + "-H 'Host: evil.example:" + p + "' " + url).status, 403) << c.bind;
        server.stop();
        t.join();
    }
}

TEST(ServerStartIntegration, BindFailureIsAStartError)
{
    auto app = std::make_shared<App>();
    HttpServer first(app, {});
    std::uint16_t port = first.bind();
    HttpServerOptions options;
    options.settings.port = port;
    HttpServer second(app, options);
    EXPECT_THROW(second.bind(), ServerStartError);
}

TEST(ServerStartIntegration, RunAppServesHealthUntilRequestStop)
{
    ::setenv("PLIMO_LAUNCH_TOKEN", "integration-test-token-0123456789", 1);
    std::atomic<std::uint16_t> port{0};
    std::thread t([&] {
        StopReason r = run_app({}, "", [&](std::uint16_t p) { port = p; });
        EXPECT_EQ(r, StopReason::Requested);
    });
    ASSERT_TRUE(server_eventually([&] { return port.load() != 0; }));
    std::string url = "http://127.0.0.1:" + std::to_string(port.load());
    Reply health = curl("-H 'X-Plimo-Token: integration-test-token-0123456789' " + url + "/health");
    EXPECT_EQ(health.status, 200);
    // Ready comes from the workspace hub, which no tab has started yet.
    EXPECT_NE(health.body.find(R"("ok":false,"version":")"), std::string::npos) << health.body;
    // ripgrep is installed, so the search engine's smoke test passes.
    EXPECT_NE(health.body.find(R"("rg_status":"ok","error":null})"), std::string::npos) << health.body;
    Reply metrics = curl("-H 'X-Plimo-Token: integration-test-token-0123456789' " + url + "/metrics");
    EXPECT_EQ(metrics.one("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(std::count(metrics.body.begin(), metrics.body.end(), '\n'), 18);
    request_stop();
    t.join();
    ::unsetenv("PLIMO_LAUNCH_TOKEN");
}

// The keep-alive time bounds the wait for every request head: a connection
// that sends nothing, one that goes quiet after an answer and one whose head
// trickles in are closed without an answer once it is over, while one that
// sends its requests in time stays open however long it lasts.
TEST(ServerHeadDeadlineIntegration, HeadsMustArriveWithinTheKeepAliveTime)
{
    auto app = std::make_shared<App>();
    app->add_route(Method::Get, "/small", [](Request&) -> asio::awaitable<Response> {
        co_return Response::text("ok");
    });
    HttpServerOptions options;
    options.keep_alive_timeout = 500ms;
    HttpServer server(app, options);
    const std::uint16_t port = server.bind();
    std::thread t([&] { server.serve(); });
    const std::string request =
        "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + app->launch_token() + "\r\n\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";

    // Requests every 100 ms for more than two keep-alive times.
    RawClient busy(port);
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        busy.send(request);
        expected += answer;
        ASSERT_EQ(busy.read_until(expected), expected) << "request " << i;
        std::this_thread::sleep_for(100ms);
    }

    RawClient silent(port);
    EXPECT_EQ(silent.read_until(), "");
    EXPECT_TRUE(silent.peer_closed());

    RawClient quiet(port);
    quiet.send(request);
    EXPECT_EQ(quiet.read_until(), answer);
    EXPECT_TRUE(quiet.peer_closed());

    RawClient trickle(port);
    std::thread feeder([&] {
        for (char c : request.substr(0, 30)) {
            trickle.send(std::string_view(&c, 1));
            std::this_thread::sleep_for(50ms);
        }
    });
    // Bytes the feeder sends after the close may reset the connection.
    EXPECT_EQ(trickle.read_until(), "");
    EXPECT_TRUE(trickle.peer_ended());
    feeder.join();
    server.stop();
    t.join();
}

// Serves `server` on a thread of its own until the end of the scope.
struct ServingThread {
    explicit ServingThread(HttpServer& s) : server(s), thread([this] { server.serve(); }) {}
    ~ServingThread()
    {
        server.stop();
        thread.join();
    }
    HttpServer& server;
    std::thread thread;
};

std::shared_ptr<App> small_app()
{
    auto app = std::make_shared<App>();
    app->add_route(Method::Get, "/small", [](Request&) -> asio::awaitable<Response> {
        co_return Response::text("ok");
    });
    app->add_route(Method::Get, "/stream", [](Request&) -> asio::awaitable<Response> {
        co_return Response::event_stream([](StreamWriter& out) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0;; ++i) {
                co_await out.write("data: " + std::to_string(i) + "\n\n");
                timer.expires_after(50ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        });
    });
    return app;
}

std::string token_request(const App& app, std::string_view path)
{
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + app.launch_token() +
           "\r\n\r\n";
}

// 1,100 connections that never send a request, opened without the token,
// against the default cap of 1,024 (closing under pressure off, so that
// only the cap makes room): each of 100 new connections with the token gets
// its answer in time, and is kept open. Those that gave way are the flood's
// oldest, one for each connection beyond the cap; the answered ones stay
// while connections that never sent a request remain.
TEST(ServerConnectionCapIntegration, IdleFloodGivesWayToNewConnections)
{
    constexpr int FLOOD = 1100;
    constexpr int TRIES = 100;
    constexpr int CAP = 1024;
    // Both ends of every connection are in this process.
    constexpr std::uint64_t NEEDED = FLOOD + TRIES + CAP + 256;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < NEEDED) {
        GTEST_SKIP() << "needs a descriptor limit of " << NEEDED << "; the hard limit (RLIMIT_NOFILE) is "
                     << before.rlim_max;
    }
    struct RestoreLimit {
        rlimit limit;
        ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{before};
    // The default cap is then 1,024, as in the program.
    raise_descriptor_limit();

    auto app = small_app();
    HttpServerOptions options;
    options.keep_alive_timeout = 60s;
    options.pressure_head_timeout = 0ms;
    HttpServer server(app, options);
    const std::uint16_t port = server.bind();
    ServingThread serving(server);

    std::vector<std::unique_ptr<RawClient>> flood;
    int unconnected = 0;
    for (int i = 0; i < FLOOD; ++i) {
        flood.push_back(std::make_unique<RawClient>(port));
        if (!flood.back()->connected()) ++unconnected;
    }
    ASSERT_EQ(unconnected, 0);

    std::vector<std::unique_ptr<RawClient>> served;
    const TimelyTries tries = try_in_time(port, app->launch_token(), "/small", TRIES, served);
    EXPECT_EQ(tries.late, 0) << "the first late one got '" << tries.first_late << "'";

    const int gone = FLOOD - CAP + TRIES;
    EXPECT_TRUE(server_eventually([&] { return flood[gone - 1]->ended_now(); }));
    int wrong = 0;
    for (int i = 0; i < FLOOD; ++i) {
        if (flood[i]->ended_now() != (i < gone)) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "flood connections other than the " << gone << " accepted first ended or stayed";
    int served_ended = 0;
    for (const auto& c : served) served_ended += c->ended_now() ? 1 : 0;
    EXPECT_EQ(served_ended, 0);
}

// Which connection gives way at the cap (3 here): one that has sent no
// whole request head (a silent one, one with half a head), the one accepted
// first; else one kept alive between requests, the one idle longest; and
// when every connection is busy answering, the new connection is closed
// instead.
TEST(ServerConnectionCapIntegration, WhichConnectionGivesWay)
{
    auto app = small_app();
    HttpServerOptions options;
    options.max_connections = 3;
    options.keep_alive_timeout = 60s;
    options.pressure_head_timeout = 0ms;
    HttpServer server(app, options);
    const std::uint16_t port = server.bind();
    ServingThread serving(server);
    const std::string small = token_request(*app, "/small");
    const std::string stream = token_request(*app, "/stream");
    auto answered = [&](RawClient& c) {
        c.send(small);
        return c.read_until("\r\n\r\nok").ends_with("\r\n\r\nok");
    };

    RawClient idle_first(port);
    RawClient idle_second(port);
    ASSERT_TRUE(answered(idle_first));
    ASSERT_TRUE(answered(idle_second));
    RawClient silent(port);
    RawClient half_head(port);
    half_head.send("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_TRUE(server_eventually([&] { return silent.ended_now(); }));
    RawClient newer(port);
    EXPECT_TRUE(server_eventually([&] { return half_head.ended_now(); }));
    EXPECT_TRUE(answered(newer));
    EXPECT_FALSE(idle_first.ended_now());

    RawClient newest(port);
    EXPECT_TRUE(server_eventually([&] { return idle_first.ended_now(); }));
    EXPECT_TRUE(answered(newest));
    EXPECT_FALSE(idle_second.ended_now());
    EXPECT_FALSE(newer.ended_now());

    for (RawClient* c : {&idle_second, &newer, &newest}) {
        c->send(stream);
        EXPECT_NE(c->read_until("data: 0\n\n").find("data: 0\n\n"), std::string::npos);
    }
    RawClient refused(port);
    EXPECT_EQ(refused.read_until(), "");
    EXPECT_TRUE(refused.peer_ended());
    for (RawClient* c : {&idle_second, &newer, &newest}) EXPECT_FALSE(c->ended_now());
}

// Under pressure (half of the cap, 8 here, in use) a connection that has
// sent no whole request head, silent or half a head, is closed once the
// pressure time is over; one kept alive after its answer is not. Below it
// the keep-alive time (a minute here) holds for them too.
TEST(ServerConnectionCapIntegration, UnderPressureTheFirstHeadMustComeSoon)
{
    struct Case {
        const char* name;
        int waiting; // connections without a whole head, beside one answered
        bool closed;
    } cases[] = {{"below pressure", 2, false}, {"under pressure", 3, true}};
    for (const auto& c : cases) {
        auto app = small_app();
        HttpServerOptions options;
        options.max_connections = 8;
        options.keep_alive_timeout = 60s;
        options.pressure_head_timeout = 300ms;
        HttpServer server(app, options);
        const std::uint16_t port = server.bind();
        ServingThread serving(server);
        const std::string small = token_request(*app, "/small");

        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";
        RawClient answered(port);
        answered.send(small);
        ASSERT_EQ(answered.read_until(answer), answer) << c.name;
        std::vector<std::unique_ptr<RawClient>> waiting;
        for (int i = 0; i < c.waiting; ++i) waiting.push_back(std::make_unique<RawClient>(port));
        waiting.back()->send("GET /small HTTP/1.1\r\n");
        auto all_ended = [&] {
            for (const auto& w : waiting) {
                if (!w->ended_now()) return false;
            }
            return true;
        };
        if (c.closed) {
            EXPECT_TRUE(server_eventually(all_ended)) << c.name;
        } else {
            // Three times the pressure time.
            std::this_thread::sleep_for(900ms);
            for (const auto& w : waiting) EXPECT_FALSE(w->ended_now()) << c.name;
        }
        answered.send(small);
        EXPECT_EQ(answered.read_until(answer + answer), answer + answer) << c.name;
    }
}

// The test server under a descriptor limit of 256 (soft and hard, as
// `ulimit -n 256` sets them) meets 600 idle connections. With its default
// connection cap the oldest idle ones give way to those beyond the cap;
// with a cap above what the limit allows, accept runs out of descriptors,
// which counts as the cap. Either way, while the flood is still open, a
// connection with the token gets its answer in time, every time; the
// server logs a few lines instead of one per connection; and /health
// answers once the flood is over.
TEST(ServerDescriptorIntegration, IdleFloodUnderALowDescriptorLimit)
{
    struct Case {
        const char* name;
        const char* max_connections;
        bool runs_out_of_descriptors;
    } cases[] = {{"default cap", "0", false}, {"cap beyond the limit", "100000", true}};
    for (const auto& c : cases) {
        if (c.runs_out_of_descriptors && SANITIZER_NEEDS_DESCRIPTORS) {
            // The sanitizer's own memory checks open a pipe: in a process
            // out of descriptors they fail, and the runtime ends it.
            std::cout << "skipped under the sanitizer: " << c.name << "\n";
            continue;
        }
        fs::path marker = fs::temp_directory_path() / ("vyn_web_flood_" + std::to_string(::getpid()));
        fs::path log_file = marker;
        log_file += ".log";
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            rlimit limit{256, 256};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::dup2(out[1], 1);
            int err = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::close(out[0]);
            ::execl(VYN_WEB_TEST_SERVER, VYN_WEB_TEST_SERVER, marker.c_str(), "5000", c.max_connections,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* child_out = ::fdopen(out[0], "r");
        unsigned port = 0;
        char token[128] = {};
        ASSERT_EQ(std::fscanf(child_out, "%u %127s", &port, token), 2) << c.name;

        {
            std::vector<std::unique_ptr<RawClient>> flood;
            for (int i = 0; i < 600; ++i) flood.push_back(std::make_unique<RawClient>(static_cast<std::uint16_t>(port)));
            std::vector<std::unique_ptr<RawClient>> served;
            const TimelyTries tries = try_in_time(static_cast<std::uint16_t>(port), token, "/small", 20, served);
            EXPECT_EQ(tries.late, 0) << c.name << ": the first late one got '" << tries.first_late << "'";
        }
        Reply health = curl("-H 'X-Plimo-Token: " + std::string(token) + "' http://127.0.0.1:" +
                            std::to_string(port) + "/health");
        EXPECT_EQ(health.status, 200) << c.name;
        EXPECT_NE(health.body.find("\"rg_status\""), std::string::npos) << c.name;

        ::kill(pid, SIGTERM);
        int status = 0;
        if (!server_eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        std::fclose(child_out);
        std::ifstream in(log_file);
        std::string line;
        int warnings = 0;
        while (std::getline(in, line)) {
            if (line.find("accept failed") != std::string::npos ||
                line.find("connection limit") != std::string::npos)
                ++warnings;
        }
        EXPECT_GT(warnings, 0) << c.name;
        EXPECT_LT(warnings, 20) << c.name;
        fs::remove(marker);
        fs::remove(log_file);
    }
}

// The test server program, started with `marker` as its stop-step file.
struct TestServerProcess {
    pid_t pid = -1;
    FILE* out = nullptr; // its standard output, after the "PORT TOKEN" line
    unsigned port = 0;
    char token[128] = {};

    // `home`: HOME for the server and the shells it starts (so that no
    // login file of the user running the tests is read); empty keeps it.
    // `static_dir`: the folder of GET /static/, when not empty.
    explicit TestServerProcess(const fs::path& marker, const fs::path& home = {}, const fs::path& static_dir = {})
    {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_fds[1], 1);
            ::close(pipe_fds[0]);
            if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
            if (!static_dir.empty()) ::setenv("VYN_WEB_TEST_STATIC_DIR", static_dir.c_str(), 1);
            ::execl(VYN_WEB_TEST_SERVER, VYN_WEB_TEST_SERVER, marker.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        out = ::fdopen(pipe_fds[0], "r");
        if (std::fscanf(out, "%u %127s", &port, token) != 2) port = 0;
    }
};

// Clients that go while a file body is on its way (without reading what
// came) leave the server process serving: the writes that follow fail, and
// no signal ends the process. The server has started no child, so nothing
// else has set SIGPIPE aside.
TEST(ServerSignalIntegration, ClientsThatGoMidFileLeaveTheServerServing)
{
    process_test::TempDir dir;
    const fs::path static_dir = dir.path() / "static";
    fs::create_directories(static_dir);
    {
        std::ofstream(static_dir / "big.js", std::ios::binary);
    }
    fs::resize_file(static_dir / "big.js", std::uintmax_t{32} << 20);
    TestServerProcess server(dir.path() / "marker", {}, static_dir);
    ASSERT_NE(server.port, 0u);
    const auto port = static_cast<std::uint16_t>(server.port);
    for (int i = 0; i < 5; ++i) {
        RawClient client(port, 4096);
        ASSERT_TRUE(client.connected());
        client.send("GET /static/big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_NE(client.read_until("\r\n\r\n").find("200 OK"), std::string::npos) << i;
    }
    RawClient probe(port);
    probe.send("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + std::string(server.token) +
               "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(probe.read_until().ends_with("\r\n\r\nok"));
    int status = 0;
    EXPECT_EQ(::waitpid(server.pid, &status, WNOHANG), 0) << "the server ended, signal "
                                                          << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ::kill(server.pid, SIGTERM);
    if (!server_eventually([&] { return ::waitpid(server.pid, &status, WNOHANG) == server.pid; })) {
        ::kill(server.pid, SIGKILL);
        ::waitpid(server.pid, &status, 0);
    }
    std::fclose(server.out);
}

TEST(ServerSignalIntegration, SigtermWithOpenStreamsEndsTheProcessAndRunsStopSteps)
{
    fs::path marker = fs::temp_directory_path() / ("vyn_web_marker_" + std::to_string(::getpid()));
    fs::remove(marker);
    TestServerProcess server(marker);
    ASSERT_NE(server.port, 0u);
    const pid_t pid = server.pid;
    FILE* child_out = server.out;
    const unsigned port = server.port;
    const std::string token = server.token;

    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<RawClient>(static_cast<std::uint16_t>(port)));
        streams.back()->send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Plimo-Token: " + token +
                             "\r\n\r\n");
        ASSERT_NE(streams.back()->read_until("data: 0").find("data: 0"), std::string::npos);
    }
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    bool exited = server_eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited);
    std::cout << "sigterm to exit: " << took.count() << " ms\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char reason[32] = {};
    EXPECT_EQ(std::fscanf(child_out, "%31s", reason), 1);
    EXPECT_STREQ(reason, "terminate");
    std::fclose(child_out);
    std::ifstream m(marker);
    std::string line;
    std::getline(m, line);
    EXPECT_EQ(line, "stopped");
    for (auto& s : streams) {
        s->read_until();
        EXPECT_TRUE(s->peer_closed());
    }
    fs::remove(marker);
}

// SIGTERM to the server leaves no `child` of it behind: killed by a stop
// step (or reaped by the server before it ended). Needs a subreaper.
void expect_sigterm_ends_child(TestServerProcess& server, int child)
{
    ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
    int status = 0;
    bool exited = server_eventually([&] { return ::waitpid(server.pid, &status, WNOHANG) == server.pid; });
    if (!exited) {
        ::kill(server.pid, SIGKILL);
        ::waitpid(server.pid, &status, 0);
    }
    ASSERT_TRUE(exited);
    std::fclose(server.out);
    const std::optional<int> code = process_test::reap_orphan(child);
    EXPECT_TRUE(!code || *code == -SIGKILL) << code.value_or(0);
    EXPECT_FALSE(process_test::proc_stat(child).has_value());
}

TEST(ServerSignalIntegration, SigtermWithATerminalOpenLeavesNoShellBehind)
{
    process_test::become_subreaper(); // the server's orphans come to this process
    process_test::TempDir home;
    TestServerProcess server(home.path() / "marker", home.path());
    ASSERT_NE(server.port, 0u);
    RawClient client(static_cast<std::uint16_t>(server.port));
    client.send("GET /pty HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Plimo-Token: " +
                std::string(server.token) + "\r\n\r\n");
    const std::string reply = client.read_until();
    const int shell = std::atoi(reply.substr(reply.find("\r\n\r\n") + 4).c_str());
    ASSERT_GT(shell, 0) << reply;
    ASSERT_TRUE(process_test::proc_stat(shell).has_value());

    expect_sigterm_ends_child(server, shell);
}

TEST(ServerSignalIntegration, SigtermWithAJobRunningLeavesNoChildBehind)
{
    process_test::become_subreaper(); // the server's orphans come to this process
    process_test::TempDir home;
    const fs::path marker = home.path() / "marker";
    TestServerProcess server(marker, home.path());
    ASSERT_NE(server.port, 0u);
    RawClient client(static_cast<std::uint16_t>(server.port));
    client.send("GET /job HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Plimo-Token: " +
                std::string(server.token) + "\r\n\r\n");
    EXPECT_NE(client.read_until().find("job running: "), std::string::npos);
    int job_child = 0;
    server_eventually([&] { return bool(std::ifstream(marker.string() + ".job") >> job_child); });
    ASSERT_GT(job_child, 0);

    expect_sigterm_ends_child(server, job_child);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
