/*
 * Checks the folder picker's HTTP routes end to end, against a server running as its own process.
 * The fixture builds a scratch tree, forks a server whose HOME and working directory lie in that
 * tree, and reads the port and token from the server's standard output. Tests then put folders,
 * links and files on disk themselves, send requests carrying the token, and compare the status,
 * the JSON body and what is on disk afterwards. The server may run under another account than the
 * tests, so what a test adds has to be handed over before the server can write there. TearDown
 * ends the server first and removes the tree after it.
 */
#include "quorv_ai_agent_vyn/web/fs/host_browse.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"

// POSIX leaves the declaration of this variable to the program; start_server copies it to build
// the child's environment.
extern char** environ;

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using common::testing::spit;

// The account the server runs as when the tests run as root: permission
// bits only stop a user without privileges.
constexpr uid_t SERVER_UID = 65534;
// Goes with SERVER_UID both in the setpriv arguments and in lchown, so that handed-over files
// match the server process in group as well as in owner.
constexpr gid_t SERVER_GID = 65534;

// The body stays raw text, so tests can check the order of the fields as well as the parsed
// values.
struct BrowseReply {
    int status = 0;
    std::string body;

    // Parses anew on each call and throws when the body is not JSON, which fails the running test.
    json::value json() const { return json::parse(body); }
    // A body without a string "error" gives a marker holding the whole body, so a failed
    // comparison shows what the server really sent.
    std::string error() const
    {
        json::value v = json::parse(body);
        const json::value* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
        return e && e->is_string() ? std::string(e->as_string()) : "<no error field: " + body + ">";
    }
};

BrowseReply reply_of(const common::HttpResponse& r)
{
    return {r.status, r.body};
}

// Records the answer of `request` and, once it is complete, its label.
asio::awaitable<void> fetch_in_order(common::HttpClient& client, common::HttpRequest request,
                                     std::vector<std::string>& order, std::string label, BrowseReply& out)
{
    // `client`, `order` and `out` are references held across this suspension: callers keep them as
    // locals of the test and run the io_context to its end before they go out of scope.
    common::HttpResponse r = co_await client.request(std::move(request));
    out = reply_of(r);
    // The vector needs no lock, as one thread runs the io_context that resumes these coroutines.
    order.push_back(label);
}

asio::awaitable<void> after_pause(asio::awaitable<void> next)
{
    // Gives the first request a head start, so that the server is at work
    // on it when the next ones arrive.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(200ms);
    co_await timer.async_wait(asio::use_awaitable);
    // An awaitable does not start before it is awaited, so the requests inside `next` are sent
    // only after the timer has expired.
    co_await std::move(next);
}

// The second request is not sent until the first is answered, which fixes the order of their
// labels.
asio::awaitable<void> in_sequence(asio::awaitable<void> first, asio::awaitable<void> second)
{
    co_await std::move(first);
    co_await std::move(second);
}

// Hands `root` and everything below it to the server's account (when the
// tests run as root), without following links.
void hand_over(const fs::path& root)
{
    // Without root the server runs under the tests' own account, so ownership already fits.
    if (::geteuid() != 0)
        return;
    // A failed ASSERT leaves this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(::lchown(root.c_str(), SERVER_UID, SERVER_GID), 0) << root;
    // symlink_status looks at the entry itself, so a root that is a link is not walked through.
    if (!fs::is_directory(fs::symlink_status(root)))
        return;
    // The iterator does not descend through folder links by default and lchown changes a link
    // itself, so link targets outside the tree keep their owner.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ::lchown(entry.path().c_str(), SERVER_UID, SERVER_GID);
}

// The backend's web application in its own process (the test server, which
// builds the application the backend serves), with HOME and the working
// directory inside a scratch tree; as an unprivileged account when the
// tests run as root.
class HostBrowseIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
        // path afterwards.
        std::string pattern = (fs::temp_directory_path() / "vyn_host_browse_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The server answers with resolved paths. Expected paths are built from this canonical
        // root, since a temporary folder reached through a link would make the comparisons fail.
        dir_ = fs::canonical(pattern);
        // mkdtemp creates the folder with mode 0700; this opens it to other accounts for reading
        // and passing through.
        fs::permissions(dir_, fs::perms(0755));
        home_ = dir_ / "home";
        cwd_ = dir_ / "cwd";
        fs::create_directories(home_);
        fs::create_directories(cwd_);
        // Covers only what exists at this point; entries a test adds later belong to the tests'
        // account until the call is repeated.
        hand_over(dir_);
        start_server();
    }

    void TearDown() override
    {
        // pid_ is -1 until the fork, and TearDown runs even when an ASSERT stopped SetUp early.
        // kill with -1 would signal every process the caller may signal, so the guard is needed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            bool exited = false;
            // Polls up to 500 times with pauses of 10 ms, about 5 s, before turning to SIGKILL.
            // waitpid also reaps the child, so no zombie stays behind.
            for (int i = 0; i < 500 && !exited; ++i) {
                exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
                if (!exited) std::this_thread::sleep_for(10ms);
            }
            if (!exited) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        // Folders the tests locked must open again for the removal.
        std::error_code ec;
        // A folder is opened to 0755 while the walk stands on it, before the increment descends
        // into it, so the contents of a locked folder are reached in the same pass.
        for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // symlink_status leaves links out: fs::permissions follows a link and would change its
            // target, which may lie outside the tree.
            if (fs::is_directory(it->symlink_status(ec))) fs::permissions(it->path(), fs::perms(0755), ec);
        }
        // remove_all deletes links without following them, and the error code keeps a failed
        // removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    void start_server()
    {
        std::vector<std::string> args;
        // setpriv changes user and group and then executes the server in the same process, so the
        // forked process id is the server's own and TearDown's signal reaches it. Clearing the
        // groups drops root's supplementary groups, which could still grant access.
        if (::geteuid() == 0)
            args = {"setpriv", "--reuid=" + std::to_string(SERVER_UID), "--regid=" + std::to_string(SERVER_GID),
                    "--clear-groups", "--"};
        args.push_back(VYN_WEB_TEST_SERVER);
        args.push_back((dir_ / "stopped").string());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            // The inherited HOME is left out because with two entries of one name it would be open
            // which of them the server sees.
            if (std::string_view(*e).starts_with("HOME=")) continue;
            env.emplace_back(*e);
        }
        env.push_back("HOME=" + home_.string());
        // The arrays hold pointers into the strings of `args` and `env`, so neither vector may
        // change between here and the exec.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Made before the fork, like the arrays above, so that the child has no strings left to
        // build.
        const std::string cwd = cwd_.string();

        int out[2];
        // Both ends close on exec. The child's dup2 makes a copy without that flag, so the server
        // keeps the pipe as its standard output and nothing more.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            // The child is a copy of the test program: _exit ends it without running exit handlers
            // or flushing buffers that belong to the parent.
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's write end is closed by now, so a child that dies before printing gives
        // end-of-file here instead of blocking the read for good.
        FILE* child_out = ::fdopen(out[0], "r");
        unsigned port = 0;
        char token[128] = {};
        // Blocks until the server has printed its port and token, so no request goes out earlier.
        // The width 127 leaves the last of the 128 bytes for the terminating zero.
        const int got = std::fscanf(child_out, "%u %127s", &port, token);
        std::fclose(child_out);
        ASSERT_EQ(got, 2) << "the test server did not start";
        port_ = static_cast<std::uint16_t>(port);
        token_ = token;
    }

    // Adds the launch token by default; a test of its absence has to erase the header again.
    common::HttpRequest request(std::string method, std::string route) const
    {
        common::HttpRequest r;
        r.method = std::move(method);
        r.url = "http://127.0.0.1:" + std::to_string(port_) + route;
        r.headers.add("X-Plimo-Token", token_);
        return r;
    }

    common::HttpRequest get_request(std::string route, const std::string& path) const
    {
        common::HttpRequest r = request("GET", std::move(route));
        // The path is passed raw as a query field; this helper does no escaping of its own.
        r.query = {{"path", path}};
        return r;
    }

    // Blocks the test: a private io_context runs until the request is done, then get() returns the
    // answer or rethrows the client's exception.
    static BrowseReply send(common::HttpRequest r)
    {
        asio::io_context ioc;
        common::HttpClient client(ioc.get_executor());
        auto done = asio::co_spawn(ioc, client.request(std::move(r)), asio::use_future);
        ioc.run();
        return reply_of(done.get());
    }

    BrowseReply browse(const std::string& path) const { return send(get_request("/api/os/browse", path)); }
    BrowseReply suggest(const std::string& path) const { return send(get_request("/api/os/browse/suggest", path)); }
    // The body is sent as it is, so tests can post malformed JSON. An empty `origin` means that no
    // Origin header is sent at all.
    BrowseReply mkdir(std::string body, std::string origin = {}) const
    {
        common::HttpRequest r = request("POST", "/api/os/mkdir");
        r.headers.add("Content-Type", "application/json");
        if (!origin.empty()) r.headers.add("Origin", std::move(origin));
        r.body = std::move(body);
        return send(std::move(r));
    }
    BrowseReply mkdir_in(const fs::path& parent, const std::string& name) const
    {
        // Serialising escapes control characters, so a tab or NUL in a name reaches the route
        // inside valid JSON.
        return mkdir(json::serialize(json::object{{"parent", parent.string()}, {"name", name}}));
    }

    fs::path dir_;
    fs::path home_;
    fs::path cwd_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

// Keeps the order of the answer, so comparing the result checks the sorting too.
std::vector<std::string> names_of(const json::value& listing, std::string_view field = "entries")
{
    std::vector<std::string> out;
    for (const auto& e : listing.at(field).as_array()) out.emplace_back(e.at("name").as_string());
    return out;
}

std::string path_of(const json::value& listing, std::string_view name, std::string_view field = "entries")
{
    for (const auto& e : listing.at(field).as_array()) {
        if (e.at("name").as_string() == name) return std::string(e.at("path").as_string());
    }
    // No absolute path begins with "<", so a missing entry fails the comparison and shows its
    // name.
    return "<" + std::string(name) + " not listed>";
}

void make_dirs(const fs::path& base, std::initializer_list<const char*> names)
{
    for (const char* n : names) fs::create_directories(base / n);
}

TEST_F(HostBrowseIntegration, BrowseListsVisibleFoldersSortedByLowerCaseName)
{
    // The lower-case keys are "a", "b" and "c", so "A" comes first whatever order the directory
    // read gives. The other three names are hidden or skipped.
    make_dirs(dir_ / "list", {"b", "A", ".cache", "node_modules", "__pycache__", "c"});
    spit(dir_ / "list/a.txt", "x");
    // Full lower-case mapping: "ÄB" sorts as "äb", after "äa" (a byte-wise
    // or ASCII-only lowering would put it first).
    make_dirs(dir_ / "unicode", {"\xc3\x84" "B", "\xc3\xa4" "a", "Zeta"});
    make_dirs(dir_ / "elsewhere", {"real"});
    make_dirs(dir_ / "links", {"plain"});
    fs::create_directory_symlink(dir_ / "elsewhere/real", dir_ / "links/docs");
    // stat fails on this link, so the listing drops it without an error.
    fs::create_directory_symlink(dir_ / "missing", dir_ / "links/dangling");
    fs::create_directories(dir_ / "withplimo/.plimo");
    // A plain file of this name must leave has_plimo false.
    spit(dir_ / "fileplimo/.plimo", "not a folder");
    hand_over(dir_);

    json::value list = browse(dir_ / "list").json();
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"A", "b", "c"}));
    EXPECT_EQ(path_of(list, "A"), (dir_ / "list/A").string());
    EXPECT_EQ(list.at("path"), json::value((dir_ / "list").string()));
    EXPECT_EQ(list.at("parent"), json::value(dir_.string()));
    EXPECT_EQ(list.at("home"), json::value(home_.string()));
    EXPECT_EQ(list.at("has_plimo"), json::value(false));
    EXPECT_EQ(list.at("roots"), json::parse(R"([{"name":"/","path":"/"}])"));
    // Field order is part of the answer.
    EXPECT_EQ(browse(dir_ / "list").body.substr(0, 9), R"({"path":")");

    // Keys compare as bytes: "zeta" begins with 0x7a and both others with 0xc3, so Zeta comes
    // first. The shared "ä" leaves the other two to their second letter, "a" before "b".
    EXPECT_EQ(names_of(browse(dir_ / "unicode").json()),
              (std::vector<std::string>{"Zeta", "\xc3\xa4" "a", "\xc3\x84" "B"}));

    json::value links = browse(dir_ / "links").json();
    EXPECT_EQ(names_of(links), (std::vector<std::string>{"docs", "plain"}));
    // The entry is named after the link, but a browse listing gives the path of its target.
    EXPECT_EQ(path_of(links, "docs"), (dir_ / "elsewhere/real").string());

    EXPECT_EQ(browse(dir_ / "withplimo").json().at("has_plimo"), json::value(true));
    EXPECT_EQ(browse(dir_ / "fileplimo").json().at("has_plimo"), json::value(false));
}

TEST_F(HostBrowseIntegration, BrowseOfTypedPaths)
{
    make_dirs(dir_, {"rel-target"});
    make_dirs(cwd_, {"rel"});
    spit(dir_ / "file.txt", "x");
    make_dirs(dir_, {"locked/inner"});
    // The link names itself, so resolving a path through it ends in ELOOP.
    fs::create_symlink("loop", dir_ / "loop");
    hand_over(dir_);
    // Looking up the folder itself needs search permission only on its parent, so it is still
    // recognised as a folder and the refusal comes from opening it for the listing.
    fs::permissions(dir_ / "locked", fs::perms::none);

    struct Case {
        std::string path;
        int status;
        std::string expected; // the listed path, or the error text
    };
    const std::string h = home_.string();
    // A "not found" text holds the resolved path if resolving worked, so nope/../gone is reported
    // as gone, and the typed text if the account or the link failed earlier. The explicit length 3
    // keeps the NUL and the letter after it in the string.
    const std::vector<Case> cases = {
        {"", 200, h},
        {"   ", 200, h},
        {"~", 200, h},
        {"~/", 200, h},
        {" ~/ ", 200, h},
        {"rel", 200, (cwd_ / "rel").string()},
        {(dir_ / "rel-target/../rel-target/.").string(), 200, (dir_ / "rel-target").string()},
        {(dir_ / "file.txt").string(), 400, "not a directory: " + (dir_ / "file.txt").string()},
        {(dir_ / "nope/../gone").string(), 404, "not found: " + (dir_ / "gone").string()},
        {(dir_ / "locked").string(), 403, "permission denied: " + (dir_ / "locked").string()},
        // Cases the listing rules leave open: an unknown account and a link
        // loop name nothing, so they are not found, with the path as typed.
        {"~no_such_account_hb", 404, "not found: ~no_such_account_hb"},
        {"~no_such_account_hb/x", 404, "not found: ~no_such_account_hb/x"},
        {(dir_ / "loop/x").string(), 404, "not found: " + (dir_ / "loop/x").string()},
        {std::string("a\0b", 3), 400, "invalid path: embedded null byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("path: " + c.path);
        BrowseReply r = browse(c.path);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json().at("path"), json::value(c.expected));
        } else {
            EXPECT_EQ(r.error(), c.expected);
        }
    }

    json::value start = browse("").json();
    EXPECT_EQ(start.at("home"), json::value(h));
    EXPECT_EQ(start.at("parent"), json::value(dir_.string()));

    json::value root = browse("/").json();
    EXPECT_EQ(root.at("path"), json::value("/"));
    EXPECT_EQ(root.at("parent"), json::value(""));
    EXPECT_EQ(root.at("roots"), json::parse(R"([{"name":"/","path":"/"}])"));
    // /tmp is a link on some systems, and the entry then carries its target, hence the canonical
    // form.
    EXPECT_EQ(path_of(root, "tmp"), fs::canonical("/tmp").string());

    // Like every route but the page's own, these need the launch token.
    common::HttpRequest anonymous = get_request("/api/os/browse", "/");
    anonymous.headers.erase("X-Plimo-Token");
    EXPECT_EQ(send(std::move(anonymous)).status, 401);
}

TEST_F(HostBrowseIntegration, SuggestCompletesTypedPaths)
{
    make_dirs(dir_ / "Users", {"me", "meta", "Media", "other", ".me-hidden"});
    make_dirs(dir_ / "Users/me", {"inside"});
    spit(dir_ / "Users/memo.txt", "x");
    make_dirs(dir_ / "elsewhere", {"real"});
    fs::create_directory_symlink(dir_ / "elsewhere/real", dir_ / "Users/melink");
    // Created from d119 down to d100, so a correctly sorted answer does not merely repeat the
    // order of creation.
    for (int i = 19; i >= 0; --i) fs::create_directories(dir_ / "many" / ("d" + std::to_string(100 + i)));
    hand_over(dir_);

    // Empty text is answered from the fixed root list without a look at the disk, which is why
    // "exists" is false although "/" is offered.
    json::value empty = suggest("").json();
    EXPECT_EQ(json::serialize(empty),
              R"({"items":[{"name":"/","path":"/"}],"roots":[{"name":"/","path":"/"}],"exists":false,"is_dir":false})");

    // "/" offers every visible subfolder of the root, more than 12 too.
    std::set<std::string> expected_root;
    // The contents of "/" differ between machines, so the expected set is built here with the
    // server's own rules for visible folders.
    for (const auto& e : fs::directory_iterator("/")) {
        const std::string name = e.path().filename().string();
        // An entry that cannot be examined counts as no folder, as it does in the server, instead
        // of throwing.
        std::error_code ec;
        if (name.starts_with('.') || name == "node_modules" || name == "__pycache__" ||
            !fs::is_directory(e.path(), ec))
            continue;
        expected_root.insert(name);
    }
    json::value root = suggest("/").json();
    std::vector<std::string> root_names = names_of(root, "items");
    EXPECT_EQ(std::set<std::string>(root_names.begin(), root_names.end()), expected_root);
    // Holds only on a machine whose root has at least 13 visible folders; it shows that the limit
    // is not applied to "/".
    EXPECT_GT(root_names.size(), SUGGEST_LIMIT);
    EXPECT_EQ(root.at("exists"), json::value(true));
    EXPECT_EQ(root.at("is_dir"), json::value(true));

    // Matching ignores case, but "exists" asks the file system for the text as typed, and "/us" is
    // no entry there. No other root folder may begin with "us" in any case.
    for (const char* typed : {"/us", "/US", "/uS"}) {
        json::value us = suggest(typed).json();
        EXPECT_EQ(names_of(us, "items"), std::vector<std::string>{"usr"}) << typed;
        EXPECT_EQ(us.at("exists"), json::value(false)) << typed;
    }
    json::value usr = suggest("/usr").json();
    EXPECT_EQ(usr.at("exists"), json::value(true));
    EXPECT_EQ(usr.at("is_dir"), json::value(true));

    // A trailing "/" completes the name in its parent, not the folder's
    // contents; a link keeps its own path.
    const std::string users = (dir_ / "Users").string();
    json::value me = suggest(users + "/me/").json();
    // The keys "me", "media", "melink" and "meta" sort in this order. "other" lacks the prefix,
    // ".me-hidden" is hidden and memo.txt is not a folder.
    EXPECT_EQ(names_of(me, "items"), (std::vector<std::string>{"me", "Media", "melink", "meta"}));
    EXPECT_EQ(path_of(me, "melink", "items"), users + "/melink");
    EXPECT_EQ(me.at("exists"), json::value(true));
    EXPECT_EQ(me.at("is_dir"), json::value(true));
    // Only folders are offered, while "exists" also counts a plain file.
    json::value memo = suggest(users + "/memo.txt").json();
    EXPECT_TRUE(memo.at("items").as_array().empty());
    EXPECT_EQ(memo.at("exists"), json::value(true));
    EXPECT_EQ(memo.at("is_dir"), json::value(false));

    // A parent that does not exist is no error for completion, unlike for a listing: there are
    // simply no candidates.
    BrowseReply missing = suggest((dir_ / "nope/x").string());
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(json::serialize(missing.json()),
              R"({"items":[],"roots":[{"name":"/","path":"/"}],"exists":false,"is_dir":false})");

    // The capital "D" is lowered to "d" and matches all 20 folders; the limit applies after
    // sorting, which leaves d100 to d111.
    json::value many = suggest((dir_ / "many/D").string()).json();
    std::vector<std::string> first12;
    for (int i = 0; i < 12; ++i) first12.push_back("d" + std::to_string(100 + i));
    EXPECT_EQ(names_of(many, "items"), first12);

    // Relative text counts from the working directory; "C:" and a lone "\"
    // name folders there too.
    make_dirs(cwd_, {"C:", "proj-a"});
    make_dirs(cwd_ / "C:", {"x"});
    hand_over(cwd_);
    EXPECT_EQ(names_of(suggest("proj").json(), "items"), std::vector<std::string>{"proj-a"});
    // Root-like text lists the folder it names, so the answer is the content "x" and not the name
    // "C:".
    EXPECT_EQ(names_of(suggest("C:").json(), "items"), std::vector<std::string>{"x"});
    // Root-like as well, but the working directory has no folder of this name, so the list stays
    // empty.
    json::value backslash = suggest("\\").json();
    EXPECT_TRUE(backslash.at("items").as_array().empty());
    EXPECT_EQ(backslash.at("exists"), json::value(false));

    // Home expansion; an unknown account is not found.
    make_dirs(home_, {"Projects"});
    hand_over(home_);
    // Home is expanded before the text is split: the parent is home_, and the prefix "pro" matches
    // "Projects".
    EXPECT_EQ(path_of(suggest("~/Pro").json(), "Projects", "items"), (home_ / "Projects").string());
    EXPECT_EQ(suggest("~no_such_account_hb/x").status, 404);
}

TEST_F(HostBrowseIntegration, CreateFollowsTheNameRules)
{
    make_dirs(dir_ / "p", {"existing", "inside-target"});
    spit(dir_ / "p/file", "x");
    make_dirs(dir_, {"outside"});
    fs::create_directory_symlink(dir_ / "outside", dir_ / "p/out-link");
    // The relative target counts from p, so this link ends directly inside p and passes the parent
    // check, while out-link ends one level higher and is refused.
    fs::create_directory_symlink("inside-target", dir_ / "p/in-link");
    fs::create_symlink("loop-link", dir_ / "p/loop-link");
    make_dirs(dir_, {"readonly"});
    spit(dir_ / "a-file", "x");
    hand_over(dir_);
    // Mode 0555 still lets the server list the folder, so the parent passes its checks and only
    // mkdir itself fails.
    fs::permissions(dir_ / "readonly", fs::perms(0555));

    const fs::path p = dir_ / "p";
    struct Case {
        std::string name;
        int status;
        std::string expected; // error text, or "created"/"found" for a 200
    };
    const std::string x128(128, 'x');
    // 128 code points of two bytes each make 256 bytes, one more than the 255 a Linux file name
    // may have.
    std::string e128;
    for (int i = 0; i < 128; ++i) e128 += "\xc3\xa9";
    // The error texts show which rule answers first. Blanks are trimmed before the tests, so " ..
    // " counts as "..", while "..." passes that rule and is refused as hidden. 0x7f lies outside
    // the refused control range below 0x20 and is accepted.
    const std::vector<Case> cases = {
        {"", 400, "folder name is required"},
        {".", 400, "folder name is required"},
        {" .. ", 400, "folder name is required"},
        {"...", 400, "hidden folder names are not allowed here"},
        {".git", 400, "hidden folder names are not allowed here"},
        {"a/b", 400, "folder name must not contain path separators"},
        {"a\\b", 400, "folder name must not contain path separators"},
        // NUL is a separator here, checked before the control characters.
        {std::string("a\0b", 3), 400, "folder name must not contain path separators"},
        {"a\tb", 400, "folder name contains invalid characters"},
        {"a\nb", 400, "folder name contains invalid characters"},
        {"del\x7f", 200, "created"},
        {"a:b", 200, "created"},
        {"a*b", 200, "created"},
        {x128, 200, "created"},
        {x128 + "x", 400, "folder name is too long"},
        // 128 characters pass the rule, 256 bytes do not fit the file system.
        {e128, 400, "could not create folder: [Errno 36] File name too long: '" + (p / e128).string() + "'"},
        {"existing", 200, "found"},
        {"file", 409, "exists and is not a directory: " + (p / "file").string()},
        {"out-link", 400, "refusing to create outside parent folder"},
        {"loop-link", 400, "refusing to create outside parent folder"},
        {"in-link", 200, "found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name: " + c.name);
        BrowseReply r = mkdir_in(p, c.name);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.error(), c.expected);
            continue;
        }
        json::value v = r.json();
        EXPECT_EQ(v.at("created"), json::value(c.expected == "created"));
        EXPECT_EQ(v.at("name"), json::value(c.name));
        // Holds for in-link too: its listing is that of inside-target, which also lies directly in
        // p.
        EXPECT_EQ(v.at("parent"), json::value(p.string()));
        EXPECT_TRUE(fs::is_directory(v.at("path").as_string().c_str()));
    }
    // "path" gives the link's target, whereas "name" keeps the name that was asked for.
    EXPECT_EQ(mkdir_in(p, "in-link").json().at("path"), json::value((p / "inside-target").string()));
    // The refused request must leave nothing behind in the folder the link leads to.
    EXPECT_FALSE(fs::exists(dir_ / "outside/out-link"));

    // The answer is the new folder's listing with two more fields.
    BrowseReply made = mkdir(R"({"path": ")" + p.string() + R"(", "name": "  spaced  "})");
    // This body has no "parent", so the route takes the folder from "path".
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.body.substr(0, 9), R"({"path":")");
    json::value v = made.json();
    EXPECT_EQ(v.at("path"), json::value((p / "spaced").string()));
    EXPECT_EQ(v.at("created"), json::value(true));
    EXPECT_EQ(v.at("name"), json::value("spaced"));
    EXPECT_EQ(v.at("home"), json::value(home_.string()));
    EXPECT_TRUE(fs::is_directory(p / "spaced"));

    // The parent text goes through the same home expansion as a browsed path.
    BrowseReply in_home = mkdir(R"({"parent": "~", "name": "fresh"})");
    EXPECT_EQ(in_home.status, 200) << in_home.body;
    EXPECT_TRUE(fs::is_directory(home_ / "fresh"));

    // Failures of the parent come first, then those of the request.
    struct BodyCase {
        std::string body;
        int status;
        std::string error;
    };
    // Text that is not JSON and JSON that is not an object both count as an empty object. A parent
    // of blanks is a non-empty string, so "path" is not consulted, and trimming then leaves
    // nothing. With a missing parent and the bad name ".", the parent's 404 wins.
    const std::vector<BodyCase> bodies = {
        {"", 400, "parent path is required"},
        {"{not json", 400, "parent path is required"},
        {"[1, 2]", 400, "parent path is required"},
        {R"({"parent": "   ", "path": ")" + p.string() + R"(", "name": "n"})", 400, "parent path is required"},
        {R"({"parent": ")" + (dir_ / "missing").string() + R"(", "name": "."})", 404,
         "not found: " + (dir_ / "missing").string()},
        {R"({"parent": ")" + (dir_ / "a-file").string() + R"(", "name": "n"})", 400,
         "not a directory: " + (dir_ / "a-file").string()},
        {R"({"parent": ")" + (dir_ / "readonly").string() + R"(", "name": "n"})", 403,
         "permission denied: " + (dir_ / "readonly/n").string()},
        // Other values are used in their text form.
        {R"({"parent": ")" + p.string() + R"(", "name": 42})", 200, ""},
    };
    for (const BodyCase& c : bodies) {
        SCOPED_TRACE("body: " + c.body);
        BrowseReply r = mkdir(c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_TRUE(fs::is_directory(p / "42"));
    EXPECT_FALSE(fs::exists(dir_ / "readonly/n"));

    // A foreign page may not create anything; the desktop page and the
    // backend's own origin may.
    const std::string body = R"({"parent": ")" + p.string() + R"(", "name": "by-origin"})";
    BrowseReply foreign = mkdir(body, "https://evil.example");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.error(), "origin check failed");
    EXPECT_FALSE(fs::exists(p / "by-origin"));
    EXPECT_EQ(mkdir(body, "plimo://localhost").status, 200);
    // The request before has created the folder, so "created" false proves that this origin got
    // past the check and found it.
    EXPECT_EQ(mkdir(body, "http://127.0.0.1:" + std::to_string(port_)).json().at("created"), json::value(false));
}

TEST_F(HostBrowseIntegration, ConcurrentCreationsOfOneNameCreateItOnce)
{
    make_dirs(dir_, {"race"});
    hand_over(dir_);
    asio::io_context ioc;
    common::HttpClient client(ioc.get_executor());
    constexpr int NAMES = 10;
    std::vector<std::string> order;
    // Sized in advance, because the coroutines hold references to the elements and a growing
    // vector would invalidate them.
    std::vector<BrowseReply> replies(2 * NAMES);
    for (int i = 0; i < 2 * NAMES; ++i) {
        common::HttpRequest r = request("POST", "/api/os/mkdir");
        // i / 2 pairs the requests: 0 and 1 ask for n0, 2 and 3 for n1, up to 18 and 19 for n9.
        r.body = json::serialize(json::object{{"parent", (dir_ / "race").string()}, {"name", "n" + std::to_string(i / 2)}});
        asio::co_spawn(ioc, fetch_in_order(client, std::move(r), order, "", replies[i]), asio::detached);
    }
    // Nothing is sent before this call, which drives all 20 requests together and returns once
    // they have ended.
    ioc.run();
    for (int i = 0; i < NAMES; ++i) {
        SCOPED_TRACE("name n" + std::to_string(i));
        // A detached coroutine drops its exception, so a request that failed to complete shows up
        // here as status 0.
        ASSERT_EQ(replies[2 * i].status, 200) << replies[2 * i].body;
        ASSERT_EQ(replies[2 * i + 1].status, 200) << replies[2 * i + 1].body;
        const bool a = replies[2 * i].json().at("created").as_bool();
        const bool b = replies[2 * i + 1].json().at("created").as_bool();
        // Either request of a pair may win, but exactly one of them may report the creation.
        EXPECT_NE(a, b);
    }
}

TEST_F(HostBrowseIntegration, HugeFolderDoesNotHoldUpOtherRequests)
{
    // 200,000 entries, every one a link to a folder: each is examined and
    // resolved, so the listing keeps a worker busy for a while.
    const fs::path big = dir_ / "big";
    make_dirs(dir_, {"target", "small/one"});
    fs::create_directories(big);
    for (int i = 0; i < 200000; ++i) {
        const std::string name = (big / ("e" + std::to_string(i))).string();
        // The relative target counts from the link's own folder, so "../target" leads to
        // dir_/target.
        ASSERT_EQ(::symlink("../target", name.c_str()), 0);
    }

    asio::io_context ioc;
    common::HttpClient client(ioc.get_executor());
    std::vector<std::string> order;
    BrowseReply big_reply, health, small;
    // What is checked is the order of the answers, not how long the big
    // listing takes: under a sanitizer it takes well over the client's
    // usual 30 s, so its own request may wait longer.
    common::HttpRequest big_request = get_request("/api/os/browse", big.string());
    big_request.timeouts = common::HttpTimeouts::all(std::chrono::minutes(5));
    asio::co_spawn(ioc, fetch_in_order(client, std::move(big_request), order, "big", big_reply), asio::detached);
    asio::co_spawn(ioc,
                   after_pause(in_sequence(fetch_in_order(client, request("GET", "/health"), order, "health", health),
                                           fetch_in_order(client, get_request("/api/os/browse", (dir_ / "small").string()),
                                                          order, "small", small))),
                   asio::detached);
    ioc.run();
    // The big request is sent first and must still finish last; a listing done on the event loop
    // would hold back the other two and put "big" in front.
    EXPECT_EQ(order, (std::vector<std::string>{"health", "small", "big"}));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(names_of(small.json()), std::vector<std::string>{"one"});
    ASSERT_EQ(big_reply.status, 200);
    // Every link resolves to the same folder, and the listing does not merge entries with equal
    // paths.
    EXPECT_EQ(big_reply.json().at("entries").as_array().size(), 200000u);
}

TEST_F(HostBrowseIntegration, BadInputIsRefusedWithoutFailing)
{
    // Far too long for a file system path, yet short enough to get through the request head,
    // unlike the longer path further down.
    const std::string long_path = "/" + std::string(60000, 'a');
    const std::vector<std::string> paths = {
        long_path,
        std::string(65536, '/'),
        std::string("/tmp\0/x", 7),
        "/tmp/\xff\xfe",
        "\xff\xfe",
        "~" + std::string(10240, 'u'),
        "~" + std::string(10240, 'u') + "/x",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE("path of " + std::to_string(path.size()) + " bytes");
        BrowseReply listed = browse(path);
        // Any 4xx will do, as the inputs are refused for different reasons.
        EXPECT_GE(listed.status, 400);
        EXPECT_LT(listed.status, 500);
        // Completion has nothing to offer for most of these (a name nothing
        // begins with answers an empty list), but never fails.
        BrowseReply completed = suggest(path);
        EXPECT_GT(completed.status, 0);
        EXPECT_LT(completed.status, 500);
        BrowseReply made = mkdir(json::serialize(json::object{{"parent", path}, {"name", "n"}}));
        EXPECT_GE(made.status, 400);
        EXPECT_LT(made.status, 500);
        // A name is not home-expanded: "~" with 10240 letters fails for its length, and the
        // variant ending in "/x" for its separator.
        BrowseReply named = mkdir(json::serialize(json::object{{"parent", dir_.string()}, {"name", path}}));
        EXPECT_EQ(named.status, 400);
    }
    EXPECT_EQ(browse(std::string("/tmp\0/x", 7)).error(), "invalid path: embedded null byte");
    EXPECT_EQ(suggest(std::string("/tmp\0/x", 7)).error(), "invalid path: embedded null byte");
    EXPECT_EQ(suggest("~" + std::string(10240, 'u')).status, 404);
    // A 64 KB path does not fit the request head at all.
    EXPECT_EQ(browse("/" + std::string(65536, 'a')).status, 431);
    // An invalid UTF-8 name comes back as valid JSON.
    BrowseReply bad = browse("/tmp/\xff\xfe");
    EXPECT_EQ(bad.status, 404);
    // Each invalid byte has become one U+FFFD, whose UTF-8 form is the three bytes ef bf bd.
    EXPECT_EQ(bad.error(), "not found: /tmp/\xef\xbf\xbd\xef\xbf\xbd");
    // The server is still there.
    EXPECT_EQ(browse("/").status, 200);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
