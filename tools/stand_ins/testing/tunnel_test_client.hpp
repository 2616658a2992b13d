// The backend's side of the tunnel in miniature, for the tests that play
// runs with the demo agent over real sockets, and the parse of an event
// stream's body. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"

namespace stand_in_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace common = quorv_ai_agent_vyn::common;

inline constexpr auto CLIENT_LIMIT = std::chrono::seconds(60);

// How the test client answers the tool calls it gets.
enum class Answer {
    Result,
    // A result with isError true.
    ErrorResult,
    // Nothing at all.
    Silent,
    // Malformed JSON, an unknown id and wrong types first, then the result.
    JunkThenResult,
};

// The backend's side of the tunnel in miniature, on its own thread: binds
// one task, watches its events from `after_seq`, answers tool calls as told.
// It ends when `runs` watches have ended with "terminal", watching again
// after every other ending (runs 0: at the first ending of any kind), or
// after CLIENT_LIMIT.
class TunnelClient {
public:
    TunnelClient(std::string url, std::string task_id, Answer answer, std::string output, int runs = 1,
                 std::int64_t after_seq = 0)
        : url_(std::move(url)), task_id_(std::move(task_id)), answer_(answer), output_(std::move(output)),
          runs_(runs), after_seq_(after_seq)
    {
        auto bound = bound_.get_future();
        thread_ = std::thread([this] {
            asio::io_context io;
            asio::co_spawn(io, session(io.get_executor()), [this](std::exception_ptr e) { failure_ = e; });
            io.run_for(CLIENT_LIMIT);
        });
        if (bound.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("the test client did not bind its task");
    }
    ~TunnelClient() { join(); }

    void join()
    {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    int tool_calls_seen() const { return tool_calls_seen_.load(); }

    // Read after join().
    std::vector<json::object> rpc_requests;
    std::vector<json::object> watch_events;
    json::object watch_end;

private:
    asio::awaitable<void> send(common::WsConnection& ws, const json::value& frame)
    {
        std::string text = common::dumps(frame);
        co_await ws.write_text(text);
    }

    asio::awaitable<void> watch(common::WsConnection& ws, const std::string& id, std::int64_t after_seq)
    {
        // Frames are named first: GCC 12 mishandles initializer lists inside
        // co_await expressions.
        json::object frame{{"type", "control"},
                           {"id", id},
                           {"method", "watch_ui_events"},
                           {"params", json::object{{"task_id", task_id_}, {"after_seq", after_seq}, {"watch_id", id}}}};
        co_await send(ws, frame);
    }

    asio::awaitable<void> answer(common::WsConnection& ws, const json::object& request)
    {
        const json::value id = request.at("jsonrpc").at("id");
        json::object result{{"content", json::array{json::object{{"type", "text"}, {"text", output_}}}},
                            {"isError", answer_ == Answer::ErrorResult}};
        if (answer_ == Answer::Silent) co_return;
        if (answer_ == Answer::JunkThenResult) {
            std::string malformed = "{\"type\": \"rpc_response\", \"jsonrpc\": {";
            co_await ws.write_text(malformed);
            const json::object junk[] = {
                {{"type", "rpc_response"}, {"jsonrpc", json::object{{"id", id.as_int64() + 1000}, {"result", result}}}},
                {{"type", "rpc_response"}, {"jsonrpc", "not an object"}},
                {{"type", "rpc_response"}, {"jsonrpc", json::object{{"id", common::dumps(id)}, {"result", result}}}},
                {{"type", "rpc_response"}, {"jsonrpc", json::object{{"id", id}, {"result", "not an object"}}}},
            };
            for (const auto& frame : junk) co_await send(ws, frame);
        }
        json::object reply{{"type", "rpc_response"}, {"jsonrpc", json::object{{"id", id}, {"result", result}}}};
        co_await send(ws, reply);
    }

    asio::awaitable<void> session(asio::any_io_executor ex)
    {
        common::WsConnection ws = co_await common::ws_connect(ex, url_);
        common::WsMessage hello = co_await ws.read();
        EXPECT_EQ(common::loads(hello.data).at("type").as_string(), "hello");
        json::object bind{{"type", "bind"}, {"task_id", task_id_}, {"platform", "linux"}, {"shell", "bash"}};
        co_await send(ws, bind);
        common::WsMessage ack = co_await ws.read();
        EXPECT_TRUE(common::loads(ack.data).at("ok").as_bool()) << ack.data;
        co_await watch(ws, "w1", after_seq_);
        bound_.set_value();
        int watches = 1;
        int terminal = 0;
        // Bounded: a run has a few dozen events, an idle re-watch two frames.
        for (int frames = 0; frames < 5000; ++frames) {
            common::WsMessage message = co_await ws.read();
            json::object frame = common::loads(message.data).as_object();
            const std::string type(frame.at("type").as_string());
            if (type == "rpc_request") {
                rpc_requests.push_back(frame);
                ++tool_calls_seen_;
                co_await answer(ws, frame);
            } else if (type == "control_event") {
                if (frame.contains("done")) {
                    watch_end = frame;
                    const bool ended_run = frame.contains("reason") && frame.at("reason").as_string() == "terminal";
                    if (ended_run) ++terminal;
                    if (runs_ == 0 || terminal >= runs_) break;
                    if (!ended_run)
                        co_await common::sleep_for(std::chrono::milliseconds(20));
                    const std::string id = "w" + std::to_string(++watches);
                    co_await watch(ws, id, frame.at("last_seq").as_int64());
                    continue;
                }
                if (!frame.at("event").is_null()) watch_events.push_back(frame.at("event").as_object());
            }
        }
        co_await ws.close(1000, "done");
    }

    std::string url_;
    std::string task_id_;
    Answer answer_;
    std::string output_;
    int runs_;
    std::int64_t after_seq_;
    std::promise<void> bound_;
    std::atomic<int> tool_calls_seen_{0};
    std::exception_ptr failure_;
    std::thread thread_;
};

// An event stream's body: its events and the message that ended it.
struct Stream {
    std::vector<json::object> events;
    json::object ending;
};

inline Stream parse_stream(const std::string& body)
{
    Stream out;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find("\n\n", at);
        std::string frame = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? body.size() : end + 2;
        if (!frame.starts_with("data: ")) continue;
        json::object message = common::loads(frame.substr(6)).as_object();
        if (message.contains("event")) {
            out.events.push_back(message.at("event").as_object());
        } else {
            out.ending = message;
        }
    }
    return out;
}

} // namespace stand_in_test
