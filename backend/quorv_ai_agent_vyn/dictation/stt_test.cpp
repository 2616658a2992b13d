// Local speech-to-text against real parts: the settings from the
// environment; the model download over TLS from a scripted loopback server
// with a throwaway CA; the recognizer on the real engine (sherpa-onnx beside
// vyn-backend) with the models and audio the build wrote
// (testing/stt_models.py); the dictation buffer over it.
#include "quorv_ai_agent_vyn/dictation/stt.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"

namespace quorv_ai_agent_vyn::stt {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using common::testing::TestCerts;
using common::testing::TestConn;
using common::testing::TestServer;
using TempDir = process_test::TempDir;

// Both paths come from macros the build defines. The model folders and audio clips lie under the
// first; the second is the backend program, whose folder also holds the engine.
const fs::path TEST_DATA = PLIMO_STT_TEST_DATA;
const fs::path BACKEND = PLIMO_STT_BACKEND;

// Reads a clip of raw float32 samples through bytes_to_float32, the same conversion SttAudio
// checks below, so trailing bytes that do not fill a float are dropped.
std::vector<float> audio(const std::string& name)
{
    const std::string raw = common::testing::slurp(TEST_DATA / (name + ".f32"));
    return bytes_to_float32(raw);
}

// Joins the parts end to end in the order given. The repetition comes from the caller, who lists
// the same part several times.
std::vector<float> repeat(const std::vector<std::vector<float>>& parts)
{
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sets the engine folder and the probe program explicitly because their defaults resolve from the
// running program, which here is the test binary and not vyn-backend.
SttSettings engine_settings()
{
    SttSettings s;
    s.num_threads = 2;
    s.engine_dir = BACKEND.parent_path() / "sherpa-onnx";
    s.probe_program = BACKEND;
    return s;
}

// A cache directory of its own, with one of the built model folders in place.
struct ModelCache {
    // Has to stay declared before `cache`, whose initializer reads dir.path(). Destruction runs
    // the other way round, so the environment override goes before the directory does.
    TempDir dir;
    ScopedEnv cache{"PLIMO_CACHE_DIR", dir.path().string()};

    // Puts one built variant where model_paths() looks. Existing files are overwritten, so a test
    // can switch variants in the same cache; a recognizer already built keeps its model, and only
    // a new SttService picks up the new files.
    void install(const std::string& variant)
    {
        fs::create_directories(model_dir());
        for (std::string_view name : MODEL_FILES)
            fs::copy_file(TEST_DATA / variant / std::string(name), model_dir() / std::string(name),
                          fs::copy_options::overwrite_existing);
    }

    // Names of the dot files in the model folder, the form a download's temporary file takes. The
    // error_code overload turns a missing folder into an empty list instead of an exception.
    std::vector<std::string> hidden_files() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(model_dir(), ec))
            if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
        return out;
    }
};

// ---- settings ------------------------------------------------------------------

struct SettingCase {
    std::string name;
    std::string value;
    // True when read_settings must throw SttSettingsError for this value; false only asks that it
    // does not throw, the parsed value being left unchecked.
    bool refused;
};

TEST(SttSettings, ReadOnceWithDefaultsAndRefusals)
{
    {
        // An empty value and an unset one must both give the default. The windows below follow
        // from it: 20.0 s × 16000 = 320000 samples and 45.0 s × 16000 = 720000.
        ScopedEnv a("STT_NUM_THREADS", ""), b("STT_FINAL_WINDOW", std::nullopt), c("PLIMO_STT_MODEL_REPO_URL", "");
        const SttSettings s = read_settings();
        EXPECT_EQ(s.num_threads, 4);
        EXPECT_EQ(s.partial_interval, 0.35);
        EXPECT_EQ(window_samples(s.partial_window_seconds), 320000u);
        EXPECT_EQ(window_samples(s.final_window_seconds), 720000u);
        EXPECT_EQ(s.model_repo_url, DEFAULT_MODEL_REPO_URL);
    }
    {
        // Blanks around a number are accepted, zero is a valid pause, plain http passes for a
        // loopback host, and the trailing slash of the address is stripped. 10.5 s × 16000 gives
        // the 168000 samples expected below.
        ScopedEnv a("STT_NUM_THREADS", " 8 "), b("STT_FINAL_WINDOW", "10.5"), c("STT_PARTIAL_INTERVAL", "0"),
            d("PLIMO_STT_MODEL_REPO_URL", "http://127.0.0.1:9/hub/"), e("PLIMO_SHERPA_ONNX_DIR", "/opt/engine");
        const SttSettings s = read_settings();
        EXPECT_EQ(s.num_threads, 8);
        EXPECT_EQ(window_samples(s.final_window_seconds), 168000u);
        EXPECT_EQ(s.partial_interval, 0.0);
        EXPECT_EQ(s.model_repo_url, "http://127.0.0.1:9/hub");
        EXPECT_EQ(s.engine_dir, "/opt/engine");
    }
    // "nan" and "inf" read as numbers but are not finite, and zero is refused for a window
    // although the block above accepts it for the pause. An underscore between digits is allowed,
    // as in " 1_0.5 ".
    const std::vector<SettingCase> cases = {
        {"STT_NUM_THREADS", "four", true},     {"STT_NUM_THREADS", "2.5", true},
        {"STT_NUM_THREADS", "0", true},        {"STT_PARTIAL_WINDOW", "abc", true},
        {"STT_PARTIAL_WINDOW", "0", true},     {"STT_FINAL_WINDOW", "nan", true},
        {"STT_FINAL_WINDOW", "-1", true},      {"STT_PARTIAL_INTERVAL", "inf", true},
        {"PLIMO_STT_MODEL_REPO_URL", "http://hub.example/m", true},
        {"PLIMO_STT_MODEL_REPO_URL", "ftp://hub.example/m", true},
        {"PLIMO_STT_MODEL_REPO_URL", "https://hub.example/m", false},
        {"PLIMO_STT_MODEL_REPO_URL", "http://localhost:8/m", false},
        {"STT_PARTIAL_WINDOW", " 1_0.5 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        ScopedEnv env(c.name, c.value);
        if (c.refused) {
            EXPECT_THROW((void)read_settings(), SttSettingsError);
        } else {
            EXPECT_NO_THROW((void)read_settings());
        }
    }
}

// Runs the real program, since the refusal has to surface as exit code 1 with the variable named
// on stderr. Port 0 avoids a clash with a port in use, and the timeout bounds the run should the
// backend start serving after all.
TEST(SttSettingsIntegration, TheBackendRefusesToStartOnASettingThatDoesNotParse)
{
    TempDir home;
    common::SpawnOptions options{.argv = {BACKEND.string(), "serve", "--port", "0"}};
    options.env.set = {{"STT_NUM_THREADS", "many"}, {"PLIMO_DATA_DIR", home.path().string()},
                       {"PLIMO_CACHE_DIR", home.path().string()}};
    const common::RunResult r = common::run(options, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.returncode, 1);
    EXPECT_NE(r.err.find("STT_NUM_THREADS"), std::string::npos) << r.err;
}

// ---- download ------------------------------------------------------------------

// What the scripted server answers for one path.
struct Answer {
    int status = 200;
    std::string body;
    // Sends the body with chunked transfer encoding in place of a Content-Length, so the client
    // has no total to report.
    bool no_length = false;
    bool gzip = false;
    // Close after this many body bytes (a cut body).
    std::size_t cut_after = std::numeric_limits<std::size_t>::max();
    // Stop sending after this many bytes and wait (for a cancellation).
    std::size_t hang_after = std::numeric_limits<std::size_t>::max();
    // When not empty, the answer is a bare 302 to this location and the other fields are ignored.
    std::string redirect;
    // The first this many bytes are written one at a time.
    std::size_t dribble = 0;
};

// Compresses with the system's gzip program, which therefore has to be on the PATH of the test
// run.
std::string gzipped(const std::string& data)
{
    common::SpawnOptions options{.argv = {"gzip", "-c"}};
    const common::RunResult r = common::run(options, {.input = data, .timeout = std::chrono::seconds(30)});
    return r.out;
}

struct DownloadTest : common::testing::LoopTest {
    ModelCache cache;
    common::WorkerPool pool{2};
    std::map<std::string, std::vector<Answer>> answers; // consumed front first; the last one stays
    std::vector<std::string> requested;
    // Guards `answers` and `requested`, which both the server's handler and the test bodies use.
    std::mutex mutex;
    // The handler captures the fixture and uses its script and mutex. Being declared last, the
    // server would be destroyed before them in any case; TearDown drops it earlier still.
    std::unique_ptr<TestServer> server;

    void SetUp() override
    {
        LoopTest::SetUp();
        server = std::make_unique<TestServer>(
            loop, [this](TestConn& conn) { return serve(conn); }, TestCerts::get().server_context("server"));
    }
    void TearDown() override { server.reset(); }

    // Replaces the whole list for the file, so answers left from an earlier case cannot leak into
    // the next. The "/m/" prefix has to match the base address that source() builds.
    void script(const std::string& name, std::vector<Answer> list)
    {
        std::lock_guard lock(mutex);
        answers["/m/" + name] = std::move(list);
    }

    // Records the path before choosing an answer, so failed requests count too. A path without a
    // script gets a 404. With the list {500, 200}, the first request takes the 500 and removes it;
    // the 200 is then the last entry and answers every later request.
    Answer next_answer(const std::string& path)
    {
        std::lock_guard lock(mutex);
        requested.push_back(path);
        auto& list = answers[path];
        if (list.empty()) return Answer{.status = 404, .body = "no"};
        Answer a = list.front();
        if (list.size() > 1) list.erase(list.begin());
        return a;
    }

    // Serves requests on one connection in a loop, so a client may reuse it for the second file or
    // after a redirect. It ends when no further request arrives, a write fails or the answer calls
    // for a cut.
    boost::asio::awaitable<void> serve(TestConn& conn)
    {
        for (;;) {
            auto req = co_await conn.read_request();
            if (!req) co_return;
            Answer a = next_answer(std::string(req->target()));
            if (!a.redirect.empty()) {
                co_await conn.respond(302, "", {{"Location", a.redirect}});
                continue;
            }
            // Compression comes before the headers are built, so Content-Length announces the
            // compressed size. EdgeCasesOfTheBody relies on this to see decoded bytes run past the
            // announced total.
            std::string body = a.gzip ? gzipped(a.body) : a.body;
            std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
            if (a.gzip) head += "Content-Encoding: gzip\r\n";
            if (a.no_length) {
                // No length announced: the body comes in chunks of 50000.
                std::string chunked;
                // Each piece is preceded by its size in hexadecimal and followed by a line break.
                // A body of 200000 bytes becomes four chunks, each headed "c350" (50000), and the
                // zero-size chunk added afterwards marks the end.
                for (std::size_t at = 0; at < body.size(); at += 50000) {
                    const std::string piece = body.substr(at, 50000);
                    char size[16];
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    chunked += size + piece + "\r\n";
                }
                body = chunked + "0\r\n\r\n";
                head += "Transfer-Encoding: chunked\r\n";
            } else {
                head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            }
            head += "\r\n";
            if (!co_await conn.write(head)) co_return;
            std::size_t sent = 0;
            // Sending single bytes makes the client see tiny reads, which it has to gather into
            // full chunks before it writes or reports.
            for (; sent < a.dribble && sent < body.size(); ++sent)
                if (!co_await conn.write(body.substr(sent, 1))) co_return;
            // The smallest limit wins. For a body of 100000 with cut_after 70000, the head
            // announces 100000 but `end` is 70000, so the client comes up 30000 bytes short.
            // Without a limit both fields hold the largest size_t and the whole body goes out.
            const std::size_t end = std::min({body.size(), a.cut_after, a.hang_after});
            if (end > sent && !co_await conn.write(body.substr(sent, end - sent))) co_return;
            // Holds the connection open without sending more, so the client neither fails nor
            // finishes and only a cancellation gets it out.
            if (a.hang_after < body.size()) co_await TestConn::hang();
            if (a.cut_after < body.size()) co_return;
        }
    }

    // The test CA goes along as an extra trusted certificate; without it the TLS handshake with
    // the scripted server would fail verification.
    ModelSource source() const
    {
        return ModelSource{.repo_url = server->url("/m"), .extra_ca_file = TestCerts::get().ca_file()};
    }

    // ensure_model on the loop; what the progress saw.
    std::vector<std::pair<std::int64_t, std::int64_t>> ensure(bool raising_callback = false)
    {
        auto seen = std::make_shared<std::vector<std::pair<std::int64_t, std::int64_t>>>();
        Progress progress = [seen, raising_callback](std::int64_t done, std::int64_t total) -> boost::asio::awaitable<void> {
            // Recorded before the throw, so a listener that raises still leaves its reports for
            // the test to count.
            seen->emplace_back(done, total);
            if (raising_callback) throw std::runtime_error("listener broke");
            co_return;
        };
        on_loop([&]() { return ensure_model(source(), pool, progress); });
        return *seen;
    }

    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex);
        return requested;
    }
};

// A repeatable pattern of the letters from `seed` on, by default a, h, o, v, f and so on, with a
// period of 23. As 65536 is not a multiple of 23, a download chunk that is lost, doubled or
// swapped with another shows up when the files are compared.
std::string bytes(std::size_t n, char seed = 'a')
{
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7) % 23);
    return out;
}

// With both files in place, ensure_model must return before it opens a connection; the connection
// count shows that more strictly than the list of requests.
TEST_F(DownloadTest, APresentModelSendsNoRequestAndNoProgress)
{
    cache.install("tone");
    EXPECT_TRUE(ensure().empty());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(server->connections(), 0);
}

TEST_F(DownloadTest, BothFilesArriveInChunksOfAtLeast64KiBWithTheirLengths)
{
    const std::string model = bytes(300000), tokens = "\u2581low 0\n<blk> 1\n";
    // Five single-byte reads at the start must not cause five small reports. 300000 / 65536 is 4,
    // so four full pieces, the model's remainder and one report for the tokens make the 6 expected
    // below.
    script("model.int8.onnx", {Answer{.body = model, .dribble = 5}});
    script("tokens.txt", {Answer{.body = tokens}});
    const auto seen = ensure();
    EXPECT_TRUE(is_model_present());
    EXPECT_EQ(common::testing::slurp(model_paths().model), model);
    EXPECT_EQ(common::testing::slurp(model_paths().tokens), tokens);
    // The model's reports, then the tokens' one; every piece but each file's
    // last is at least a chunk.
    ASSERT_EQ(seen.size(), model.size() / DOWNLOAD_CHUNK_BYTES + 2);
    std::int64_t before = 0;
    // With 6 reports, `i` runs from 0 to 3. Index 4 is the model's remainder and index 5 the
    // tokens' only report; both may be shorter than a chunk and are left out of the size check.
    for (std::size_t i = 0; i + 2 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, static_cast<std::int64_t>(model.size()));
        EXPECT_GE(seen[i].first - before, static_cast<std::int64_t>(DOWNLOAD_CHUNK_BYTES));
        before = seen[i].first;
    }
    EXPECT_EQ(seen[seen.size() - 2].first, static_cast<std::int64_t>(model.size()));
    EXPECT_EQ(seen.back(), (std::pair<std::int64_t, std::int64_t>(tokens.size(), tokens.size())));
    EXPECT_TRUE(cache.hidden_files().empty());
    // The folder the download creates is open to its owner alone (mode 0700).
    EXPECT_EQ(fs::status(model_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(DownloadTest, EdgeCasesOfTheBody)
{
    struct Case {
        std::string name;
        Answer answer;
        std::string expected;
        // The total expected in the first report: 0 when no length is announced, and -1 as a mark
        // for gzip, where the compressed size is not known beforehand and only has to be below the
        // body's size.
        std::int64_t total;
    };
    const std::string body = bytes(200000);
    const std::vector<Case> cases = {
        {"no length", Answer{.body = body, .no_length = true}, body, 0},
        {"gzip", Answer{.body = body, .gzip = true}, body, -1},
        {"redirect", Answer{.redirect = "/m/elsewhere"}, body, static_cast<std::int64_t>(body.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts without files; otherwise the ones from the case before would count as
        // present and nothing would be requested.
        fs::remove_all(model_dir(), ec);
        script("model.int8.onnx", {c.answer});
        script("elsewhere", {Answer{.body = body}});
        script("tokens.txt", {Answer{.body = "x 0\n"}});
        const auto seen = ensure();
        EXPECT_EQ(common::testing::slurp(model_paths().model), c.expected);
        ASSERT_FALSE(seen.empty());
        // The decoded bytes count: with gzip done passes the announced total.
        if (c.total >= 0) EXPECT_EQ(seen.front().second, c.total);
        if (c.total < 0) EXPECT_LT(seen.front().second, static_cast<std::int64_t>(body.size()));
        // The tokens fit in one report, so the last but one is the model's final report, which
        // must equal the decoded size in every case, gzip included.
        EXPECT_EQ(seen[seen.size() - 2].first, static_cast<std::int64_t>(body.size()));
    }
}

TEST_F(DownloadTest, AFailureKeepsTheFilesBeforeItAndTheNextCallFetchesTheRest)
{
    struct Case {
        std::string name;
        Answer failing;
    };
    const std::vector<Case> cases = {
        {"404", Answer{.status = 404, .body = "gone"}},
        {"cut body", Answer{.body = bytes(100000), .cut_after = 70000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(model_dir(), ec);
        {
            std::lock_guard lock(mutex);
            // Reset for each case, because the expected list at the end covers this case alone:
            // the model once, and the tokens twice (failure, then retry). The model's absence from
            // the retry shows that the finished file was kept.
            requested.clear();
        }
        script("model.int8.onnx", {Answer{.body = "model"}});
        script("tokens.txt", {c.failing, Answer{.body = "t 0\n"}});
        EXPECT_THROW(ensure(), common::HttpError);
        EXPECT_TRUE(fs::is_regular_file(model_paths().model));
        EXPECT_FALSE(is_model_present());
        EXPECT_TRUE(cache.hidden_files().empty());
        ensure();
        EXPECT_TRUE(is_model_present());
        EXPECT_EQ(requests(), (std::vector<std::string>{"/m/model.int8.onnx", "/m/tokens.txt", "/m/tokens.txt"}));
    }
}

// The first caller holds the download lock and gets the 500. The second, waiting on the lock, must
// then start a download of its own and not inherit the error.
TEST_F(DownloadTest, TwoCallersShareOneDownloadAndAFailedFirstLetsTheSecondDownload)
{
    script("model.int8.onnx", {Answer{.status = 500, .body = "busy"}, Answer{.body = bytes(150000)}});
    script("tokens.txt", {Answer{.body = "t 0\n"}});
    auto first_seen = std::make_shared<int>(0), second_seen = std::make_shared<int>(0);
    auto outcome = on_loop([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
        auto run = [this](std::shared_ptr<int> seen) -> boost::asio::awaitable<std::string> {
            Progress p = [seen](std::int64_t, std::int64_t) -> boost::asio::awaitable<void> {
                ++*seen;
                co_return;
            };
            // The exception is turned into a string inside each branch, because the && operator
            // cancels the other branch when one throws, and the second caller would never get its
            // turn.
            try {
                co_await ensure_model(source(), pool, p);
                co_return "ok";
            } catch (const common::HttpError& e) {
                co_return std::string("error");
            }
        };
        using namespace boost::asio::experimental::awaitable_operators;
        auto [a, b] = co_await (run(first_seen) && run(second_seen));
        co_return std::pair{a, b};
    });
    EXPECT_EQ(outcome.first, "error");
    EXPECT_EQ(outcome.second, "ok");
    EXPECT_EQ(*first_seen, 0);
    EXPECT_GT(*second_seen, 0);
    // One more caller: present, no request.
    const std::size_t before = requests().size();
    ensure();
    EXPECT_EQ(requests().size(), before);
    // The model twice (the 500, then the body) and the tokens once; the third caller added none.
    EXPECT_EQ(requests().size(), 3u);
}

TEST_F(DownloadTest, ACancelledDownloadLeavesNoTemporaryFileAndFreesTheLock)
{
    // At 150000 bytes, two chunks of 65536 can already be on disk, so the timeout strikes with a
    // partly written temporary file to remove. The second, complete answer serves the retry, which
    // would hang if the cancelled call still held the lock.
    script("model.int8.onnx", {Answer{.body = bytes(400000), .hang_after = 150000}, Answer{.body = bytes(1000)}});
    script("tokens.txt", {Answer{.body = "t 0\n"}});
    auto cancelled = on_loop([&]() -> boost::asio::awaitable<bool> {
        try {
            co_await common::with_timeout(ensure_model(source(), pool, Progress{}), std::chrono::milliseconds(1500));
        } catch (const common::TimeoutError&) {
            co_return true;
        }
        co_return false;
    });
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(cache.hidden_files().empty());
    ensure();
    EXPECT_TRUE(is_model_present());
}

TEST_F(DownloadTest, ARaisingCallbackDoesNotStopTheDownloadAndAnOldTemporaryFileStays)
{
    fs::create_directories(model_dir());
    // Stands for the remains of another process. The download must clean up its own temporary file
    // but leave this one, so it is the only hidden file expected afterwards.
    common::testing::spit(model_dir() / ".model.int8.onnx.killed1", "left by a killed process");
    script("model.int8.onnx", {Answer{.body = bytes(140000)}});
    script("tokens.txt", {Answer{.body = "t 0\n"}});
    const auto seen = ensure(/*raising_callback=*/true);
    // 140000 bytes in pieces of at least 65536 give two or three reports, and the tokens add one,
    // so three is the least possible. Fewer would mean that the exception stopped the reporting or
    // the download.
    EXPECT_GE(seen.size(), 3u);
    EXPECT_TRUE(is_model_present());
    EXPECT_EQ(cache.hidden_files(), std::vector<std::string>{".model.int8.onnx.killed1"});
    EXPECT_EQ(common::testing::slurp(model_dir() / ".model.int8.onnx.killed1"), "left by a killed process");
}

// A directory bearing the model's name does not count as present, whereas an empty regular file
// does: the check looks at the kind of file and not at its content.
TEST_F(DownloadTest, PresenceCountsRegularFilesOnly)
{
    fs::create_directories(model_paths().model);
    common::testing::spit(model_paths().tokens, "");
    EXPECT_FALSE(is_model_present());
    fs::remove(model_paths().model);
    common::testing::spit(model_paths().model, "");
    EXPECT_TRUE(is_model_present());
    EXPECT_EQ(model_download_size_hint(), "~225 MB (model.int8.onnx)");
}

// ---- recognizer ------------------------------------------------------------------

struct RecognizerIntegration : common::testing::LoopTest {
    ModelCache cache;
    common::WorkerPool pool{4};

    // The service keeps a reference to the fixture's pool, so it must not outlive the test. Every
    // call returns a new service with no recognizer built.
    std::shared_ptr<SttService> service(SttSettings s = engine_settings())
    {
        return std::make_shared<SttService>(std::move(s), pool);
    }

    // Needs no initialize call before it, since SttService::decode initializes on first use.
    std::string decode(const std::shared_ptr<SttService>& svc, std::vector<float> samples)
    {
        return on_loop([&]() { return svc->decode(samples); });
    }

    // The message of the failure, or "" when initialization succeeded.
    std::string initialize_error(const std::shared_ptr<SttService>& svc)
    {
        return on_loop([&]() -> boost::asio::awaitable<std::string> {
            try {
                co_await svc->initialize(Progress{});
            } catch (const std::exception& e) {
                co_return e.what();
            }
            co_return "";
        });
    }
};

TEST_F(RecognizerIntegration, TheToneAndVoiceModelsDecodeTheirAudio)
{
    // Stops here with the loader's own reason when the engine cannot be used, instead of failing
    // later in every decode.
    ASSERT_EQ(engine_failure(engine_settings().engine_dir), "");
    cache.install("tone");
    auto tone = service();
    EXPECT_EQ(decode(tone, audio("tones")), "low high low");
    EXPECT_EQ(decode(tone, audio("silence_1s")), "");
    cache.install("voice");
    // A second service is needed because one builds its recognizer only once; `tone` would go on
    // using the model it has loaded.
    auto voice = service();
    EXPECT_EQ(decode(voice, audio("three")), "word word word");
    EXPECT_EQ(decode(voice, audio("six")), "word word word word word word");
}

TEST_F(RecognizerIntegration, ThreeConcurrentInitializeCallsBuildOnce)
{
    cache.install("padded");
    auto svc = service();
    on_loop([&]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (svc->initialize(Progress{}) && svc->initialize(Progress{}) && svc->initialize(Progress{}));
    });
    EXPECT_TRUE(svc->is_ready());
    EXPECT_EQ(svc->builds(), 1);
    EXPECT_EQ(decode(svc, audio("tones")), "low high low");
}

TEST_F(RecognizerIntegration, AMissingOrForeignEngineAndMissingFilesAreUnavailable)
{
    // The model is present, so no download is attempted and the error can only come from the
    // engine folder.
    cache.install("tone");
    SttSettings none = engine_settings();
    none.engine_dir = cache.dir.path() / "no-engine";
    SttSettings stub = engine_settings();
    stub.engine_dir = PLIMO_STT_STUB_ENGINE_DIR;
    for (const SttSettings& s : {none, stub}) {
        auto svc = service(s);
        EXPECT_EQ(initialize_error(svc), "sherpa-onnx is not available in this build");
        // Asked a second time to show that a failed attempt neither marks the service ready nor
        // changes the error.
        EXPECT_EQ(initialize_error(svc), "sherpa-onnx is not available in this build");
        EXPECT_FALSE(svc->is_ready());
    }
    EXPECT_NE(engine_failure(stub.engine_dir).find("1.12.0"), std::string::npos);
    // Gone between the download check and the build.
    EXPECT_THROW((void)build_recognizer_here(engine_settings().engine_dir,
                                             ModelPaths{.model = cache.dir.path() / "nothing", .tokens = model_paths().tokens},
                                             1),
                 SttUnavailableError);
}

TEST_F(RecognizerIntegration, DamagedModelsFailInTheProbeChildNotInTheBackend)
{
    struct Case {
        std::string variant;
        // Text that must appear in the error, so that the cause of the engine's refusal reaches
        // the caller and not just the general prefix.
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"truncated", "Protobuf parsing failed"},
        {"no_metadata", "vocab_size"},
        {"no_blank", "<blk>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        cache.install(c.variant);
        auto svc = service();
        const std::string error = initialize_error(svc);
        EXPECT_TRUE(error.starts_with("STT model could not be loaded: ")) << error;
        EXPECT_NE(error.find(c.detail), std::string::npos) << error;
        EXPECT_FALSE(svc->is_ready());
    }
    // Still here, and a sound model builds afterwards.
    cache.install("tone");
    // Needs a new service and a process still running: had the engine ended this process on one of
    // the damaged models, the test would not get here.
    EXPECT_EQ(decode(service(), audio("tones")), "low high low");
}

// ---- buffer ------------------------------------------------------------------

TEST_F(RecognizerIntegration, TheBufferKeepsTheNewestSamplesUpToItsBound)
{
    cache.install("tone");
    auto svc = service();
    const auto low = audio("low_1s"), high = audio("high_1s"), silence = audio("silence_1s");
    // `n` copies of a one-second clip, 16000 samples each.
    auto seconds = [&](const std::vector<float>& part, int n) {
        std::vector<std::vector<float>> parts(static_cast<std::size_t>(n), part);
        return repeat(parts);
    };
    on_loop([&]() -> boost::asio::awaitable<void> {
        SttSession s(svc);
        EXPECT_FALSE((co_await s.partial_text()).has_value());
        // Even with nothing buffered, final_text marks the session final, so the clear below is
        // required before the next push is accepted.
        EXPECT_EQ(co_await s.final_text(), "");
        EXPECT_TRUE(s.finalized());
        s.clear();
        // 50 s in one push: the last 45 s stay.
        std::vector<float> fifty = seconds(silence, 50);
        // Each sample becomes its own index, which makes positions checkable; a float holds whole
        // numbers up to 2^24 exactly, well above 799999. Of the 800000 samples the newest 720000
        // stay, so the oldest one kept is 80000.
        for (std::size_t i = 0; i < fifty.size(); ++i) fifty[i] = static_cast<float>(i);
        s.push(fifty);
        EXPECT_EQ(s.size(), 720000u);
        EXPECT_EQ(s.tail(1).front(), static_cast<float>(fifty.size() - 1));
        EXPECT_EQ(s.tail(720000).front(), static_cast<float>(fifty.size() - 720000));
        // 30 s with a "high" only in the first 10 s: beyond the partial
        // window, inside the final.
        s.clear();
        // The parts last 1 + 1 + 8 + 1 + 19 = 30 s. The partial window covers seconds 10 to 30 and
        // so begins exactly at "low"; "high", in second 0, is heard only by the final decode.
        s.push(repeat({high, silence, seconds(silence, 8), seconds(low, 1), seconds(silence, 19)}));
        EXPECT_EQ(co_await s.partial_text(), std::optional<std::string>("low"));
        EXPECT_EQ(co_await s.final_text(), "high low");
        // After the final, pushes are ignored until clear.
        const std::size_t kept = s.size();
        s.push(high);
        EXPECT_EQ(s.size(), kept);
        // Decoding does not consume the buffer, so both decodes can be repeated after the final
        // one and give the same text.
        EXPECT_EQ(co_await s.final_text(), "high low");
        EXPECT_EQ(co_await s.partial_text(), std::optional<std::string>("low"));
        s.clear();
        s.push(high);
        EXPECT_EQ(s.size(), 16000u);
        // 60 s pushed a second at a time: the final covers the last 45 s.
        s.clear();
        // The ring is full after 45 pushes, and the next 15 overwrite the oldest seconds. Seconds
        // 15 to 59 remain: "low" at 20 is kept, "high" at 5 is gone.
        for (int i = 0; i < 60; ++i) s.push(i == 5 ? high : (i == 20 ? low : silence));
        EXPECT_EQ(co_await s.final_text(), "low");
    });
    SttSettings short_window = engine_settings();
    // The bound follows the setting: 10.5 s is 168000 samples, so of the 192000 pushed the oldest
    // 24000 are dropped. Nothing is decoded here, so this service builds no recognizer.
    short_window.final_window_seconds = 10.5;
    SttSession s(std::make_shared<SttService>(short_window, pool));
    s.push(seconds(silence, 12));
    EXPECT_EQ(s.bound(), 168000u);
    EXPECT_EQ(s.size(), 168000u);
}

TEST(SttAudio, BytesReadAsLittleEndianFloats)
{
    const float values[] = {0.5f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
    std::string raw(reinterpret_cast<const char*>(values), sizeof values);
    // Only the first two floats are compared as a vector, because NaN is unequal to itself and is
    // checked separately. Six bytes hold one whole float, and the two left over are dropped.
    EXPECT_EQ(bytes_to_float32(raw.substr(0, 8)), (std::vector<float>{0.5f, -1.0f}));
    EXPECT_TRUE(std::isnan(bytes_to_float32(raw)[2]));
    EXPECT_EQ(bytes_to_float32(raw.substr(0, 6)).size(), 1u);
    EXPECT_TRUE(bytes_to_float32("").empty());
}

} // namespace
} // namespace quorv_ai_agent_vyn::stt
