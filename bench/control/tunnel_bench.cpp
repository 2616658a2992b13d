// The tunnel client's outgoing frames and its keep-alive ping.
//
// 1. Encoding of rpc_response frames of 1, 16 and 60 MB (ASCII, Cyrillic,
//    and bytes with invalid UTF-8) with the tunnel's frame writer against
//    boost::json::serialize of the same value in the same run.
// 2. The app-ping round trip (a liveness probe) on an idle tunnel, against
//    a bare Beast WebSocket client sending the same ping frame to the same
//    stand-in and reading its pong (the round trips take turns).
// 3. The app-ping round trip while two 60 MB frames are being sent, against
//    the idle round trip and against the time one such frame takes to go
//    out: the ping waits for at most the frame being written, never for the
//    frames queued behind it.
// Prints each figure beside its baseline and the ratio. Runs the stand-in
// router in-process on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"
#include "stand_ins/stand_ins.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace tunnel = quorv_ai_agent_vyn::tunnel;
namespace si = plimo::stand_ins;
using namespace std::chrono_literals;

namespace {

std::string text_of_kind(const std::string& kind, std::size_t bytes)
{
    std::string unit;
    if (kind == "ascii")
        unit = "tool output line 42: ok\n";
    else if (kind == "cyrillic")
        unit = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80\n"; // Привет мир
    else
        unit = "out \xff\xfe\xed\xa0\x80 line\n"; // invalid bytes and a lone surrogate
    std::string s;
    s.reserve(bytes + unit.size());
    while (s.size() < bytes)
        s += unit;
    return s;
}

json::value rpc_response(std::string text)
{
    json::object content{{"type", "text"}, {"text", std::move(text)}};
    json::object result{{"content", json::array{std::move(content)}}, {"isError", false}};
    return json::object{{"type", "rpc_response"}, {"jsonrpc", json::object{{"id", 1}, {"result", std::move(result)}}}};
}

void encoding()
{
    std::printf("%-24s %12s %12s %8s\n", "rpc_response encode", "frame (ms)", "serialize", "ratio");
    // The test command's smoke run encodes the 1 MB frames once each.
    const bool smoke = bench_timing::smoke_run();
    for (std::size_t mb : {1, 16, 60}) {
        if (smoke && mb > 1)
            break;
        for (const char* kind : {"ascii", "cyrillic", "invalid"}) {
            const json::value frame = rpc_response(text_of_kind(kind, mb << 20));
            const int runs = smoke ? 1 : mb >= 16 ? 3 : 9;
            std::size_t sink = 0;
            const double ours = bench_timing::median_seconds([&] { sink += tunnel::encode_frame(frame).size(); }, runs);
            const double base = bench_timing::median_seconds([&] { sink += json::serialize(frame).size(); }, runs);
            std::printf("%3zu MB %-17s %12.1f %12.1f %8.2f\n", mb, kind, ours * 1e3, base * 1e3, ours / base);
            if (sink == 0)
                std::printf("?\n");
        }
    }
}

// A bare Beast WebSocket client on the tunnel's path: the least a client
// can do for the same ping and pong.
class BareTunnelPeer {
public:
    explicit BareTunnelPeer(const std::string& router_url)
    {
        const std::string rest = router_url.substr(router_url.find("://") + 3);
        const std::string host = rest.substr(0, rest.find(':'));
        const std::string port = rest.substr(rest.find(':') + 1, rest.find('/', rest.find(':')) - rest.find(':') - 1);
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(ws_.next_layer(), resolver.resolve(host, port));
        ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
        ws_.handshake(host + ":" + port, "/ws/tunnel");
    }

    ~BareTunnelPeer()
    {
        boost::system::error_code ignored;
        ws_.close(boost::beast::websocket::close_code::normal, ignored);
    }

    /// One ping out and frames read until its pong (the hello and any other
    /// frame before it are passed over).
    bool ping()
    {
        ws_.text(true);
        ws_.write(asio::buffer(std::string_view(R"({"type": "ping"})")));
        for (int frames = 0; frames < 100; ++frames) {
            buffer_.clear();
            ws_.read(buffer_);
            const json::value frame = json::parse(boost::beast::buffers_to_string(buffer_.data()));
            if (frame.is_object() && frame.as_object().contains("type") && frame.at("type") == "pong")
                return true;
        }
        return false;
    }

private:
    asio::io_context io_;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
    boost::beast::flat_buffer buffer_;
};

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void ping_behind_large_frames()
{
    si::StandIns stand_ins;
    stand_ins.start();
    vc::EventLoop loop;
    loop.start();
    vc::WorkerPool pool(2);
    auto client = vc::run_blocking_on_loop(loop, [&] {
        return tunnel::TunnelClient::create(loop.executor(), pool,
                                            {.router_url = stand_ins.router_url(),
                                             .registry_dir = std::filesystem::temp_directory_path()});
    });
    std::atomic<bool> done{false};
    loop.spawn(
        [](std::shared_ptr<tunnel::TunnelClient> c, std::atomic<bool>* d) -> asio::awaitable<void> {
            co_await c->run_forever();
            *d = true;
        }(client, &done),
        "tunnel");
    vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await client->wait_ready(30); });

    const auto probe_ms = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok =
            vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<bool> { co_return co_await client->probe_pong(); });
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return ok ? ms : -1.0;
    };
    // The idle round trip and the bare client's, taking turns.
    std::vector<double> idle;
    std::vector<double> bare;
    {
        BareTunnelPeer peer(stand_ins.router_url());
        (void)peer.ping();
        for (int i = 0; i < 401; ++i) {
            idle.push_back(probe_ms());
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = peer.ping();
            bare.push_back(ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()
                              : -1.0);
        }
    }
    const double idle_ms = median_of(idle);
    const double bare_ms = median_of(bare);
    std::printf("\n%-44s %10s %10s %8s\n", "idle app ping round trip (median of 401)", "tunnel us", "Beast us",
                "ratio");
    std::printf("%-44s %10.1f %10.1f %8.2f\n", "ping to pong, same stand-in, turns taken", idle_ms * 1e3,
                bare_ms * 1e3, idle_ms / bare_ms);
    bench_timing::print_machine_load();

    // The smoke run's large frames are 1 MB.
    const json::value frame = rpc_response(text_of_kind("ascii", (bench_timing::smoke_run() ? 1u : 60u) << 20));
    const auto frame_bytes = static_cast<std::int64_t>(tunnel::encode_frame(frame).size());
    const auto sent = [&] { return vc::run_blocking_on_loop(loop, [&] { return client->stats().at("bytes_sent").as_int64(); }); };

    // One frame alone: from enqueue until it is written.
    std::int64_t before = sent();
    auto t0 = std::chrono::steady_clock::now();
    vc::run_blocking_on_loop(loop, [&] { client->enqueue(frame.as_object()); });
    while (sent() < before + frame_bytes)
        std::this_thread::sleep_for(1ms);
    const double one_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    // Two frames queued; probes back to back until both are out.
    before = sent();
    vc::run_blocking_on_loop(loop, [&] {
        client->enqueue(frame.as_object());
        client->enqueue(frame.as_object());
    });
    double worst = 0;
    int probes = 0;
    const auto give_up = std::chrono::steady_clock::now() + 300s;
    while (sent() < before + 2 * frame_bytes && std::chrono::steady_clock::now() < give_up) {
        worst = std::max(worst, probe_ms());
        ++probes;
    }
    std::printf("\n%-44s %10s\n", "app ping round trip", "ms");
    std::printf("%-44s %10.2f\n", "idle (median of 401)", idle_ms);
    std::printf("%-44s %10.2f\n", "one 60 MB frame, enqueue to written", one_frame_ms);
    std::printf("%-44s %10.2f  (%d probes)\n", "worst while two 60 MB frames go out", worst, probes);
    std::printf("%-44s %10.2f\n", "ratio worst / idle", worst / idle_ms);
    std::printf("%-44s %10.2f\n", "ratio worst / one frame", worst / one_frame_ms);

    vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await client->close(); });
    for (int i = 0; i < 3000 && !done; ++i)
        std::this_thread::sleep_for(10ms);
    vc::run_blocking_on_loop(loop, [&] { client.reset(); });
}

} // namespace

int main()
{
    vc::configure_logging(spdlog::level::err);
    bench_timing::print_machine_load(" at start");
    encoding();
    ping_behind_large_frames();
    return 0;
}
