// The git decoration routes: the handlers with a workspace bound, and the
// real backend's routes on 127.0.0.1 for what a request's own shape decides.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/git_repo.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::testing::spit;
using HandlerFn = asio::awaitable<Response> (*)(Request&);

// What `handler` answers for `query` with `binding` bound.
Response bound_answer(const mcp_os::WorkspaceBinding& binding, HandlerFn handler, std::string query)
{
    asio::io_context ioc;
    common::WorkerPool pool(2);
    Request request;
    request.raw_query = std::move(query);
    request.loop = ioc.get_executor();
    request.workers = &pool;
    auto done = asio::co_spawn(ioc, mcp_os::with_workspace_binding(binding, handler(request)), asio::use_future);
    ioc.run();
    return done.get();
}

class FsGitRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::init_repo(ws());
        git_status::clear_git_cache();
    }
    void TearDown() override { git_status::clear_git_cache(); }

    fs::path ws() const { return dir_.path() / "ws"; }
    Response local(HandlerFn handler, std::string query)
    {
        return bound_answer(mcp_os::WorkspaceBinding{.local_root = ws()}, handler, std::move(query));
    }

    process_test::TempDir dir_;
};

TEST_F(FsGitRoutes, OverlayAndForceFlags)
{
    spit(ws() / "a.txt", "a\n");
    const fs::path count = dir_.path() / "count";
    testing::FakeBin bin(dir_.path() / "bin");
    bin.counting_git(count);

    const Response first = local(handle_git, "");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"ok":true,"git_available":true,"roots":[{"path":".","branch":"main"}],)"
                          R"("files":{"a.txt":"untracked"},"dirs":{},"truncated":false,"roots_count":1})");
    // The work tree check, the configuration read, the status.
    constexpr std::size_t READ = 3;
    EXPECT_EQ(testing::line_count(count), READ);
    struct Case {
        std::string force;
        bool rebuilds;
    };
    const Case cases[] = {
        {"force=1", true}, {"force=true", true}, {"force=yes", true}, {"force=True", false},
        {"force=TRUE", false}, {"force=0", false}, {"force=", false}, {"force=%201", false},
    };
    for (const Case& c : cases) {
        const std::size_t before = testing::line_count(count);
        const Response r = local(handle_git, c.force);
        EXPECT_EQ(r.status, 200) << c.force;
        EXPECT_EQ(testing::line_count(count), before + (c.rebuilds ? READ : 0)) << c.force;
    }
}

TEST_F(FsGitRoutes, DiffAnswers)
{
    spit(ws() / "two.txt", "a\nb\n");
    fs::create_directories(ws() / "folder");
    spit(dir_.path() / "secret.txt", "s\n");
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"path=two.txt", 200,
         R"({"ok":true,"path":"two.txt","status":"untracked","has_diff":true,"added":[1,2],"deleted":[]})"},
        {"path=folder", 200,
         R"({"ok":false,"path":"folder","status":"","has_diff":false,"added":[],"deleted":[],"error":"not a file"})"},
        {"", 400, R"({"error":"path required"})"},
        {"path=", 400, R"({"error":"path required"})"},
        {"path=..%2Fsecret.txt", 403, R"({"error":"path outside workspace: ../secret.txt"})"},
        {"path=.plimo%2Fx", 403, R"({"error":"protected path: .plimo/x"})"},
        {"path=%20%20", 403, R"({"error":"empty path"})"},
    };
    for (const Case& c : cases) {
        const Response r = local(handle_diff, c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
}

TEST_F(FsGitRoutes, BadInputNeverFailsTheRoutes)
{
    // A path of 64 KB: an answer of the route's own, never a 500.
    const Response long_path = local(handle_diff, "path=" + std::string(64 * 1024, 'a'));
    EXPECT_TRUE(long_path.status == 200 || long_path.status == 403) << long_path.status << long_path.body;
    EXPECT_EQ(json::parse(long_path.body).at("ok"), false) << long_path.body.substr(0, 200);

    // 100,000 untracked files (beside a tracked one, so git lists each), a
    // corrupt ".git" and one pointing nowhere.
    spit(ws() / "many" / "tracked", "t\n");
    testing::commit_all(ws());
    for (int i = 0; i < 100000; ++i)
        std::ofstream(ws() / "many" / ("f" + std::to_string(i)));
    fs::create_directories(ws() / "corrupt" / ".git");
    spit(ws() / "corrupt" / ".git" / "config", "[[[");
    spit(ws() / "nowhere" / ".git", "gitdir: /nowhere\n");
    const Response r = local(handle_git, "force=1");
    EXPECT_EQ(r.status, 200);
    const json::object o = json::parse(r.body).as_object();
    EXPECT_EQ(o.at("ok"), true);
    EXPECT_EQ(o.at("roots_count"), 3);
    // Within its time-out git lists the folder; past it the root has no paths.
    const json::object& files = o.at("files").as_object();
    if (!files.empty()) {
        EXPECT_GE(files.size(), 100000U);
        EXPECT_EQ(files.at("many/f99999"), "untracked");
        EXPECT_EQ(o.at("dirs").as_object().at("many"), "untracked");
    }
}

TEST_F(FsGitRoutes, RealRoutesNeedTheirTokenAndAnswerJson)
{
    spit(ws() / "two.txt", "a\nb\n");
    control::RegistryDocument doc;
    doc.workspaces = {control::WorkspaceRow{.id = "loc", .path = ws().string()}};
    control::save_registry(doc);
    testing::AppServer server;
    const testing::Reply git = server.get("/api/fs/git?workspace_id=loc");
    EXPECT_EQ(git.status, 200);
    EXPECT_EQ(git.one("content-type"), "application/json");
    EXPECT_NE(git.body.find(R"("files":{"two.txt":"untracked"})"), std::string::npos) << git.body;
    const testing::Reply diff = server.get("/api/fs/diff?workspace_id=loc&path=..%2Fsecret.txt");
    EXPECT_EQ(diff.status, 403);
    EXPECT_EQ(diff.body, R"({"error":"path outside workspace: ../secret.txt"})");
    // Without the launch token neither route answers, not even in the query.
    for (const char* path : {"/api/fs/git", "/api/fs/diff?path=two.txt"}) {
        const testing::Reply bare = testing::curl_argv({server.url(path)});
        EXPECT_EQ(bare.status, 401) << path;
        const testing::Reply queried = testing::curl_argv(
            {server.url(std::string(path) + (std::string(path).find('?') == std::string::npos ? "?" : "&")
                        + "token=" + server.app().launch_token())});
        EXPECT_EQ(queried.status, 401) << path;
    }
    control::reset_registry();
}

// An SSH workspace: the overlay answers the fixed fallback without any git
// run, and the diff looks only at the local stub.
class FsGitRoutesSsh : public ssh_test::ConnectedSsh {};

TEST_F(FsGitRoutesSsh, NoGitForAnSshWorkspace)
{
    testing::init_repo(remote);
    ssh_test::spit(remote / "on-host.txt", "remote\n");
    const fs::path stub = sshd.dir() / "stub";
    fs::create_directories(stub);
    const mcp_os::WorkspaceBinding binding{
        .local_root = stub,
        .remote = std::make_shared<const mcp_os::SshHost>(
            mcp_os::SshHost({.host = std::string(ssh_test::SshdFixture::ALIAS), .remote_path = remote.string()})),
    };
    const fs::path count = sshd.dir() / "git-count";
    testing::FakeBin bin(sshd.dir() / "fake-bin");
    bin.counting_git(count);
    const std::size_t ssh_before = sshd.client_call_count("ssh");
    for (const char* query : {"", "force=1"}) {
        const Response r = bound_answer(binding, handle_git, query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":false,"git_available":false,"roots":[],"files":{},"dirs":{}})") << query;
    }
    const Response diff = bound_answer(binding, handle_diff, "path=on-host.txt");
    EXPECT_EQ(diff.status, 200);
    EXPECT_EQ(json::parse(diff.body).at("error"), "not a file") << diff.body;
    EXPECT_EQ(testing::line_count(count), 0U);
    EXPECT_EQ(sshd.client_call_count("ssh"), ssh_before);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
