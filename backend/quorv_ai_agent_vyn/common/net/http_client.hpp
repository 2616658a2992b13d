// The outgoing HTTP/1.1 client (http:// and https://) every subsystem that
// talks to a remote service uses.
//
// - Connections are kept alive and pooled per origin (scheme, host, port),
//   at most `max_connections_per_origin` at once; a request waits for a free
//   one at most the pool time limit.
// - TLS verifies the server's certificate against the system trust store
//   (plus an optional extra CA) and the host name (SNI is sent).
// - Redirects are followed up to a limit; the Authorization header is dropped
//   when a redirect leaves the origin, 303 (and 301/302 after a POST) turns
//   into a GET without body.
// - Every phase has its own time limit (connect, write, read of the header
//   block, pool); a body read waits at most the read limit for each next
//   bytes, however long the whole body takes.
// - gzip, deflate and br bodies are decoded (gzip and deflate are asked
//   for); a body in any other content coding fails its first read with
//   HttpError Protocol, never passing the coded bytes on as the resource.
//   The header block and whole bodies have size limits; cookies set by
//   responses go into the client's jar and matching ones go out with every
//   request (unless the client keeps none).
// - A request may name the addresses its connection must go to
//   (HttpRequest::connect_to): a caller that vetted a host's addresses
//   connects to exactly those, with no second resolution in between.
// - Failures are HttpError (http_errors.hpp), whose kind and text say what
//   failed. Cancelling the caller's coroutine cancels the request
//   (operation_aborted passes through) and closes its connection.
//
// Thread-safety: loop-only. A client, its jar and its streams are used from
// the thread that runs the executor given at construction; any number of
// requests may run concurrently there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quorv_ai_agent_vyn/common/net/cookie_jar.hpp"
#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"

namespace quorv_ai_agent_vyn::common {

struct HttpTimeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds write{30000};
    std::chrono::milliseconds read{30000};
    std::chrono::milliseconds pool{30000};

    /// The same limit for every phase.
    static HttpTimeouts all(std::chrono::milliseconds limit) { return {limit, limit, limit, limit}; }
};

/// Trust and name checks of TLS connections (both clients).
struct TlsOptions {
    /// Extra trusted CA certificates, as a PEM file and/or PEM text, on top
    /// of the system trust store.
    std::string extra_ca_file;
    std::string extra_ca_pem;
};

/// Chooses the addresses a host name connects to, instead of the system
/// resolver (for a caller that vets addresses before any connection). It is
/// called for every new connection, redirects included; an exception it
/// throws fails the request as it is.
using HttpResolveHook =
    std::function<boost::asio::awaitable<std::vector<boost::asio::ip::address>>(const std::string& host,
                                                                                std::uint16_t port)>;

struct HttpClientOptions {
    HttpTimeouts timeouts;
    TlsOptions tls;
    std::size_t max_connections_per_origin = 32;
    /// Idle connections kept per origin, and how long.
    std::size_t max_idle_per_origin = 8;
    std::chrono::milliseconds idle_expiry{15000};
    std::size_t max_redirects = 20;
    std::size_t max_header_bytes = 64 * 1024;
    /// Whole-body requests (request()) fail beyond this many decoded bytes.
    std::size_t max_body_bytes = 128 * 1024 * 1024;
    std::string user_agent = "plimo/" PLIMO_VERSION;
    HttpResolveHook resolve;
    /// False: Set-Cookie answers are not stored and no Cookie goes out from
    /// the jar (for a client shared by callers that must not see each
    /// other's cookies).
    bool keep_cookies = true;
};

enum class Redirects { Follow, DoNotFollow };

struct HttpRequest {
    std::string method = "GET";
    /// Absolute http:// or https:// URL; a fragment is ignored.
    std::string url;
    /// Query parameters appended to the URL's own query, percent-encoded.
    std::vector<std::pair<std::string, std::string>> query;
    HttpHeaders headers;
    std::string body;
    /// Replaces the client's limits for this request only.
    std::optional<HttpTimeouts> timeouts;
    std::optional<std::size_t> max_body_bytes;
    Redirects redirects = Redirects::Follow;
    /// When not empty, the only addresses this request may connect to (the
    /// URL's port): a new connection tries exactly these, in order, with no
    /// resolution and no resolve hook; an idle pooled connection is reused
    /// only when its peer is one of them. The URL's host still gives the
    /// Host header, SNI and the certificate's name. Only with
    /// Redirects::DoNotFollow (a caller that vets each hop itself);
    /// HttpError InvalidUrl otherwise.
    std::vector<boost::asio::ip::address> connect_to;
};

struct HttpResponse {
    int status = 0;
    std::string reason;
    HttpHeaders headers;
    /// Decoded body.
    std::string body;
    /// The URL that gave this answer (after redirects).
    std::string url;

    /// Throws HttpStatusError ("Server error '502 Bad Gateway' for url
    /// '...'") unless the status is 2xx.
    void raise_for_status() const;
};

/// An application/x-www-form-urlencoded body of `fields`, in their order;
/// everything but the unreserved characters is percent-encoded.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields);

class HttpClient;

/// A response whose body is read piece by piece (HttpClient::stream).
/// Memory stays flat: one read buffer and one decoding buffer, whatever the
/// body's size. Destroying or closing a stream before its end closes its
/// connection; a stream read to its end gives the connection back to the
/// pool. Loop-only, like its client; one read at a time.
class HttpStream {
public:
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();

    int status() const noexcept;
    const std::string& reason() const noexcept;
    const HttpHeaders& headers() const noexcept;
    const std::string& url() const noexcept;

    /// The next decoded bytes of the body, valid until the next call; an
    /// empty view at the end of the body (and from then on). Each wait for
    /// bytes is limited by the read time limit (HttpTimeoutError, phase
    /// ReadBody). A body the peer cut short is an HttpError of kind EarlyEnd
    /// whose text says "peer closed connection" (and "incomplete chunked
    /// read" inside a chunk).
    boost::asio::awaitable<std::string_view> read();
    /// The rest of the body; HttpError TooLarge beyond `max_bytes`.
    boost::asio::awaitable<std::string> read_all(std::size_t max_bytes);
    /// Drops the connection (if the body was not read to its end).
    void close() noexcept;

    struct Impl;

private:
    // Only the client opens a stream, over a connection of its own.
    friend class HttpClient;
    explicit HttpStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class HttpClient {
public:
    /// Sockets and timers run on `executor`. Performs no network traffic.
    explicit HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options = {});
    /// Closes idle connections; open streams keep theirs until they end.
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// One request with its whole (decoded) body, after redirects.
    boost::asio::awaitable<HttpResponse> request(HttpRequest request);
    /// One request whose body is read through the returned stream, after
    /// redirects (the bodies of redirect answers are drained and dropped).
    boost::asio::awaitable<HttpStream> stream(HttpRequest request);

    CookieJar& cookies() noexcept;
    const HttpClientOptions& options() const noexcept;
    /// Idle connections currently pooled (all origins).
    std::size_t idle_connections() const noexcept;

    /// Closes every idle connection; later requests fail with HttpError
    /// kind Closed. Streams already open keep working to their end.
    void close() noexcept;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace quorv_ai_agent_vyn::common
