#include "stand_ins/router/frames.hpp"

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;

json::object hello_frame(std::string_view connection_id, std::string_view pod_name, std::string_view mcp_os_url,
                         std::optional<double> soft_wait_seconds)
{
    json::object f{{"type", "hello"}, {"connection_id", connection_id}, {"pod_name", pod_name},
                   {"mcp_os_url", mcp_os_url}};
    if (soft_wait_seconds) f["soft_wait_seconds"] = *soft_wait_seconds;
    return f;
}

json::object bind_ack_frame(std::string_view task_id, bool ok, std::string_view error)
{
    json::object f{{"type", "bind_ack"}, {"task_id", task_id}, {"ok", ok}};
    if (!error.empty()) f["error"] = error;
    return f;
}

json::object control_response_frame(std::string_view id, json::value result, json::value error)
{
    json::object f{{"type", "control_response"}, {"id", id}, {"result", std::move(result)}};
    if (!error.is_null()) f["error"] = std::move(error);
    return f;
}

json::object control_event_frame(std::string_view watch_id, json::value event)
{
    return {{"type", "control_event"}, {"watch_id", watch_id}, {"event", std::move(event)}};
}

json::object control_done_frame(std::string_view watch_id, const WatchEnd& end)
{
    json::object f{{"type", "control_event"}, {"watch_id", watch_id}, {"done", true}};
    if (end.evicted) f["evicted"] = true;
    if (!end.error.is_null()) f["error"] = end.error;
    return f;
}

json::object pong_frame()
{
    return {{"type", "pong"}};
}

json::object rpc_request_frame(std::string_view task_id, std::string_view server_id, std::string_view run_id,
                               json::value rpc_id, std::string_view method, json::object params)
{
    json::object f{{"type", "rpc_request"}, {"task_id", task_id}, {"server_id", server_id}};
    if (!run_id.empty()) f["run_id"] = run_id;
    f["jsonrpc"] = json::object{{"id", std::move(rpc_id)}, {"method", method}, {"params", std::move(params)}};
    return f;
}

json::object task_evicted_frame(std::string_view task_id)
{
    return {{"type", "task_evicted"}, {"task_id", task_id}};
}

json::object task_rebound_frame(std::string_view task_id)
{
    return {{"type", "task_rebound"}, {"task_id", task_id}};
}

std::string encode_frame(const json::value& frame)
{
    return common::dumps(frame);
}

json::object decode_frame(std::string_view text)
{
    json::value value;
    try {
        value = common::loads(text);
    } catch (const common::JsonDecodeError& e) {
        throw FrameError(std::string("decode frame: ") + e.what());
    }
    if (!value.is_object()) throw FrameError("decode frame: not a JSON object");
    const auto* type = value.as_object().if_contains("type");
    if (!type || !type->is_string()) throw FrameError("decode frame: no string member \"type\"");
    return std::move(value.as_object());
}

} // namespace plimo::stand_ins
