// A DevTools-protocol client for one Chromium started with
// --remote-debugging-pipe: the browser reads commands on its descriptor 3 and
// writes replies and events on its descriptor 4, each message one JSON text
// ended by a NUL byte. No port is opened, so no other local process can
// attach to the browser.
//
// Loop-only: a Connection and its Sessions are used from the thread of the
// executor they were made on. Events are handed to their session's handlers
// synchronously, in the order the browser sent them, on that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::mcp_os::cdp {

/// A command answered with an error, or a connection that ended. The text
/// carries the method and the browser's message ("Page.navigate: Cannot
/// navigate to invalid URL"), or why the pipe ended.
class CdpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Handed the event's parameters, which it may take apart (move a large text
/// out instead of copying it); the next handler of the same event sees what
/// is left.
using EventHandler = std::function<void(boost::json::object& params)>;

struct LaunchOptions {
    /// The program and its arguments; --remote-debugging-pipe is the
    /// caller's to add.
    std::vector<std::string> argv;
    common::Environment env;
    std::optional<std::filesystem::path> cwd;
    /// A message longer than this (without its end in sight) ends the
    /// connection.
    std::size_t max_message_bytes = std::size_t{256} << 20;
    /// The newest bytes of the program's stderr kept for failure texts.
    std::size_t stderr_tail_bytes = 16384;
    /// Deadline of a command that names none.
    std::chrono::steady_clock::duration command_timeout = std::chrono::seconds(30);
};

/// The pipe's bytes as messages: texts ended by a NUL byte, none longer
/// than a limit.
class MessageFramer {
public:
    explicit MessageFramer(std::size_t max_message_bytes) : max_(max_message_bytes) {}

    /// Adds bytes read from the pipe and hands every message they complete
    /// to `on_message`, in order, until it returns false. Returns false when
    /// the message still unfinished has outgrown the limit.
    bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_message);
    /// Bytes of the unfinished message.
    [[nodiscard]] std::size_t buffered() const noexcept { return inbox_.size(); }

private:
    std::size_t max_;
    std::string inbox_;
    // How far the inbox has been searched for a NUL.
    std::size_t searched_ = 0;
};

/// One message from the browser, taken apart: a reply to a command (`id`
/// with its `result` or `error` text), an event (`method`, `session_id`,
/// `params`), one to pass over (neither), or text that is no JSON object.
struct Message {
    enum class Kind { Reply, Event, Other, Malformed };
    Kind kind = Kind::Other;
    /// A reply's id; none when it is no integer (a reply nobody waits for).
    std::optional<std::int64_t> id;
    /// A reply's error text; empty for a result.
    std::string error;
    boost::json::value result;
    std::string method;
    std::string session_id;
    boost::json::object params;
};
/// Parses one message once; large texts inside are moved into the result,
/// not copied.
[[nodiscard]] Message read_message(std::string_view text);

class Connection;

/// One flat session (the browser itself when its id is empty): commands sent
/// on it carry its id, and the events the browser sends for it reach its
/// handlers. Lives while anyone holds it; the connection keeps only a weak
/// reference.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::weak_ptr<Connection> connection, std::string id);

    [[nodiscard]] const std::string& id() const noexcept { return id_; }

    /// As Connection::send, on this session. Throws CdpError once the
    /// connection is gone.
    boost::asio::awaitable<boost::json::value>
    send(std::string_view method, boost::json::object params = {},
         std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

    /// Adds a handler for `method` ("Page.lifecycleEvent"). Handlers of one
    /// event run in the order they were added.
    void on(std::string method, EventHandler handler);
    /// Handler for every event of this session, after the named ones.
    void on_any(std::function<void(std::string_view method, boost::json::object& params)> handler);
    /// Drops every handler (a session whose owner has gone).
    void clear_handlers();

    /// Called by the connection for each event of this session.
    void dispatch(std::string_view method, boost::json::object& params);

private:
    std::weak_ptr<Connection> connection_;
    std::string id_;
    std::map<std::string, std::vector<EventHandler>, std::less<>> handlers_;
    std::vector<std::function<void(std::string_view, boost::json::object&)>> any_;
};

/// The pipe to one browser process and the process itself. Owned by shared
/// pointer: its reading coroutine holds a reference until the pipe ends, so
/// end it with `shutdown()`.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    /// Starts the program with the pipe on descriptors 3 and 4, stdout to
    /// /dev/null and stderr into a bounded tail, and starts reading. Throws
    /// common::SpawnError when the program cannot start.
    static std::shared_ptr<Connection> launch(const boost::asio::any_io_executor& executor, LaunchOptions options);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Sends one command and returns its `result`. Throws CdpError for an
    /// error reply or a connection that ends first, common::TimeoutError when
    /// the deadline (`timeout`, else the connection's) passes first; a reply
    /// that comes later is dropped by its id. Cancellation passes through and
    /// also drops the reply.
    boost::asio::awaitable<boost::json::value>
    send(std::string_view method, boost::json::object params = {}, std::string_view session_id = {},
         std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

    /// The session object for `id` (the browser's own for ""), made on first
    /// use; events for a session nobody holds are dropped.
    std::shared_ptr<Session> session(const std::string& id);

    /// Called once when the pipe ends, whatever the cause, with the reason
    /// text; not called for a connection that `shutdown` ends.
    void set_on_close(std::function<void(const std::string& reason)> on_close) { on_close_ = std::move(on_close); }

    [[nodiscard]] bool closed() const noexcept { return closed_; }
    /// Why the pipe ended: "DevTools pipe closed", a message over the limit,
    /// a malformed message; the program's stderr_reason_line joins it when
    /// the program ended before that.
    [[nodiscard]] const std::string& close_reason() const noexcept { return close_reason_; }
    /// The last non-empty line the program wrote to stderr.
    [[nodiscard]] std::string last_stderr_line() const;
    /// The stderr line that says why the program ended: its last FATAL
    /// line, else its last ERROR line, else its last line.
    [[nodiscard]] std::string stderr_reason_line() const;
    [[nodiscard]] boost::asio::any_io_executor executor() const;
    /// The process id, which also names the process group.
    [[nodiscard]] int pid() const noexcept;
    [[nodiscard]] bool exited() const noexcept;
    /// Commands sent so far, by method.
    [[nodiscard]] const std::map<std::string, std::size_t, std::less<>>& sent_by_method() const noexcept
    {
        return sent_by_method_;
    }
    /// Commands waiting for their replies.
    [[nodiscard]] std::size_t pending() const noexcept { return pending_.size(); }

    /// Ends the browser: Browser.close, up to `grace` for the program to
    /// exit, then SIGKILL to its process group; returns once the program has
    /// been reaped. Pending commands fail. Never throws (cancellation aside).
    boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace);

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    // The connection's own state builds it (the constructor is private) and
    // hands it every message the pipe reads.
    friend struct Impl;

    void on_message(std::string_view text);
    void fail_all(std::string reason);

    std::unique_ptr<Impl> impl_;
    std::map<std::string, std::weak_ptr<Session>, std::less<>> sessions_;
    std::map<std::string, std::size_t, std::less<>> sent_by_method_;
    struct Pending;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
    std::int64_t next_id_ = 1;
    bool closed_ = false;
    bool shutting_down_ = false;
    std::string close_reason_;
    std::function<void(const std::string&)> on_close_;
};

} // namespace quorv_ai_agent_vyn::mcp_os::cdp
