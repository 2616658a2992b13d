/*
 * Exercises the git actions at three depths: plain functions called directly, the command runner
 * against a shell script standing in for git, and the HTTP routes through a running application
 * with real git, curl and two git servers. The fixtures change the process environment (PATH,
 * TMPDIR, git's configuration variables) for the length of one test, and child processes inherit
 * it, so the order in which fixture members are built matters. Route tests build repositories with
 * the helpers below, post JSON, then check both the reply and what git itself reports in the
 * repository. The push tests also watch the temporary folder, where askpass scripts must be gone
 * once git has ended.
 */
#include "quorv_ai_agent_vyn/web/git/git_actions.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/git_servers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using common::testing::GitDaemonFixture;
using common::testing::GitHttpFixture;
using common::testing::ScopedEnv;
using common::testing::slurp;

// Origin that post() sends unless told otherwise; the action routes accept it, while a foreign one
// is answered with 403.
constexpr std::string_view PAGE_ORIGIN = "plimo://localhost";
constexpr std::string_view HTTP_USER = "alice";
// Searched for in command lines, replies and the log, so it has to be a string that would not turn
// up there by chance.
constexpr std::string_view HTTP_PASSWORD = "s3cret-Pa55word";

// Replaces the file with `text`, its permissions set to `perms`.
void spit_with_perms(const fs::path& path, std::string_view text,
                     fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. Scripts written here are executed soon after, and Linux refuses to execute a file
    // still open for writing.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Set explicitly because a newly created file gets its mode from the umask and an existing one
    // keeps its old mode.
    fs::permissions(path, perms);
}

fs::path made(const fs::path& dir)
{
    // canonical() fails on a path that does not exist, so the folder is created first. Resolving
    // symbolic links here lets tests compare these paths literally with the ones the code under
    // test has resolved.
    fs::create_directories(dir);
    return fs::canonical(dir);
}

// Runs a command of the test's own set-up; its stdout.
std::string sh(const fs::path& cwd, const std::vector<std::string>& argv)
{
    auto r = common::run({.argv = argv, .cwd = cwd}, {.timeout = 60s});
    // A failure is recorded but does not stop the test, since a function returning a value cannot
    // use ASSERT. The message reads two arguments, so argv needs at least two entries.
    EXPECT_EQ(r.returncode, 0) << argv.at(0) << " " << argv.at(1) << ": " << r.err;
    return r.out;
}

std::string git(const fs::path& cwd, std::vector<std::string> args)
{
    // The list is taken by value so that the program name can be put in front of it. The output
    // comes back unstripped: callers expect the final line feed or strip it themselves.
    args.insert(args.begin(), "git");
    return sh(cwd, args);
}

// A repository at `dir` on branch main with one commit of `file`.
void init_repo(const fs::path& dir, std::string_view file = "readme.txt")
{
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    spit_with_perms(dir / file, "first\n");
    // Stages whatever is already in the folder, not just `file`; tests therefore call this before
    // they write the changes they want to see as uncommitted.
    git(dir, {"add", "-A"});
    // The author's name and address come from the gitconfig of GitActionsIntegration; git refuses
    // to commit when it can find no identity.
    git(dir, {"commit", "-q", "-m", "first"});
}

void hook(const fs::path& repo, std::string_view name, std::string_view body)
{
    // Git skips a hook that is not executable, hence the owner_all mode. The path assumes that
    // .git is a folder, so this does not suit a linked work tree, where it is a file.
    spit_with_perms(repo / ".git" / "hooks" / name, "#!/bin/sh\n" + std::string(body), fs::perms::owner_all);
}

// The command line of `pid`, arguments joined by blanks; "" for a process
// that is gone (it may go while being read).
std::string command_line_of(int pid)
{
    common::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buffer[4096];
    // An fd that failed to open skips the loop, and end of file (0) or a read error (-1) ends it,
    // keeping what was read so far.
    for (ssize_t n = 0; fd && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    // The kernel ends each argument with a NUL, the last one too: "git\0push\0" becomes "git push
    // ". A search for " push" thus finds it as an argument of its own.
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

json::object object_of(const std::string& body)
{
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    // Anything but a JSON object is wrapped under a key no route uses, so a comparison of keys
    // fails with the body in view instead of the parser throwing.
    if (ec || !v.is_object())
        return json::object{{"<unparsed>", body}};
    return v.as_object();
}

std::vector<std::string> keys_of(const json::object& o)
{
    // Boost.JSON iterates an object in insertion order, so comparing this list checks the order of
    // the keys in the reply as well as their names.
    std::vector<std::string> keys;
    for (const auto& kv : o)
        keys.emplace_back(kv.key());
    return keys;
}

// Shape of a result when git ran to an end, whatever its exit status.
const std::vector<std::string> RUN_RESULT_KEYS = {"ok", "stdout", "stderr", "exit_code"};
// Shape of a result when there is no exit status to give: git was not found, could not be started
// or ran out of time.
const std::vector<std::string> FAILURE_KEYS = {"ok", "error", "code"};

// --- Pieces without a server ---------------------------------------------------

TEST(GitActionsRules, RemoteUrlsLoseTheirCredentials)
{
    struct Case {
        std::string_view url;
        std::string_view shown;
    };
    // The second row shows several rules at once: surrounding blanks go, the scheme is lowercased,
    // "user@" is cut out, and port, query and fragment stay. In the row ending in "?#" the empty
    // query and fragment vanish with their marks.
    const Case cases[] = {
        {"https://user:pw@host/x.git", "https://host/x.git"},
        {"  HTTPS://user@host:8443/x.git?a=1#frag \n", "https://host:8443/x.git?a=1#frag"},
        {"https://a@b:c@host/x", "https://host/x"}, // the last "@" ends the credentials
        {"ssh://git@host/x.git", "ssh://host/x.git"},
        {"https://host/x.git", "https://host/x.git"},
        {"git@host:team/x.git", "git@host:team/x.git"}, // the short form has no scheme
        {"/srv/git/x.git", "/srv/git/x.git"},
        {"../x.git", "../x.git"},
        {"https://user:pw@[::1/x.git", ""}, // an unbalanced bracket cannot be split
        {"https://user:pw@host?#", "https://host"},
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sanitize_remote_url(c.url), c.shown) << c.url;
}

TEST(GitActionsRules, AskpassScriptAnswersEachPromptFromItsEnvironment)
{
    process_test::TempDir dir;
    const fs::path script = dir.path() / "askpass";
    // The old file is longer than the script and has mode 0600, so the checks below fail if the
    // write leaves a tail of old text or keeps the old permissions.
    spit_with_perms(script, "old content that is longer than the script itself, to be replaced entirely......"
                            "..................................................................................."
                            "...................................................................................");
    write_git_askpass(script);
    EXPECT_EQ(slurp(script), GIT_ASKPASS_SCRIPT);
    EXPECT_EQ(GIT_ASKPASS_SCRIPT.size(), 210u);
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    // The mask 07777 also covers the set-user, set-group and sticky bits, so exactly 0700 is
    // required: the owner can run the script and nobody else can read it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    struct Case {
        std::string_view prompt;
        std::string_view answer;
    };
    // A prompt containing "User" gets the user name and anything else the password. The second row
    // has "user" inside its URL, but in lower case, so it still gets the password.
    const Case cases[] = {
        {"Username for 'https://host': ", "the user\n"},
        {"Password for 'https://the%20user@host': ", "p w\n"},
        {"User and Password", "the user\n"}, // the user pattern comes first
        {"Passphrase: ", "p w\n"},
        {"Token?", "p w\n"},
        {"username", "p w\n"}, // case-sensitive
    };
    for (const Case& c : cases) {
        // Git runs an askpass program with the prompt as its single argument and reads the answer
        // from its stdout; the test calls it the same way. The blanks in both values show that the
        // script does not split them.
        common::SpawnOptions options{.argv = {script.string(), std::string(c.prompt)}};
        options.env.set = {{"VYN_GIT_ASKPASS_USERNAME", "the user"}, {"VYN_GIT_ASKPASS_PASSWORD", "p w"}};
        auto r = common::run(options, {.timeout = 30s});
        EXPECT_EQ(r.out, c.answer) << c.prompt;
    }
}

// The runner's command line and environment, seen by a stand-in for git
// that prints them: real git hides both.
class GitRunner : public ::testing::Test {
protected:
    GitRunner()
    {
        // The runner puts "-c" and "safe.directory=..." first, so "$3" is the first argument the
        // test passed, and "fail" or "die" picks a behaviour. ${NAME-unset} tells an unset
        // variable from an empty one. PATH holds nothing but this folder, so the script keeps to
        // commands built into the shell.
        spit_with_perms(bin_ / "git",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                        "printf 'locks=%s\\n' \"${GIT_OPTIONAL_LOCKS-unset}\"\n"
                        "printf 'extra=%s\\n' \"${EXTRA-unset}\"\n"
                        "case \"$3\" in\n"
                        "  fail) printf 'bad \\377\\376 bytes' >&2; exit 3 ;;\n"
                        "  die) kill -TERM $$ ;;\n"
                        "esac\n",
                        fs::perms::owner_all);
    }

    // Members are built in this order and destroyed in reverse: the folders need dir_, and PATH is
    // restored before the folder it names is removed.
    process_test::TempDir dir_;
    fs::path bin_ = made(dir_.path() / "bin");
    fs::path repo_ = made(dir_.path() / "repo");
    ScopedEnv path_{"PATH", bin_.string()};
};

TEST_F(GitRunner, CommandLineAndOptionalLocks)
{
    // The test's own environment carries the variable too, so "unset" below means the runner took
    // it away, not that it was never there.
    ScopedEnv inherited("GIT_OPTIONAL_LOCKS", "1");
    fs::create_directory_symlink(repo_, dir_.path() / "link");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string locks;
    };
    // For add, commit and push the variable is removed even when the caller passes it; for status,
    // remote and an empty command it is forced to "0", overriding the caller's "1". With "0" git
    // skips locks it could do without, so a read does not get in the way of another git command.
    const Case cases[] = {
        {{"add", "-A"}, {}, "unset"},
        {{"commit", "-m", "x"}, {{"GIT_OPTIONAL_LOCKS", "1"}}, "unset"},
        {{"push"}, {{"EXTRA", "e"}}, "unset"},
        {{"status", "--porcelain"}, {{"GIT_OPTIONAL_LOCKS", "1"}}, "0"},
        {{"remote", "get-url", "origin"}, {}, "0"},
        {{}, {}, "0"},
    };
    for (const Case& c : cases) {
        // The folder is given through a symbolic link, while the expected safe.directory is the
        // resolved path, because git compares that setting with the real location.
        json::object r = run_git_cmd(c.args, dir_.path() / "link", 10.0, c.env);
        ASSERT_EQ(keys_of(r), RUN_RESULT_KEYS) << json::serialize(r);
        std::string expected = "-c\nsafe.directory=" + repo_.string() + "\n";
        for (const auto& a : c.args)
            expected += a + "\n";
        // For {"push"} with EXTRA the whole expected text is "-c", "safe.directory=<repo>",
        // "push", "locks=unset" and "extra=e", one per line. Comparing all of it also rules out
        // additional arguments.
        expected += "locks=" + c.locks + "\nextra=" + (c.env.count("EXTRA") ? "e" : "unset") + "\n";
        EXPECT_EQ(r.at("stdout").as_string(), expected);
        EXPECT_EQ(r.at("exit_code"), 0);
        EXPECT_EQ(r.at("ok"), true);
    }
}

TEST_F(GitRunner, ExitStatusSignalsBytesAndFailures)
{
    json::object failed = run_git_cmd({"fail"}, repo_, 10.0);
    EXPECT_EQ(failed.at("ok"), false);
    EXPECT_EQ(failed.at("exit_code"), 3);
    EXPECT_EQ(failed.at("stderr").as_string(), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    EXPECT_EQ(keys_of(failed), RUN_RESULT_KEYS);

    json::object killed = run_git_cmd({"die"}, repo_, 10.0);
    // Death by a signal is given as the negative signal number, here -15, which cannot be confused
    // with an exit status of 0 to 255.
    EXPECT_EQ(killed.at("exit_code"), -SIGTERM);

    // A missing working folder and a missing git both end in "No such file or directory" from the
    // system; the runner has to tell them apart, with "os_error" here and "missing" at the end of
    // this test.
    json::object gone = run_git_cmd({"status"}, dir_.path() / "vanished", 10.0);
    EXPECT_EQ(keys_of(gone), FAILURE_KEYS);
    EXPECT_EQ(gone.at("code"), "os_error");
    EXPECT_NE(gone.at("error").as_string().find("No such file or directory"), std::string::npos);

    // The length is given because a plain literal would end at the NUL. Program arguments are C
    // strings, so such a message cannot be handed over whole and is reported as a failure instead
    // of being cut to "a".
    json::object nul = run_git_cmd({"commit", "-m", std::string("a\0b", 3)}, repo_, 10.0);
    EXPECT_EQ(nul.at("code"), "os_error");

    // Names a folder that was never created. This guard is newer than path_ and is destroyed
    // first, so the two put PATH back in the right order.
    ScopedEnv no_git("PATH", (dir_.path() / "empty").string());
    EXPECT_EQ(json::serialize(run_git_cmd({"status"}, repo_, 10.0)),
              R"({"ok":false,"error":"git not found on the system","code":"missing"})");
}

// --- Routes, through a real server, real git and the two git servers ------------------

// The backend's application on 127.0.0.1 with one workspace "ws", a scratch
// folder, which every request names; its own temporary folder (where askpass
// scripts go) and a git configuration of its own.
class GitActionsIntegration : public ::testing::Test {
protected:
    GitActionsIntegration()
    {
        // The members are already built, so GIT_CONFIG_GLOBAL names this path before the file
        // exists; git opens it when a command runs, which is after this constructor.
        spit_with_perms(dir_.path() / "gitconfig",
                        "[user]\n\tname = Plimo Test\n\temail = test@plimo.invalid\n[init]\n\tdefaultBranch = main\n");
        control::RegistryDocument doc;
        // The id must match the workspace_id that post() puts into each URL.
        doc.workspaces = {control::WorkspaceRow{.id = "ws", .path = ws_.string(), .enabled = true}};
        control::save_registry(doc);
    }
    // Runs before the members are destroyed and drops the row, whose folder is about to disappear,
    // so the next test does not find it.
    ~GitActionsIntegration() override { control::reset_registry(); }

    // `raw` is kept next to the parsed body so that tests can compare the exact text, key order
    // included, or search it for strings that must not be there.
    struct Answer {
        int status = 0;
        json::object body;
        std::string raw;
    };

    Answer post(std::string_view route, const std::string& body, std::string_view origin = PAGE_ORIGIN,
                int max_seconds = 60) const
    {
        // The body goes through stdin: the 1 MiB message in the refusal test would exceed what
        // Linux allows for a single argument. --data-binary passes it on byte for byte, including
        // line feeds and invalid UTF-8.
        std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-"};
        // An empty origin sends no Origin header at all, which is different from sending an empty
        // one.
        if (!origin.empty())
            args.insert(args.end(), {"-H", "Origin: " + std::string(origin)});
        args.insert(args.end(), {"-H", server_.token_header(), server_.url(std::string(route) + "?workspace_id=ws")});
        // "-i" puts the status line and headers into the output, where parse_reply looks for the
        // status.
        args.insert(args.begin(), {curl_, "-s", "-i", "--max-time", std::to_string(max_seconds)});
        // The outer limit is ten seconds longer than curl's own, so a slow reply normally ends
        // with curl giving up rather than being killed.
        auto r = common::run({.argv = args}, {.input = body, .timeout = std::chrono::seconds(max_seconds + 10)});
        auto reply = testing::parse_reply(r.out);
        return {reply.status, object_of(reply.body), reply.body};
    }

    Answer post(std::string_view route, const json::object& body, std::string_view origin = PAGE_ORIGIN) const
    {
        // Chosen for JSON objects; a test that needs a malformed body passes a string and reaches
        // the other overload unserialized.
        return post(route, json::serialize(body), origin);
    }

    // curl posting a push with the test credentials, left running.
    common::Process push_client(const std::string& url, const std::string& token_header, std::string_view repo_root) const
    {
        const std::string body = json::serialize(
            json::object{{"repo_root", repo_root}, {"username", HTTP_USER}, {"password", HTTP_PASSWORD}});
        // No Origin is sent here, and the tests built on this show that the push starts all the
        // same. The credentials travel through stdin and stay off curl's command line.
        common::SpawnOptions client{.argv = {curl_, "-s", "--max-time", "60", "-X", "POST", "--data-binary", "@-",
                                             "-H", token_header, url},
                                    .in = common::Stdio::Pipe,
                                    .out = common::Stdio::Null,
                                    .err = common::Stdio::Null};
        common::Process curl = common::Process::spawn(client);
        // The body is far smaller than a pipe's buffer, so one write takes all of it without
        // blocking; a short write would be recorded as a failure.
        EXPECT_EQ(::write(curl.stdin_fd(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
        // curl reads "@-" until end of file and would not send the request while this end of the
        // pipe stays open.
        curl.close_stdin();
        return curl;
    }

    std::vector<std::string> askpass_files() const
    {
        // Works because TMPDIR points at tmp_, which belongs to this test alone: scripts of other
        // processes cannot appear in the list. rfind with position 0 is a test for the prefix.
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(tmp_))
            if (entry.path().filename().string().rfind(GIT_ASKPASS_PREFIX, 0) == 0)
                found.push_back(entry.path().filename().string());
        return found;
    }

    // A bare repository `name` under the servers' folder, and the
    // workspace repository `ws/<local>` cloned from it with one commit to
    // push.
    fs::path remote_and_clone(std::string_view name, std::string_view local)
    {
        const fs::path bare = served_ / name;
        git(served_, {"init", "-q", "--bare", "-b", "main", bare.string()});
        // Turns on pushes for git's HTTP service in this repository.
        git(bare, {"config", "http.receivepack", "true"});
        const fs::path seed = dir_.path() / "seed" / name;
        init_repo(seed);
        // The bare repository needs a commit before it is cloned, so that the clone starts on a
        // main that tracks origin/main; plain pushes and the ahead and behind counts rely on that
        // upstream.
        git(seed, {"push", "-q", bare.string(), "main"});
        const fs::path clone = ws_ / local;
        // Origin is the local path for now. Tests that push through a server change the URL
        // afterwards.
        git(ws_, {"clone", "-q", bare.string(), clone.string()});
        spit_with_perms(clone / "new.txt", "to push\n");
        git(clone, {"add", "-A"});
        git(clone, {"commit", "-q", "-m", "to push"});
        return clone;
    }

    std::string head_of(const fs::path& bare) const
    {
        // Reads main in the bare repository itself, so a match with the clone's HEAD proves the
        // push arrived whatever the route answered.
        auto r = common::run({.argv = {"git", "rev-parse", "main"}, .cwd = bare}, {.timeout = 30s});
        return common::strip(r.out);
    }

    // The order below is needed: the folders live in dir_, the variables name those folders, and
    // server_ comes last so that it starts with the finished environment and is torn down before
    // variables and folders go.
    process_test::TempDir dir_;
    fs::path ws_ = made(dir_.path() / "ws");
    fs::path tmp_ = made(dir_.path() / "tmp");
    fs::path served_ = made(dir_.path() / "served");
    ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    ScopedEnv global_config_{"GIT_CONFIG_GLOBAL", (dir_.path() / "gitconfig").string()};
    ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
    // Removes the variable for the test, so a value set by the caller's shell cannot change how
    // git behaves.
    ScopedEnv locks_{"GIT_OPTIONAL_LOCKS", std::nullopt};
    // An absolute path, so that finding curl does not depend on PATH, which one test points at a
    // missing folder.
    std::string curl_ = "/usr/bin/curl";
    testing::AppServer server_;
};

TEST_F(GitActionsIntegration, AddAndCommit)
{
    init_repo(ws_);
    spit_with_perms(ws_ / "sub" / "change.txt", "changed\n");
    spit_with_perms(ws_ / "top.txt", "top\n");

    // A foreign origin changes nothing.
    for (std::string_view route : {"/api/git/add", "/api/git/commit", "/api/git/push"}) {
        Answer refused = post(route, json::object{{"message", "m"}}, "http://evil.example");
        EXPECT_EQ(refused.status, 403) << route;
        EXPECT_EQ(refused.raw, R"({"error":"origin check failed"})") << route;
    }
    // Lists what is in the index; empty means that the refused add did not touch it.
    EXPECT_EQ(git(ws_, {"diff", "--cached", "--name-only"}), "");

    // A subdirectory names the whole work tree.
    Answer added = post("/api/git/add", json::object{{"repo_root", " sub "}});
    EXPECT_EQ(added.status, 200) << added.raw;
    EXPECT_EQ(keys_of(added.body), RUN_RESULT_KEYS);
    EXPECT_EQ(added.body.at("exit_code"), 0);
    // The posted " sub " is trimmed and resolved to the top of its work tree, which is why
    // top.txt, outside sub, is staged as well.
    EXPECT_EQ(git(ws_, {"diff", "--cached", "--name-only"}), "sub/change.txt\ntop.txt\n");

    // Blanks around the message are trimmed and the inner line feed stays. The leading "-" checks
    // that git takes the text as the message and not as an option.
    Answer committed = post("/api/git/commit", json::object{{"message", " \n-first line\nsecond line\n\t"}});
    EXPECT_EQ(committed.status, 200) << committed.raw;
    EXPECT_EQ(committed.body.at("exit_code"), 0);
    // %B prints the message with its own final line feed and log adds another, hence two at the
    // end.
    EXPECT_EQ(git(ws_, {"log", "-1", "--format=%B"}), "-first line\nsecond line\n\n");

    // Nothing staged: git's own answer, no code of the route's.
    Answer nothing = post("/api/git/commit", json::object{{"message", "again"}, {"repo_root", nullptr}});
    // The null repo_root counts as absent and means the workspace root. Git ran and refused, so
    // the reply has the run-result keys with status 400.
    EXPECT_EQ(nothing.status, 400);
    EXPECT_EQ(keys_of(nothing.body), RUN_RESULT_KEYS) << nothing.raw;
    EXPECT_EQ(nothing.body.at("ok"), false);
    EXPECT_NE(nothing.body.at("exit_code"), 0);

    // 4096 code points of four bytes each pass the length rule.
    const std::string smiles = [] {
        // 4096 of these make 16384 bytes, so a limit counted in bytes would refuse the message.
        std::string s;
        for (int i = 0; i < 4096; ++i)
            s += "\xF0\x9F\x98\x80";
        return s;
    }();
    spit_with_perms(ws_ / "more.txt", "more\n");
    EXPECT_EQ(post("/api/git/add", json::object{}).status, 200);
    Answer long_ok = post("/api/git/commit", json::object{{"message", smiles}});
    EXPECT_EQ(long_ok.status, 200) << long_ok.raw.substr(0, 300);
}

TEST_F(GitActionsIntegration, RefusalsAndUnreadableBodies)
{
    init_repo(ws_);
    spit_with_perms(ws_ / "file.txt", "x");
    // These folders exist and lie inside the work tree of ws_, so their refusal comes from the
    // name .plimo and not from a missing folder or repository.
    fs::create_directories(ws_ / ".plimo" / "meta");
    const fs::path outside = made(dir_.path() / "outside");
    // A real repository, so "not_repo" for it can only come from its place outside the workspace,
    // also when it is reached by "..", an absolute path or the link.
    init_repo(outside);
    fs::create_directory_symlink(outside, ws_ / "out-link");

    struct Case {
        std::string body;
        std::string route;
        std::string answer; // the whole body
    };
    const std::string not_repo = R"({"error":"not a git repository","code":"not_repo"})";
    // Uses the delimiter "json" because the text contains )" after 4096, which would end an
    // ordinary raw string too early.
    const std::string too_long = R"json({"error":"commit message too long (max 4096)","code":"too_long"})json";
    const std::string no_message = R"({"error":"commit message is required","code":"no_message"})";
    const std::string invalid = R"({"error":"invalid json"})";
    // The rows with a bad message and "../outside" fix the order of checks: the message is judged
    // before the folder. 4097 characters are one over the limit, and a full mebibyte still gets
    // the same answer. An array or a string is valid JSON but no object, so it counts as invalid,
    // as does an empty body, although {} is accepted elsewhere.
    const Case cases[] = {
        {R"({"repo_root": "file.txt"})", "/api/git/add", not_repo},
        {R"({"repo_root": "missing"})", "/api/git/add", not_repo},
        {R"({"repo_root": "../outside"})", "/api/git/add", not_repo},
        {R"({"repo_root": ")" + outside.string() + R"("})", "/api/git/push", not_repo},
        {R"({"repo_root": "out-link"})", "/api/git/add", not_repo},
        {R"({"repo_root": ".plimo"})", "/api/git/add", not_repo},
        {R"({"repo_root": ".plimo/meta"})", "/api/git/status", not_repo},
        {R"({"repo_root": "a\u0000b"})", "/api/git/push", not_repo},
        {R"({"message": "   \n", "repo_root": "../outside"})", "/api/git/commit", no_message},
        {R"({"message": 0})", "/api/git/commit", no_message},
        {R"({"message": ")" + std::string(4097, 'x') + R"(", "repo_root": "../outside"})", "/api/git/commit",
         too_long},
        {R"({"message": ")" + std::string(1 << 20, 'm') + R"("})", "/api/git/commit", too_long},
        {"", "/api/git/add", invalid},
        {"{not json", "/api/git/commit", invalid},
        {"[1, 2]", "/api/git/push", invalid},
        {"\"text\"", "/api/git/status", invalid},
        {"{\"message\": \"\xff\"}", "/api/git/commit", invalid},
    };
    for (const Case& c : cases) {
        Answer a = post(c.route, c.body);
        EXPECT_EQ(a.status, 400) << c.route << " " << c.body.substr(0, 80);
        EXPECT_EQ(a.raw, c.answer) << c.route << " " << c.body.substr(0, 80);
    }
    EXPECT_EQ(git(outside, {"status", "--porcelain"}), "");
}

TEST_F(GitActionsIntegration, TheInnermostWorkTreeHoldingTheFolderIsUsed)
{
    init_repo(ws_);
    const fs::path inner = ws_ / "libs" / "inner";
    init_repo(inner);
    // A work tree whose .git is a file (a linked work tree) counts too.
    git(inner, {"worktree", "add", "-q", "-b", "side", (ws_ / "linked").string()});
    // Each of the three work trees gets one new file, so the staged names show which repository a
    // request reached.
    spit_with_perms(inner / "deep" / "new.txt", "new\n");
    spit_with_perms(ws_ / "linked" / "deep" / "other.txt", "other\n");
    spit_with_perms(ws_ / "outer.txt", "outer\n");

    EXPECT_EQ(post("/api/git/add", json::object{{"repo_root", "libs/inner/deep"}}).status, 200);
    EXPECT_EQ(git(inner, {"diff", "--cached", "--name-only"}), "deep/new.txt\n");
    // The search upwards stops at libs/inner, so the enclosing repository's index must stay empty.
    EXPECT_EQ(git(ws_, {"diff", "--cached", "--name-only"}), "");

    EXPECT_EQ(post("/api/git/add", json::object{{"repo_root", "linked/deep"}}).status, 200);
    // A linked work tree has an index of its own; the file shows up there and not in the
    // repository it was linked from.
    EXPECT_EQ(git(ws_ / "linked", {"diff", "--cached", "--name-only"}), "deep/other.txt\n");

    // "." and the empty values name the workspace root's own repository.
    for (const json::value& root : {json::value("."), json::value(""), json::value(false), json::value("  ")}) {
        EXPECT_EQ(post("/api/git/add", json::object{{"repo_root", root}}).status, 200);
    }
    // Looks for one name instead of the full list, since adding the root also records the
    // repositories nested in it.
    EXPECT_NE(git(ws_, {"diff", "--cached", "--name-only"}).find("outer.txt"), std::string::npos);
}

TEST_F(GitActionsIntegration, AHookOutOfTimeIsEndedWithItsChildren)
{
    init_repo(ws_);
    const fs::path pids = dir_.path() / "hook.pids";
    // The hook starts a child, writes its own pid and the child's, and waits. Ending git alone
    // would leave both running, which is what the pids are for.
    hook(ws_, "pre-commit", "sleep 60 &\necho $$ $! > " + common::shlex_quote(pids.string()) + "\nwait\n");
    spit_with_perms(ws_ / "a.txt", "a\n");
    EXPECT_EQ(post("/api/git/add", json::object{}).status, 200);

    // Orphans of the ended git are now handed to this process. It can then reap them; otherwise
    // they could linger as zombies and still look like existing processes below.
    process_test::become_subreaper();
    Answer timed_out = post("/api/git/commit", json::object{{"message", "slow"}});
    EXPECT_EQ(timed_out.status, 400);
    // 15 seconds is the commit route's limit, well below the hook's 60, so this test really takes
    // that long.
    EXPECT_EQ(timed_out.raw, R"({"ok":false,"error":"git command timed out after 15.0s","code":"timeout"})");
    const auto hook_pids = process_test::parse_pids(slurp(pids));
    // Two pids, hook and child. With fewer the loop below would prove nothing, so the test stops
    // here.
    ASSERT_EQ(hook_pids.size(), 2u);
    for (int pid : hook_pids) {
        (void)process_test::reap_orphan(pid);
        EXPECT_EQ(process_test::proc_stat(pid), std::nullopt) << pid;
    }
}

TEST_F(GitActionsIntegration, PushOverBothServers)
{
    GitDaemonFixture daemon(served_);
    GitHttpFixture http(served_, std::string(HTTP_USER), std::string(HTTP_PASSWORD));
    // Installed before the first push and at debug level, so the search for the password at the
    // end covers the detailed log lines too.
    common::testing::LogCapture log(512, spdlog::level::debug);

    const fs::path by_daemon = remote_and_clone("daemon.git", "by-daemon");
    git(by_daemon, {"remote", "set-url", "origin", daemon.url("daemon.git")});
    Answer daemon_push = post("/api/git/push", json::object{{"repo_root", "by-daemon"}});
    EXPECT_EQ(daemon_push.status, 200) << daemon_push.raw;
    // The daemon asks for no login, so a push without credentials succeeds and the remote's main
    // equals the clone's HEAD.
    EXPECT_EQ(head_of(served_ / "daemon.git"), common::strip(git(by_daemon, {"rev-parse", "HEAD"})));

    const fs::path by_http = remote_and_clone("http.git", "by-http");
    git(by_http, {"remote", "set-url", "origin", http.url("http.git")});
    const std::string before = head_of(served_ / "http.git");

    // Without both credentials git is given none and cannot prompt: it fails
    // with its own words at once.
    struct Refused {
        json::object body;
    };
    // In each row at most one credential is usable; a value made of blanks counts as missing.
    const Refused refused[] = {
        {json::object{{"repo_root", "by-http"}}},
        {json::object{{"repo_root", "by-http"}, {"username", HTTP_USER}}},
        {json::object{{"repo_root", "by-http"}, {"password", HTTP_PASSWORD}}},
        {json::object{{"repo_root", "by-http"}, {"username", "   "}, {"password", HTTP_PASSWORD}}},
        {json::object{{"repo_root", "by-http"}, {"username", HTTP_USER}, {"password", " \t "}}},
    };
    for (const Refused& r : refused) {
        Answer a = post("/api/git/push", r.body);
        EXPECT_EQ(a.status, 400) << a.raw;
        EXPECT_EQ(keys_of(a.body), RUN_RESULT_KEYS) << a.raw;
        EXPECT_NE(a.raw.find("could not read Username"), std::string::npos) << a.raw;
    }
    // Every one of these pushes reaches the server at least once and is turned away, so the count
    // is at least the number of rows. It may be higher, as one push can make several requests.
    EXPECT_GE(http.refused_requests(), std::size(refused));
    EXPECT_EQ(http.authorized_requests(), 0u);
    EXPECT_EQ(head_of(served_ / "http.git"), before);

    // A wrong password is git's failure too.
    Answer wrong = post("/api/git/push", json::object{{"repo_root", "by-http"}, {"username", HTTP_USER},
                                                      {"password", "wrong-password"}});
    EXPECT_EQ(wrong.status, 400);
    // The reply carries git's own error text, which must not repeat the password that was tried.
    EXPECT_EQ(wrong.raw.find("wrong-password"), std::string::npos) << wrong.raw;

    // With both, blanks trimmed, the push goes through; meanwhile no process
    // shows the password on its command line. A pre-push hook holds git
    // long enough to look.
    const fs::path hook_ran = dir_.path() / "pre-push.ran";
    hook(by_http, "pre-push", "touch " + common::shlex_quote(hook_ran.string()) + "\nsleep 1\n");
    // Shared between the watcher and this thread, hence atomic; the counters are read after the
    // watcher has been joined.
    std::atomic<bool> done = false;
    std::atomic<int> push_seen = 0;
    std::atomic<int> password_seen = 0;
    std::thread watcher([&] {
        // The round limit ends the thread even if `done` is never set.
        for (int round = 0; round < 100000 && !done; ++round) {
            for (int pid : process_test::all_pids()) {
                const std::string line = command_line_of(pid);
                if (line.find(HTTP_PASSWORD) != std::string::npos)
                    ++password_seen;
                // Recognises the runner's push by its safe.directory argument. push_seen has to
                // rise above zero, or finding no password would merely mean that the watcher
                // looked at the wrong time.
                if (line.find("safe.directory=") != std::string::npos && line.find(" push") != std::string::npos)
                    ++push_seen;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    Answer pushed = post("/api/git/push", json::object{{"repo_root", "by-http"},
                                                       {"username", "  " + std::string(HTTP_USER) + " "},
                                                       {"password", "\t" + std::string(HTTP_PASSWORD) + "  "}});
    // Must come before join(), which would otherwise wait until the watcher has used up all its
    // rounds.
    done = true;
    watcher.join();
    EXPECT_EQ(pushed.status, 200) << pushed.raw;
    EXPECT_EQ(pushed.body.at("exit_code"), 0);
    EXPECT_EQ(head_of(served_ / "http.git"), common::strip(git(by_http, {"rev-parse", "HEAD"})));
    EXPECT_TRUE(fs::exists(hook_ran));
    EXPECT_GT(push_seen.load(), 0);
    EXPECT_EQ(password_seen.load(), 0);
    EXPECT_GT(http.authorized_requests(), 0u);
    EXPECT_EQ(pushed.raw.find(HTTP_PASSWORD), std::string::npos);
    EXPECT_EQ(pushed.raw.find(HTTP_USER), std::string::npos);
    EXPECT_EQ(log.text().find(HTTP_PASSWORD), std::string::npos);

    // A user name holding a line feed is git's to refuse; nothing of it comes back.
    Answer odd = post("/api/git/push", json::object{{"repo_root", "by-http"}, {"username", "eve\nmallory"},
                                                    {"password", HTTP_PASSWORD}});
    EXPECT_EQ(odd.raw.find(HTTP_PASSWORD), std::string::npos) << odd.raw;
    EXPECT_EQ(odd.raw.find("mallory"), std::string::npos) << odd.raw;

    // Covers every push above, refused, failed and successful: none may leave its script behind.
    EXPECT_EQ(askpass_files(), std::vector<std::string>{});
}

TEST_F(GitActionsIntegration, TheAskpassScriptGoesWhenGitEndsHoweverThePushEnds)
{
    GitHttpFixture http(served_, std::string(HTTP_USER), std::string(HTTP_PASSWORD));
    const fs::path repo = remote_and_clone("slow.git", "slow");
    git(repo, {"remote", "set-url", "origin", http.url("slow.git")});
    const fs::path started = dir_.path() / "hook.started";
    const fs::path finished = dir_.path() / "hook.finished";
    // The three seconds are longer than the one-second limit of the first push and leave time to
    // end the client in the second. "exit 1" makes git give up the push, so the script's removal
    // is also checked for a push that fails.
    hook(repo, "pre-push",
         "touch " + common::shlex_quote(started.string()) + "\nsleep 3\ntouch " + common::shlex_quote(finished.string())
             + "\nexit 1\n");
    // Polls for up to 2000 times 10 ms, about 20 seconds, then evaluates the condition once more
    // and returns that, so callers can assert on it.
    auto wait_for = [](auto condition) {
        for (int i = 0; i < 2000 && !condition(); ++i)
            std::this_thread::sleep_for(10ms);
        return condition();
    };

    // Out of time: git and its hook are ended, the script removed.
    auto timed = server_.on_loop([this, repo]() {
        // Called directly on the server's loop because the time limit is a parameter here: one
        // second instead of the route's own.
        return push_repository(server_.workers(), repo, std::string(HTTP_USER), std::string(HTTP_PASSWORD), 1.0);
    });
    EXPECT_EQ(json::serialize(timed), R"({"ok":false,"error":"git command timed out after 1.0s","code":"timeout"})");
    EXPECT_EQ(askpass_files(), std::vector<std::string>{});
    // Left by the first push; without its removal the wait below would succeed at once, before the
    // second push has begun. The hook was ended in its sleep, so `finished` does not exist yet.
    fs::remove(started);

    // A client that goes away while the hook runs: the push runs to its
    // end, then the script goes.
    common::Process client = push_client(server_.url("/api/git/push?workspace_id=ws"), server_.token_header(), "slow");
    ASSERT_TRUE(wait_for([&] { return fs::exists(started); }));
    // Ended only after the hook has reported its start; earlier, the request might not have
    // reached git at all.
    client.kill_group(SIGKILL);
    (void)client.wait();
    EXPECT_EQ(askpass_files().size(), 1u); // git still runs
    // Both conditions are needed: `finished` shows that the hook was left to run to its end, and
    // the empty list that the script was removed afterwards.
    ASSERT_TRUE(wait_for([&] { return fs::exists(finished) && askpass_files().empty(); }));
}

TEST_F(GitActionsIntegration, ABackendStoppedMidPushRemovesTheScriptOnceGitHasEnded)
{
    GitHttpFixture http(served_, std::string(HTTP_USER), std::string(HTTP_PASSWORD));
    const fs::path repo = remote_and_clone("stop.git", "stop");
    git(repo, {"remote", "set-url", "origin", http.url("stop.git")});
    const fs::path started = dir_.path() / "hook.started";
    const fs::path finished = dir_.path() / "hook.finished";
    hook(repo, "pre-push",
         "touch " + common::shlex_quote(started.string()) + "\nsleep 2\ntouch " + common::shlex_quote(finished.string())
             + "\n");

    // The backend here is a separate process and cannot see the registry saved by the fixture, so
    // it gets the same workspace through a file. TMPDIR is inherited, so its scripts still land in
    // tmp_.
    const fs::path registry = dir_.path() / "workspaces.json";
    spit_with_perms(registry, json::serialize(json::object{
                                  {"workspaces", json::array{json::object{{"id", "ws"}, {"path", ws_.string()}}}}}));
    common::SpawnOptions options{.argv = {VYN_WEB_TEST_SERVER, (dir_.path() / "stopped").string()}};
    options.env.set["PLIMO_WORKSPACE_REGISTRY"] = registry.string();
    options.err = common::Stdio::Null;
    common::Process backend = common::Process::spawn(options);
    // The backend announces itself with one line, "<port> <token>". Reading byte by byte stops at
    // the line feed, at end of file or after 200 characters, so a silent exit does not hang the
    // test.
    std::string line;
    char c = 0;
    while (line.size() < 200 && ::read(backend.stdout_fd(), &c, 1) == 1 && c != '\n')
        line += c;
    const std::size_t blank = line.find(' ');
    // The text is cut at this blank: "8123 abc" gives port "8123" and token "abc". Without one
    // there is no address to post to.
    ASSERT_NE(blank, std::string::npos) << line;
    const std::string url = "http://127.0.0.1:" + line.substr(0, blank) + "/api/git/push?workspace_id=ws";
    const std::string token = "X-Plimo-Token: " + line.substr(blank + 1);

    common::Process curl = push_client(url, token, "stop");
    for (int i = 0; i < 2000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(10ms);
    // The stop signal has to arrive while the hook is running; sent earlier it would test an idle
    // backend.
    ASSERT_TRUE(fs::exists(started));
    EXPECT_EQ(askpass_files().size(), 1u);

    ::kill(backend.pid(), SIGTERM);
    ASSERT_TRUE(backend.wait_for(60s).has_value());
    (void)curl.wait_for(30s);
    // Checked once backend and client have both ended: the hook was allowed to finish, and only
    // then was the script removed.
    EXPECT_TRUE(fs::exists(finished));
    EXPECT_EQ(askpass_files(), std::vector<std::string>{});
}

TEST_F(GitActionsIntegration, StatusDetailOfARepositoryWithAnUpstream)
{
    // Upstream one commit ahead of the clone, the clone two ahead of it.
    const fs::path clone = remote_and_clone("up.git", "repo");
    const fs::path other = dir_.path() / "other";
    git(dir_.path(), {"clone", "-q", (served_ / "up.git").string(), other.string()});
    spit_with_perms(other / "theirs.txt", "theirs\n");
    git(other, {"add", "-A"});
    git(other, {"commit", "-q", "-m", "theirs"});
    git(other, {"push", "-q"});
    // Has to precede the change of URL below, because the counts come from the locally stored
    // origin/main and the new address cannot be fetched from.
    git(clone, {"fetch", "-q"});
    spit_with_perms(clone / "second.txt", "second\n");
    git(clone, {"add", "-A"});
    git(clone, {"commit", "-q", "-m", "second"});
    git(clone, {"remote", "set-url", "origin", "https://user:pw@host/x.git"});

    // One change of each kind; copies are detected when asked for.
    git(clone, {"config", "status.renames", "copies"});
    // Git's ordinary copy detection considers only files that were themselves changed as sources,
    // so readme.txt is modified along with the copy of its old content.
    spit_with_perms(clone / "readme.txt", "first\nchanged\n");
    spit_with_perms(clone / "copy.txt", "first\n");
    git(clone, {"mv", "new.txt", "moved.txt"});
    // Removed from the work tree but not staged, so the reply also has to cover changes outside
    // the index.
    fs::remove(clone / "second.txt");
    spit_with_perms(clone / "staged.txt", "staged\n");
    git(clone, {"add", "copy.txt", "readme.txt", "staged.txt"});
    spit_with_perms(clone / "loose" / "u.txt", "untracked\n");

    // Reading the status is answered for a foreign origin too, unlike the three actions. The
    // folder is untracked, yet it resolves to the clone around it.
    Answer detail = post("/api/git/status", json::object{{"repo_root", "repo/loose"}}, "http://evil.example");
    EXPECT_EQ(detail.status, 200) << detail.raw;
    // The total counts entries over all groups: 2 modified, 1 added, 1 deleted, 2 renamed and 1
    // untracked make 7. A rename lists both names, and an untracked folder appears as itself, not
    // file by file.
    EXPECT_EQ(detail.raw,
              R"({"ok":true,"branch":"main","remote_url":"https://host/x.git","ahead":2,"behind":1,)"
              // A copy marks its source too, with the same status.
              R"("files":{"modified":[{"path":"copy.txt","status":"copied"},{"path":"readme.txt","status":"copied"}],)"
              R"("added":[{"path":"staged.txt"}],"deleted":[{"path":"second.txt"}],)"
              R"("renamed":[{"path":"moved.txt"},{"path":"new.txt"}],"untracked":[{"path":"loose"}],)"
              R"("conflict":[]},"total":7})");
}

TEST_F(GitActionsIntegration, StatusDetailOfADetachedHeadRunsNoUpstreamLookup)
{
    init_repo(ws_);
    spit_with_perms(ws_ / "b.txt", "b\n");
    git(ws_, {"add", "-A"});
    git(ws_, {"commit", "-q", "-m", "b"});
    git(ws_, {"checkout", "-q", "--detach", "HEAD~1"});
    // An address that cannot be split is shown as "" rather than with its credentials, the same
    // rule as in the table for sanitize_remote_url.
    git(ws_, {"remote", "add", "origin", "https://user:pw@[::1/x.git"});
    const fs::path trace = dir_.path() / "git.trace";
    // With an absolute path in GIT_TRACE, git appends the commands it runs to that file, which
    // makes them visible although the reply does not mention them.
    const auto tracing = server_.scoped_env("GIT_TRACE", trace.string());
    Answer detail = post("/api/git/status", json::object{});
    EXPECT_EQ(detail.raw,
              R"({"ok":true,"branch":"HEAD","remote_url":"","ahead":0,"behind":0,"files":{"modified":[],)"
              R"("added":[],"deleted":[],"renamed":[],"untracked":[],"conflict":[]},"total":0})");
    const std::string commands = slurp(trace);
    // These two finds prove that the trace was written; only then does the absence of
    // "@{upstream}" and "rev-list" mean anything.
    EXPECT_NE(commands.find("git status"), std::string::npos) << commands;
    EXPECT_NE(commands.find("git remote get-url origin"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("@{upstream}"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("rev-list"), std::string::npos) << commands;
}

TEST_F(GitActionsIntegration, WithoutGitTheDetailIsEmptyAndTheActionsAnswerMissing)
{
    init_repo(ws_);
    const auto no_git = server_.scoped_env("PATH", (dir_.path() / "no-such-bin").string());
    Answer detail = post("/api/git/status", json::object{});
    EXPECT_EQ(detail.status, 200);
    // The status detail stays "ok" with empty fields, so a page can show it without handling an
    // error; the actions below report the missing program instead.
    EXPECT_EQ(detail.raw,
              R"({"ok":true,"branch":"","remote_url":"","ahead":0,"behind":0,"files":{"modified":[],)"
              R"("added":[],"deleted":[],"renamed":[],"untracked":[],"conflict":[]},"total":0})");
    for (std::string_view route : {"/api/git/add", "/api/git/commit", "/api/git/push"}) {
        // The message is there for commit, which would otherwise stop at "no_message" before
        // looking for git. The other two routes ignore the additional key.
        Answer a = post(route, json::object{{"message", "m"}});
        EXPECT_EQ(a.status, 400) << route;
        EXPECT_EQ(a.raw, R"({"ok":false,"error":"git not found on the system","code":"missing"})") << route;
    }
}

TEST_F(GitActionsIntegration, OnlyTheUserAskingLiftsGitsOwnershipCheck)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a repository to another user needs root";
    const fs::path foreign = ws_ / "foreign";
    init_repo(foreign);
    // An untracked file and a remote give the status something to report, so the empty fields
    // below show that git refused and not that there was nothing to see.
    spit_with_perms(foreign / "new.txt", "new\n");
    git(foreign, {"remote", "add", "origin", "https://host/x.git"});
    // Done last, because git would refuse the test's own commands in a folder that belongs to
    // someone else.
    sh(ws_, {"chown", "-R", "65534:65534", foreign.string()});

    // The page's own read leaves a repository of another user to git's
    // refusal: nothing of it is shown.
    Answer detail = post("/api/git/status", json::object{{"repo_root", "foreign"}});
    EXPECT_EQ(detail.status, 200);
    EXPECT_EQ(detail.body.at("branch"), "");
    EXPECT_EQ(detail.body.at("remote_url"), "");
    EXPECT_EQ(detail.body.at("total"), 0);
    // An action the user asked for in that repository runs.
    Answer added = post("/api/git/add", json::object{{"repo_root", "foreign"}});
    // The runner names the repository in safe.directory, as the GitRunner tests show, so git
    // accepts the other owner for this one command without any change to its configuration.
    EXPECT_EQ(added.status, 200) << added.raw;
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
