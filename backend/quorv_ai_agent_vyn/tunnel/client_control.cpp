// TunnelClient: the control channel. One control request gets one
// control_response; a UI event watch gets control_event frames until it
// ends, and always ends with a control_cancel frame.
#include <boost/asio/error.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_state.hpp"

namespace quorv_ai_agent_vyn::tunnel {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// A router error as RouterControlError carries it: an object as it is,
// anything else as {"message": its text}.
json::object error_object(const json::value& error)
{
    if (error.is_object())
        return error.get_object();
    return json::object{{"message", common::py_str(error)}};
}

} // namespace

asio::awaitable<json::object> TunnelClient::control(std::string method, json::object params)
{
    auto self = shared_from_this();
    State& s = *s_;
    co_await wait_ready(CONTROL_TIMEOUT_SECONDS);
    const std::string id = common::uuid4();
    // Filed before the frame is queued: the answer cannot overtake it.
    std::shared_ptr<PendingControl> record = expect_control(id);
    json::object frame;
    frame["type"] = "control";
    frame["id"] = id;
    frame["method"] = method;
    frame["params"] = std::move(params);
    enqueue(std::move(frame));
    auto answered = record->event.wait();
    auto limit = s.clock.sleep_for(seconds_of(CONTROL_TIMEOUT_SECONDS));
    std::size_t first = co_await common::race(std::move(answered), std::move(limit));
    if (first == 1) {
        if (auto it = s.pending_control.find(id); it != s.pending_control.end() && it->second == record)
            s.pending_control.erase(it);
        ++s.control_timeouts;
        throw TunnelTimeoutError("control " + method + " timed out");
    }
    if (common::py_truthy(record->error))
        throw RouterControlError(error_object(record->error));
    if (record->result.is_object())
        co_return std::move(record->result.get_object());
    co_return json::object{};
}

TunnelWatch TunnelClient::watch_ui_events(std::string task_id, std::int64_t after_seq)
{
    return TunnelWatch(shared_from_this(), std::move(task_id), after_seq);
}

asio::awaitable<std::shared_ptr<WatchQueue>> TunnelClient::start_watch(std::string watch_id, std::string task_id,
                                                                      std::int64_t after_seq)
{
    auto self = shared_from_this();
    co_await wait_ready(WATCH_READY_TIMEOUT_SECONDS);
    // Registered before the start frame is queued: no event is lost.
    std::shared_ptr<WatchQueue> queue = open_watch(watch_id);
    json::object params;
    params["task_id"] = task_id;
    params["after_seq"] = after_seq;
    params["watch_id"] = watch_id;
    json::object frame;
    frame["type"] = "control";
    frame["id"] = watch_id;
    frame["method"] = "watch_ui_events";
    frame["params"] = std::move(params);
    enqueue(std::move(frame));
    co_return queue;
}

void TunnelClient::end_watch(const std::string& watch_id, const std::shared_ptr<WatchQueue>& queue)
{
    State& s = *s_;
    if (auto it = s.watch_queues.find(watch_id); it != s.watch_queues.end() && it->second == queue)
        s.watch_queues.erase(it);
    // Also after a lost connection, whose watches are already gone: the
    // frame waits in the queue for the next one like any other.
    enqueue(json::object{{"type", "control_cancel"}, {"id", watch_id}});
}

// --- TunnelWatch -----------------------------------------------------------------

TunnelWatch::TunnelWatch(std::shared_ptr<TunnelClient> client, std::string task_id, std::int64_t after_seq)
    : client_(std::move(client)), watch_id_(common::uuid4()), task_id_(std::move(task_id)), after_seq_(after_seq)
{
}

TunnelWatch::TunnelWatch(TunnelWatch&& other) noexcept
    : client_(std::move(other.client_)), watch_id_(std::move(other.watch_id_)),
      task_id_(std::move(other.task_id_)), after_seq_(other.after_seq_), queue_(std::move(other.queue_)),
      ended_(std::exchange(other.ended_, true))
{
}

TunnelWatch& TunnelWatch::operator=(TunnelWatch&& other) noexcept
{
    if (this != &other) {
        close();
        client_ = std::move(other.client_);
        watch_id_ = std::move(other.watch_id_);
        task_id_ = std::move(other.task_id_);
        after_seq_ = other.after_seq_;
        queue_ = std::move(other.queue_);
        ended_ = std::exchange(other.ended_, true);
    }
    return *this;
}

TunnelWatch::~TunnelWatch()
{
    close();
}

void TunnelWatch::close() noexcept
{
    if (ended_)
        return;
    ended_ = true;
    if (client_ && queue_) {
        try {
            client_->end_watch(watch_id_, queue_);
        } catch (...) {
            // Only an allocation can fail here; the router ends the watch
            // with the connection.
        }
    }
}

asio::awaitable<std::optional<json::value>> TunnelWatch::next()
{
    if (ended_ || !client_)
        co_return std::nullopt;
    if (!queue_) {
        // Not registered and nothing sent when the tunnel is not ready.
        std::shared_ptr<WatchQueue> started = co_await client_->start_watch(watch_id_, task_id_, after_seq_);
        queue_ = std::move(started);
    }
    std::exception_ptr failure;
    try {
        while (true) {
            json::object item = co_await queue_->get();
            if (common::member_flag(item, "done")) {
                if (common::member_flag(item, "evicted"))
                    throw TaskEvictedError(task_id_);
                if (common::member_flag(item, "error"))
                    throw RouterControlError(error_object(item.at("error")));
                break;
            }
            if (json::value* event = item.if_contains("event"); event && !event->is_null()) {
                json::value out = std::move(*event);
                co_return out;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    close();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::nullopt;
}

} // namespace quorv_ai_agent_vyn::tunnel
