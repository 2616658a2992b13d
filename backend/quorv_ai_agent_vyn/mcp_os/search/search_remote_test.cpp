// Grep and Glob on an SSH workspace, against the throwaway sshd: a host with
// `rg` on its PATH and one without it.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/search.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/search_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quorv_ai_agent_vyn::mcp_os;
using ssh_test::spit;

enum class Host { WithRg, WithoutRg };

/// A directory holding links to the few programs a host without `rg` needs,
/// made before the server starts so that it can be the remote PATH.
struct ToolDir {
    process_test::TempDir dir;

    ToolDir()
    {
        for (const char* tool : {"ls", "head", "grep", "cat", "ps", "sh", "bash"})
            fs::create_symlink(fs::path("/usr/bin") / tool, dir.path() / tool);
    }
};

/// The fixture sshd with the master open, an SSH workspace whose remote root
/// is `remote` (its name holds a blank) bound to the test's thread, and a
/// tree of files in it.
class RemoteSearch : private ToolDir, public ssh_test::ConnectedSsh {
protected:
    explicit RemoteSearch(Host host = Host::WithRg)
        : ConnectedSsh(host == Host::WithRg ? ssh_test::SshdOptions{}
                                            : ssh_test::SshdOptions{.remote_path = ToolDir::dir.path().string()})
    {
    }

    void SetUp() override
    {
        ConnectedSsh::SetUp();
        stub = sshd.dir() / "stub";
        fs::create_directories(stub);
        spit(remote / "a.py", "def hello():\n    pass\n");
        spit(remote / "b.py", "b\n");
        spit(remote / "c.txt", "hello text\n");
        spit(remote / "src" / "x.py", "hello world\n-flag here\n");
        fs::create_directories(remote / "src" / "lib");
        spit(remote / "-x", "dash\n");
        spit(remote / "ctx" / "ctx.txt", "1\n2\n3\nX\n5\n6\n7\n");
        std::string hits;
        for (int k = 0; k < 600; ++k)
            hits += "hit\n";
        spit(remote / "many" / "hits.txt", hits);
        spit(remote / ".plimo" / "env.sh", "export TOKEN=topsecret\n");
        spit(remote / ".plimo" / "meta" / "chat.json", "hello meta\n");
        scope = std::make_unique<WorkspaceBindingScope>(WorkspaceBinding{
            .local_root = stub,
            .remote = std::make_shared<const SshHost>(
                SshHostFields{.host = std::string(ssh_test::SshdFixture::ALIAS), .remote_path = remote.string()}),
        });
    }

    void TearDown() override { scope.reset(); }

    /// The tool's text, with "[error] " in front of an error result.
    static std::string call(std::string_view tool, const json::object& args_object)
    {
        json::value args = args_object;
        const json::object result = call_tool(tool, args);
        std::string text(result.at("content").as_array().at(0).as_object().at("text").as_string());
        return result.at("isError").as_bool() ? "[error] " + text : text;
    }
    static std::string call(std::string_view tool, std::string_view args_json)
    {
        return call(tool, json::parse(args_json).as_object());
    }

    /// The answer's lines in code point order (rg and grep -r walk in no
    /// fixed order).
    static std::string sorted_lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& line : lines)
            out += (out.empty() ? "" : "\n") + line;
        return out;
    }

    std::size_t ssh_calls() const { return ssh_test::host_command_count(sshd, "ssh"); }

    fs::path stub;
    std::unique_ptr<WorkspaceBindingScope> scope;
};

using RemoteGlobIntegration = RemoteSearch;

TEST_F(RemoteGlobIntegration, ListsNamesInsideTheWorkspace)
{
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"pattern": "*.py"})", "a.py\nb.py"},
        {R"({"glob": " *.txt "})", "c.txt"},
        // A directory is listed by its own name.
        {R"({"pattern": "src/*"})", "src/lib\nsrc/x.py"},
        {R"({"pattern": "*", "path": "src"})", "lib\nx.py"},
        {R"({"pattern": "-x"})", "-x"},
        {R"({"pattern": "-y"})", "(no matches)"},
        {R"({"pattern": "{a,b}.py"})", "a.py\nb.py"},
        // Names outside the workspace or in its control directory are never
        // shown.
        {R"({"pattern": "../*"})", "(no matches)"},
        {R"({"pattern": "/etc/*"})", "(no matches)"},
        {R"({"pattern": "{/etc/passwd,c.txt}"})", "c.txt"},
        {R"({"pattern": ".plimo/*"})", "(no matches)"},
        {R"({"pattern": ".p*"})", "(no matches)"},
        {R"({"pattern": "*", "path": ".plimo/meta"})", "(no matches)"},
        {R"({"pattern": "*.rs"})", "(no matches)"},
        {R"({"pattern": "*", "path": "../other"})", "[error] path outside workspace: ../other"},
        {R"({"pattern": "*", "path": ".plimo"})", "[error] protected path: .plimo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("Glob", c.args), c.expected) << c.args;
}

TEST_F(RemoteGlobIntegration, UnsafePatternsStartNoSsh)
{
    const std::string unsafe = "[error] " + std::string(search_detail::UNSAFE_GLOB_MESSAGE);
    const std::size_t before = ssh_calls();
    for (const char* pattern : {"*.py;id", "a b", "$HOME", "`id`", "*.py|id", "x{1..99999999}", "{a,b{1..3}}",
                                // 2^11 words from eleven brace lists.
                                "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"}) {
        json::object args;
        args["pattern"] = pattern;
        EXPECT_EQ(call("Glob", args), unsafe) << pattern;
    }
    EXPECT_EQ(ssh_calls(), before);
}

TEST_F(RemoteGlobIntegration, ALostMasterIsAnError)
{
    sshd.stop_master(conn.host_cfg().control_socket());
    EXPECT_EQ(call("Glob", R"({"pattern": "*.py"})"),
              "[error] glob failed: SSH master is not connected \u2014 re-open the login terminal");
}

// Calls of a local and an SSH workspace at once each search their own root:
// the workspace comes from each call's binding, never from shared state.
TEST_F(RemoteGlobIntegration, ConcurrentCallsSearchTheirOwnWorkspace)
{
    process_test::TempDir local;
    spit(local.path() / "hello.txt", "hello local\n");
    const auto host = std::make_shared<const SshHost>(
        SshHostFields{.host = std::string(ssh_test::SshdFixture::ALIAS), .remote_path = remote.string()});
    std::string local_answers;
    std::string remote_answers;
    std::thread local_caller([&] {
        WorkspaceRootScope bound(local.path());
        for (int k = 0; k < 5; ++k)
            local_answers += call("Grep", R"({"pattern": "hello", "output_mode": "content"})") + "\n";
    });
    std::thread remote_caller([&] {
        WorkspaceBindingScope bound(WorkspaceBinding{.local_root = stub, .remote = host});
        for (int k = 0; k < 5; ++k)
            remote_answers += call("Grep", R"({"pattern": "hello", "path": "src"})") + "\n";
    });
    local_caller.join();
    remote_caller.join();
    std::string local_expected;
    std::string remote_expected;
    for (int k = 0; k < 5; ++k) {
        local_expected += "hello.txt:1:hello local\n";
        remote_expected += "./x.py:1:hello world\n";
    }
    EXPECT_EQ(local_answers, local_expected);
    EXPECT_EQ(remote_answers, remote_expected);
}

class RemoteGrepIntegration : public RemoteSearch, public ::testing::WithParamInterface<Host> {
protected:
    RemoteGrepIntegration() : RemoteSearch(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Hosts, RemoteGrepIntegration, ::testing::Values(Host::WithRg, Host::WithoutRg),
                         [](const auto& info) { return info.param == Host::WithRg ? "WithRg" : "WithoutRg"; });

TEST_P(RemoteGrepIntegration, SearchesTheHostsFiles)
{
    const bool rg = GetParam() == Host::WithRg;
    ASSERT_EQ(search_detail::remote_rg_present(conn), rg);
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"pattern": "hello"})", "./a.py:1:def hello():\n./c.txt:1:hello text\n./src/x.py:1:hello world"},
        {R"({"pattern": "HELLO", "-i": "yes", "path": "src"})", "./x.py:1:hello world"},
        // Searched as text, never read as an option.
        {R"({"pattern": "-flag"})", "./src/x.py:2:-flag here"},
        // The glob filter needs rg.
        {R"({"pattern": "hello", "glob": "*.txt"})",
         rg ? "./c.txt:1:hello text" : "./a.py:1:def hello():\n./c.txt:1:hello text\n./src/x.py:1:hello world"},
        // The chat metadata may be searched by its path; the rest of the
        // control directory is never searched or listed.
        {R"({"pattern": "hello", "path": ".plimo/meta"})", "./chat.json:1:hello meta"},
        {R"({"pattern": "topsecret"})", "(no matches)"},
        {R"({"pattern": "absent"})", "(no matches)"},
        {R"({"pattern": "x", "path": "../other"})", "[error] path outside workspace: ../other"},
        {R"({"pattern": "x", "path": ".plimo/env.sh"})", "[error] protected path: .plimo/env.sh"},
        {R"({"pattern": "  "})", "[error] pattern is required"},
        {R"({"pattern": "x", "lines": 1})",
         "[error] unknown Grep argument(s): 'lines'. Known: A, B, C, after, before, case_insensitive, context, "
         "glob, head_limit, i, multiline, offset, output_mode, path, pattern (CLI aliases -i/-C/-B/-A/-n also "
         "accepted)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorted_lines(call("Grep", c.args)), sorted_lines(c.expected)) << c.args;

    const std::string everything = call("Grep", R"({"pattern": "e", "-n": true})");
    EXPECT_EQ(everything.find(".plimo"), std::string::npos) << everything;
}

TEST_P(RemoteGrepIntegration, ContextAndTheLineCut)
{
    // "context" wins over "before"; both sides follow the match lines.
    EXPECT_EQ(call("Grep", R"({"pattern": "X", "path": "ctx", "context": 1, "B": 3})"),
              "./ctx.txt-3-3\n./ctx.txt:4:X\n./ctx.txt-5-5");
    EXPECT_EQ(call("Grep", R"({"pattern": "X", "path": "ctx", "before": 2, "after": 1})"),
              "./ctx.txt-2-2\n./ctx.txt-3-3\n./ctx.txt:4:X\n./ctx.txt-5-5");
    const std::vector<std::string> calls = sshd.client_calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_NE(calls[calls.size() - 3].find(" -C 1 -"), std::string::npos) << calls[calls.size() - 3];
    EXPECT_EQ(calls[calls.size() - 3].find(" -B "), std::string::npos) << calls[calls.size() - 3];
    EXPECT_NE(calls.back().find(" -B 2 -A 1 "), std::string::npos) << calls.back();

    // 600 hits: the first 500 lines, cut on the host.
    const std::string many = call("Grep", R"({"pattern": "hit", "path": "many"})");
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 499);
    EXPECT_TRUE(many.starts_with("./hits.txt:1:hit\n"));
    EXPECT_TRUE(many.ends_with("\n./hits.txt:500:hit"));
}

TEST_P(RemoteGrepIntegration, FailuresAreErrorResults)
{
    // A 1 MB pattern cannot be sent as one command; a NUL cannot be sent
    // at all. Neither hangs.
    json::object big;
    big["pattern"] = std::string(1 << 20, 'a');
    EXPECT_EQ(call("Grep", big), "[error] grep failed: ssh failed: Argument list too long");
    json::object nul;
    nul["pattern"] = std::string("a\0b", 3);
    EXPECT_EQ(call("Grep", nul), "[error] grep failed: ssh command refused: it holds a NUL byte");

    sshd.stop_master(conn.host_cfg().control_socket());
    EXPECT_FALSE(search_detail::remote_rg_present(conn));
    EXPECT_EQ(call("Grep", R"({"pattern": "hello"})"),
              "[error] grep failed: SSH master is not connected \u2014 re-open the login terminal");
}

} // namespace
