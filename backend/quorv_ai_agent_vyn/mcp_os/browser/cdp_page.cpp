#include "quorv_ai_agent_vyn/mcp_os/browser/cdp_page.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os::cdp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// How many finished loads a page remembers: a navigation's reply may come
// after its document has loaded, but never many documents later.
constexpr std::size_t LOADERS_KEPT = 16;

// How long a failed load may take to show Chromium's error page.
constexpr auto ERROR_PAGE_WAIT = std::chrono::seconds(2);

// How long the browser may take to start a navigation the page asked for.
constexpr auto NAVIGATION_START_WAIT = std::chrono::seconds(5);

} // namespace

Page::Page(std::string target_id, std::shared_ptr<Session> session, std::string url)
    : target_id_(std::move(target_id)), session_(std::move(session)), url_(std::move(url))
{
    // Subscribed at once, inside the attach event's delivery, so that no
    // event of the new session goes by unseen.
    session_->on("Page.lifecycleEvent", [this](json::object& params) { note_lifecycle(params); });
    session_->on("Page.frameNavigated", [this](json::object& params) {
        const json::value* frame = params.if_contains("frame");
        if (!frame || !frame->is_object())
            return;
        const json::object& f = frame->get_object();
        if (f.if_contains("parentId"))
            return;
        url_ = common::member_string(f, "url") + common::member_string(f, "urlFragment");
        changed_.set();
        changed_.clear();
    });
    // A new document's navigation names its loader before the loader's
    // own events: a popup's first DOMContentLoaded (of the empty document
    // every new window starts with) must not count for the address it was
    // opened with.
    session_->on("Page.frameStartedNavigating", [this](json::object& params) {
        const std::string type = common::member_string(params, "navigationType");
        if (common::member_string(params, "frameId") != target_id_)
            return;
        if (type == "sameDocument" || type == "historySameDocument") {
            navigation_ended();
            return;
        }
        if (std::string loader = common::member_string(params, "loaderId"); !loader.empty())
            loader_id_ = std::move(loader);
        if (!navigation_pending_)
            ++navigation_requests_;
        navigation_pending_ = true;
        navigation_started_ = true;
        heading_for_ = common::member_string(params, "url");
        changed_.set();
        changed_.clear();
    });
    session_->on("Page.navigatedWithinDocument", [this](json::object& params) {
        if (common::member_string(params, "frameId") == target_id_) {
            url_ = common::member_string(params, "url");
            navigation_ended();
        }
    });
    // The page's own requests to navigate (a link, a form, a script): the
    // browser starts them a moment later. A javascript: address runs a
    // script and loads nothing; a new window is a popup's business.
    session_->on("Page.frameRequestedNavigation", [this](json::object& params) {
        if (common::member_string(params, "frameId") != target_id_ || common::member_string(params, "disposition") != "currentTab"
            || common::lower(common::member_string(params, "url")).starts_with("javascript:"))
            return;
        ++navigation_requests_;
        ++page_requests_;
        requested_at_ = std::chrono::steady_clock::now();
        navigation_pending_ = true;
        navigation_started_ = false;
        heading_for_ = common::member_string(params, "url");
        changed_.set();
        changed_.clear();
    });
    // A navigation whose response the browser takes as a download ends
    // there: no document follows.
    session_->on("Page.downloadWillBegin", [this](json::object& params) {
        if (common::member_string(params, "frameId") != target_id_)
            return;
        ++downloads_;
        navigation_ended();
    });
    session_->on("Page.frameStoppedLoading", [this](json::object& params) {
        if (common::member_string(params, "frameId") == target_id_)
            navigation_ended();
    });
}

void Page::navigation_ended()
{
    if (!navigation_pending_)
        return;
    navigation_pending_ = false;
    changed_.set();
    changed_.clear();
}

void Page::note_lifecycle(const json::object& params)
{
    if (common::member_string(params, "frameId") != target_id_)
        return;
    const std::string name = common::member_string(params, "name");
    const std::string loader = common::member_string(params, "loaderId");
    if (name == "init") {
        loader_id_ = loader;
    } else if (name == "DOMContentLoaded") {
        if (loader_id_.empty())
            loader_id_ = loader;
        loaded_.push_back(loader);
        ++loads_;
        if (loaded_.size() > LOADERS_KEPT)
            loaded_.pop_front();
        if (loader == loader_id_)
            navigation_pending_ = false;
    } else {
        return;
    }
    changed_.set();
    changed_.clear();
}

bool Page::loaded(const std::string& loader_id) const
{
    return std::find(loaded_.begin(), loaded_.end(), loader_id) != loaded_.end();
}

void Page::mark_closed()
{
    closed_ = true;
    changed_.set();
    changed_.clear();
}

asio::awaitable<void> Page::start()
{
    // A page held for its debugger answers Page.enable only once it runs:
    // the commands go out together, in this order, and the release is what
    // we wait for.
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    for (const char* method : {"Page.enable", "Page.setLifecycleEventsEnabled"}) {
        boost::json::object params;
        if (std::string_view(method) == "Page.setLifecycleEventsEnabled")
            params["enabled"] = true;
        common::spawn(ex, [](std::shared_ptr<Page> page, std::string m, boost::json::object p) -> asio::awaitable<void> {
            (void)co_await common::caught([](std::shared_ptr<Page> pg, std::string mm, boost::json::object pp) -> asio::awaitable<void> {
                (void)co_await pg->send(mm, std::move(pp));
            }(page, m, std::move(p)));
        }(self, method, std::move(params)), "cdp page enable");
    }
    (void)co_await send("Runtime.runIfWaitingForDebugger");
}

asio::awaitable<void> Page::requested_navigation_started()
{
    // A navigation the page asked for (a form's submission) that the
    // browser has yet to start would, once started, cancel one asked for
    // meanwhile; once started, it is the one a later navigation cancels.
    // One never started within the wait was dropped.
    const auto left = requested_at_ + NAVIGATION_START_WAIT - std::chrono::steady_clock::now();
    if (!navigation_pending_ || navigation_started_ || left <= std::chrono::steady_clock::duration::zero())
        co_return;
    (void)co_await common::caught(common::with_timeout(
        [](std::shared_ptr<Page> page) -> asio::awaitable<void> {
            while (page->navigation_pending_ && !page->navigation_started_ && !page->closed_)
                co_await page->changed_.wait();
        }(shared_from_this()),
        left, "page's navigation start"));
}

asio::awaitable<void> Page::goto_url(std::string url, std::chrono::steady_clock::duration timeout)
{
    auto self = shared_from_this();
    auto navigate = [](std::shared_ptr<Page> page, std::string address) -> asio::awaitable<void> {
        json::value reply;
        // A navigation of the page's own asked for while this one was sent
        // cancels it: sent again once that one has started, this one wins.
        for (int attempt = 0;; ++attempt) {
            co_await page->requested_navigation_started();
            const std::uint64_t asked_before = page->page_requests_;
            reply = co_await page->send("Page.navigate", {{"url", address}});
            const json::object* sent = reply.if_object();
            const json::value* download = sent ? sent->if_contains("isDownload") : nullptr;
            if (attempt > 0 || !sent || common::member_string(*sent, "errorText") != "net::ERR_ABORTED"
                || (download && download->is_bool() && download->get_bool()) || page->page_requests_ == asked_before)
                break;
        }
        const json::object* result = reply.if_object();
        if (!result)
            co_return;
        if (const json::value* download = result->if_contains("isDownload");
            download && download->is_bool() && download->get_bool())
            ++page->downloads_;
        if (std::string error = common::member_string(*result, "errorText"); !error.empty()) {
            // The error page commits after the reply: callers read the
            // page's address next. An aborted load (a download, a 204)
            // brings none.
            if (error != "net::ERR_ABORTED")
                (void)co_await common::caught(common::with_timeout(
                    [](std::shared_ptr<Page> p) -> asio::awaitable<void> {
                        while (!p->closed_ && !p->url_.starts_with("chrome-error:"))
                            co_await p->changed_.wait();
                    }(page),
                    ERROR_PAGE_WAIT, "error page"));
            throw NavigationError(error);
        }
        const std::string loader = common::member_string(*result, "loaderId");
        if (loader.empty())
            co_return; // within the document
        while (!page->loaded(loader)) {
            if (page->closed_)
                throw CdpError("page closed");
            co_await page->changed_.wait();
        }
    };
    co_await common::with_timeout(navigate(self, url), timeout, "goto " + url);
}

asio::awaitable<void> Page::wait_for_dom_content_loaded(std::chrono::steady_clock::duration timeout)
{
    auto self = shared_from_this();
    auto wait = [](std::shared_ptr<Page> page) -> asio::awaitable<void> {
        while (page->loader_id_.empty() || !page->loaded(page->loader_id_)) {
            if (page->closed_)
                throw CdpError("page closed");
            co_await page->changed_.wait();
        }
    };
    co_await common::with_timeout(wait(self), timeout, "wait for DOMContentLoaded");
}

asio::awaitable<std::string> Page::wait_for_address(std::chrono::steady_clock::duration timeout)
{
    auto self = shared_from_this();
    auto wait = [](std::shared_ptr<Page> page) -> asio::awaitable<void> {
        while (!page->closed_ && (page->heading_for().empty() || page->heading_for() == "about:blank"))
            co_await page->changed_.wait();
    };
    (void)co_await common::caught(common::with_timeout(wait(self), timeout, "page address"));
    co_return heading_for();
}

asio::awaitable<Page::Settled> Page::settle_navigation(std::uint64_t before, std::chrono::steady_clock::duration timeout)
{
    auto self = shared_from_this();
    // A script's round trip through the renderer, past the tasks the input's
    // handlers queued: a form's submission is asked for from a task of its
    // own. A navigation that replaces the document fails it; either way it
    // has done its work.
    // Bounded: a page whose handlers still run holds the script back.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    (void)co_await common::caught(common::with_timeout(
        [](std::shared_ptr<Page> page) -> asio::awaitable<void> {
            (void)co_await page->run_script("new Promise(r => setTimeout(r, 0))", true);
        }(self),
        timeout, "input handlers"));
    if (navigation_requests_ == before)
        co_return Settled::None;
    // A navigation the browser has not started by then was dropped (the
    // page replaced it, or it went to a new window).
    auto started = [](std::shared_ptr<Page> page) -> asio::awaitable<void> {
        while (page->navigation_pending_ && !page->navigation_started_ && !page->closed_)
            co_await page->changed_.wait();
    };
    const auto start_wait = std::min<std::chrono::steady_clock::duration>(timeout, NAVIGATION_START_WAIT);
    if (co_await common::caught(common::with_timeout(started(self), start_wait, "navigation start")))
        co_return Settled::None;
    auto ended = [](std::shared_ptr<Page> page) -> asio::awaitable<void> {
        while (page->navigation_pending_ && !page->closed_)
            co_await page->changed_.wait();
    };
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                     std::chrono::milliseconds(1));
    if (co_await common::caught(common::with_timeout(ended(self), left, "navigation")))
        co_return Settled::StillLoading;
    co_return Settled::Loaded;
}

asio::awaitable<void> Page::set_viewport(int width, int height)
{
    (void)co_await send("Emulation.setDeviceMetricsOverride",
                        {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

Browser::Browser(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)), browser_(connection_->session(""))
{
    browser_->on("Target.attachedToTarget", [this](json::object& params) { attached(params); });
    // A detached session ends its page only when it is the page's own: a
    // further session on the page (new_cdp_session) may end alone.
    browser_->on("Target.detachedFromTarget", [this](json::object& params) {
        detached("", common::member_string(params, "sessionId"));
    });
    browser_->on("Target.targetDestroyed", [this](json::object& params) { detached(common::member_string(params, "targetId"), ""); });
}

void Browser::attached(json::object& params)
{
    const json::value* info = params.if_contains("targetInfo");
    if (!info || !info->is_object() || common::member_string(info->get_object(), "type") != "page")
        return;
    const std::string session_id = common::member_string(params, "sessionId");
    const std::string target_id = common::member_string(info->get_object(), "targetId");
    if (session_id.empty() || target_id.empty())
        return;
    // A further session on a page already known (new_cdp_session) is not a
    // new page.
    for (const auto& known : pages_)
        if (known->target_id() == target_id)
            return;
    auto page = std::make_shared<Page>(target_id, connection_->session(session_id),
                                       common::member_string(info->get_object(), "url"));
    pages_.push_back(page);
    pages_changed_.set();
    pages_changed_.clear();
    const bool announce = started_;
    std::weak_ptr<Browser> weak = weak_from_this();
    common::spawn(
        connection_->executor(),
        [](std::weak_ptr<Browser> weak, std::shared_ptr<Page> page, bool announce) -> asio::awaitable<void> {
            // A page closed meanwhile fails its set-up; nothing to announce.
            if (co_await common::caught(page->start()))
                co_return;
            auto self = weak.lock();
            if (self && announce && !page->closed() && self->on_new_page_)
                self->on_new_page_(page);
        }(weak, page, announce),
        "cdp page start");
}

void Browser::detached(const std::string& target_id, const std::string& session_id)
{
    std::erase_if(pages_, [&](const std::shared_ptr<Page>& page) {
        const bool gone = (!target_id.empty() && page->target_id() == target_id)
                          || (!session_id.empty() && page->session()->id() == session_id);
        if (gone)
            page->mark_closed();
        return gone;
    });
}

asio::awaitable<void> Browser::start()
{
    (void)co_await browser_->send("Target.setDiscoverTargets", {{"discover", true}});
    json::array filter;
    filter.push_back(json::object{{"type", "page"}});
    (void)co_await browser_->send("Target.setAutoAttach", {{"autoAttach", true},
                                                           {"waitForDebuggerOnStart", true},
                                                           {"flatten", true},
                                                           {"filter", std::move(filter)}});
    started_ = true;
}

std::vector<std::shared_ptr<Page>> Browser::pages() const { return pages_; }

asio::awaitable<std::shared_ptr<Page>> Browser::new_page()
{
    json::value reply = co_await browser_->send("Target.createTarget", {{"url", "about:blank"}});
    const std::string target_id = reply.is_object() ? common::member_string(reply.get_object(), "targetId") : "";
    auto self = shared_from_this();
    auto find = [](std::shared_ptr<Browser> browser, std::string id) -> asio::awaitable<void> {
        for (;;) {
            for (const auto& page : browser->pages_)
                if (page->target_id() == id)
                    co_return;
            co_await browser->pages_changed_.wait();
        }
    };
    co_await common::with_timeout(find(self, target_id), std::chrono::seconds(10), "new page");
    for (const auto& page : pages_)
        if (page->target_id() == target_id)
            co_return page;
    throw CdpError("new page closed at once");
}

asio::awaitable<void> Browser::close_page(const Page& page)
{
    (void)co_await browser_->send("Target.closeTarget", {{"targetId", page.target_id()}});
}

asio::awaitable<std::shared_ptr<Session>> Browser::new_cdp_session(const Page& page)
{
    json::value reply =
        co_await browser_->send("Target.attachToTarget", {{"targetId", page.target_id()}, {"flatten", true}});
    const std::string id = reply.is_object() ? common::member_string(reply.get_object(), "sessionId") : "";
    if (id.empty())
        throw CdpError("Target.attachToTarget: no session id");
    co_return connection_->session(id);
}

} // namespace quorv_ai_agent_vyn::mcp_os::cdp
