/*
 * Turns one browser command into calls on the workspace's browser and answers the tab that sent
 * it. The workspace and its root are settled first, and an error reply ends the command if either
 * is lacking. Subscribe and unsubscribe work on the relay's entry for the tab, while the other
 * commands fetch the browser from the pool and drive it. Input, resize and history calls yield an
 * optional error text that one shared last step sends; navigate and reload yield tool results that
 * are answered on the spot.
 */
#include "quorv_ai_agent_vyn/web/ui/ui_browser_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/ui/browser_relay.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::string text_field(const json::object& msg, std::string_view key, std::string_view fallback = {})
{
    return common::member_text(msg, key, {.fallback = fallback});
}

// Digits in a string such as "12" are accepted, while "abc" throws. Callers read their integers
// before the browser call, so a bad field leaves the page untouched.
std::int64_t int_field(const json::object& msg, std::string_view key, std::int64_t fallback = 0)
{
    return common::member_int(msg, key, {.fallback = fallback});
}

// The session id of a tab's session; another sink is told apart by its
// address.
std::string sink_id_of(const UiSink& sink)
{
    // The id keys the tab's relay entry, so subscribe and unsubscribe must derive the same one. A
    // session without an id falls through to the address, which is unique only among living sinks.
    if (const auto* session = dynamic_cast<const SseClient*>(&sink); session && !session->session_id().empty())
        return session->session_id();
    return std::to_string(reinterpret_cast<std::uintptr_t>(&sink));
}

json::object error_reply(std::string message) { return json::object{{"type", "error"}, {"message", std::move(message)}}; }

// The first content item's text of a tool result, when there is one.
std::string result_text(const json::object& result)
{
    // A result of any other shape gives an empty string instead of throwing; the navigate branch
    // then puts its own text in place.
    const json::value* content = result.if_contains("content");
    if (!content || !content->is_array() || content->get_array().empty()) return {};
    const json::value& first = content->get_array().front();
    if (!first.is_object()) return {};
    const json::value* text = first.get_object().if_contains("text");
    return text && text->is_string() ? std::string(text->get_string()) : std::string();
}

bool result_is_error(const json::object& result)
{
    // A missing flag, or one that is not a bool, counts as success.
    const json::value* flag = result.if_contains("isError");
    return flag && flag->is_bool() && flag->get_bool();
}

} // namespace

asio::awaitable<void> handle_browser_msg(std::shared_ptr<UiSink> sink, json::object msg, control::WorkspaceHub& hub,
                                         const control::UiClient* client, BrowserRelay& relay)
{
    // The relay comes in by reference, which the coroutine does not keep alive across its awaits;
    // this pointer does. The relay must therefore be owned by a shared_ptr.
    auto keep = relay.shared_from_this();
    const std::string type = text_field(msg, "type");
    // The hub and the client are used here only, before the first co_await, so nothing after a
    // suspension depends on them.
    const std::string wid = browser_viewing_id(hub, client, msg);
    if (wid.empty()) {
        (void)co_await sink->send_json(error_reply("no workspace for browser"));
        co_return;
    }
    const auto root = browser_root(wid);
    if (!root) {
        (void)co_await sink->send_json(error_reply("workspace not found: " + wid));
        co_return;
    }
    auto& pool = relay.pool();
    const std::string sink_id = sink_id_of(*sink);

    if (type == "browser_subscribe") {
        auto browser = co_await pool.get(wid, *root);
        // The entry is made before the start, so the statuses of the launch already reach this
        // tab. False means the tab's entry needs no start, and the command goes straight to the
        // replay.
        if (relay.subscribe(wid, sink_id, sink)) {
            std::optional<std::string> error;
            std::exception_ptr failure;
            try {
                error = co_await browser->start_screencast();
            } catch (...) {
                // A handler cannot contain co_await, so the exception is kept, the relay is told
                // of the outcome, and only then is it thrown again.
                failure = std::current_exception();
            }
            // Reached on success, error text and exception alike: it tells the relay whether this
            // entry now holds a counted subscription, and so whether the next subscribe must start
            // again.
            co_await relay.start_finished(wid, sink_id, !failure && !error);
            if (failure) std::rethrow_exception(failure);
            if (error) {
                (void)co_await sink->send_json(error_reply(*error));
                (void)co_await sink->send_json(json::object{
                    {"type", "browser_status"}, {"workspace_id", wid}, {"status", "error"}, {"message", *error}});
                co_return;
            }
        }
        // Fetched after the awaits above, and its fields are copied into the message before the
        // send can suspend. The frame may come from a browser since closed; an empty URL or a zero
        // size is filled from the current one.
        const BrowserLastFrame* last = relay.last_frame(wid);
        const auto [vw, vh] = browser->viewport();
        if (last && !last->frame_b64.empty()) {
            (void)co_await sink->send_json(json::object{{"type", "browser_state"},
                                                        {"workspace_id", wid},
                                                        {"url", last->url.empty() ? browser->url() : last->url},
                                                        {"frame_b64", last->frame_b64},
                                                        {"viewport_w", last->viewport_w != 0 ? last->viewport_w : vw},
                                                        {"viewport_h", last->viewport_h != 0 ? last->viewport_h : vh}});
        } else {
            (void)co_await sink->send_json(json::object{{"type", "browser_status"},
                                                        {"workspace_id", wid},
                                                        {"status", "ready"},
                                                        {"message", ""},
                                                        {"url", browser->url()},
                                                        {"viewport_w", vw},
                                                        {"viewport_h", vh}});
        }
        co_return;
    }
    // Handled ahead of the pool lookup below, so that unsubscribing never creates a browser.
    if (type == "browser_unsubscribe") {
        co_await relay.unsubscribe(wid, sink_id);
        co_return;
    }

    auto browser = co_await pool.get(wid, *root);
    std::optional<std::string> error;
    if (type == "browser_pointer" || type == "browser_click") {
        const std::string event = type == "browser_click" ? "click" : text_field(msg, "event", "click");
        const auto x = int_field(msg, "x");
        const auto y = int_field(msg, "y");
        const std::string button = text_field(msg, "button", "left");
        const auto clicks = int_field(msg, "click_count", 1);
        error = co_await browser->pointer_event(event, x, y, button, clicks);
    } else if (type == "browser_scroll") {
        const auto x = int_field(msg, "x");
        const auto y = int_field(msg, "y");
        const auto dx = int_field(msg, "dx");
        const auto dy = int_field(msg, "dy");
        error = co_await browser->wheel(x, y, dx, dy);
    } else if (type == "browser_key") {
        const std::string key = text_field(msg, "key");
        const std::string text = text_field(msg, "text");
        const auto modifiers = int_field(msg, "modifiers");
        const std::string event = text_field(msg, "event", "press");
        error = co_await browser->key_event(key, text, modifiers, event);
    } else if (type == "browser_type") {
        const std::string text = text_field(msg, "text");
        // A newline becomes Enter, "ab" is pasted, "a" is a key carrying its text, and an empty
        // text becomes a space key with no text.
        if (text == "\n")
            error = co_await browser->key_event("Enter");
        else if (common::cp_len(text) > 1)
            error = co_await browser->paste_text(text);
        else
            error = co_await browser->key_event(text.empty() ? std::string(" ") : text, text);
    } else if (type == "browser_paste") {
        error = co_await browser->paste_text(text_field(msg, "text"));
    } else if (type == "browser_resize") {
        // Held within int before the browser bounds the size itself.
        const auto width = int_field(msg, "width", 1280);
        const auto height = int_field(msg, "height", 720);
        // A plain cast could turn a huge value into an unrelated size. Clamped, 2147483648000
        // becomes 2147483647, while -5 passes through unchanged.
        auto to_int = [](std::int64_t v) {
            return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                             std::numeric_limits<int>::max()));
        };
        error = co_await browser->resize_viewport(to_int(width), to_int(height), sink_id);
    } else if (type == "browser_navigate") {
        const json::object result = co_await browser->navigate(text_field(msg, "url"));
        if (result_is_error(result)) {
            std::string message = result_text(result);
            (void)co_await sink->send_json(error_reply(message.empty() ? "navigate failed" : std::move(message)));
        } else {
            (void)co_await sink->send_json(json::object{{"type", "browser_status"},
                                                        {"workspace_id", wid},
                                                        {"status", "ready"},
                                                        {"url", browser->url()},
                                                        {"message", ""}});
        }
        co_return;
    } else if (type == "browser_back") {
        error = co_await browser->go_back();
    } else if (type == "browser_forward") {
        error = co_await browser->go_forward();
    } else if (type == "browser_reload") {
        const json::object result = co_await browser->reload();
        if (result_is_error(result)) (void)co_await sink->send_json(error_reply("reload failed"));
        co_return;
    } else {
        // An unknown type is ignored without a reply, though the pool has already made the
        // workspace's browser object by then.
        co_return;
    }
    if (error && !error->empty()) (void)co_await sink->send_json(error_reply(*error));
}

} // namespace quorv_ai_agent_vyn::web
