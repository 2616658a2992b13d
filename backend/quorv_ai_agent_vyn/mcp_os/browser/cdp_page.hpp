// Pages of one browser over the DevTools protocol: the browser's page
// targets (discovered and attached as they appear, listed, created,
// closed), each page's main-frame address and load progress, navigation
// that waits for DOMContentLoaded, the history steps and the reload, the
// viewport, further sessions on a page, and the element operations the
// agent's tools use (count, accessibility snapshot, HTML, click, fill,
// scripts, screenshots).
//
// Loop-only, like the connection they run on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/cdp.hpp"

namespace quorv_ai_agent_vyn::mcp_os::cdp {

/// A navigation the browser refused or could not complete: the text is the
/// browser's own ("net::ERR_CONNECTION_REFUSED").
class NavigationError : public CdpError {
public:
    using CdpError::CdpError;
};

/// A script that threw, or whose value the browser could not hand over: the
/// text is the page's own ("Error: boom", "Object reference chain is too
/// long").
class ScriptError : public CdpError {
public:
    using CdpError::CdpError;
};

/// A script's value as the page handed it over by value.
struct ScriptValue {
    enum class Kind { Json, Undefined, Unserializable };
    Kind kind = Kind::Json;
    boost::json::value value;
    /// NaN, Infinity, -Infinity, -0, or a BigInt's digits with "n".
    std::string unserializable;
};

/// What the element must allow: a click, or a fill (which also needs it editable).
enum class ActionKind { Click, Fill };

/// The snapshot text of an accessibility tree as Accessibility.getFullAXTree
/// gives it (`nodes`), from the node of DOM node `backend_node_id` (the
/// root's children when that node is absent or 0): one line per shown node,
/// `- role "name" [states]: value`, indented two spaces per level; ignored
/// and unnamed generic nodes pass their children up, a text that repeats
/// its parent's name is left out. Empty when nothing is shown.
[[nodiscard]] std::string render_ax_tree(const boost::json::array& nodes, std::int64_t backend_node_id);

/// True for script text that is a function (`function`, `async function`,
/// an arrow function), which is called rather than evaluated.
[[nodiscard]] bool is_function_text(std::string_view js);

/// One page target and its flat session.
class Page : public std::enable_shared_from_this<Page> {
public:
    Page(std::string target_id, std::shared_ptr<Session> session, std::string url);

    [[nodiscard]] const std::string& target_id() const noexcept { return target_id_; }
    /// The main frame's address, as the last navigation left it.
    [[nodiscard]] const std::string& url() const noexcept { return url_; }
    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] const std::shared_ptr<Session>& session() const noexcept { return session_; }

    /// Loads `url` and waits for its DOMContentLoaded, at most `timeout`
    /// (common::TimeoutError). A load the browser fails throws
    /// NavigationError with its error text; the page then shows Chromium's
    /// error page. A navigation within the document returns at once.
    boost::asio::awaitable<void> goto_url(std::string url, std::chrono::steady_clock::duration timeout);
    /// Waits until the current document has reached DOMContentLoaded.
    boost::asio::awaitable<void> wait_for_dom_content_loaded(std::chrono::steady_clock::duration timeout);

    /// The address the main frame is headed for: that of the navigation
    /// under way (asked for or started) before it commits, else url().
    [[nodiscard]] const std::string& heading_for() const noexcept
    {
        return navigation_pending_ && !heading_for_.empty() ? heading_for_ : url_;
    }
    /// Waits until heading_for() is an address other than the empty one and
    /// about:blank, at most `timeout`; a timeout is no failure. Returns it.
    boost::asio::awaitable<std::string> wait_for_address(std::chrono::steady_clock::duration timeout);

    /// Navigations of the main frame asked for so far (by the page, a link,
    /// a form, or the browser). Taken before an input, compared after it.
    [[nodiscard]] std::uint64_t navigation_requests() const noexcept { return navigation_requests_; }
    /// What an input's navigation came to.
    enum class Settled {
        None,         ///< the input asked for no navigation
        Loaded,       ///< it ended: a new document's DOMContentLoaded, or a load that stopped without one
        StillLoading, ///< it had not ended within the limit
    };
    /// After an input sent while navigation_requests() was `before`: lets
    /// the page's handlers of that input run, then, when they asked for a
    /// navigation, waits for it to end, at most `timeout`.
    boost::asio::awaitable<Settled> settle_navigation(std::uint64_t before, std::chrono::steady_clock::duration timeout);
    /// Downloads the main frame's navigations turned into so far.
    [[nodiscard]] std::uint64_t downloads() const noexcept { return downloads_; }
    /// One entry back or forward in the page's history, waiting for the
    /// document to be parsed (common::TimeoutError after `timeout`); no
    /// entry there: nothing happens.
    boost::asio::awaitable<void> go_back(std::chrono::steady_clock::duration timeout);
    boost::asio::awaitable<void> go_forward(std::chrono::steady_clock::duration timeout);
    /// Reloads the document and waits for its DOMContentLoaded.
    boost::asio::awaitable<void> reload(std::chrono::steady_clock::duration timeout);

    // Element operations. A selector goes to querySelector unchanged; an
    // invalid one throws ScriptError with the browser's message.
    /// Elements matching `selector` now, without waiting.
    boost::asio::awaitable<std::int64_t> count(std::string selector);
    /// The accessibility snapshot of the first element `selector` matches
    /// (render_ax_tree); empty when none matches or nothing is shown.
    boost::asio::awaitable<std::string> aria_snapshot(std::string selector);
    /// The doctype and the document element's outerHTML.
    boost::asio::awaitable<std::string> content();
    /// Waits for the element (attached, visible, stable over two animation
    /// frames, enabled, editable for a fill, hit at its centre once scrolled
    /// into view), at most `timeout`, then clicks its centre. A timeout
    /// throws CdpError naming what was still awaited. True when the element
    /// is, or lies in, a link that downloads rather than navigates (a
    /// `download` attribute, a blob: address).
    boost::asio::awaitable<bool> click(std::string selector, std::chrono::steady_clock::duration timeout);
    /// The same wait, then replaces the element's value with `text` as one
    /// insertion, with its input and change events.
    boost::asio::awaitable<void> fill(std::string selector, std::string text,
                                      std::chrono::steady_clock::duration timeout);
    /// Runs `js` (an expression, or a function that is called), awaiting a
    /// promise, and hands its value over by value. ScriptError for a throw.
    boost::asio::awaitable<ScriptValue> evaluate(std::string js);
    /// The visible viewport as image bytes, JPEG or PNG.
    boost::asio::awaitable<std::string> screenshot(bool jpeg);

    /// The page's viewport in CSS pixels, device scale 1.
    boost::asio::awaitable<void> set_viewport(int width, int height);

    boost::asio::awaitable<boost::json::value>
    send(std::string_view method, boost::json::object params = {},
         std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt)
    {
        return session_->send(method, std::move(params), timeout);
    }
    void on(std::string method, EventHandler handler) { session_->on(std::move(method), std::move(handler)); }

    /// Called by the browser: the target went away.
    void mark_closed();
    /// Subscribes the page's own bookkeeping and lets a page that waits for
    /// its debugger run. Called once, by the browser.
    boost::asio::awaitable<void> start();

private:
    void note_lifecycle(const boost::json::object& params);
    void navigation_ended();
    [[nodiscard]] bool loaded(const std::string& loader_id) const;
    /// Waits, a bounded while, for a navigation the page asked for to be
    /// started by the browser (or dropped).
    boost::asio::awaitable<void> requested_navigation_started();
    boost::asio::awaitable<void> history_step(int delta, std::chrono::steady_clock::duration timeout);
    /// Runtime.evaluate of `expression`; its `result` object. ScriptError
    /// for a throw or a value the browser cannot hand over.
    boost::asio::awaitable<boost::json::object> run_script(std::string expression, bool by_value);
    /// Where an action lands, and whether the element is a downloading link.
    struct Target {
        double x = 0;
        double y = 0;
        bool downloads = false;
    };
    /// Waits for `selector`'s element to take `kind`; its centre.
    boost::asio::awaitable<Target> actionable(std::string selector, ActionKind kind,
                                                                 std::chrono::steady_clock::duration timeout);

    std::string target_id_;
    std::shared_ptr<Session> session_;
    std::string url_;
    std::string loader_id_;
    // Loaders whose document reached DOMContentLoaded, newest last.
    std::deque<std::string> loaded_;
    // DOMContentLoaded events seen, of any loader.
    std::size_t loads_ = 0;
    common::AsyncEvent changed_;
    bool closed_ = false;
    // A main-frame navigation was asked for and has not ended yet; whether
    // the browser has started it.
    bool navigation_pending_ = false;
    bool navigation_started_ = false;
    std::string heading_for_;
    std::uint64_t downloads_ = 0;
    std::uint64_t navigation_requests_ = 0;
    // Navigations the page itself asked for, and when it last did.
    std::uint64_t page_requests_ = 0;
    std::chrono::steady_clock::time_point requested_at_;
};

/// The browser's page targets. Made once per connection.
class Browser : public std::enable_shared_from_this<Browser> {
public:
    explicit Browser(std::shared_ptr<Connection> connection);

    /// Discovers and attaches every page target (existing and new, popups
    /// included), each held before it runs so its hooks are in place first.
    boost::asio::awaitable<void> start();

    /// Handed every page attached after start() has returned, once its
    /// bookkeeping is set up. Runs inside event delivery: start tasks, do
    /// not wait.
    void on_new_page(std::function<void(std::shared_ptr<Page>)> handler) { on_new_page_ = std::move(handler); }
    /// The open pages, in the order they were attached.
    [[nodiscard]] std::vector<std::shared_ptr<Page>> pages() const;
    /// Opens a new page at about:blank.
    boost::asio::awaitable<std::shared_ptr<Page>> new_page();
    boost::asio::awaitable<void> close_page(const Page& page);
    /// A second session on `page`'s target.
    boost::asio::awaitable<std::shared_ptr<Session>> new_cdp_session(const Page& page);

    [[nodiscard]] const std::shared_ptr<Connection>& connection() const noexcept { return connection_; }
    [[nodiscard]] const std::shared_ptr<Session>& session() const noexcept { return browser_; }

private:
    void attached(boost::json::object& params);
    void detached(const std::string& target_id, const std::string& session_id);

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Session> browser_;
    std::vector<std::shared_ptr<Page>> pages_;
    std::function<void(std::shared_ptr<Page>)> on_new_page_;
    bool started_ = false;
    common::AsyncEvent pages_changed_;
};

} // namespace quorv_ai_agent_vyn::mcp_os::cdp
