/*
 * Turns URL text into a connected plain or TLS stream, and socket errors into HttpError texts.
 * parse_url yields the Url that open_stream works from, and a TLS URL also needs a context such as
 * make_tls_context builds. open_stream measures connect and handshake against one deadline taken
 * at entry, then switches the TCP layer's timer off, so time limits for later reads and writes are
 * the caller's to set. throw_io_error sorts the failures of that later I/O by error code and
 * phase, and lets a cancellation through as a plain system_error.
 */
#include "quorv_ai_agent_vyn/common/net/net_stream.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quorv_ai_agent_vyn::common::net {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Expects the host without IPv6 brackets, as Url::host keeps it. open_stream uses the answer
// twice: to skip name resolution and to choose the kind of certificate check.
bool is_ip_literal(const std::string& host)
{
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Clamped at zero, so a deadline already passed gives a timer that expires at once. The cast drops
// fractions: 0.9 ms left counts as 0.
std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

[[noreturn]] void throw_timeout(HttpPhase phase, std::chrono::milliseconds limit, std::string_view what,
                                std::string_view peer)
{
    std::string text = std::string(what) + ": ";
    switch (phase) {
    case HttpPhase::Connect: text += "connect to " + std::string(peer); break;
    case HttpPhase::Write: text += "write of the request to " + std::string(peer); break;
    case HttpPhase::ReadHeaders: text += "read of the response headers from " + std::string(peer); break;
    case HttpPhase::ReadBody: text += "read of the response body from " + std::string(peer); break;
    case HttpPhase::PoolAcquire: text += "wait for a pooled connection to " + std::string(peer); break;
    case HttpPhase::Close: text += "closing handshake with " + std::string(peer); break;
    }
    text += " timed out after " + ms_text(limit);
    if (phase == HttpPhase::ReadBody)
        text += " without data";
    throw HttpTimeoutError(phase, limit, text);
}

std::string tls_failure_text(const beast::error_code& ec, NetStream::TlsStream* tls)
{
    if (tls) {
        // The verify result is asked first because it names the reason (expired, unknown issuer,
        // wrong host), where the handshake error says only that verification failed. It is read
        // from the live SSL object, so the stream must still exist here.
        long verify = SSL_get_verify_result(tls->native_handle());
        if (verify != X509_V_OK)
            return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    std::string text = ec.message();
    // Only values of the SSL category are packed OpenSSL codes that ERR_error_string_n can take
    // apart; others keep their own message. The call cuts the text to the buffer and ends it with
    // a null.
    if (ec.category() == asio::error::get_ssl_category()) {
        char buf[256];
        ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
        text = buf;
    }
    return text;
}

} // namespace

std::string Url::origin() const { return scheme + "://" + authority(); }

std::string Url::authority() const
{
    // The stored host has neither port nor brackets, so a colon in it marks an IPv6 address: "::1"
    // with port 8080 becomes "[::1]:8080".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

std::string Url::host_header() const
{
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return default_port ? h : h + ":" + std::to_string(port);
}

std::string Url::text() const
{
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return scheme + "://" + (default_port ? h : h + ":" + std::to_string(port)) + target;
}

Url parse_url(std::string_view text, bool websocket)
{
    auto parsed = boost::urls::parse_uri_reference(text);
    // The grammar used also accepts relative references such as "/a/b", so a missing scheme has to
    // be refused separately.
    if (!parsed || !parsed->has_scheme())
        throw HttpError(HttpErrorKind::InvalidUrl, "invalid URL '" + std::string(text) + "': not an absolute URL");
    Url url;
    url.scheme = lower(parsed->scheme());
    std::uint16_t default_port = 0;
    if (url.scheme == (websocket ? "ws" : "http")) {
        default_port = 80;
    } else if (url.scheme == (websocket ? "wss" : "https")) {
        default_port = 443;
        url.tls = true;
    } else {
        throw HttpError(HttpErrorKind::InvalidUrl,
                        "invalid URL '" + std::string(text) + "': unsupported scheme '" + url.scheme + "'");
    }
    // A name is taken percent-decoded. An IPv6 address is taken as written, and brackets around it
    // are stripped, because the Url methods add their own.
    std::string host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->encoded_host_address())
                                                                            : std::string(parsed->host());
    if (parsed->host_type() == boost::urls::host_type::ipv6 && host.size() >= 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        throw HttpError(HttpErrorKind::InvalidUrl, "invalid URL '" + std::string(text) + "': no host");
    url.host = lower(host);
    url.port = default_port;
    if (parsed->has_port()) {
        auto port = parsed->port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            throw HttpError(HttpErrorKind::InvalidUrl,
                            "invalid URL '" + std::string(text) + "': bad port '" + std::string(port) + "'");
        url.port = static_cast<std::uint16_t>(value);
        url.default_port = url.port == default_port;
    }
    url.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    url.target = url.path;
    if (parsed->has_query())
        url.target += "?" + std::string(parsed->encoded_query());
    return url;
}

// Settles which issuers are trusted, not which host is expected: open_stream sets the expected
// name or address on each connection.
std::shared_ptr<asio::ssl::context> make_tls_context(const TlsOptions& options)
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
    // With verify_peer a client handshake fails when the server's certificate chain does not
    // verify.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    // The extra CAs are added beside the default paths and do not replace them. A file or PEM text
    // that cannot be loaded ends the call, so no context with only part of the requested CAs is
    // returned.
    try {
        if (!options.extra_ca_file.empty())
            ctx->load_verify_file(options.extra_ca_file);
        if (!options.extra_ca_pem.empty())
            ctx->add_certificate_authority(asio::buffer(options.extra_ca_pem));
    } catch (const boost::system::system_error& e) {
        throw HttpError(HttpErrorKind::Tls, "load extra CA certificates: " + std::string(e.what()));
    }
    return ctx;
}

// An empty sequence goes to the stream all the same, which completes it with
// no bytes moved, as it did the caller's own empty sequence. One buffer is
// passed as one, so that a socket's single-buffer calls stay as they were.
void NetStream::start_read(const Buffers<asio::mutable_buffer>& buffers, IoHandler handler)
{
    // With no buffer taken, items[0] is still a valid empty buffer, so indexing it is fine at
    // count 0.
    if (tls_)
        tls_->async_read_some(buffers.items[0], std::move(handler));
    else if (buffers.count <= 1)
        tcp_->async_read_some(buffers.items[0], std::move(handler));
    else
        tcp_->async_read_some(buffers, std::move(handler));
}

// May move fewer bytes than offered, and the caller must go on from the reported count. For
// buffers of 100, 50 and 20 bytes, one TLS call sends at most the first 100, while TCP is offered
// all three.
void NetStream::start_write(const Buffers<asio::const_buffer>& buffers, IoHandler handler)
{
    if (tls_)
        tls_->async_write_some(buffers.items[0], std::move(handler));
    else if (buffers.count <= 1)
        tcp_->async_write_some(buffers.items[0], std::move(handler));
    else
        tcp_->async_write_some(buffers, std::move(handler));
}

// Errors are dropped, so closing an already closed socket does no harm. Operations still pending
// on the socket complete with an error, which is how a close wakes a waiting reader.
void NetStream::close() noexcept
{
    beast::error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().socket().close(ec);
}

// stream_truncated is a TCP close without the TLS close_notify; end_of_stream and partial_message
// are the HTTP parser's words for a peer that stopped before or within a message.
bool is_peer_gone(const beast::error_code& ec) noexcept
{
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream ||
           ec == beast::http::error::partial_message || ec == asio::error::connection_aborted;
}

// The order of the tests matters. Single codes come before the category tests, since header_limit,
// body_limit, end_of_stream and partial_message belong to the same HTTP category that is later
// reported as Protocol.
void throw_io_error(const beast::error_code& ec, HttpPhase phase, std::chrono::milliseconds limit,
                    std::string_view what, std::string_view peer)
{
    namespace http = beast::http;
    // Kept out of HttpError so that a caller's handler for network failures does not swallow its
    // own cancellation.
    if (ec == asio::error::operation_aborted)
        throw boost::system::system_error(ec);
    if (ec == beast::error::timeout)
        throw_timeout(phase, limit, what, peer);
    std::string head = std::string(what) + ": ";
    if (ec == http::error::header_limit)
        throw HttpError(HttpErrorKind::TooLarge,
                        head + "response header block from " + std::string(peer) + " exceeds the size limit");
    if (ec == http::error::body_limit)
        throw HttpError(HttpErrorKind::TooLarge, head + "response body from " + std::string(peer) +
                                                     " exceeds the size limit");
    if (is_peer_gone(ec)) {
        if (phase == HttpPhase::ReadHeaders)
            throw HttpError(HttpErrorKind::EarlyEnd, head + "peer closed connection without sending a complete response (" +
                                                         std::string(peer) + ": " + ec.message() + ")");
        if (phase == HttpPhase::ReadBody)
            throw HttpError(HttpErrorKind::EarlyEnd, head + "peer closed connection without sending complete message body (" +
                                                         std::string(peer) + ": " + ec.message() + ")");
        throw HttpError(HttpErrorKind::EarlyEnd,
                        head + "peer closed connection during the " + std::string(phase_name(phase)) + " phase (" +
                            std::string(peer) + ": " + ec.message() + ")");
    }
    // bad_version serves only to get at the HTTP category; any parser error not handled above
    // lands here.
    if (ec.category() == http::make_error_code(http::error::bad_version).category())
        throw HttpError(HttpErrorKind::Protocol,
                        head + "invalid HTTP response from " + std::string(peer) + ": " + ec.message());
    if (ec.category() == asio::error::get_ssl_category())
        throw HttpError(HttpErrorKind::Tls, head + "TLS failure with " + std::string(peer) + ": " + ec.message());
    // What is left are mostly system errors. Outside the Connect phase they share the EarlyEnd
    // kind with a vanished peer.
    throw HttpError(phase == HttpPhase::Connect ? HttpErrorKind::Connect : HttpErrorKind::EarlyEnd,
                    head + std::string(phase_name(phase)) + " with " + std::string(peer) + " failed: " + ec.message());
}

// `url`, `resolve` and the text behind `what` are held by reference or view, and `tls` by pointer,
// so they must outlive the awaited call. `tls` may be null for a plain URL.
asio::awaitable<NetStream> open_stream(asio::any_io_executor ex, const Url& url, asio::ssl::context* tls,
                                       const HttpResolveHook& resolve, std::chrono::milliseconds limit,
                                       std::string_view what)
{
    // The steps share one budget: of a 10 s limit, 2 s spent resolving and 3 s connecting leave 5
    // s for the TLS handshake.
    const auto deadline = Clock::now() + limit;
    const std::string peer = url.authority();
    const std::string head = std::string(what) + ": ";

    std::vector<tcp::endpoint> endpoints;
    if (resolve) {
        auto addresses = co_await resolve(url.host, url.port);
        for (const auto& a : addresses)
            endpoints.emplace_back(a, url.port);
        if (endpoints.empty())
            throw HttpError(HttpErrorKind::Resolve, head + "no address to connect to for " + url.host);
    } else if (is_ip_literal(url.host)) {
        endpoints.emplace_back(asio::ip::make_address(url.host), url.port);
    } else {
        tcp::resolver resolver(ex);
        asio::steady_timer timer(ex, remaining(deadline));
        bool fired = false;
        // The handler touches `fired` and `resolver` only when the timer
        // expired, which can only happen while this frame waits below.
        timer.async_wait([&](const beast::error_code& e) {
            if (!e) {
                fired = true;
                resolver.cancel();
            }
        });
        auto [ec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                             asio::as_tuple(asio::use_awaitable));
        timer.cancel();
        // Must come before the test for operation_aborted: the timer's cancel() ends the resolve
        // with that same code, and only `fired` tells a time-out from a cancelled caller.
        if (fired)
            throw_timeout(HttpPhase::Connect, limit, what, peer);
        if (ec == asio::error::operation_aborted)
            throw boost::system::system_error(ec);
        if (ec)
            throw HttpError(HttpErrorKind::Resolve, head + "cannot resolve host " + url.host + ": " + ec.message());
        for (const auto& r : results)
            endpoints.push_back(r.endpoint());
    }

    beast::tcp_stream stream(ex);
    // One expiry covers the attempts on all endpoints together, so a first address that never
    // answers can use up the time of those after it.
    stream.expires_after(remaining(deadline));
    auto [cec, connected] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)connected;
    if (cec == beast::error::timeout)
        throw_timeout(HttpPhase::Connect, limit, what, peer);
    if (cec == asio::error::operation_aborted)
        throw boost::system::system_error(cec);
    if (cec == asio::error::connection_refused)
        throw HttpError(HttpErrorKind::Connect, head + "connection refused by " + peer);
    if (cec)
        throw HttpError(HttpErrorKind::Connect, head + "connect to " + peer + " failed: " + cec.message());
    // Sends small writes at once instead of holding them back until earlier data is acknowledged.
    stream.socket().set_option(tcp::no_delay(true));

    if (!url.tls) {
        // The expiry set for the connect stays in force on the stream and would fail a later read
        // or write if it were not lifted.
        stream.expires_never();
        co_return NetStream(std::move(stream));
    }
    if (!tls)
        throw HttpError(HttpErrorKind::Tls, head + "no TLS context");
    auto secure = std::make_unique<NetStream::TlsStream>(std::move(stream), *tls);
    SSL* ssl = secure->native_handle();
    // SNI carries DNS names only, so an address literal is matched against the certificate's IP
    // entries and sends no server name. Either way the expectation has to be set before the
    // handshake, which does the checking.
    if (is_ip_literal(url.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, url.host.c_str());
        SSL_set1_host(ssl, url.host.c_str());
    }
    // Sets the limit anew with what the deadline still allows, for the handshake's own reads and
    // writes.
    beast::get_lowest_layer(*secure).expires_after(remaining(deadline));
    auto [hec] = co_await secure->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec == beast::error::timeout)
        throw_timeout(HttpPhase::Connect, limit, what, peer);
    if (hec == asio::error::operation_aborted)
        throw boost::system::system_error(hec);
    if (hec)
        throw HttpError(HttpErrorKind::Tls,
                        head + "TLS handshake with " + peer + " failed: " + tls_failure_text(hec, secure.get()));
    beast::get_lowest_layer(*secure).expires_never();
    co_return NetStream(std::move(secure));
}

} // namespace quorv_ai_agent_vyn::common::net
