/*
 * Runs one browser process and exchanges NUL-terminated JSON messages with it over two pipes.
 * Connection::launch starts the child and three coroutines: one reads messages, one collects
 * stderr, one waits for the exit; a fourth runs only while commands are queued for writing. A
 * command's id links its send to an entry in pending_, which the matching reply completes, while
 * events go by session id to the handlers of a live Session. All ways the connection can end meet
 * in fail_all, which lets the first reason stand and wakes each waiting command. The state has no
 * locks, so everything must run on the executor's one thread.
 */
#include "quorv_ai_agent_vyn/mcp_os/browser/cdp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/system/async_process.hpp"
#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"

namespace quorv_ai_agent_vyn::mcp_os::cdp {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::posix::stream_descriptor;

namespace {

// Awaiting with this token yields the error code and byte count as a tuple instead of throwing, so
// the loops below treat the end of a pipe as an ordinary result.
constexpr auto cdp_tuple = asio::as_tuple(asio::use_awaitable);

auto& cdp_log()
{
    static auto logger = common::get_logger("quorv_ai_agent_vyn.mcp_os.browser.cdp");
    return logger;
}

// A pipe whose ends are close-on-exec; the child's end is handed over by
// number through SpawnOptions::extra_fds.
std::array<common::UniqueFd, 2> cloexec_pipe()
{
    // Index 0 is the read end and index 1 the write end, an order that launch relies on. O_CLOEXEC
    // is set in the same call that makes the pipe, so no program started in between can inherit an
    // end and hold the pipe open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw common::SpawnError(std::string("spawn: pipe: ") + std::strerror(errno),
                                 std::error_code(errno, std::generic_category()));
    return {common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

// Trims trailing white space first, so the text after the last remaining newline is never blank:
// "a\nb \r\n" becomes "a\nb" and gives "b". Empty or all-blank text gives an empty string.
std::string last_line_of(std::string_view text)
{
    while (!text.empty()) {
        std::size_t end = text.find_last_not_of("\r\n \t");
        if (end == std::string_view::npos)
            return {};
        text = text.substr(0, end + 1);
        std::size_t start = text.find_last_of('\n');
        std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
        if (!line.empty())
            return std::string(line);
    }
    return {};
}

// The line of a program's stderr that says why it ended: Chromium's last
// FATAL line, else its last ERROR line (what follows a fatal error is its
// aftermath: helpers that lost their parent), else the last line.
std::string reason_line_of(std::string_view text)
{
    // Both are views into `text` and are copied only on return; a later match replaces an earlier
    // one, which leaves the last line of each level.
    std::string_view error;
    std::string_view fatal;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // Chromium's lines begin "[pid:tid:time:LEVEL:file(line)] ".
        if (const std::size_t close = line.find("] "); !line.empty() && line.front() == '[' && close != std::string_view::npos) {
            // The level is looked for only before the first "] ", so a message that merely
            // mentions ":ERROR:" in its body does not count as an error line.
            const std::string_view head = line.substr(0, close);
            if (head.find(":FATAL:") != std::string_view::npos)
                fatal = line;
            else if (head.find(":ERROR:") != std::string_view::npos)
                error = line;
        }
        start = end + 1;
    }
    if (!fatal.empty())
        return std::string(fatal);
    if (!error.empty())
        return std::string(error);
    return last_line_of(text);
}

} // namespace

// One command waiting for its reply, shared by the sending coroutine and whoever completes it. The
// completer fills in `error` or `result` before setting `done`; a non-empty `error` is what marks
// failure, not the bool in the future.
struct Connection::Pending {
    std::string method;
    common::AsyncFuture<bool> done;
    json::value result;
    std::string error;
};

struct Connection::Impl {
    Impl(const asio::any_io_executor& ex, const LaunchOptions& options, common::SpawnOptions spawn)
        : executor(ex), child(ex, spawn), to_browser(ex), from_browser(ex), limits(options)
    {
    }

    asio::any_io_executor executor;
    common::AsyncChild child;
    stream_descriptor to_browser;
    stream_descriptor from_browser;
    LaunchOptions limits;
    std::string stderr_tail;
    // Set once stderr has ended. The reader and the exit watch wait for it briefly, so that the
    // closing reason can quote the program's final lines.
    common::AsyncEvent stderr_done;
    common::AsyncEvent exited;
    // Serialized commands, each with its closing NUL, in the order they were sent.
    std::deque<std::string> outbox;
    // True while a write_loop is running. It keeps the writer single: two writers at once could
    // mix the bytes of two messages in the pipe.
    bool writing = false;
    // Initialized from `limits`, so it has to stay declared after it.
    MessageFramer framer{limits.max_message_bytes};

    // The loops are static and take the shared pointer by value: the copy in the coroutine's frame
    // keeps the Connection, and this Impl with it, alive until the loop returns.
    static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    static asio::awaitable<void> stderr_loop(std::shared_ptr<Connection> self);
    static asio::awaitable<void> exit_watch(std::shared_ptr<Connection> self);
    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
};

Session::Session(std::weak_ptr<Connection> connection, std::string id)
    : connection_(std::move(connection)), id_(std::move(id))
{
}

asio::awaitable<json::value> Session::send(std::string_view method, json::object params,
                                           std::optional<std::chrono::steady_clock::duration> timeout)
{
    // The locked pointer stays in this frame across the await, so the connection cannot be
    // destroyed while the command waits for its reply.
    auto connection = connection_.lock();
    if (!connection)
        throw CdpError(std::string(method) + ": DevTools connection closed");
    co_return co_await connection->send(method, std::move(params), id_, timeout);
}

void Session::on(std::string method, EventHandler handler)
{
    handlers_[std::move(method)].push_back(std::move(handler));
}

void Session::on_any(std::function<void(std::string_view, json::object&)> handler)
{
    any_.push_back(std::move(handler));
}

void Session::clear_handlers()
{
    handlers_.clear();
    any_.clear();
}

void Session::dispatch(std::string_view method, json::object& params)
{
    // A handler may add or drop handlers, or end the session's owner: work
    // on copies and keep this object alive to the end.
    auto keep = shared_from_this();
    // The copy is taken before the first handler runs: a handler added for this event during the
    // loop first runs at the next event, and one dropped during the loop still runs for this one.
    if (auto it = handlers_.find(method); it != handlers_.end()) {
        auto handlers = it->second;
        for (auto& handler : handlers)
            handler(params);
    }
    // Copied only after the named handlers have run, so what they add to or clear from `any_`
    // already counts for this event.
    auto any = any_;
    for (auto& handler : any)
        handler(method, params);
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Connection::~Connection() = default;

// Sets up both pipes, starts the child with its ends as descriptors 3 and 4, then starts the
// loops. If starting throws, the UniqueFd objects still own all four ends and close them.
std::shared_ptr<Connection> Connection::launch(const asio::any_io_executor& executor, LaunchOptions options)
{
    // commands: we write [1], the browser reads [0] as fd 3;
    // replies: the browser writes [1] as fd 4, we read [0].
    auto commands = cloexec_pipe();
    auto replies = cloexec_pipe();
    common::SpawnOptions spawn{
        .argv = options.argv,
        .cwd = options.cwd,
        .env = options.env,
        .in = common::Stdio::Null,
        .out = common::Stdio::Null,
        .err = common::Stdio::Pipe,
        .extra_fds = {{commands[0].get(), 3}, {replies[1].get(), 4}},
    };
    auto impl = std::make_unique<Impl>(executor, options, std::move(spawn));
    // The child holds its own copies now; ours would keep the pipe open
    // after the browser ends.
    commands[0].reset();
    replies[1].reset();
    // release() gives up ownership as the stream takes it, so each descriptor has one owner and is
    // closed once.
    impl->to_browser.assign(commands[1].release());
    impl->from_browser.assign(replies[0].release());
    // The constructor is private, which rules out make_shared. The loops start only after this
    // line, since each needs a shared pointer to the connection.
    std::shared_ptr<Connection> self(new Connection(std::move(impl)));
    common::spawn(executor, Impl::read_loop(self), "cdp read");
    common::spawn(executor, Impl::stderr_loop(self), "cdp stderr");
    common::spawn(executor, Impl::exit_watch(self), "cdp exit");
    return self;
}

asio::any_io_executor Connection::executor() const { return impl_->executor; }

int Connection::pid() const noexcept { return impl_->child.pid(); }

bool Connection::exited() const noexcept { return impl_->exited.is_set(); }

std::string Connection::last_stderr_line() const { return last_line_of(impl_->stderr_tail); }

std::string Connection::stderr_reason_line() const { return reason_line_of(impl_->stderr_tail); }

std::shared_ptr<Session> Connection::session(const std::string& id)
{
    // While somebody holds the session, each call with its id returns the same object, so handlers
    // from several callers gather in one place. An expired entry is replaced by a new session
    // without handlers.
    if (auto it = sessions_.find(id); it != sessions_.end()) {
        if (auto existing = it->second.lock())
            return existing;
    }
    auto made = std::make_shared<Session>(weak_from_this(), id);
    sessions_[id] = made;
    // Forget sessions nobody holds any more.
    std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
    return made;
}

asio::awaitable<json::value> Connection::send(std::string_view method, json::object params,
                                              std::string_view session_id,
                                              std::optional<std::chrono::steady_clock::duration> timeout)
{
    if (closed_)
        throw CdpError(std::string(method) + ": " + close_reason_);
    const std::int64_t id = next_id_++;
    json::object message;
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    // A command without a sessionId is addressed to the browser itself.
    if (!session_id.empty())
        message["sessionId"] = session_id;
    std::string text = json::serialize(message);
    // The NUL ends the message in the pipe; it is added after serializing because it is not part
    // of the JSON.
    text.push_back('\0');
    // Counted when queued, so a command that later fails or times out is included.
    ++sent_by_method_[std::string(method)];

    auto pending = std::make_shared<Pending>();
    pending->method = std::string(method);
    // Registered before the text can be written, so even the quickest reply finds its entry.
    pending_[id] = pending;
    impl_->outbox.push_back(std::move(text));
    if (!impl_->writing) {
        impl_->writing = true;
        common::spawn(impl_->executor, Impl::write_loop(shared_from_this()), "cdp write");
    }

    // Whatever ends the wait (reply, deadline, cancellation), the id leaves
    // the map, so a reply that comes later finds nobody and is dropped.
    struct Forget {
        Connection* self;
        std::int64_t id;
        // Erasing an id that is already gone does nothing, which is the usual case: on_message
        // removes the entry for a reply, and fail_all empties the whole map.
        ~Forget() { self->pending_.erase(id); }
    } forget{this, id};
    co_await common::with_timeout(pending->done.wait(), timeout.value_or(impl_->limits.command_timeout),
                                  std::string(method));
    if (!pending->error.empty())
        throw CdpError(pending->method + ": " + pending->error);
    co_return std::move(pending->result);
}

// Ends the connection for good. Only the first call has an effect, so later failures that follow
// from the first cannot overwrite its reason.
void Connection::fail_all(std::string reason)
{
    if (closed_)
        return;
    closed_ = true;
    close_reason_ = std::move(reason);
    // The map is moved out before any waiter is woken, so a waiter's own erase, or a change to
    // pending_, cannot disturb the loop below.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) {
        entry->error = close_reason_;
        entry->done.set_value(false);
    }
    boost::system::error_code ignored;
    // Closing the streams makes an outstanding read or write finish with an error; the loops then
    // see `closed_` and return.
    impl_->to_browser.close(ignored);
    impl_->from_browser.close(ignored);
    impl_->outbox.clear();
    if (!shutting_down_ && on_close_) {
        // Moved out before the call, so it runs at most once and may itself set a new callback.
        auto on_close = std::move(on_close_);
        on_close(close_reason_);
    }
}

// Keeps the incomplete rest between calls. Feeding "ab" and then "c\0d" first leaves "ab" with
// searched_ at 2; the second call searches from there, finds the NUL at 3, hands over "abc" and
// keeps "d".
bool MessageFramer::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_message)
{
    inbox_.append(bytes);
    std::size_t start = 0;
    bool more = true;
    while (more) {
        // Starting at searched_ avoids scanning the same bytes again on each chunk, which would
        // make a very large message cost quadratic time.
        const std::size_t end = inbox_.find('\0', std::max(start, searched_));
        if (end == std::string::npos)
            break;
        // The view points into inbox_ and is valid only during the callback, which must therefore
        // not call feed on this framer.
        more = on_message(std::string_view(inbox_).substr(start, end - start));
        start = end + 1;
        searched_ = start;
    }
    // Erased once after the loop rather than per message, so a chunk with many small messages
    // moves the remaining bytes only once.
    inbox_.erase(0, start);
    searched_ = inbox_.size();
    return inbox_.size() <= max_;
}

Message read_message(std::string_view text)
{
    Message out;
    boost::system::error_code ec;
    json::parse_options options;
    // Boost.JSON stops at a nesting depth of 32 by default, which deeply nested script values or
    // page trees can exceed.
    options.max_depth = 512;
    json::value message = json::parse(text, ec, {}, options);
    if (ec) {
        // Chromium writes a JavaScript string's lone surrogate as its \u
        // escape (a page's console line or stored value can hold one); the
        // project's reader keeps such text, the fast one refuses it.
        try {
            message = common::loads(text);
            // `ec` still holds the first parser's error here, so text that both readers refuse is
            // reported as malformed below.
            ec = {};
        } catch (const std::exception&) {
        }
    }
    if (ec || !message.is_object()) {
        out.kind = Message::Kind::Malformed;
        return out;
    }
    json::object& object = message.get_object();
    // An id alone decides that this is a reply, so it is tested before the method.
    if (const json::value* id = object.if_contains("id")) {
        out.kind = Message::Kind::Reply;
        if (const auto number = id->if_int64())
            out.id = *number;
        if (const json::value* error = object.if_contains("error")) {
            // Without a text under "message" the whole error is serialized, so {"code":5} is
            // reported as exactly that.
            const json::value* text_value = error->is_object() ? error->get_object().if_contains("message") : nullptr;
            out.error = text_value && text_value->is_string() ? std::string(text_value->get_string())
                                                              : json::serialize(*error);
            // Connection::send takes an empty error text for success, so a failure must always
            // carry some text.
            if (out.error.empty())
                out.error = "error";
        } else if (json::value* result = object.if_contains("result")) {
            out.result = std::move(*result);
        } else {
            out.result = json::object();
        }
        return out;
    }
    const json::value* method = object.if_contains("method");
    // `kind` still has its default, Other, so the connection passes over such a message instead of
    // closing.
    if (!method || !method->is_string())
        return out;
    out.kind = Message::Kind::Event;
    out.method = std::string(method->get_string());
    // Left empty when absent, which is the key of the browser's own session.
    if (const json::value* sid = object.if_contains("sessionId"); sid && sid->is_string())
        out.session_id = std::string(sid->get_string());
    if (json::value* params = object.if_contains("params"); params && params->is_object())
        out.params = std::move(params->get_object());
    return out;
}

void Connection::on_message(std::string_view text)
{
    Message message = read_message(text);
    switch (message.kind) {
    case Message::Kind::Malformed:
        fail_all("malformed DevTools message");
        return;
    case Message::Kind::Other:
        return;
    case Message::Kind::Reply: {
        auto it = message.id ? pending_.find(*message.id) : pending_.end();
        if (it == pending_.end()) {
            cdp_log()->debug("dropped DevTools reply with unknown id");
            return;
        }
        // Holds the entry beyond its removal from the map; the fields are then filled before
        // set_value, because the waiter reads them once it resumes.
        auto entry = it->second;
        pending_.erase(it);
        entry->error = std::move(message.error);
        entry->result = std::move(message.result);
        entry->done.set_value(true);
        return;
    }
    case Message::Kind::Event:
        break;
    }
    auto it = sessions_.find(message.session_id);
    if (it == sessions_.end())
        return;
    auto target = it->second.lock();
    if (!target)
        return;
    target->dispatch(message.method, message.params);
}

asio::awaitable<void> Connection::Impl::read_loop(std::shared_ptr<Connection> self)
{
    Impl& impl = *self->impl_;
    std::array<char, 65536> chunk;
    std::string reason = "DevTools pipe closed";
    while (!self->closed_) {
        auto [ec, n] = co_await impl.from_browser.async_read_some(asio::buffer(chunk), cdp_tuple);
        if (ec || n == 0) {
            // An ordinary end of the pipe, or a read cancelled by closing, keeps the general
            // reason; only other errors add their own text.
            if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted)
                reason = "DevTools pipe read failed: " + ec.message();
            break;
        }
        const bool within_limit = impl.framer.feed(std::string_view(chunk.data(), n), [&self](std::string_view text) {
            self->on_message(text);
            // Stops the framer as soon as a malformed message or a handler has closed the
            // connection, so the rest of the chunk is not delivered.
            return !self->closed_;
        });
        // Checked before the limit, since the closing already has its reason and has failed the
        // waiting commands.
        if (self->closed_)
            co_return;
        if (!within_limit) {
            self->fail_all("DevTools message over " + std::to_string(impl.limits.max_message_bytes) + " bytes");
            co_return;
        }
    }
    if (self->closed_)
        co_return;
    // A program that ends before it answers says why on stderr: wait a
    // moment for the rest of it.
    (void)co_await common::race(impl.stderr_done.wait(), common::sleep_for(std::chrono::seconds(2)));
    const std::string line = self->stderr_reason_line();
    self->fail_all(line.empty() ? reason : reason + ": " + line);
}

// Reads on for as long as the program writes, even when nobody wants the text: a full stderr pipe
// would block the browser.
asio::awaitable<void> Connection::Impl::stderr_loop(std::shared_ptr<Connection> self)
{
    Impl& impl = *self->impl_;
    std::array<char, 8192> chunk;
    for (;;) {
        auto [ec, n] = co_await impl.child.stderr_pipe().async_read_some(asio::buffer(chunk), cdp_tuple);
        if (ec || n == 0)
            break;
        impl.stderr_tail.append(chunk.data(), n);
        // Drops the oldest bytes: with a limit of 16384, a tail of 17000 bytes loses its first
        // 616. The first kept line may therefore be cut short.
        if (impl.stderr_tail.size() > impl.limits.stderr_tail_bytes)
            impl.stderr_tail.erase(0, impl.stderr_tail.size() - impl.limits.stderr_tail_bytes);
    }
    impl.stderr_done.set();
}

asio::awaitable<void> Connection::Impl::exit_watch(std::shared_ptr<Connection> self)
{
    Impl& impl = *self->impl_;
    // `impl` is passed as an argument because a coroutine's frame copies its parameters, not the
    // captures of a temporary lambda.
    co_await common::caught([](Impl& i) -> asio::awaitable<void> { (void)co_await i.child.async_wait(); }(impl));
    // Set before the check of `closed_`, because shutdown waits for the exit even on a connection
    // that has already closed.
    impl.exited.set();
    if (self->closed_)
        co_return;
    // Normally the pipe's end comes with the exit; a helper that kept the
    // pipe open must not hide the browser's end.
    (void)co_await common::race(impl.stderr_done.wait(), common::sleep_for(std::chrono::seconds(2)));
    if (!self->closed_) {
        const std::string line = self->stderr_reason_line();
        self->fail_all(line.empty() ? "Chromium exited" : "Chromium exited: " + line);
    }
}

asio::awaitable<void> Connection::Impl::write_loop(std::shared_ptr<Connection> self)
{
    Impl& impl = *self->impl_;
    while (!impl.outbox.empty() && !self->closed_) {
        // Moved into this frame because async_write only refers to the bytes, and fail_all may
        // clear the outbox while the write is under way.
        std::string text = std::move(impl.outbox.front());
        impl.outbox.pop_front();
        auto [ec, n] = co_await asio::async_write(impl.to_browser, asio::buffer(text), cdp_tuple);
        (void)n;
        if (ec) {
            // The reader sees the pipe's end with the program's last words.
            impl.outbox.clear();
            break;
        }
    }
    // Nothing suspends between finding the outbox empty and this line, so on the one thread no
    // command can be queued in between and be left without a writer.
    impl.writing = false;
}

asio::awaitable<void> Connection::shutdown(std::chrono::steady_clock::duration grace)
{
    auto keep = shared_from_this();
    // A program that has already exited skips the polite part and goes straight to cleaning up its
    // process group.
    if (!impl_->exited.is_set()) {
        if (!closed_) {
            // The browser answers Browser.close and then exits; either may be
            // cut short by the exit, which is what we wait for.
            co_await common::caught(
                [](std::shared_ptr<Connection> self, std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
                    (void)co_await self->send("Browser.close", {}, {}, limit);
                }(keep, grace));
        }
        shutting_down_ = true;
        if (!impl_->exited.is_set())
            co_await common::caught(common::with_timeout(impl_->exited.wait(), grace, "browser exit"));
    }
    shutting_down_ = true;
    impl_->child.kill_group(SIGKILL);
    // Bounded, so that shutdown does not wait forever for an exit that is never reported.
    co_await common::caught(common::with_timeout(impl_->exited.wait(), std::chrono::seconds(10), "browser reap"));
    // Helpers that outlived the browser in its group end with it.
    impl_->child.kill_group(SIGKILL);
    // Has no effect on a connection that is already closed; otherwise it fails the commands still
    // waiting, without calling on_close_ because shutting_down_ is set.
    fail_all(closed_ ? close_reason_ : "DevTools connection shut down");
}

} // namespace quorv_ai_agent_vyn::mcp_os::cdp
