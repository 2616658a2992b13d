#include "stand_ins/router/frames.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

namespace si = plimo::stand_ins;
namespace json = boost::json;

namespace {

struct GoldenFrame {
    const char* name;
    json::object frame;
    const char* text;
};

// The exact text of each router frame on the wire: members in protocol
// order, separators ", " and ": ", non-ASCII escaped.
TEST(TunnelFrames, EachFrameMatchesItsGoldenText)
{
    const GoldenFrame cases[] = {
        {"hello", si::hello_frame("conn-1", "pod-a", "http://127.0.0.1:9/mcp/conn-1"),
         R"({"type": "hello", "connection_id": "conn-1", "pod_name": "pod-a", "mcp_os_url": "http://127.0.0.1:9/mcp/conn-1"})"},
        {"hello with soft wait", si::hello_frame("c", "p", "u", 2.5),
         R"({"type": "hello", "connection_id": "c", "pod_name": "p", "mcp_os_url": "u", "soft_wait_seconds": 2.5})"},
        {"bind_ack ok", si::bind_ack_frame("t1", true), R"({"type": "bind_ack", "task_id": "t1", "ok": true})"},
        {"bind_ack refused", si::bind_ack_frame("t1", false, "no"),
         R"({"type": "bind_ack", "task_id": "t1", "ok": false, "error": "no"})"},
        {"control_response", si::control_response_frame("id-1", json::object{{"a", 1}}),
         R"({"type": "control_response", "id": "id-1", "result": {"a": 1}})"},
        {"control_response error",
         si::control_response_frame("id-1", json::object{}, json::object{{"message", "bad"}}),
         R"({"type": "control_response", "id": "id-1", "result": {}, "error": {"message": "bad"}})"},
        {"control_event", si::control_event_frame("w", json::object{{"seq", 3}, {"text", "\xc3\xa9"}}),
         R"({"type": "control_event", "watch_id": "w", "event": {"seq": 3, "text": "\u00e9"}})"},
        {"control_event keep-alive", si::control_event_frame("w", nullptr),
         R"({"type": "control_event", "watch_id": "w", "event": null})"},
        {"control_event done", si::control_done_frame("w"),
         R"({"type": "control_event", "watch_id": "w", "done": true})"},
        {"control_event evicted", si::control_done_frame("w", {.evicted = true, .error = "gone"}),
         R"({"type": "control_event", "watch_id": "w", "done": true, "evicted": true, "error": "gone"})"},
        {"pong", si::pong_frame(), R"({"type": "pong"})"},
        {"rpc_request",
         si::rpc_request_frame("t1", "os", "r1", 7, "tools/call",
                               json::object{{"name", "read"}, {"arguments", json::object{{"path", "a"}}}}),
         R"({"type": "rpc_request", "task_id": "t1", "server_id": "os", "run_id": "r1", "jsonrpc": {"id": 7, "method": "tools/call", "params": {"name": "read", "arguments": {"path": "a"}}}})"},
        {"rpc_request without run", si::rpc_request_frame("t1", "ui", "", "x", "initialize", {}),
         R"({"type": "rpc_request", "task_id": "t1", "server_id": "ui", "jsonrpc": {"id": "x", "method": "initialize", "params": {}}})"},
        {"task_evicted", si::task_evicted_frame("t1"), R"({"type": "task_evicted", "task_id": "t1"})"},
        {"task_rebound", si::task_rebound_frame("t1"), R"({"type": "task_rebound", "task_id": "t1"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(si::encode_frame(c.frame), c.text) << c.name;
}

TEST(TunnelFrames, DecodeTakesObjectsWithAStringType)
{
    EXPECT_EQ(si::decode_frame(R"({"type": "ping"})").at("type").as_string(), "ping");
    for (const char* bad : {"[1]", "{\"type\": 3}", "{}", "not json", "\"ping\""})
        EXPECT_THROW(si::decode_frame(bad), si::FrameError) << bad;
}

} // namespace
