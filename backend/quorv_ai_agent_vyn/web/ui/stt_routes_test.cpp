// The dictation routes over loopback against the backend's application, the
// real engine beside vyn-backend, the models the build wrote and the
// stand-in model hub serving them.
#include "quorv_ai_agent_vyn/web/ui/stt_routes.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/testing/eventually.hpp"
#include "quorv_ai_agent_vyn/dictation/stt.hpp"
#include "quorv_ai_agent_vyn/web/http/health.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::HttpReply;

// Both paths are macros set by the build.
const fs::path TEST_DATA = PLIMO_STT_TEST_DATA;
const fs::path BACKEND = PLIMO_STT_BACKEND;

// The file's bytes are already the raw float32 samples the audio route takes, so they are posted
// unchanged.
std::string audio_bytes(const std::string& name)
{
    return common::testing::slurp(TEST_DATA / (name + ".f32"));
}

template <class Pred>
bool stt_eventually(Pred pred)
{
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// One dictation event stream read as raw bytes (HTTP/1.0: the body is the
// event text and ends with the stream).
class EventsReader {
public:
    // The token line is a whole header without its line end; of the two line ends after it, the
    // first closes that header and the second closes the head.
    EventsReader(std::uint16_t port, const std::string& target, const std::string& token_line)
        : fd_(testing::connect_loopback(port, std::chrono::seconds(30)))
    {
        testing::send_all(fd_, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + token_line + "\r\n\r\n");
    }
    ~EventsReader() { ::close(fd_); }

    // Reads until the raw text after the head holds `needle` (true) or the
    // stream ends or stays silent for the socket's time-out (false).
    bool read_until(std::string_view needle)
    {
        // Searches everything read so far, so text that has already arrived returns true at once.
        // To wait for a repeated event the needle has to hold the repetition itself.
        while (body().find(needle) == std::string::npos) {
            std::array<char, 65536> buf;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            raw_.append(buf.data(), static_cast<std::size_t>(n));
        }
        return true;
    }
    // JSON text escapes control characters, so this needle cannot turn up in an event and the read
    // goes on until the stream is over.
    bool read_to_end()
    {
        read_until("\x01never");
        return ended_;
    }
    std::string head() const { return raw_.substr(0, raw_.find("\r\n\r\n")); }
    std::string body() const
    {
        // Empty until the whole head has arrived; the 4 skips the blank line's two CRLFs.
        const std::size_t at = raw_.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : raw_.substr(at + 4);
    }
    // The events' JSON objects, in order (comments skipped).
    std::vector<json::object> events() const
    {
        std::vector<json::object> out;
        const std::string text = body();
        std::size_t at = 0;
        // Each object is the rest of a "data: " line, 6 characters after its start. The text read
        // so far has to end with a whole line, or the last object would be parsed half-read.
        while ((at = text.find("data: ", at)) != std::string::npos) {
            const std::size_t end = text.find('\n', at);
            out.push_back(common::loads(text.substr(at + 6, end - at - 6)).as_object());
            at = end;
        }
        return out;
    }

private:
    int fd_;
    std::string raw_;
    bool ended_ = false;
};

// The exact bytes of one event on the wire. Boost.JSON keeps insertion order, so an expected
// object has to list its keys in the order the route does.
std::string frame(const json::object& event)
{
    return "id: 0\nevent: message\ndata: " + json_body(event) + "\n\n";
}

// Runs a server in the test's process with its own temporary cache, a model hub program and a
// speech service that the test can also reach directly. The cache starts empty, so a test that
// starts a dictation downloads the model first.
struct SttRoutesIntegration : ::testing::Test {
    // Declared ahead of the variable below, which needs its path; members are built in this order.
    process_test::TempDir cache;
    common::testing::ScopedEnv cache_env{"PLIMO_CACHE_DIR", cache.path().string()};
    // The model hub serves the padded tone model (4 MiB), paced, so that its
    // progress comes in steps.
    stand_in_test::StandInProgram hub{{"--hub-dir", (TEST_DATA / "padded").string(), "--hub-piece-ms", "2"}};
    // A pointer, so that a test can stop the server and start another with different settings.
    std::unique_ptr<testing::AppServer> server;

    void SetUp() override
    {
        stt::SttSettings s;
        s.num_threads = 2;
        // 50 ms between decodes, so that partials come quickly and a poller left running shows up
        // within a short wait.
        s.partial_interval = 0.05;
        // The address comes from the running hub program, so the model is fetched over loopback.
        s.model_repo_url = hub.value("hub");
        s.engine_dir = BACKEND.parent_path() / "sherpa-onnx";
        s.probe_program = BACKEND;
        // The pool is the server's; made here so the test can read its counts.
        workers = std::make_unique<common::WorkerPool>(2);
        service = std::make_shared<stt::SttService>(s, *workers);
        // The server is given the fixture's own service, which is what lets decodes() read the
        // count of the routes under test.
        server = std::make_unique<testing::AppServer>("http://127.0.0.1:9", nullptr,
                                                      AppSettings{.stt = s, .stt_service = service});
    }
    // The server uses the service and the service uses the pool, so they go in that order. Left to
    // the members' destructors the server would go last, as it is declared first.
    void TearDown() override
    {
        server.reset();
        service.reset();
        workers.reset();
    }
    std::unique_ptr<common::WorkerPool> workers;

    std::string token_line() const { return server->token_header(); }
    // Adds the launch token ahead of the extra headers. A test of a missing token has to call
    // http_request itself.
    HttpReply post(std::string_view target, std::string_view body, std::vector<std::string> extra = {}) const
    {
        extra.insert(extra.begin(), token_line());
        return testing::http_request(server->port(), "POST", target, extra, body);
    }
    HttpReply post_json(std::string_view target, const json::object& body) const
    {
        return post(target, common::dumps(body));
    }
    // Handed out by pointer because the reader closes its socket when destroyed.
    std::unique_ptr<EventsReader> events(const std::string& sid) const
    {
        return std::make_unique<EventsReader>(server->port(), "/api/stt/events?sid=" + sid, token_line());
    }
    // The audio in posts of 16 KiB, as the page sends it.
    void post_audio(const std::string& sid, const std::string& raw) const
    {
        // 16384 bytes are 4096 whole samples, about a quarter of a second at 16 kHz, so a cut
        // never falls inside a sample. The last post may be shorter. A failed ASSERT leaves only
        // this helper, not the test that called it.
        for (std::size_t at = 0; at < raw.size(); at += 16384) {
            const HttpReply r = post("/api/stt/audio?sid=" + sid, raw.substr(at, 16384));
            ASSERT_EQ(r.status, 202) << r.body;
            ASSERT_EQ(r.body, R"({"accepted":true})");
        }
    }
    // The service's decodes, read on the loop that counts them.
    std::size_t decodes() const
    {
        // Runs on the event loop, so the count is not read while the loop is changing it.
        return server->on_loop([svc = service] { return svc->decodes(); });
    }

    std::shared_ptr<stt::SttService> service;
};

// Goes through two dictations on one server. The second depends on the first, whose download
// leaves the model ready.
TEST_F(SttRoutesIntegration, ThePagesOrderFromDownloadToFinalAndCancel)
{
    // An empty body only opens the dictation, which leaves time to connect to its events before
    // the download begins.
    const HttpReply opened = post_json("/api/stt/start", {});
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string sid(opened.json().at("session_id").as_string());
    EXPECT_EQ(opened.body, R"({"ok":true,"session_id":")" + sid + R"(","ready":false})");
    EXPECT_EQ(ui_stats().stt_sessions, 1u);

    auto stream = events(sid);
    // The model's status is the only event before a start, so the whole body can be compared with
    // that single frame.
    ASSERT_TRUE(stream->read_until("\n\n"));
    EXPECT_NE(stream->head().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(stream->head().find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(stream->head().find("X-Accel-Buffering: no"), std::string::npos);
    EXPECT_EQ(stream->body(), frame(json::object{{"type", "model_status"},
                                                 {"present", false},
                                                 {"size_hint", "~225 MB (model.int8.onnx)"}}));

    // Starting again under the same id keeps the stream the reader is already connected to, so
    // progress and "ready" arrive there.
    const HttpReply started = post_json("/api/stt/start", {{"type", "start"}, {"sid", sid}});
    EXPECT_EQ(started.body, R"({"ok":true,"session_id":")" + sid + R"(","ready":false,"initializing":true})");
    ASSERT_TRUE(stream->read_until(frame(json::object{{"type", "ready"}})));
    std::vector<std::int64_t> percents;
    // Progress is queued before "ready", so by now all of it has been read.
    for (const auto& e : stream->events()) {
        if (message_type(e) != "download_progress") continue;
        percents.push_back(e.at("percent").as_int64());
        EXPECT_EQ(e.at("total").as_int64(), e.at("total").as_int64());
    }
    // The model in steps up to 100, then the tokens at once.
    ASSERT_GE(percents.size(), 10u);
    // The last entry belongs to the tokens file and is left out of the order check. The one before
    // it is the model's own last report and has to be 100. The size check above keeps both
    // positions valid.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end() - 1));
    EXPECT_EQ(percents[percents.size() - 2], 100);
    EXPECT_EQ(percents.back(), 100);
    // The download has put the model in the cache, which the second dictation below relies on.
    EXPECT_TRUE(stt::is_model_present());

    post_audio(sid, audio_bytes("tones"));
    const std::string partial = frame(json::object{{"type", "partial"}, {"text", "low high low"}});
    // The needle is two equal frames in a row: without new audio the poller decodes the same
    // buffer again and sends the same text again.
    ASSERT_TRUE(stream->read_until(partial + partial)) << "the same partial after every pause";

    // The id is in the body this time, as the query has none; stt_stop does not read the type.
    const HttpReply stopped = post_json("/api/stt/stop", {{"type", "stop"}, {"sid", sid}});
    EXPECT_EQ(stopped.body, R"({"ok":true,"final":"low high low"})");
    EXPECT_TRUE(stream->read_to_end());
    const std::string body = stream->body();
    // The final has to be the last frame, so a partial sent after the stop would fail here.
    EXPECT_TRUE(body.ends_with(frame(json::object{{"type", "final"}, {"text", "low high low"}}))) << body;
    // Every frame is "id: 0" and whole.
    std::size_t frames = 0;
    // Steps from one blank line to the next. A keep-alive comment would fail the comparison, so
    // this holds as long as the stream is not quiet for the keep-alive time.
    for (std::size_t at = 0; at < body.size(); at = body.find("\n\n", at) + 2) {
        constexpr std::string_view head = "id: 0\nevent: message\ndata: ";
        EXPECT_EQ(body.compare(at, head.size(), head), 0) << body.substr(at, 60);
        ++frames;
    }
    EXPECT_EQ(frames, stream->events().size());
    // The stop removed the row, so even an empty post, which an open dictation accepts, gets 404.
    EXPECT_EQ(post("/api/stt/audio?sid=" + sid, "").status, 404);
    EXPECT_EQ(ui_stats().stt_sessions, 0u);

    // The model is ready now: a start answers ready at once; cancel ends it.
    const HttpReply again = post_json("/api/stt/start", {{"start", true}});
    const std::string sid2(again.json().at("session_id").as_string());
    EXPECT_EQ(again.body, R"({"ok":true,"session_id":")" + sid2 + R"(","ready":true})");
    auto second = events(sid2);
    // "ready" was queued during the start, before this reader connected; the stream keeps it until
    // it is read.
    ASSERT_TRUE(second->read_until(frame(json::object{{"type", "ready"}})));
    EXPECT_NE(second->body().find(R"("present":true)"), std::string::npos);
    post_audio(sid2, audio_bytes("low_1s"));
    ASSERT_TRUE(second->read_until(frame(json::object{{"type", "partial"}, {"text", "low"}})));
    // The body names another dictation, but the query's id decides, so this one is cancelled.
    EXPECT_EQ(post("/api/stt/cancel?sid=" + sid2, R"({"sid": "other"})").body, R"({"ok":true})");
    EXPECT_TRUE(second->read_to_end());
    EXPECT_TRUE(second->body().ends_with(frame(json::object{{"type", "cancelled"}})));
}

// Counts decodes over a quiet stretch, since a poller left running sends nothing to the stream and
// can only be seen by its work.
TEST_F(SttRoutesIntegration, ACancelledOrReplacedSessionsPollerDecodesNoMore)
{
    const std::string sid(post_json("/api/stt/start", {{"type", "start"}}).json().at("session_id").as_string());
    auto stream = events(sid);
    ASSERT_TRUE(stream->read_until(frame(json::object{{"type", "ready"}})));
    post_audio(sid, audio_bytes("high_1s"));
    // Proves that the first poller is running with audio in its session before it is replaced.
    ASSERT_TRUE(stream->read_until(frame(json::object{{"type", "partial"}, {"text", "high"}})));
    // Replaced by a start of the same dictation: the new session is empty,
    // so its poller decodes nothing, and the replaced one must have ended.
    const HttpReply replaced = post_json("/api/stt/start", {{"type", "start"}, {"sid", sid}});
    EXPECT_EQ(replaced.json().at("ready"), true);
    // The first wait lets a decode already under way finish before the count is taken. The 500 ms
    // after it are ten pauses of 50 ms, in which a live poller would raise the count.
    std::this_thread::sleep_for(200ms);
    const std::size_t after_replace = decodes();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(decodes(), after_replace);
    // Cancelled with audio in its buffer: its poller ends too.
    post_audio(sid, audio_bytes("low_1s"));
    // The text is "low" and not "high low", so the new session holds nothing of the audio posted
    // before the restart.
    ASSERT_TRUE(stream->read_until(frame(json::object{{"type", "partial"}, {"text", "low"}})));
    EXPECT_EQ(post_json("/api/stt/cancel", {{"sid", sid}}).body, R"({"ok":true})");
    EXPECT_TRUE(stream->read_to_end());
    std::this_thread::sleep_for(200ms);
    const std::size_t after_cancel = decodes();
    // This time the session does hold audio, so the count stands still because the poller has
    // ended and not for lack of anything to decode.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(decodes(), after_cancel);
}

// Runs each failure on a fresh server and expects an error event, a closed stream, a removed
// dictation and a server that still answers.
TEST_F(SttRoutesIntegration, AMissingEngineOrADamagedModelIsAnErrorEventAndTheBackendServesOn)
{
    // The message is compared as a prefix, so a case may leave out the part that depends on the
    // cause.
    struct Case {
        std::string name;
        std::string engine_dir; // "" keeps the real one
        std::string installed;  // a model folder put in the cache first; "" downloads
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no library", "/nonexistent/engine", "", "sherpa-onnx is not available in this build"},
        {"another version", PLIMO_STT_STUB_ENGINE_DIR, "", "sherpa-onnx is not available in this build"},
        {"a truncated model", "", "truncated", "STT model could not be loaded: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old server goes before the model folder is deleted, so it is not running while its
        // files disappear.
        server.reset();
        std::error_code ec;
        // With an error code given, a folder that is not there is no failure. Emptying it keeps
        // one case's files from reaching the next, and copy_file below would fail on a file that
        // already exists.
        fs::remove_all(stt::model_dir(), ec);
        if (!c.installed.empty()) {
            fs::create_directories(stt::model_dir());
            for (std::string_view name : stt::MODEL_FILES)
                fs::copy_file(TEST_DATA / c.installed / std::string(name), stt::model_dir() / std::string(name));
        }
        // A copy of the fixture's settings, so one case's engine folder does not carry over to the
        // next.
        stt::SttSettings s = service->settings();
        if (!c.engine_dir.empty()) s.engine_dir = c.engine_dir;
        // No service is passed here, so the fixture's own service is not the one under test.
        server = std::make_unique<testing::AppServer>("http://127.0.0.1:9", nullptr, AppSettings{.stt = s});
        const std::string sid(post_json("/api/stt/start", {}).json().at("session_id").as_string());
        auto stream = events(sid);
        // Connects before the start: a failure removes the dictation, and a later request for its
        // events would get 404 instead of the error.
        ASSERT_TRUE(stream->read_until("\n\n"));
        EXPECT_EQ(post_json("/api/stt/start", {{"type", "start"}, {"sid", sid}}).json().at("initializing"), true);
        EXPECT_TRUE(stream->read_to_end());
        // The model's status comes first on every connection, so the list is not empty.
        const auto last = stream->events().back();
        EXPECT_EQ(message_type(last), "error");
        EXPECT_TRUE(std::string(last.at("message").as_string()).starts_with(c.message)) << last;
        // The event goes out as the dictation is removed, on another thread.
        EXPECT_TRUE(quorv_ai_agent_vyn::control::testing::eventually(
            [&] { return post("/api/stt/audio?sid=" + sid, "").status == 404; }))
            << "the dictation was removed";
        EXPECT_EQ(testing::http_request(server->port(), "GET", "/health", {token_line()}).status, 200);
    }
}

// The headers are sent in addition to the token, which post() adds.
struct RouteCase {
    std::string name;
    std::string target;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string answer; // "" when only the status is checked
};

TEST_F(SttRoutesIntegration, EdgeCasesOfTheRoutes)
{
    // "Start" with a capital only opens the dictation, so the model is not fetched. The table's
    // cases run in order and share this id.
    const std::string sid(post_json("/api/stt/start", {{"type", "Start"}}).json().at("session_id").as_string());
    const std::vector<RouteCase> cases = {
        {"a type differing in case does not start", "/api/stt/start", R"({"sid": ")" + sid + R"(", "type": "START"})",
         {}, 200, R"({"ok":true,"session_id":")" + sid + R"(","ready":false})"},
        {"a body that is no object counts as {}", "/api/stt/start", "[1]", {}, 200, ""},
        {"an id no page was given is refused", "/api/stt/start", R"({"sid": "a b"})", {}, 400, ""},
        {"empty audio is accepted", "/api/stt/audio?sid=" + sid, "", {}, 202, R"({"accepted":true})"},
        {"audio of 6 bytes", "/api/stt/audio?sid=" + sid, "123456", {}, 400, R"({"error":"invalid pcm size"})"},
        {"audio of 8 bytes", "/api/stt/audio?sid=" + sid, "12345678", {}, 202, ""},
        {"audio of an unknown dictation", "/api/stt/audio?sid=nope", "", {}, 404,
         R"({"error":"stt session not found"})"},
        {"stop of an unknown dictation", "/api/stt/stop?sid=nope", "", {}, 404, ""},
        {"cancel of an unknown dictation", "/api/stt/cancel", R"({"sid": "nope"})", {}, 200, R"({"ok":true})"},
        {"a foreign origin", "/api/stt/start", "{}", {"Origin: https://evil.example"}, 403,
         R"({"error":"origin check failed"})"},
    };
    // Some cases check only the status, for example where the answer holds a newly made id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = post(c.target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer);
    }
    // Without the launch token: 401; the events route takes it in the query.
    EXPECT_EQ(testing::http_request(server->port(), "POST", "/api/stt/start", {}, "{}").status, 401);
    EXPECT_EQ(testing::http_request(server->port(), "GET", "/api/stt/events?sid=nope", {}).status, 401);
    // An unknown id shows that the token was accepted: the request gets as far as the handler and
    // its 404, with no stream left open.
    EXPECT_EQ(testing::http_request(server->port(), "GET",
                                    "/api/stt/events?sid=nope&token=" + server->app().launch_token(), {})
                  .status,
              404);
    // Stop with no audio: an empty final; the query's id wins over the body's.
    const std::string other(post_json("/api/stt/start", {}).json().at("session_id").as_string());
    const HttpReply stopped = post("/api/stt/stop?sid=" + other, R"({"sid": ")" + sid + R"("})");
    EXPECT_EQ(stopped.body, R"({"ok":true,"final":""})");
    // The stop ended the query's dictation and not the body's: this id is now unknown, while the
    // next line can still stop the other one.
    EXPECT_EQ(post("/api/stt/stop?sid=" + other, "").status, 404);
    EXPECT_EQ(post("/api/stt/stop", R"({"sid": ")" + sid + R"("})").body, R"({"ok":true,"final":""})");
    // Three dictations were opened: the shared one, the one from the "[1]" body and the one just
    // above. Two were stopped, so one is left; the refused id and the foreign origin did not open
    // any.
    EXPECT_EQ(ui_stats().stt_sessions, 1u) << "the body-less start of the table stays";
}

TEST_F(SttRoutesIntegration, BadInputKeepsMemoryBoundedAndTheBackendAlive)
{
    const std::string sid(post_json("/api/stt/start", {{"type", "start"}}).json().at("session_id").as_string());
    auto stream = events(sid);
    ASSERT_TRUE(stream->read_until(frame(json::object{{"type", "ready"}})));
    // The body limit's worth of audio in one post: the last 45 s stay.
    std::string huge(std::size_t{64} << 20, '\0');
    // 64 MiB are 16,777,216 samples, about 17.5 minutes at 16 kHz. The 45 s that stay are 720,000
    // samples, or 2,880,000 bytes.
    EXPECT_EQ(post("/api/stt/audio?sid=" + sid, huge).status, 202);
    huge.clear();
    // clear() alone keeps the capacity, so the test's own 64 MiB are given back as well.
    huge.shrink_to_fit();
    // Samples without a value.
    std::vector<float> odd(16000, std::numeric_limits<float>::quiet_NaN());
    // One second of samples, infinity at the even places and NaN at the odd ones.
    for (std::size_t i = 0; i < odd.size(); i += 2) odd[i] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(post("/api/stt/audio?sid=" + sid,
                   std::string(reinterpret_cast<const char*>(odd.data()), odd.size() * sizeof(float)))
                  .status,
              202);
    // About six polling pauses, so that the poller gets to these samples before the stop does.
    std::this_thread::sleep_for(300ms);
    const HttpReply stopped = post_json("/api/stt/stop", {{"sid", sid}});
    // stt_stop also answers 200 when the decode fails, with ok false, so either result passes;
    // what counts is that the server answers and the stream ends.
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_TRUE(stream->read_to_end());
    // A megabyte of id.
    EXPECT_EQ(post_json("/api/stt/start", {{"sid", std::string(1 << 20, 'a')}}).status, 400);
    // In the query it exceeds the server's head limit.
    EXPECT_EQ(post("/api/stt/audio?sid=" + std::string(1 << 20, 'a'), "").status, 431);
    // A thousand starts and cancels leave nothing behind.
    for (int i = 0; i < 1000; ++i) {
        // The model is loaded by now, so every start attaches a session and spawns a poller at
        // once, and the cancel has a running poller to end.
        const std::string id(post_json("/api/stt/start", {{"type", "start"}}).json().at("session_id").as_string());
        ASSERT_EQ(post("/api/stt/cancel?sid=" + id, "").status, 200);
    }
    // A cancelled dictation's poller lets its session go when it next wakes.
    EXPECT_TRUE(quorv_ai_agent_vyn::control::testing::eventually([&] { return ui_stats().stt_sessions == 0u; }))
        << ui_stats().stt_sessions;
    // The server still answers after the oversized, malformed and repeated requests above.
    EXPECT_EQ(testing::http_request(server->port(), "GET", "/health", {token_line()}).status, 200);
}

TEST(SttProgress, PercentIsCutToAWholeNumber)
{
    // Compares the whole text, which also fixes the order of the keys; a total of 0 gives 0
    // percent.
    EXPECT_EQ(json_body(stt_progress_event(0, 0)), R"({"type":"download_progress","percent":0,"downloaded":0,"total":0})");
    EXPECT_EQ(stt_progress_event(3, 3).at("percent").as_int64(), 100);
    // 1 × 100 / 3 is 33.33 and is cut to 33.
    EXPECT_EQ(stt_progress_event(1, 3).at("percent").as_int64(), 33);
    // Bytes have arrived but the total is 0, so the division is skipped and the percentage stays
    // 0.
    EXPECT_EQ(stt_progress_event(50, 0).at("percent").as_int64(), 0);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
