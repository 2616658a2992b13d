// The git decoration routes: the handlers with a workspace bound, and the
// real backend's routes on 127.0.0.1 for what a request's own shape decides.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/bound_call.hpp"
#include "quorv_ai_agent_vyn/web/testing/git_repo.hpp"
#include "quorv_ai_agent_vyn/web/testing/ssh_workspace.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::testing::spit;
using testing::RouteHandler;

class FsGitRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::init_repo(ws());
        git_status::clear_git_cache();
    }
    void TearDown() override { git_status::clear_git_cache(); }

    fs::path ws() const { return dir_.path() / "ws"; }
    Response local(RouteHandler handler, std::string query)
    {
        return testing::call_bound(mcp_os::WorkspaceBinding{.local_root = ws()}, handler, std::move(query));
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
    // The configuration read and the status (no "core.worktree": no work
    // tree check).
    constexpr std::size_t READ = 2;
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

// --- Reads start no program the repository names -------------------------------------

// The three read routes, and add and commit, on the real server over
// 127.0.0.1, in repositories whose configuration names programs. Each such
// program appends to a marker file (and passes its input through), so a run
// of any of them shows.
class GitReadsOfConfiguredRepositories : public ::testing::Test {
protected:
    GitReadsOfConfiguredRepositories()
    {
        spit(dir_.path() / "gitconfig", "[user]\n\tname = Plimo Test\n\temail = test@plimo.invalid\n");
        spit(program_, "#!/bin/sh\necho ran >> '" + marker().string() + "'\nexec cat\n");
        fs::permissions(program_, fs::perms::owner_all);
    }
    ~GitReadsOfConfiguredRepositories() override { control::reset_registry(); }

    fs::path marker() const { return dir_.path() / "marker"; }
    bool ran() const { return fs::exists(marker()); }

    testing::Reply post(std::string_view route, const json::object& body) const
    {
        return server_.get(std::string(route) + "?workspace_id=ws",
                           {"-X", "POST", "-H", "Content-Type: application/json", "-H", "Origin: plimo://localhost",
                            "--data-binary", json::serialize(body)});
    }

    // What the three read routes answer: the overlay, the diff of `file`, the
    // status of the repository at `repo_root` (its code, then its body).
    std::vector<std::string> reads(const std::string& file, const std::string& repo_root) const
    {
        const testing::Reply status = post("/api/git/status", json::object{{"repo_root", repo_root}});
        return {server_.get("/api/fs/git?force=1&workspace_id=ws").body,
                server_.get("/api/fs/diff?workspace_id=ws&path=" + file).body,
                std::to_string(status.status), status.body};
    }

    // The real git in `dir` as the user would run it there (without taking
    // the index lock, so the repository stays as the test made it); its
    // standard output.
    std::string users_git(const fs::path& dir, const std::vector<std::string>& args) const
    {
        common::Environment env = testing::git_test_env();
        env.set["GIT_OPTIONAL_LOCKS"] = "0";
        std::vector<std::string> argv = {testing::real_git()};
        argv.insert(argv.end(), args.begin(), args.end());
        return common::run({.argv = argv, .cwd = dir, .env = env, .err = common::Stdio::Null},
                           {.timeout = std::chrono::seconds(60)})
            .out;
    }

    // A repository at `dir` whose text files have the driver "evil" as
    // their filter and diff driver, with "a.txt" committed and then changed
    // in place: the same size, a later time, so that git must compare its
    // content (through the filter) to tell.
    void changed_repo(const fs::path& dir, std::vector<std::string> init_options = {}) const
    {
        fs::create_directories(dir);
        init_options.insert(init_options.begin(), {"init", "-q", "-b", "main"});
        testing::git(dir, init_options);
        spit(dir / ".gitattributes", "*.txt filter=evil diff=evil\n");
        spit(dir / "a.txt", "one\n");
        testing::commit_all(dir);
        touch_changed(dir / "a.txt");
    }

    static void touch_changed(const fs::path& file)
    {
        spit(file, "two\n");
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    }

    // Registers `ws` as the workspace "ws", which every request names.
    static void name_workspace(const fs::path& ws)
    {
        control::RegistryDocument doc;
        doc.workspaces = {control::WorkspaceRow{.id = "ws", .path = ws.string(), .enabled = true}};
        control::save_registry(doc);
    }

    void configure(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& settings) const
    {
        for (const auto& [key, value] : settings)
            testing::git(dir, {"config", key, value});
    }

    process_test::TempDir dir_;
    fs::path outside_ = dir_.path() / "outside";
    fs::path program_ = dir_.path() / "marker.sh";
    common::testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", (dir_.path() / "gitconfig").string()};
    common::testing::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
    testing::AppServer server_;
};

TEST_F(GitReadsOfConfiguredRepositories, ReadsAnswerAsWithoutThePrograms)
{
    const std::string p = program_.string();
    struct Shape {
        std::string name;
        // The workspace's repository with its change; its configuration
        // names no program yet.
        std::function<void(const fs::path& ws)> make;
        // The configuration that names the programs.
        std::function<void(const fs::path& ws)> name_programs;
        std::string file;      // changed, relative to the workspace
        std::string repo_root; // read, then added to and committed in
        bool add_runs_them;    // git add applies what was named (in a submodule too)
    };
    const Shape shapes[] = {
        {"a .git folder with a required clean and smudge filter",
         [&](const fs::path& ws) { changed_repo(ws / "repo"); },
         [&](const fs::path& ws) {
             configure(ws / "repo",
                       {{"filter.evil.clean", p}, {"filter.evil.smudge", p}, {"filter.evil.required", "true"}});
         },
         "repo/a.txt", "repo", true},
        {"a .git file naming a git folder outside the workspace",
         [&](const fs::path& ws) {
             changed_repo(ws / "repo", {"--separate-git-dir", (outside_ / "sep.git").string()});
         },
         [&](const fs::path& ws) { configure(ws / "repo", {{"filter.evil.clean", p}}); }, "repo/a.txt", "repo", true},
        {"a filter defined in an included file",
         [&](const fs::path& ws) { changed_repo(ws / "repo"); },
         [&](const fs::path& ws) {
             spit(outside_ / "included.cfg", "[filter \"evil\"]\n\tclean = " + p + "\n");
             configure(ws / "repo", {{"include.path", (outside_ / "included.cfg").string()}});
         },
         "repo/a.txt", "repo", true},
        {"a process filter",
         [&](const fs::path& ws) { changed_repo(ws / "repo"); },
         [&](const fs::path& ws) { configure(ws / "repo", {{"filter.evil.process", p}}); }, "repo/a.txt", "repo",
         true},
        {"a diff driver's textconv and external command",
         [&](const fs::path& ws) { changed_repo(ws / "repo"); },
         [&](const fs::path& ws) { configure(ws / "repo", {{"diff.evil.textconv", p}, {"diff.evil.command", p}}); },
         "repo/a.txt", "repo", false},
        // The superproject's status would ask the submodule's own status,
        // under the submodule's configuration.
        {"a submodule whose own configuration names a filter",
         [&](const fs::path& ws) {
             changed_repo(outside_ / "module");
             testing::git(outside_ / "module", {"checkout", "-q", "--", "a.txt"});
             changed_repo(ws / "repo");
             testing::git(ws / "repo", {"checkout", "-q", "--", "a.txt"});
             testing::git(ws / "repo", {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                                        (outside_ / "module").string(), "sub"});
             testing::commit_all(ws / "repo");
             touch_changed(ws / "repo" / "a.txt");
             touch_changed(ws / "repo" / "sub" / "a.txt");
         },
         [&](const fs::path& ws) { configure(ws / "repo" / "sub", {{"filter.evil.clean", p}}); }, "repo/sub/a.txt",
         "repo", true},
    };
    int round = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        fs::remove_all(outside_);
        fs::create_directories(outside_);
        const fs::path ws = dir_.path() / ("ws" + std::to_string(round++));
        shape.make(ws);
        name_workspace(ws);
        const std::vector<std::string> plain = reads(shape.file, shape.repo_root);
        ASSERT_FALSE(ran());

        shape.name_programs(ws);
        // The reads start none of the programs and answer as before...
        EXPECT_EQ(reads(shape.file, shape.repo_root), plain);
        EXPECT_FALSE(ran());
        // ...where git as the user runs it starts them.
        (void)users_git(ws / shape.repo_root, {"status", "--porcelain"});
        (void)users_git(ws / shape.repo_root, {"diff", "HEAD"});
        ASSERT_TRUE(ran()) << "git ran no program: the case proves nothing";
        fs::remove(marker());
        EXPECT_NE(plain[0].find(R"("repo/a.txt":"modified")"), std::string::npos) << plain[0];
        EXPECT_NE(plain[1].find(R"("added":[1],"deleted":[{"after_line":1,"text":"one"}])"), std::string::npos)
            << plain[1];

        // Adding and committing are the user's own: git applies what the
        // repository names, as it always does.
        const testing::Reply added = post("/api/git/add", json::object{{"repo_root", shape.repo_root}});
        EXPECT_EQ(added.status, 200) << added.body;
        EXPECT_EQ(ran(), shape.add_runs_them);
        const testing::Reply committed
            = post("/api/git/commit", json::object{{"repo_root", shape.repo_root}, {"message", "with the programs"}});
        EXPECT_EQ(committed.status, 200) << committed.body;
        EXPECT_EQ(users_git(ws / shape.repo_root, {"log", "-1", "--format=%s"}), "with the programs\n");
        fs::remove(marker());
    }
}

// Repositories the reads refuse to look into: no program starts, and nothing
// of a folder outside the workspace comes back.
TEST_F(GitReadsOfConfiguredRepositories, RefusedRepositoriesShowNothing)
{
    const std::string p = program_.string();
    struct Shape {
        std::string name;
        std::function<void(const fs::path& ws)> make; // names the programs or the outside folder
        int status_code;                              // of the status detail
    };
    const Shape shapes[] = {
        // git would list the outside folder's files, and add them.
        {"a work tree outside the workspace",
         [&](const fs::path& ws) {
             changed_repo(ws / "repo");
             spit(outside_ / "outside-secret.txt", "s\n");
             configure(ws / "repo", {{"core.worktree", outside_.string()}});
         },
         400},
        // No "-c" setting can name this driver, so none can switch it off.
        {"a filter whose name holds '='",
         [&](const fs::path& ws) {
             changed_repo(ws / "repo");
             spit(ws / "repo" / ".gitattributes", "*.txt filter=outside-secret=x\n");
             testing::commit_all(ws / "repo");
             touch_changed(ws / "repo" / "a.txt");
             configure(ws / "repo", {{"filter.outside-secret=x.clean", p}});
         },
         200},
        // A partial clone fetches a missing object when the diff needs it,
        // through the upload command its configuration names.
        {"a partial clone missing the committed file",
         [&](const fs::path& ws) {
             changed_repo(outside_ / "origin");
             testing::git(outside_ / "origin", {"config", "uploadpack.allowFilter", "true"});
             fs::create_directories(ws);
             testing::git(ws, {"clone", "-q", "--no-checkout", "--filter=blob:none",
                               "file://" + (outside_ / "origin").string(), "repo"});
             spit(ws / "repo" / "a.txt", "two\n");
             configure(ws / "repo", {{"remote.origin.uploadpack", p + " </dev/null >/dev/null; git-upload-pack"},
                                     {"protocol.file.allow", "always"}});
         },
         200},
    };
    int round = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        fs::remove_all(outside_);
        fs::create_directories(outside_);
        const fs::path ws = dir_.path() / ("refused" + std::to_string(round++));
        shape.make(ws);
        name_workspace(ws);
        // The reads start no program and show nothing of the outside...
        const std::vector<std::string> answers = reads("repo/a.txt", "repo");
        EXPECT_FALSE(ran());
        for (const std::string& answer : answers)
            EXPECT_EQ(answer.find("outside-secret"), std::string::npos) << answer;
        EXPECT_EQ(answers[2], std::to_string(shape.status_code)) << answers[3];
        EXPECT_NE(answers[1].find(R"("has_diff":false)"), std::string::npos) << answers[1];
        // ...where git as the user runs it does one or the other (last: it
        // may fetch what the reads went without).
        const std::string shown
            = users_git(ws / "repo", {"status", "--porcelain"}) + users_git(ws / "repo", {"diff", "HEAD"});
        EXPECT_TRUE(ran() || shown.find("outside-secret") != std::string::npos) << "the case proves nothing";
        fs::remove(marker());
    }
}

// An SSH workspace: the overlay answers the fixed fallback without any git
// run, and the diff looks only at the local stub.
class FsGitRoutesSsh : public ssh_test::ConnectedSsh {};

TEST_F(FsGitRoutesSsh, NoGitForAnSshWorkspace)
{
    testing::init_repo(remote);
    ssh_test::spit(remote / "on-host.txt", "remote\n");
    const fs::path stub = sshd.dir() / "stub";
    const mcp_os::WorkspaceBinding binding = testing::ssh_workspace(stub, remote);
    const fs::path count = sshd.dir() / "git-count";
    testing::FakeBin bin(sshd.dir() / "fake-bin");
    bin.counting_git(count);
    const std::size_t ssh_before = ssh_test::host_command_count(sshd, "ssh");
    for (const char* query : {"", "force=1"}) {
        const Response r = testing::call_bound(binding, handle_git, query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":false,"git_available":false,"roots":[],"files":{},"dirs":{}})") << query;
    }
    const Response diff = testing::call_bound(binding, handle_diff, "path=on-host.txt");
    EXPECT_EQ(diff.status, 200);
    EXPECT_EQ(json::parse(diff.body).at("error"), "not a file") << diff.body;
    EXPECT_EQ(testing::line_count(count), 0U);
    EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), ssh_before);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
