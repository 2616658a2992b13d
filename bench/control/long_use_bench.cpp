// Long use: many scripted runs, one after the other, through one chat
// session against the stand-in router's demo agent, as a user who keeps one
// chat open for days would drive it. The stand-ins run as their own program
// (plimo-stand-ins --demo), so that this process's memory is the backend's
// alone. After run 100 and every 1,000 runs it prints:
//  - the median time of a run over the last 100 (send to the run's end and
//    the session free), against runs 1 to 100;
//  - the median first streamed event of the last 100 runs (send command to
//    the first bubble, thinking or delta of the send's own run shown to the
//    tabs, the demo agent's pause subtracted), against runs 1 to 100; beside
//    it, the baseline measured at the same moment: a bare post of the same
//    message and the first event of its run on a bare reader of the task's
//    event stream (a task of its own, with a handful of runs);
//  - the strongest baseline: a bare client of a twin chat that holds as many
//    runs as the session's (each session run is followed by the same message
//    posted bare into the twin, read to its end by nobody), which posts a
//    fresh message, subscribes at the twin's cursor (the twin's newest event,
//    as the session's cursor is the chat's newest) and reads the raw bytes of
//    the stream to the first streamed event of its run: the replay passes
//    through a substring search for the run's id, and only the frames that
//    name the run are parsed. This is what any client of this router pays on
//    a subscription to a chat that long; the backend's first event is given
//    against it (backend/bare) at every checkpoint;
//  - the router's replay at this point: a bare read (curl) of the chat's
//    event stream from the session's cursor to its end, the bytes of the
//    finished runs' final bubbles it re-sends and the time they take (what
//    any client of this router receives on every subscription, the
//    session's included);
//  - the stand-in program's processor time per run, so that a slowing
//    stand-in is told apart from a slowing backend;
//  - this process's resident memory (and its anonymous part: the rest is
//    the program's code and libraries, paged in as paths are first taken)
//    and its heap in use, the chat's task
//    state file and transcript sizes, and the machine's load.
// At the end: resident memory and heap at the last run against run 1,000
// (within 10% when the session keeps a window, not the history), and the
// first streamed event of the last runs against runs 1-100, with the bare
// baseline's ratio over the same span.
//
// Usage: vyn_long_use_bench [--page] [runs (10000)] [demo step in ms (1)]
//                           [demo step between the measured runs in ms]
//
// With --page the backend is the program itself (vyn-backend serve, a
// process of its own, signed in through the stand-in identity provider),
// and this process is one page tab of it, attached to its UI event stream
// for the whole run and reading every message as the page does (each frame
// parsed as JSON); every run is a send command of that tab. It prints, after
// run 100 and every 1,000: the run's time and the first streamed event of
// the send's own run as the tab receives it (from the send command, the
// demo agent's pause subtracted), against runs 1-100 and run 1,000; the
// backend's resident memory and its anonymous part; the bytes and messages
// the tab read a run; the tab's replay ring and queue as the backend's
// /metrics reports them; the stand-in's CPU a run. At the end: resident
// memory and the first event at the last run against run 1,000. With
// PLIMO_BENCH_BACKEND_WRAP set (a command prefix, such as "heaptrack -o
// FILE"), the backend runs under it and the figures are its own process's.
// The runs measured are runs 1-100 and the 100 before each checkpoint; the
// third argument paces the others, so that a long chat is grown quickly and
// still measured at the demo agent's own pace (the chat's history is the
// same whatever its pace). A run that never ends stops it with the
// session's state.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include "timing.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
using Clock = std::chrono::steady_clock;

const fs::path STAND_INS = PLIMO_STAND_INS;
constexpr int BARE_SENDS = 5;  // bare posts per checkpoint

// At least 100 runs, the first checkpoint's; the test command's smoke run
// (PLIMO_BENCH_SMOKE=1) may take 10, its one checkpoint at its end.
int least_runs()
{
    return bench_timing::smoke_run() ? 10 : 100;
}

/// User plus system processor time of a process, in seconds.
double cpu_seconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name: state is the first; utime and stime are the 12th and 13th.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12 || i == 13)
            ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// A member of /proc/self/status in KiB ("VmRSS", "RssAnon", ...).
long status_kib(std::string_view member)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.size() > member.size() && line.starts_with(member) && line[member.size()] == ':')
            return std::atol(line.c_str() + member.size() + 1);
    }
    return 0;
}

long resident_kib() { return status_kib("VmRSS"); }

/// The heap's bytes in use (allocated, not yet freed), in KiB.
long heap_kib()
{
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long long size_of(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? -1 : static_cast<long long>(size);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// Polls `pred` every `every` (the timed waits: 200 us) for up to 60 s.
template <class F>
bool wait_for(F pred, std::chrono::microseconds every = std::chrono::microseconds(200))
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

/// The stand-ins as a program of their own: the router's address and its
/// control calls (curl, outside every timed span).
struct StandInProgram {
    common::Process process;
    std::string router;
    std::string identity;
    std::string content;

    // setpriv execs the stand-ins in its own place (the pid, whose CPU time
    // the bench reads, stays), asking the kernel to end them with the bench:
    // a bench killed mid-run leaves no router behind. The spawning thread is
    // the main one, which lives as long as the bench.
    StandInProgram()
        : process(common::Process::spawn({.argv = {"setpriv", "--pdeathsig", "TERM", STAND_INS.string(), "--demo"},
                                          .err = common::Stdio::Inherit}))
    {
        std::string out;
        for (int i = 0; i < 200 && out.find("ready\n") == std::string::npos; ++i) {
            pollfd p{.fd = process.stdout_fd(), .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 30000) <= 0)
                break;
            char chunk[512];
            const ssize_t n = ::read(process.stdout_fd(), chunk, sizeof chunk);
            if (n <= 0)
                break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t at = out.find("router=");
        if (at == std::string::npos || out.find("ready\n") == std::string::npos)
            throw std::runtime_error("plimo-stand-ins did not start: " + out);
        auto field = [&out](std::string_view name) {
            const std::size_t from = out.find(std::string(name) + "=");
            if (from == std::string::npos)
                return std::string();
            const std::size_t value = from + name.size() + 1;
            return out.substr(value, out.find('\n', value) - value);
        };
        router = field("router");
        identity = field("identity");
        content = field("content");
    }
    ~StandInProgram()
    {
        process.kill_group(SIGTERM);
        (void)process.wait_for(std::chrono::seconds(10));
    }
    StandInProgram(const StandInProgram&) = delete;
    StandInProgram& operator=(const StandInProgram&) = delete;

    void control(const std::string& path, const json::object& body) const
    {
        common::SpawnOptions o{.argv = {"curl", "-sS", "--fail", "--max-time", "30", "-X", "POST", "-H",
                                        "Content-Type: application/json", "--data-binary", json::serialize(body),
                                        router + "/_stand_in" + path}};
        const common::RunResult r = common::run(o, {.timeout = std::chrono::seconds(40)});
        if (r.returncode != 0)
            throw std::runtime_error("stand-in control " + path + " failed: " + r.err);
    }
};

struct Seen {
    std::mutex mutex;
    std::set<std::string> finished_runs;
    std::map<std::string, std::string> run_of_message;
    std::map<std::string, std::int64_t> first_event_ns;  // by run id
};

bool is_streamed_kind(const json::value* kind)
{
    return kind != nullptr && (*kind == "bubble" || *kind == "thinking" || *kind == "delta");
}


/// What a raw read of a task's event stream gave: the first streamed event
/// of the run looked for (seconds from the clock given, -1 when none), the
/// newest event number it met (the done frame's last_seq included) and the
/// bytes read.
struct RawRead {
    double first_s = -1.0;
    std::int64_t last_seq = 0;
    long long bytes = 0;
};

/// Reads the stream at `url` to its end as a client that keeps nothing
/// would: the bytes go through a search for `"run_id":"RUN"`; a frame that
/// names the run, and the done frame, are the only ones parsed.
asio::awaitable<RawRead> raw_read_stream(std::shared_ptr<common::HttpClient> http, std::string url,
                                         std::string run_id, Clock::time_point t0)
{
    RawRead out;
    common::HttpRequest request;
    request.url = std::move(url);
    request.headers = common::HttpHeaders{{"Authorization", "Bearer token-1"}};
    common::HttpStream body = co_await http->stream(std::move(request));
    const std::string needle = run_id.empty() ? std::string() : "\"run_id\":\"" + run_id + "\"";
    constexpr std::string_view DONE = "data: {\"done\"";
    std::string buffer;
    std::size_t scan = 0;  // run-id hits and done frames are looked for from here
    // glibc's memmem: the fastest search at hand, so that the baseline is
    // the cheapest read of the replay there is.
    auto find = [&buffer](std::string_view what, std::size_t from) {
        if (from >= buffer.size())
            return std::string::npos;
        const void* hit = ::memmem(buffer.data() + from, buffer.size() - from, what.data(), what.size());
        return hit == nullptr ? std::string::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data());
    };
    auto frame_at = [&](std::size_t hit, std::size_t& end) -> std::optional<std::string_view> {
        const std::size_t start = buffer.rfind("\n\n", hit);
        end = buffer.find("\n\n", hit);
        if (end == std::string::npos)
            return std::nullopt;
        return std::string_view(buffer).substr(start == std::string::npos ? 0 : start + 2,
                                               end - (start == std::string::npos ? 0 : start + 2));
    };
    auto parse_data = [](std::string_view frame) -> json::object {
        const std::size_t data = frame.find("data:");
        if (data == std::string_view::npos)
            return {};
        std::error_code ec;
        json::value v = json::parse(frame.substr(data + 5), ec);
        return !ec && v.is_object() ? std::move(v.as_object()) : json::object{};
    };
    for (;;) {
        const std::string_view piece = co_await body.read();
        if (piece.empty())
            break;
        out.bytes += static_cast<long long>(piece.size());
        buffer.append(piece);
        for (;;) {
            // The nearer of the next hit of the run and the next done frame.
            const std::size_t run_hit = needle.empty() || out.first_s >= 0 ? std::string::npos : find(needle, scan);
            const std::size_t done_hit = find(DONE, scan);
            const std::size_t hit = std::min(run_hit, done_hit);
            if (hit == std::string::npos) {
                const std::size_t keep = std::max(needle.size(), DONE.size());
                scan = buffer.size() > keep ? buffer.size() - keep : 0;
                break;
            }
            std::size_t end = 0;
            const std::optional<std::string_view> frame = frame_at(hit, end);
            if (!frame) {
                scan = hit > 0 ? hit - 1 : 0;
                break;
            }
            json::object msg = parse_data(*frame);
            if (const json::value* last = msg.if_contains("last_seq"); last != nullptr && last->is_int64())
                out.last_seq = std::max(out.last_seq, last->as_int64());
            if (const json::value* e = msg.if_contains("event"); e != nullptr && e->is_object()) {
                const json::value* seq = e->as_object().if_contains("seq");
                if (seq != nullptr && seq->is_int64())
                    out.last_seq = std::max(out.last_seq, seq->as_int64());
                const json::value* rid = e->as_object().if_contains("run_id");
                if (out.first_s < 0 && rid != nullptr && *rid == json::value(run_id) &&
                    is_streamed_kind(e->as_object().if_contains("kind")))
                    out.first_s = bench_timing::seconds_since(t0);
            }
            scan = end + 2;
        }
        // What lies before the last frame's start is done with.
        if (buffer.size() > (1u << 20)) {
            const std::size_t cut = buffer.rfind("\n\n", scan);
            if (cut != std::string::npos && cut + 2 <= scan) {
                buffer.erase(0, cut + 2);
                scan -= cut + 2;
            }
        }
    }
    body.close();
    co_return out;
}


// ---- with a page tab attached (--page) ----------------------------------------

const fs::path BACKEND = PLIMO_BACKEND;
constexpr std::string_view LAUNCH_TOKEN = "long-use-bench-launch-token-0123456789";

/// A member of /proc/PID/status in KiB.
long status_kib_of(int pid, std::string_view member)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.size() > member.size() && line.starts_with(member) && line[member.size()] == ':')
            return std::atol(line.c_str() + member.size() + 1);
    }
    return 0;
}

/// The pid of `parent`'s child named `name`, or `parent` itself: the backend
/// under a wrapper that runs it as its child (heaptrack does).
int child_named(int parent, std::string_view name)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size())
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && text.substr(open + 1, close - open - 1) == name)
            return std::atoi(pid.c_str());
    }
    return parent;
}

/// vyn-backend serve on a loopback port of its own, its home, state and
/// workspace in `dir`, pointed at the stand-ins, and signed in through the
/// stand-in identity provider's device flow.
struct BackendProgram {
    // Before the process: its spawn sets it.
    std::string base;
    fs::path project;
    common::Process process;
    int pid = 0;  // the backend's own (a wrapper's child)

    BackendProgram(const StandInProgram& stand_ins, const fs::path& dir)
        : project(dir / "home" / "project"), process(spawn(stand_ins, dir, base))
    {
        fs::create_directories(project);
        for (int i = 0; i < 1200 && call("GET", "/health").returncode != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pid = child_named(process.pid(), "vyn-backend");
        const json::value login = answer("POST", "/api/auth/login", "{}");
        const json::value* link = login.is_object() ? login.as_object().if_contains("verification_uri_complete") : nullptr;
        if (link == nullptr || !link->is_string())
            throw std::runtime_error("the backend gave no sign-in link: " + json::serialize(login));
        (void)common::run({.argv = {"curl", "-sS", "--fail", "--max-time", "30", std::string(link->as_string())}},
                          {.timeout = std::chrono::seconds(40)});
        // Each look is a curl run and none is timed: every 50 ms.
        const bool signed_in = wait_for(
            [&] {
                const json::value status = answer("GET", "/api/auth/status");
                return status.is_object() && status.as_object().if_contains("authenticated") != nullptr &&
                       status.at("authenticated") == true;
            },
            std::chrono::milliseconds(50));
        if (!signed_in)
            throw std::runtime_error("the backend did not sign in within 60 s");
    }
    ~BackendProgram()
    {
        ::kill(pid, SIGTERM);
        if (!process.wait_for(std::chrono::seconds(30)))
            process.kill_group(SIGKILL);
    }
    BackendProgram(const BackendProgram&) = delete;
    BackendProgram& operator=(const BackendProgram&) = delete;

    common::RunResult call(const std::string& method, const std::string& path, const std::string& body = {}) const
    {
        common::SpawnOptions o{.argv = {"curl", "-sS", "--fail", "--max-time", "30", "-X", method, "-H",
                                        "X-Plimo-Token: " + std::string(LAUNCH_TOKEN), base + path}};
        if (!body.empty()) {
            o.argv.insert(o.argv.end() - 1, {"-H", "Content-Type: application/json", "--data-binary", body});
        }
        return common::run(o, {.timeout = std::chrono::seconds(40)});
    }
    json::value answer(const std::string& method, const std::string& path, const std::string& body = {}) const
    {
        const common::RunResult r = call(method, path, body);
        if (r.returncode != 0)
            std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(), r.err.c_str());
        std::error_code ec;
        json::value v = r.returncode == 0 ? json::parse(r.out, ec) : json::value();
        return ec ? json::value() : v;
    }

private:
    static common::Process spawn(const StandInProgram& stand_ins, const fs::path& dir, std::string& base)
    {
        // A free port: bound, read and let go (the backend binds it at once).
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        (void)::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at);
        (void)::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &len);
        const int port = ntohs(at.sin_port);
        ::close(probe);
        base = "http://127.0.0.1:" + std::to_string(port);
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "state");
        // As the stand-ins: the kernel ends the backend with the bench, so a
        // bench that stops half way (a throw, a kill) leaves none behind.
        std::vector<std::string> argv{"setpriv", "--pdeathsig", "TERM"};
        if (const char* wrap = std::getenv("PLIMO_BENCH_BACKEND_WRAP"); wrap != nullptr && *wrap != '\0') {
            std::istringstream words(wrap);
            for (std::string word; words >> word;)
                argv.push_back(word);
        }
        for (std::string a : {BACKEND.string(), std::string("serve"), std::string("--host"), std::string("127.0.0.1"),
                              std::string("--port"), std::to_string(port)})
            argv.push_back(std::move(a));
        return common::Process::spawn({.argv = std::move(argv),
                                       .env = {.set = {{"HOME", (dir / "home").string()},
                                                       {"PLIMO_DATA_DIR", (dir / "state").string()},
                                                       {"PLIMO_LAUNCH_TOKEN", std::string(LAUNCH_TOKEN)},
                                                       {"PLIMO_MCP_ROUTER_URL", stand_ins.router},
                                                       {"PLIMO_IDENTITY_ISSUER", stand_ins.identity},
                                                       {"PLIMO_PUBLIC_CONTENT_BASE", stand_ins.content}}},
                                       .out = common::Stdio::Null,
                                       .err = common::Stdio::Null});
    }
};

/// What the tab has read so far: guarded by `mutex`, written by the reader
/// on the loop, read by the driving thread.
struct TabSeen {
    std::mutex mutex;
    bool ended = false;
    bool closing = false;        // the bench ends the stream itself
    std::string ready_task;      // the task of the first ready with a workspace
    std::uint64_t messages = 0;  // every message read
    long long bytes = 0;         // every frame's bytes
    std::map<std::string, std::string> run_of_message;
    std::map<std::string, std::int64_t> first_event_ns;  // by run id, runs not finished yet
    std::map<std::string, std::uint64_t> finished_at;    // by run id: `messages` at its final bubble
    std::uint64_t idle_at = 0;                           // `messages` at the latest status busy false
};

/// The tab's event stream read as the page reads it: frames split at their
/// blank line, each data parsed as JSON and looked at.
asio::awaitable<void> read_tab(std::shared_ptr<common::HttpClient> http, std::string url,
                               std::shared_ptr<TabSeen> seen)
{
    common::HttpRequest request;
    request.url = std::move(url);
    request.headers = common::HttpHeaders{{"X-Plimo-Token", std::string(LAUNCH_TOKEN)}};
    request.timeouts = common::HttpTimeouts::all(std::chrono::seconds(120));
    std::string buffer;
    try {
        common::HttpStream body = co_await http->stream(std::move(request));
        for (;;) {
            const std::string_view piece = co_await body.read();
            if (piece.empty())
                break;
            buffer.append(piece);
            std::size_t from = 0;
            for (std::size_t end; (end = buffer.find("\n\n", from)) != std::string::npos; from = end + 2) {
                const std::string_view frame = std::string_view(buffer).substr(from, end - from);
                const std::size_t data = frame.find("data: ");
                if (data == std::string_view::npos)
                    continue;
                const std::size_t line_end = frame.find('\n', data);
                std::error_code ec;
                json::value v = json::parse(frame.substr(data + 6, line_end == std::string_view::npos
                                                                       ? std::string_view::npos
                                                                       : line_end - data - 6),
                                            ec);
                if (ec || !v.is_object())
                    continue;
                const json::object& msg = v.as_object();
                const std::string type = msg.contains("type") && msg.at("type").is_string()
                                             ? std::string(msg.at("type").as_string())
                                             : std::string();
                const json::value* run = msg.if_contains("run_id");
                const std::string run_id = run != nullptr && run->is_string() ? std::string(run->as_string()) : "";
                std::lock_guard lock(seen->mutex);
                ++seen->messages;
                seen->bytes += static_cast<long long>(frame.size() + 2);
                const bool finished = seen->finished_at.contains(run_id);
                if (is_streamed_kind(msg.if_contains("type")) && !run_id.empty() && !finished)
                    seen->first_event_ns.try_emplace(run_id, now_ns());
                if (type == "bubble" && !run_id.empty() && !finished && msg.contains("done") && msg.at("done") == true)
                    seen->finished_at[run_id] = seen->messages;
                if (type == "status" && msg.contains("busy") && msg.at("busy") == false)
                    seen->idle_at = seen->messages;
                if (type == "ready" && seen->ready_task.empty() && msg.contains("needs_workspace") &&
                    msg.at("needs_workspace") == false && msg.contains("task_id") && msg.at("task_id").is_string())
                    seen->ready_task = std::string(msg.at("task_id").as_string());
                if (type == "history_item" && msg.contains("item") && msg.at("item").is_object()) {
                    const json::object& item = msg.at("item").as_object();
                    const json::value* id = item.if_contains("id");
                    const json::value* item_run = item.if_contains("run_id");
                    if (id != nullptr && id->is_string() && item_run != nullptr && item_run->is_string())
                        seen->run_of_message[std::string(id->as_string())] = std::string(item_run->as_string());
                }
            }
            buffer.erase(0, from);
        }
    } catch (const std::exception& e) {
        std::lock_guard lock(seen->mutex);
        if (!seen->closing)
            std::fprintf(stderr, "the tab's event stream ended: %s\n", e.what());
    }
    std::lock_guard lock(seen->mutex);
    seen->ended = true;
}

/// The tab's replay ring and queue as /metrics gives them (0 when absent).
std::pair<long long, long long> tab_ring(const BackendProgram& backend)
{
    const common::RunResult r = backend.call("GET", "/metrics");
    long long ring = 0, ring_bytes = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("plimo_ui_ring_items "))
            ring = std::atoll(line.c_str() + line.rfind(' ') + 1);
        if (line.starts_with("plimo_ui_ring_bytes "))
            ring_bytes = std::atoll(line.c_str() + line.rfind(' ') + 1);
    }
    return {ring, ring_bytes};
}

int run_page_mode(int runs, int step_ms, int grow_ms)
{
    const double step_s = static_cast<double>(step_ms) / 1e3;
    const auto measured = [runs](int n) { return n <= 100 || n > runs - 100 || n % 1000 == 0 || n % 1000 > 900; };
    char dir_template[] = "/tmp/vyn-long-use-page-XXXXXX";
    const fs::path tmp = ::mkdtemp(dir_template);

    StandInProgram stand_ins;
    stand_ins.control("/demo", {{"enabled", true}, {"step_ms", step_ms}});
    int pace_ms = step_ms;
    std::optional<BackendProgram> backend_slot;
    backend_slot.emplace(stand_ins, tmp);
    BackendProgram& backend = *backend_slot;

    common::EventLoop loop;
    loop.start();
    auto http = std::make_shared<common::HttpClient>(loop.executor());
    const json::value session = backend.answer("POST", "/api/ui/session", "{}");
    const std::string sid = session.is_object() && session.as_object().contains("session_id")
                                ? std::string(session.at("session_id").as_string())
                                : std::string();
    if (sid.empty()) {
        std::fprintf(stderr, "the backend made no tab: %s\n", json::serialize(session).c_str());
        return 1;
    }
    auto seen = std::make_shared<TabSeen>();
    auto tab = common::run_blocking_on_loop(loop, [&] {
        return common::BackgroundTask::start(loop.executor(),
                                             read_tab(http, backend.base + "/api/ui/events?sid=" + sid, seen), "tab");
    });
    const bool opened = wait_for([&] {
        std::lock_guard lock(seen->mutex);
        return seen->messages > 0;
    });
    const json::value added = backend.answer(
        "POST", "/api/ui/cmd",
        json::serialize(json::object{{"type", "workspace_add"}, {"path", backend.project.string()}, {"sid", sid}}));
    const bool ready = opened && wait_for([&] {
        std::lock_guard lock(seen->mutex);
        return !seen->ready_task.empty();
    });
    if (!ready) {
        std::fprintf(stderr, "the tab was shown no workspace: %s\n", json::serialize(added).c_str());
        return 1;
    }

    std::printf("%d runs through one chat with a page tab attached to the backend's event stream, demo step %d ms "
                "(%d ms between the measured runs), vyn-backend and the stand-ins as programs of their own\n",
                runs, step_ms, grow_ms);
    bench_timing::print_machine_load(" at start");
    std::vector<double> window, first_window;
    double first_hundred = 0, first_hundred_event = 0, event_at_1000 = 0, last_event = 0;
    long resident_at_1000 = 0, last_resident = 0;
    double stand_in_cpu_at = cpu_seconds(stand_ins.process.pid());
    std::uint64_t messages_at = 0;
    long long bytes_at = 0;
    int since_checkpoint = 0;
    const auto started = Clock::now();
    for (int n = 1; n <= runs; ++n) {
        if (n % 100 == 1)
            stand_ins.control("/requests/clear", {});
        if (const int pace = measured(n) ? step_ms : grow_ms; pace != pace_ms) {
            stand_ins.control("/demo", {{"enabled", true}, {"step_ms", pace}});
            pace_ms = pace;
        }
        const std::string msg_id = "m-" + std::to_string(n);
        common::HttpRequest send;
        send.method = "POST";
        send.url = backend.base + "/api/ui/cmd";
        send.headers = common::HttpHeaders{{"X-Plimo-Token", std::string(LAUNCH_TOKEN)},
                                           {"Content-Type", "application/json"}};
        send.body = json::serialize(json::object{
            {"type", "send"}, {"text", "What is in the workspace? " + std::to_string(n)}, {"msg_id", msg_id},
            {"sid", sid}});
        send.timeouts = common::HttpTimeouts::all(std::chrono::seconds(60));
        const auto t0 = Clock::now();
        const std::int64_t t0_ns = now_ns();
        auto sending = common::run_blocking_on_loop(loop, [&] {
            auto op = [](std::shared_ptr<common::HttpClient> client, common::HttpRequest r) -> asio::awaitable<void> {
                (void)co_await client->request(std::move(r));
            };
            return common::BackgroundTask::start(loop.executor(), op(http, std::move(send)), "send");
        });
        std::string run_id;
        std::int64_t first_ns = 0;
        const bool ended = wait_for([&] {
            if (!sending->done())
                return false;
            std::lock_guard lock(seen->mutex);
            auto run = seen->run_of_message.find(msg_id);
            if (run == seen->run_of_message.end())
                return false;
            auto done = seen->finished_at.find(run->second);
            // The session is free once a status says so after the run's
            // final bubble.
            if (done == seen->finished_at.end() || seen->idle_at <= done->second)
                return false;
            run_id = run->second;
            auto first = seen->first_event_ns.find(run_id);
            first_ns = first == seen->first_event_ns.end() ? 0 : first->second;
            return true;
        });
        if (!ended) {
            std::lock_guard lock(seen->mutex);
            auto it = seen->run_of_message.find(msg_id);
            std::fprintf(stderr, "run %d did not end in 60 s: its run %s, final bubble %s, the tab's stream %s\n", n,
                         it == seen->run_of_message.end() ? "(none shown)" : it->second.c_str(),
                         it != seen->run_of_message.end() && seen->finished_at.contains(it->second) ? "shown"
                                                                                                    : "not shown",
                         seen->ended ? "ended" : "open");
            return 1;
        }
        window.push_back(bench_timing::seconds_since(t0));
        if (first_ns > 0)
            first_window.push_back(static_cast<double>(first_ns - t0_ns) / 1e9 - step_s);
        ++since_checkpoint;
        {
            std::lock_guard lock(seen->mutex);
            seen->run_of_message.erase(msg_id);
            seen->first_event_ns.erase(run_id);
        }
        if (n % 1000 == 0 || n == std::min(100, runs) || n == runs) {
            const double per_run = median(window);
            const double first_event = median(first_window);
            const double cpu_now = cpu_seconds(stand_ins.process.pid());
            const double stand_in_per_run = (cpu_now - stand_in_cpu_at) / static_cast<double>(since_checkpoint);
            const long resident = status_kib_of(backend.pid, "VmRSS");
            const long anonymous = status_kib_of(backend.pid, "RssAnon");
            std::uint64_t messages = 0;
            long long bytes = 0;
            {
                std::lock_guard lock(seen->mutex);
                messages = seen->messages;
                bytes = seen->bytes;
            }
            const auto [ring, ring_bytes] = tab_ring(backend);
            if (n == std::min(100, runs)) {
                first_hundred = per_run;
                first_hundred_event = first_event;
            }
            if (n == 1000) {
                resident_at_1000 = resident;
                event_at_1000 = first_event;
            }
            last_event = first_event;
            last_resident = resident;
            auto against_1000 = [&](double now, double then) {
                char text[32] = "-";
                if (then > 0)
                    std::snprintf(text, sizeof text, "%.3f", now / then);
                return std::string(text);
            };
            std::printf("after %5d runs: run %.2f ms (ratio %.2f); first event %.2f ms (ratio %.2f, against run 1,000 "
                        "%s); the tab read %.0f messages, %.1f KB a run; its ring %lld messages, %lld code points; "
                        "stand-in CPU %.2f ms a run; backend resident %ld KiB (anonymous %ld KiB, against run 1,000 "
                        "%s); %.0f s; %s\n",
                        n, per_run * 1e3, ratio(per_run, first_hundred), first_event * 1e3,
                        ratio(first_event, first_hundred_event), against_1000(first_event, event_at_1000).c_str(),
                        static_cast<double>(messages - messages_at) / since_checkpoint,
                        static_cast<double>(bytes - bytes_at) / 1e3 / since_checkpoint, ring, ring_bytes,
                        stand_in_per_run * 1e3, resident, anonymous,
                        against_1000(static_cast<double>(resident), static_cast<double>(resident_at_1000)).c_str(),
                        bench_timing::seconds_since(started), bench_timing::machine_load().c_str());
            std::fflush(stdout);
            window.clear();
            first_window.clear();
            stand_in_cpu_at = cpu_seconds(stand_ins.process.pid());
            messages_at = messages;
            bytes_at = bytes;
            since_checkpoint = 0;
        } else {
            if (window.size() > 100)
                window.erase(window.begin());
            if (first_window.size() > 100)
                first_window.erase(first_window.begin());
        }
    }
    if (resident_at_1000 > 0)
        std::printf("run %d against run 1,000: backend resident %.3f (%ld vs %ld KiB); first streamed event %.3f "
                    "(%.2f vs %.2f ms); against runs 1-100 %.3f\n",
                    runs, ratio(static_cast<double>(last_resident), static_cast<double>(resident_at_1000)),
                    last_resident, resident_at_1000, ratio(last_event, event_at_1000), last_event * 1e3,
                    event_at_1000 * 1e3, ratio(last_event, first_hundred_event));
    {
        std::lock_guard lock(seen->mutex);
        seen->closing = true;
    }
    common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
        http->close();
        tab->cancel();
        co_return;
    });
    backend_slot.reset();
    loop.stop();
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // The allocator as vyn-backend's main sets it before any thread starts
    // (two arenas, a fixed trim threshold): the memory measured is the
    // memory the backend runs with.
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    if (argc > 1 && std::string_view(argv[1]) == "--page") {
        const int runs = argc > 2 ? std::max(least_runs(), std::atoi(argv[2])) : 10000;
        const int step_ms = argc > 3 ? std::max(0, std::atoi(argv[3])) : 1;
        return run_page_mode(runs, step_ms, argc > 4 ? std::max(0, std::atoi(argv[4])) : step_ms);
    }
    const int runs = argc > 1 ? std::max(least_runs(), std::atoi(argv[1])) : 10000;
    const int step_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1;
    const double step_s = static_cast<double>(step_ms) / 1e3;
    const int grow_ms = argc > 3 ? std::max(0, std::atoi(argv[3])) : step_ms;
    const auto measured = [runs](int n) { return n <= 100 || n > runs - 100 || n % 1000 == 0 || n % 1000 > 900; };

    char dir_template[] = "/tmp/vyn-long-use-XXXXXX";
    const fs::path tmp = ::mkdtemp(dir_template);
    const std::string task = "T-long";
    const std::string bare_task = "T-bare";
    const std::string twin_task = "T-twin";
    const fs::path root = tmp / "ws";

    StandInProgram stand_ins;
    stand_ins.control("/demo", {{"enabled", true}, {"step_ms", step_ms}});
    stand_ins.control("/tasks", {{"task_id", task}, {"status", "TASK_STATUS_SUCCEEDED"}});
    stand_ins.control("/tasks", {{"task_id", bare_task}, {"status", "TASK_STATUS_SUCCEEDED"}});
    stand_ins.control("/tasks", {{"task_id", twin_task}, {"status", "TASK_STATUS_SUCCEEDED"}});

    common::EventLoop loop;
    loop.start();
    common::WorkerPool pool(4);
    ctl::SharedTunnelOptions tunnel_options;
    tunnel_options.router_url = stand_ins.router;
    tunnel_options.bearer_token = "token-1";
    tunnel_options.registry_dir = tmp / "state";
    auto shared = common::run_blocking_on_loop(
        loop, [&] { return ctl::open_shared_tunnel(loop.executor(), pool, tunnel_options); });

    fs::create_directories(root / ".plimo/meta/chats");
    ctl::save_session_state(task, root);
    ctl::ChatControllerOptions options;
    options.router_url = stand_ins.router;
    options.shared = shared;
    options.root = root;
    options.executor = loop.executor();
    options.pool = &pool;
    auto session = ctl::ChatController::create(std::move(options));
    auto seen = std::make_shared<Seen>();
    auto sink = std::make_shared<const ctl::EmitFn>([seen](const json::object& msg) -> asio::awaitable<void> {
        const std::string_view type = msg.at("type").as_string();
        const json::value* run = msg.if_contains("run_id");
        const std::string run_id = run != nullptr && run->is_string() ? std::string(run->get_string()) : "";
        std::lock_guard lock(seen->mutex);
        if ((type == "bubble" || type == "thinking" || type == "delta") && !run_id.empty())
            seen->first_event_ns.try_emplace(run_id, now_ns());
        if (type == "bubble" && msg.if_contains("done") != nullptr && msg.at("done") == true)
            seen->finished_runs.insert(run_id);
        if (type == "history_item") {
            const json::object& item = msg.at("item").as_object();
            const json::value* id = item.if_contains("id");
            const json::value* item_run = item.if_contains("run_id");
            if (id != nullptr && id->is_string() && item_run != nullptr && item_run->is_string())
                seen->run_of_message[std::string(id->get_string())] = std::string(item_run->get_string());
        }
        co_return;
    });
    session->add_emitter(sink);
    common::run_blocking_on_loop(loop, [&] { return session->ensure_started(); });
    if (!session->ready()) {
        std::fprintf(stderr, "session did not start: %s\n", session->error().value_or("").c_str());
        return 1;
    }

    // The baseline: a bare post into a task of its own and the first event
    // of its run on a bare reader of that task's stream.
    int bare_n = 0;
    std::int64_t bare_cursor = 0;
    auto bare_first_event = [&]() {
        std::vector<double> firsts;
        for (int i = 0; i < BARE_SENDS; ++i) {
            auto stream = shared->agent->watch_ui_events(bare_task, bare_cursor);
            const auto t0 = Clock::now();
            ctl::UserMessage message;
            message.text = "What is in the workspace? bare " + std::to_string(++bare_n);
            message.permission_mode = ctl::PERMISSION_MODE_ALLOW_ALL;
            message.mcp_os_url = shared->tunnel->worker_mcp_os_url();
            const json::value answer = common::run_blocking_on_loop(
                loop, [&] { return shared->agent->append_user_message(bare_task, message); });
            const std::string run_id = answer.is_object() && answer.get_object().contains("run_id")
                                           ? std::string(answer.at("run_id").as_string())
                                           : std::string();
            double first = -1.0;
            try {
                // Read on to the stream's end: the router ends it once the run
                // is over, so the next send meets an idle task, as the
                // session's sends do.
                for (int n = 0; n < 100000; ++n) {
                    auto next = common::run_blocking_on_loop(loop, [&] { return stream.next(); });
                    if (!next)
                        break;
                    const json::object* e = next->is_object() ? &next->get_object() : nullptr;
                    const json::value* rid = e != nullptr ? e->if_contains("run_id") : nullptr;
                    const json::value* seq = e != nullptr ? e->if_contains("seq") : nullptr;
                    if (seq != nullptr && seq->is_int64())
                        bare_cursor = std::max(bare_cursor, seq->as_int64());
                    if (first < 0 && rid != nullptr && *rid == json::value(run_id) &&
                        is_streamed_kind(e->if_contains("kind")))
                        first = bench_timing::seconds_since(t0) - step_s;
                }
            } catch (const std::exception&) {
                // The router's end of the stream once the run is over.
            }
            stream.close();
            if (first >= 0)
                firsts.push_back(first);
        }
        return median(firsts);
    };
    // The router's replay of the chat at the session's cursor, read bare
    // (curl, the bytes thrown away) to the stream's end: what any client of
    // this router receives on every subscription to the chat, the session's
    // own included.
    auto replay_probe = [&](long long& bytes) {
        const std::int64_t cursor =
            common::run_blocking_on_loop(loop, [&] { return session->watch().cursor_of(task); });
        common::SpawnOptions o{.argv = {"curl", "-sS", "-N", "--max-time", "60", "-o", "/dev/null", "-w",
                                        "%{size_download} %{time_starttransfer} %{time_total}",
                                        stand_ins.router + "/api/v1/chat/tasks/" + task +
                                            "/events/stream?after_seq=" + std::to_string(cursor)}};
        const common::RunResult r = common::run(o, {.timeout = std::chrono::seconds(70)});
        double start_s = 0, total_s = 0;
        bytes = 0;
        std::istringstream(r.out) >> bytes >> start_s >> total_s;
        return total_s - start_s;
    };

    // The twin chat: grown by a bare post after every session run (the run
    // waited out through the task record, its stream read by nobody), and
    // read bare, at its newest event, at every checkpoint.
    auto raw_http = std::make_shared<common::HttpClient>(loop.executor());
    std::int64_t twin_cursor = 0;
    int twin_n = 0;
    auto twin_stream_url = [&] {
        return stand_ins.router + "/api/v1/chat/tasks/" + twin_task +
               "/events/stream?after_seq=" + std::to_string(twin_cursor);
    };
    auto twin_post = [&]() {
        ctl::UserMessage message;
        message.text = "What is in the workspace? " + std::to_string(++twin_n);
        message.permission_mode = ctl::PERMISSION_MODE_ALLOW_ALL;
        message.mcp_os_url = shared->tunnel->worker_mcp_os_url();
        const json::value answer = common::run_blocking_on_loop(
            loop, [&] { return shared->agent->append_user_message(twin_task, message); });
        return answer.is_object() && answer.get_object().contains("run_id")
                   ? std::string(answer.at("run_id").as_string())
                   : std::string();
    };
    auto twin_idle = [&] {
        return wait_for([&] {
            const auto record = common::run_blocking_on_loop(loop, [&] { return shared->agent->get_task(twin_task); });
            const json::value* active = record ? record->if_contains("active_run_id") : nullptr;
            return active == nullptr || !active->is_string() || active->as_string().empty();
        });
    };
    auto twin_grow = [&] {
        (void)twin_post();
        if (!twin_idle())
            throw std::runtime_error("a run of the twin chat did not end in 60 s");
    };
    // Brings the twin's cursor to its newest event (outside every timed
    // span), then times BARE_SENDS fresh runs read raw from that cursor.
    auto twin_first_event = [&](long long& replay_bytes) {
        RawRead catch_up = common::run_blocking_on_loop(
            loop, [&] { return raw_read_stream(raw_http, twin_stream_url(), std::string(), Clock::now()); });
        twin_cursor = std::max(twin_cursor, catch_up.last_seq);
        std::vector<double> firsts;
        for (int i = 0; i < BARE_SENDS; ++i) {
            const auto t0 = Clock::now();
            const std::string run_id = twin_post();
            RawRead read = common::run_blocking_on_loop(
                loop, [&] { return raw_read_stream(raw_http, twin_stream_url(), run_id, t0); });
            if (read.first_s >= 0)
                firsts.push_back(read.first_s - step_s);
            replay_bytes = read.bytes;
            (void)twin_idle();
            // The run's end lies past the stream's when the router ended it
            // first: the next read starts from the newest number either way.
            RawRead rest = common::run_blocking_on_loop(
                loop, [&] { return raw_read_stream(raw_http, twin_stream_url(), std::string(), Clock::now()); });
            twin_cursor = std::max({twin_cursor, read.last_seq, rest.last_seq});
        }
        return median(firsts);
    };

    const fs::path state_file = root / ".plimo/meta/chats" / (task + ".state.json");
    const fs::path transcript = root / ".plimo/meta/chats" / (task + ".jsonl");
    std::printf("%d scripted runs through one chat, demo step %d ms (%d ms between the measured runs), stand-ins as a "
                "program of their own\n",
                runs, step_ms, grow_ms);
    bench_timing::print_machine_load(" at start");
    std::vector<double> window, first_window;
    double first_hundred = 0, first_hundred_event = 0, bare_at_100 = 0, twin_at_100 = 0;
    double stand_in_cpu_at = cpu_seconds(stand_ins.process.pid());
    double first_stand_in = 0;
    long resident_at_1000 = 0, heap_at_1000 = 0;
    double last_event = 0, last_bare = 0, last_twin = 0;
    long last_resident = 0, last_heap = 0;
    int since_checkpoint = 0;
    std::uint64_t streams_at = 0;
    const auto started = Clock::now();
    int pace_ms = step_ms;
    for (int n = 1; n <= runs; ++n) {
        // The recorder keeps every request for the tests; a long run keeps
        // none (the stand-in's own memory, not the backend's).
        if (n % 100 == 1)
            stand_ins.control("/requests/clear", {});
        if (const int pace = measured(n) ? step_ms : grow_ms; pace != pace_ms) {
            stand_ins.control("/demo", {{"enabled", true}, {"step_ms", pace}});
            pace_ms = pace;
        }
        const std::string msg_id = "m-" + std::to_string(n);
        ctl::ChatController::SendCommand command;
        command.text = "What is in the workspace? " + std::to_string(n);
        command.msg_id = msg_id;
        const auto t0 = Clock::now();
        const std::int64_t t0_ns = now_ns();
        auto record = std::make_shared<json::object>();
        auto sending = common::run_blocking_on_loop(loop, [&] {
            auto op = [](std::shared_ptr<ctl::ChatController> s, ctl::ChatController::SendCommand c,
                         std::shared_ptr<json::object> out) -> asio::awaitable<void> {
                *out = co_await s->send(std::move(c));
            };
            return common::BackgroundTask::start(loop.executor(), op(session, std::move(command), record), "send");
        });
        std::string run_id;
        std::int64_t first_ns = 0;
        const bool ended = wait_for([&] {
            if (!sending->done())
                return false;
            {
                std::lock_guard lock(seen->mutex);
                auto run = seen->run_of_message.find(msg_id);
                if (run == seen->run_of_message.end() || !seen->finished_runs.contains(run->second))
                    return false;
                run_id = run->second;
                auto first = seen->first_event_ns.find(run_id);
                first_ns = first == seen->first_event_ns.end() ? 0 : first->second;
            }
            return common::run_blocking_on_loop(loop, [&] { return !session->run_state().in_flight(); });
        });
        if (!ended) {
            std::string run, finished;
            {
                std::lock_guard lock(seen->mutex);
                auto it = seen->run_of_message.find(msg_id);
                run = it == seen->run_of_message.end() ? "(none shown)" : it->second;
                finished = seen->finished_runs.contains(run) ? "shown" : "not shown";
            }
            const std::string state = common::run_blocking_on_loop(loop, [&] {
                const auto& r = session->run_state();
                return std::string(r.busy() ? "busy" : "idle") + ", active run '" + r.active_run() +
                       "', awaited chat '" + r.awaited_chat() + "'";
            });
            std::fprintf(stderr, "run %d did not end in 60 s: send %s; its run %s, final bubble %s; session %s\n", n,
                         json::serialize(*record).c_str(), run.c_str(), finished.c_str(), state.c_str());
            return 1;
        }
        window.push_back(bench_timing::seconds_since(t0));
        twin_grow();
        if (first_ns > 0)
            first_window.push_back(static_cast<double>(first_ns - t0_ns) / 1e9 - step_s);
        ++since_checkpoint;
        {
            std::lock_guard lock(seen->mutex);
            seen->finished_runs.erase(run_id);
            seen->run_of_message.erase(msg_id);
            seen->first_event_ns.erase(run_id);
        }
        if (n % 1000 == 0 || n == std::min(100, runs) || n == runs) {
            const double per_run = median(window);
            const double first_event = median(first_window);
            const double cpu_now = cpu_seconds(stand_ins.process.pid());
            const double stand_in_per_run = (cpu_now - stand_in_cpu_at) / static_cast<double>(since_checkpoint);
            const long resident = resident_kib();
            const long anonymous = status_kib("RssAnon");
            const long heap = heap_kib();
            const std::uint64_t streams_now =
                common::run_blocking_on_loop(loop, [&] { return session->watch().streams_opened(); });
            const double streams_per_run =
                static_cast<double>(streams_now - streams_at) / static_cast<double>(since_checkpoint);
            streams_at = streams_now;
            const double bare = bare_first_event();
            long long twin_bytes = 0;
            const double twin = twin_first_event(twin_bytes);
            long long replayed = 0;
            const double replay_s = replay_probe(replayed);
            if (n == std::min(100, runs)) {
                first_hundred = per_run;
                first_hundred_event = first_event;
                bare_at_100 = bare;
                twin_at_100 = twin;
                first_stand_in = stand_in_per_run;
            }
            if (n == 1000) {
                resident_at_1000 = resident;
                heap_at_1000 = heap;
            }
            last_event = first_event;
            last_bare = bare;
            last_twin = twin;
            last_resident = resident;
            last_heap = heap;
            std::printf("after %5d runs: run %.2f ms (ratio %.2f); first event %.2f ms (ratio %.2f), bare %.2f ms "
                        "(ratio %.2f), bare on a chat as long %.2f ms (ratio %.2f, %.2f MB read; backend/bare %.2f); %.2f streams opened a run, the chat's replay read bare: %.2f MB in %.2f ms; stand-in CPU %.2f ms a run (ratio %.2f); "
                        "resident %ld KiB (anonymous %ld KiB, the rest code and libraries), heap %ld KiB; state file %lld B; transcript %lld B; %.0f s; %s\n",
                        n, per_run * 1e3, ratio(per_run, first_hundred), first_event * 1e3,
                        ratio(first_event, first_hundred_event), bare * 1e3, ratio(bare, bare_at_100), twin * 1e3,
                        ratio(twin, twin_at_100), static_cast<double>(twin_bytes) / 1048576.0, ratio(first_event, twin),
                        streams_per_run,
                        static_cast<double>(replayed) / 1048576.0, replay_s * 1e3, stand_in_per_run * 1e3,
                        ratio(stand_in_per_run, first_stand_in), resident, anonymous, heap, size_of(state_file),
                        size_of(transcript), bench_timing::seconds_since(started),
                        bench_timing::machine_load().c_str());
            std::fflush(stdout);
            window.clear();
            first_window.clear();
            stand_in_cpu_at = cpu_seconds(stand_ins.process.pid());
            since_checkpoint = 0;
        } else {
            if (window.size() > 100)
                window.erase(window.begin());
            if (first_window.size() > 100)
                first_window.erase(first_window.begin());
        }
    }
    if (resident_at_1000 > 0)
        std::printf("run %d against run 1,000: resident %.3f (%ld vs %ld KiB), heap %.3f (%ld vs %ld KiB)\n", runs,
                    ratio(static_cast<double>(last_resident), static_cast<double>(resident_at_1000)), last_resident,
                    resident_at_1000, ratio(static_cast<double>(last_heap), static_cast<double>(heap_at_1000)),
                    last_heap, heap_at_1000);
    // How much of the resident memory is the allocator's free memory it has
    // not given back (told apart from what the session holds).
    ::malloc_trim(0);
    std::printf("after malloc_trim: resident %ld KiB (anonymous %ld KiB), heap %ld KiB\n", resident_kib(),
                status_kib("RssAnon"), heap_kib());
    std::printf("first streamed event, runs to %d against runs 1-100: %.3f (%.2f vs %.2f ms); bare post + stream "
                "over the same span: %.3f (%.2f vs %.2f ms); bare on a chat as long: %.3f (%.2f vs %.2f ms); "
                "backend/bare on a chat as long at the end %.2f, at run 100 %.2f\n",
                runs, ratio(last_event, first_hundred_event), last_event * 1e3, first_hundred_event * 1e3,
                ratio(last_bare, bare_at_100), last_bare * 1e3, bare_at_100 * 1e3, ratio(last_twin, twin_at_100),
                last_twin * 1e3, twin_at_100 * 1e3, ratio(last_event, last_twin), ratio(first_hundred_event, twin_at_100));

    common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
        raw_http->close();
        co_await session->stop_background();
        session.reset();
        co_await shared->close();
    });
    shared.reset();
    loop.stop();
    // The store may still be taking away a temporary file of its own.
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return 0;
}
