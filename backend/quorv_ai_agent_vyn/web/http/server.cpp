#include "quorv_ai_agent_vyn/web/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_date.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"
#include "quorv_ai_agent_vyn/web/http/gzip.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"

namespace quorv_ai_agent_vyn::web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t FILE_CHUNK = 64 * 1024;
// Files up to this size are read on the loop: a hop to the pool costs more
// than the read. (Compressed file answers only.)
constexpr std::uint64_t TINY_FILE = 16 * 1024;
// A file body up to this size that is in the page cache is read at once and
// goes out with its head in one write: one segment, one wake-up of the
// client.
constexpr std::size_t SMALL_FILE_BODY = 16 * 1024;
// The most of a file body handed to the kernel in one turn of the loop:
// between two turns the loop serves the other connections.
constexpr std::uint64_t FILE_BODY_TURN = 4 * 1024 * 1024;

// The server's own records: failed requests, bind and shutdown.
std::shared_ptr<spdlog::logger> server_log()
{
    static auto log = common::get_logger("http.server");
    return log;
}

// Accept failures (out of descriptors and the like) are retried after a
// pause that doubles while they last.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_FIRST{10};
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1000};
constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 1024;
// Pressure begins when half of the connection cap is in use and ends when
// less than a quarter is: under pressure a connection gets only the short
// pressure time to send its first request head. A flood of connections that
// send nothing (or trickle) is then cleared long before the cap, while the
// page's own connections, which send their heads at once, are not touched.
// Half leaves hundreds of connections of room and is far above what the page
// ever opens; the lower mark for the end keeps pressure from flapping while
// the flood's connections close one by one.
constexpr std::size_t PRESSURE_BEGINS_DIVISOR = 2;
constexpr std::size_t PRESSURE_ENDS_DIVISOR = 4;
constexpr std::size_t NO_DESCRIPTOR_CAP = std::numeric_limits<std::size_t>::max();
// How long a refused request's connection stays open, unread, after its
// answer.
constexpr std::chrono::milliseconds REFUSAL_LINGER{1000};

// DNS rebinding guard: a page on another site that resolves its own name to
// our address still sends its own name as Host. Admitted: the loopback
// names, the host name or address the server was told to bind, the address
// it is bound to, and, when it is bound to every interface, any address
// literal (a rebinding attack needs a host name).
bool host_allowed(std::optional<std::string_view> host_field, std::uint16_t port, std::string_view bound_host,
                  const asio::ip::address& bound)
{
    if (!host_field) return false;
    std::string_view host = *host_field;
    const std::string port_suffix = ":" + std::to_string(port);
    if (host.ends_with(port_suffix)) host.remove_suffix(port_suffix.size());
    static constexpr std::array<std::string_view, 3> names = {"127.0.0.1", "localhost", "[::1]"};
    for (std::string_view name : names) {
        if (beast::iequals(host, name)) return true;
    }
    if (!host.empty() && beast::iequals(host, bound_host)) return true;
    std::string_view literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(literal), ec);
    if (ec) return false;
    return bound.is_unspecified() || bound == address;
}

// Calls `fn` with each comma-separated element of every field named `name`,
// trimmed of blanks; empty elements are skipped.
template <class Fields, class Fn>
void each_list_element(const Fields& fields, http::field name, Fn fn)
{
    auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string_view rest = it->value();
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view one = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
            while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
            if (!one.empty()) fn(one);
        }
    }
}

// Framing a request must be refused for, as the server and any proxy in
// front of it could read it differently: a body whose length is unknowable
// (the last transfer coding is not "chunked") or more than one Host.
bool framing_fault(const http::request_header<>& head)
{
    std::optional<std::string_view> last_coding;
    each_list_element(head, http::field::transfer_encoding, [&](std::string_view coding) {
        last_coding = coding.substr(0, coding.find(';'));
    });
    bool has_transfer_encoding = head.find(http::field::transfer_encoding) != head.end();
    if (has_transfer_encoding) {
        std::string_view coding = last_coding.value_or("");
        while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
        if (!beast::iequals(coding, "chunked")) return true;
    }
    return head.count(http::field::host) > 1;
}

// True when any Connection field names "close", whatever else it names.
bool connection_close(const http::request_header<>& head)
{
    bool close = false;
    each_list_element(head, http::field::connection, [&](std::string_view option) {
        if (beast::iequals(option, "close")) close = true;
    });
    return close;
}

struct ByteRange {
    enum class Kind { None, Satisfiable, Unsatisfiable } kind = Kind::None;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

bool parse_u64(std::string_view s, std::uint64_t& out)
{
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// One "bytes=" range against a file of `size` bytes. Malformed fields and
// multiple ranges are ignored (the whole file is sent); a well-formed range
// that lies outside the file is unsatisfiable.
ByteRange parse_range(std::string_view field, std::uint64_t size)
{
    ByteRange r;
    auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
    };
    field = trim(field);
    if (field.substr(0, 6) != "bytes=") return r;
    std::string_view range_text = trim(field.substr(6));
    if (range_text.find(',') != std::string_view::npos) return r;
    std::size_t dash = range_text.find('-');
    if (dash == std::string_view::npos) return r;
    std::string_view a = trim(range_text.substr(0, dash));
    std::string_view b = trim(range_text.substr(dash + 1));
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (a.empty()) {
        if (!parse_u64(b, last)) return r;
        if (last == 0 || size == 0) {
            r.kind = ByteRange::Kind::Unsatisfiable;
            return r;
        }
        r.kind = ByteRange::Kind::Satisfiable;
        r.first = last >= size ? 0 : size - last;
        r.last = size - 1;
        return r;
    }
    if (!parse_u64(a, first)) return r;
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!parse_u64(b, last) || last < first) {
        return r;
    }
    if (first >= size) {
        r.kind = ByteRange::Kind::Unsatisfiable;
        return r;
    }
    r.kind = ByteRange::Kind::Satisfiable;
    r.first = first;
    r.last = std::min(last, size - 1);
    return r;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag)
{
    std::string_view rest = if_none_match;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.substr(0, 2) == "W/") one.remove_prefix(2);
        if (one == "*" || one == etag) return true;
    }
    return false;
}

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Whether every page of [offset, offset + count) of `fd` is in the page cache
// now, so that sending it waits for no disk. False when the kernel cannot
// tell (cachestat came with Linux 6.5): the caller then sends from a worker
// thread.
bool in_page_cache(int fd, std::uint64_t offset, std::uint64_t count)
{
#ifdef SYS_cachestat
    constexpr long CACHESTAT = SYS_cachestat;
#else
    constexpr long CACHESTAT = 451; // the same number on every architecture
#endif
    static std::atomic<bool> unsupported{false};
    if (count == 0 || unsupported.load(std::memory_order_relaxed)) return false;
    struct {
        std::uint64_t off;
        std::uint64_t len;
    } range{offset, count};
    struct {
        std::uint64_t nr_cache;
        std::uint64_t nr_dirty;
        std::uint64_t nr_writeback;
        std::uint64_t nr_evicted;
        std::uint64_t nr_recently_evicted;
    } cached{};
    if (::syscall(CACHESTAT, fd, &range, &cached, 0) != 0) {
        if (errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
        return false;
    }
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t pages = (offset + count + page - 1) / page - offset / page;
    return cached.nr_cache >= pages;
}

// How a run of sendfile calls ended.
struct FileSent {
    enum class End { Done, Blocked, Failed, Shrank };
    std::uint64_t bytes = 0;
    End end = End::Done;
};

// Hands up to `count` bytes of `file` from `offset` to the non-blocking
// socket `sock`, until they are all taken or the socket's buffer is full.
FileSent send_file_range(int sock, int file, std::uint64_t offset, std::uint64_t count)
{
    FileSent out;
    while (out.bytes < count) {
        off_t at = static_cast<off_t>(offset + out.bytes);
        const ssize_t n = ::sendfile(sock, file, &at, static_cast<std::size_t>(count - out.bytes));
        if (n > 0) {
            out.bytes += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            out.end = FileSent::End::Shrank;
            break;
        }
        if (errno == EINTR) continue;
        out.end = errno == EAGAIN || errno == EWOULDBLOCK ? FileSent::End::Blocked : FileSent::End::Failed;
        break;
    }
    return out;
}

// Copies of the socket's and the file's descriptors for the worker threads
// that send from a file the disk must read: a copy cannot be closed, and its
// number reused, under a worker by the loop closing the connection.
struct PooledDescriptors {
    PooledDescriptors(int sock_fd, int file_fd)
        : sock(::fcntl(sock_fd, F_DUPFD_CLOEXEC, 0)), file(::fcntl(file_fd, F_DUPFD_CLOEXEC, 0))
    {
    }
    FileHandle sock;
    FileHandle file;
};

// Fills `request` from a request head, reusing the storage of the request
// that came before it on the connection.
void fill_request(Request& request, const http::request_header<>& msg)
{
    request.method_text.assign(msg.method_string());
    request.method = parse_method(request.method_text);
    request.target.assign(msg.target());
    const std::string_view target = request.target;
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    if (path.find('%') == std::string_view::npos) {
        request.path.assign(path);
    } else {
        request.path = percent_decode(path);
    }
    if (q == std::string_view::npos) {
        request.raw_query.clear();
    } else {
        request.raw_query.assign(target.substr(q + 1));
    }
    request.version = msg.version() == 10 ? 10 : 11;
    std::size_t count = 0;
    for (const auto& field : msg) {
        if (count < request.headers.size()) {
            request.headers[count].first.assign(field.name_string());
            request.headers[count].second.assign(field.value());
        } else {
            request.headers.emplace_back(field.name_string(), field.value());
        }
        ++count;
    }
    request.headers.resize(count);
    request.body.clear();
    request.path_params.clear();
}

} // namespace

// One accepted connection. Lives on the loop thread.
struct Connection : std::enable_shared_from_this<Connection> {
    // Which of the server's queues of connections that may give way to a
    // new one holds it: accepted and without a whole request head yet, or
    // kept alive between requests. None while it is busy with a request.
    enum class Queue { None, Fresh, Resting };

    explicit Connection(tcp::socket socket)
        : stream(std::move(socket)), head_timer(stream.socket().get_executor()),
          body_timer(stream.socket().get_executor())
    {
    }
    beast::tcp_stream stream;
    // Waiting for the head of a request (the first, or the next one on a
    // kept-alive connection).
    bool idle = true;
    // The deadline of the head being awaited. Heads are read from the socket
    // itself, without the stream's timer, which would be armed and cancelled
    // once per request: the watch below is armed once and, when it fires
    // before the current deadline, re-armed for it, so a busy connection
    // touches no timer at all. Every other read and write keeps the
    // stream's timer.
    std::chrono::steady_clock::time_point head_deadline;
    asio::steady_timer head_timer;
    bool head_watched = false;
    bool head_timed_out = false;
    // The head of a whole answer, reused from request to request.
    std::string answer_head;
    // The deadline of a file body being sent: the client must take some of
    // it within the write time-out of the last time it took any. One timer
    // for the whole body, armed once and moved on only when it fires, so a
    // body that goes out well touches it once (see watch_body_deadline).
    asio::steady_timer body_timer;
    std::uint64_t body_generation = 0;
    bool body_watched = false;
    bool body_timed_out = false;
    std::chrono::steady_clock::time_point body_progress_at;
    // Bytes of the body's answer handed to the kernel, and of those the
    // client had taken when last looked at.
    std::uint64_t body_written = 0;
    std::uint64_t body_taken = 0;
    // A small file body read whole, kept from answer to answer.
    std::unique_ptr<char[]> small_body;
    std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
    // A whole request head has arrived on it.
    bool had_request = false;
    Queue queue = Queue::None;
    std::list<Connection*>::iterator queue_at;
};

namespace {

// Keeps the head deadline of `conn`: when it passes while the connection is
// still idle, the pending read is cancelled and the session sees a time-out.
// The handler holds the connection until it runs; the session cancels the
// watch when it ends.
void watch_head_deadline(const std::shared_ptr<Connection>& conn)
{
    conn->head_watched = true;
    conn->head_timer.expires_at(conn->head_deadline);
    conn->head_timer.async_wait([conn](const boost::system::error_code& ec) {
        conn->head_watched = false;
        if (ec || !conn->idle) return;
        if (std::chrono::steady_clock::now() < conn->head_deadline) {
            watch_head_deadline(conn);
            return;
        }
        conn->head_timed_out = true;
        beast::error_code ignored;
        conn->stream.socket().cancel(ignored);
    });
}

// Keeps the deadline of the file body `conn` is sending: when the client has
// taken nothing for `timeout`, the pending wait is cancelled and the sender
// sees body_timed_out. Progress is each write the socket accepted (after the
// first fill, only room the client made lets one in) and what the kernel no
// longer holds for the client, looked at when the timer fires.
void watch_body_deadline(const std::shared_ptr<Connection>& conn, std::chrono::milliseconds timeout)
{
    conn->body_timer.expires_at(conn->body_progress_at + timeout);
    conn->body_timer.async_wait([conn, timeout, generation = conn->body_generation](const boost::system::error_code& ec) {
        if (ec || !conn->body_watched || generation != conn->body_generation) return;
        const auto now = std::chrono::steady_clock::now();
        int queued = 0;
        if (::ioctl(conn->stream.socket().native_handle(), SIOCOUTQ, &queued) == 0 && queued >= 0) {
            const auto held = static_cast<std::uint64_t>(queued);
            const std::uint64_t taken = conn->body_written > held ? conn->body_written - held : 0;
            if (taken > conn->body_taken) {
                conn->body_taken = taken;
                conn->body_progress_at = now;
            }
        }
        if (now < conn->body_progress_at + timeout) {
            watch_body_deadline(conn, timeout);
            return;
        }
        conn->body_timed_out = true;
        beast::error_code ignored;
        conn->stream.socket().cancel(ignored);
    });
}

// The body deadline of one answer, from its first byte to its last.
class BodyDeadline {
public:
    BodyDeadline(Connection& conn, std::chrono::milliseconds timeout) : conn_(conn)
    {
        ++conn.body_generation;
        conn.body_watched = true;
        conn.body_timed_out = false;
        conn.body_progress_at = std::chrono::steady_clock::now();
        conn.body_written = 0;
        conn.body_taken = 0;
        watch_body_deadline(conn.shared_from_this(), timeout);
    }
    ~BodyDeadline()
    {
        conn_.body_watched = false;
        conn_.body_timer.cancel();
    }
    BodyDeadline(const BodyDeadline&) = delete;
    BodyDeadline& operator=(const BodyDeadline&) = delete;

    bool passed() const noexcept { return conn_.body_timed_out; }
    void sent(std::uint64_t bytes)
    {
        conn_.body_written += bytes;
        conn_.body_progress_at = std::chrono::steady_clock::now();
    }

private:
    Connection& conn_;
};

} // namespace

struct HttpServer::Impl {
    Impl(std::shared_ptr<const App> a, HttpServerOptions o)
        : app(std::move(a)), opt(std::move(o)),
          own_loop(opt.loop ? nullptr : std::make_unique<common::EventLoop>()),
          loop(opt.loop ? *opt.loop : *own_loop),
          own_workers(opt.workers ? nullptr : std::make_unique<common::WorkerPool>(opt.worker_threads)),
          workers(opt.workers ? *opt.workers : *own_workers), ex(loop.executor()),
          io(static_cast<asio::io_context&>(asio::query(ex, asio::execution::context))), acceptor(io), stop_timer(io),
          drain_timer(io), accept_pause(io), pressure_timer(io)
    {
        stop_timer.expires_at(asio::steady_timer::time_point::max());
    }

    std::shared_ptr<const App> app;
    HttpServerOptions opt;
    // Declared before the I/O objects: they must go before the loop does,
    // and the pool (whose jobs resume on the loop) before the loop too.
    std::unique_ptr<common::EventLoop> own_loop;
    common::EventLoop& loop;
    std::unique_ptr<common::WorkerPool> own_workers;
    common::WorkerPool& workers;
    asio::any_io_executor ex;
    // Sockets and timers take the loop's plain executor: they need no call
    // context, and completions resume each coroutine on its own executor.
    asio::io_context& io;
    tcp::acceptor acceptor;
    asio::steady_timer stop_timer;
    asio::steady_timer drain_timer;
    // The accept loop's pause after a failed accept.
    asio::steady_timer accept_pause;
    // SIGINT and SIGTERM, from bind() on, when the server handles signals.
    std::optional<asio::signal_set> signals;
    // Every connection's session, so that shutdown can cancel those still
    // running once the grace period is over.
    common::CancellationScope sessions;
    std::set<std::shared_ptr<Connection>> connections;
    // The connections that may give way to a new one, each queue in the
    // order they entered it (so its front has waited longest): accepted
    // without a whole request head yet, and kept alive between requests.
    // Each connection is in one at most; the set above owns them.
    std::list<Connection*> fresh;
    std::list<Connection*> resting;
    // Closes the fresh connections whose pressure time is over, while the
    // server is under pressure.
    asio::steady_timer pressure_timer;
    bool pressure_watched = false;
    bool pressure = false;
    // The connections that were open when an accept last ran out of
    // descriptors: the cap the descriptors allow, for judging pressure,
    // until pressure ends.
    std::size_t descriptor_cap = NO_DESCRIPTOR_CAP;
    std::uint16_t port = 0;
    asio::ip::address bound_address;
    std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
    bool draining = false;
    bool stopping = false;
    bool force = false;
    bool served = false;
    StopReason reason = StopReason::Requested;

    // Loop thread only.
    void trigger_stop(StopReason r)
    {
        if (stopping) {
            // A second signal skips the grace period.
            force = true;
            drain_timer.cancel();
            return;
        }
        stopping = true;
        reason = r;
        stop_timer.cancel();
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(std::shared_ptr<Connection> conn);
    // What the head of a request decided: the answer that refuses it (or a
    // preflight's), or the handler that answers it.
    struct Verdict {
        const Handler* handler = nullptr;
        std::optional<Response> answer;
        // Answers made outside the cross-origin and compression layers.
        bool outermost = false;
        bool preflight = false;
    };
    Verdict judge(Request& request) const;
    asio::awaitable<bool> respond(Connection& conn, Request& request, Verdict& verdict, bool keep_alive);
    asio::awaitable<void> answer_read_failure(Connection& conn, beast::error_code ec);
    asio::awaitable<bool> send_whole(Connection& conn, const Request& request, Response& response, bool keep_alive);
    asio::awaitable<bool> send_bytes(Connection& conn, std::string_view head, std::string_view body);
    asio::awaitable<bool> send_stream(Connection& conn, Request& request, http::response_header<>& head,
                                      const StreamBody& producer, bool gzip);
    asio::awaitable<bool> send_file(Connection& conn, Request& request, Response& response, bool keep_alive);
    asio::awaitable<bool> send_file_body(Connection& conn, std::string_view head, int file, std::uint64_t offset,
                                         std::uint64_t count);
    asio::awaitable<void> write_error(Connection& conn, unsigned version, int status);
    asio::awaitable<void> run_steps(const std::vector<LifecycleStep>& steps, bool stop_phase);
    asio::awaitable<void> main_task();
    void forget(const std::shared_ptr<Connection>& conn);
    void enqueue(Connection& conn, Connection::Queue queue);
    void dequeue(Connection& conn);
    void update_pressure();
    bool make_room();
    void give_way(Connection& conn);
    void watch_pressure();
};

namespace {

// How much a streamed body writes without waiting before a write of it waits
// its turn on the loop.
constexpr std::size_t STREAM_INLINE_BYTES = 256 * 1024;
// A streamed body's writes of this size or more go out from a writer thread:
// on loopback the kernel's send also runs the receiver's side of TCP, which
// for an event stream's batches to many tabs would take most of the loop.
// Smaller writes, when nothing waits for the writer, go out at once.
constexpr std::size_t HAND_OFF_BYTES = 8 * 1024;
// A body that has this much waiting for its writer thread waits for it
// before it writes more, so a slow client holds back its producer (and an
// event stream's queue) instead of the server's memory. It is large enough
// to ride out the writer thread waiting some milliseconds for a core on a
// busy host: an event stream at 100,000 events a second fills its queue's
// bound in 2 ms once it waits.
constexpr std::size_t WRITE_BEHIND_BOUND = 1024 * 1024;
// The thread that writes the streamed bodies' handed-off bytes: one keeps up
// with the loop's batches to many tabs, and takes no more than one of the
// host's cores. It lives as long as the process: a socket handed to it never
// outlives its context.
class StreamWriterThread {
public:
    static asio::io_context& context()
    {
        static StreamWriterThread* writer = new StreamWriterThread();
        return writer->context_;
    }

private:
    StreamWriterThread() : guard_(asio::make_work_guard(context_))
    {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "stream-writer");
            context_.run();
        }).detach();
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

// Wakes a loop-side wait for the writer thread. Owned by the loop side; the
// writer holds it weakly, so a wake that comes after the body has ended
// finds nothing to wake.
struct WriterWait {
    explicit WriterWait(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
};

// The bytes of one streamed body that wait for the writer thread, and that
// thread's side of the connection. It writes on a descriptor of its own, so
// that the loop closing the connection meanwhile can never hand the number
// to another connection; the loop's close posts the writer's close.
class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
public:
    WriteBehind(tcp::socket& socket, asio::any_io_executor loop, std::weak_ptr<WriterWait> wait,
                std::chrono::milliseconds timeout)
        : stream_(asio::make_strand(StreamWriterThread::context())), timeout_(timeout), loop_(std::move(loop)),
          wait_(std::move(wait))
    {
        const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
        beast::error_code ec;
        stream_.socket().assign(socket.local_endpoint().protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            throw boost::system::system_error(ec);
        }
    }

    // Loop side. Nothing waits for the writer: the loop may write itself.
    bool idle()
    {
        std::lock_guard lock(mutex_);
        return !writing_ && pending_bytes_ == 0 && !error_;
    }

    // Loop side. Queues `buffers` for the writer, copied; what is now
    // waiting.
    template <class Buffers>
    std::size_t hand(const Buffers& buffers)
    {
        std::unique_lock lock(mutex_);
        if (error_) throw boost::system::system_error(error_);
        std::string& into = copy_piece();
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer b(*it);
            into.append(static_cast<const char*>(b.data()), b.size());
            pending_bytes_ += b.size();
        }
        return queued(lock);
    }

    // Loop side. Queues `head`, then `body`'s own bytes (taken, not copied),
    // then `tail`; what is now waiting.
    std::size_t hand_taking(std::string_view head, std::string& body, std::string_view tail)
    {
        std::unique_lock lock(mutex_);
        if (error_) throw boost::system::system_error(error_);
        if (!head.empty()) copy_piece().append(head);
        pending_bytes_ += head.size() + body.size() + tail.size();
        pending_.push_back(std::move(body));
        // The caller's next piece reuses a written one's memory: fresh
        // memory for every batch would cost the loop its page faults.
        body = take_spare();
        last_is_copy_ = false;
        if (!tail.empty()) copy_piece().append(tail);
        return queued(lock);
    }

    // Loop side. True once at most `limit` bytes wait (with 0: once the
    // writer has written everything); else the wait is armed to be woken
    // when that may have changed. Throws what failed the writer's write.
    bool settled(std::size_t limit)
    {
        std::lock_guard lock(mutex_);
        if (error_) throw boost::system::system_error(error_);
        if (limit == 0 ? !writing_ && pending_bytes_ == 0 : pending_bytes_ <= limit) return true;
        waiting_ = true;
        return false;
    }

    // Bytes the writer has handed to the kernel.
    std::uint64_t sent() const { return sent_.load(std::memory_order_acquire); }

    // Loop side, once: the body is over. A write still out is cancelled, and
    // nothing is posted to the loop any more (which may be gone by then).
    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waiting_ = false;
            loop_ = {};
            wait_.reset();
        }
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.close(); });
    }

private:
    // Under the lock: the piece that copied bytes go to, a new one after a
    // taken piece.
    std::string& copy_piece()
    {
        if (!last_is_copy_ || pending_.empty()) {
            pending_.emplace_back();
            last_is_copy_ = true;
        }
        return pending_.back();
    }

    // Under the lock: an empty piece, with the memory of a written one when
    // there is one.
    std::string take_spare()
    {
        if (spare_.empty()) return {};
        std::string piece = std::move(spare_.back());
        spare_.pop_back();
        return piece;
    }

    // Ends a loop-side hand: starts the writer if it is not running.
    std::size_t queued(std::unique_lock<std::mutex>& lock)
    {
        const std::size_t waiting = pending_bytes_;
        const bool start = !writing_;
        writing_ = true;
        lock.unlock();
        if (start) asio::post(stream_.get_executor(), [self = shared_from_this()] { self->drain(); });
        return waiting;
    }

    // Writer side: takes what waits and writes it, until nothing does.
    void drain()
    {
        {
            std::lock_guard lock(mutex_);
            for (std::string& piece : out_) {
                if (spare_.size() >= SPARE_PIECES) break;
                if (piece.capacity() < HAND_OFF_BYTES || piece.capacity() > SPARE_PIECE_BYTES) continue;
                piece.clear();
                spare_.push_back(std::move(piece));
            }
            out_.clear();
            if (closed_ || pending_bytes_ == 0) {
                writing_ = false;
                wake();
                return;
            }
            out_.swap(pending_);
            pending_bytes_ = 0;
            last_is_copy_ = false;
            wake();
        }
        buffers_.clear();
        for (const std::string& piece : out_) {
            if (!piece.empty()) buffers_.emplace_back(piece.data(), piece.size());
        }
        stream_.expires_after(timeout_);
        asio::async_write(stream_, buffers_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->sent_.fetch_add(n, std::memory_order_release);
            if (ec) {
                std::lock_guard lock(self->mutex_);
                self->error_ = ec;
                self->writing_ = false;
                self->wake();
                return;
            }
            self->drain();
        });
    }

    // Under the lock: lets a loop-side wait look again.
    void wake()
    {
        if (!waiting_ || closed_) return;
        waiting_ = false;
        asio::post(loop_, [wait = wait_] {
            if (auto w = wait.lock()) w->timer.cancel();
        });
    }

    beast::tcp_stream stream_;
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    asio::any_io_executor loop_;     // guarded
    std::weak_ptr<WriterWait> wait_; // guarded
    // Guarded by mutex_: the pieces waiting, in order, and their bytes;
    // whether the last was made by copying (more copies go into it).
    std::vector<std::string> pending_;
    std::size_t pending_bytes_ = 0;
    bool last_is_copy_ = false;
    bool writing_ = false;    // guarded: a drain is running or posted
    bool waiting_ = false;    // guarded: the loop waits to be woken
    bool closed_ = false;     // guarded
    beast::error_code error_; // guarded: the writer's write failed
    // Guarded: taken pieces, once written, kept for their memory (batch
    // sized ones only, so an idle stream holds at most 2 MiB of them).
    static constexpr std::size_t SPARE_PIECES = 4;
    static constexpr std::size_t SPARE_PIECE_BYTES = 512 * 1024;
    std::vector<std::string> spare_;
    // The writer's own: the pieces its write holds.
    std::vector<std::string> out_;
    std::vector<asio::const_buffer> buffers_;
    std::atomic<std::uint64_t> sent_{0};
};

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

    ~WireWriter() override
    {
        if (behind_) behind_->close();
    }

    WireWriter(const WireWriter&) = delete;
    WireWriter& operator=(const WireWriter&) = delete;

    asio::awaitable<void> write(std::string_view data) override
    {
        if (data.empty()) co_return;
        if (pending_head_) {
            co_await start_with(data);
            co_return;
        }
        if (gzip_) {
            std::string packed = gzip_->write(data);
            co_await put(packed);
        } else {
            co_await put(data);
        }
    }

    asio::awaitable<void> write_taking(std::string& data) override
    {
        if (gzip_ || data.size() < HAND_OFF_BYTES) {
            co_await write(data);
            co_return;
        }
        check_stalled();
        inline_bytes_ = 0;
        co_await start_behind();
        char head[24];
        std::size_t head_size = 0;
        if (chunked_) {
            head_size = static_cast<std::size_t>(std::to_chars(head, head + 16, data.size(), 16).ptr - head);
            head[head_size++] = '\r';
            head[head_size++] = '\n';
        }
        const std::string_view tail = chunked_ ? "\r\n" : "";
        handed_ += head_size + data.size() + tail.size();
        if (behind_->hand_taking(std::string_view(head, head_size), data, tail) > WRITE_BEHIND_BOUND)
            co_await wait_for_writer(WRITE_BEHIND_BOUND);
    }

    /// Bytes already in the body's coding (the compressed first piece of a
    /// file the caller probed with the same GzipStream it handed over).
    asio::awaitable<void> write_coded(std::string_view bytes) { co_await put(bytes); }

    asio::awaitable<void> finish()
    {
        if (pending_head_) {
            // Nothing was written: an empty body, sent as it is.
            gzip_.reset();
            co_await send_pending_head();
        }
        if (gzip_) {
            std::string tail = gzip_->finish();
            co_await put(tail);
        }
        if (chunked_) {
            const auto last = http::make_chunk_last();
            co_await send(last);
        }
        co_await flush();
    }

    // Waits until the writer thread has written everything handed to it.
    asio::awaitable<void> flush()
    {
        if (behind_) co_await wait_for_writer(0);
    }

private:
    // The first piece of a body whose head waits: compressed only when it
    // shrinks; the head goes out with the coding's fields or without them.
    asio::awaitable<void> start_with(std::string_view first)
    {
        std::string packed = gzip_ ? gzip_->write(first) : std::string();
        const bool shrinks = gzip_ && packed.size() < first.size();
        if (shrinks) {
            pending_head_->insert(http::field::content_encoding, "gzip");
            pending_head_->insert(http::field::vary, "Accept-Encoding");
        } else {
            gzip_.reset();
        }
        co_await send_pending_head();
        co_await put(shrinks ? std::string_view(packed) : first);
    }

    asio::awaitable<void> send_pending_head()
    {
        http::response<http::empty_body> head = std::move(*pending_head_);
        pending_head_.reset();
        stream_.expires_after(timeout_);
        http::response_serializer<http::empty_body> sr(head);
        auto [ec, n] = co_await http::async_write_header(stream_, sr, use_tuple);
        if (ec) throw boost::system::system_error(ec);
        written_ += n;
    }

    asio::awaitable<void> put(std::string_view bytes)
    {
        if (bytes.empty()) co_return;
        // Named first: temporaries inside a co_await expression are freed
        // twice by GCC 12.
        if (chunked_) {
            const auto chunk = http::make_chunk(asio::buffer(bytes.data(), bytes.size()));
            co_await send(chunk);
        } else {
            const auto whole = asio::buffer(bytes.data(), bytes.size());
            co_await send(whole);
        }
    }

    // A small write, when nothing waits for the writer thread, is handed to
    // the kernel at once: a write the socket takes whole costs no loop turn,
    // no timer and no hop. So that a body that keeps writing still lets the
    // loop serve others, after STREAM_INLINE_BYTES taken at once the next
    // write first gives its turn up. The rest goes to the writer thread.
    // Once the client's last known progress is a whole time-out old, the
    // body looks afresh and drops a client that took nothing, however much
    // still fits.
    template <class Buffers>
    asio::awaitable<void> send(const Buffers& buffers)
    {
        const std::size_t total = asio::buffer_size(buffers);
        check_stalled();
        if (total < HAND_OFF_BYTES && (!behind_ || behind_->idle())) {
            if (inline_bytes_ >= STREAM_INLINE_BYTES) {
                inline_bytes_ = 0;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            const std::size_t taken = send_now(buffers);
            written_ += taken;
            inline_bytes_ += taken;
            if (taken == total) co_return;
            inline_bytes_ = 0;
            beast::buffers_suffix<Buffers> rest(buffers);
            rest.consume(taken);
            co_await hand(rest);
        } else {
            inline_bytes_ = 0;
            co_await hand(buffers);
        }
    }

    // Fails a body whose client has taken nothing for a whole time-out.
    void check_stalled()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - progress_at_ < timeout_) return;
        look_at_progress();
        if (progress_at_ + timeout_ <= now) throw boost::system::system_error(beast::error::timeout);
    }

    asio::awaitable<void> start_behind()
    {
        if (behind_) co_return;
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        wait_ = std::make_shared<WriterWait>(ex);
        behind_ = std::make_shared<WriteBehind>(stream_.socket(), ex, wait_, timeout_);
    }

    template <class Buffers>
    asio::awaitable<void> hand(const Buffers& buffers)
    {
        co_await start_behind();
        handed_ += asio::buffer_size(buffers);
        if (behind_->hand(buffers) > WRITE_BEHIND_BOUND) co_await wait_for_writer(WRITE_BEHIND_BOUND);
    }

    // Waits until at most `limit` bytes wait for the writer thread (0: until
    // it has written all), under the deadline of the client's progress.
    asio::awaitable<void> wait_for_writer(std::size_t limit)
    {
        while (!behind_->settled(limit)) {
            look_at_progress();
            const auto deadline = progress_at_ + timeout_;
            if (deadline <= std::chrono::steady_clock::now())
                throw boost::system::system_error(beast::error::timeout);
            wait_->timer.expires_at(deadline);
            auto [ec] = co_await wait_->timer.async_wait(use_tuple);
            (void)ec;
            const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
    }

    // What the socket takes of `buffers` without waiting; 0 when it is full
    // or failed (the writer thread then meets the failure).
    template <class Buffers>
    std::size_t send_now(const Buffers& buffers) noexcept
    {
        std::array<iovec, 8> iov{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
            const asio::const_buffer b(*it);
            if (b.size() > 0) iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        for (;;) {
            const ssize_t n = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return 0;
        }
    }

    // Moves the client's last progress on if it has taken bytes since it was
    // last looked at, or holds none of them unread in the kernel while
    // nothing waits for the writer thread.
    void look_at_progress()
    {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t kernel = written_ + (behind_ ? behind_->sent() : 0);
        int queued = 0;
        if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 ||
            (queued <= 0 && kernel == written_ + handed_)) {
            progress_at_ = now;
            return;
        }
        const std::uint64_t held = queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
        const std::uint64_t taken = kernel > held ? kernel - held : 0;
        if (taken > taken_) {
            taken_ = taken;
            progress_at_ = now;
        }
    }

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

// Completes when the peer closes or resets the connection. Bytes it sends
// meanwhile are discarded (a streamed answer ends its connection).
asio::awaitable<void> watch_disconnect(tcp::socket& socket)
{
    std::array<char, 512> scratch;
    while (true) {
        auto [ec, n] = co_await socket.async_receive(asio::buffer(scratch), use_tuple);
        if (ec) co_return;
    }
}

void fill_head(http::response_header<>& head, unsigned version, int status, const Headers& headers)
{
    head.version(version);
    head.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : headers) head.insert(name, value);
}

// True when the handler set a field that the server's framing writes too.
bool sets_framing_field(const Headers& headers)
{
    for (const auto& [name, value] : headers) {
        if (beast::iequals(name, "connection") || beast::iequals(name, "content-length") ||
            beast::iequals(name, "transfer-encoding"))
            return true;
    }
    return false;
}

// The head of a whole answer, byte for byte as the HTTP library writes it
// (the status line with the standard reason, the fields in order, then
// Content-Length, then Connection where the version needs it said), for
// answers whose fields hold no framing field of their own.
void write_head(std::string& out, unsigned version, int status, const Headers& headers,
                std::optional<std::size_t> content_length, bool keep_alive)
{
    out.clear();
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    const char code[] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + (status / 10) % 10),
                         static_cast<char>('0' + status % 10), ' '};
    out.append(code, sizeof code);
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
    if (content_length) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, *content_length).ptr;
        out.append("Content-Length: ").append(digits, end).append("\r\n");
    }
    if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
    if (version != 10 && !keep_alive) out.append("Connection: close\r\n");
    out.append("\r\n");
}

} // namespace

void HttpServer::Impl::forget(const std::shared_ptr<Connection>& conn)
{
    dequeue(*conn);
    connections.erase(conn);
    if (draining && connections.empty()) drain_timer.cancel();
}

void HttpServer::Impl::enqueue(Connection& conn, Connection::Queue queue)
{
    dequeue(conn);
    auto& list = queue == Connection::Queue::Fresh ? fresh : resting;
    conn.queue_at = list.insert(list.end(), &conn);
    conn.queue = queue;
}

void HttpServer::Impl::dequeue(Connection& conn)
{
    if (conn.queue == Connection::Queue::None) return;
    (conn.queue == Connection::Queue::Fresh ? fresh : resting).erase(conn.queue_at);
    conn.queue = Connection::Queue::None;
}

// Counts the connections still ending too (their sessions are gone within a
// few loop turns): pressure may end that much later, never sooner.
void HttpServer::Impl::update_pressure()
{
    const std::size_t cap = std::min(max_connections, descriptor_cap);
    const std::size_t open = connections.size();
    if (!pressure && open * PRESSURE_BEGINS_DIVISOR >= cap) {
        pressure = true;
    } else if (pressure && open * PRESSURE_ENDS_DIVISOR < cap) {
        pressure = false;
        descriptor_cap = NO_DESCRIPTOR_CAP;
    }
}

// Refusing new connections at the cap would let any local process lock the
// page out with connections that never send a request, so an open one gives
// way instead: the one accepted first among those without a whole request
// head, else the one idle longest between requests. False when every
// connection is busy with a request (none is taken from its answer).
bool HttpServer::Impl::make_room()
{
    Connection* oldest = !fresh.empty() ? fresh.front() : !resting.empty() ? resting.front() : nullptr;
    if (!oldest) return false;
    give_way(*oldest);
    return true;
}

// Ends a connection that waits for a request head. Its descriptor is
// released at once (the new connection may need it); the pending read ends
// its session as a head time-out does, without an answer.
void HttpServer::Impl::give_way(Connection& conn)
{
    dequeue(conn);
    conn.head_timed_out = true;
    beast::error_code ignored;
    conn.stream.socket().close(ignored);
}

// Armed for the first fresh connection's pressure deadline while the server
// is under pressure; when it fires, every fresh connection past its deadline
// is closed. Armed again from the accept loop when pressure comes back.
void HttpServer::Impl::watch_pressure()
{
    if (pressure_watched || !pressure || fresh.empty() || opt.pressure_head_timeout.count() <= 0) return;
    pressure_watched = true;
    pressure_timer.expires_at(fresh.front()->accepted_at + opt.pressure_head_timeout);
    pressure_timer.async_wait([this](const boost::system::error_code& ec) {
        // Cancelled only when the server ends: `this` may be gone.
        if (ec) return;
        pressure_watched = false;
        const auto now = std::chrono::steady_clock::now();
        update_pressure();
        if (pressure) {
            while (!fresh.empty() && fresh.front()->accepted_at + opt.pressure_head_timeout <= now)
                give_way(*fresh.front());
        }
        watch_pressure();
    });
}

asio::awaitable<void> HttpServer::Impl::write_error(Connection& conn, unsigned version, int status)
{
    http::response<http::string_body> res;
    res.version(version == 10 ? 10 : 11);
    res.result(static_cast<unsigned>(status));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(reason_phrase(status));
    res.keep_alive(false);
    res.prepare_payload();
    conn.stream.expires_after(opt.write_timeout);
    co_await http::async_write(conn.stream, res, use_tuple);
}

asio::awaitable<void> HttpServer::Impl::accept_loop()
{
    // An episode of failures, of connections giving way at the cap or of
    // running out of descriptors is logged once, when it begins; the last
    // two end with pressure.
    std::chrono::milliseconds backoff{0};
    bool at_cap = false;
    bool refusing = false;
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors is the cap too, whatever max_connections
            // says: a connection gives way, and the accept is tried again at
            // once with the descriptor it released (the new connection
            // waits in the listen queue meanwhile).
            const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                            ec == boost::system::errc::too_many_files_open_in_system;
            if (out_of_descriptors && !draining && make_room()) {
                if (descriptor_cap == NO_DESCRIPTOR_CAP) {
                    server_log()->warn("accept failed error={} open={}: the connection waiting longest gives "
                                       "way to each new one",
                                       ec.message(), connections.size());
                }
                descriptor_cap = std::max<std::size_t>(connections.size(), 1);
                update_pressure();
                continue;
            }
            // Anything else (or nothing left to close): the listener stays,
            // and waits before it tries again instead of spinning on the
            // same failure.
            if (backoff.count() == 0) {
                server_log()->warn("accept failed error={}; retrying with back-off", ec.message());
                backoff = ACCEPT_BACKOFF_FIRST;
            } else {
                backoff = std::min(backoff * 2, ACCEPT_BACKOFF_MAX);
            }
            accept_pause.expires_after(backoff);
            auto [pec] = co_await accept_pause.async_wait(use_tuple);
            if (pec || !acceptor.is_open()) co_return;
            continue;
        }
        if (backoff.count() != 0) {
            server_log()->info("accepting connections again");
            backoff = std::chrono::milliseconds{0};
        }
        if (draining) continue;
        if (connections.size() >= max_connections) {
            if (!make_room()) {
                // Every connection is busy answering: nothing idle to close.
                if (!refusing) {
                    server_log()->warn("connection limit reached open={}: every connection is busy, new "
                                       "connections are closed",
                                       connections.size());
                    refusing = true;
                }
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            if (!at_cap) {
                server_log()->warn("connection limit reached open={}: the connection waiting longest gives way "
                                   "to each new one",
                                   connections.size());
                at_cap = true;
            }
        }
        socket.set_option(tcp::no_delay(true));
        // File bodies are sent with sendfile, which has no flag of its own
        // for not waiting.
        beast::error_code nb_ec;
        socket.native_non_blocking(true, nb_ec);
        auto conn = std::make_shared<Connection>(std::move(socket));
        connections.insert(conn);
        enqueue(*conn, Connection::Queue::Fresh);
        update_pressure();
        if (!pressure) {
            at_cap = false;
            refusing = false;
        }
        watch_pressure();
        sessions.spawn(ex, session(conn), "http connection");
    }
}

HttpServer::Impl::Verdict HttpServer::Impl::judge(Request& request) const
{
    Verdict verdict;
    if (!host_allowed(request.header("host"), port, opt.settings.host, bound_address)) {
        verdict.answer = Response::json_error("host not allowed", 403);
        verdict.outermost = true;
    } else if (auto pre = DesktopCorsMiddleware::preflight(request)) {
        verdict.answer = std::move(*pre);
        verdict.preflight = true;
    } else {
        App::Admission admission = app->admit(request);
        verdict.handler = admission.handler;
        verdict.answer = std::move(admission.answer);
    }
    return verdict;
}

// Malformed input gets a short answer and the connection closes; it is not
// logged (port scanners and TLS probes are common and not actionable).
asio::awaitable<void> HttpServer::Impl::answer_read_failure(Connection& conn, beast::error_code ec)
{
    if (ec == http::error::header_limit) {
        co_await write_error(conn, 11, 431);
    } else if (ec == http::error::body_limit) {
        co_await write_error(conn, 11, 413);
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != http::error::need_more) {
        co_await write_error(conn, 11, 400);
    }
}

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Connection> conn)
{
    beast::flat_buffer buffer;
    // A refused request's body is left unread.
    bool body_unread = false;
    // One request object for the connection's requests, one at a time: its
    // strings and fields keep their storage from one request to the next.
    Request request;
    request.loop = ex;
    request.workers = &workers;
    try {
        while (!draining) {
            conn->idle = true;
            conn->head_timed_out = false;
            conn->head_deadline = std::chrono::steady_clock::now() + opt.keep_alive_timeout;
            if (!conn->head_watched) watch_head_deadline(conn);
            // A fresh connection is queued from its accept on.
            if (conn->had_request) enqueue(*conn, Connection::Queue::Resting);
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.header_limit, UINT32_MAX)));
            parser.body_limit(app->max_body_bytes);
            auto [ec, n] = co_await http::async_read_header(conn->stream.socket(), buffer, parser, use_tuple);
            conn->idle = false;
            dequeue(*conn);
            if (ec && conn->head_timed_out) ec = beast::error::timeout;
            if (ec) {
                co_await answer_read_failure(*conn, ec);
                break;
            }
            conn->had_request = true;
            auto& msg = parser.get();
            if (framing_fault(msg)) {
                co_await write_error(*conn, msg.version() == 10 ? 10 : 11, 400);
                break;
            }
            fill_request(request, msg);
            bool keep = msg.keep_alive() && !connection_close(msg);

            // Everything but the handler is decided by the head: a refused
            // request is answered before its body is read (or asked for with
            // "100 Continue"), and its connection closes with the body unread.
            Verdict verdict = judge(request);
            if (!parser.is_done()) {
                if (!verdict.handler) {
                    keep = false;
                    body_unread = true;
                } else {
                    if (beast::iequals(msg[http::field::expect], "100-continue")) {
                        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                        conn->stream.expires_after(opt.write_timeout);
                        std::tie(ec, n) =
                            co_await asio::async_write(conn->stream, asio::buffer(cont.data(), cont.size()), use_tuple);
                        if (ec) break;
                    }
                    conn->stream.expires_after(opt.body_timeout);
                    std::tie(ec, n) = co_await http::async_read(conn->stream, buffer, parser, use_tuple);
                    if (ec) {
                        co_await answer_read_failure(*conn, ec);
                        break;
                    }
                    request.body = std::move(msg.body());
                }
            }
            const bool more = co_await respond(*conn, request, verdict, keep && !draining);
            if (!more) break;
        }
    } catch (const boost::system::system_error& e) {
        server_log()->debug("connection ended error={}", e.what());
    } catch (const std::exception& e) {
        server_log()->error("connection failed error={}", e.what());
    }
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (body_unread && !draining) {
        // Closing with unread bytes resets the connection, and a client
        // still sending its body could lose the answer with it: the answer
        // and the end of our side go first, and the socket stays open (still
        // unread) for a moment while the client takes them.
        asio::steady_timer linger(io);
        linger.expires_after(std::min(REFUSAL_LINGER, opt.keep_alive_timeout));
        auto [lec] = co_await linger.async_wait(use_tuple);
        (void)lec;
    }
    conn->head_timer.cancel();
    conn->stream.socket().close(ignored);
    forget(conn);
}

asio::awaitable<bool> HttpServer::Impl::respond(Connection& conn, Request& request, Verdict& verdict,
                                                bool keep_alive)
{
    Response response;
    bool outermost = verdict.outermost;
    bool preflight = verdict.preflight;
    try {
        if (verdict.handler) {
            response = co_await App::call(*verdict.handler, request);
        } else {
            response = std::move(*verdict.answer);
        }
    } catch (const std::exception& e) {
        if (conn.stream.socket().is_open() == false) co_return false;
        server_log()->error("exception in request method={} path={} error={}", request.method_text, request.path,
                            e.what());
        response = Response::text("Internal Server Error", 500);
        outermost = true;
    }

    if (response.file && !outermost) co_return co_await send_file(conn, request, response, keep_alive);

    bool gzip = false;
    if (!outermost && !preflight) {
        std::optional<std::size_t> whole;
        if (!response.stream) whole = response.body.size();
        gzip = should_gzip(request.header("accept-encoding").value_or(""), response.status, response.headers, whole);
        if (gzip && !response.stream) {
            // The smaller of the two goes out: a body that does not shrink
            // is sent as it is.
            std::string packed = gzip_compress(response.body);
            if (packed.size() < response.body.size())
                response.body = std::move(packed);
            else
                gzip = false;
        }
        // A streamed body's coding is named by its writer, once its first
        // piece shows whether it shrinks.
        if (gzip && !response.stream) {
            response.headers.emplace_back("Content-Encoding", "gzip");
            response.headers.emplace_back("Vary", "Accept-Encoding");
        }
        DesktopCorsMiddleware::decorate(request, response.headers);
    }

    if (response.stream) {
        http::response_header<> head;
        fill_head(head, request.version, response.status, response.headers);
        co_return co_await send_stream(conn, request, head, response.stream, gzip);
    }
    co_return co_await send_whole(conn, request, response, keep_alive);
}

asio::awaitable<bool> HttpServer::Impl::send_whole(Connection& conn, const Request& request, Response& response,
                                                   bool keep_alive)
{
    const int status = response.status;
    const bool bodyless_status = status == 204 || status == 304 || (status >= 100 && status < 200);
    const bool head_only = request.method == Method::Head || bodyless_status;
    if (sets_framing_field(response.headers)) {
        // The handler's own framing fields are merged with the server's
        // the way the HTTP library merges them.
        http::response<http::string_body> res;
        fill_head(res.base(), request.version, status, response.headers);
        if (!bodyless_status) res.content_length(response.body.size());
        res.keep_alive(keep_alive);
        conn.stream.expires_after(opt.write_timeout);
        if (head_only) {
            http::response_serializer<http::string_body> sr(res);
            auto [ec, n] = co_await http::async_write_header(conn.stream, sr, use_tuple);
            co_return !ec && keep_alive;
        }
        res.body() = std::move(response.body);
        auto [ec, n] = co_await http::async_write(conn.stream, res, use_tuple);
        co_return !ec && keep_alive;
    }
    std::optional<std::size_t> content_length;
    if (!bodyless_status) content_length = response.body.size();
    write_head(conn.answer_head, request.version, status, response.headers, content_length, keep_alive);
    const std::string_view body = head_only ? std::string_view{} : std::string_view(response.body);
    const bool sent = co_await send_bytes(conn, conn.answer_head, body);
    co_return sent && keep_alive;
}

asio::awaitable<bool> HttpServer::Impl::send_bytes(Connection& conn, std::string_view head, std::string_view body)
{
    // Head and body go in one write, straight into the socket's buffer; a
    // small answer (nearly every one) is then done without waiting. Only
    // what the kernel cannot take at once waits, under the write deadline.
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(conn.stream.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        sent = 0;
    }
    const std::size_t done = static_cast<std::size_t>(sent);
    if (done == head.size() + body.size()) co_return true;
    std::array<asio::const_buffer, 2> rest{};
    if (done < head.size()) {
        rest[0] = asio::buffer(head.data() + done, head.size() - done);
        rest[1] = asio::buffer(body.data(), body.size());
    } else {
        rest[1] = asio::buffer(body.data() + (done - head.size()), body.size() - (done - head.size()));
    }
    conn.stream.expires_after(opt.write_timeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, rest, use_tuple);
    co_return !ec;
}

asio::awaitable<bool> HttpServer::Impl::send_stream(Connection& conn, Request& request,
                                                    http::response_header<>& head, const StreamBody& producer,
                                                    bool gzip)
{
    // A streamed answer ends its connection: the disconnect watch reads from
    // the socket while the body is written.
    bool chunked = request.version == 11;
    http::response<http::empty_body> res(std::move(head));
    if (chunked) res.chunked(true);
    res.keep_alive(false);
    // A body that may be compressed holds its head back until its first
    // piece shows whether it shrinks (a HEAD request has no piece: its head
    // goes out as it is).
    const bool deferred = gzip && request.method != Method::Head;
    std::size_t head_bytes = 0;
    if (!deferred) {
        conn.stream.expires_after(opt.write_timeout);
        http::response_serializer<http::empty_body> sr(res);
        auto [ec, n] = co_await http::async_write_header(conn.stream, sr, use_tuple);
        if (ec || request.method == Method::Head) co_return false;
        head_bytes = n;
    }

    std::optional<GzipStream> coder;
    if (deferred) coder.emplace();
    WireWriter writer(conn.stream, opt.write_timeout, head_bytes, chunked, std::move(coder));
    if (deferred) writer.defer_head(std::move(res));
    // The first side to end decides: a producer that ends or fails stops the
    // watch, a client that leaves cancels the producer (what the cancelled
    // producer throws then is dropped).
    std::size_t first = 1;
    bool failed = false;
    try {
        first = co_await common::race(producer(writer), watch_disconnect(conn.stream.socket()));
    } catch (const boost::system::system_error& e) {
        server_log()->debug("stream ended path={} error={}", request.path, e.what());
        failed = true;
    } catch (const std::exception& e) {
        server_log()->error("exception in stream method={} path={} error={}", request.method_text, request.path,
                            e.what());
        failed = true;
    }
    if (failed) {
        // What the producer wrote before it failed still reaches a client
        // that takes it; a write that failed fails this at once.
        auto [fec] = co_await asio::co_spawn(ex, writer.flush(), use_tuple);
        (void)fec;
        co_return false;
    }
    if (first == 0) {
        auto [fec] = co_await asio::co_spawn(ex, writer.finish(), use_tuple);
        (void)fec;
    }
    co_return false;
}

asio::awaitable<bool> HttpServer::Impl::send_file(Connection& conn, Request& request, Response& response,
                                                  bool keep_alive)
{
    // A descriptor the handler opened is used as it is: the response holds
    // it until the answer is sent.
    const FileHandle opened(response.file_descriptor ? -1 : ::open(response.file->c_str(), O_RDONLY | O_CLOEXEC));
    const int file = response.file_descriptor ? response.file_descriptor->get() : opened.get();
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        Response missing = Response::text("Not Found", 404);
        DesktopCorsMiddleware::decorate(request, missing.headers);
        co_return co_await send_whole(conn, request, missing, keep_alive);
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A handler that keeps its own tag has already made its 304 decision.
    const bool server_tag = !response.file_etag.has_value();
    std::string etag = server_tag ? "\"" +
                                     common::sha256_hex(std::to_string(st.st_mtim.tv_sec) + "." +
                                                        std::to_string(st.st_mtim.tv_nsec) + "-" + std::to_string(size))
                                         .substr(0, 32) +
                                     "\""
                               : *response.file_etag;
    Headers headers = response.headers;
    headers.emplace_back("Accept-Ranges", "bytes");
    if (!etag.empty()) headers.emplace_back("ETag", etag);
    headers.emplace_back("Last-Modified", common::format_http_date(st.st_mtim.tv_sec));

    int status = response.status;
    std::uint64_t first = 0;
    std::uint64_t count = size;
    if (auto inm = request.header("if-none-match"); server_tag && inm && etag_matches(*inm, etag)) {
        status = 304;
        count = 0;
    } else if (auto range = request.header("range"); range && status == 200) {
        ByteRange r = parse_range(*range, size);
        if (r.kind == ByteRange::Kind::Unsatisfiable) {
            status = 416;
            count = 0;
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        } else if (r.kind == ByteRange::Kind::Satisfiable) {
            status = 206;
            first = r.first;
            count = r.last - r.first + 1;
            headers.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                                      "/" + std::to_string(size));
        }
    }

    std::string accept_encoding(request.header("accept-encoding").value_or(""));
    // The size is known: a file too small to gain goes out as it is, as a
    // whole body would.
    bool gzip = status == 200 && count > 0 &&
                should_gzip(accept_encoding, status, headers, static_cast<std::size_t>(count));
    // Opening and stat-ing are left on the loop; reading a file of any size
    // is not.
    const bool read_on_pool = count > TINY_FILE;
    std::string chunk;
    const auto read_piece = [&](std::uint64_t at, std::uint64_t left) -> asio::awaitable<ssize_t> {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, FILE_CHUNK)));
        auto read = [&chunk, fd = file, at] { return ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)); };
        ssize_t got = 0;
        if (read_on_pool) {
            got = co_await common::run_on_pool(workers, std::move(read));
        } else {
            got = read();
        }
        if (got > 0) chunk.resize(static_cast<std::size_t>(got));
        co_return got;
    };
    // The file's first piece decides: when it does not shrink, the file is
    // taken to be packed already and goes out as it is, so that no answer
    // is larger than its file. The piece compressed stays the body's start.
    std::optional<GzipStream> coder;
    std::string first_coded;
    std::uint64_t probed = 0;
    if (gzip) {
        const ssize_t got = co_await read_piece(first, count);
        if (got <= 0) co_return false; // the file shrank under us
        coder.emplace();
        first_coded = coder->write(chunk);
        if (first_coded.size() < chunk.size()) {
            probed = static_cast<std::uint64_t>(got);
        } else {
            gzip = false;
            coder.reset();
            first_coded.clear();
        }
    }
    if (gzip) {
        headers.emplace_back("Content-Encoding", "gzip");
        headers.emplace_back("Vary", "Accept-Encoding");
    }
    DesktopCorsMiddleware::decorate(request, headers);

    if (!gzip && !sets_framing_field(headers)) {
        // The head is written here as the HTTP library writes it, to go out
        // in the same write as the body's first bytes.
        std::optional<std::size_t> content_length;
        if (status != 304) content_length = static_cast<std::size_t>(count);
        write_head(conn.answer_head, request.version, status, headers, content_length, keep_alive);
        bool sent = false;
        if (request.method == Method::Head || count == 0) {
            sent = co_await send_bytes(conn, conn.answer_head, {});
        } else {
            sent = co_await send_file_body(conn, conn.answer_head, file, first, count);
        }
        co_return sent && keep_alive;
    }

    // Compressed (or with framing fields of the handler's own): piece by
    // piece through the streamed body's writer, as every streamed body.
    http::response<http::empty_body> res;
    fill_head(res.base(), request.version, status, headers);
    bool chunked = gzip && request.version == 11;
    if (gzip && !chunked) keep_alive = false; // HTTP/1.0: the body ends with the connection
    if (chunked) {
        res.chunked(true);
    } else if (status != 304) {
        res.content_length(count);
    }
    res.keep_alive(keep_alive);
    conn.stream.expires_after(opt.write_timeout);
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(conn.stream, sr, use_tuple);
    if (ec) co_return false;
    if (request.method == Method::Head || count == 0) co_return keep_alive;

    WireWriter writer(conn.stream, opt.write_timeout, n, chunked, std::move(coder));
    std::uint64_t offset = first + probed;
    std::uint64_t left = count - probed;
    if (probed > 0) co_await writer.write_coded(first_coded);
    while (left > 0) {
        const ssize_t got = co_await read_piece(offset, left);
        if (got <= 0) co_return false; // the file shrank: the length sent is now wrong
        co_await writer.write(chunk);
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
    }
    co_await writer.finish();
    co_return keep_alive;
}

// The head and `count` bytes of `file` from `offset`. A small body in the
// page cache is read at once and leaves with the head in one write; any other
// is sent by the kernel from the file (sendfile), the head held back
// (MSG_MORE) to leave with its first bytes. Pages in the page cache go from
// the loop; pages the disk must read, from a worker thread, so that the loop
// never waits for the disk. The whole answer has one deadline, which only
// the client's progress moves on (BodyDeadline).
asio::awaitable<bool> HttpServer::Impl::send_file_body(Connection& conn, std::string_view head, int file,
                                                       std::uint64_t offset, std::uint64_t count)
{
    if (count <= SMALL_FILE_BODY) {
        if (!conn.small_body) conn.small_body = std::make_unique_for_overwrite<char[]>(SMALL_FILE_BODY);
        iovec part{conn.small_body.get(), static_cast<std::size_t>(count)};
        ssize_t got = 0;
        do {
            got = ::preadv2(file, &part, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        } while (got < 0 && errno == EINTR);
        // Anything short of the whole body (pages not cached, a file system
        // that cannot tell, a file that shrank) goes the general way.
        if (got >= 0 && static_cast<std::uint64_t>(got) == count)
            co_return co_await send_bytes(conn, head, std::string_view(conn.small_body.get(), part.iov_len));
    }

    BodyDeadline deadline(conn, opt.write_timeout);
    std::size_t head_sent = 0;
    std::shared_ptr<PooledDescriptors> pooled;
    auto& socket = conn.stream.socket();
    while (head_sent < head.size() || count > 0) {
        // Looked at after every wait: the loop may have closed the socket
        // meanwhile (shutdown), and its number may be another's by now.
        if (deadline.passed() || !socket.is_open()) co_return false;
        const int sock = socket.native_handle();
        bool blocked = false;
        bool from_pool = false;
        if (head_sent < head.size()) {
            const ssize_t n = ::send(sock, head.data() + head_sent, head.size() - head_sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
            if (n > 0) {
                head_sent += static_cast<std::size_t>(n);
                deadline.sent(static_cast<std::uint64_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
            blocked = true;
        } else {
            const std::uint64_t turn = std::min(count, FILE_BODY_TURN);
            FileSent sent;
            if (in_page_cache(file, offset, turn)) {
                sent = send_file_range(sock, file, offset, turn);
            } else {
                if (!pooled) {
                    pooled = std::make_shared<PooledDescriptors>(sock, file);
                    if (pooled->sock.get() < 0 || pooled->file.get() < 0) co_return false;
                }
                auto job = [pooled, offset, turn] {
                    return send_file_range(pooled->sock.get(), pooled->file.get(), offset, turn);
                };
                sent = co_await common::run_on_pool(workers, std::move(job));
                from_pool = true;
            }
            if (sent.bytes > 0) deadline.sent(sent.bytes);
            offset += sent.bytes;
            count -= sent.bytes;
            // A file that shrank leaves the length sent wrong: the connection
            // ends short of it.
            if (sent.end == FileSent::End::Failed || sent.end == FileSent::End::Shrank) co_return false;
            if (sent.end == FileSent::End::Blocked) {
                blocked = true;
            } else if (count > 0) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                continue;
            }
        }
        if (!blocked) continue;
        if (from_pool) {
            // The loop may have seen the socket become writable while the
            // worker ran, and a wait would then miss it: look first.
            if (deadline.passed() || !socket.is_open()) co_return false;
            pollfd room{socket.native_handle(), POLLOUT, 0};
            if (::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0) continue;
        }
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec) co_return false;
    }
    co_return true;
}

asio::awaitable<void> HttpServer::Impl::run_steps(const std::vector<LifecycleStep>& steps, bool stop_phase)
{
    for (const auto& step : steps) {
        try {
            co_await step.run();
        } catch (const std::exception& e) {
            std::string text = step.failure_text;
            std::size_t at = text.find("%s");
            if (at != std::string::npos) text.replace(at, 2, e.what());
            if (stop_phase) {
                web_server_log()->debug("{}", text);
            } else {
                web_server_log()->warn("{}", text);
            }
        }
    }
}

asio::awaitable<void> HttpServer::Impl::main_task()
{
    if (signals) {
        auto wait_signal = [this](auto&& self) -> void {
            signals->async_wait([this, self](const boost::system::error_code& ec, int sig) {
                if (ec) return;
                trigger_stop(sig == SIGINT ? StopReason::Interrupt : StopReason::Terminate);
                self(self);
            });
        };
        wait_signal(wait_signal);
    }
    bool start_failed = false;
    try {
        co_await run_steps(app->start_steps(), false);
        if (!stopping) {
            common::spawn(ex, accept_loop(), "http accept loop");
            co_await stop_timer.async_wait(use_tuple);
        }
    } catch (const std::exception& e) {
        server_log()->error("serving failed error={}", e.what());
        start_failed = true;
    }
    (void)start_failed;

    // Graceful shutdown: no new connections, idle ones close, answers in
    // progress (event streams) get the grace period, then are cancelled.
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    pressure_timer.cancel();
    draining = true;
    for (const auto& conn : connections) {
        if (conn->idle) conn->stream.socket().cancel(ignored);
    }
    if (!connections.empty() && !force) {
        drain_timer.expires_after(opt.settings.timeout_graceful_shutdown);
        co_await drain_timer.async_wait(use_tuple);
    }
    if (!connections.empty()) {
        auto remaining = connections;
        sessions.cancel(asio::cancellation_type::terminal);
        for (const auto& conn : remaining) conn->stream.socket().close(ignored);
        // Closed sockets end their sessions within a few loop turns.
        for (int turn = 0; turn < 1000 && !connections.empty(); ++turn) {
            drain_timer.expires_after(std::chrono::milliseconds(1));
            co_await drain_timer.async_wait(use_tuple);
        }
    }
    if (signals) signals->cancel();
    co_await run_steps(app->stop_steps(), true);
}

HttpServer::HttpServer(std::shared_ptr<const App> app, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options)))
{
    auto level = spdlog::level::from_str(impl_->opt.settings.log_level == "warning" ? "warn"
                                                                                     : impl_->opt.settings.log_level);
    server_log()->set_level(level);
}

HttpServer::~HttpServer()
{
    // An own loop stops first, so nothing runs on it while the server's
    // I/O objects are destroyed.
    if (impl_->own_loop) {
        impl_->own_loop->stop();
        impl_->own_loop->join();
        return;
    }
    // A shared loop goes on running. The acceptor, the timers and the
    // connections' scope are the loop's: sessions still ending remove
    // themselves from that scope on the loop, so the server ends there too,
    // not beside them on the caller's thread.
    common::EventLoop& loop = impl_->loop;
    if (loop.running() && !loop.running_in_loop()) {
        common::run_blocking_on_loop(loop, [this] { impl_.reset(); });
    }
}

std::uint16_t HttpServer::bind()
{
    // File bodies go out by sendfile, which cannot be told MSG_NOSIGNAL: a
    // client that has gone must fail the write, not end the process.
    common::ignore_sigpipe();
    const auto& s = impl_->opt.settings;
    try {
        // A host name binds its first address that can be bound, IPv4
        // addresses first: "localhost" then serves the address that clients
        // and the launch URL use.
        std::vector<tcp::endpoint> candidates;
        boost::system::error_code parse_error;
        const auto literal = asio::ip::make_address(s.host, parse_error);
        if (!parse_error) {
            candidates.emplace_back(literal, s.port);
        } else {
            tcp::resolver resolver(impl_->io);
            for (const auto& entry : resolver.resolve(s.host, std::to_string(s.port), tcp::resolver::numeric_service))
                candidates.push_back(entry.endpoint());
            std::stable_partition(candidates.begin(), candidates.end(),
                                  [](const tcp::endpoint& ep) { return ep.address().is_v4(); });
        }
        boost::system::error_code ec = asio::error::host_not_found;
        for (const auto& ep : candidates) {
            if (impl_->acceptor.is_open()) impl_->acceptor.close();
            impl_->acceptor.open(ep.protocol(), ec);
            if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) impl_->acceptor.bind(ep, ec);
            if (!ec) break;
        }
        if (ec) throw boost::system::system_error(ec);
        // Signals are caught from before the port is open: a SIGTERM sent
        // as soon as the server answers must stop it in order (stop steps,
        // lock release), never end the process by the default action. The
        // signal set queues what arrives until serving starts.
        if (impl_->opt.signals == SignalHandling::StopOnSignal && !impl_->signals)
            impl_->signals.emplace(impl_->io, SIGINT, SIGTERM);
        impl_->acceptor.listen(asio::socket_base::max_listen_connections);
        impl_->port = impl_->acceptor.local_endpoint().port();
        impl_->bound_address = impl_->acceptor.local_endpoint().address();
    } catch (const boost::system::system_error& e) {
        throw ServerStartError("bind " + s.host + ":" + std::to_string(s.port) + ": " + e.code().message());
    }
    impl_->max_connections = impl_->opt.max_connections;
    if (impl_->max_connections == 0) {
        rlimit limit{};
        std::uint64_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
        impl_->max_connections =
            static_cast<std::size_t>(std::min<std::uint64_t>(DEFAULT_MAX_CONNECTIONS, descriptors / 4 * 3));
    }
    return impl_->port;
}

StopReason HttpServer::serve()
{
    if (impl_->own_loop) impl_->own_loop->start();
    Impl* impl = impl_.get();
    common::run_blocking_on_loop(impl->loop, [impl] { return impl->main_task(); });
    return impl->reason;
}

void HttpServer::stop(StopReason reason)
{
    asio::post(impl_->ex, [impl = impl_.get(), reason] { impl->trigger_stop(reason); });
}

} // namespace quorv_ai_agent_vyn::web
