// The live view of a workspace browser: the screencast's start and stop, the
// viewport size, and the user's pointer, wheel, key and paste input, all
// through the page's one DevTools session and all under the page lock. The
// frame path itself (browser_record.cpp) takes no lock.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "quorv_ai_agent_vyn/mcp_os/browser/browser_coords.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_keys.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::object screencast_params()
{
    // No size limit: the frames come at the viewport's own size.
    return json::object{{"format", "jpeg"}, {"quality", 90}, {"everyNthFrame", 1}};
}

} // namespace

// Runs with the lock held and a session open. The command is awaited before any state changes, so
// a send that throws leaves screencast_on_ and the frame size as they were.
asio::awaitable<void> WorkspaceBrowser::send_start_screencast()
{
    auto session = cdp_;
    (void)co_await session->send("Page.startScreencast", screencast_params());
    // Kept apart from viewport_w_: a resize while the screencast is off changes that pair and
    // leaves this one until the next start.
    frame_viewport_w_ = viewport_w_;
    frame_viewport_h_ = viewport_h_;
    screencast_on_ = true;
}

// Answers nullopt once the caller counts as a watcher, otherwise the error text. A failed start is
// not counted, so it must not be paired with a stop_screencast, which would take away another
// watcher's count.
asio::awaitable<std::optional<std::string>> WorkspaceBrowser::start_screencast()
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    if (auto error = co_await ensure_ready())
        co_return error;
    if (auto error = co_await ensure_cdp())
        co_return error;
    // A worker that ended on a failure would leave every later frame to
    // fill the queue and be dropped.
    ensure_frame_worker();
    // Counted before the send and taken back below if it fails. A second watcher raises the count
    // from 1 to 2 and returns at the next check, without a second Page.startScreencast.
    ++screencast_subscribers_;
    touch();
    if (screencast_on_)
        co_return std::nullopt;
    if (auto failure = co_await common::failure_of(send_start_screencast())) {
        screencast_subscribers_ = std::max(0, screencast_subscribers_ - 1);
        screencast_on_ = false;
        co_return "screencast failed: " + *failure;
    }
    co_return std::nullopt;
}

// Takes one watcher away; the last to leave ends the screencast and gives the page back the size
// it had before the view resized it. The count never goes below 0.
asio::awaitable<void> WorkspaceBrowser::stop_screencast()
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    if (screencast_subscribers_ > 0)
        --screencast_subscribers_;
    if (screencast_subscribers_ > 0)
        co_return;
    if (screencast_on_) {
        // Cleared before the send, whose failure is ignored: a session that has gone has no
        // screencast left to stop.
        screencast_on_ = false;
        if (auto session = cdp_)
            (void)co_await common::failure_of([](std::shared_ptr<cdp::Session> s) -> asio::awaitable<void> {
                (void)co_await s->send("Page.stopScreencast");
            }(std::move(session)));
    }
    // Taken and cleared in one step, so the next view's first resize saves a size afresh. If the
    // saved size is in force again, nothing is sent.
    const auto agent = std::exchange(agent_viewport_, std::nullopt);
    if (!agent || *agent == std::pair{viewport_w_, viewport_h_})
        co_return;
    // A browser that is not running opens at the size when it starts again.
    if (auto page = page_)
        if (auto failure = co_await common::failure_of(page->set_viewport(agent->first, agent->second))) {
            browser_log()->debug("browser[{}]: viewport restore failed: {}", workspace_id, *failure);
            co_return;
        }
    std::tie(viewport_w_, viewport_h_) = *agent;
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::resize_viewport(int width, int height,
                                                                              std::string /*owner_token*/)
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    if (auto error = co_await ensure_ready())
        co_return error;
    // Clamped before the comparison, so a request beyond the limits can count as no change: at
    // 3840 by 2400, asking for 5000 by 3000 sends nothing.
    const auto [w, h] = clamp_viewport(width, height);
    if (w == viewport_w_ && h == viewport_h_)
        co_return std::nullopt;
    auto failure = co_await common::failure_of([](WorkspaceBrowser& b, int w2, int h2) -> asio::awaitable<void> {
        auto page = b.page_;
        if (!page)
            throw std::runtime_error("browser not ready");
        co_await page->set_viewport(w2, h2);
        // Only a view's first resize saves the size, before it is overwritten: going from 1600x900
        // to 1920x1080 to 1280x720 keeps 1600x900 here for the last stop_screencast to restore.
        if (!b.agent_viewport_)
            b.agent_viewport_.emplace(b.viewport_w_, b.viewport_h_);
        b.viewport_w_ = w2;
        b.viewport_h_ = h2;
        b.touch();
        // With no running screencast there is nothing to restart; the next start takes up the new
        // size.
        if (!b.screencast_on_ || !b.cdp_)
            co_return;
        auto session = b.cdp_;
        (void)co_await common::failure_of([](std::shared_ptr<cdp::Session> s) -> asio::awaitable<void> {
            (void)co_await s->send("Page.stopScreencast");
        }(session));
        (void)co_await session->send("Page.startScreencast", screencast_params());
        b.frame_viewport_w_ = w2;
        b.frame_viewport_h_ = h2;
    }(*this, w, h));
    if (failure)
        co_return "resize failed: " + *failure;
    co_return std::nullopt;
}

// One token owns the size at a time: a claim replaces the holder, and a release counts only from
// the holder, so a former owner's late release cannot drop the new one.
void WorkspaceBrowser::set_resize_owner(const std::string& token, bool claim)
{
    if (claim)
        resize_owner_ = token;
    else if (resize_owner_ && *resize_owner_ == token)
        resize_owner_.reset();
}

bool WorkspaceBrowser::is_resize_owner(const std::string& token) const
{
    // No owner and an empty owner token both make everyone an owner.
    return !resize_owner_ || resize_owner_->empty() || *resize_owner_ == token;
}

// Runs one input operation under the lock, with the browser launched and the session open. A
// launch or session error comes back as it is, an exception from op gets the prefix, and op's own
// answer passes through. The callers' lambdas capture by reference, which holds because each
// caller awaits this call and so its frame outlives op.
asio::awaitable<std::optional<std::string>>
WorkspaceBrowser::with_input(std::string_view prefix,
                             std::function<asio::awaitable<std::optional<std::string>>()> op)
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    if (auto error = co_await ensure_ready())
        co_return error;
    if (auto error = co_await ensure_cdp())
        co_return error;
    // Refused input (an unknown event, an unsupported key) still counts as
    // the user's activity.
    touch();
    std::optional<std::string> answer;
    auto failure = co_await common::failure_of(
        [](decltype(op)& body, std::optional<std::string>& out) -> asio::awaitable<void> {
            out = co_await body();
        }(op, answer));
    if (failure)
        co_return std::string(prefix) + *failure;
    co_return answer;
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::pointer_event(std::string event_type, std::int64_t x,
                                                                            std::int64_t y, std::string button,
                                                                            std::int64_t click_count)
{
    if (button != "left" && button != "right" && button != "middle" && button != "none")
        button = "left";
    co_return co_await with_input("pointer failed: ", [&]() -> asio::awaitable<std::optional<std::string>> {
        auto session = cdp_;
        auto mouse = [&](std::string_view type, int buttons) {
            return json::object{{"type", type}, {"x", x},           {"y", y},
                                {"button", button}, {"buttons", buttons}, {"clickCount", click_count}};
        };
        if (event_type == "mousePressed") {
            // The DevTools bit of the pressed button: 1 for left, 2 for right. It replaces the
            // former value instead of adding to it, so left and then right leaves 2, which later
            // moves report as held.
            mouse_buttons_ = button == "left" ? 1 : button == "right" ? 2 : 4;
            (void)co_await session->send("Input.dispatchMouseEvent", mouse("mousePressed", mouse_buttons_));
        } else if (event_type == "mouseReleased") {
            (void)co_await session->send("Input.dispatchMouseEvent", mouse("mouseReleased", 0));
            mouse_buttons_ = 0;
        } else if (event_type == "mouseMoved") {
            (void)co_await session->send("Input.dispatchMouseEvent",
                                         json::object{{"type", "mouseMoved"},
                                                      {"x", x},
                                                      {"y", y},
                                                      {"button", "none"},
                                                      {"buttons", mouse_buttons_}});
            co_return std::nullopt;
        } else if (event_type == "click") {
            mouse_buttons_ = 1;
            (void)co_await session->send("Input.dispatchMouseEvent", mouse("mousePressed", 1));
            (void)co_await session->send("Input.dispatchMouseEvent", mouse("mouseReleased", 0));
            mouse_buttons_ = 0;
        } else {
            co_return "unknown pointer event: " + event_type;
        }
        // Presses and moves save nothing; the storage state is saved once a release or a whole
        // click has been answered.
        if (event_type == "mouseReleased" || event_type == "click")
            co_await save_storage_state(false);
        co_return std::nullopt;
    });
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::wheel(std::int64_t x, std::int64_t y, std::int64_t dx,
                                                                    std::int64_t dy)
{
    co_return co_await with_input("wheel failed: ", [&]() -> asio::awaitable<std::optional<std::string>> {
        auto session = cdp_;
        (void)co_await session->send(
            "Input.dispatchMouseEvent",
            json::object{{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", dx}, {"deltaY", dy}});
        co_return std::nullopt;
    });
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::key_event(std::string key, std::string text,
                                                                        std::int64_t modifiers, std::string event)
{
    co_return co_await with_input("key failed: ", [&]() -> asio::awaitable<std::optional<std::string>> {
        // Worked out before the first send, so an unsupported key sends nothing. A stroke may need
        // several commands, each sent after the answer to the one before; a failure leaves the
        // rest unsent.
        auto commands = key_input_commands(key, text, modifiers, event);
        if (!commands)
            co_return "unsupported key: " + key;
        auto session = cdp_;
        for (auto& command : *commands)
            (void)co_await session->send(command.method, std::move(command.params));
        co_return std::nullopt;
    });
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::paste_text(std::string text)
{
    co_return co_await with_input("paste failed: ", [&]() -> asio::awaitable<std::optional<std::string>> {
        // The text goes in whole, without key events, and replaces the selection. Empty text is
        // sent too, and so deletes what is selected.
        auto session = cdp_;
        (void)co_await session->send("Input.insertText", json::object{{"text", text}});
        co_return std::nullopt;
    });
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
