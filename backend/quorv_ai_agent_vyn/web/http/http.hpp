// Requests and responses as route handlers see them, free of the HTTP
// library: the server converts from and to the wire.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::json {
class object;
class value;
} // namespace boost::json

namespace quorv_ai_agent_vyn::common {
class UniqueFd;
class WorkerPool;
} // namespace quorv_ai_agent_vyn::common

namespace quorv_ai_agent_vyn::web {

namespace asio = boost::asio;

enum class Method { Get, Head, Post, Put, Delete, Options, Patch, Other };

/// "GET", "HEAD", ... ("" for Other).
std::string_view method_name(Method method) noexcept;
/// The method named exactly `name` (upper case), Other for anything else.
Method parse_method(std::string_view name) noexcept;

using Header = std::pair<std::string, std::string>;
/// Header fields in the order they are sent or were received; names keep
/// their spelling and compare without regard to case.
using Headers = std::vector<Header>;

/// Value of the first field named `name` (any case), if there is one.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) noexcept;

/// One request, owned by the connection that read it; valid until the
/// handler's response (its stream included) is finished.
struct Request {
    Method method = Method::Get;
    std::string method_text;
    /// The request target exactly as received ("/a%20b?x=1").
    std::string target;
    /// The target's path, percent-decoded.
    std::string path;
    /// The target's query, still encoded, without "?".
    std::string raw_query;
    /// 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version = 11;
    Headers headers;
    std::string body;
    /// Values of the route pattern's parameters ("{name}" and "{name:path}").
    std::vector<std::pair<std::string, std::string>> path_params;
    /// The event loop that runs every handler.
    asio::any_io_executor loop;
    /// The worker threads for blocking work (common::run_on_pool, which
    /// carries the call's context along); a handler never blocks the loop.
    common::WorkerPool* workers = nullptr;

    std::optional<std::string_view> header(std::string_view name) const noexcept
    {
        return find_header(headers, name);
    }
    /// First value of query parameter `name`, decoded as a form field
    /// ("+" is a blank); nullopt when absent.
    std::optional<std::string> query(std::string_view name) const;
    /// Value of path parameter `name`; empty when the route has none.
    std::string_view path_param(std::string_view name) const noexcept;
    /// Value of the first cookie named exactly `name` among the Cookie
    /// fields ("a=1; b=2"), its surrounding blanks and one pair of double
    /// quotes removed; nullopt when no such cookie was sent.
    std::optional<std::string> cookie(std::string_view name) const;
};

/// The body sink of a streamed response. Every write goes out at once, never
/// held back for a later one, so a client sees each piece (each server-sent
/// event) as it is written; a large piece may still be on its way when its
/// write completes, and the body's end waits for all of it. A write to a
/// client that has gone throws boost::system::system_error; the producer is
/// also cancelled then.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    virtual asio::awaitable<void> write(std::string_view data) = 0;
    /// Writes `data` as write() does, but may take its bytes instead of
    /// copying them: `data` is left valid with unspecified contents.
    virtual asio::awaitable<void> write_taking(std::string& data) { return write(data); }
};

/// Produces a streamed body on the event loop. It runs after the response
/// head has been sent (for a body the server may compress, the head goes out
/// with the first piece, which shows whether compressing shrinks it), and is
/// cancelled (its pending operation completes with
/// operation_aborted) when the client disconnects or the server's graceful
/// shutdown time is up.
using StreamBody = std::function<asio::awaitable<void>(StreamWriter&)>;

/// What a handler answers: status, headers and one of a whole body, a
/// streamed body or a file.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    StreamBody stream;
    /// A file served with Content-Length, ETag, Last-Modified, conditional
    /// requests (If-None-Match → 304) and single byte ranges (206, 416).
    std::optional<std::filesystem::path> file;
    /// With `file`: the file already opened (a workspace file opened beneath
    /// its root), served instead of opening `file` by its name.
    std::shared_ptr<const common::UniqueFd> file_descriptor;
    /// A file answer whose handler keeps its own entity tag: the file answer
    /// sends this one (none when it is empty) instead of its digest, and
    /// leaves If-None-Match to the handler, which answers its 304 itself.
    /// Unset: the file answer's own tag and conditional answers.
    std::optional<std::string> file_etag;

    /// `body` with `media_type`; a "text/" type without a charset gains
    /// "; charset=utf-8".
    static Response text(std::string body, int status = 200, std::string_view media_type = "text/plain");
    /// Compact JSON (separators "," and ":"), non-ASCII written as itself.
    static Response json(const boost::json::value& value, int status = 200);
    /// {"error": message} with `status`.
    static Response json_error(std::string_view message, int status);
    /// A server-sent event stream: text/event-stream, never cached, never
    /// compressed, each write flushed.
    static Response event_stream(StreamBody producer);
    /// Any other streamed body.
    static Response streamed(StreamBody producer, std::string_view media_type);
    static Response send_file(std::filesystem::path path, std::string_view media_type);
    /// The file answer of an open descriptor; `path` names it in logs.
    static Response send_file(common::UniqueFd fd, std::filesystem::path path, std::string_view media_type);
    /// send_file with the handler's own entity tag (see file_etag).
    static Response send_file(std::filesystem::path path, std::string_view media_type, std::string etag);
    static Response redirect(std::string location, int status = 307);
    static Response empty(int status);

    /// Appends a field (an existing one of the same name stays).
    Response& add_header(std::string name, std::string value);
};

/// How json_body treats NaN and the infinities.
enum class NonFinite {
    /// As NaN, Infinity, -Infinity.
    Write,
    /// Throws common::JsonEncodeError (for readers that refuse them).
    Refuse,
};

/// The text of every JSON body the server sends (answers, events): compact
/// (separators "," and ":"), non-ASCII written as itself, floats in their
/// shortest round-trip text (common::py_float_repr: 2.0, 0.1, 1e+16).
std::string json_body(const boost::json::value& value, NonFinite non_finite = NonFinite::Write);
/// The same text appended to `out`, for answers written piece by piece.
void append_json_body(std::string& out, const boost::json::value& value);
void append_json_body(std::string& out, const boost::json::object& object);

/// How percent_decode treats "+".
enum class PlusSign { Literal, Blank };

/// Replaces each "%XX" (two hex digits) by its byte; a "%" without two hex
/// digits after it stays. With PlusSign::Blank (form fields) "+" is a blank.
std::string percent_decode(std::string_view s, PlusSign plus = PlusSign::Literal);

/// Media type with "; charset=utf-8" appended when it is a "text/" type
/// without a charset parameter.
std::string with_charset(std::string_view media_type);

/// Thrown by a handler to answer `status` with `detail` as plain text (the
/// routing layer's own answers use it too).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, std::string detail);
    int status() const noexcept { return status_; }

private:
    int status_;
};

/// Standard reason phrase of `status` ("Not Found"); "" when unknown.
std::string_view reason_phrase(int status) noexcept;

} // namespace quorv_ai_agent_vyn::web
