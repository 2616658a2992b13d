// Popups folded into the main page, the crash recovery, the hard reset and
// the close.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <system_error>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<void> WorkspaceBrowser::on_extra_page(std::shared_ptr<cdp::Page> page)
{
    auto self = shared_from_this();
    if (!page_ || page == page_ || page->target_id() == page_->target_id())
        co_return;
    auto context = context_;
    // The popup's address is known once its first navigation is asked for,
    // before anything is loaded: the popup closes then and the site sees
    // one request, the main page's. (A new window's empty first document
    // reaches DOMContentLoaded before that, so that is no sign to go by.)
    const std::string url = co_await page->wait_for_address(settings_.popup_load_wait);
    if (context)
        (void)co_await common::caught(context->close_page(*page));
    const bool wanted = !url.empty() && url != "about:blank" && url != "chrome://newtab/" && page_
                        && !validate_navigation_url(url);
    const std::uint64_t number = ++popups_resolved_;
    if (wanted)
        pending_popup_.emplace(number, normalize_navigation_url(url));
    popup_changed_.set();
    popup_changed_.clear();
    if (!wanted)
        co_return;
    auto guard = co_await lock.lock();
    // The click that opened it may have loaded it already, or a later popup
    // have taken its place.
    if (!pending_popup_ || pending_popup_->first != number)
        co_return;
    std::string target = std::move(pending_popup_->second);
    pending_popup_.reset();
    auto failure = co_await common::caught([](WorkspaceBrowser& b, std::string address) -> asio::awaitable<void> {
        if (!b.page_)
            throw std::runtime_error("browser not ready");
        auto main = b.page_;
        co_await main->goto_url(std::move(address), b.settings_.popup_navigation_timeout);
        b.last_url_ = main->url();
    }(*this, std::move(target)));
    if (failure)
        browser_log()->debug("popup redirect failed: {}", common::error_text(failure));
}

asio::awaitable<cdp::Page::Settled> WorkspaceBrowser::follow_popup(std::uint64_t resolved_before,
                                                                   std::chrono::steady_clock::duration wait,
                                                                   std::chrono::steady_clock::duration limit)
{
    auto self = shared_from_this();
    (void)co_await common::caught(common::with_timeout(
        [](WorkspaceBrowser& b, std::uint64_t before) -> asio::awaitable<void> {
            while (b.popups_resolved_ <= before)
                co_await b.popup_changed_.wait();
        }(*this, resolved_before),
        wait, "popup address"));
    if (!pending_popup_ || pending_popup_->first <= resolved_before || !page_)
        co_return cdp::Page::Settled::None;
    std::string target = std::move(pending_popup_->second);
    pending_popup_.reset();
    auto main = page_;
    std::exception_ptr failure = co_await common::caught(main->goto_url(target, limit));
    last_url_ = main->url();
    if (!failure)
        co_return cdp::Page::Settled::Loaded;
    try {
        std::rethrow_exception(failure);
    } catch (const common::TimeoutError&) {
        co_return cdp::Page::Settled::StillLoading;
    } catch (...) {
        // The page shows the browser's error page, which the answer shows.
        browser_log()->debug("popup load failed: {}", common::error_text(failure));
    }
    co_return cdp::Page::Settled::Loaded;
}

void WorkspaceBrowser::note_crash()
{
    if (crash_seen_ || !launched_)
        return;
    crash_seen_ = true;
    lost_page_ = url();
    // A load that waits for its document would otherwise wait out its
    // whole limit on a page that is gone.
    if (page_)
        page_->mark_closed();
}

asio::awaitable<void> WorkspaceBrowser::on_crash(std::optional<std::uint64_t> launch)
{
    auto self = shared_from_this();
    co_await emit_status("reconnecting", "Chromium crashed");
    auto guard = co_await lock.lock();
    // A navigation that met the crash has reset and started the browser
    // again while this waited: the new one is not to be reset.
    if (launch && *launch != launches_)
        co_return;
    (void)co_await common::caught(save_storage_state(true));
    page_.reset();
    context_.reset();
    co_await hard_reset();
}

asio::awaitable<void> WorkspaceBrowser::hard_reset()
{
    auto self = shared_from_this();
    screencast_on_ = false;
    cdp_.reset();
    page_.reset();
    launched_ = false;
    if (frame_task_) {
        frame_task_->cancel();
        for (int i = 0; i < 200 && frame_task_->running() > 0; ++i)
            co_await common::sleep_for(std::chrono::milliseconds(10));
    }
    frame_task_.reset();
    frame_queue_.reset();
    // The context is the browser's one default context: it ends with the
    // driver.
    context_.reset();
    if (pw_) {
        auto driver = std::move(pw_);
        pw_.reset();
        driver->set_on_close({});
        co_await driver->shutdown(settings_.stop_grace);
    }
    if (proxy_) {
        proxy_->stop();
        proxy_.reset();
    }
    if (!launch_tmpdir_.empty()) {
        std::error_code ec;
        fs::remove_all(launch_tmpdir_, ec);
        launch_tmpdir_.clear();
    }
}

asio::awaitable<void> WorkspaceBrowser::close(bool wipe_profile)
{
    auto self = shared_from_this();
    closed_ = true;
    if (settings_.on_close_for_test)
        settings_.on_close_for_test();
    {
        auto guard = co_await lock.lock();
        (void)co_await common::caught(save_storage_state(true));
        co_await hard_reset();
    }
    if (!wipe_profile)
        co_return;
    if (settings_.workers) {
        auto wipe = [root = workspace_root] { wipe_profile_dir(root); };
        co_await common::run_on_pool(*settings_.workers, std::move(wipe));
    } else {
        wipe_profile_dir(workspace_root);
    }
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
