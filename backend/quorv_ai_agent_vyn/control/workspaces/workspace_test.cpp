#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/testing/file_tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
namespace sandbox = quorv_ai_agent_vyn::mcp_os;

using ctl::testing::put;

std::string read_back(const fs::path& p) { return ctl::read_file(p); }

std::vector<std::string> dir_names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Collects the records of every logger for one test.
struct LogCapture {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    LogCapture() { vc::set_log_sink_for_test(sink); }
    ~LogCapture() { vc::set_log_sink_for_test(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
    std::vector<std::string> lines() { return sink->last_formatted(); }
};

struct WorkspaceTest : ::testing::Test {
    process_test::TempDir tmp;
    fs::path root = tmp.path() / "proj";

    void SetUp() override
    {
        fs::create_directories(root);
        sandbox::set_focused_workspace_root(std::nullopt);
        ctl::reset_active_meta_store();
    }
    void TearDown() override
    {
        sandbox::set_focused_workspace_root(std::nullopt);
        ctl::reset_active_meta_store();
    }
    fs::path marker() const { return root / ".plimo/meta/workspace-id.json"; }
};

// --- Identity ------------------------------------------------------------------

TEST_F(WorkspaceTest, FreshFolderGetsOnePrivateMarkerAndKeepsItsId)
{
    auto first = ctl::load_or_create_workspace_id(root);
    EXPECT_TRUE(first.created);
    EXPECT_TRUE(std::regex_match(first.workspace_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    struct stat st {};
    ASSERT_EQ(::stat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string text = read_back(marker());
    EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"workspace_id\": \"" + first.workspace_id +
                                                  "\",\n  \"created_at\": \"[^\"]+\\+00:00\"\n\\}")));

    // A later start reads the same marker and leaves it alone.
    auto second = ctl::load_or_create_workspace_id(root);
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.workspace_id, first.workspace_id);
    EXPECT_EQ(read_back(marker()), text);
    EXPECT_EQ(dir_names(root / ".plimo/meta"), std::vector<std::string>{"workspace-id.json"});
}

TEST_F(WorkspaceTest, ControlDirectoryIsKeptOutOfGit)
{
    const auto git = [this](const std::string& args) {
        return vc::run({.argv = {"bash", "-c", "GIT_CONFIG_NOSYSTEM=1 git " + args + " 2>&1"}, .cwd = root}).out;
    };
    git("init -q -b main");
    put(root / "app.py", "print(1)\n");
    // A new workspace: the control directory comes with its ignore file.
    (void)ctl::load_or_create_workspace_id(root);
    ctl::save_session_state("chat-1", root);
    (void)ctl::write_env_sh(root);
    EXPECT_EQ(read_back(root / ".plimo/.gitignore"), "*\n");
    EXPECT_EQ(git("status --porcelain --untracked-files=all"), "?? app.py\n");
    git("add -A");
    EXPECT_EQ(git("diff --cached --name-only"), "app.py\n");

    // One made before the ignore file existed gets it when opened again; a
    // file of the user's own at that name is kept.
    fs::remove(root / ".plimo/.gitignore");
    ctl::ensure_layout(root);
    EXPECT_EQ(read_back(root / ".plimo/.gitignore"), "*\n");
    put(root / ".plimo/.gitignore", "meta/\n");
    ctl::ensure_layout(root);
    EXPECT_EQ(read_back(root / ".plimo/.gitignore"), "meta/\n");
}

TEST_F(WorkspaceTest, MarkerWithoutUsableIdGivesFallbackAndStaysAsItIs)
{
    const std::string fallback = ctl::fallback_workspace_id(root);
    struct Case {
        std::string content;
        std::string id;    // empty: the fallback id
        bool warns;
    } cases[] = {
        {"{not json", "", true},
        {"{\"workspace_id\": \"\xff\xfe\"}", "", true},  // invalid UTF-8
        {"\xef\xbb\xbf{\"workspace_id\": \"a\"}", "", true},  // a byte order mark
        {"[1]", "", false},
        {"\"abc\"", "", false},
        {"null", "", false},
        {"{}", "", false},
        {"{\"workspace_id\": \"\"}", "", false},
        {"{\"workspace_id\": 0}", "", false},
        {"{\"workspace_id\": null}", "", false},
        {"{\"workspace_id\": \"  ab  \"}", "  ab  ", false},  // taken verbatim
        {"{\"workspace_id\": 7}", "7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        put(marker(), c.content);
        LogCapture log;
        auto got = ctl::load_or_create_workspace_id(root);
        EXPECT_EQ(got.workspace_id, c.id.empty() ? fallback : c.id);
        EXPECT_FALSE(got.created);
        EXPECT_EQ(read_back(marker()), c.content);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_NE(lines[0].find("WARNING quorv_ai_agent_vyn.control.workspace corrupt meta file " +
                                    marker().string() + " ("),
                      std::string::npos)
                << lines[0];
        }
    }
}

TEST_F(WorkspaceTest, DirectoryInPlaceOfTheMarkerFailsTheWriteAndLeavesNoTemporary)
{
    fs::create_directories(marker());
    EXPECT_THROW((void)ctl::load_or_create_workspace_id(root), vc::FileError);
    EXPECT_EQ(dir_names(root / ".plimo/meta"), std::vector<std::string>{"workspace-id.json"});
}

TEST_F(WorkspaceTest, FallbackIdIsTheDigestOfTheNormalPath)
{
    // sha256("/w/proj")[:32]
    EXPECT_EQ(ctl::fallback_workspace_id("/w/proj"), "783cc1983e91460e92b27cd3f7a7e420");
    EXPECT_EQ(ctl::fallback_workspace_id("/w//./proj/"), "783cc1983e91460e92b27cd3f7a7e420");
    EXPECT_NE(ctl::fallback_workspace_id("/w/proj2"), ctl::fallback_workspace_id("/w/proj"));
}

TEST_F(WorkspaceTest, WithoutRootTheFocusedRootServes)
{
    sandbox::set_focused_workspace_root(root);
    EXPECT_EQ(ctl::data_dir(), root / ".plimo");
    auto other = tmp.path() / "other";
    fs::create_directories(other);
    sandbox::set_focused_workspace_root(other);
    EXPECT_EQ(ctl::meta_dir(), other / ".plimo/meta");
    EXPECT_TRUE(ctl::load_or_create_workspace_id().created);
    EXPECT_TRUE(fs::is_regular_file(other / ".plimo/meta/workspace-id.json"));
    EXPECT_FALSE(fs::exists(root / ".plimo"));
}

// --- Session state -----------------------------------------------------------------

TEST_F(WorkspaceTest, SessionStateKeepsOtherMembersInTheirPlace)
{
    const fs::path file = root / ".plimo/meta/session-state.json";
    EXPECT_TRUE(ctl::load_session_state(root).empty());
    EXPECT_FALSE(fs::exists(root / ".plimo"));  // loading creates nothing

    put(file, R"({"task_id": "old", "note": "x"})");
    ctl::save_session_state("  t-1  ", root);
    json::object state = ctl::load_session_state(root);
    std::vector<std::string> keys;
    for (const auto& kv : state)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "note", "last_seen_at"}));
    EXPECT_EQ(state.at("task_id"), "t-1");

    for (std::string bad : {"[1, 2]", "not json"}) {
        put(file, bad);
        ctl::save_session_state("t2", root);
        state = ctl::load_session_state(root);
        ASSERT_EQ(state.size(), 2u);
        EXPECT_EQ(state.begin()->key(), "task_id");
        EXPECT_EQ(state.at("task_id"), "t2");
    }
}

// --- Event cursors -------------------------------------------------------------------

TEST_F(WorkspaceTest, CursorKeysAndRefusedTaskIds)
{
    EXPECT_EQ(ctl::events_seq_rel(" abc "), "meta/chats/abc.seq.json");
    EXPECT_EQ(ctl::events_seq_rel(""), "meta/events-seq.json");
    EXPECT_EQ(ctl::events_seq_rel(" \t"), "meta/events-seq.json");
    EXPECT_EQ(ctl::events_seq_rel("draft:1.a_b-C"), "meta/chats/draft:1.a_b-C.seq.json");

    const fs::path fresh = tmp.path() / "fresh";
    fs::create_directories(fresh);
    for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "..", ".", "a b", "a\\b",
                                                          std::string(10 * 1024, 'a')}) {
        SCOPED_TRACE(bad.substr(0, 20));
        EXPECT_THROW((void)ctl::events_seq_rel(bad), vc::UnsafeIdError);
        EXPECT_THROW(ctl::save_events_seq(1, bad, fresh), vc::UnsafeIdError);
        EXPECT_THROW((void)ctl::load_events_seq(bad, fresh), vc::UnsafeIdError);
        EXPECT_THROW(ctl::delete_events_seq(bad, fresh), vc::UnsafeIdError);
    }
    // A refused id touches no file at all, not even the store's directory.
    EXPECT_TRUE(fs::is_empty(fresh));
}

TEST_F(WorkspaceTest, CursorFileHasItsWrittenFormAndReadsBack)
{
    ctl::save_events_seq(42, "abc", root);
    const std::string text = read_back(root / ".plimo/meta/chats/abc.seq.json");
    EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"after_seq\": 42,\n  \"updated_at\": \"[^\"]+\"\n\\}\n")))
        << text;
    EXPECT_EQ(ctl::load_events_seq("abc", root), 42);
    struct stat st {};
    ASSERT_EQ(::stat((root / ".plimo/meta/chats/abc.seq.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WorkspaceTest, CursorValuesReadAsIntegers)
{
    struct Case {
        std::string doc;
        std::int64_t seq;
    } cases[] = {
        {R"({"after_seq": "42"})", 42},   {R"({"after_seq": 41.9})", 41},
        {R"({"after_seq": -5})", -5},     {R"({"after_seq": true})", 1},
        {R"({"after_seq": null})", 0},    {R"({"after_seq": "4.2"})", 0},
        {R"({"after_seq": [3]})", 0},     {R"({"other": 3})", 0},
        {R"({"after_seq": " -7 "})", -7}, {R"({"after_seq": 1e400})", 0},
        {"[]", 0},                        {"\"x\"", 0},
        {"not json", 0},                  {"{\"after_seq\": 5, \"x\": \"\xff\"}", 5},  // replaced, not refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        put(root / ".plimo/meta/chats/t.seq.json", c.doc);
        EXPECT_EQ(ctl::load_events_seq("t", root), c.seq);
    }
}

TEST_F(WorkspaceTest, ChatCursorNeverFallsBackToTheWorkspaceCursor)
{
    put(root / ".plimo/meta/events-seq.json", R"({"after_seq": 99})");
    EXPECT_EQ(ctl::load_events_seq("chat", root), 0);
    EXPECT_EQ(ctl::load_events_seq("", root), 99);

    ctl::delete_events_seq("", root);  // never deletes the workspace cursor
    ctl::delete_events_seq("missing", root);
    EXPECT_TRUE(fs::exists(root / ".plimo/meta/events-seq.json"));
    ctl::save_events_seq(3, "chat", root);
    ctl::delete_events_seq(" chat ", root);
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats/chat.seq.json"));
}

TEST_F(WorkspaceTest, CursorStoreIsTheGivenPathElseTheActiveStoreElseTheActiveRoot)
{
    auto other = tmp.path() / "other";
    auto focused = tmp.path() / "focused";
    fs::create_directories(other);
    fs::create_directories(focused);
    sandbox::set_focused_workspace_root(focused);

    ctl::save_events_seq(1, "c");
    EXPECT_TRUE(fs::exists(focused / ".plimo/meta/chats/c.seq.json"));

    ctl::set_active_meta_store(std::make_shared<ctl::LocalMetaStore>(other));
    ctl::save_events_seq(2, "c");
    EXPECT_EQ(ctl::load_events_seq("c"), 2);
    EXPECT_EQ(ctl::load_events_seq("c", focused), 1);  // a given path wins
    EXPECT_EQ(ctl::load_events_seq("c", ctl::MetaStorePtr(std::make_shared<ctl::LocalMetaStore>(other))), 2);
}

// --- Environment files -------------------------------------------------------------

constexpr const char* HEADER = "# Generated by plimo bootstrap \u2014 do not edit manually\n";

TEST_F(WorkspaceTest, EnvironmentFilesQuoteTheRootAndPickTheFirstVirtualEnvironment)
{
    struct Case {
        std::string dir;       // below the temporary directory
        std::string sh_root;   // the root as env.sh writes it, "@" standing for the temporary directory
        std::string ps_root;
        std::vector<std::string> files;  // made below the root
        std::string sh_activate;  // empty: no activation line
        std::string ps_activate;
    } cases[] = {
        {"plain", "@/plain", "'@/plain'", {".venv/bin/activate", "venv/bin/activate"},
         "@/plain/.venv/bin/activate", ""},
        {"my proj", "'@/my proj'", "'@/my proj'", {}, "", ""},
        {"it's", "'@/it'\"'\"'s'", "'@/it''s'", {"venv/Scripts/Activate.ps1"}, "",
         "'@/it''s/venv/Scripts/Activate.ps1'"},
        // A directory where .venv's script should be: venv's is used.
        {"dirvenv", "@/dirvenv", "'@/dirvenv'", {".venv/bin/activate/", "venv/bin/activate"},
         "@/dirvenv/venv/bin/activate", ""},
    };
    const std::string t = tmp.path().string();
    auto at = [&](std::string s) {
        for (std::size_t p; (p = s.find('@')) != std::string::npos;)
            s.replace(p, 1, t);
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const fs::path r = tmp.path() / c.dir;
        fs::create_directories(r);
        for (const auto& f : c.files) {
            if (f.back() == '/')
                fs::create_directories(r / f);
            else
                put(r / f, "# activate\n");
        }
        const fs::path sh = ctl::write_env_sh(r);
        EXPECT_EQ(sh, r / ".plimo/env.sh");
        std::string want = std::string(HEADER) + "export WORKSPACE=" + at(c.sh_root) +
                           "\nexport PLIMO_WORKSPACE=" + at(c.sh_root) +
                           "\nexport PATH=\"/usr/local/bin:$PATH\"\n";
        if (!c.sh_activate.empty())
            want += ". " + at(c.sh_activate) + "\n";
        EXPECT_EQ(read_back(sh), want);

        const fs::path ps = ctl::write_env_ps1(r);
        EXPECT_EQ(ps, r / ".plimo/env.ps1");
        std::string want_ps = std::string(HEADER) + "$env:WORKSPACE = " + at(c.ps_root) +
                              "\n$env:PLIMO_WORKSPACE = " + at(c.ps_root) +
                              "\n# Mute PSReadLine terminal bell (beep on Tab/error) in embedded terminals\n"
                              "if (Get-Module -ListAvailable -Name PSReadLine) { Set-PSReadLineOption -BellStyle None }\n";
        if (!c.ps_activate.empty())
            want_ps += ". " + at(c.ps_activate) + "\n";
        EXPECT_EQ(read_back(ps), want_ps);
        EXPECT_TRUE(fs::is_directory(r / ".plimo/meta"));
        // Replaced through a temporary file that does not stay behind; the
        // control directory's ignore file came with the directory.
        EXPECT_EQ(dir_names(r / ".plimo"), (std::vector<std::string>{".gitignore", "env.ps1", "env.sh", "meta"}));
    }
}

TEST_F(WorkspaceTest, EnvironmentFileRootIsResolved)
{
    const fs::path link = tmp.path() / "link";
    fs::create_directory_symlink(root, link);
    EXPECT_EQ(ctl::write_env_sh(link), root / ".plimo/env.sh");

    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp.path());
    const fs::path written = ctl::write_env_sh("proj");
    fs::current_path(old_cwd);
    EXPECT_EQ(written, root / ".plimo/env.sh");
    EXPECT_NE(read_back(written).find("export WORKSPACE=" + root.string() + "\n"), std::string::npos);
}

TEST_F(WorkspaceTest, ResolveAndHasControlDir)
{
    EXPECT_EQ(ctl::resolve_env_sh(root), std::nullopt);
    EXPECT_EQ(ctl::resolve_env_ps1(root), std::nullopt);
    EXPECT_FALSE(ctl::has_control_dir(root));
    const fs::path sh = ctl::write_env_sh(root);
    EXPECT_EQ(ctl::resolve_env_sh(root), sh);
    EXPECT_TRUE(ctl::has_control_dir(root));

    const fs::path file_root = tmp.path() / "filey";
    put(file_root / ".plimo", "x");
    EXPECT_FALSE(ctl::has_control_dir(file_root));
    EXPECT_EQ(ctl::resolve_env_sh(file_root), std::nullopt);
}

TEST_F(WorkspaceTest, FocusMovesTheDefaultRootEvenToAMissingFolder)
{
    const fs::path missing = tmp.path() / "not-yet" / "x";
    EXPECT_EQ(ctl::focus_workspace(missing), missing);
    EXPECT_EQ(ctl::data_dir(), missing / ".plimo");
    EXPECT_EQ(ctl::focus_workspace(tmp.path() / "." / "proj"), root);
    EXPECT_EQ(ctl::workspace_root(), root);
}

// A login shell sources the file: the values arrive literally whatever the
// root's name holds, and the project's activation script runs.
TEST_F(WorkspaceTest, EnvironmentFileSourcedByALoginShellIntegration)
{
    for (std::string name : {"a b", "it's", "cost $HOME", "say \"hi\"", "all ' $x \" `y` \\ z"}) {
        SCOPED_TRACE(name);
        const fs::path r = tmp.path() / name;
        put(r / ".venv/bin/activate", "export ACTIVATED_FROM=\"${BASH_SOURCE[0]}\"\n");
        const fs::path sh = ctl::write_env_sh(r);
        auto result = vc::run({.argv = vc::bash_lc("source " + vc::shlex_quote(sh.string()) +
                                                   " && printf '%s\\n' \"$WORKSPACE\" \"$PLIMO_WORKSPACE\" "
                                                   "\"${PATH%%:*}\" \"$ACTIVATED_FROM\""),
                               .env = {.set = {{"HOME", tmp.path().string()}}}},
                              {.timeout = std::chrono::seconds(30)});
        ASSERT_EQ(result.returncode, 0) << result.err;
        EXPECT_EQ(result.out, r.string() + "\n" + r.string() + "\n/usr/local/bin\n" +
                                  (r / ".venv/bin/activate").string() + "\n");
    }
}

} // namespace
