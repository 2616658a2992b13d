// Terminal output to the tabs, each figure with its baseline from the same
// run:
//   `yes` in a terminal viewed by five tabs, through the terminal relay, the
//   workspace hub's routing, the tabs' sessions and the real HTTP server:
//   "terminal_out" messages and bytes a second at each tab
//     vs  a bare writer sending frames of the same sizes (the same texts) to
//         five loopback clients for as long
//   the event loop's latency for an unrelated command (a round trip to the
//   loop every 5 ms) while `yes` runs
//     vs  the same probe on the idle loop with the tabs connected
//
// Usage: vyn_terminal_relay_bench [seconds of output]   (default 10)
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"
#include "quorv_ai_agent_vyn/web/ui/relays.hpp"
#include "quorv_ai_agent_vyn/web/http/server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_stream.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace web = quorv_ai_agent_vyn::web;
namespace common = quorv_ai_agent_vyn::common;
namespace control = quorv_ai_agent_vyn::control;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
using web::testing::UiStreamClient;
using clock_type = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr int TABS = 5;
// Limits the memory the kept texts take. The bare writer starts over from the first text when it
// runs out.
constexpr std::size_t KEPT_TEXTS = 20000;

// Filled by a single reader thread without a lock, so other threads may look at it only after
// joining that reader.
struct Delivery {
    std::int64_t messages = 0;  // terminal_out frames, all tabs
    std::int64_t bytes = 0;     // their data bytes, all tabs
    std::vector<std::string> texts;  // the first tab's frame texts, in order (bounded)
};

// Reads every client until `stop` is set and nothing arrives for 500 ms.
void read_all(std::vector<std::unique_ptr<UiStreamClient>>& clients, const std::atomic<bool>& stop, Delivery& out)
{
    std::vector<pollfd> fds(clients.size());
    for (;;) {
        // A client whose stream has ended keeps its slot with descriptor -1, which poll ignores.
        // The indexes of fds and clients thus stay in step.
        for (std::size_t i = 0; i < clients.size(); ++i) fds[i] = pollfd{clients[i]->ended() ? -1 : clients[i]->fd(), POLLIN, 0};
        const int ready = ::poll(fds.data(), fds.size(), 500);
        if (ready <= 0) {
            // The stop flag counts only once 500 ms have passed in silence, so frames still queued
            // when the flag is set are read and counted too.
            if (stop.load()) return;
            continue;
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // A hang-up is handled like data, because bytes may still be waiting and read_some()
            // has to run for the client to notice the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            for (auto& f : clients[i]->read_some()) {
                if (f.id < 0 || f.data.find("\"terminal_out\"") == std::string::npos) continue;
                ++out.messages;
                // The size has to be added before the text is moved into the kept list below,
                // since a moved-from string no longer has a dependable size.
                out.bytes += static_cast<std::int64_t>(f.data.size());
                if (i == 0 && out.texts.size() < KEPT_TEXTS) out.texts.push_back(std::move(f.data));
            }
        }
    }
}

// Round trips to the loop every 5 ms until `stop`; their latencies in ms.
std::vector<double> probe(common::EventLoop& loop, const std::atomic<bool>& stop)
{
    std::vector<double> ms;
    while (!stop.load()) {
        const auto t0 = clock_type::now();
        // The function posted does nothing, so the time measured is the wait for the loop's turn
        // plus the handover between the threads.
        common::run_blocking_on_loop(loop, [] { return 0; });
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        // The pause follows the round trip, so the spacing is 5 ms plus the latency, and a slow
        // loop yields fewer probes.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ms;
}

// Takes its own copy, so sorting leaves the caller's order alone. With 10 values, p = 0.5 picks
// index 5 and p = 0.99 picks index 9, the largest; the clamp matters for p = 1, which would give
// index 10. No values give 0.
double pct(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Run {
    Delivery delivery;
    double seconds = 0;
    std::vector<double> idle_ms;
    std::vector<double> busy_ms;
};

// Builds the full road from terminal to tabs, probes the loop while it is idle, then starts the
// terminal and probes again under load. The same loop and the same connected tabs serve both
// probes, so the terminal is what differs.
Run through_relay(double seconds, const fs::path& scratch)
{
    common::EventLoop loop;
    loop.start();
    common::WorkerPool pool(2);
    auto ui_hub = std::make_shared<web::UiHub>();
    ui_hub->bind_loop(loop);
    auto hub = control::WorkspaceHub::create(control::HubOptions{.executor = loop.executor(), .pool = &pool});
    auto app = std::make_shared<web::App>();
    web::testing::add_ui_stream_route(*app, ui_hub);
    web::HttpServerOptions options;
    options.loop = &loop;
    options.workers = &pool;
    options.settings.timeout_graceful_shutdown = std::chrono::milliseconds(300);
    auto server = std::make_unique<web::HttpServer>(app, options);
    // Binding happens here and not in the serving thread, so the port is known before any client
    // needs it.
    const std::uint16_t port = server->bind();
    std::thread serving([&] { server->serve(); });

    std::vector<std::shared_ptr<web::SseClient>> sessions;
    std::vector<control::UiClientPtr> tabs;
    for (int i = 0; i < TABS; ++i) {
        auto session = common::run_blocking_on_loop(loop, [ui_hub] { return ui_hub->create_session(""); });
        // The hub's callback holds the session only weakly, so it does not keep the session alive,
        // and a message for a session that is gone is dropped.
        auto emit = std::make_shared<const control::EmitFn>(
            [weak = std::weak_ptr<web::SseClient>(session)](const json::object& msg) -> asio::awaitable<void> {
                if (auto s = weak.lock()) co_await s->send_json(msg);
            });
        auto tab = common::run_blocking_on_loop(loop, [&] { return hub->register_client(emit, "wt"); });
        tab->authenticated = true;
        sessions.push_back(session);
        tabs.push_back(tab);
    }
    std::vector<std::unique_ptr<UiStreamClient>> clients;
    for (const auto& s : sessions)
        clients.push_back(std::make_unique<UiStreamClient>(port, app->launch_token(), s->session_id()));
    // Waits up to about 10 s (2000 pauses of 5 ms) for every stream to be connected, because the
    // idle figure is meant to include the connected tabs. The connection state is read on the
    // loop.
    for (int i = 0; i < 2000; ++i) {
        const bool all = common::run_blocking_on_loop(loop, [&] {
            return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->connected(); });
        });
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Run run;
    std::atomic<bool> stop_probe = false;
    {
        // The probe runs on this thread and needs someone else to end it after 2 s. At 5 ms or
        // more per probe that gives at most about 400 values.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            stop_probe = true;
        });
        run.idle_ms = probe(loop, stop_probe);
        stopper.join();
    }

    auto manager = std::make_unique<mcp_os::PtySessionManager>();
    // The relay is installed before the terminal starts, so that its first output already has a
    // way to the tabs.
    manager->set_on_change(web::pty_change_relay(hub, ui_hub, *manager));
    mcp_os::StartOptions start;
    start.cwd = scratch.string();
    // This must be the id the tabs were registered with above, since the hub routes the output by
    // workspace.
    start.workspace_id = "wt";
    // A fixed environment with the scratch directory as home keeps the user's own shell files out
    // of the run.
    start.env = std::map<std::string, std::string>{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", scratch.string()}, {"LANG", "C.UTF-8"}};
    const json::object started = manager->start(start);
    const std::string id(started.at("session_id").as_string());

    std::atomic<bool> stop_reading = false;
    std::thread reader([&] { read_all(clients, stop_reading, run.delivery); });
    // The idle phase left this flag set, so it must be cleared before the thread starts, or the
    // second probe would end at once.
    stop_probe = false;
    std::thread prober([&] { run.busy_ms = probe(loop, stop_probe); });
    const auto t0 = clock_type::now();
    manager->write_text(id, "yes", true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    manager->kill(id);
    // The time runs from typing the command to the return of the kill. The bare writer is later
    // given this measured duration, not the one asked for.
    run.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    stop_probe = true;
    // The prober ends first, so it does not go on measuring a quiet loop while the reader waits
    // for its silence.
    prober.join();
    stop_reading = true;
    reader.join();

    // The terminals go first, while the hub and the loop that their callback uses still exist.
    // Then the streams are closed, and only after that is the server stopped and its thread
    // joined.
    manager.reset();
    common::run_blocking_on_loop(loop, [ui_hub] { return ui_hub->close_all(); });
    server->stop();
    serving.join();
    return run;
}

// The same texts as frames, written by a bare writer to five clients for
// `seconds`.
Delivery bare_writer(const std::vector<std::string>& texts, double seconds)
{
    common::EventLoop loop;
    loop.start();
    // Port 0 lets the system choose a free port, which is then read back for the clients.
    tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::vector<std::unique_ptr<UiStreamClient>> clients;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < TABS; ++i) {
        // Connecting before accept() works on one thread because the listening socket queues the
        // connection. The token and session id are mere fillers, as this writer never reads the
        // request.
        clients.push_back(std::make_unique<UiStreamClient>(port, "none", "bare"));
        sockets.push_back(std::make_unique<tcp::socket>(acceptor.accept()));
    }
    Delivery out;
    std::atomic<bool> stop_reading = false;
    std::thread reader([&] { read_all(clients, stop_reading, out); });
    common::run_blocking_on_loop(loop, [&sockets, &texts, seconds]() -> asio::awaitable<void> {
        for (auto& s : sockets) {
            // HTTP/1.0 without a length means the body lasts until the connection closes, so the
            // frames can follow bare. The string must live until the write is done, because the
            // buffer only points to it.
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
            co_await asio::async_write(*s, asio::buffer(head), asio::use_awaitable);
        }
        const auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                 std::chrono::duration<double>(seconds));
        std::int64_t seq = 0;
        // Goes round the texts, with three of them 0, 1, 2, 0 and so on. The list must not be
        // empty because of the modulo; main() returns early in that case.
        for (std::size_t k = 0; clock_type::now() < end; k = (k + 1) % texts.size()) {
            ++seq;
            // The number keeps rising when a text is repeated, and it starts at 1 because
            // read_all() skips frames with a negative id. The frame is built once and written to
            // the tabs in turn, so a slow reader holds up the others.
            const std::string frame = web::sse_frame(seq, texts[k]);
            for (auto& s : sockets) co_await asio::async_write(*s, asio::buffer(frame), asio::use_awaitable);
        }
    });
    // Closing the sockets ends the clients' streams. The reader takes what is left, then finds
    // silence and sees the stop flag.
    common::run_blocking_on_loop(loop, [&sockets] { sockets.clear(); });
    stop_reading = true;
    reader.join();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    char pattern[] = "/tmp/plimo-term-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path scratch(pattern);
    ::setenv("PLIMO_DATA_DIR", (scratch / "state").c_str(), 1);

    // The relay has to run first, since the baseline replays its texts for its duration.
    const Run relay = through_relay(seconds, scratch);
    if (relay.delivery.texts.empty()) {
        std::fprintf(stderr, "no terminal output reached the tabs\n");
        return 1;
    }
    const Delivery bare = bare_writer(relay.delivery.texts, relay.seconds);
    std::error_code ignored;
    // The error code form does not throw, so a leftover file cannot cost the run its figures.
    fs::remove_all(scratch, ignored);

    // Totals cover all tabs, so 50000 messages over 5 tabs in 10 s are 1000 a second per tab.
    auto per_tab = [](std::int64_t n, double s) { return static_cast<double>(n) / TABS / s; };
    const double rm = per_tab(relay.delivery.messages, relay.seconds), rb = per_tab(relay.delivery.bytes, relay.seconds);
    const double bm = per_tab(bare.messages, relay.seconds), bb = per_tab(bare.bytes, relay.seconds);
    std::printf("yes in a terminal, %d tabs viewing, %.1f s (mean frame %.0f bytes)\n", TABS, relay.seconds,
                relay.delivery.messages ? static_cast<double>(relay.delivery.bytes) / relay.delivery.messages : 0.0);
    std::printf("  relay  per tab: %.0f terminal_out/s  %.2f MB/s\n", rm, rb / 1e6);
    std::printf("  bare   per tab: %.0f frames/s        %.2f MB/s\n", bm, bb / 1e6);
    std::printf("  ratio relay/bare: messages %.3f  bytes %.3f\n", bm > 0 ? rm / bm : 0.0, bb > 0 ? rb / bb : 0.0);
    std::printf("loop round trip of an unrelated command: idle p50 %.3f ms p99 %.3f ms (%zu probes); during yes "
                "p50 %.3f ms p99 %.3f ms (%zu probes); ratio p99 %.2f\n",
                pct(relay.idle_ms, 0.5), pct(relay.idle_ms, 0.99), relay.idle_ms.size(), pct(relay.busy_ms, 0.5),
                pct(relay.busy_ms, 0.99), relay.busy_ms.size(),
                pct(relay.idle_ms, 0.99) > 0 ? pct(relay.busy_ms, 0.99) / pct(relay.idle_ms, 0.99) : 0.0);
    return 0;
}
