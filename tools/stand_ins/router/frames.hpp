// The frames of the tunnel as the router side writes and reads them: one JSON
// object per WebSocket message, named by its "type" member.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace plimo::stand_ins {

/// A received message that is not a JSON object with a string "type".
class FrameError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Router → client frames, members in wire order ("type" first).
boost::json::object hello_frame(std::string_view connection_id, std::string_view pod_name,
                                std::string_view mcp_os_url, std::optional<double> soft_wait_seconds = {});
/// "error" is left out when empty.
boost::json::object bind_ack_frame(std::string_view task_id, bool ok, std::string_view error = {});
/// "error" is left out when null.
boost::json::object control_response_frame(std::string_view id, boost::json::value result,
                                           boost::json::value error = nullptr);
/// One UI event of a watch (null: a keep-alive).
boost::json::object control_event_frame(std::string_view watch_id, boost::json::value event);

/// How a watch ends.
struct WatchEnd {
    bool evicted = false;
    /// Null: no error member.
    boost::json::value error = nullptr;
};
boost::json::object control_done_frame(std::string_view watch_id, const WatchEnd& end = {});
boost::json::object pong_frame();
/// A tool call; "run_id" is left out when empty, "jsonrpc" carries id,
/// method and params.
boost::json::object rpc_request_frame(std::string_view task_id, std::string_view server_id,
                                      std::string_view run_id, boost::json::value rpc_id,
                                      std::string_view method, boost::json::object params);
boost::json::object task_evicted_frame(std::string_view task_id);
boost::json::object task_rebound_frame(std::string_view task_id);

/// The message text of a frame: separators ", " and ": ", ASCII only.
std::string encode_frame(const boost::json::value& frame);
/// A received message as a frame. Throws FrameError.
boost::json::object decode_frame(std::string_view text);

} // namespace plimo::stand_ins
