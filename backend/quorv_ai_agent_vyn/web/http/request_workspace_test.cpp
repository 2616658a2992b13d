// The request binding, through probe routes of the test's own served by the
// backend's application on loopback: what the handler sees of the path
// sandbox, on the loop and in its pool work.
#include "quorv_ai_agent_vyn/web/http/request_workspace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::testing::ScopedEnv;
using process_test::TempDir;
using testing::AppServer;
using testing::Reply;

// What the probe handlers saw; loop only, except the atomics.
struct Probe {
    std::atomic<int> runs{0};
    // Requests that asked to meet ("?meet=1") wait here until two have come.
    int arrived = 0;
    common::AsyncEvent both_here;
};

asio::awaitable<Response> report(Request& request, Probe& probe)
{
    ++probe.runs;
    json::object out;
    out["loop"] = mcp_os::workspace_root().string();
    if (request.query("meet")) {
        if (++probe.arrived == 2) probe.both_here.set();
        bool met = true;
        try {
            auto meet = common::with_timeout(probe.both_here.wait(), std::chrono::seconds(10), "meet");
            co_await std::move(meet);
        } catch (const common::TimeoutError&) {
            met = false;
        }
        out["met"] = met;
    }
    auto remote = mcp_os::remote_for_rpc();
    out["remote"] = remote ? remote->host() : "";
    if (remote) {
        auto list = [remote] { return mcp_os::SshConnection(*remote).listdir(remote->remote_path()); };
        json::array names;
        for (auto& name : co_await common::run_on_pool(*request.workers, std::move(list))) names.emplace_back(name);
        out["listed"] = std::move(names);
    }
    auto in_pool = [] { return mcp_os::workspace_root().string(); };
    out["pool"] = co_await common::run_on_pool(*request.workers, std::move(in_pool));
    out["after"] = mcp_os::workspace_root().string();
    co_return Response::json(out);
}

std::string str(const json::value& v)
{
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

control::WorkspaceRow local_row(std::string id, std::string path, bool enabled = true)
{
    return control::WorkspaceRow{.id = std::move(id), .path = std::move(path), .enabled = enabled};
}

class RequestWorkspaceIntegration : public ::testing::Test {
protected:
    RequestWorkspaceIntegration()
        : fallback_env("WORKSPACE", fallback.path().string()), server("http://127.0.0.1:9", [this](App& app) {
              auto probe_handler = [this](Request& request) { return report(request, probe); };
              app.add_route(Method::Get, "/probe", request_workspace_route(probe_handler));
              app.add_route(Method::Post, "/probe", request_workspace_route(probe_handler));
              app.add_route(Method::Delete, "/probe", request_workspace_route(probe_handler));
              app.add_route(Method::Get, "/fail",
                            request_workspace_route([this](Request&) -> asio::awaitable<Response> {
                                ++probe.runs;
                                throw std::runtime_error("handler failed");
                            }));
          })
    {
        mcp_os::set_focused_workspace_root(std::nullopt);
    }
    ~RequestWorkspaceIntegration() override { control::reset_registry(); }

    void rows(std::vector<control::WorkspaceRow> list)
    {
        control::RegistryDocument doc;
        doc.workspaces = std::move(list);
        control::save_registry(std::move(doc));
    }
    json::object probe_json(const std::string& query, std::vector<std::string> args = {})
    {
        Reply r = server.get("/probe" + query, std::move(args));
        EXPECT_EQ(r.status, 200) << r.body;
        return common::loads(r.body).as_object();
    }
    std::string real(const fs::path& p) { return fs::weakly_canonical(p).string(); }

    TempDir fallback;
    ScopedEnv fallback_env;
    TempDir a;
    TempDir b;
    Probe probe;
    AppServer server;
};

TEST_F(RequestWorkspaceIntegration, EachRequestSeesItsOwnRootWhileTheyOverlap)
{
    rows({local_row("wa", a.path().string()), local_row("wb", b.path().string())});
    auto first = std::async(std::launch::async, [this] { return probe_json("?workspace_id=wa&meet=1"); });
    auto second = std::async(std::launch::async, [this] { return probe_json("?workspace_id=wb&meet=1"); });
    const auto ra = first.get();
    const auto rb = second.get();
    EXPECT_EQ(ra.at("met"), true);
    EXPECT_EQ(rb.at("met"), true);
    for (const char* at : {"loop", "pool", "after"}) {
        EXPECT_EQ(str(ra.at(at)), real(a.path())) << at;
        EXPECT_EQ(str(rb.at(at)), real(b.path())) << at;
    }
    EXPECT_EQ(ra.at("remote"), "");
}

TEST_F(RequestWorkspaceIntegration, WhichRootARequestGets)
{
    const auto home = server.scoped_env("HOME", a.path().string());
    fs::create_directories(a.path() / "proj");
    rows({local_row("wa", a.path().string()), local_row("home", "~/proj"),
          local_row("gone", (b.path() / "missing").string()), local_row("off", b.path().string(), false)});
    const std::string unbound = real(fallback.path());
    struct Case {
        std::string query;
        std::string root;
    };
    const std::vector<Case> cases = {
        {"", unbound},
        {"?workspace_id=wa", real(a.path())},
        {"?workspace_id=%20wa%09", real(a.path())},   // blanks around the id
        {"?workspace_id=home", real(a.path() / "proj")}, // "~" expanded
        {"?workspace_id=gone", real(b.path() / "missing")}, // bound though missing
        {"?workspace_id=off", unbound},                // disabled: as without an id
        {"?workspace_id=nobody", unbound},
        {"?workspace_id=WA", unbound},                 // ids match exactly
        {"?workspace_id=" + std::string(10 * 1024, 'x'), unbound},
    };
    for (const auto& c : cases) {
        const auto got = probe_json(c.query);
        EXPECT_EQ(str(got.at("loop")), c.root) << c.query.substr(0, 40);
        EXPECT_EQ(str(got.at("pool")), c.root) << c.query.substr(0, 40);
    }
}

TEST_F(RequestWorkspaceIntegration, StateChangingRequestsNeedTheWorkspaceTheyName)
{
    rows({local_row("wa", a.path().string()), local_row("off", b.path().string(), false)});
    const std::string body_names_b = R"({"workspace_id": "wa"})";
    // The body's id is ignored: only the query counts.
    auto plain = probe_json("", {"-X", "POST", "--data-binary", body_names_b});
    EXPECT_EQ(str(plain.at("loop")), real(fallback.path()));
    EXPECT_EQ(str(probe_json("?workspace_id=wa", {"-X", "DELETE"}).at("loop")), real(a.path()));

    const int runs_before = probe.runs;
    for (const std::string& id : std::vector<std::string>{"nobody", "off", std::string(10 * 1024, 'y')}) {
        Reply r = server.get("/probe?workspace_id=" + id, {"-X", "POST"});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(common::loads(r.body),
                  (json::value{{"error", json::string("workspace not found: " + id)}, {"code", "not_found"}}));
    }
    // A foreign page's POST is refused before anything else.
    Reply foreign = server.get("/probe?workspace_id=wa", {"-X", "POST", "-H", "Origin: http://evil.example"});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"error":"origin check failed"})");
    EXPECT_EQ(probe.runs, runs_before);
}

TEST_F(RequestWorkspaceIntegration, AFailingHandlerLeavesNoBindingBehind)
{
    rows({local_row("wa", a.path().string())});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server.get("/fail?workspace_id=wa").status, 500);
        EXPECT_EQ(str(probe_json("").at("loop")), real(fallback.path()));
    }
}

TEST(RequestWorkspaceSshIntegration, AnSshRowBindsItsStubAndItsHost)
{
    // The fixture comes first: it sets HOME, PATH and the state directory
    // before any thread starts.
    common::testing::SshdFixture sshd;
    const fs::path remote = sshd.dir() / "remote files";
    fs::create_directories(remote / "src");
    std::ofstream(remote / "README") << "x";
    mcp_os::SshHost host({.host = std::string(common::testing::SshdFixture::ALIAS), .remote_path = remote.string()});
    mcp_os::SshConnection conn(host);
    sshd.open_master(conn.login_command(), host.control_socket());

    TempDir stub;
    Probe probe;
    AppServer server("http://127.0.0.1:9", [&probe](App& app) {
        app.add_route(Method::Get, "/probe",
                      request_workspace_route([&probe](Request& request) { return report(request, probe); }));
    });
    control::WorkspaceRow row = local_row("ssh1", stub.path().string());
    row.type = "ssh";
    row.host = json::value(common::testing::SshdFixture::ALIAS);
    row.remote_path = json::value(remote.string());
    control::RegistryDocument doc;
    doc.workspaces = {row};
    control::save_registry(doc);

    Reply r = server.get("/probe?workspace_id=ssh1");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto got = common::loads(r.body).as_object();
    EXPECT_EQ(str(got.at("loop")), fs::weakly_canonical(stub.path()).string());
    EXPECT_EQ(str(got.at("pool")), fs::weakly_canonical(stub.path()).string());
    EXPECT_EQ(str(got.at("remote")), common::testing::SshdFixture::ALIAS);
    json::array listed = got.at("listed").as_array();
    std::sort(listed.begin(), listed.end(),
              [](const json::value& x, const json::value& y) { return x.as_string() < y.as_string(); });
    EXPECT_EQ(listed, (json::array{"README", "src"}));

    // A row without a host cannot be bound: the request fails, the handler
    // never runs.
    row.host = json::value("  ");
    doc.workspaces = {row};
    control::save_registry(doc);
    const int before = probe.runs;
    EXPECT_EQ(server.get("/probe?workspace_id=ssh1").status, 500);
    EXPECT_EQ(probe.runs, before);
    control::reset_registry();
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
