// The errors of the outgoing HTTP and WebSocket clients, and the header list
// both clients take.
//
// Every failure of a client is an HttpError (or a subclass) whose kind says
// what failed and whose text names the operation, the peer and the cause, so
// a caller that only has the text (a log line, a wrapped error) can still
// tell a refused connection from a stream cut short.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorv_ai_agent_vyn::common {

/// Header fields in the order given; names compare without regard to case.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    /// Appends a field (a name may occur several times).
    void add(std::string name, std::string value);
    /// Replaces every field of `name` with one field.
    void set(std::string_view name, std::string value);
    /// Removes every field of `name`; the number removed.
    std::size_t erase(std::string_view name);
    /// The first value of `name`.
    std::optional<std::string> get(std::string_view name) const;
    /// Every value of `name`, in order.
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Field>& fields() const noexcept { return fields_; }
    bool empty() const noexcept { return fields_.empty(); }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

/// What failed.
enum class HttpErrorKind {
    InvalidUrl,    // the address cannot be used (scheme, host, port)
    Resolve,       // the host name has no address
    Connect,       // refused, unreachable, reset while connecting
    Tls,           // handshake, certificate or host-name verification
    Timeout,       // a phase ran over its limit (see HttpTimeoutError::phase)
    EarlyEnd,      // the peer closed before the response or its body was complete
    Protocol,      // the peer's bytes are not valid HTTP (or not valid gzip)
    TooLarge,      // a header block or body over its limit
    RedirectLoop,  // more redirects than allowed
    Status,        // an answer whose status the caller refused (raise_for_status)
    CookieConflict,// one cookie name held for several domains or paths
    Closed,        // the client was closed
    UpgradeRefused,// a WebSocket upgrade answered with another status than 101
    WebSocketClosed,// a WebSocket connection ended (see WsClosedError)
};

/// The phase a time limit belongs to.
enum class HttpPhase {
    Connect,      // name resolution, TCP connect and TLS handshake
    Write,        // sending the request
    ReadHeaders,  // waiting for the status line and header block
    ReadBody,     // waiting for the next bytes of the body (idle limit)
    PoolAcquire,  // waiting for a free connection of the pool
    Close,        // a closing handshake (WebSocket)
};

std::string_view phase_name(HttpPhase phase) noexcept;

class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    HttpErrorKind kind() const noexcept { return kind_; }

private:
    HttpErrorKind kind_;
};

class HttpTimeoutError : public HttpError {
public:
    HttpTimeoutError(HttpPhase phase, std::chrono::milliseconds limit, const std::string& what)
        : HttpError(HttpErrorKind::Timeout, what), phase_(phase), limit_(limit)
    {
    }
    HttpPhase phase() const noexcept { return phase_; }
    std::chrono::milliseconds limit() const noexcept { return limit_; }

private:
    HttpPhase phase_;
    std::chrono::milliseconds limit_;
};

/// A final answer the caller refused (HttpResponse::raise_for_status): the
/// text holds the status code and its reason phrase ("502 Bad Gateway").
class HttpStatusError : public HttpError {
public:
    HttpStatusError(int status, const std::string& what) : HttpError(HttpErrorKind::Status, what), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

/// A cookie looked up by name alone while the jar holds it for several
/// domains or paths: "Multiple cookies exist with name=<name>".
class CookieConflictError : public HttpError {
public:
    explicit CookieConflictError(std::string_view name);
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

} // namespace quorv_ai_agent_vyn::common
