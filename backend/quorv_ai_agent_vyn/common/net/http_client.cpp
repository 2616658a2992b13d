/*
 * Sends HTTP/1.1 requests over pooled connections and hands the answer's body out piece by piece.
 * HttpClient::stream() runs a loop of hops: exchange_hop() takes a Lease from acquire(), writes
 * the request, reads the header block and moves lease and parser into an HttpStream, while
 * redirects are resolved and sent as the next hop. HttpStream::read() then pulls raw bytes,
 * through a decoder if the body is compressed. The Lease ties a connection to its pool slot: a
 * fully read body gives the connection back, other endings close it, and both free the slot and
 * wake a waiter.
 */
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <brotli/decode.h>
#include <zlib.h>

#include "quorv_ai_agent_vyn/common/net/net_stream.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::common {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace beast = boost::beast;
using SteadyClock = std::chrono::steady_clock;
using net::NetStream;
using net::Url;

namespace {

// Size of the raw and decoded body buffers and of the room reserved in a connection's read buffer.
constexpr std::size_t HTTP_READ_CHUNK = 64 * 1024;
// Bodies of redirect answers up to this size are read and dropped so the
// connection can be reused; larger ones close it.
constexpr std::size_t REDIRECT_DRAIN_LIMIT = 64 * 1024;

// Never negative, so a deadline that has passed gives a timer that fires at once. acquire() calls
// it for each wait, so a coroutine woken without getting a slot waits only for the time left.
std::chrono::milliseconds remaining(SteadyClock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Readable while idle means the peer closed it (or sent bytes nobody asked
// for): either way it cannot carry the next request.
bool idle_socket_usable(NetStream& s)
{
    if (!s.is_open())
        return false;
    pollfd p{.fd = s.tcp().socket().native_handle(), .events = POLLIN, .revents = 0};
    // A zero timeout makes this a check without blocking. Only "no event" counts as usable:
    // readable data, a hang-up or a failed poll all give a non-zero result.
    int r = ::poll(&p, 1, 0);
    return r == 0;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string encode_query_part(std::string_view s)
{
    boost::urls::encoding_opts opts;
    // Spaces become %20 instead of "+", and characters outside the unreserved set are escaped: "a
    // b&c" gives "a%20b%26c", so a value cannot be taken for a separator.
    opts.space_as_plus = false;
    return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query)
{
    if (query.empty())
        return url;
    std::string base = url;
    std::string fragment;
    // The query has to stand before the fragment, so the fragment is cut off here and put back at
    // the end.
    if (auto hash = base.find('#'); hash != std::string::npos) {
        fragment = base.substr(hash);
        base.resize(hash);
    }
    std::string q = encode_form(query);
    // "/x" gets "?", "/x?a=1" gets "&", and "/x?" or "/x?a=1&" needs no separator, for which the
    // null character stands.
    char sep = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
    if (sep)
        base += sep;
    return base + q + fragment;
}

// The decoder of a body's content coding, fed and drained piece by piece.
class BodyDecoder {
public:
    virtual ~BodyDecoder() = default;
    // The bytes are borrowed, not copied, and replace whatever input was pending. The caller must
    // leave them in place and call this again only when has_input() is false.
    virtual void feed(const char* data, std::size_t size) = 0;
    virtual bool has_input() const noexcept = 0;
    // True once the format's own end marker has been decoded. HttpStream compares this with the
    // end of the HTTP body to notice a truncated one.
    virtual bool ended() const noexcept = 0;
    // Decodes pending input into `out`; the number of bytes written.
    // Throws std::runtime_error with the library's text on corrupt data.
    virtual std::size_t drain(char* out, std::size_t capacity) = 0;
};

// zlib inflation of a gzip or deflate body.
class Inflater final : public BodyDecoder {
public:
    // zlib reads the wrapper from the window bits: 15 is the largest window with a zlib header,
    // and 16 more asks for a gzip header instead. A negative value, used by the fallback in
    // drain(), means raw deflate without a wrapper.
    explicit Inflater(bool gzip) : gzip_(gzip) { init(gzip ? 15 + 16 : 15); }
    ~Inflater() override { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void feed(const char* data, std::size_t size) override
    {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
    }
    bool has_input() const noexcept override { return z_.avail_in > 0 && !ended_; }
    bool ended() const noexcept override { return ended_; }

    std::size_t drain(char* out, std::size_t capacity) override
    {
        if (ended_) {
            z_.avail_in = 0; // bytes after the end marker are ignored
            return 0;
        }
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = static_cast<uInt>(capacity);
        int rc = inflate(&z_, Z_NO_FLUSH);
        // The fallback applies to "deflate" alone, at most once and only before any output exists,
        // so decoded bytes already handed out are never followed by a second interpretation. A
        // later data error is reported as corrupt.
        if (rc == Z_DATA_ERROR && !gzip_ && !retried_raw_ && z_.total_out == 0) {
            // "deflate" is often sent without its zlib wrapper.
            retried_raw_ = true;
            auto* in = z_.next_in - z_.total_in;
            auto in_size = z_.avail_in + z_.total_in;
            inflateEnd(&z_);
            init(-15);
            feed(reinterpret_cast<const char*>(in), in_size);
            return drain(out, capacity);
        }
        // Z_BUF_ERROR means that no progress was possible with the present input or space. It is
        // not corruption, so it counts as an ordinary call that may have written nothing.
        if (rc == Z_STREAM_END)
            ended_ = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw std::runtime_error(z_.msg ? z_.msg : "corrupt compressed data");
        return capacity - z_.avail_out;
    }

private:
    void init(int window_bits)
    {
        // Zeroed allocator fields make zlib use its default allocator. A stream initialised
        // earlier must be ended first, or its internal state would leak.
        z_ = {};
        if (inflateInit2(&z_, window_bits) != Z_OK)
            throw std::runtime_error("inflateInit2 failed");
    }

    z_stream z_{};
    bool gzip_;
    bool retried_raw_ = false;
    bool ended_ = false;
};

// Brotli decompression of a "br" body.
class BrotliInflater final : public BodyDecoder {
public:
    BrotliInflater() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))
    {
        if (state_ == nullptr)
            throw std::runtime_error("BrotliDecoderCreateInstance failed");
    }
    ~BrotliInflater() override { BrotliDecoderDestroyInstance(state_); }
    BrotliInflater(const BrotliInflater&) = delete;
    BrotliInflater& operator=(const BrotliInflater&) = delete;

    void feed(const char* data, std::size_t size) override
    {
        next_in_ = reinterpret_cast<const std::uint8_t*>(data);
        avail_in_ = size;
    }
    bool has_input() const noexcept override { return avail_in_ > 0 && !ended_; }
    bool ended() const noexcept override { return ended_; }

    std::size_t drain(char* out, std::size_t capacity) override
    {
        if (ended_) {
            avail_in_ = 0; // bytes after the last meta-block are ignored
            return 0;
        }
        auto* next_out = reinterpret_cast<std::uint8_t*>(out);
        std::size_t avail_out = capacity;
        // The decoder advances next_in_ and avail_in_ itself, so has_input() follows without extra
        // bookkeeping. Requests for more input or more output space are normal results and fall
        // through to the byte count, which may be 0.
        const BrotliDecoderResult rc =
            BrotliDecoderDecompressStream(state_, &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS)
            ended_ = true;
        else if (rc == BROTLI_DECODER_RESULT_ERROR)
            throw std::runtime_error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
        return capacity - avail_out;
    }

private:
    BrotliDecoderState* state_;
    const std::uint8_t* next_in_ = nullptr;
    std::size_t avail_in_ = 0;
    bool ended_ = false;
};

// The decoder of a Content-Encoding value, or null for none; `supported`
// false for a coding there is no decoder for.
std::unique_ptr<BodyDecoder> decoder_for(std::string_view coding, bool& supported)
{
    // Expects the value stripped and in lower case. It is compared as a whole, so a list such as
    // "gzip, br" counts as unsupported rather than being decoded in part.
    supported = true;
    if (coding.empty() || coding == "identity")
        return nullptr;
    if (coding == "gzip" || coding == "x-gzip" || coding == "deflate")
        return std::make_unique<Inflater>(coding != "deflate");
    if (coding == "br")
        return std::make_unique<BrotliInflater>();
    supported = false;
    return nullptr;
}

// One open connection with the bytes read from it but not yet parsed. The buffer has to stay with
// the stream, because a read may fetch body bytes together with the header block.
struct Connection {
    // Beast reads at most the buffer's free capacity per call (512 bytes
    // when left to itself), so the buffer starts with room for a full read.
    explicit Connection(NetStream s) : stream(std::move(s)) { buffer.reserve(HTTP_READ_CHUNK); }
    NetStream stream;
    beast::flat_buffer buffer;
    SteadyClock::time_point idle_since{};
    // Filled in after connecting and compared with a request's fixed addresses before the
    // connection is reused. It keeps its default value if the socket cannot tell its remote end.
    asio::ip::address peer;
};

} // namespace

// Keeps the order of the fields and any repeated names: two fields named a give "a=1&a=2".
// with_query() uses it too, so queries and form bodies are escaped alike.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty())
            out += '&';
        out += encode_query_part(k) + "=" + encode_query_part(v);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The pool.

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    // Lives in the coroutine frame of a waiting acquire(), while the pool holds a bare pointer to
    // it. It must leave the list before that frame goes on: release() takes it out when waking it,
    // and acquire() does so when the wait ends otherwise.
    struct Waiter {
        asio::steady_timer timer;
        bool signalled = false;
    };
    struct OriginPool {
        std::size_t active = 0; // connections handed out or being opened
        // Connections are appended when they come back, so the one idle for the shortest time is
        // last. They are not counted in `active`.
        std::deque<std::unique_ptr<Connection>> idle;
        std::list<Waiter*> waiters;
    };

    Impl(asio::any_io_executor e, HttpClientOptions o) : ex(std::move(e)), options(std::move(o)) {}

    asio::any_io_executor ex;
    HttpClientOptions options;
    std::shared_ptr<asio::ssl::context> tls;
    CookieJar jar;
    std::map<std::string, OriginPool> pools;
    bool closed = false;

    // Built at the first https connection and kept for later ones, so a client that only speaks
    // plain http never loads TLS settings.
    asio::ssl::context* tls_context()
    {
        if (!tls)
            tls = net::make_tls_context(options.tls);
        return tls.get();
    }

    // Frees one slot and pools the connection if there is one to reuse; null means that it is
    // already closed. A closed client or a full idle list closes the connection instead.
    void release(const std::string& origin, std::unique_ptr<Connection> reusable)
    {
        auto it = pools.find(origin);
        if (it == pools.end())
            return;
        auto& pool = it->second;
        if (pool.active > 0)
            --pool.active;
        if (reusable && !closed && pool.idle.size() < options.max_idle_per_origin) {
            reusable->idle_since = SteadyClock::now();
            pool.idle.push_back(std::move(reusable));
        } else if (reusable) {
            reusable->stream.close();
        }
        // One freed slot wakes one waiter, the longest waiting. The slot is not reserved for it:
        // the waiter goes round acquire()'s loop again and may find the slot taken. The flag is
        // set before the cancel so that the wake-up can be told from other endings of the timer.
        if (!pool.waiters.empty()) {
            Waiter* w = pool.waiters.front();
            pool.waiters.pop_front();
            w->signalled = true;
            w->timer.cancel();
        }
    }
};

namespace {

// One slot of an origin's pool, with the connection it holds. Destroyed
// without give_back(), the connection is closed and the slot freed.
struct Lease {
    std::shared_ptr<HttpClient::Impl> client;
    std::string origin;
    std::unique_ptr<Connection> conn;
    bool reused = false;

    Lease() = default;
    Lease(Lease&& o) noexcept = default;
    // The lease held so far must be released first; a defaulted assignment would drop its client
    // pointer without freeing the slot. The source ends with a null client, so its destructor
    // releases nothing.
    Lease& operator=(Lease&& o) noexcept
    {
        reset();
        client = std::move(o.client);
        origin = std::move(o.origin);
        conn = std::move(o.conn);
        reused = o.reused;
        return *this;
    }
    ~Lease() { reset(); }

    // Clearing `client` makes a repeated call harmless, so each lease frees its slot once. Error
    // paths can therefore reset early and leave the destructor to run later.
    void reset() noexcept
    {
        if (conn)
            conn->stream.close();
        conn.reset();
        if (client)
            client->release(origin, nullptr);
        client.reset();
    }

    // The caller must have read the answer to its end, since the next request on this connection
    // takes the following bytes as its own answer.
    void give_back() noexcept
    {
        if (client)
            client->release(origin, std::move(conn));
        client.reset();
        conn.reset();
    }
};

enum class Fresh { Any, NewOnly };

bool peer_allowed(const Connection& conn, const std::vector<asio::ip::address>& connect_to)
{
    // An empty list means no restriction. Otherwise a pooled connection to the same origin may
    // still be refused, because it could have been opened to another address.
    return connect_to.empty() || std::find(connect_to.begin(), connect_to.end(), conn.peer) != connect_to.end();
}

// Takes a slot in three ways, in this order: a usable idle connection, a new connection while the
// origin is below its limit, or a wait until another lease ends. A wake-up starts the loop again.
// `connect_to` is used across suspensions, so the caller must keep it alive until the lease is
// returned.
asio::awaitable<Lease> acquire(std::shared_ptr<HttpClient::Impl> client, const Url& url,
                               const HttpTimeouts& limits, const std::string& what, Fresh fresh,
                               const std::vector<asio::ip::address>& connect_to)
{
    if (client->closed)
        throw HttpError(HttpErrorKind::Closed, what + ": the HTTP client is closed");
    const std::string origin = url.origin();
    // Limits the total wait for a slot across all rounds of the loop. Opening a connection has its
    // own limit, limits.connect.
    const auto deadline = SteadyClock::now() + limits.pool;
    for (;;) {
        auto& pool = client->pools[origin];
        if (fresh == Fresh::Any) {
            // Newest first; one whose peer this request may not use stays
            // pooled for a request that may.
            for (auto it = pool.idle.end(); it != pool.idle.begin();) {
                --it;
                if (!peer_allowed(**it, connect_to))
                    continue;
                auto conn = std::move(*it);
                // erase() returns the position after the removed entry, and the decrement at the
                // top of the loop then reaches the next older one. With A, B, C idle and C stale,
                // it returns the end and the next round looks at B.
                it = pool.idle.erase(it);
                if (SteadyClock::now() - conn->idle_since < client->options.idle_expiry &&
                    idle_socket_usable(conn->stream)) {
                    ++pool.active;
                    Lease lease;
                    lease.client = client;
                    lease.origin = origin;
                    lease.conn = std::move(conn);
                    lease.reused = true;
                    co_return lease;
                }
                conn->stream.close();
            }
        }
        if (pool.active < client->options.max_connections_per_origin) {
            // The slot is counted before the coroutine suspends, so others that run during the
            // connect see it as taken. The lease exists by then as well, so a failed connect frees
            // the slot when it is destroyed.
            ++pool.active;
            Lease lease;
            lease.client = client;
            lease.origin = origin;
            auto* tls = url.tls ? client->tls_context() : nullptr;
            // Fixed addresses take the place of name resolution, while the URL still supplies the
            // host name. The hook holds a reference to connect_to, which stays valid because this
            // coroutine awaits the connect.
            HttpResolveHook fixed;
            if (!connect_to.empty()) {
                fixed = [&connect_to](const std::string&, std::uint16_t) -> asio::awaitable<std::vector<asio::ip::address>> {
                    co_return connect_to;
                };
            }
            auto stream = co_await net::open_stream(client->ex, url, tls, connect_to.empty() ? client->options.resolve : fixed,
                                                    limits.connect, what);
            lease.conn = std::make_unique<Connection>(std::move(stream));
            beast::error_code peer_ec;
            const auto peer = lease.conn->stream.tcp().socket().remote_endpoint(peer_ec);
            if (!peer_ec)
                lease.conn->peer = peer.address();
            co_return lease;
        }
        HttpClient::Impl::Waiter waiter{asio::steady_timer(client->ex, remaining(deadline))};
        pool.waiters.push_back(&waiter);
        auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The flag decides, not the timer's error code: a waiter that was signalled tries again
        // even if its timer ran out at the same moment. Otherwise it takes its pointer out of the
        // list, then tells an outside cancellation from a real timeout.
        if (!waiter.signalled) {
            auto& p = client->pools[origin];
            p.waiters.remove(&waiter);
            if (ec == asio::error::operation_aborted)
                throw boost::system::system_error(ec);
            std::string text = what + ": wait for a pooled connection to " + url.authority() + " timed out after " +
                               std::to_string(limits.pool.count()) + " ms";
            throw HttpTimeoutError(HttpPhase::PoolAcquire, limits.pool, text);
        }
    }
}

using ResponseParser = http::response_parser<http::buffer_body>;

} // namespace

// ---------------------------------------------------------------------------
// The stream.

struct HttpStream::Impl {
    Lease lease;
    std::unique_ptr<ResponseParser> parser;
    std::string what;
    std::string peer;
    HttpTimeouts limits;
    int status = 0;
    std::string reason;
    HttpHeaders headers;
    std::string url;
    // Both buffers are reused by the next read, so a view returned by read() is valid only until
    // then.
    std::vector<char> raw;
    std::vector<char> decoded;
    std::unique_ptr<BodyDecoder> inflater;
    // A Content-Encoding with no decoder here: the body's first bytes fail
    // the read, so that no caller takes the coded bytes for the resource.
    std::string undecodable;
    bool body_done = false; // the parser has seen the whole body
    bool finished = false;  // read() has reported the end

    // Reads at least one body byte, or the end. Returns the bytes placed in
    // `raw`.
    asio::awaitable<std::size_t> read_raw()
    {
        auto& conn = *lease.conn;
        for (;;) {
            if (parser->is_done()) {
                body_done = true;
                co_return 0;
            }
            auto& body = parser->get().body();
            // The parser writes straight into `raw` and lowers `size` to the space still free.
            // With 65536 bytes offered and 61440 left afterwards, 4096 have arrived.
            body.data = raw.data();
            body.size = raw.size();
            // Set again before each read, so the limit applies to a single wait for data and not
            // to the whole body. A long download may last longer as long as bytes keep coming.
            conn.stream.tcp().expires_after(limits.read);
            auto [ec, n] = co_await http::async_read_some(conn.stream, conn.buffer, *parser,
                                                          asio::as_tuple(asio::use_awaitable));
            (void)n;
            // The parser reports this when the supplied buffer is full. That is the normal way for
            // a large body to pause, so it is cleared and the bytes are returned.
            if (ec == http::error::need_buffer)
                ec = {};
            std::size_t got = raw.size() - parser->get().body().size;
            if (ec) {
                // The connection is in an unknown state after a failed read, so it is closed here
                // before either kind of error is thrown.
                lease.reset();
                if (ec == http::error::partial_message || net::is_peer_gone(ec))
                    throw_early_end(ec);
                net::throw_io_error(ec, HttpPhase::ReadBody, limits.read, what, peer);
            }
            if (got > 0)
                co_return got;
        }
    }

    [[noreturn]] void throw_early_end(const beast::error_code& ec)
    {
        std::string detail;
        if (parser->chunked()) {
            detail = "incomplete chunked read";
        } else if (auto total = parser->content_length()) {
            // With a declared length of 100 and 40 bytes remaining, the text says "received 60 of
            // 100 bytes". Chunked bodies declare no total, so their text carries no numbers.
            auto left = parser->content_length_remaining().value_or(0);
            detail = "received " + std::to_string(*total - left) + " of " + std::to_string(*total) + " bytes";
        } else {
            detail = ec.message();
        }
        throw HttpError(HttpErrorKind::EarlyEnd,
                        what + ": peer closed connection without sending complete message body (" + detail + ")");
    }

    void finish()
    {
        finished = true;
        // Reuse needs all of these: the parser saw the end, both sides keep the connection alive,
        // no surplus bytes wait in the buffer, and a compressed body reached its end marker.
        // Surplus bytes would otherwise be parsed as the start of the next answer.
        if (lease.conn && body_done && parser->keep_alive() && lease.conn->buffer.size() == 0 &&
            (!inflater || inflater->ended()))
            lease.give_back();
        else
            lease.reset();
    }

    asio::awaitable<std::string_view> read()
    {
        if (finished)
            co_return std::string_view{};
        if (!inflater) {
            std::size_t n = co_await read_raw();
            if (n == 0) {
                finish();
                co_return std::string_view{};
            }
            // Tested after the end check, so an unsupported coding on an empty body is no error.
            // The first real byte is what makes the read fail.
            if (!undecodable.empty()) {
                lease.reset();
                finished = true;
                throw HttpError(HttpErrorKind::Protocol, what + ": cannot decode the body from " + peer +
                                                             ": unsupported content encoding " + py_repr(undecodable));
            }
            co_return std::string_view(raw.data(), n);
        }
        for (;;) {
            // The decoder points into `raw`, so `raw` is filled again only when no input is left
            // in it.
            if (!inflater->has_input()) {
                std::size_t n = co_await read_raw();
                if (n == 0) {
                    if (!inflater->ended()) {
                        lease.reset();
                        finished = true;
                        throw HttpError(HttpErrorKind::Protocol,
                                        what + ": compressed body from " + peer + " ends before its end marker");
                    }
                    finish();
                    co_return std::string_view{};
                }
                inflater->feed(raw.data(), n);
            }
            std::size_t out = 0;
            try {
                out = inflater->drain(decoded.data(), decoded.size());
            } catch (const std::runtime_error& e) {
                lease.reset();
                finished = true;
                throw HttpError(HttpErrorKind::Protocol,
                                what + ": cannot decode the compressed body from " + peer + ": " + e.what());
            }
            // An empty view means the end to callers. A decoder can consume input without
            // producing output, for example a header, so the loop goes on instead of returning
            // nothing.
            if (out > 0)
                co_return std::string_view(decoded.data(), out);
        }
    }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
// Destroying a stream that was not read to its end destroys its lease, which closes the connection
// and frees the slot.
HttpStream::~HttpStream() = default;

int HttpStream::status() const noexcept { return impl_->status; }
const std::string& HttpStream::reason() const noexcept { return impl_->reason; }
const HttpHeaders& HttpStream::headers() const noexcept { return impl_->headers; }
const std::string& HttpStream::url() const noexcept { return impl_->url; }

asio::awaitable<std::string_view> HttpStream::read() { return impl_->read(); }

asio::awaitable<std::string> HttpStream::read_all(std::size_t max_bytes)
{
    std::string out;
    for (;;) {
        auto piece = co_await impl_->read();
        if (piece.empty())
            co_return out;
        // Counts decoded bytes and checks before appending, so a small compressed body cannot grow
        // past the cap in memory. With a cap of 10, pieces of 6 and 4 pass, while 6 and 5 throw.
        if (out.size() + piece.size() > max_bytes) {
            close();
            throw HttpError(HttpErrorKind::TooLarge, impl_->what + ": response body from " + impl_->peer +
                                                         " exceeds " + std::to_string(max_bytes) + " bytes");
        }
        out.append(piece);
    }
}

// May be called repeatedly and on a moved-from stream. Later reads report the end at once, because
// `finished` is set.
void HttpStream::close() noexcept
{
    if (impl_ && !impl_->finished) {
        impl_->finished = true;
        impl_->lease.reset();
    }
}

// ---------------------------------------------------------------------------
// Requests.

namespace {

// The request as it is sent next. Redirects change the method, URL, headers and body in place,
// while the client's options stay as they are.
struct Hop {
    std::string method;
    std::string url;
    HttpHeaders headers;
    std::string body;
    std::vector<asio::ip::address> connect_to;
};

asio::awaitable<void> write_request(Lease& lease, const Url& url, const Hop& hop, HttpClient::Impl& client,
                                    const HttpTimeouts& limits, const std::string& what)
{
    http::request<http::string_body> req;
    auto verb = http::string_to_verb(hop.method);
    // Beast's enum cannot express a method it does not know, so such a method is sent as text.
    if (verb == http::verb::unknown)
        req.method_string(hop.method);
    else
        req.method(verb);
    req.target(url.target);
    req.version(11);
    req.set(http::field::host, url.host_header());
    // insert() appends where set() would replace, so a header given several times is sent several
    // times. The defaults below are added only for names the caller left out.
    for (const auto& [name, value] : hop.headers)
        req.insert(name, value);
    if (!hop.headers.contains("User-Agent") && !client.options.user_agent.empty())
        req.set(http::field::user_agent, client.options.user_agent);
    if (!hop.headers.contains("Accept"))
        req.set(http::field::accept, "*/*");
    if (!hop.headers.contains("Accept-Encoding"))
        req.set(http::field::accept_encoding, "gzip, deflate");
    // A Cookie header given by the caller replaces the jar's cookies for this request; the two are
    // not merged.
    if (client.options.keep_cookies && !hop.headers.contains("Cookie")) {
        auto cookie = client.jar.header_for(url.host, url.path, url.tls);
        if (!cookie.empty())
            req.set(http::field::cookie, cookie);
    }
    req.body() = hop.body;
    // Adds the length of the body. An empty POST, PUT or PATCH still declares a length of 0, while
    // an empty GET carries no length field.
    if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH")
        req.prepare_payload();
    auto& conn = *lease.conn;
    conn.stream.tcp().expires_after(limits.write);
    auto [ec, n] = co_await http::async_write(conn.stream, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec)
        net::throw_io_error(ec, HttpPhase::Write, limits.write, what, url.authority());
}

// Sends one hop and reads its header block; retries once on a fresh
// connection when a pooled one turns out to be dead before any answer.
asio::awaitable<std::unique_ptr<HttpStream::Impl>> exchange_hop(std::shared_ptr<HttpClient::Impl> client,
                                                                const Hop& hop, const HttpTimeouts& limits)
{
    const Url url = net::parse_url(hop.url, false);
    const std::string what = hop.method + " " + url.text();
    Fresh fresh = Fresh::Any;
    for (int attempt = 0;; ++attempt) {
        // Declared inside the loop, so a retry destroys the lease first. That closes the dead
        // connection and frees its slot before the next acquire() asks for one.
        Lease lease = co_await acquire(client, url, limits, what, fresh, hop.connect_to);
        const bool retry_allowed = lease.reused && attempt == 0;
        try {
            co_await write_request(lease, url, hop, *client, limits, what);
        } catch (const HttpError&) {
            if (!retry_allowed)
                throw;
            // Other idle connections may have died in the same way, so the second attempt skips
            // them all and opens a new one. A failure there is final.
            fresh = Fresh::NewOnly;
            continue;
        }
        auto parser = std::make_unique<ResponseParser>();
        // The parser takes a 32-bit limit. The configured size is capped first, because a plain
        // conversion would wrap a larger one to a small number.
        parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(client->options.max_header_bytes, UINT32_MAX)));
        // Turns off Beast's built-in body limit, which would otherwise fail long streams. The size
        // is limited in read_all() instead, for callers that collect the whole body.
        parser->body_limit(boost::none);
        // A HEAD answer may declare a length although no body follows. Without this the parser
        // would wait for bytes that never come.
        if (hop.method == "HEAD")
            parser->skip(true);
        auto& conn = *lease.conn;
        conn.stream.tcp().expires_after(limits.read);
        auto [ec, n] = co_await http::async_read_header(conn.stream, conn.buffer, *parser,
                                                        asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            // A pooled connection may have been closed by the server just as the request went out.
            // Once a byte of the answer has arrived the error is reported instead of retried.
            if (retry_allowed && net::is_peer_gone(ec) && !parser->got_some()) {
                fresh = Fresh::NewOnly;
                continue;
            }
            lease.reset();
            net::throw_io_error(ec, HttpPhase::ReadHeaders, limits.read, what, url.authority());
        }
        auto impl = std::make_unique<HttpStream::Impl>();
        auto& res = parser->get();
        impl->status = static_cast<int>(res.result_int());
        impl->reason = std::string(res.reason());
        if (impl->reason.empty())
            impl->reason = std::string(http::obsolete_reason(res.result()));
        for (const auto& field : res)
            impl->headers.add(std::string(field.name_string()), std::string(field.value()));
        // Done for each hop, redirects included, so a cookie set by a redirect answer is in the
        // jar before the next request is built.
        if (client->options.keep_cookies) {
            for (const auto& set_cookie : impl->headers.get_all("Set-Cookie"))
                client->jar.store(set_cookie, url.host, url.path);
        }
        impl->url = url.text();
        impl->what = what;
        impl->peer = url.authority();
        impl->limits = limits;
        impl->raw.resize(HTTP_READ_CHUNK);
        if (auto enc = impl->headers.get("Content-Encoding")) {
            const std::string coding = lower(strip(*enc));
            bool supported = true;
            impl->inflater = decoder_for(coding, supported);
            if (impl->inflater)
                impl->decoded.resize(HTTP_READ_CHUNK);
            if (!supported)
                impl->undecodable = strip(*enc);
        }
        impl->parser = std::move(parser);
        // From here the stream owns the connection; the local lease is empty and its destructor
        // does nothing.
        impl->lease = std::move(lease);
        co_return impl;
    }
}

// Drops the body of a redirect answer, keeping the connection when the body
// is small.
asio::awaitable<void> discard_body(HttpStream::Impl& impl)
{
    auto length = impl.parser->content_length();
    // A chunked body or one of unknown length is not drained, since it could be of any size; its
    // connection is closed instead.
    if (impl.parser->is_done() || (length && *length <= REDIRECT_DRAIN_LIMIT)) {
        try {
            // Reaching the end makes finish() return the connection to the pool, after which the
            // reset below finds an empty lease. Errors are dropped because nobody needs this body,
            // and the reset then closes what is left.
            while (!(co_await impl.read()).empty()) {
            }
        } catch (const HttpError&) {
        }
    }
    impl.finished = true;
    impl.lease.reset();
}

bool same_origin(const std::string& a, const std::string& b)
{
    return net::parse_url(a, false).origin() == net::parse_url(b, false).origin();
}

} // namespace

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options)))
{
}

// Open streams share the Impl through their leases, so they outlive the client. When they finish,
// release() sees the closed flag and closes their connections instead of pooling them.
HttpClient::~HttpClient() { close(); }

CookieJar& HttpClient::cookies() noexcept { return impl_->jar; }
const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

std::size_t HttpClient::idle_connections() const noexcept
{
    std::size_t n = 0;
    for (const auto& [origin, pool] : impl_->pools)
        n += pool.idle.size();
    return n;
}

void HttpClient::close() noexcept
{
    impl_->closed = true;
    for (auto& [origin, pool] : impl_->pools) {
        for (auto& conn : pool.idle)
            conn->stream.close();
        pool.idle.clear();
    }
}

asio::awaitable<HttpStream> HttpClient::stream(HttpRequest request)
{
    const HttpTimeouts limits = request.timeouts.value_or(impl_->options.timeouts);
    // The addresses were chosen for the first URL's host, and a redirect could name another host
    // for which they would be wrong.
    if (!request.connect_to.empty() && request.redirects == Redirects::Follow)
        throw HttpError(HttpErrorKind::InvalidUrl, request.method + " " + request.url +
                                                       ": fixed connect addresses need redirects followed by the caller");
    Hop hop{.method = request.method, .url = with_query(request.url, request.query),
            .headers = std::move(request.headers), .body = std::move(request.body),
            .connect_to = std::move(request.connect_to)};
    const std::string first_url = hop.url;
    for (std::size_t redirects = 0;; ++redirects) {
        auto impl = co_await exchange_hop(impl_, hop, limits);
        auto location = impl->headers.get("Location");
        // A redirect status without a Location is returned as an ordinary answer, since there is
        // nowhere to go.
        if (request.redirects == Redirects::DoNotFollow || !is_redirect(impl->status) || !location)
            co_return HttpStream(std::move(impl));
        // `redirects` counts those already followed. With a limit of 5 the sixth redirect answer
        // throws, and with 0 the first one does.
        if (redirects >= impl_->options.max_redirects) {
            std::string text = request.method + " " + first_url + ": redirect loop: more than " +
                               std::to_string(impl_->options.max_redirects) + " redirects (last to " + *location + ")";
            impl->lease.reset();
            throw HttpError(HttpErrorKind::RedirectLoop, text);
        }
        auto base = boost::urls::parse_uri(impl->url);
        auto ref = boost::urls::parse_uri_reference(*location);
        if (!base || !ref) {
            impl->lease.reset();
            throw HttpError(HttpErrorKind::Protocol,
                            request.method + " " + impl->url + ": invalid redirect location '" + *location + "'");
        }
        boost::urls::url next;
        auto resolved = boost::urls::resolve(*base, *ref, next);
        if (!resolved) {
            impl->lease.reset();
            throw HttpError(HttpErrorKind::Protocol,
                            request.method + " " + impl->url + ": invalid redirect location '" + *location + "'");
        }
        next.remove_fragment();
        // Comes before the next hop so that a small answer's connection is already back in the
        // pool and can carry the follow-up request to the same origin.
        co_await discard_body(*impl);
        std::string next_url(next.buffer());
        const int status = impl->status;
        // 303 turns everything but HEAD into GET, while 301 and 302 do so for POST alone; a PUT
        // stays a PUT. 307 and 308 repeat the method and body unchanged. The headers erased below
        // described the body that is dropped.
        if (status == 303 ? hop.method != "HEAD" : ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.clear();
            hop.headers.erase("Content-Type");
            hop.headers.erase("Content-Length");
            hop.headers.erase("Transfer-Encoding");
        }
        // Must run while hop.url still holds the address just used, so that each hop is compared
        // with the one before it.
        if (!same_origin(hop.url, next_url)) {
            // Credentials given for one origin never travel to another; the
            // jar supplies whatever cookies the new origin should get.
            hop.headers.erase("Authorization");
            hop.headers.erase("Cookie");
        }
        hop.url = std::move(next_url);
    }
}

asio::awaitable<HttpResponse> HttpClient::request(HttpRequest request)
{
    // Read before `request` is moved into stream(). A cap given with the request takes precedence
    // over the client's option.
    const std::size_t cap = request.max_body_bytes.value_or(impl_->options.max_body_bytes);
    HttpStream s = co_await stream(std::move(request));
    HttpResponse response;
    response.body = co_await s.read_all(cap);
    response.status = s.status();
    response.reason = s.reason();
    response.headers = s.headers();
    response.url = s.url();
    co_return response;
}

// Throws for any status outside 200 to 299, so a redirect that was not followed is an error here
// too. A 404 with reason "Not Found" gives the text "Client error '404 Not Found'" followed by the
// final URL.
void HttpResponse::raise_for_status() const
{
    if (status >= 200 && status < 300)
        return;
    std::string kind = status < 200   ? "Informational response"
                       : status < 400 ? "Redirect response"
                       : status < 500 ? "Client error"
                                      : "Server error";
    throw HttpStatusError(status, kind + " '" + std::to_string(status) + " " + reason + "' for url '" + url + "'");
}

} // namespace quorv_ai_agent_vyn::common
