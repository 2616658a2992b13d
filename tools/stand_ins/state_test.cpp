// The state folder over real sockets: the stand-ins stopped and started again
// on the same folder keep the sign-in, the chats and their ports, as the
// cloud does across its own restarts; damaged documents are set aside.
#include "stand_ins/saved_state.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "stand_ins/stand_ins.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"
#include "stand_ins/testing/tunnel_test_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace si = plimo::stand_ins;
using stand_in_test::Answer;
using stand_in_test::curl;
using stand_in_test::CurlResult;
using stand_in_test::post_json;
using stand_in_test::TunnelClient;

si::StandInsOptions saved_options(const fs::path& dir)
{
    return si::StandInsOptions{
        .demo = {.enabled = true, .tool_call_timeout = std::chrono::seconds(30), .step = std::chrono::milliseconds(2)},
        .state_dir = dir};
}

unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// One side of the user: signs in with the device flow, keeps a chat.
struct SavedUser {
    std::string issuer;
    std::string router;

    CurlResult form(const std::string& path, const std::vector<std::string>& fields) const
    {
        std::vector<std::string> args = {"-X", "POST"};
        for (const auto& f : fields) args.insert(args.end(), {"--data-urlencode", f});
        args.push_back(issuer + path);
        return curl(args);
    }

    // The device flow to its end: the code, the sign-in page opened with
    // it, the token poll. Returns the token answer.
    json::object sign_in() const
    {
        CurlResult device = form(std::string(si::DEVICE_PATH), {"client_id=account", "scope=openid offline_access"});
        EXPECT_EQ(device.status, 200) << device.body;
        const json::object d = device.json().as_object();
        EXPECT_EQ(curl({std::string(d.at("verification_uri_complete").as_string())}).status, 200);
        CurlResult token = form(std::string(si::TOKEN_PATH), {"grant_type=urn:ietf:params:oauth:grant-type:device_code",
                                                              "device_code=" + std::string(d.at("device_code").as_string()),
                                                              "client_id=account"});
        EXPECT_EQ(token.status, 200) << token.body;
        return token.json().as_object();
    }

    CurlResult refresh(const std::string& refresh_token) const
    {
        return form(std::string(si::TOKEN_PATH),
                    {"grant_type=refresh_token", "refresh_token=" + refresh_token, "client_id=account"});
    }

    CurlResult userinfo(const std::string& access_token) const
    {
        return curl({"-H", "Authorization: Bearer " + access_token, issuer + std::string(si::USERINFO_PATH)});
    }

    std::string api(const std::string& rest) const { return router + "/api/v1/chat/tasks" + rest; }
    std::string tunnel() const { return "ws://" + router.substr(router.find("//") + 2) + std::string(si::TUNNEL_PATH); }

    // Sends a message while a tunnel client answers the run's tool call, and
    // reads the task's stream from `after_seq` to the run's end.
    stand_in_test::Stream converse(const std::string& task_id, const std::string& text, std::int64_t after_seq) const
    {
        TunnelClient client(tunnel(), task_id, Answer::Result, "notes.txt\n", 1, after_seq);
        CurlResult sent = post_json(api("/" + task_id + "/messages"), json::object{{"text", text},
                                                                                  {"permission_mode", 2},
                                                                                  {"mcp_os_url", ""},
                                                                                  {"model_id", "model-small"},
                                                                                  {"execute_approved_plan", false}});
        EXPECT_EQ(sent.status, 200) << sent.body;
        CurlResult stream = curl({"-N", api("/" + task_id + "/events/stream?after_seq=" + std::to_string(after_seq))}, 60);
        client.join();
        return stand_in_test::parse_stream(stream.body);
    }
};

std::string reply_of(const stand_in_test::Stream& stream)
{
    std::string reply;
    for (const auto& e : stream.events) {
        if (e.at("kind").as_string() == "delta") reply += e.at("text").as_string();
    }
    return reply;
}

TEST(StateFolderIntegration, ARestartKeepsTheSignInTheChatsAndThePortsThatAreFree)
{
    process_test::TempDir tmp;
    const fs::path dir = tmp.path() / "stand-ins";
    std::string refresh_token;
    std::string access_token;
    std::string task_id;
    std::int64_t last_seq = 0;
    std::size_t first_run_events = 0;
    std::uint16_t router_port = 0;
    std::uint16_t identity_port = 0;
    std::uint16_t content_port = 0;
    {
        si::StandIns cloud(saved_options(dir));
        cloud.start();
        SavedUser user{cloud.identity_issuer(), cloud.router_url()};
        json::object tokens = user.sign_in();
        refresh_token = std::string(tokens.at("refresh_token").as_string());
        access_token = std::string(tokens.at("access_token").as_string());
        CurlResult task = post_json(user.api(""), json::object{{"model_id", "model-small"},
                                                               {"workspace_id", "ws-1"},
                                                               {"mcp_os_url", ""}});
        ASSERT_EQ(task.status, 200) << task.body;
        task_id = std::string(task.json().at("task_id").as_string());
        stand_in_test::Stream first = user.converse(task_id, "What is here?", 0);
        ASSERT_EQ(first.ending.at("reason").as_string(), "terminal");
        EXPECT_NE(reply_of(first).find("notes.txt"), std::string::npos) << reply_of(first);
        last_seq = first.ending.at("last_seq").as_int64();
        first_run_events = first.events.size();
        router_port = cloud.router_port();
        identity_port = cloud.identity_port();
        content_port = cloud.content_port();
    }

    // Private to the user: it holds the signing secret and refresh tokens.
    EXPECT_EQ(mode_of(dir), 0700u);
    for (std::string_view name : {si::STATE_IDENTITY, si::STATE_ROUTER_TASKS, si::STATE_PORTS})
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    for (const auto& entry : fs::directory_iterator(dir / si::STATE_ROUTER_HISTORY))
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();

    // Another program holds the content port now: that one service moves.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor squatter(io);
    squatter.open(boost::asio::ip::tcp::v4());
    squatter.set_option(boost::asio::socket_base::reuse_address(true));
    squatter.bind({boost::asio::ip::make_address("127.0.0.1"), content_port});
    squatter.listen();

    si::StandIns cloud(saved_options(dir));
    cloud.start();
    EXPECT_EQ(cloud.router_port(), router_port);
    EXPECT_EQ(cloud.identity_port(), identity_port);
    EXPECT_NE(cloud.content_port(), content_port);
    EXPECT_EQ(curl({cloud.content_url() + "/api/version"}).status, 200);
    SavedUser user{cloud.identity_issuer(), cloud.router_url()};

    // Still signed in: the refresh token refreshes, and the tokens signed
    // before the restart still verify.
    CurlResult refreshed = user.refresh(refresh_token);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(user.userinfo(access_token).status, 200);
    CurlResult info = user.userinfo(std::string(refreshed.json().at("access_token").as_string()));
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json().at("preferred_username").as_string(), "ada");
    EXPECT_EQ(user.refresh("never-issued").status, 400);

    // The chat and its history are there, the run that was played included.
    CurlResult task = curl({user.api("/" + task_id)});
    ASSERT_EQ(task.status, 200) << task.body;
    EXPECT_EQ(task.json().at("task").at("status").as_string(), "TASK_STATUS_SUCCEEDED");
    CurlResult messages = curl({user.api("/" + task_id + "/messages")});
    ASSERT_EQ(messages.status, 200);
    ASSERT_EQ(messages.json().at("messages").as_array().size(), 1u);
    CurlResult events = curl({user.api("/" + task_id + "/events?limit=100000")});
    ASSERT_EQ(events.status, 200);
    EXPECT_EQ(events.json().at("events").as_array().size(), first_run_events);
    EXPECT_EQ(events.json().at("last_seq").as_int64(), last_seq);

    // A message in the old chat gets its reply, numbered on from the old ones.
    stand_in_test::Stream second = user.converse(task_id, "And now?", last_seq);
    ASSERT_EQ(second.ending.at("reason").as_string(), "terminal");
    // (A new stream first re-sends the old run's final bubble.)
    auto fresh = std::find_if(second.events.begin(), second.events.end(),
                              [&](const json::object& e) { return e.at("seq").as_int64() > last_seq; });
    ASSERT_NE(fresh, second.events.end());
    EXPECT_EQ(fresh->at("seq").as_int64(), last_seq + 1);
    EXPECT_EQ(fresh->at("kind").as_string(), "user");
    EXPECT_NE(reply_of(second).find("notes.txt"), std::string::npos) << reply_of(second);
    messages = curl({user.api("/" + task_id + "/messages")});
    EXPECT_EQ(messages.json().at("messages").as_array().size(), 2u);
}

// A damaged document is moved aside, its service starts empty, the rest of
// the folder is read as it is and nothing fails.
TEST(StateFolderIntegration, ADamagedDocumentIsSetAsideAndItsServiceStartsEmpty)
{
    struct Case {
        const char* name;
        std::string file;
        std::string content;
        // The document moved aside: the file itself, or its service's folder.
        std::string set_aside;
    };
    const Case cases[] = {
        {"identity_not_json", std::string(si::STATE_IDENTITY), "{\"signing_secret\": ", std::string(si::STATE_IDENTITY)},
        {"identity_wrong_shape", std::string(si::STATE_IDENTITY), "{\"signing_secret\": 7}", std::string(si::STATE_IDENTITY)},
        {"tasks_not_an_object", std::string(si::STATE_ROUTER_TASKS), "[1, 2]", "router"},
        {"history_wrong_shape", std::string(si::STATE_ROUTER_HISTORY) + "/x.json", "{\"task_id\": \"x\", \"events\": 3}",
         "router"},
        {"history_not_utf8", std::string(si::STATE_ROUTER_HISTORY) + "/x.json", "{\"task_id\": \"\xff\"}", "router"},
        {"ports_wrong_type", std::string(si::STATE_PORTS), "{\"router\": \"eighty\"}", std::string(si::STATE_PORTS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        process_test::TempDir tmp;
        const fs::path dir = tmp.path() / "stand-ins";
        std::string kept_task;
        {
            // A good folder first: one task, one sign-in.
            si::StandIns cloud(saved_options(dir));
            cloud.start();
            kept_task = std::string(cloud.put_task(json::object{{"workspace_id", "ws-1"}}).at("task_id").as_string());
        }
        fs::create_directories((dir / c.file).parent_path());
        std::ofstream(dir / c.file, std::ios::binary | std::ios::trunc) << c.content;

        si::StandIns cloud(saved_options(dir));
        ASSERT_NO_THROW(cloud.start());
        EXPECT_TRUE(fs::exists(dir / (c.set_aside + ".damaged")));
        const bool router_damaged = c.set_aside == "router";
        EXPECT_EQ(cloud.task(kept_task).has_value(), !router_damaged);
        SavedUser user{cloud.identity_issuer(), cloud.router_url()};
        json::object tokens = user.sign_in();
        EXPECT_EQ(user.userinfo(std::string(tokens.at("access_token").as_string())).status, 200);
        EXPECT_EQ(post_json(user.api(""), json::object{{"model_id", "m"}, {"workspace_id", "w"}, {"mcp_os_url", ""}})
                      .status,
                  200);
    }
}

// A folder that cannot be made is a clear error of start(), not a crash.
TEST(StateFolderIntegration, AFolderThatCannotBeMadeFailsTheStart)
{
    process_test::TempDir tmp;
    std::ofstream(tmp.path() / "a-file") << "x";
    si::StandIns cloud(saved_options(tmp.path() / "a-file" / "stand-ins"));
    try {
        cloud.start();
        FAIL() << "started";
    } catch (const si::StateError& e) {
        EXPECT_NE(std::string(e.what()).find("a-file"), std::string::npos) << e.what();
    }
}

} // namespace
