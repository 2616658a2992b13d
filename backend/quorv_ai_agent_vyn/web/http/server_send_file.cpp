// File answers: validators, byte ranges and compression, the body sent by
// the kernel from the file (or read and compressed piece by piece), under
// a deadline only the client's progress moves on.
#include "quorv_ai_agent_vyn/web/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_date.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"
#include "quorv_ai_agent_vyn/web/http/gzip.hpp"
#include "quorv_ai_agent_vyn/web/http/server_detail.hpp"
#include "quorv_ai_agent_vyn/web/http/server_stream_writer.hpp"

namespace quorv_ai_agent_vyn::web {

using namespace server_detail;

namespace {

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
    auto [ec, n] = co_await write_header(conn.stream, res);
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

} // namespace quorv_ai_agent_vyn::web
