// The fixture of the tunnel client's integration suites: the stand-in
// router program over real sockets, scripted through its control routes,
// and protocol time on a scaled clock. Test-only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace tunnel_test {

namespace tunnel = quorv_ai_agent_vyn::tunnel;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline double seconds(vc::Clock::Duration d)
{
    return std::chrono::duration<double>(d).count();
}

class TunnelStandInTest : public vt::LoopTest {
protected:
    vc::WorkerPool pool{2};
    std::unique_ptr<vc::ScaledClock> clock;
    std::optional<stand_in_test::StandInProgram> program;
    std::string router;
    std::string ca;
    fs::path state;
    std::shared_ptr<tunnel::TunnelClient> client;
    std::atomic<bool> loop_done{false};
    bool running = false;
    vt::LogCapture logs{2048, spdlog::level::debug};

    void SetUp() override
    {
        LoopTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "plimo-tunnel-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state = pattern;
        clock = std::make_unique<vc::ScaledClock>(1.0);
    }

    void TearDown() override
    {
        if (client) {
            on_loop([c = client]() -> asio::awaitable<void> { co_await c->close(); });
            // Back-off waits are plain sleeps: move time past the longest.
            for (int i = 0; i < 1000 && running && !loop_done; ++i) {
                clock->advance(30s);
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(!running || loop_done);
            on_loop([this] { client.reset(); });
        }
        ::unsetenv("PLIMO_PERSIST_TUNNEL_TASKS");
        std::error_code ec;
        fs::remove_all(state, ec);
    }

    void start_stand_ins(bool tls = false)
    {
        std::vector<std::string> args{"--host", "127.0.0.1"};
        if (tls)
            args.push_back("--tls");
        program.emplace(args);
        router = program->router();
        ca = program->value("ca");
    }

    std::vector<std::string> curl_args(std::vector<std::string> args) const
    {
        if (!ca.empty())
            args.insert(args.begin(), {"--cacert", ca});
        return args;
    }

    json::value control(const std::string& path, const json::object& body)
    {
        auto r = stand_in_test::curl(curl_args({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                                vc::dumps(body), router + "/_stand_in" + path}));
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.json();
    }

    json::object tunnel_state()
    {
        return stand_in_test::curl(curl_args({router + "/_stand_in/tunnel"})).json().as_object();
    }

    json::array router_requests()
    {
        return stand_in_test::curl(curl_args({router + "/_stand_in/requests?service=router"}))
            .json()
            .at("requests")
            .as_array();
    }

    void make_client(tunnel::TunnelClientOptions options)
    {
        if (options.router_url.empty())
            options.router_url = router;
        options.registry_dir = state;
        options.clock = clock.get();
        if (!ca.empty())
            options.tls.extra_ca_file = ca;
        client = on_loop([&] { return tunnel::TunnelClient::create(loop.executor(), pool, std::move(options)); });
    }

    void run()
    {
        running = true;
        loop.spawn(
            [](std::shared_ptr<tunnel::TunnelClient> c, std::atomic<bool>* done) -> asio::awaitable<void> {
                co_await c->run_forever();
                *done = true;
            }(client, &loop_done),
            "tunnel run_forever");
    }

    json::object stats()
    {
        return on_loop([this] { return client->stats(); });
    }

    // Polls `pred` (run on the loop) until it holds; bounded.
    template <class P>
    bool eventually(P pred, std::chrono::milliseconds limit = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (on_loop([&] { return pred(); }))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool ready_soon()
    {
        return eventually([&] { return client->stats().at("up").as_bool(); });
    }

    std::size_t connections() { return tunnel_state().at("connections").as_array().size(); }

    // The frames of `type` the stand-in received, oldest first.
    std::vector<json::object> frames_of(std::string_view type)
    {
        std::vector<json::object> out;
        const json::object seen = tunnel_state();
        for (const auto& f : seen.at("frames").as_array())
            if (f.at("frame").at("type") == json::value(json::string(type)))
                out.push_back(f.at("frame").as_object());
        return out;
    }

    // Sends `frame` to the client on every open connection.
    void send_frame(const json::object& frame) { control("/tunnel/send", json::object{{"frame", frame}}); }

    // A tool call (request `id`) of task `task_id` as the router sends it;
    // `server_id` names the tool server (none: the os tools).
    static json::object tool_call_frame(std::int64_t id, const std::string& task_id, const std::string& name,
                                        json::object arguments, std::string_view server_id = {})
    {
        json::object frame{{"type", "rpc_request"}, {"task_id", task_id}, {"run_id", "run-1"}};
        if (!server_id.empty())
            frame["server_id"] = server_id;
        frame["jsonrpc"] = json::object{{"jsonrpc", "2.0"},
                                        {"id", id},
                                        {"method", "tools/call"},
                                        {"params", json::object{{"name", name}, {"arguments", std::move(arguments)}}}};
        return frame;
    }

    // The answer the stand-in received for request `id`, waiting for it
    // (bounded); empty when none came.
    json::object answer_to(std::int64_t id, std::chrono::milliseconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& f : frames_of("rpc_response"))
                if (f.at("jsonrpc").at("id") == id)
                    return f.at("jsonrpc").as_object();
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no answer to " << id;
        return {};
    }

    std::string affinity_in_jar()
    {
        return on_loop([&] {
            std::string found;
            for (const auto& c : client->cookies().all())
                if (c.name == tunnel::AFFINITY_COOKIE_NAME)
                    found += c.value;
            return found;
        });
    }

    std::string log_text() { return logs.text(); }
};

} // namespace tunnel_test
