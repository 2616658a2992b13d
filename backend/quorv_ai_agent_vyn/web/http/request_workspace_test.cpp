// The request binding, through probe routes of the test's own served by the
// backend's application on loopback: what the handler sees of the path
// sandbox, on the loop and in its pool work.
#include "quorv_ai_agent_vyn/web/http/request_workspace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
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
    // Atomic because the test's thread reads it while the server's loop increments it.
    std::atomic<int> runs{0};
    // Requests that asked to meet ("?meet=1") wait here until two have come.
    int arrived = 0;
    // Neither this event nor `arrived` is reset here, so one Probe serves a single meeting of two
    // requests.
    common::AsyncEvent both_here;
};

// Samples the bound root at three points: on the loop at the start, inside a pool job, and on the
// loop after that job. A binding lost on the way to a worker would show in "pool", one lost across
// a suspension in "after".
asio::awaitable<Response> report(Request& request, Probe& probe)
{
    ++probe.runs;
    json::object out;
    out["loop"] = mcp_os::workspace_root().string();
    if (request.query("meet")) {
        // The first request makes the count 1 and waits; the second makes it 2 and releases both.
        // If requests were served strictly one after another, the first would wait out its ten
        // seconds and answer met=false.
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
        // The job holds its own copy of `remote` and opens its own connection, and it runs in the
        // pool so that listing over SSH does not block the loop.
        auto list = [remote] { return mcp_os::SshConnection(*remote).listdir(remote->remote_path()); };
        json::array names;
        for (auto& name : co_await common::run_on_pool(*request.workers, std::move(list))) names.emplace_back(name);
        out["listed"] = std::move(names);
    }
    // Captures nothing on purpose: the root it returns can come only from the context the worker
    // runs in, not from a value passed along.
    auto in_pool = [] { return mcp_os::workspace_root().string(); };
    out["pool"] = co_await common::run_on_pool(*request.workers, std::move(in_pool));
    out["after"] = mcp_os::workspace_root().string();
    co_return Response::json(out);
}

std::string str(const json::value& v)
{
    // A value that is no string is serialized, so a failed comparison prints it instead of failing
    // in the conversion.
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

control::WorkspaceRow local_row(std::string id, std::string path, bool enabled = true)
{
    // The type keeps the struct's default; the SSH test sets it, the host and the remote path
    // afterwards.
    return control::WorkspaceRow{.id = std::move(id), .path = std::move(path), .enabled = enabled};
}

// Runs a server per test whose /probe route reports the root it sees and whose /fail route throws.
// The member order matters: the environment variable needs the fallback folder's path, and the
// server comes last so that it is destroyed first, while the probe its handlers use still exists.
class RequestWorkspaceIntegration : public ::testing::Test {
protected:
    RequestWorkspaceIntegration()
        : fallback_env("WORKSPACE", fallback.path().string()), server("http://127.0.0.1:9", [this](App& app) {
              // The three methods share one probe, so `runs` counts handler calls whichever method
              // was used.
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
        // The focus is shared by the test's thread and the server, and outlives a single test, so
        // it is cleared both before and after each one.
        mcp_os::set_focused_workspace_root(std::nullopt);
    }
    ~RequestWorkspaceIntegration() override
    {
        mcp_os::set_focused_workspace_root(std::nullopt);
        control::reset_registry();
    }

    void rows(std::vector<control::WorkspaceRow> list)
    {
        // Saves a fresh document, so the given list replaces the rows of an earlier call instead
        // of adding to them.
        control::RegistryDocument doc;
        doc.workspaces = std::move(list);
        control::save_registry(std::move(doc));
    }
    json::object probe_json(const std::string& query, std::vector<std::string> args = {})
    {
        // `args` can change the method or add a body, so this helper serves POST and DELETE too. A
        // status other than 200 is recorded as a failure, but the body is still parsed.
        Reply r = server.get("/probe" + query, std::move(args));
        EXPECT_EQ(r.status, 200) << r.body;
        return common::loads(r.body).as_object();
    }
    // Resolves the expected path the way the binding does, so a temporary folder reached through a
    // link still compares equal, and a missing path works too.
    std::string real(const fs::path& p) { return fs::weakly_canonical(p).string(); }

    // An existing folder that is neither `a` nor `b`: a root taken from the environment would
    // stand out in the answers.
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
    // Each get blocks until its answer has come, so the two requests need a thread each to be in
    // flight together.
    auto first = std::async(std::launch::async, [this] { return probe_json("?workspace_id=wa&meet=1"); });
    auto second = std::async(std::launch::async, [this] { return probe_json("?workspace_id=wb&meet=1"); });
    const auto ra = first.get();
    const auto rb = second.get();
    // Both must have met; otherwise the root comparisons below would say nothing about overlapping
    // requests.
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
    // With HOME at `a`, the row path "~/proj" must come out as the folder "proj" created in `a` on
    // the next line.
    const auto home = server.scoped_env("HOME", a.path().string());
    fs::create_directories(a.path() / "proj");
    rows({local_row("wa", a.path().string()), local_row("home", "~/proj"),
          local_row("gone", (b.path() / "missing").string()), local_row("off", b.path().string(), false)});
    struct Case {
        std::string query;
        std::string root; // empty: refused, the handler does not run
    };
    // Traced for "%20wa%09": the query decodes to a blank, "wa" and a tab, stripping leaves "wa",
    // and that row's path is bound. The id of 10240 characters is simply one that matches no row,
    // so it gets the same 400 as "nobody".
    const std::vector<Case> cases = {
        {"", ""}, // nothing focused: not the environment's root
        {"?workspace_id=wa", real(a.path())},
        {"?workspace_id=%20wa%09", real(a.path())},   // blanks around the id
        {"?workspace_id=home", real(a.path() / "proj")}, // "~" expanded
        {"?workspace_id=gone", real(b.path() / "missing")}, // bound though missing
        {"?workspace_id=off", ""},                     // disabled
        {"?workspace_id=nobody", ""},
        {"?workspace_id=WA", ""},                      // ids match exactly
        {"?workspace_id=" + std::string(10 * 1024, 'x'), ""},
    };
    const auto check = [&](const Case& c, const std::string& focus) {
        // The query is cut to 40 characters so that the very long id does not flood a failure
        // message.
        const std::string label = c.query.substr(0, 40) + " focus=" + focus;
        const int runs_before = probe.runs;
        Reply r = server.get("/probe" + c.query);
        if (c.root.empty()) {
            EXPECT_EQ(r.status, 400) << label;
            EXPECT_EQ(r.body, R"({"error":"no workspace selected","code":"no_workspace"})") << label;
            // The status alone would not show whether the handler had run before the refusal; the
            // unchanged count does.
            EXPECT_EQ(probe.runs, runs_before) << label;
            return;
        }
        ASSERT_EQ(r.status, 200) << label << " " << r.body;
        const auto got = common::loads(r.body).as_object();
        EXPECT_EQ(str(got.at("loop")), c.root) << label;
        EXPECT_EQ(str(got.at("pool")), c.root) << label;
    };
    for (const auto& c : cases) check(c, "");

    // With a workspace focused, a request without an id is served there; an
    // id that names nothing usable is still refused, never given the focus.
    mcp_os::set_focused_workspace_root(b.path());
    // Copies each case, because the one with an empty query now expects `b` where it was refused
    // in the first round; the other expectations stay as they were.
    for (Case c : cases) {
        if (c.query.empty()) c.root = real(b.path());
        check(c, "b");
    }
}

TEST_F(RequestWorkspaceIntegration, StateChangingRequestsNeedTheWorkspaceTheyName)
{
    rows({local_row("wa", a.path().string()), local_row("off", b.path().string(), false)});
    mcp_os::set_focused_workspace_root(b.path());
    // The body names `a` while `b` is focused, so the root in the answer tells which of the two
    // was used.
    const std::string body_names_a = R"({"workspace_id": "wa"})";
    // The body's id is ignored: only the query counts.
    auto plain = probe_json("", {"-X", "POST", "--data-binary", body_names_a});
    EXPECT_EQ(str(plain.at("loop")), real(b.path()));
    EXPECT_EQ(str(probe_json("?workspace_id=wa", {"-X", "DELETE"}).at("loop")), real(a.path()));

    // Taken after the two served requests. The six refusals below, three ids by two methods, and
    // the foreign POST must all leave it unchanged.
    const int runs_before = probe.runs;
    for (const std::string& id : std::vector<std::string>{"nobody", "off", std::string(10 * 1024, 'y')}) {
        for (const char* method : {"POST", "DELETE"}) {
            Reply r = server.get("/probe?workspace_id=" + id, {"-X", method});
            EXPECT_EQ(r.status, 400) << method;
            EXPECT_EQ(r.body, R"({"error":"no workspace selected","code":"no_workspace"})") << method;
        }
    }
    // A foreign page's POST is refused before anything else.
    Reply foreign = server.get("/probe?workspace_id=wa", {"-X", "POST", "-H", "Origin: http://evil.example"});
    // The id "wa" is usable, so this refusal can come only from the origin check.
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"error":"origin check failed"})");
    EXPECT_EQ(probe.runs, runs_before);
}

TEST_F(RequestWorkspaceIntegration, AFailingHandlerLeavesNoBindingBehind)
{
    rows({local_row("wa", a.path().string())});
    mcp_os::set_focused_workspace_root(b.path());
    // Each failed request for `a` is followed by one without an id, which must be served in the
    // focused `b`. Repeating it would show state that builds up over several failures.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server.get("/fail?workspace_id=wa").status, 500);
        EXPECT_EQ(str(probe_json("").at("loop")), real(b.path()));
    }
}

// Every folder and file under `dir` (the repository's metadata included),
// each file with its size and a hash of its content.
std::map<std::string, std::string> snapshot(const fs::path& dir)
{
    // The map is ordered by relative path, so two snapshots compare equal whatever order the
    // directory iterator visits entries in.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_directory()) {
            // Folders are recorded too, with a trailing slash, so creating or removing an empty
            // one changes the snapshot.
            out[rel + "/"] = "";
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(in), {});
        out[rel] = std::to_string(content.size()) + " #" + std::to_string(std::hash<std::string>{}(content));
    }
    return out;
}

TEST_F(RequestWorkspaceIntegration, FileRoutesWithoutAUsableWorkspaceTouchNoFolder)
{
    // The process's current directory holds a repository with a marker, and
    // the environment names no folder, so that the sandbox's last fallback
    // would be that directory. The working directory is process-wide: it is
    // put back however the test ends, and nothing else in this process runs
    // meanwhile that reads it.
    const fs::path cwd = a.path() / "cwd";
    fs::create_directories(cwd);
    std::ofstream(cwd / "marker.txt") << "marker content";
    // The empty template keeps git from copying its template files, such as sample hooks, into the
    // new repository.
    ASSERT_EQ(common::run({.argv = {"git", "init", "-q", "--template=", cwd.string()}}).returncode, 0);
    const auto before = snapshot(cwd);
    const fs::path previous = fs::current_path();
    fs::current_path(cwd);
    // This local is destroyed before the fixture's members, so the process has left `cwd` by the
    // time the temporary folder `a` goes away.
    struct RestoreCwd {
        fs::path dir;
        ~RestoreCwd() { fs::current_path(dir); }
    } restore{previous};
    const auto no_env_root = server.scoped_env("WORKSPACE", (a.path() / "missing").string());
    // The disabled row points at the marker's own folder, so serving it by mistake would expose or
    // change the very files being watched.
    rows({local_row("off", cwd.string(), false)});

    struct Route {
        std::string path; // with its own query, to which the id is added
        std::vector<std::string> args;
    };
    const std::string json = "Content-Type: application/json";
    // Each path already has a query, if need be the filler "x=1", so that an id can be appended
    // with "&": "/api/fs/mkdir?x=1" becomes "/api/fs/mkdir?x=1&workspace_id=off".
    const std::vector<Route> routes = {
        {"/api/fs/tree?path=.", {}},
        {"/api/fs/file?path=marker.txt", {}},
        {"/api/fs/raw?path=marker.txt", {}},
        {"/api/fs/search?q=marker", {}},
        {"/api/fs/git?path=.", {}},
        {"/api/fs/diff?path=marker.txt", {}},
        {"/api/fs/mkdir?x=1", {"-H", json, "--data-binary", R"({"path":"made"})"}},
        {"/api/fs/delete?path=marker.txt", {"-X", "DELETE"}},
        {"/api/fs/rename?x=1", {"-H", json, "--data-binary", R"({"from":"marker.txt","to":"moved.txt"})"}},
        {"/api/fs/upload?x=1", {"-F", "path=marker.txt", "-F", "file=@" + (a.path() / "upload.bin").string()}},
        {"/api/fs/write?x=1", {"-H", json, "--data-binary", R"({"path":"marker.txt","content":"changed"})"}},
        {"/api/git/add?x=1", {"-H", json, "--data-binary", "{}"}},
        {"/api/git/commit?x=1", {"-H", json, "--data-binary", R"({"message":"m"})"}},
        {"/api/git/push?x=1", {"-H", json, "--data-binary", "{}"}},
        {"/api/git/status?x=1", {"-H", json, "--data-binary", "{}"}},
    };
    // Lies in `a`, outside `cwd`, so the source of the upload does not show in the snapshots.
    std::ofstream(a.path() / "upload.bin") << "uploaded";
    for (const Route& route : routes) {
        // No id and an empty id both take the focused workspace, and none is focused; "nobody" has
        // no row, and "off" has a disabled one.
        for (const char* id : {"", "&workspace_id=", "&workspace_id=nobody", "&workspace_id=off"}) {
            const Reply r = server.get(route.path + id, route.args);
            EXPECT_EQ(r.status, 400) << route.path << id << " " << r.body;
            EXPECT_EQ(r.body, R"({"error":"no workspace selected","code":"no_workspace"})") << route.path << id;
        }
    }
    // The snapshot covers the repository's metadata, so a file staged by /api/git/add would show
    // here even with the marker untouched.
    EXPECT_EQ(snapshot(cwd), before);
    std::ifstream marker(cwd / "marker.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "marker content");
}

TEST(RequestWorkspaceSshIntegration, AnSshRowBindsItsStubAndItsHost)
{
    // The fixture comes first: it sets HOME, PATH and the state directory
    // before any thread starts.
    common::testing::SshdFixture sshd;
    // The blank in the folder name makes the listing depend on the path reaching the remote side
    // as one piece.
    const fs::path remote = sshd.dir() / "remote files";
    fs::create_directories(remote / "src");
    std::ofstream(remote / "README") << "x";
    mcp_os::SshHost host({.host = std::string(common::testing::SshdFixture::ALIAS), .remote_path = remote.string()});
    mcp_os::SshConnection conn(host);
    // The master connection is opened before the server gets a request, since the probe's pool job
    // lists the remote folder over SSH.
    sshd.open_master(conn.login_command(), host.control_socket());

    TempDir stub;
    Probe probe;
    AppServer server("http://127.0.0.1:9", [&probe](App& app) {
        app.add_route(Method::Get, "/probe",
                      request_workspace_route([&probe](Request& request) { return report(request, probe); }));
    });
    // The row's path is an empty local folder, while its remote path names the folder with the two
    // entries. Names in the listing therefore cannot come from the stub.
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
    // The order of a directory listing is not relied on; sorted by bytes, the capital "README"
    // comes before "src".
    std::sort(listed.begin(), listed.end(),
              [](const json::value& x, const json::value& y) { return x.as_string() < y.as_string(); });
    EXPECT_EQ(listed, (json::array{"README", "src"}));

    // A row without a host cannot be bound: the request fails, the handler
    // never runs.
    row.host = json::value("  ");
    doc.workspaces = {row};
    control::save_registry(doc);
    // Read after the successful request, so the failing one must add nothing to it.
    const int before = probe.runs;
    EXPECT_EQ(server.get("/probe?workspace_id=ssh1").status, 500);
    EXPECT_EQ(probe.runs, before);
    // No fixture cleans up after this test, so it resets the registry itself.
    control::reset_registry();
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
