/*
 * Checks the sealed login snapshot at two levels. The first tests call the free functions directly
 * on scratch directories and literal JSON, with a fixed key and no browser, and the key tests run
 * SnapshotKey on a loop against an in-memory store. The integration tests then launch a real
 * browser against a small Python site, whose pages set and clear cookies and local storage, and
 * judge the result by the snapshot file, the captured log lines, the count of protocol messages
 * sent and what the page itself reports. In those tests use_store() and start_server() come before
 * make_browser(), and time limits are passed by advancing a shared clock, not by sleeping.
 */
#include "quorv_ai_agent_vyn/mcp_os/browser/storage_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/secret_service_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/python_site.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/scratch.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

// Exactly SNAPSHOT_KEY_BYTES long. The wrong-key check uses a key of the same length, so it fails
// on the tag and not on the key's size.
const std::string TEST_KEY(32, 'k');

json::object parse_object(std::string_view text) { return vc::loads(text).as_object(); }

// Seals and parses with the same key, so the seal itself holds and a none can only come from the
// rules for the plain text inside.
std::optional<json::object> sealed_reads_as(std::string_view text)
{
    return mb::parse_storage_state(mb::seal_snapshot(text, TEST_KEY), TEST_KEY);
}

// A credential store in memory that can refuse.
struct MemoryStore : vc::CredentialStore {
    // SnapshotKey reaches the store from the worker pool while the tests run on their own thread.
    // The tests touch the fields below without the lock, which works because they do so only
    // between on_loop() calls, when no get() is under way.
    std::mutex mutex;
    std::map<std::string, std::string> items;
    bool refuse = false;
    // Counted before the refusal check, so a refused read counts too. An unchanged number
    // therefore means the store was not asked at all.
    int reads = 0;

    std::optional<std::string> read(const fs::path& owner) override
    {
        std::lock_guard lock(mutex);
        ++reads;
        if (refuse)
            throw vc::CredentialStoreError("credential store read failed: refused");
        // A missing entry is none and not an error. SnapshotKey depends on the difference: none
        // lets it create a key, an exception must reach the caller.
        auto it = items.find(owner.string());
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void write(const fs::path& owner, std::string_view secret) override
    {
        std::lock_guard lock(mutex);
        if (refuse)
            throw vc::CredentialStoreError("credential store write failed: refused");
        items[owner.string()] = std::string(secret);
    }
    void remove(const fs::path& owner) override
    {
        std::lock_guard lock(mutex);
        items.erase(owner.string());
    }
};

TEST(BrowserSnapshotFile, OnlyAWellFormedSealedRecordReadsBack)
{
    const fs::path dir = mb::testing::browser_scratch("ps", "file");
    const fs::path path = dir / "ws/.plimo/browser/storage_state.json";
    fs::create_directories(dir / "ws");
    const json::object state = parse_object(R"({"cookies": [{"name": "a", "value": "\u00e9", "expires": -1}], "origins": []})");
    // The directories are made on the way.
    mb::write_storage_state(path, state, TEST_KEY);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, so any access for group or
    // others fails the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string data = vc::testing::slurp(path);
    ASSERT_FALSE(data.empty());
    EXPECT_NE(data[0], '{');
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(data[0])));
    EXPECT_EQ(data.find("cookies"), std::string::npos) << "sealed, not plain";
    EXPECT_EQ(mb::parse_storage_state(data, TEST_KEY), state);
    EXPECT_EQ(mb::parse_storage_state(data, std::string(32, 'x')), std::nullopt) << "another key";
    EXPECT_EQ(mb::parse_storage_state(data, std::nullopt), std::nullopt) << "no key";
    // The plain text inside is the one writer's: ", ", ": ", ASCII only.
    EXPECT_EQ(mb::open_sealed_snapshot(data, TEST_KEY),
              R"({"cookies": [{"name": "a", "value": "\u00e9", "expires": -1}], "origins": []})");
    // One position for each part of the layout. The marker takes 17 bytes, the nonce 12, the plain
    // text here 77 and the tag 16, 122 in all: byte 0 lies in the marker, 20 in the nonce, 61 in
    // the ciphertext and 121 in the tag.
    for (std::size_t at : {std::size_t{0}, mb::SEALED_MARKER.size() + 3, data.size() / 2, data.size() - 1}) {
        std::string flipped = data;
        // XOR with 1 turns over the lowest bit, so the byte differs from the original whatever its
        // value was.
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        EXPECT_EQ(mb::parse_storage_state(flipped, TEST_KEY), std::nullopt) << "byte " << at;
    }
    EXPECT_EQ(mb::parse_storage_state("", TEST_KEY), std::nullopt);
    // With one byte cut off, the last 16 bytes are no longer the tag that was written, so the
    // check fails even though marker and nonce are intact.
    EXPECT_EQ(mb::parse_storage_state(data.substr(0, data.size() - 1), TEST_KEY), std::nullopt);
    // Three JSON values that are not objects, two objects whose list has the wrong type, then two
    // texts that do not parse. All of them are sealed correctly.
    for (const char* none : {"null", "[]", "5", R"({"cookies": {}})", R"({"origins": "x"})", "{", "\xff"})
        EXPECT_EQ(sealed_reads_as(none), std::nullopt) << none;
    // Both lists may be absent, so the empty object is a valid record and differs from none.
    EXPECT_EQ(sealed_reads_as("{}"), json::object());
    EXPECT_EQ(sealed_reads_as(R"({"cookies": null, "extra": 1})"), parse_object(R"({"cookies": null, "extra": 1})"));
    // The plain form is never read: a folder could carry one.
    EXPECT_EQ(mb::parse_storage_state(R"({"cookies": [], "origins": []})", TEST_KEY), std::nullopt);
    EXPECT_EQ(mb::parse_storage_state(" \n{\"cookies\": []}", TEST_KEY), std::nullopt);

    // A failed write leaves the old file and no temporary.
    const std::string before = vc::testing::slurp(path);
    // A directory that is not empty stands where the file should go, so the final replacement must
    // fail after the earlier steps could succeed. That is the moment at which a temporary could be
    // left behind.
    fs::create_directories(dir / "ws2/.plimo/browser/storage_state.json/inside");
    EXPECT_THROW(mb::write_storage_state(dir / "ws2/.plimo/browser/storage_state.json", state, TEST_KEY), vc::FileError);
    // The one entry is the blocking directory itself; a leftover temporary would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ws2/.plimo/browser"), fs::directory_iterator()), 1);
    // Through a linked `.plimo` nothing is written.
    fs::create_directories(dir / "ws3");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "ws3/.plimo");
    EXPECT_THROW(mb::write_storage_state(dir / "ws3/.plimo/browser/storage_state.json", state, TEST_KEY), vc::FileError);
    // The exception alone would not show that the link was left unfollowed. The empty target shows
    // that neither a `browser` directory nor a file was made through it.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(vc::testing::slurp(path), before);
    // A link in the file's place is not read.
    fs::create_symlink(path, dir / "ws/.plimo/browser/link.json");
    // The link leads to a valid snapshot in the same directory, so none is due to the link and not
    // to the content. The last of the three reads shows that the same file is readable by its own
    // path.
    EXPECT_EQ(mb::read_storage_file(dir / "ws/.plimo/browser/link.json"), std::nullopt);
    EXPECT_EQ(mb::read_storage_file(dir / "ws/.plimo/browser"), std::nullopt);
    EXPECT_EQ(mb::read_storage_file(path), before);
    fs::remove_all(dir);
}

TEST(BrowserSnapshotFile, CookieCountsAndTheReplayScript)
{
    // The first four entries cover each form of a session cookie: missing, null, 0 and negative.
    // Only 1.7e9 is above 0, which gives 5 in total and 4 session cookies.
    const json::array cookies = vc::loads(R"([{"name": "m"}, {"expires": null}, {"expires": 0}, {"expires": -1},
                                              {"expires": 1.7e9}])")
                                    .as_array();
    EXPECT_EQ(mb::cookie_log_counts(cookies), (std::pair<std::size_t, std::size_t>{5, 4}));
    json::array mixed = cookies;
    mixed.push_back(5);
    EXPECT_THROW((void)mb::cookie_log_counts(mixed), std::invalid_argument);
    EXPECT_EQ(mb::cookie_log_counts_of_maps(mixed), (std::pair<std::size_t, std::size_t>{5, 4}));
    // Two objects whose `expires` is no number. The tolerant count adds them to the total, 5 + 2 =
    // 7, but not to the session cookies, and still leaves out the bare 5.
    mixed.push_back(json::object{{"expires", json::array{1}}});
    mixed.push_back(json::object{{"expires", "soon"}});
    // The last entry is counted in an array of its own, so the exception comes from its `expires`
    // and not from the bare 5 that `mixed` also holds.
    EXPECT_THROW((void)mb::cookie_log_counts(json::array{mixed.back()}), std::invalid_argument);
    EXPECT_EQ(mb::cookie_log_counts_of_maps(mixed), (std::pair<std::size_t, std::size_t>{7, 4}));

    struct Case {
        const char* state;
        const char* script;
    };
    // The scripts are compared as exact text. In the first case the name "a" comes twice: it keeps
    // its first place and takes the last value, giving {"a": "2", "b": "x"}. The origin test in
    // each statement keeps one origin's items out of another, and a value that is no string, such
    // as 5, is stored as text because localStorage holds strings only.
    const Case cases[] = {
        {R"({"origins": [{"origin": "https://a.test", "localStorage": [{"name": "a", "value": "1"},
                                                                       {"name": "b", "value": "x"},
                                                                       {"name": "a", "value": "2"}]}]})",
         R"(if (window.location.origin === "https://a.test") {try {const items = {"a": "2", "b": "x"};for (const k of Object.keys(items)) localStorage.setItem(k, items[k]);} catch (e) {}})"},
        // Skipped: no origin, storage that is not a list, only non-maps.
        {R"({"origins": [{"origin": "", "localStorage": [{"name": "a"}]}, {"origin": "https://b.test", "localStorage": "x"},
                         {"origin": "https://c.test", "localStorage": [1, "y"]}]})",
         ""},
        {R"({"cookies": []})", ""},
        {R"({"origins": null})", ""},
        // No name: the empty name; NUL and a lone surrogate escaped.
        {R"({"origins": [{"origin": "https://d.test", "localStorage": [{"value": "\u0000\ud800"}]},
                         {"origin": "https://e.test", "localStorage": [{"name": "n", "value": 5}]}]})",
         "if (window.location.origin === \"https://d.test\") {try {const items = {\"\": \"\\u0000\\ud800\"};for (const k "
         "of Object.keys(items)) localStorage.setItem(k, items[k]);} catch (e) {}}\n"
         "if (window.location.origin === \"https://e.test\") {try {const items = {\"n\": \"5\"};for (const k of "
         "Object.keys(items)) localStorage.setItem(k, items[k]);} catch (e) {}}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mb::local_storage_init_script(parse_object(c.state)), c.script) << c.state;
    EXPECT_THROW((void)mb::local_storage_init_script(parse_object(R"({"origins": [5]})")), std::invalid_argument);

    // Large input: 100,000 cookies count, a 50 MB file reads as none.
    json::array many;
    // Even numbers get -1 and odd ones 2e9, so exactly half of the 100,000 are session cookies.
    for (int i = 0; i < 100000; ++i)
        many.push_back(json::object{{"name", "c" + std::to_string(i)}, {"expires", i % 2 == 0 ? -1 : 2e9}});
    EXPECT_EQ(mb::cookie_log_counts(many), (std::pair<std::size_t, std::size_t>{100000, 50000}));
    // The marker is right and the length is ample, so the refusal has to come from the tag: nonce,
    // ciphertext and tag are all filler.
    std::string huge(mb::SEALED_MARKER);
    huge.resize(50u << 20, 'z');
    EXPECT_EQ(mb::parse_storage_state(huge, TEST_KEY), std::nullopt);
    const std::string big_plain = vc::dumps(json::object{{"cookies", many}, {"origins", json::array()}});
    // The counterpart to the refused file: a large record that is properly sealed comes back with
    // every cookie.
    EXPECT_EQ(mb::parse_storage_state(mb::seal_snapshot(big_plain, TEST_KEY), TEST_KEY)->at("cookies").as_array().size(),
              100000u);
}

TEST(BrowserSnapshotFile, WipeRemovesOnlyARealProfileBelowTheRoot)
{
    const fs::path dir = mb::testing::browser_scratch("ps", "wipe");
    auto put = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    };
    // A workspace that does not exist is no error, in line with the promise never to throw.
    EXPECT_NO_THROW(mb::wipe_profile_dir(dir / "none"));
    put(dir / "ws/.plimo/browser/Default/Cookies");
    put(dir / "ws/.plimo/browser/storage_state.json");
    // A neighbour of the profile inside `.plimo`, there to show that the removal stops at
    // `browser`.
    put(dir / "ws/.plimo/meta/keep");
    mb::wipe_profile_dir(dir / "ws");
    EXPECT_FALSE(fs::exists(dir / "ws/.plimo/browser"));
    EXPECT_TRUE(fs::exists(dir / "ws/.plimo/meta/keep"));
    // Links at `.plimo`, at `browser` and inside stay, and so do the files
    // they lead to.
    put(dir / "outside/.plimo-like/browser/Cookies");
    put(dir / "outside/profile/Cookies");
    fs::create_directories(dir / "a");
    fs::create_symlink(dir / "outside/.plimo-like", dir / "a/.plimo");
    fs::create_directories(dir / "b/.plimo");
    fs::create_symlink(dir / "outside/profile", dir / "b/.plimo/browser");
    put(dir / "c/.plimo/browser/x");
    fs::create_symlink(dir / "outside/profile", dir / "c/.plimo/browser/inner");
    // Each root has its link one level deeper: at `.plimo` in a, at `browser` in b, and inside a
    // real profile in c.
    for (const char* root : {"a", "b", "c"})
        mb::wipe_profile_dir(dir / root);
    EXPECT_TRUE(fs::is_symlink(dir / "a/.plimo"));
    EXPECT_TRUE(fs::is_symlink(dir / "b/.plimo/browser"));
    // Here the profile is a real directory, so it goes together with the link in it. Only the link
    // is unlinked; the file it leads to is checked below.
    EXPECT_FALSE(fs::exists(dir / "c/.plimo/browser"));
    EXPECT_TRUE(fs::exists(dir / "outside/.plimo-like/browser/Cookies"));
    EXPECT_TRUE(fs::exists(dir / "outside/profile/Cookies"));
    fs::remove_all(dir);
}

struct SnapshotKeyTest : vc::testing::LoopTest {
    vc::WorkerPool workers{1};
    // Shared with the keys under test, so a test can look into the store and make it refuse
    // between two calls.
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

TEST_F(SnapshotKeyTest, MadeOnceKeptAsBase64AndHeldInMemory)
{
    mb::SnapshotKey key(store, workers, "/state/browser-snapshot-key");
    // Without `create` an empty store gives none. The next call with `create` still has to make a
    // key, so this none must not be remembered as the answer.
    EXPECT_EQ(on_loop([&] { return key.get(false); }), std::nullopt);
    const std::optional<std::string> made = on_loop([&] { return key.get(true); });
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(store->items.at("/state/browser-snapshot-key"), vc::base64_encode(*made));
    const int reads = store->reads;
    // From here on any access to the store would throw. The same key coming back, with the read
    // count unchanged, shows that get() answers from memory.
    store->refuse = true;
    EXPECT_EQ(on_loop([&] { return key.get(false); }), made) << "held in memory";
    EXPECT_EQ(store->reads, reads);
    // A second object has nothing in memory and must ask the store, so the refusal reaches its
    // caller even with `create` set.
    mb::SnapshotKey refused(store, workers, "/state/other");
    EXPECT_THROW(on_loop([&] { return refused.get(true); }), vc::CredentialStoreError);
    store->refuse = false;
    // Eight base64 characters stand for at most six bytes, so this entry cannot be a 32-byte key.
    // It has to be reported as an error; read as none, it would let a later get(true) replace what
    // the store holds.
    store->items["/state/bad"] = "c2hvcnQ=";
    mb::SnapshotKey bad(store, workers, "/state/bad");
    EXPECT_THROW(on_loop([&] { return bad.get(false); }), vc::CredentialStoreError);
}

// ---- In a running browser ------------------------------------------------------------------

constexpr const char* SNAPSHOT_SERVER = R"PY(
import http.server, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def reply(self, body, headers=()):
        self.send_response(200)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers(); self.wfile.write(body)
    def do_GET(self):
        p = self.path
        if p == '/login':
            return self.reply(b'<script>localStorage.setItem("tok", "v1")</script>in',
                              [('Set-Cookie', 'sid=abc; Path=/'), ('Set-Cookie', 'keep=1; Max-Age=86400; Path=/')])
        if p == '/rotate':
            return self.reply(b'<script>localStorage.setItem("tok", "v2")</script>rotated')
        if p == '/other':
            return self.reply(b'<script>localStorage.setItem("other", "x")</script>other')
        if p == '/logout':
            return self.reply(b'bye', [('Set-Cookie', 'sid=; Max-Age=0; Path=/')])
        body = ('<title>%s</title>seen' % self.headers.get('Cookie', '')).encode()
        return self.reply(body)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
srv = S(('127.0.0.1', 0), H)
open(sys.argv[1], 'w').write(str(srv.server_address[1]))
srv.serve_forever()
)PY";

// The clock outlives the loop: a timer the loop had no turn left to end is
// destroyed with the loop, and leaves its clock's list then.
struct SnapshotTestClock {
    vc::ScaledClock clock{1.0};
};

// The order of the bases matters: they are built from left to right and destroyed in reverse, so
// naming the clock first makes it outlive the loop of LoopTest.
struct BrowserSnapshotIntegration : SnapshotTestClock, vc::testing::LoopTest {
    // Named after the running test, so no two tests of this fixture share a profile or a port
    // file.
    fs::path dir = mb::testing::browser_scratch("ps", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    vc::testing::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    vc::testing::ScopedEnv cache{"PLIMO_CACHE_DIR", (dir / "cache").string()};
    vc::WorkerPool workers{1};
    std::shared_ptr<mb::SnapshotKey> key;
    std::shared_ptr<mb::WorkspaceBrowser> browser;
    std::optional<vc::Process> server;
    int port = 0;
    // Awaited after each snapshot read of browsers that ask for it.
    std::function<asio::awaitable<void>()> hook;

    // The hook goes first because the tests store lambdas in it that refer to their own local
    // variables, which are gone by now. The directory is removed last, once the browser that works
    // in it is closed.
    void TearDown() override
    {
        hook = nullptr;
        if (browser)
            on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
        browser.reset();
        fs::remove_all(dir);
    }

    // Has to run before make_browser(), which copies `key` into the settings. The same SnapshotKey
    // serves each relaunch, so a key once obtained stays in memory across them.
    void use_store(std::shared_ptr<vc::CredentialStore> store)
    {
        key = std::make_shared<mb::SnapshotKey>(std::move(store), workers, dir / "state/browser-snapshot-key");
    }

    // Overwrites the clock, stop grace, key and pool of the settings passed in and leaves their
    // other fields alone. The browser is built inside a coroutine because it needs the loop's
    // executor, and ensure_ready() is called with the browser's lock held.
    void make_browser(mb::BrowserSettings settings = {})
    {
        settings.clock = &clock;
        settings.stop_grace = std::chrono::seconds(3);
        settings.snapshot_key = key;
        settings.workers = &workers;
        browser = on_loop([&]() -> asio::awaitable<std::shared_ptr<mb::WorkspaceBrowser>> {
            auto ex = co_await asio::this_coro::executor;
            co_return std::make_shared<mb::WorkspaceBrowser>(ex, "ws1", dir / "ws", mb::OnFrameFn{}, mb::OnStatusFn{},
                                                             settings);
        });
        const auto failure = on_loop([&]() -> asio::awaitable<std::optional<std::string>> {
            auto guard = co_await browser->lock.lock();
            co_return co_await browser->ensure_ready();
        });
        ASSERT_FALSE(failure) << *failure;
    }

    // Closes the old browser and starts a new one on the same workspace directory, which is how
    // the second finds the first one's snapshot. Settings are not carried over: a test that needs
    // its read hook again must pass it again.
    void relaunch(mb::BrowserSettings settings = {})
    {
        on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
        make_browser(std::move(settings));
    }

    // The Python server binds port 0, lets the system choose, and writes the chosen number to the
    // file named by its first argument. A port of 0 here means it did not come up.
    void start_server()
    {
        port = mb::testing::start_python_site(server, SNAPSHOT_SERVER, dir / "port");
        ASSERT_NE(port, 0);
    }

    std::string at(const std::string& path, const std::string& host = "127.0.0.1") const
    {
        return "http://" + host + ":" + std::to_string(port) + path;
    }

    // The exception is caught on the loop and handed out as a value, so the assertion runs in the
    // test's thread and can print the error text.
    void load(const std::string& url)
    {
        auto failure = on_loop([&]() -> asio::awaitable<std::exception_ptr> {
            co_return co_await vc::caught(browser->page()->goto_url(url, std::chrono::seconds(20)));
        });
        ASSERT_FALSE(failure) << vc::error_text(failure);
    }

    json::value evaluate(const std::string& expression)
    {
        return on_loop([&]() -> asio::awaitable<json::value> {
            json::value reply = co_await browser->page()->send(
                "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
            // The protocol leaves out `value` when the expression yields undefined, and null is
            // returned then. With returnByValue the reply holds the data itself and not a handle
            // to an object in the page.
            const json::object& result = reply.at("result").as_object();
            co_return result.if_contains("value") ? result.at("value") : json::value();
        });
    }

    // Takes the browser's lock as the caller of save_storage_state(). A hook that runs during a
    // save must call save_storage_state() directly, because the outer save still holds this lock.
    void save(bool force)
    {
        on_loop([&]() -> asio::awaitable<void> {
            auto guard = co_await browser->lock.lock();
            co_await browser->save_storage_state(force);
        });
    }

    std::size_t sent(std::string_view method) const
    {
        const auto& counts = browser->driver()->sent_by_method();
        auto it = counts.find(method);
        return it == counts.end() ? 0 : it->second;
    }

    fs::path state_file() const { return dir / "ws/.plimo/browser/storage_state.json"; }

    static std::size_t count_lines(vc::testing::LogCapture& log, std::string_view text)
    {
        // Counts the lines that contain the text, not its occurrences, so a line that has it twice
        // counts once.
        std::size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
};

TEST_F(BrowserSnapshotIntegration, LoginsAndLocalStorageOutliveARelaunch)
{
    vc::testing::SecretServiceFixture::shared();
    use_store(vc::secret_service_store());
    start_server();
    make_browser();
    // Starts after the launch, so the counts below cover only what follows.
    vc::testing::LogCapture log(64, spdlog::level::debug);
    load(at("/login"));
    save(false);
    // /login sets `sid` without a lifetime, which makes it a session cookie, and `keep` with
    // Max-Age=86400: two cookies, one of them session.
    EXPECT_EQ(count_lines(log, "browser[ws1]: storage snapshot saved (2 cookies, 1 session)"), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key is in no file and no log line.
    const std::string key_b64 = vc::base64_encode(*on_loop([&] { return key->get(false); }));
    EXPECT_EQ(log.text().find(key_b64), std::string::npos);
    EXPECT_EQ(vc::testing::slurp(state_file()).find(key_b64), std::string::npos);

    // Another origin's storage, then a page of the first: the other origin's
    // items stay in the next save.
    load(at("/other", "localhost"));
    // 6 s is more than STORAGE_STATE_MIN_INTERVAL_S, so the unforced save below is not throttled.
    clock.advance(std::chrono::seconds(6));
    save(false);
    load(at("/seen"));
    save(true);
    const std::string kept = vc::dumps(browser->last_good()->at("origins"));
    EXPECT_NE(kept.find("\"origin\": \"http://localhost:" + std::to_string(port) + "\""), std::string::npos) << kept;
    EXPECT_NE(kept.find("\"tok\""), std::string::npos) << kept;

    relaunch();
    EXPECT_EQ(count_lines(log, "browser[ws1]: storage state restored (2 cookies, 1 session)"), 1u);
    load(at("/seen"));
    // The server puts the Cookie header it received into the page title, so this checks what the
    // browser really sends after the relaunch. `sid` would normally end with the browser session.
    const std::string cookie_header = evaluate("document.title").as_string().c_str();
    EXPECT_NE(cookie_header.find("sid=abc"), std::string::npos) << cookie_header;
    EXPECT_NE(cookie_header.find("keep=1"), std::string::npos) << cookie_header;
    EXPECT_EQ(evaluate("localStorage.getItem('tok')"), "v1");
    // Once the site changed the item, a later document keeps its value.
    load(at("/rotate"));
    // A second document of the same origin is where a replay that was still active would put "v1"
    // back over the site's newer value.
    load(at("/seen"));
    EXPECT_EQ(evaluate("localStorage.getItem('tok')"), "v2");
    load(at("/other", "localhost"));
    load(at("/seen", "localhost"));
    // Both origins in the snapshot have been visited since the relaunch, so no replay script may
    // still be waiting.
    EXPECT_EQ(browser->pending_storage_scripts(), 0u);

    // Values with NUL and a lone surrogate: kept or refused, never a crash,
    // and the browser answers on.
    (void)evaluate("localStorage.setItem('odd', 'a\\u0000b\\ud800c'), 1");
    save(true);
    // Five UTF-16 units: a, NUL, b, the lone surrogate and c. A string cut at the NUL would have
    // length 1.
    EXPECT_EQ(evaluate("localStorage.getItem('odd').length"), 5);
    relaunch();
    load(at("/seen", "localhost"));
    EXPECT_EQ(evaluate("localStorage.getItem('odd') === 'a\\u0000b\\ud800c'"), true);
    // Code points from U+0800 to U+FFFF take three bytes in UTF-8 form, so the size fits both the
    // surrogate's own bytes and a replacement character.
    EXPECT_EQ(evaluate("'\\ud800'").as_string().size(), 3u) << "a lone surrogate in a reply keeps the session";
}

TEST_F(BrowserSnapshotIntegration, ThrottleInFlightVanishedSessionsAndLogouts)
{
    auto store = std::make_shared<MemoryStore>();
    use_store(store);
    start_server();
    mb::BrowserSettings settings;
    // Looks at `hook` anew on each read, so a test can set, swap or clear it while the browser
    // runs.
    settings.after_storage_read_for_test = [this]() -> asio::awaitable<void> {
        if (hook)
            co_await hook();
    };
    make_browser(settings);
    vc::testing::LogCapture log(64, spdlog::level::debug);
    load(at("/login"));
    // The first save is never throttled; one 3 s later is; a forced one runs.
    save(false);
    EXPECT_EQ(sent("Storage.getCookies"), 1u);
    clock.advance(std::chrono::seconds(3));
    save(false);
    EXPECT_EQ(sent("Storage.getCookies"), 1u);
    // About 4 s after the first save and still below the 5 s limit, so the next save runs only
    // because it is forced.
    clock.advance(std::chrono::seconds(1));
    // A forced save that starts while another runs reads nothing.
    bool fired = false;
    hook = [this, &fired]() -> asio::awaitable<void> {
        // Lets the hook act once. If the inner save did read the storage, it would call this hook
        // again, and without the flag that would recurse.
        if (std::exchange(fired, true))
            co_return;
        co_await browser->save_storage_state(true);
    };
    save(true);
    hook = nullptr;
    // One read for the first save and one for the outer forced save; the inner one adds none.
    EXPECT_EQ(sent("Storage.getCookies"), 2u);

    // The session cookie vanishes without a logout: refused, re-applied, the
    // file unchanged.
    const std::string file_before = vc::testing::slurp(state_file());
    // The cookie is deleted through the protocol, with no answer from the site that clears it, so
    // nothing here looks like a logout.
    on_loop([&]() -> asio::awaitable<void> {
        (void)co_await browser->page()->send("Network.deleteCookies", {{"name", "sid"}, {"url", at("/")}});
    });
    clock.advance(std::chrono::seconds(6));
    save(false);
    EXPECT_EQ(count_lines(log, "browser[ws1]: session cookies disappeared (1 total, 0 session) without logout"), 1u);
    EXPECT_EQ(count_lines(log, "browser[ws1]: re-applied last good storage state (2 cookies, 1 session) into live context"),
              1u);
    EXPECT_EQ(vc::testing::slurp(state_file()), file_before);
    load(at("/seen"));
    EXPECT_NE(evaluate("document.title").as_string().find("sid=abc"), json::string::npos);

    // A logout: within 30 s a read without session cookies is accepted.
    load(at("/logout"));
    // No save is called in between: noticing the logout is enough to drop the snapshot in memory
    // and the file.
    EXPECT_FALSE(browser->last_good());
    EXPECT_FALSE(fs::exists(state_file()));
    // Puts back a snapshot with one session cookie, so the next read looks like a loss of
    // sessions. Without the logout 6 s earlier, well within the 30 s grace, that save would be
    // refused as above.
    browser->set_last_good_for_test(vc::loads(R"({"cookies": [{"name": "s", "expires": -1}], "origins": []})").as_object());
    clock.advance(std::chrono::seconds(6));
    save(false);
    ASSERT_TRUE(fs::exists(state_file()));
    EXPECT_EQ(mb::cookie_log_counts_of_maps(browser->last_good()->at("cookies").as_array()).second, 0u);

    // A logout detected while a save waits on its read: nothing is written.
    load(at("/login"));
    // Removed so that a file found after the save could only have been written by it.
    fs::remove(state_file());
    fired = false;
    hook = [this, &fired]() -> asio::awaitable<void> {
        if (std::exchange(fired, true))
            co_return;
        // Runs after the read has returned the cookies of the login and before anything is
        // written. The save therefore holds outdated data and must notice the logout that happened
        // meanwhile.
        co_await browser->page()->goto_url(at("/logout"), std::chrono::seconds(20));
    };
    clock.advance(std::chrono::seconds(6));
    save(false);
    hook = nullptr;
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(browser->last_good());

    // Three failing re-applications: three debug lines, one warning.
    browser->set_last_good_for_test(
        vc::loads(R"({"cookies": [{"name": "a", "value": "b", "path": "/"}]})")
            .as_object());
    // Steps past the least time between two re-applications. The cookie set above has neither a
    // domain nor a URL, so the browser cannot place it and each attempt fails.
    clock.advance(std::chrono::seconds(6));
    on_loop([&]() -> asio::awaitable<void> { co_await browser->reapply_last_good(); });
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(count_lines(log, "re-apply storage state attempt " + std::to_string(n) + " failed: "), 1u) << n;
    EXPECT_EQ(count_lines(log, "browser[ws1]: re-apply last good storage state failed after retries: "), 1u);
    // A second one within 5 s does nothing.
    on_loop([&]() -> asio::awaitable<void> { co_await browser->reapply_last_good(); });
    // Still one line for attempt 1: a re-application that failed starts the 5 s interval just as a
    // successful one does.
    EXPECT_EQ(count_lines(log, "re-apply storage state attempt 1 failed: "), 1u);
}

TEST_F(BrowserSnapshotIntegration, ARefusedKeyLeavesTheOldFileAndTheBrowserWorking)
{
    auto store = std::make_shared<MemoryStore>();
    store->refuse = true;
    use_store(store);
    start_server();
    make_browser();
    const std::string old = mb::SEALED_MARKER.data() + std::string("older bytes");
    {
        // The block closes the stream and so flushes the bytes before the browser works with the
        // file. It has to follow make_browser(), as ofstream creates no directories.
        std::ofstream(state_file(), std::ios::binary) << old;
    }
    vc::testing::LogCapture log(64, spdlog::level::debug);
    load(at("/login"));
    save(true);
    EXPECT_EQ(vc::testing::slurp(state_file()), old);
    // The key is needed before anything can be sealed, so a refused key must not leave a half-made
    // file beside the old one.
    for (const auto& entry : fs::directory_iterator(state_file().parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_EQ(count_lines(log, "storage snapshot save failed: "), 1u);
    EXPECT_EQ(evaluate("1 + 1"), 2);
    // The old file reads as none (no key): the relaunch restores nothing.
    relaunch();
    // The capture is still active during the relaunch, so a restore at start would have been
    // counted.
    EXPECT_EQ(count_lines(log, "storage state restored"), 0u);
}

TEST_F(BrowserSnapshotIntegration, NoSecretServiceLeavesTheOldFile)
{
    if (vc::testing::SecretServiceFixture::started())
        GTEST_SKIP() << "this process already uses a session bus";
    // Lives until the end of the test and is set up before the store is made, so the launch and
    // the save both run without a session bus.
    vc::testing::NoSessionBus no_bus;
    use_store(vc::secret_service_store());
    start_server();
    make_browser();
    const std::string old = "older bytes";
    {
        std::ofstream(state_file(), std::ios::binary) << old;
    }
    vc::testing::LogCapture log(64, spdlog::level::debug);
    load(at("/login"));
    save(true);
    // A store that cannot be reached must end like one that refuses: the old bytes stay, one
    // failure line is logged and the page still answers.
    EXPECT_EQ(vc::testing::slurp(state_file()), old);
    EXPECT_EQ(count_lines(log, "storage snapshot save failed: "), 1u);
    EXPECT_EQ(evaluate("1 + 1"), 2);
}

} // namespace
