/*
 * Runs real git servers on loopback, one as a child process and one inside the test process. The
 * daemon side picks a port, spawns git under a shell and polls with TCP connects until one
 * succeeds, retrying on a new port if that fails. The HTTP side reads one request per connection
 * on its own event loop, checks the credentials, and hands accepted requests to a worker pool that
 * runs the CGI program and turns its output into an HTTP response. Teardown order matters in both:
 * the shell reacts to its stdin closing, and the HTTP server must stop while its loop still runs.
 */
#include "quorv_ai_agent_vyn/common/testing/git_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"

namespace quorv_ai_agent_vyn::common::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int START_ATTEMPTS = 5;
// With POLL_STEP this bounds one attempt to 1000 sleeps of 5 ms, about 5 s of sleeping, so five
// failed attempts can take around 25 s.
constexpr int POLL_STEPS = 1000;
constexpr auto POLL_STEP = 5ms;

// Runs the daemon in the foreground and kills the whole group (the daemon,
// the children it forked for connections, and this shell) once its stdin,
// held by the fixture, reaches end of file.
constexpr std::string_view WATCHDOG = R"("$@" 2>>"$LOG" &
read -r _
kill -KILL 0
)";

// A completed connect shows that something is listening on the port; the probe sends no data and
// closes at once.
bool accepts_connections(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// --- git daemon ------------------------------------------------------------------

struct GitDaemonFixture::Server {
    Process watchdog;
};

// log_ is built from base_, which works because the class declares base_ first. canonical() throws
// if the folder does not exist.
GitDaemonFixture::GitDaemonFixture(fs::path base) : base_(fs::canonical(base)), log_(base_ / "git-daemon.log")
{
    for (int attempt = 1; attempt <= START_ATTEMPTS; ++attempt) {
        // The port is released before the daemon binds it, so another program can take it in
        // between; hence a new port per attempt.
        port_ = free_loopback_port();
        // Emptied per attempt, or the bind error of an earlier attempt would make the check below
        // give up on this one.
        std::ofstream(log_, std::ios::trunc).close();
        // After `bash -c SCRIPT` the next argument becomes $0, so "$@" in the script starts at
        // "git".
        SpawnOptions options{
            .argv = {"bash", "-c", std::string(WATCHDOG), "plimo-git-daemon-watchdog", "git", "daemon",
                     "--reuseaddr", "--listen=127.0.0.1", "--port=" + std::to_string(port_),
                     "--base-path=" + base_.string(), "--export-all", "--enable=receive-pack",
                     "--informative-errors"},
            .in = Stdio::Pipe,
            .out = Stdio::Null,
            .err = Stdio::Null,
        };
        options.env.set["LOG"] = log_.string();
        server_ = std::make_unique<Server>(Server{Process::spawn(options)});
        for (int step = 0; step < POLL_STEPS; ++step) {
            if (accepts_connections(port_))
                return;
            // The shell stays in `read` after the daemon exits, so poll() alone would miss a
            // failed bind; the daemon's message in the log reveals it.
            if (server_->watchdog.poll() || slurp(log_).find("unable to allocate") != std::string::npos)
                break;
            std::this_thread::sleep_for(POLL_STEP);
        }
        server_.reset(); // kills the group
    }
    throw std::runtime_error("git daemon did not start: " + slurp(log_));
}

GitDaemonFixture::~GitDaemonFixture()
{
    if (!server_)
        return;
    // End of file ends the shell's `read`, and its next command kills the group. The direct kill
    // below covers a shell that has not exited within 5 s.
    server_->watchdog.close_stdin();
    if (!server_->watchdog.wait_for(5s))
        server_->watchdog.kill_group(SIGKILL);
}

std::string GitDaemonFixture::url(std::string_view repo) const
{
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + std::string(repo);
}

// --- git http-backend behind Basic authentication ----------------------------------

namespace {

// The raw HTTP answer to `request` that `git http-backend` gives as a CGI
// program: its header lines ("Status" becoming the status line), then its
// body. The connection closes after each answer.
std::string run_http_backend(const fs::path& base, const std::string& user,
                             const http::request<http::string_body>& request)
{
    const std::string target(request.target());
    const std::size_t question = target.find('?');
    SpawnOptions options{.argv = {"git", "http-backend"}};
    auto& env = options.env.set;
    env["GIT_PROJECT_ROOT"] = base.string();
    env["GIT_HTTP_EXPORT_ALL"] = "1";
    // http-backend accepts pushes by default only when REMOTE_USER is set.
    env["REMOTE_USER"] = user;
    env["REMOTE_ADDR"] = "127.0.0.1";
    env["REQUEST_METHOD"] = std::string(request.method_string());
    // "/r.git/info/refs?service=x" gives PATH_INFO "/r.git/info/refs" and QUERY_STRING
    // "service=x". Without a '?', substr(0, npos) keeps the whole target.
    env["PATH_INFO"] = target.substr(0, question);
    env["QUERY_STRING"] = question == std::string::npos ? "" : target.substr(question + 1);
    env["CONTENT_TYPE"] = std::string(request[http::field::content_type]);
    // Taken from the body as read, since a chunked request carries no Content-Length of its own.
    env["CONTENT_LENGTH"] = std::to_string(request.body().size());
    // The body is passed on still compressed, so the backend has to be told the encoding to
    // inflate it.
    if (auto encoding = request[http::field::content_encoding]; !encoding.empty())
        env["HTTP_CONTENT_ENCODING"] = std::string(encoding);
    if (auto protocol = request["Git-Protocol"]; !protocol.empty())
        env["GIT_PROTOCOL"] = std::string(protocol);
    RunResult cgi = run(options, {.input = request.body(), .timeout = 60s});

    // The header block ends at the first blank line, with CRLF or bare LF endings; skip is the
    // length of that separator, 4 or 2.
    std::size_t split = cgi.out.find("\r\n\r\n");
    std::size_t skip = 4;
    if (split == std::string::npos) {
        split = cgi.out.find("\n\n");
        skip = 2;
    }
    if (cgi.returncode != 0 || split == std::string::npos) {
        std::string text = "http-backend failed: " + cgi.err;
        return "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: "
               + std::to_string(text.size()) + "\r\n\r\n" + text;
    }
    std::string status = "200 OK";
    std::string head;
    std::istringstream lines(cgi.out.substr(0, split));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // "Status: 404 Not Found" yields "404 Not Found": the search for a non-space starts at
        // index 7, just past the colon. Without such a line the status stays "200 OK".
        if (line.rfind("Status:", 0) == 0)
            status = line.substr(line.find_first_not_of(' ', 7));
        else if (!line.empty())
            head += line + "\r\n";
    }
    const std::string body = cgi.out.substr(split + skip);
    return "HTTP/1.1 " + status + "\r\n" + head + "Connection: close\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

struct GitHttpFixture::State {
    fs::path base;
    std::string user;
    std::string expected_authorization;
    // Atomic because the loop increments the counters while the test thread reads them.
    std::atomic<std::size_t> authorized{0};
    std::atomic<std::size_t> refused{0};
    EventLoop loop;
    WorkerPool workers{2};
    std::optional<TestServer> server;

    asio::awaitable<void> serve(TestConn& conn)
    {
        auto request = co_await conn.read_request();
        if (!request)
            co_return;
        // The whole header value is compared: user "u" with password "p" must arrive as "Basic
        // dTpw". A missing header reads as empty and is refused.
        if ((*request)[http::field::authorization] != expected_authorization) {
            ++refused;
            co_await conn.respond(401, "authentication required\n",
                                  {{"WWW-Authenticate", "Basic realm=\"plimo-git\""}, {"Connection", "close"}});
            co_return;
        }
        ++authorized;
        auto answer = [this, &request] { return run_http_backend(base, user, *request); };
        // The CGI run blocks until git exits, so it goes to the pool and leaves the loop free for
        // other connections. The lambda may refer to `request` because that lives in this
        // suspended coroutine's frame.
        std::string raw = co_await run_on_pool(workers, std::move(answer));
        co_await conn.write(std::move(raw));
    }
};

GitHttpFixture::GitHttpFixture(fs::path base, std::string user, std::string password)
    : state_(std::make_unique<State>())
{
    state_->base = fs::canonical(base);
    state_->user = user;
    state_->expected_authorization = "Basic " + base64_encode(user + ":" + password);
    // The loop must run before the server is built, as TestServer's constructor waits for work
    // posted to it. The fields above are set first because connections can arrive as soon as it
    // listens.
    state_->loop.start();
    State* state = state_.get();
    state_->server.emplace(state_->loop, [state](TestConn& conn) { return state->serve(conn); });
}

GitHttpFixture::~GitHttpFixture()
{
    // Stopping the server blocks on the loop while it closes the acceptor and cancels handlers, so
    // this comes before State, and the loop in it, is destroyed.
    state_->server.reset();
    state_->workers.join();
}

int GitHttpFixture::port() const noexcept { return state_->server->port(); }

std::string GitHttpFixture::url(std::string_view repo) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + "/" + std::string(repo);
}

std::size_t GitHttpFixture::authorized_requests() const noexcept { return state_->authorized.load(); }
std::size_t GitHttpFixture::refused_requests() const noexcept { return state_->refused.load(); }

} // namespace quorv_ai_agent_vyn::common::testing
