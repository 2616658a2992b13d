// Pages of one browser over the DevTools protocol: the browser's page
// targets (discovered and attached as they appear, listed, created,
// closed), each page's main-frame address and load progress, navigation
// that waits for DOMContentLoaded, the viewport, and further sessions on a
// page.
//
// Loop-only, like the connection they run on.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async_sync.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/cdp.hpp"

namespace quorv_ai_agent_vyn::mcp_os::cdp {

/// A navigation the browser refused or could not complete: the text is the
/// browser's own ("net::ERR_CONNECTION_REFUSED").
class NavigationError : public CdpError {
public:
    using CdpError::CdpError;
};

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
    [[nodiscard]] bool loaded(const std::string& loader_id) const;

    std::string target_id_;
    std::shared_ptr<Session> session_;
    std::string url_;
    std::string loader_id_;
    // Loaders whose document reached DOMContentLoaded, newest last.
    std::deque<std::string> loaded_;
    common::AsyncEvent changed_;
    bool closed_ = false;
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
