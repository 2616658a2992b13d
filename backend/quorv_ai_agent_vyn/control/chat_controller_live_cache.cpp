// The live bubble cache: the latest bubble of every run the session has
// seen, the streamed chunks folded into it, its re-emission after a focus or
// tab switch, and the short wait a paint grants a pending row write.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <utility>

#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller_detail.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller_live_detail.hpp"
#include "quorv_ai_agent_vyn/control/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace live_bubble {

BubblePtr share(json::object bubble)
{
    return std::make_shared<const json::object>(std::move(bubble));
}

json::object empty_bubble(bool done)
{
    return json::object{{"type", "ai"},          {"content", ""},          {"contentSegments", json::array()},
                        {"thinking", nullptr},   {"toolCalls", json::array()}, {"isDone", done},
                        {"pendingPermissions", json::array()}, {"subagents", json::array()}};
}

bool is_set(const json::object& o, std::string_view key) noexcept
{
    return !is_empty_value(o.if_contains(key));
}

std::string text_of(const json::object& o, std::string_view key)
{
    return common::text_or_empty(o.if_contains(key));
}

std::string first_chat(std::initializer_list<std::string_view> candidates)
{
    for (std::string_view c : candidates) {
        if (!c.empty())
            return common::strip(c);
    }
    return {};
}

} // namespace live_bubble

namespace {

std::string text_or_blank(const json::object& o, std::string_view key)
{
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null())
        return {};
    return v->is_string() ? std::string(v->get_string()) : common::py_str(*v);
}

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// The position of the last object element of a list; NONE when none. Other
// elements are left where they are and never joined onto.
std::size_t last_object(const json::array& list)
{
    for (std::size_t i = list.size(); i > 0; --i) {
        if (list[i - 1].is_object())
            return i - 1;
    }
    return NONE;
}

} // namespace

ChatController::BubblePtr ChatController::live_bubble(const std::string& run_id) const
{
    auto it = last_bubble_by_run_.find(run_id);
    return it == last_bubble_by_run_.end() ? nullptr : it->second;
}

void ChatController::merge_delta_into_live_bubble(std::string_view run_id, std::string_view chunk,
                                                  std::string_view kind)
{
    const std::string rid = common::strip(run_id);
    if (rid.empty() || chunk.empty())
        return;
    BubblePtr cached = live_bubble(rid);
    json::object bubble = cached ? *cached : live_bubble::empty_bubble(false);
    if (kind == "thinking") {
        json::value& thinking = bubble["thinking"];
        const std::size_t last = thinking.is_array() ? last_object(thinking.get_array()) : NONE;
        if (last == NONE) {
            json::object block{{"content", chunk}, {"order", 0}, {"closed", false}};
            if (thinking.is_array() && !thinking.get_array().empty())
                thinking.get_array().push_back(std::move(block));
            else
                thinking = json::array{std::move(block)};
        } else {
            json::object& block = thinking.get_array()[last].get_object();
            block["content"] = append_content_delta(text_or_blank(block, "content"), chunk);
        }
        bubble["content"] = text_or_blank(bubble, "content");
    } else {
        json::value& segments = bubble["contentSegments"];
        if (!segments.is_array())
            segments = json::array();
        json::array& list = segments.get_array();
        const std::size_t last = last_object(list);
        if (last == NONE || live_bubble::is_set(list[last].get_object(), "closed")) {
            list.push_back(json::object{{"text", chunk}, {"afterToolCallId", nullptr}, {"order", 0}, {"closed", false}});
        } else {
            json::object& segment = list[last].get_object();
            segment["text"] = append_content_delta(text_or_blank(segment, "text"), chunk);
        }
        bubble["content"] = append_content_delta(text_or_blank(bubble, "content"), chunk);
    }
    last_bubble_by_run_[rid] = live_bubble::share(std::move(bubble));
}

boost::asio::awaitable<bool> ChatController::reemit_live_run()
{
    auto self = shared_from_this();
    const std::string rid = !bubble_run_id_.empty() ? bubble_run_id_ : active_run_id_;
    if (!busy_ || rid.empty())
        co_return false;
    BubblePtr bubble = live_bubble(rid);
    if (!bubble)
        co_return false;
    const std::string chat = live_bubble::first_chat({watch_task_id_, state_ ? state_->task_id : std::string()});
    auto started = run_started_at_.find(rid);
    json::object status{{"type", "status"},
                        {"text", "running"},
                        {"run_id", rid},
                        {"busy", true},
                        {"silent", true},
                        {"run_started_at", started != run_started_at_.end() ? started->second : 0}};
    co_await emit(status, chat);
    json::object msg{{"type", "bubble"}, {"run_id", rid}, {"bubble", *bubble}, {"done", false}};
    co_await emit(msg, chat);
    co_return true;
}

boost::asio::awaitable<void> ChatController::await_pending_bubble_flush()
{
    auto self = shared_from_this();
    common::TaskPtr pending = bubble_disk_task_;
    if (!common::is_running(pending))
        co_return;
    // The wait on the handle ends with the time limit; the write itself is
    // never cancelled and goes on in the background.
    try {
        auto written = pending->wait();
        auto limit = clock_.sleep_for(chat_controller_detail::seconds(0.15));
        co_await common::race(std::move(written), std::move(limit));
    } catch (const std::exception&) {
        // A failed write and a cancelled wait end the wait as the time limit
        // does: the paint goes on with what is on disk.
    }
}

} // namespace quorv_ai_agent_vyn::control
