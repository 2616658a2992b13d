// The write routes of a real backend, asked with curl: a backend process
// (its own, so that it can run under a file size limit) and the
// application in this process (to hear its chat sessions' notices).
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/test_server_process.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using common::testing::slurp;
using common::testing::spit;
using testing::Reply;

// Takes the "error" text out of a reply. A body that is not JSON, or has no such string, makes
// parse, at or as_string throw; the placeholder then carries up to 200 bytes of it, so "Internal
// Server Error" shows up in the failed comparison instead of ending the test.
std::string error_of(const Reply& r)
{
    try {
        return std::string(json::parse(r.body).at("error").as_string());
    } catch (const std::exception&) {
        return "<no error: " + r.body.substr(0, 200) + ">";
    }
}

// Names in `dir` that a write leaves only when it fails to clean up.
std::vector<std::string> temporaries(const fs::path& dir)
{
    std::vector<std::string> out;
    // Walks subdirectories too, so a leftover beside a nested target is found as well as one in
    // `dir` itself.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().native().ends_with(".tmp"))
            out.push_back(e.path().string());
    return out;
}

// The backend's application in its own process, its registry holding one
// workspace "ws", a scratch tree, which every request names; with
// `fsize_kib` its files may grow to that size only (a full disk as the
// writer meets it), the signal of a write past it ignored.
class FsWriteBackend : public ::testing::Test {
protected:
    // Called by each test instead of a SetUp, since the size limit differs between them. The tree
    // and the registry must exist before the spawn, and port_ and token_ are filled last, so ask()
    // works only after this has returned.
    void start(int fsize_kib = 0)
    {
        root_ = dir_.path() / "ws";
        fs::create_directories(root_ / ".plimo" / "meta");
        spit(root_ / ".git" / "config", "[core]\n");
        // bash counts `ulimit -f` in blocks of 1024 bytes: 256 gives files of at most 262144
        // bytes. With 0 the prefix is empty and no limit is set.
        const std::string limit = fsize_kib > 0 ? "ulimit -f " + std::to_string(fsize_kib) + "; " : "";
        // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
        // in the server instead of killing it. The server's path and its argument arrive as $0 and
        // $1, which spares quoting them inside the script, and exec makes the spawned process the
        // server itself rather than a shell around it.
        common::SpawnOptions options{.argv = {"bash", "-c", "trap '' XFSZ; " + limit + "exec \"$0\" \"$1\"",
                                              VYN_WEB_TEST_SERVER, (dir_.path() / "stopped").string()}};
        options.env.set["PLIMO_WORKSPACE_REGISTRY"] = testing::one_workspace_registry(dir_.path(), root_).string();
        options.err = common::Stdio::Null;
        server_ = common::Process::spawn(options);
        testing::ServerAddress address;
        ASSERT_TRUE(testing::read_server_address(server_.stdout_fd(), address));
        port_ = address.port;
        token_ = address.token;
    }

    // curl with the token; `args` before the URL. A route that names no
    // workspace is given the test's own.
    Reply ask(const std::string& route, std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-H", "X-Plimo-Token: " + token_});
        // A route with its own workspace_id is sent as it stands, which lets a case ask for an
        // unknown one. Otherwise the id is appended with the separator that fits:
        // "/api/fs/delete?path=made&recursive=1" gets "&workspace_id=ws", a route without a query
        // gets "?workspace_id=ws".
        const bool named = route.find("workspace_id=") != std::string::npos;
        args.push_back("http://127.0.0.1:" + port_ + route +
                       (named ? "" : route.find('?') == std::string::npos ? "?workspace_id=ws" : "&workspace_id=ws"));
        return testing::curl_argv(std::move(args), 120);
    }
    Reply post_json(const std::string& route, const std::string& body, std::vector<std::string> args = {}) const
    {
        // The body goes through a file because Linux limits a single argument to 128 KiB and some
        // bodies here are over 1 MiB. Each call overwrites the same file, so requests must follow
        // one another. curl sends a POST unless `args` names another method.
        const fs::path file = dir_.path() / "body.json";
        spit(file, body);
        args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
        return ask(route, std::move(args));
    }

    // Declared before server_, so it is destroyed after it: the scratch tree outlives the process
    // object that works in it.
    process_test::TempDir dir_;
    fs::path root_;
    common::Process server_;
    std::string port_;
    std::string token_;
};

TEST_F(FsWriteBackend, RulesAndOrigin)
{
    start();
    const std::string wide(300, 'n'); // one component longer than any name the system takes
    // An empty `error` or `code` means that the field is not compared, not that it must be empty.
    struct Case {
        std::string route;
        std::string body;
        std::vector<std::string> args;
        int status;
        std::string error;
        std::string code;
    };
    // The cases share one backend and run in this order, and later ones build on earlier ones:
    // "made" is created, x.txt is written and then moved into it, and that file is what makes the
    // delete answer "directory not empty". The table is built after start() because one origin
    // contains port_. The text "false" for "recursive" must not count as true, or that delete
    // would succeed.
    const Case cases[] = {
        {"/api/fs/mkdir", R"({"path":".plimo/x"})", {}, 403, "protected path: .plimo", "protected"},
        {"/api/fs/write", R"({"path":".git/config","content":"x"})", {}, 403, "protected path: .git", "protected"},
        {"/api/fs/mkdir", R"({"path":"../x"})", {}, 403, "path outside workspace: ../x", "sandbox"},
        {"/api/fs/mkdir", R"({"path":"a\u0000b"})", {}, 400, "path contains a NUL byte", "bad_request"},
        {"/api/fs/mkdir", R"({"path":"d/)" + wide + R"(/x"})", {}, 400, "File name too long: d/" + wide + "/x",
         "bad_request"},
        {"/api/fs/mkdir", R"({"path":"made"})", {"-H", "Origin: http://evil.example"}, 403, "origin check failed", ""},
        // The origin is refused before the workspace is looked up.
        {"/api/fs/mkdir?workspace_id=nope", R"({"path":"made"})", {"-H", "Origin: http://evil.example"}, 403,
         "origin check failed", ""},
        {"/api/fs/mkdir?workspace_id=nope", R"({"path":"made"})", {}, 400, "no workspace selected", "no_workspace"},
        {"/api/fs/mkdir", R"({"path":"made"})", {"-H", "Origin: http://127.0.0.1:" + port_}, 200, "", ""},
        {"/api/fs/write", R"({"path":"x.txt","content":"x"})", {}, 200, "", ""},
        {"/api/fs/write", R"({"path":"x.txt","content":"x","encoding":"no-such"})", {}, 500, "", ""},
        {"/api/fs/write", R"(["x.txt"])", {}, 500, "", ""},
        {"/api/fs/rename", R"({"from":"x.txt","to":"made/x.txt"})", {}, 200, "", ""},
        {"/api/fs/delete", R"({"path":"made","recursive":"false"})", {"-X", "DELETE"}, 400,
         "directory not empty: made", "bad_request"},
        {"/api/fs/delete?path=made&recursive=1", "", {"-X", "DELETE", "-H", "Origin: http://evil.example"}, 403,
         "origin check failed", ""},
    };
    for (const Case& c : cases) {
        const Reply r = post_json(c.route, c.body, c.args);
        EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << " " << r.body;
        if (!c.error.empty())
            EXPECT_EQ(error_of(r), c.error) << c.body;
        if (!c.code.empty())
            EXPECT_EQ(json::parse(r.body).at("code"), c.code.c_str()) << c.body;
        // A thrown failure, here the unknown encoding and the body that is an array, is answered
        // with this fixed text alone; its cause does not reach the client.
        if (c.status == 500)
            EXPECT_EQ(r.body, "Internal Server Error");
    }
    // The file still being there shows that neither delete took effect: one was refused for the
    // non-empty directory, the other for its origin.
    EXPECT_EQ(slurp(root_ / "made" / "x.txt"), "x");
    EXPECT_EQ(slurp(root_ / ".git" / "config"), "[core]\n");
    EXPECT_FALSE(fs::exists(root_ / ".plimo" / "x"));
    // "d" is a valid name in front of the overlong one, so its absence shows that the path was
    // refused as a whole before its first directory was made.
    EXPECT_FALSE(fs::exists(root_ / "d"));
}

TEST_F(FsWriteBackend, SizeLimitsOfWritesAndUploads)
{
    start();
    // ASCII takes one byte per character in UTF-8, so this is exactly the limit, which is still
    // accepted. The next request adds one "w", 1048577 bytes, and is refused.
    const std::string mib(MAX_WRITE_BYTES, 'w');
    EXPECT_EQ(post_json("/api/fs/write", R"({"path":"w.txt","content":")" + mib + R"("})").status, 200);
    const Reply over = post_json("/api/fs/write", R"({"path":"w2.txt","content":")" + mib + R"(w"})");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"error":"content exceeds 1048576 bytes","code":"too_large"})");
    // Twice the size limit and a structured format at once: the answer is 400 and not 413 because
    // the format is checked before the size.
    const Reply slides = post_json("/api/fs/write", R"({"path":"slides.pptx","content":")" + mib + mib + R"("})");
    EXPECT_EQ(slides.status, 400);
    EXPECT_EQ(json::parse(slides.body).at("code"), "structured_format");

    const fs::path exact = dir_.path() / "exact.bin";
    const fs::path one_more = dir_.path() / "one-more.bin";
    const fs::path huge = dir_.path() / "huge.bin";
    spit(exact, std::string(MAX_UPLOAD_BYTES, 'u'));
    spit(one_more, std::string(MAX_UPLOAD_BYTES + 1, 'u'));
    spit(huge, "");
    // Growing the empty file gives it 67108865 bytes without writing them out.
    fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
    struct Case {
        std::vector<std::string> form;
        int status;
        std::string body; // a part of it
    };
    // An empty `body` matches any reply, so the huge upload is judged by its status alone. Without
    // "@" curl sends "file" as a plain text field, which does not count as an uploaded file. The
    // last case sends a hand-made body that breaks off after its first boundary.
    const Case cases[] = {
        {{"-F", "path=up/exact.bin", "-F", "file=@" + exact.string()}, 200, R"({"ok":true,"path":"up/exact.bin"})"},
        // Either order of the fields.
        {{"-F", "file=@" + exact.string(), "-F", "path=up/first.bin"}, 200, R"({"ok":true,"path":"up/first.bin"})"},
        {{"-F", "path=up/over.bin", "-F", "file=@" + one_more.string()}, 413,
         R"({"error":"upload exceeds 52428800 bytes","code":"too_large"})"},
        {{"-F", "path=up/huge.bin", "-F", "file=@" + huge.string()}, 413, ""},
        {{"-F", "path=up/text.bin", "-F", "file=not a file"}, 400, R"({"error":"file required","code":"bad_request"})"},
        {{"-H", "Content-Type: multipart/form-data; boundary=zz", "--data-binary", "--zz\r\nbroken"}, 400,
         "malformed form"},
    };
    for (const Case& c : cases) {
        const Reply r = ask("/api/fs/upload", c.form);
        // form[1] is the first option's value and serves as the label of a failed case; each form
        // must therefore have at least two elements.
        EXPECT_EQ(r.status, c.status) << c.form[1] << " " << r.body.substr(0, 200);
        EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body.substr(0, 200);
    }
    EXPECT_EQ(fs::file_size(root_ / "up" / "exact.bin"), static_cast<std::uintmax_t>(MAX_UPLOAD_BYTES));
    EXPECT_EQ(fs::file_size(root_ / "up" / "first.bin"), static_cast<std::uintmax_t>(MAX_UPLOAD_BYTES));
    for (const char* name : {"over.bin", "huge.bin", "text.bin"})
        EXPECT_FALSE(fs::exists(root_ / "up" / name)) << name;
}

// A write that fails half way (the file size limit, as a full disk) leaves
// the old content and no temporary file; the server answers 500 and serves on.
TEST_F(FsWriteBackend, AWriteCutOffLeavesTheOldContent)
{
    // The limit holds for the backend process only. This process can still write the 1 MiB source
    // file below, four times what the backend may write to one file.
    start(/*fsize_kib=*/256);
    spit(root_ / "doc.txt", "old text");
    spit(root_ / "blob.bin", "old bytes");
    const Reply write = post_json("/api/fs/write", R"({"path":"doc.txt","content":")" +
                                                       std::string(MAX_WRITE_BYTES, 'n') + R"("})");
    EXPECT_EQ(write.status, 500) << write.body;
    const fs::path big = dir_.path() / "big.bin";
    spit(big, std::string(1 << 20, 'b'));
    const Reply upload = ask("/api/fs/upload", {"-F", "path=blob.bin", "-F", "file=@" + big.string()});
    EXPECT_EQ(upload.status, 500) << upload.body;
    // Create-only writes cut off leave nothing at their names.
    const Reply fresh_write = post_json("/api/fs/write", R"({"path":"fresh.txt","create_only":true,"content":")" +
                                                             std::string(MAX_WRITE_BYTES, 'n') + R"("})");
    EXPECT_EQ(fresh_write.status, 500) << fresh_write.body;
    const Reply fresh_upload =
        ask("/api/fs/upload", {"-F", "path=fresh.bin", "-F", "create_only=1", "-F", "file=@" + big.string()});
    EXPECT_EQ(fresh_upload.status, 500) << fresh_upload.body;
    EXPECT_FALSE(fs::exists(root_ / "fresh.txt"));
    EXPECT_FALSE(fs::exists(root_ / "fresh.bin"));
    EXPECT_EQ(slurp(root_ / "doc.txt"), "old text");
    EXPECT_EQ(slurp(root_ / "blob.bin"), "old bytes");
    // Looks at the whole workspace after four failed writes, two replacing and two create-only.
    EXPECT_TRUE(temporaries(root_).empty());
    // Five bytes fit under the limit, so this succeeds if the earlier failures left the server and
    // the target usable.
    EXPECT_EQ(post_json("/api/fs/write", R"({"path":"doc.txt","content":"small"})").status, 200);
    EXPECT_EQ(slurp(root_ / "doc.txt"), "small");
}

// The messages one chat session sent, from the loop; read by the test thread.
struct Inbox {
    // Guards `messages`, which the emitter appends to on the server's loop while the test thread
    // reads.
    std::mutex mutex;
    std::vector<json::object> messages;

    // Flattens the "paths" of the fs_changed messages in order of arrival and skips messages of
    // other types. Duplicates are kept, so a path announced twice would show. The result is a
    // copy, usable after the lock is released.
    std::vector<json::value> changed_paths()
    {
        std::lock_guard lock(mutex);
        std::vector<json::value> out;
        for (const auto& m : messages)
            if (m.at("type") == "fs_changed")
                for (const json::value& p : m.at("paths").as_array())
                    out.push_back(p);
        return out;
    }
};

TEST(FsWriteNotices, EveryChatSessionHearsOfEachChangedPath)
{
    process_test::TempDir tmp;
    const fs::path root = tmp.path() / "ws";
    spit(root / "old.txt", "o");
    testing::AppServer server;
    control::RegistryDocument doc;
    doc.workspaces = {control::WorkspaceRow{.id = "ws", .path = root.string(), .enabled = true}};
    control::save_registry(doc);
    // Resets the registry when the scope ends, also when an exception leaves the test early. Being
    // declared after `server`, it runs before the server is destroyed.
    struct ResetRegistry {
        ~ResetRegistry() { control::reset_registry(); }
    } reset_registry;
    std::vector<std::shared_ptr<Inbox>> inboxes;
    std::vector<std::shared_ptr<control::ChatController>> sessions;
    // Neither session is for "ws", the workspace the requests name, so what they receive shows
    // that notices are not limited to the changed workspace's own session.
    for (const char* id : {"w1", "w2"}) {
        fs::create_directories(tmp.path() / id);
        // Built by the app's hub as a workspace's start builds it.
        auto session = server.on_loop([&] { return server.hub()->ensure_session(id, tmp.path() / id); });
        auto inbox = std::make_shared<Inbox>();
        server.on_loop([&] {
            // The emitter shares ownership of its inbox, which thus lives as long as either needs
            // it. The lock is held across no co_await, so the coroutine never suspends with the
            // mutex taken.
            session->add_emitter(std::make_shared<const control::EmitFn>(
                [inbox](const json::object& msg) -> asio::awaitable<void> {
                    std::lock_guard lock(inbox->mutex);
                    inbox->messages.push_back(msg);
                    co_return;
                }));
        });
        inboxes.push_back(inbox);
        sessions.push_back(session);
    }
    const auto post = [&server](const std::string& route, const std::string& body) {
        return server.get(route + "?workspace_id=ws", {"-X", "POST", "--data-binary", body});
    };
    // This and the next request are refused and must announce nothing; a notice from either would
    // appear as an extra path in the comparison below.
    EXPECT_EQ(post("/api/fs/mkdir", R"({"path":".plimo/x"})").status, 403);
    EXPECT_EQ(post("/api/fs/rename", R"({"from":"missing","to":"x"})").status, 404);
    // A rename announces two paths, the old one first, so the two successful requests give three
    // paths in all.
    EXPECT_EQ(post("/api/fs/rename", R"({"from":"old.txt","to":"sub/new.txt"})").status, 200);
    EXPECT_EQ(post("/api/fs/write", R"({"path":"w.txt"})").status, 200);

    const std::vector<json::value> expected = {"old.txt", "sub/new.txt", "w.txt"};
    for (const auto& inbox : inboxes) {
        // The notices may arrive after the HTTP reply, so this polls for up to 500 times 20 ms, 10
        // seconds, and stops as soon as enough paths are there. The comparison then checks their
        // content and order.
        for (int i = 0; i < 500 && inbox->changed_paths().size() < expected.size(); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(inbox->changed_paths(), expected);
    }
    // stop_background is a coroutine, so it is awaited on the loop, one session after the other,
    // while the server still exists.
    server.on_loop([&sessions]() -> asio::awaitable<void> {
        for (const auto& s : sessions)
            co_await s->stop_background();
    });
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
