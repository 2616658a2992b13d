#include "quorv_ai_agent_vyn/web/ui/ui_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/web/http/health.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::UiEvent;
using testing::UiTab;

// Polls `pred` about every 5 ms until it holds or `limit` has passed. The limit is real time, so
// moving the fixture's clock does not shorten it. `pred` can run many times, and some callers move
// that clock inside it.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more try after the deadline, so a condition that came true during the last sleep still
    // counts.
    return pred();
}

// ---- pieces without a server ----------------------------------------------------------

TEST(UiRoutes, CookieReaderTakesTheNamedCookieOfAnyCookieField)
{
    // `want` keeps two outcomes apart: nullopt when no cookie has the name, and "" when the cookie
    // is there with an empty value.
    struct Case {
        std::vector<Header> headers;
        std::optional<std::string> want;
    };
    // The field name matches in any letter case, blanks and quotes around the value are dropped,
    // and a later Cookie field is searched when the first lacks the name. The fourth row shows
    // that the whole name must match, since a longer name that contains it gives nothing. A bare
    // name without "=" is no cookie either.
    const std::vector<Case> cases = {
        {{{"Cookie", "vyn_ui_session=abc"}}, "abc"},
        {{{"cookie", "a=1; vyn_ui_session= s-2 ; b=3"}}, "s-2"},
        {{{"Cookie", "a=1"}, {"COOKIE", "vyn_ui_session=\"q\""}}, "q"},
        {{{"Cookie", "xvyn_ui_session=1; vyn_ui_sessionx=2"}}, std::nullopt},
        {{{"Cookie", "vyn_ui_session"}}, std::nullopt},
        {{{"Cookie", "vyn_ui_session="}}, ""},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        Request r;
        r.headers = c.headers;
        EXPECT_EQ(r.cookie(UI_COOKIE_NAME), c.want) << (c.headers.empty() ? "" : c.headers.back().second);
    }
}

TEST(UiRoutes, TransportPhrasesAnswer503WithoutACookieAndRefusals403)
{
    // One sample for each phrase, some in capitals and some with text around the phrase, so both
    // the lower-casing and the search inside a longer message are exercised.
    const std::vector<std::string> transport = {
        "Backend Unreachable",         "CONNECT TIMED OUT", "read timed out", "sockettimeout",
        "upstream connect error: x",   "503 unavailable",   "Connection refused",
        "upstream connection termination", "connection reset by peer", "no healthy upstream",
        "delayed connect error: 111",  "DNS server returned general failure", "hostname lookup failed: x",
    };
    // Ties the table to the number of phrases the header promises, so a row dropped by mistake is
    // noticed.
    ASSERT_EQ(transport.size(), 13U);
    for (const auto& text : transport) {
        EXPECT_TRUE(is_auth_transport_error(text)) << text;
        const Response r = ui_auth_failure_response(text);
        EXPECT_EQ(r.status, 503) << text;
        // Compared as text, which fixes the key order too. The message is the same for all
        // thirteen inputs: the transport detail is not passed on to the page.
        EXPECT_EQ(r.body, R"({"error":"backend_unavailable","type":"backend_unavailable",)"
                          R"("message":"backend unavailable","recoverable":true})");
        // A tab refused for a transport failure must not leave with a session cookie.
        for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Set-Cookie");
    }
    // This text holds the words "backend" and "connected" but none of the phrases, so it shows
    // that single words do not turn a refusal into a 503.
    const std::string refusal = "auth_mismatch: another backend session is already connected in this process";
    EXPECT_FALSE(is_auth_transport_error(refusal));
    const Response r = ui_auth_failure_response(refusal);
    EXPECT_EQ(r.status, 403);
    // Parsed before the comparison, so unlike the 503 body the order of the keys is not fixed
    // here. The refusal text itself is passed on, in both error and message.
    EXPECT_EQ(common::loads(r.body), (json::object{{"error", refusal}, {"type", "auth_error"}, {"message", refusal}}));
}

TEST(UiRoutes, CommandAnswerCopiesTheSendRecordsKeysInItsOwnOrder)
{
    // With no result from the dispatcher the answer falls back to a plain success.
    EXPECT_EQ(json_body(command_answer(std::nullopt)), R"({"ok":true})");
    // The keys are shuffled on purpose, and "extra" and "type" are outside the copied set. "ok" is
    // false to show that the record replaces the default true, and "error" is empty to show that a
    // key is copied because it is present, whatever its value.
    const json::object record{{"phase", "committed"}, {"extra", 1},          {"text", "hi"},
                              {"msg_id", "m-1"},      {"ok", false},        {"attachments", json::array{1}},
                              {"queued", false},      {"accepted", true},   {"committed", true},
                              {"task_id", "t"},       {"error", ""},        {"type", "send_ack"}};
    // The comparison is on text because the order of the keys is what is being checked; comparing
    // parsed objects would let a wrong order through.
    EXPECT_EQ(json_body(command_answer(record)),
              R"({"ok":false,"accepted":true,"committed":true,"queued":false,"msg_id":"m-1","task_id":"t",)"
              R"("text":"hi","attachments":[1],"error":"","phase":"committed"})");
}

TEST(UiRoutes, UsableSessionIdsAreCookieSafeAndBounded)
{
    for (std::string_view ok : {"a", "0c1f-2b_3.4~", "4e3c2a1b-0000-4000-8000-000000000000"})
        EXPECT_TRUE(usable_session_id(ok)) << ok;
    // Besides the empty id, each entry holds a character outside the permitted set: a blank, a
    // separator, a line break that could start a new header, a quote or a non-ASCII letter.
    for (std::string_view bad : {"", "a b", "a;b", "a\r\nSet-Cookie: x", "\"q\"", "a,b", "ü"})
        EXPECT_FALSE(usable_session_id(bad)) << bad;
    // Both sides of the bound: 128 characters pass and 129 do not.
    EXPECT_TRUE(usable_session_id(std::string(UI_SESSION_ID_MAX_CHARS, 'a')));
    EXPECT_FALSE(usable_session_id(std::string(UI_SESSION_ID_MAX_CHARS + 1, 'a')));
}

// ---- a real application on loopback ---------------------------------------------------

// The backend's application with a UI hub on a slowed clock (keep-alives
// and idle collections happen when the test moves the clock), a fresh state
// folder and registry, and a router address of its choosing.
class UiRoutesIntegration : public ::testing::Test {
protected:
    // Runs before start(), so the application finds both paths already set. Each test has its own
    // temporary folder, which keeps one test's sign-in file and workspaces out of the next.
    void SetUp() override
    {
        ::setenv("PLIMO_DATA_DIR", (tmp_.path() / "state").c_str(), 1);
        ::setenv("PLIMO_WORKSPACE_REGISTRY", (tmp_.path() / "workspaces.json").c_str(), 1);
        // The registry is shared by the whole process, so rows left by an earlier test have to go
        // before this one begins.
        control::reset_registry();
    }
    void TearDown() override
    {
        // The server goes first, so nothing is still running on its loop when the registry is
        // reset and the variable is removed.
        server_.reset();
        control::reset_registry();
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
    }

    // Kept apart from SetUp so a test can write state files, register workspaces, change the
    // issuer or begin capturing logs before the application reads them. The default address is the
    // one the auth_required payloads are compared with; tests that need a router pass their own.
    void start(const std::string& router_url = "http://127.0.0.1:9")
    {
        // The test keeps its own pointer to the UI hub it hands to the application, which lets the
        // helpers below look at sessions and queue messages without going through a route.
        ui_hub_ = std::make_shared<UiHub>(clock_);
        server_ = std::make_unique<testing::AppServer>(
            router_url, nullptr, AppSettings{.ui_hub = ui_hub_, .session_factory = session_builds_->factory()});
    }
    // Each call makes a separate tab with its own ids, already holding the launch token that the
    // routes demand. It needs start() first, because server_ is null until then.
    UiTab tab() const { return UiTab(server_->port(), server_->app().launch_token()); }
    std::string token_header() const { return server_->token_header(); }

    // Null when the hub has no such session, which collected() relies on. Holding the pointer
    // gives no right to read the session from the test thread: its fields are still read through
    // on_loop.
    std::shared_ptr<SseClient> session(const std::string& id)
    {
        return server_->on_loop([&] { return ui_hub_->get(id); });
    }
    std::size_t session_count()
    {
        return server_->on_loop([&]() { return ui_hub_->sessions_snapshot(); }).size();
    }
    std::size_t gc_tasks() { return server_->on_loop([&] { return ui_hub_->gc_tasks(); }); }
    // Queues `msg` on the session of `id` (made when missing); its number.
    std::int64_t queue(const std::string& id, json::object msg)
    {
        return server_->on_loop([&]() -> asio::awaitable<std::int64_t> {
            auto s = co_await ui_hub_->create_session(id);
            co_await s->send_json(std::move(msg));
            // The number is read from the newest ring entry, so it belongs to `msg` only when
            // messages of its type are ringed. After a direct answer such as tool_full it is the
            // number of the last ringed message, or 0 when the ring is empty.
            co_return s->stats().ring > 0 ? s->ring_items_after(0).back().seq : 0;
        });
    }
    // Draws numbers from the hub's sequence until one reaches `seq`, and returns that one; the
    // next message queued gets the number after it. If the sequence is already past `seq`, a
    // single number is drawn and returned. The loop runs in one on_loop call, so no other message
    // takes a number in between.
    std::int64_t burn_to(std::int64_t seq)
    {
        return server_->on_loop([&] {
            std::int64_t n = 0;
            while ((n = ui_hub_->next_seq()) < seq) {
            }
            return n;
        });
    }
    // Moves the clock past the idle collection until the session is gone
    // (its collection may not be waiting yet when the clock first moves).
    bool collected(const std::string& id)
    {
        // Each poll moves the clock by a whole idle period, so the clock can end many periods
        // further on. Anything that depends on exact clock time has to be checked before this is
        // called.
        return eventually([&] {
            clock_.advance(UI_SESSION_IDLE_TTL_SECONDS);
            return !session(id);
        });
    }
    // Waits until a stream is waiting on the clock, then moves it by `step`.
    void advance_when_waiting(std::chrono::seconds step)
    {
        // Moving the clock before the stream has begun its wait would be lost: the wait would
        // start after the jump and still have its full length to run. The check counts any sleeper
        // on the clock, so it suits tests where the stream is the one waiting.
        ASSERT_TRUE(eventually([&] { return clock_.sleeping() > 0; }));
        clock_.advance(step);
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // server goes before the session builds, the UI hub, the clock that hub was given and the
    // folder the server writes to.
    process_test::TempDir tmp_;
    // At a thousandth of real speed a 15 second keep-alive wait would take about 15000 real
    // seconds, so within a test it ends when advance() is called.
    common::ScaledClock clock_{1e-3};
    std::shared_ptr<UiHub> ui_hub_;
    // How the app's hub builds its sessions; it outlives the server's loop.
    std::shared_ptr<control::testing::SessionBuilds> session_builds_ =
        std::make_shared<control::testing::SessionBuilds>();
    std::unique_ptr<testing::AppServer> server_;
};

// -- session ---------------------------------------------------------------------------

TEST_F(UiRoutesIntegration, SessionMakesATabAndSetsItsCookie)
{
    start();
    UiTab t = tab();
    const HttpReply r = t.open_session();
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object body = r.json();
    EXPECT_EQ(body.at("ok"), true);
    // 36 characters is the length of a UUID in text form, which is what the backend makes when the
    // page asks for no id.
    EXPECT_EQ(t.session_id().size(), 36U);
    EXPECT_EQ(t.client_id().size(), 36U);
    EXPECT_NE(t.session_id(), t.client_id());
    // The whole header is fixed, since the browser's handling of the tab's session depends on each
    // attribute: HttpOnly hides it from page scripts, and Max-Age=86400 keeps it for one day.
    EXPECT_EQ(r.header("set-cookie"), "vyn_ui_session=" + t.session_id() + "; HttpOnly; Max-Age=86400; Path=/; SameSite=lax");
    // Nobody signed in: the tab is bound in local mode.
    auto s = session(t.session_id());
    ASSERT_TRUE(s);
    EXPECT_TRUE(server_->on_loop([&] { return s->ui_client() && s->ui_client()->authenticated; }));
    EXPECT_EQ(server_->on_loop([&] { return s->ui_client()->client_id; }), t.client_id());

    // The cookie alone names the session for the stream.
    t.open_stream(0, std::nullopt, std::string(""));
    t.close_stream();
    // Sent without the UiTab helper, which would add the launch token; without that token the
    // route answers 401 even for a good body.
    const HttpReply no_token = testing::http_request(server_->port(), "POST", "/api/ui/session", {}, "{}");
    EXPECT_EQ(no_token.status, 401);
}

// What the hub hands to every tab is written once: the tabs' sessions hold
// the same text, each under its own number.
TEST_F(UiRoutesIntegration, ABroadcastIsWrittenOnceForAllTabs)
{
    start();
    UiTab a = tab();
    UiTab b = tab();
    ASSERT_EQ(a.open_session().status, 200);
    ASSERT_EQ(b.open_session().status, 200);
    auto sa = session(a.session_id());
    auto sb = session(b.session_id());
    ASSERT_TRUE(sa && sb);
    const auto hub = server_->hub();
    server_->on_loop([&]() { return hub->broadcast(json::object{{"type", "notice"}, {"text", "to all"}}); });
    // The last ring entry is the broadcast because nothing else is sent to these tabs between the
    // broadcast and this read.
    auto newest = [&](const std::shared_ptr<SseClient>& s) {
        return server_->on_loop([&] { return s->ring_items_after(0).back(); });
    };
    const RingItem ia = newest(sa);
    const RingItem ib = newest(sb);
    // Compares the pointers and not the text: equal text in two buffers would mean that the
    // message was written twice.
    EXPECT_EQ(ia.msg.get(), ib.msg.get());
    // The number is kept beside the shared text, in the ring item, which is what lets one text
    // serve tabs with different numbers.
    EXPECT_NE(ia.seq, ib.seq);
    const json::value v = common::loads(*ia.msg);
    EXPECT_EQ(v.at("text"), "to all");
    // The broadcast object had no such key, so it was added on the way, before the single writing.
    EXPECT_TRUE(v.as_object().contains("ui_generation"));
}

TEST_F(UiRoutesIntegration, SessionRefusesBadBodiesAndForeignOriginsAndMakesNothing)
{
    start();
    UiTab t = tab();
    // Covers valid JSON that is not an object, an empty body, a cut-off one, text after the
    // closing brace and a byte that is not valid UTF-8. All of them get the same answer.
    for (std::string body : std::vector<std::string>{"[]", "\"x\"", "", "{", "null", "{\"a\":1}x", "{\"s\":\"\xff\"}"}) {
        const HttpReply r = t.post("/api/ui/session", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"invalid json"})") << body;
    }
    // A refused body must be turned away before a session is made, or bad requests would leave
    // sessions behind.
    EXPECT_EQ(session_count(), 0U);

    // Refused from the head: a body announced but never sent is not waited for.
    const int fd = testing::connect_loopback(server_->port());
    // Announces 100000 bytes and sends none. A server that read the body before checking the
    // origin would keep waiting for it, and the answer looked for below would not come.
    testing::send_all(fd, "POST /api/ui/session HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_header() +
                              "\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n"
                              "Content-Length: 100000\r\n\r\n");
    std::string raw;
    std::array<char, 4096> buf;
    // The answer may arrive in pieces, so reading goes on until its text is found. It stops when
    // the peer closes or a read fails, and after 100 reads at the latest.
    for (int i = 0; i < 100 && raw.find("origin check failed") == std::string::npos; ++i) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        raw.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 403")) << raw;
    EXPECT_NE(raw.find(R"({"error":"origin check failed"})"), std::string::npos);
    EXPECT_EQ(session_count(), 0U);
}

TEST_F(UiRoutesIntegration, SessionIdsAdoptedTrimmedOrRefusedWhenAnotherTabOwnsThem)
{
    start();
    UiTab first = tab();
    ASSERT_EQ(first.open_session().status, 200);

    // Another tab's session is not handed over, nor its client id.
    UiTab second = tab();
    // Knowing another tab's ids is not enough to take them over. The request still succeeds, but
    // with fresh ids in place of the ones asked for.
    ASSERT_EQ(second.open_session({{"session_id", first.session_id()}, {"client_id", first.client_id()}}).status, 200);
    EXPECT_NE(second.session_id(), first.session_id());
    EXPECT_NE(second.client_id(), first.client_id());

    struct Case {
        json::value wanted;
        std::string want_id;  // "" : a fresh UUID
    };
    // The first id is used once its blanks are trimmed. The second has characters that a cookie
    // cannot carry, and the third is 200 characters long against a limit of 128. The numbers and
    // booleans here count as empty, so they too lead to a new UUID and not to a session called "0"
    // or "false".
    const std::vector<Case> cases = {
        {json::value("  s-trim-1 "), "s-trim-1"},
        {json::value("a;b\r\nSet-Cookie: x=1"), ""},
        {json::value(std::string(200, 'a')), ""},
        {json::value(0), ""},
        {json::value(false), ""},
    };
    for (const auto& c : cases) {
        UiTab t = tab();
        const HttpReply r = t.open_session({{"session_id", c.wanted}});
        ASSERT_EQ(r.status, 200) << r.body;
        if (c.want_id.empty()) {
            EXPECT_EQ(t.session_id().size(), 36U) << common::dumps(c.wanted);
        } else {
            EXPECT_EQ(t.session_id(), c.want_id);
        }
        // 16 is the length of "vyn_ui_session=" (15) plus the ";" after the id. For "s-trim-1"
        // that takes the first 24 characters, so an id with anything added to it would fail the
        // comparison.
        EXPECT_EQ(r.header("set-cookie").substr(0, 16 + t.session_id().size()),
                  "vyn_ui_session=" + t.session_id() + ";");
    }

    // A session the stream made for an unknown id (no tab yet) is adopted,
    // with what waits in it; a numeric client id is read as its text.
    queue("free-1", json::object{{"type", "note"}});
    UiTab adopter = tab();
    ASSERT_EQ(adopter.open_session({{"session_id", "free-1"}, {"client_id", 12345}}).status, 200);
    EXPECT_EQ(adopter.session_id(), "free-1");
    EXPECT_EQ(adopter.client_id(), "12345");
    adopter.open_stream();
    auto e = adopter.next_event();
    ASSERT_TRUE(e);
    // The message queued before the tab existed comes first, ahead of the snapshot a new tab is
    // sent.
    EXPECT_EQ(e->type(), "note");
}

// -- stream ----------------------------------------------------------------------------

TEST_F(UiRoutesIntegration, StreamWithoutAnIdIs404AndAnUnknownIdStartsWithAuthRequired)
{
    start();
    // The second target names an id made of two encoded blanks, which is empty once trimmed and so
    // counts as no id at all.
    for (std::string target : {"/api/ui/events", "/api/ui/events?sid=%20%20"}) {
        const HttpReply r = testing::http_request(server_->port(), "GET", target, {token_header()});
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, R"({"error":"session not found"})");
    }
    // %3B decodes to ";", so the id is "a;b". An unusable id must not create a session, unlike the
    // well-formed unknown id further down.
    const HttpReply bad = testing::http_request(server_->port(), "GET", "/api/ui/events?sid=a%3Bb", {token_header()});
    EXPECT_EQ(bad.status, 404);
    EXPECT_EQ(session_count(), 0U);

    UiTab t = tab();
    t.open_stream(0, std::nullopt, std::string("never-seen"));
    auto e = t.next_event();
    ASSERT_TRUE(e);
    // Real messages have a positive number; a negative id is how this client reports a comment
    // line such as a keep-alive.
    EXPECT_GT(e->id, 0);
    EXPECT_EQ(e->msg, (json::object{{"type", "auth_required"}, {"default_router_url", "http://127.0.0.1:9"}}));
    EXPECT_NE(t.stream().head().find("text/event-stream"), std::string::npos);
    EXPECT_NE(t.stream().head().find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_TRUE(session("never-seen"));
}

// With the ring holding B+1 .. B+10 and one direct answer B+11 queued (never
// ringed): what each reconnect cursor writes.
TEST_F(UiRoutesIntegration, StreamReplaysWhatTheRingCoversAndRepairsTheRest)
{
    start();
    struct Case {
        std::int64_t cursor;           // relative to B
        std::optional<std::string> last_event_id;
        std::vector<std::int64_t> ids;  // relative to B
        bool repair;
    };
    // For cursor 5 the ring replays B+6 to B+10, and B+11 follows from the queue. Cursors 0 and -1
    // mean that nothing was seen, so the queue is written from its start without a repair. Cursor
    // 11 is a number the ring does not hold, because B+11 was a direct answer, so the position
    // cannot be trusted and the stream is repaired. A Last-Event-ID of "0" or "abc" gives way to
    // the query's since.
    const std::vector<Case> cases = {
        {0, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
        {0, "0", {6, 7, 8, 9, 10, 11}, false},  // the cursor comes from since=B+5
        {0, "abc", {6, 7, 8, 9, 10, 11}, false},
        {-1, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
        {5, std::nullopt, {6, 7, 8, 9, 10, 11}, false},
        {10, std::nullopt, {11}, false},
        {11, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string sid = "ring-" + std::to_string(n++);
        // `base` is the last number drawn. If next_seq() gave 7, numbers up to 47 are used up,
        // base is 47 and the first item below gets 48, which is B+1.
        const std::int64_t base = burn_to(server_->on_loop([&] { return ui_hub_->next_seq(); }) + 40);
        for (int i = 0; i < 10; ++i) queue(sid, json::object{{"type", "item"}, {"i", i}});
        queue(sid, json::object{{"type", "tool_full"}});
        // The counters are totals for the whole process, so each case looks at the difference
        // between two readings.
        const UiStats before = server_->on_loop([] { return ui_stats(); });
        UiTab t = tab();
        std::int64_t since = c.cursor == -1 ? -1 : c.cursor == 0 ? 0 : base + c.cursor;
        if (c.last_event_id) since = base + 5;
        std::optional<std::string> header = c.last_event_id;
        // A real cursor travels in the Last-Event-ID header with since at 0, as a reconnecting
        // browser would send it. The rows with their own header text keep that text and put B+5 in
        // since.
        if (c.cursor != 0 && c.cursor != -1) {
            header = std::to_string(base + c.cursor);
            since = 0;
        }
        t.open_stream(since, header, sid);
        std::vector<std::int64_t> got;
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            auto e = t.next_event();
            ASSERT_TRUE(e) << "case " << n;
            got.push_back(e->id - base);
        }
        EXPECT_EQ(got, c.ids) << "case " << n;
        // Nothing else comes before a marker queued now.
        queue(sid, json::object{{"type", "marker"}});
        // Had the stream written more than the expected ids, the extra message would arrive here
        // in place of the marker.
        auto marker = t.next_event();
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->type(), "marker") << "case " << n;
        const UiStats after = server_->on_loop([] { return ui_stats(); });
        EXPECT_EQ(after.sse_repairs - before.sse_repairs, c.repair ? 1U : 0U) << "case " << n;
        EXPECT_EQ(after.sse_connections - before.sse_connections, 1U);
        // The counter covers what came from the ring, which is B+6 to B+10, and leaves out B+11
        // from the queue.
        if (c.cursor == 5) EXPECT_EQ(after.sse_replays - before.sse_replays, 5U);
    }
}

TEST_F(UiRoutesIntegration, AStreamAfterAnOverflowRepairsEvenWhenTheRingCoversItsCursor)
{
    start();
    const std::string sid = "overflowed";
    std::int64_t first = 0;
    // No stream is reading, so the messages pile up in the session's queue; the send_ack after the
    // loop is one more on top, and the assertion below confirms that the session has overflowed.
    for (int i = 0; i < 200; ++i) {
        const std::int64_t seq = queue(sid, json::object{{"type", "item"}, {"i", i}});
        if (i == 0) first = seq;
    }
    queue(sid, json::object{{"type", "send_ack"}});
    auto s = session(sid);
    ASSERT_TRUE(server_->on_loop([&] { return s->overflowed(); }));
    const UiStats before = server_->on_loop([] { return ui_stats(); });
    UiTab t = tab();
    // Without the overflow this cursor would be answered from the ring, starting at the message
    // after first + 5. The overflow has to win, because messages may have been dropped that the
    // ring alone cannot show.
    t.open_stream(first + 5, std::nullopt, sid);
    auto e = t.next_event();
    ASSERT_TRUE(e);
    // The queue from its start, not the replay after the cursor.
    EXPECT_EQ(e->id, first);
    const UiStats after = server_->on_loop([] { return ui_stats(); });
    EXPECT_EQ(after.sse_repairs - before.sse_repairs, 1U);
    EXPECT_EQ(after.sse_replays - before.sse_replays, 0U);
}

TEST_F(UiRoutesIntegration, AClientGoneDuringTheCatchUpLeavesTheSessionDisconnectedAndCollected)
{
    start();
    UiTab t = tab();
    ASSERT_EQ(t.open_session().status, 200);
    const std::string sid = t.session_id();
    // One message far larger than the socket buffers: its replay is still
    // being written when the client goes.
    const std::int64_t big = queue(sid, json::object{{"type", "big"}, {"text", std::string(24 << 20, 'x')}});
    // The cursor sits just before the big message, so the catch-up begins with it.
    t.open_stream(big - 1, std::nullopt, std::nullopt, 4096);
    auto s = session(sid);
    // The client leaves only after the session counts as connected and some bytes have arrived.
    // Closing earlier could end the request before the catch-up had started, and the test would
    // pass without reaching the case it is about.
    ASSERT_TRUE(eventually([&] { return server_->on_loop([&] { return s->connected(); }); }));
    char some[1024];
    ASSERT_GT(::recv(t.stream().fd(), some, sizeof some, 0), 0);
    t.close_stream();
    ASSERT_TRUE(eventually([&] { return !server_->on_loop([&] { return s->connected(); }); }));
    // The end of the stream starts one idle collection even though the catch-up never finished;
    // without it the session would stay in the hub for good.
    EXPECT_EQ(gc_tasks(), 1U);
    ASSERT_TRUE(collected(sid));
    // The tab left the workspace hub with its session.
    EXPECT_FALSE(server_->on_loop([&] { return server_->hub()->client_by_id(t.client_id()); }));
}

TEST_F(UiRoutesIntegration, AQuietStreamSendsOneKeepAliveAnd30SecondsAfterItEndsTheTabIsCollected)
{
    start();
    UiTab t = tab();
    ASSERT_EQ(t.open_session().status, 200);
    t.open_stream();
    // The first connect of a local-mode tab: its snapshot (auth_ok, ready,
    // ..., workspaces) and then nothing.
    ASSERT_TRUE(t.wait_for("auth_ok"));
    ASSERT_TRUE(t.wait_for("workspaces"));
    advance_when_waiting(15s);
    auto keepalive = t.wait_until([](const UiEvent& e) { return e.id < 0; }, 50);
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->text, "keepalive");
    // If a second keep-alive had been written it would reach the client before this marker, so the
    // count that follows is final.
    queue(t.session_id(), json::object{{"type", "marker"}});
    auto marker = t.wait_for("marker", 50);
    ASSERT_TRUE(marker);
    // Counts over everything the tab has seen, so a keep-alive sent too early, during the
    // snapshot, would show up too.
    int comments = 0;
    for (const auto& e : t.seen()) comments += e.id < 0 ? 1 : 0;
    EXPECT_EQ(comments, 1);

    t.close_stream();
    auto s = session(t.session_id());
    ASSERT_TRUE(eventually([&] { return gc_tasks() == 1U; }));
    EXPECT_FALSE(server_->on_loop([&] { return s->connected(); }));
    // Losing the stream does not remove the tab at once. It stays registered through the idle
    // period so that a reconnecting page finds its place again.
    ASSERT_TRUE(server_->on_loop([&] { return server_->hub()->client_by_id(t.client_id()); }));
    ASSERT_TRUE(collected(t.session_id()));
    EXPECT_FALSE(server_->on_loop([&] { return server_->hub()->client_by_id(t.client_id()); }));
}

// -- commands ----------------------------------------------------------------------------

TEST_F(UiRoutesIntegration, CommandsOfATablessSessionAreRefusedAndTheRefusalWaitsOnItsStream)
{
    start();
    UiTab t = tab();
    // One command of each kind: workspace, terminal and chat. A session without a tab is refused
    // before its command type makes any difference.
    for (std::string type : {"workspace_sync", "terminal_start", "list_chats"}) {
        const HttpReply r = t.command({{"type", type}, {"sid", "tabless"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":false,"auth_required":true,"login_required":false,"pending":false})") << type;
    }
    t.open_stream(0, std::nullopt, std::string("tabless"));
    // The refusal is also queued on the session, although no stream was open at the time, so the
    // page hears of it once it connects.
    auto e = t.next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, (json::object{{"type", "auth_required"}, {"default_router_url", "http://127.0.0.1:9"}}));

    // Without any session id there is nothing to refuse on.
    const HttpReply none = t.post("/api/ui/cmd", R"({"type":"hello"})");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"error":"session not found"})");
}

TEST_F(UiRoutesIntegration, ALocalTabsRemoteCommandsNeedASignInAndOthersPass)
{
    start();
    UiTab t = tab();
    ASSERT_EQ(t.open_session().status, 200);
    t.open_stream();
    // Waits until the connect snapshot is over, so the auth_required events read below come from
    // the commands.
    ASSERT_TRUE(t.wait_for("workspaces"));
    for (std::string type : {"send", "cancel", "retry", "resolve_permission"}) {
        const HttpReply r = t.command({{"type", type}, {"text", "hi"}});
        // login_required is true here, unlike for a session without a tab: this tab is bound in
        // local mode, and what it lacks is a signed-in user.
        EXPECT_EQ(r.body, R"({"ok":false,"auth_required":true,"login_required":true,"error":"auth_required"})")
            << type;
        auto e = t.wait_for("auth_required");
        ASSERT_TRUE(e) << type;
        EXPECT_EQ(e->msg, (json::object{{"type", "auth_required"},
                                        {"default_router_url", "http://127.0.0.1:9"},
                                        {"login_required", true}}));
    }
    // retry refused by the gate reset nothing: the tab is still signed in.
    auto s = session(t.session_id());
    EXPECT_TRUE(server_->on_loop([&] { return s->ui_client()->authenticated; }));

    // Unknown and empty types are taken and do nothing.
    for (json::value type : {json::value("no_such_command"), json::value(""), json::value(nullptr), json::value(0)}) {
        EXPECT_EQ(t.command({{"type", type}}).body, R"({"ok":true})") << common::dumps(type);
    }
    // A command without a type is handled like an empty one.
    EXPECT_EQ(t.command({}).body, R"({"ok":true})");
}

TEST_F(UiRoutesIntegration, BadCommandBodiesGetTheirAnswersNeverAServerError)
{
    start();
    UiTab a = tab();
    ASSERT_EQ(a.open_session().status, 200);
    UiTab b = tab();
    ASSERT_EQ(b.open_session().status, 200);

    for (std::string body : {"[]", "[{\"type\":\"hello\"}]", "\"x\"", "null", "", "{\"type\":"}) {
        const HttpReply r = a.post("/api/ui/cmd", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"invalid json"})");
    }
    // Ten megabytes of command: an unknown type, taken.
    json::object large{{"type", "no_such_command"}, {"sid", a.session_id()}, {"text", std::string(10 << 20, 'y')}};
    EXPECT_EQ(a.post("/api/ui/cmd", common::dumps(large)).body, R"({"ok":true})");
    // The sid in the body wins over the cookie; another tab's sid acts as
    // that tab.
    const HttpReply other = a.command({{"type", "send"}, {"sid", b.session_id()}},
                                      {"Cookie: vyn_ui_session=" + a.session_id()});
    // The session in the cookie and the one in the body differ. The answer comes from the tab of
    // `b`, and the event for it must turn up on that tab's stream, which is checked next.
    EXPECT_EQ(other.json().at("login_required"), true);
    b.open_stream();
    EXPECT_TRUE(b.wait_for("auth_required"));
    // A sid no page could have been given is no session.
    EXPECT_EQ(a.command({{"type", "hello"}, {"sid", "a\"b"}}).status, 404);
}

TEST_F(UiRoutesIntegration, ASessionOnlyCommandsEverTouchedIsStillCollected)
{
    start();
    UiTab t = tab();
    EXPECT_EQ(t.command({{"type", "hello"}, {"sid", "cmd-only"}}).json().at("auth_required"), true);
    ASSERT_TRUE(session("cmd-only"));
    // The collection is already waiting although no stream was ever opened. If it were started by
    // the end of a stream alone, a session like this would never be removed.
    EXPECT_EQ(gc_tasks(), 1U);
    ASSERT_TRUE(collected("cmd-only"));
}

// -- start and stop --------------------------------------------------------------------------

TEST_F(UiRoutesIntegration, TheSignInClosesFirstAndRestoresBeforeServing)
{
    start();
    const auto& stops = server_->app().stop_steps();
    // Guards the front() and back() calls below, which need a list that is not empty.
    ASSERT_GE(stops.size(), 4U);
    // A step is recognised by the text it would log on failure. The sign-in has to close before
    // the other steps take away what it still uses, and the UI hub goes last.
    EXPECT_EQ(stops.front().failure_text, "oidc close failed: %s");
    EXPECT_EQ(stops.back().failure_text, "ui hub shutdown: %s");
    bool restore = false;
    for (const auto& step : server_->app().start_steps())
        restore = restore || step.failure_text == "oidc persisted state load failed: %s";
    EXPECT_TRUE(restore);
}

TEST_F(UiRoutesIntegration, AnUnreadableSignInFileLeavesOnlyTheProvidersOwnWarning)
{
    fs::create_directories(tmp_.path() / "state");
    // Written before start(), because the start step reads the saved sign-in as the application
    // comes up.
    std::ofstream(tmp_.path() / "state" / "oidc.json") << "{not json";
    common::testing::LogCapture logs(256, spdlog::level::debug);
    start();
    UiTab t = tab();
    const HttpReply status = t.get("/api/auth/status");
    // The broken file reads as nobody signed in, with an empty error: the page sees an ordinary
    // signed-out state.
    EXPECT_EQ(status.body, R"({"ok":true,"authenticated":false,"user":{},"expires_at":0.0,"login":{},"error":""})");
    EXPECT_NE(logs.text().find("oidc state load failed: "), std::string::npos);
    // This text would mean that the start step itself had failed. Its absence shows that the
    // provider dealt with the file on its own.
    EXPECT_EQ(logs.text().find("oidc persisted state load failed"), std::string::npos);
}

// -- sign-in against the stand-in router and identity provider ---------------------------------

class UiSignInIntegration : public UiRoutesIntegration {
protected:
    void SetUp() override
    {
        // The base goes first because it sets up the state folder. The issuer is set here and not
        // in a test body, so it is in place before any call to start().
        UiRoutesIntegration::SetUp();
        issuer_.emplace("PLIMO_IDENTITY_ISSUER", router_.identity());
        // An interval of 1 lets the backend ask for the token once a second, so a sign-in ends
        // well inside the 20 second limit of eventually().
        router_.control("/identity/timing",
                        json::object{{"interval", 1}, {"expires_in", 600}, {"access_lifetime_s", 3600}});
        router_.control("/identity/user", json::object{{"sub", "u-1"},
                                                       {"preferred_username", "ada"},
                                                       {"email", "ada@example.test"},
                                                       {"name", "Ada"}});
    }
    void TearDown() override
    {
        // The server is null when a test stopped before start(). Otherwise the hub's sign-in and
        // tunnel are taken down on the loop while the server, the router and the issuer setting
        // are all still there.
        if (server_) {
            auto hub = server_->hub();
            server_->on_loop([hub]() -> asio::awaitable<void> { co_await hub->reset_for_retry(); });
        }
        UiRoutesIntegration::TearDown();
        issuer_.reset();
    }

    // Signs in through the routes; the device code the backend polled with.
    std::string sign_in(UiTab& t)
    {
        const HttpReply login = t.post("/api/auth/login", "");
        last_login_ = login;
        // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form.
        EXPECT_EQ(login.status, 200) << login.body;
        const json::object body = login.json();
        EXPECT_FALSE(body.contains("device_code"));
        // The login route returns before the user has approved anything; the backend then polls on
        // its own, and the status route shows when it has succeeded.
        EXPECT_TRUE(eventually([&] { return t.get("/api/auth/status").json().at("authenticated") == true; }));
        // The routes never show the device code, so it is taken from what the backend sent to the
        // identity provider. 12 is the length of "device_code=": a body "a=1&device_code=xyz&b=2"
        // gives "xyz", and a code at the end of the body is taken up to the end.
        for (const auto& r : router_.requests("identity")) {
            const auto at = r.body.find("device_code=");
            if (at == std::string::npos) continue;
            std::string code = r.body.substr(at + 12);
            code = code.substr(0, code.find('&'));
            EXPECT_EQ(login.body.find(code), std::string::npos);
            return code;
        }
        ADD_FAILURE() << "no device code polled";
        return {};
    }

    control::testing::RouterStandIn router_;
    std::optional<common::testing::ScopedEnv> issuer_;
    HttpReply last_login_;
};

TEST_F(UiSignInIntegration, LoginGivesTheUserCodeAndNeverTheDeviceCode)
{
    // Begins before start() and keeps debug lines, so the search for the device code covers the
    // whole sign-in.
    common::testing::LogCapture logs(4096, spdlog::level::debug);
    start(router_.url());
    UiTab t = tab();
    const HttpReply before = t.get("/api/auth/status");
    EXPECT_EQ(before.body, R"({"ok":true,"authenticated":false,"user":{},"expires_at":0.0,"login":{},"error":""})");
    const std::string code = sign_in(t);
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(last_login_.status, 200);
    const json::object body = last_login_.json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : body) keys.emplace_back(k);
    // Lists the keys in order and in full, so any field added to the answer, a secret one
    // included, fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "verification_uri_complete", "verification_uri", "user_code",
                                              "expires_in", "interval"}));
    EXPECT_FALSE(std::string(body.at("user_code").as_string()).empty());
    const json::object status = t.get("/api/auth/status").json();
    EXPECT_EQ(status.at("user").at("sub"), "u-1");
    EXPECT_EQ(logs.text().find(code), std::string::npos);

    // A foreign page can neither start a flow nor sign out.
    for (std::string path : {"/api/auth/login", "/api/auth/logout"}) {
        const HttpReply r = t.post(path, "", {"Origin: http://evil.example"});
        EXPECT_EQ(r.status, 403) << path;
    }
    // Shows that the refused logout changed nothing: the 403 came before the sign-in was touched.
    EXPECT_EQ(t.get("/api/auth/status").json().at("authenticated"), true);
}

TEST_F(UiSignInIntegration, AnUnreachableIdentityProviderIsARecoverable503)
{
    // Replaces the issuer set in SetUp, and has to come before start(). Nothing listens on the
    // port, so the connection is refused at once and the test does not wait for a timeout.
    issuer_.emplace("PLIMO_IDENTITY_ISSUER",
                    "http://127.0.0.1:" + std::to_string(common::testing::closed_loopback_port()) + "/realms/x");
    start(router_.url());
    const HttpReply r = tab().post("/api/auth/login", "");
    EXPECT_EQ(r.status, 503);
    const json::object body = r.json();
    EXPECT_EQ(body.at("ok"), false);
    EXPECT_EQ(body.at("recoverable"), true);
    EXPECT_FALSE(std::string(body.at("error").as_string()).empty());
}

TEST_F(UiSignInIntegration, ASignedInTabWhoseRouterRefusesIsParkedThenToldOnItsStream)
{
    // The router takes the tunnel but refuses the user's model list: the
    // open fails.
    start(router_.url());
    UiTab t = tab();
    sign_in(t);
    // Set after the sign-in and before the session is opened, since the opening is what brings up
    // the tunnel and asks for the models.
    router_.answer({{"path", "/api/v1/chat/models"}, {"status", 403}, {"json", json::object{{"error", "forbidden"}}}});
    const HttpReply r = t.open_session();
    // The route answers 200 although the tunnel will fail: the session exists, and the outcome is
    // told later on the tab's stream.
    ASSERT_EQ(r.status, 200) << r.body;
    auto s = session(t.session_id());
    EXPECT_FALSE(server_->on_loop([&] { return s->ui_client()->authenticated; }));
    // Parked: its commands wait for the tunnel instead of signing in again.
    EXPECT_EQ(t.command({{"type", "hello"}}).body,
              R"({"ok":false,"auth_required":true,"login_required":false,"pending":true})");
    t.open_stream();
    auto e = t.wait_for("auth_error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg.at("recoverable"), true);
    // Being told of the failure does not sign the tab in.
    EXPECT_FALSE(server_->on_loop([&] { return s->ui_client()->authenticated; }));
}

// A tab's stream that starts while the tab is being signed in or painted by
// someone else gets no sign-in or paint of its own on top: opened while the
// sign-in delivers the tab's auth_ok (the tunnel up, the billing summary on
// its way), or opened again while a boot the page's workspace sync started
// is loading (held in the new row's start). Either way the tab is told
// auth_ok once and sent its workspace's chat once.
TEST_F(UiSignInIntegration, AStreamStartedDuringASignInOrABootIsSignedInAndPaintedOnce)
{
    for (const bool during_boot : {false, true}) {
        SCOPED_TRACE(during_boot ? "opened again during a boot" : "opened while the auth_ok is on its way");
        // Both passes share one fixture, so the server and registry of the first are dropped
        // before the second begins.
        server_.reset();
        control::reset_registry();
        const fs::path base = tmp_.path() / (during_boot ? "boot" : "signin");
        const json::object row_w{{"id", "W"}, {"path", (base / "w").string()}, {"enabled", true}};
        const json::object row_w2{{"id", "W2"}, {"path", (base / "w2").string()}, {"enabled", true}};
        fs::create_directories(base / "w");
        fs::create_directories(base / "w2");
        control::sync_workspaces(json::array{row_w});
        // The router outlives the pass, so the delay that the first pass sets has to be cleared
        // for the second.
        router_.control("/delays", json::object{{"path", "/api/v1/billing/summary"}, {"delay_ms", 0}});
        start(router_.url());
        UiTab t = tab();
        sign_in(t);
        auto hub = server_->hub();
        // Three things can still send to the tab: a tunnel task, a running boot and a pending
        // auth_ok. All three must be over, since checking one alone could let a late second paint
        // slip past the count.
        const auto settled = [&](const std::shared_ptr<SseClient>& s) {
            return eventually([&] {
                return server_->on_loop([&] {
                    return hub->tunnel_tasks().empty() && !common::is_running(hub->bootstrap_task()) &&
                           !s->ui_client()->auth_ok_pending;
                });
            });
        };
        const auto billing_asked = [&] {
            std::size_t n = 0;
            for (const auto& r : router_.requests())
                n += r.path == "/api/v1/billing/summary" ? 1 : 0;
            return n;
        };
        // A history with an empty task_id does not count, because it carries no chat; only the
        // painting of an actual chat is to be counted.
        const auto painted = [](const UiEvent& e) {
            return e.type() == "history" && !e.msg.at("task_id").as_string().empty();
        };
        if (!during_boot)
            router_.control("/delays", json::object{{"path", "/api/v1/billing/summary"}, {"delay_ms", 1500}});
        ASSERT_EQ(t.open_session().status, 200);
        auto s = session(t.session_id());
        ASSERT_TRUE(eventually([&] { return server_->on_loop([&] { return hub->shared() != nullptr; }); }));
        std::optional<common::AsyncMutex::Guard> held;
        std::size_t billing_before = 0;
        if (!during_boot) {
            // Confirms that the stream really opens inside the window under test, which the 1500
            // ms delay of the billing summary keeps open. Without this check a slow run could pass
            // while testing nothing.
            ASSERT_TRUE(server_->on_loop([&] { return s->ui_client()->auth_ok_pending; }));
            t.open_stream();
        } else {
            t.open_stream();
            ASSERT_TRUE(t.wait_until(painted));
            ASSERT_TRUE(settled(s));
            // Holding W2's start keeps the boot running for as long as the test needs. The guard
            // is taken on the loop and given back on the loop, where the lock is used.
            server_->on_loop([&]() -> asio::awaitable<void> {
                held.emplace(co_await session_builds_->hold("W2"));
            });
            EXPECT_EQ(t.command({{"type", "workspace_sync"}, {"workspaces", json::array{row_w, row_w2}}}).body,
                      R"({"ok":true})");
            ASSERT_TRUE(server_->on_loop([&] { return common::is_running(hub->bootstrap_task()); }));
            // The router keeps the requests of both passes, so this pass compares with a count
            // taken now, while the first pass can expect a plain 1.
            billing_before = billing_asked();
            // Drops the auth_ok and history of the first connect, so the counts cover the reopened
            // stream alone.
            t.clear_seen();
            t.open_stream();
        }
        ASSERT_TRUE(t.wait_until(painted));
        // Lets the boot go on; in the sign-in pass nothing is held and this does nothing.
        server_->on_loop([&] { held.reset(); });
        // Whatever was on its way to the tab has landed: the sign-in's part
        // and the boot are over, then a marker goes last.
        ASSERT_TRUE(settled(s));
        queue(t.session_id(), json::object{{"type", "marker"}});
        ASSERT_TRUE(t.wait_for("marker"));
        int auth_oks = 0;
        int histories = 0;
        for (const UiEvent& e : t.seen()) {
            auth_oks += e.type() == "auth_ok" ? 1 : 0;
            histories += painted(e) ? 1 : 0;
        }
        EXPECT_EQ(auth_oks, 1);
        EXPECT_EQ(histories, 1) << "the workspace's chat painted more than once";
        // The stream's start asked for no sign-in of its own (its billing
        // summary would have come after the marker).
        if (!during_boot) EXPECT_EQ(billing_asked(), 1U);
        else EXPECT_EQ(billing_asked(), billing_before + 1);
        server_->on_loop([hub]() -> asio::awaitable<void> { co_await hub->reset_for_retry(); });
    }
}

// A tab signed in while its user's tunnel is up, whose stream starts only
// after a boot the page's workspace sync started, is painted once, by its
// stream's start: the boot left it to that start.
TEST_F(UiSignInIntegration, ATabWhoseStreamStartsAfterABootIsPaintedOnceByItsStream)
{
    const json::object row_w{{"id", "W"}, {"path", (tmp_.path() / "w").string()}, {"enabled", true}};
    const json::object row_w2{{"id", "W2"}, {"path", (tmp_.path() / "w2").string()}, {"enabled", true}};
    fs::create_directories(tmp_.path() / "w");
    fs::create_directories(tmp_.path() / "w2");
    // Only W is registered at the start, so W2 in the later sync is a new row that has to be
    // booted.
    control::sync_workspaces(json::array{row_w});
    start(router_.url());
    UiTab a = tab();
    sign_in(a);
    auto hub = server_->hub();
    const auto painted = [](const UiEvent& e) {
        return e.type() == "history" && !e.msg.at("task_id").as_string().empty();
    };
    const auto settled = [&] {
        return eventually([&] {
            return server_->on_loop(
                [&] { return hub->tunnel_tasks().empty() && !common::is_running(hub->bootstrap_task()); });
        });
    };
    ASSERT_EQ(a.open_session().status, 200);
    a.open_stream();
    ASSERT_TRUE(a.wait_until(painted));
    ASSERT_TRUE(settled());

    // The second tab is signed in at once on the tunnel that is up; its
    // stream has not started when the first tab's sync boots a new row.
    UiTab b = tab();
    ASSERT_EQ(b.open_session().status, 200);
    const auto second = session(b.session_id());
    // Signed in without a stream: this is the state in which a boot could paint the tab too early.
    ASSERT_TRUE(server_->on_loop([&] { return second->ui_client()->authenticated; }));
    EXPECT_EQ(a.command({{"type", "workspace_sync"}, {"workspaces", json::array{row_w, row_w2}}}).body,
              R"({"ok":true})");
    ASSERT_TRUE(settled());
    // Proves that the sync really built the new row before the stream of `b` starts; otherwise
    // there would have been no boot to leave the painting to it.
    ASSERT_TRUE(server_->on_loop([&] { return hub->session_for("W2") != nullptr; }));
    b.open_stream();
    ASSERT_TRUE(b.wait_for("auth_ok"));
    ASSERT_TRUE(b.wait_until(painted));
    // A second paint already queued would come before this marker and be counted.
    queue(b.session_id(), json::object{{"type", "marker"}});
    ASSERT_TRUE(b.wait_for("marker"));
    int auth_oks = 0;
    int histories = 0;
    for (const UiEvent& e : b.seen()) {
        auth_oks += e.type() == "auth_ok" ? 1 : 0;
        histories += painted(e) ? 1 : 0;
    }
    EXPECT_EQ(auth_oks, 1);
    EXPECT_EQ(histories, 1) << "the workspace's chat painted more than once";
    server_->on_loop([hub]() -> asio::awaitable<void> { co_await hub->reset_for_retry(); });
}

TEST_F(UiSignInIntegration, LogoutAnswersAtOnceWhileTheHubsSwapWaits)
{
    start(router_.url());
    UiTab t = tab();
    sign_in(t);
    ASSERT_EQ(t.open_session().status, 200);
    auto hub = server_->hub();
    ASSERT_TRUE(eventually([&] { return server_->on_loop([&] { return hub->shared() != nullptr; }); }));
    // The swap needs the sign-in swap lock, which the test holds.
    auto held = std::make_shared<std::optional<common::AsyncMutex::Guard>>();
    server_->on_loop([&]() -> asio::awaitable<void> { held->emplace(co_await hub->auth_op_lock().lock()); });
    const HttpReply out = t.post("/api/auth/logout", "");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"ok":true,"authenticated":false})");
    // The page already has its answer while the tunnel is still up, which shows that the route did
    // not wait for the lock.
    EXPECT_TRUE(server_->on_loop([&] { return hub->shared() != nullptr; }));
    server_->on_loop([&] { held->reset(); });
    EXPECT_TRUE(eventually([&] { return server_->on_loop([&] { return hub->shared() == nullptr; }); }));
    // Signing out a second time gets the same answer, so a page may repeat it.
    EXPECT_EQ(t.post("/api/auth/logout", "").body, R"({"ok":true,"authenticated":false})");
}

// A page's whole road against the demo agent: sign-in by the device flow,
// a tab on a temporary workspace sends "hello" and sees the turn; a second
// tab on another workspace hears only that workspace's busy summary.
TEST_F(UiSignInIntegration, EndToEndWithTheDemoAgent)
{
    common::testing::LogCapture logs(8192, spdlog::level::debug);
    router_.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
    const fs::path w1 = tmp_.path() / "w1";
    const fs::path w2 = tmp_.path() / "w2";
    fs::create_directories(w1);
    fs::create_directories(w2);
    // A file found in w1 alone: its name in a tool answer proves that the agent worked in that
    // workspace.
    std::ofstream(w1 / "only-in-w1.txt") << "x";
    start(router_.url());
    UiTab a = tab();
    const std::string code = sign_in(a);
    ASSERT_FALSE(code.empty());
    auto hub = server_->hub();
    // Read now, while the user is signed in, for the search for secrets at the end.
    const std::string token = server_->on_loop([&] { return hub->oidc_access_token(); });
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(a.open_session().status, 200);
    a.open_stream();
    auto ok = a.wait_for("auth_ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->msg.at("client_id"), json::value(a.client_id()));
    // The workspaces join once the user's tunnel is up, so their sessions
    // are built on it.
    ASSERT_TRUE(eventually([&] { return server_->on_loop([&] { return hub->shared() != nullptr; }); }));
    const json::array rows{json::object{{"id", "w1"}, {"path", w1.string()}, {"enabled", true}},
                           json::object{{"id", "w2"}, {"path", w2.string()}, {"enabled", true}}};
    EXPECT_EQ(a.command({{"type", "workspace_sync"}, {"workspaces", rows}}).body, R"({"ok":true})");
    // Both sessions must be ready before the tabs choose a workspace, or the send below could meet
    // one that is still starting.
    ASSERT_TRUE(eventually([&] {
        return server_->on_loop([&] {
            auto s1 = hub->session_for("w1");
            auto s2 = hub->session_for("w2");
            return hub->shared() && s1 && s1->ready() && s2 && s2->ready();
        });
    }));
    UiTab b = tab();
    ASSERT_EQ(b.open_session().status, 200);
    b.open_stream();
    ASSERT_TRUE(b.wait_for("auth_ok"));
    EXPECT_EQ(a.command({{"type", "workspace_focus"}, {"workspace_id", "w1"}}).body, R"({"ok":true})");
    EXPECT_EQ(b.command({{"type", "workspace_focus"}, {"workspace_id", "w2"}}).body, R"({"ok":true})");
    auto tab_a = session(a.session_id());
    auto tab_b = session(b.session_id());
    // Checks that the two tabs keep separate views; what tab `b` should and should not hear
    // depends on it.
    EXPECT_EQ(server_->on_loop([&] { return hub->effective_viewing(*tab_a->ui_client()); }), "w1");
    EXPECT_EQ(server_->on_loop([&] { return hub->effective_viewing(*tab_b->ui_client()); }), "w2");
    EXPECT_EQ(a.command({{"type", "hello"}}).body, R"({"ok":true})");
    ASSERT_TRUE(a.wait_until([](const UiEvent& e) {
        return e.type() == "ready" && e.msg.contains("workspace_id") && e.msg.at("workspace_id") == "w1";
    }));
    ASSERT_TRUE(a.wait_for("history"));
    // Flushes what the setup had sent to `b`, so the position noted below falls after it.
    queue(b.session_id(), json::object{{"type", "marker"}});
    ASSERT_TRUE(b.wait_for("marker"));
    // Everything before these positions belongs to the setup. The checks below start here, so an
    // older status or bubble cannot be taken for part of the turn.
    const std::size_t a_from = a.seen().size();
    const std::size_t b_from = b.seen().size();

    const HttpReply sent = a.command({{"type", "send"}, {"text", "hello"}, {"msg_id", "m-e2e"}});
    const json::object answer = sent.json();
    EXPECT_EQ(answer.at("ok"), true) << sent.body;
    EXPECT_EQ(answer.at("msg_id"), "m-e2e");
    EXPECT_TRUE(answer.contains("task_id"));
    auto idle = a.wait_until([](const UiEvent& e) {
        return e.type() == "status" && e.msg.contains("text") && e.msg.at("text") == "idle";
    }, 5000);
    ASSERT_TRUE(idle);
    // Each flag records that a kind of event was seen during the turn, not in what order it came.
    bool ack = false, running = false, delta = false, tool_answer = false, final_bubble = false;
    for (std::size_t i = a_from; i < a.seen().size(); ++i) {
        const UiEvent& e = a.seen()[i];
        const std::string type = e.type();
        if (type == "send_ack") {
            ack = true;
            EXPECT_EQ(e.msg.size(), 11U);
            EXPECT_EQ(e.msg.at("msg_id"), "m-e2e");
            // The HTTP answer carries the send record's outcome, as the ack does.
            std::size_t copied = 0;
            for (std::string_view key : {"ok", "accepted", "committed", "queued", "msg_id", "task_id", "text",
                                         "attachments", "error", "phase"}) {
                // The answer leaves out keys that the send record lacks, so these are skipped and
                // not read as errors. Comparing `copied` with the size of the answer then shows
                // that it holds nothing beyond the ten listed keys.
                if (!answer.contains(key)) continue;
                ++copied;
                EXPECT_EQ(answer.at(key), e.msg.at(key)) << key;
            }
            EXPECT_EQ(copied, answer.size());
        }
        if (type == "status" && e.msg.contains("text") && e.msg.at("text") == "running") running = true;
        if (type == "delta") delta = true;
        if (type == "bubble" && e.text.find("only-in-w1.txt") != std::string::npos) tool_answer = true;
        // Either spelling of the flag is accepted, and the search runs over the raw text because
        // the flag may lie deep inside the bubble.
        if (type == "bubble" && (e.text.find("\"isDone\":true") != std::string::npos ||
                                 e.text.find("\"is_done\":true") != std::string::npos))
            final_bubble = true;
    }
    EXPECT_TRUE(ack);
    EXPECT_TRUE(running);
    EXPECT_TRUE(delta);
    EXPECT_TRUE(tool_answer);
    EXPECT_TRUE(final_bubble);

    // The other tab heard of w1 only its busy summary.
    queue(b.session_id(), json::object{{"type", "marker"}});
    ASSERT_TRUE(b.wait_for("marker", 5000));
    bool summary = false;
    for (std::size_t i = b_from; i < b.seen().size(); ++i) {
        const UiEvent& e = b.seen()[i];
        const auto* wid = e.msg.if_contains("workspace_id");
        // Events without a workspace, or about another one, say nothing about what leaked from w1.
        if (!wid || *wid != "w1") continue;
        // The workspace list goes to every tab, tagged with the focus.
        if (e.type() == "workspaces") continue;
        // Any other event about w1, such as a delta or a bubble, would mean that tab `b` is
        // getting the chat of a workspace it is not viewing.
        EXPECT_EQ(e.type(), "workspace_status") << e.text;
        summary = true;
    }
    EXPECT_TRUE(summary);

    // The transcript on disk holds the turn.
    bool stored = false;
    // Searches the whole temporary folder for .jsonl files in a "chats" folder, so the test does
    // not depend on where the state folder puts them.
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl" ||
            entry.path().parent_path().filename() != "chats")
            continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The message and the tool's result must be in the same file; found in two files, they
        // would not show one stored turn.
        stored = stored || (text.find("hello") != std::string::npos && text.find("only-in-w1.txt") != std::string::npos);
    }
    EXPECT_TRUE(stored);

    // No secret of the sign-in in a log line or a tab message.
    const std::string all_logs = logs.text();
    // The device code and the access token would each let someone act as the user, so neither may
    // appear in the captured log or in any event the two tabs received.
    for (const std::string& secret : {token, code}) {
        EXPECT_EQ(all_logs.find(secret), std::string::npos);
        for (const UiTab* t : {&a, &b})
            for (const auto& e : t->seen()) EXPECT_EQ(e.text.find(secret), std::string::npos);
    }
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
