// The streamed body's writer (WireWriter) and the thread that writes its
// large pieces (WriteBehind).
#include "quorv_ai_agent_vyn/web/http/server_stream_writer.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>

namespace quorv_ai_agent_vyn::web::server_detail {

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

} // namespace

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

WireWriter::~WireWriter()
{
    if (behind_) behind_->close();
}

asio::awaitable<void> WireWriter::write(std::string_view data)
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

asio::awaitable<void> WireWriter::write_taking(std::string& data)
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

asio::awaitable<void> WireWriter::write_coded(std::string_view bytes)
{
    co_await put(bytes);
}

asio::awaitable<void> WireWriter::finish()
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

asio::awaitable<void> WireWriter::flush()
{
    if (behind_) co_await wait_for_writer(0);
}

// The first piece of a body whose head waits: compressed only when it
// shrinks; the head goes out with the coding's fields or without them.
asio::awaitable<void> WireWriter::start_with(std::string_view first)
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

asio::awaitable<void> WireWriter::send_pending_head()
{
    http::response<http::empty_body> head = std::move(*pending_head_);
    pending_head_.reset();
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await write_header(stream_, head);
    if (ec) throw boost::system::system_error(ec);
    written_ += n;
}

asio::awaitable<void> WireWriter::put(std::string_view bytes)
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
asio::awaitable<void> WireWriter::send(const Buffers& buffers)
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
void WireWriter::check_stalled()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - progress_at_ < timeout_) return;
    look_at_progress();
    if (progress_at_ + timeout_ <= now) throw boost::system::system_error(beast::error::timeout);
}

asio::awaitable<void> WireWriter::start_behind()
{
    if (behind_) co_return;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    wait_ = std::make_shared<WriterWait>(ex);
    behind_ = std::make_shared<WriteBehind>(stream_.socket(), ex, wait_, timeout_);
}

template <class Buffers>
asio::awaitable<void> WireWriter::hand(const Buffers& buffers)
{
    co_await start_behind();
    handed_ += asio::buffer_size(buffers);
    if (behind_->hand(buffers) > WRITE_BEHIND_BOUND) co_await wait_for_writer(WRITE_BEHIND_BOUND);
}

// Waits until at most `limit` bytes wait for the writer thread (0: until
// it has written all), under the deadline of the client's progress.
asio::awaitable<void> WireWriter::wait_for_writer(std::size_t limit)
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
std::size_t WireWriter::send_now(const Buffers& buffers) noexcept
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
void WireWriter::look_at_progress()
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

} // namespace quorv_ai_agent_vyn::web::server_detail
