// The web tools: HTML to text of a generated 2 MiB page against python3's
// html.parser fed the same page with empty handlers; the address guard's
// cost per request (resolution through the hosts file, the checks) against a
// plain TCP connect to the same address; and a GET on a kept-alive pooled
// connection against one that needs a fresh connection per hop. All in the
// same run, on loopback.
//
// Usage: vyn_web_fetch_bench [requests per run]   (default 500)
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) takes one run of each
// pair, on a 64 KiB page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/html_to_text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/web_fetch_detail.hpp"

#include "loopback_listener.hpp"
#include "timing.hpp"

namespace {

namespace vc = quorv_ai_agent_vyn::common;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace wd = quorv_ai_agent_vyn::mcp_os::web_detail;
namespace fs = std::filesystem;

// A page of the kinds of markup a fetched article holds: headings, text
// with references, links, images with alt texts, lists, tables, scripts.
std::string generated_page(std::size_t bytes)
{
    std::string page = "<!DOCTYPE html><html><head><title>Bench</title><style>p { color: red; }</style></head><body>\n";
    for (int i = 0; page.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        page += "<div class=\"section s" + n + "\"><h2>Section " + n + "</h2>\n<p>Some text &amp; more &eacute;t&eacute; text, " +
                "with <a href=\"/page/" + n + "?x=1&amp;y=2\">a link " + n + "</a> and <b>bold</b> words &#8212; " +
                "and <i>italic</i> ones.</p>\n<img src=\"img/" + n + ".png\" alt=\"pic " + n +
                "'s caption\"><ul><li>one</li><li>two &lt; three</li></ul>\n<script>var x" + n + " = " + n +
                " < 3 && \"</p>\";</script><table><tr><td>a</td><td>b</td></tr></table><br/></div>\n";
    }
    return page + "</body></html>\n";
}

struct Discard : wd::HtmlEvents {
    std::size_t events = 0;
    void start_tag(std::string_view, const std::vector<wd::HtmlAttribute>&) override { ++events; }
    void end_tag(std::string_view) override { ++events; }
    void data(std::string_view) override { ++events; }
};

constexpr const char* PYTHON_PARSER = R"(
import sys, time
from html.parser import HTMLParser
page = open(sys.argv[1], encoding='utf-8').read()
times = []
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    p = HTMLParser()
    p.feed(page)
    p.close()
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
)";

// A keep-alive HTTP/1.1 server on 127.0.0.1, one thread per connection:
// "/close" answers with Connection: close, anything else keeps the
// connection open. With `http` false it only accepts and closes, at once,
// so that a burst of bare connects never fills its accept queue (a dropped
// SYN costs a second).
class TinyServer {
public:
    explicit TinyServer(bool http = true) : http_(http)
    {
        fd_ = bench_net::listen_on_loopback(port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TinyServer()
    {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void accept_loop()
    {
        while (!stopping_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            ++accepted_;
            if (!http_) {
                ::close(c);
                continue;
            }
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([c] { serve(c); }).detach();
        }
    }
    static void serve(int c)
    {
        std::string in;
        char buf[16384];
        for (;;) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                in.append(buf, static_cast<std::size_t>(n));
            }
            const bool close_after = in.compare(0, 11, "GET /close ") == 0;
            in.erase(0, end + 4);
            const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n") +
                                       (close_after ? "Connection: close\r\n" : "") + "\r\nok";
            if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()) ||
                close_after) {
                ::close(c);
                return;
            }
        }
    }

    bool http_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_; // connection threads are detached: they touch only their socket
};

void plain_connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    // Closed with a reset, as no TIME_WAIT state must hold its port: on
    // loopback the kernel reuses such ports, and a reused one can cost a
    // second of SYN retransmission.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
    const bool smoke = bench_timing::smoke_run();
    const int runs = smoke ? 1 : 7;

    // --- HTML to text --------------------------------------------------------------
    const std::string page = generated_page(smoke ? 64u << 10 : 2u << 20);
    std::string dir = (fs::temp_directory_path() / "plimo-web-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
        return 1;
    const fs::path page_file = fs::path(dir) / "page.html";
    std::ofstream(page_file, std::ios::binary) << page;
    const std::string text = vm::html_to_text(page, "https://pub.example/a/b");
    if (text.find("[link href=https://pub.example/page/7?x=1&y=2]") == std::string::npos) {
        std::fprintf(stderr, "the page's text lacks its links\n");
        return 1;
    }
    const double convert = bench_timing::median_seconds([&] { (void)vm::html_to_text(page, "https://pub.example/a/b"); }, runs);
    Discard discard;
    const double tokenize = bench_timing::median_seconds([&] { wd::tokenize_html(page, discard); }, runs);
    const vc::RunResult py = vc::run({.argv = {"python3", "-c", PYTHON_PARSER, page_file.native(), std::to_string(runs)}},
                                     {.timeout = std::chrono::seconds(300)});
    fs::remove_all(dir);
    if (py.returncode != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", py.err.c_str());
        return 1;
    }
    const double python = std::stod(py.out);
    std::printf("HTML to text of a %.2f MiB page (median of %d runs)\n", static_cast<double>(page.size()) / (1 << 20), runs);
    std::printf("  html_to_text %8.2f ms   tokenizer alone %8.2f ms   python3 html.parser, empty handlers %8.2f ms\n",
                convert * 1e3, tokenize * 1e3, python * 1e3);
    std::printf("  ratio html_to_text / html.parser %5.3f   tokenizer / html.parser %5.3f\n", convert / python,
                tokenize / python);

    // --- The guard and the pooled client --------------------------------------------
    TinyServer server;
    TinyServer bare(false);
    const std::string port = std::to_string(server.port());
    // The bench's own server is a local address: let the guard pass it while
    // it resolves and checks as for any name.
    wd::set_guard_test_allowance({boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1")});
    const std::string by_name = "http://localhost:" + port + "/";
    if (wd::guard_hop(by_name).refusal || wd::guard_hop(by_name).connect_to.empty()) {
        std::fprintf(stderr, "the guard refused or did not resolve localhost\n");
        return 1;
    }
    const auto guard_times = bench_timing::interleaved_median_seconds(
        {[&] {
             for (int i = 0; i < requests; ++i)
                 (void)wd::guard_hop(by_name);
         },
         [&] {
             for (int i = 0; i < requests; ++i)
                 plain_connect(bare.port());
         }},
        runs);
    std::printf("address guard, %d requests per run (median of %d runs)\n", requests, runs);
    std::printf("  guard (hosts-file resolution + checks) %8.1f us/request   plain connect %8.1f us/request   ratio %5.3f\n",
                guard_times[0] / requests * 1e6, guard_times[1] / requests * 1e6, guard_times[0] / guard_times[1]);

    wd::WebClientPool pool;
    const vc::HttpHeaders headers{{"User-Agent", std::string(wd::USER_AGENT)}, {"Accept", "*/*"}};
    auto get = [&](const std::string& url) {
        const wd::FetchOutcome got = wd::stream_get(pool, url, wd::guard_hop(url), 30.0, 1 << 20, headers);
        if (got.status != 200 || got.body != "ok")
            throw std::runtime_error("unexpected answer from " + url);
    };
    const std::string kept = "http://127.0.0.1:" + port + "/kept";
    const std::string fresh = "http://127.0.0.1:" + port + "/close";
    get(kept);
    const int accepted_before = server.accepted();
    const auto hop_times = bench_timing::interleaved_median_seconds(
        {[&] {
             for (int i = 0; i < requests; ++i)
                 get(kept);
         },
         [&] {
             for (int i = 0; i < requests; ++i)
                 get(fresh);
         }},
        runs);
    const int fresh_connections = server.accepted() - accepted_before;
    std::printf("guarded GET through the pooled client, %d requests per run (median of %d runs)\n", requests, runs);
    std::printf("  kept-alive hop %8.1f us/request   fresh connection per hop %8.1f us/request   ratio %5.3f\n",
                hop_times[0] / requests * 1e6, hop_times[1] / requests * 1e6, hop_times[0] / hop_times[1]);
    std::printf("  connections opened: %d for %d kept-alive and %d fresh hops\n", fresh_connections, requests * runs,
                requests * runs);
    wd::set_guard_test_allowance({});
    return 0;
}
