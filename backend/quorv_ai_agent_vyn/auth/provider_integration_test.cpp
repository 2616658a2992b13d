// The sign-in provider against the stand-in identity provider over real
// sockets, with the refresh token in a throwaway Secret Service (or in none
// at all), the state directory in a temporary directory and protocol time
// on a scaled clock.
#include "quorv_ai_agent_vyn/auth/provider.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/secret_service_fixture.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace va = quorv_ai_agent_vyn::auth;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const std::string REALM_PATH = "/realms/plimo";
const std::string TOKEN_PATH = REALM_PATH + "/protocol/openid-connect/token";
const std::string DEVICE_PATH = REALM_PATH + "/protocol/openid-connect/auth/device";
const std::string DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";

// Treats a form body as the encoded query of an otherwise empty URL, so Boost.URL does the
// splitting and percent-decoding: grant_type=urn%3Aietf... comes back as urn:ietf... and can be
// compared with DEVICE_GRANT. If a field is repeated, emplace keeps the first value.
std::map<std::string, std::string> form_of(const std::string& body)
{
    std::map<std::string, std::string> fields;
    boost::urls::url u;
    u.set_encoded_query(body);
    for (auto param : u.params())
        fields.emplace(param.key, param.value);
    return fields;
}

// mkdtemp replaces the X characters in place and creates the directory, so the pattern has to be a
// writable string and holds the real name afterwards.
fs::path make_temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "plimo-signin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
}

struct Recorded {
    std::string method;
    std::string path;
    std::string body;
};

/// The stand-in program (so the tests also run under the sanitizers without
/// building the stand-ins there), scripted through its control routes. The
/// requests it recorded stay readable after stop().
class IdentityStandIn {
public:
    void start()
    {
        // The origin is the issuer up to its realm part: an issuer of the form origin +
        // /realms/plimo leaves just the origin. The control routes live there, outside the realm.
        program_.emplace(std::vector<std::string>{"--host", "127.0.0.1"});
        issuer_ = program_->identity();
        origin_ = issuer_.substr(0, issuer_.find("/realms/"));
    }
    void stop()
    {
        if (program_) {
            // The recordings are fetched over HTTP, so they have to be read while the program
            // still runs; after the reset kept_ answers for it.
            kept_ = requests();
            program_.reset();
        }
    }
    const std::string& issuer() const { return issuer_; }

    /// POSTs `body` to /_stand_in + `path`; false (with the answer in `error`)
    /// unless it is accepted.
    bool control(const std::string& path, const json::object& body, std::string& error)
    {
        // The answer's body lands in error on success too; only the return value tells the cases
        // apart. It needs both a clean curl exit and status 200, since curl can finish normally on
        // an HTTP error.
        auto r = stand_in_test::post_json(origin_ + "/_stand_in" + path, body);
        error = r.body;
        return r.exit_code == 0 && r.status == 200;
    }
    std::vector<Recorded> requests()
    {
        if (!program_)
            return kept_;
        // Asks the program afresh on each call, which is what lets a test poll this until a
        // request shows up. A field absent from the answer makes at() throw instead of yielding an
        // empty record.
        const json::value answer = stand_in_test::curl({origin_ + "/_stand_in/requests?service=identity"}).json();
        std::vector<Recorded> out;
        for (const auto& v : answer.at("requests").as_array()) {
            const auto& o = v.as_object();
            out.push_back({std::string(o.at("method").as_string()), std::string(o.at("path").as_string()),
                           std::string(o.at("body").as_string())});
        }
        return out;
    }
    void clear_recordings()
    {
        // Clears the running program's list and leaves kept_ alone. Tests call it to count
        // requests from a given moment on.
        stand_in_test::curl({"-X", "POST", origin_ + "/_stand_in/requests/clear"});
    }

private:
    std::optional<stand_in_test::StandInProgram> program_;
    std::string issuer_;
    std::string origin_;
    std::vector<Recorded> kept_;
};

/// A store that reads like the real one and refuses every write: the
/// Secret Service when it declines to keep a secret.
class RefusingStore : public vc::CredentialStore {
public:
    explicit RefusingStore(std::shared_ptr<vc::CredentialStore> inner) : inner_(std::move(inner)) {}
    // Reads go through to the wrapped store while write and remove throw, so a provider on this
    // store sees what is there and can change none of it.
    std::optional<std::string> read(const fs::path& owner) override { return inner_->read(owner); }
    void write(const fs::path&, std::string_view) override
    {
        throw vc::CredentialStoreError("credential store write failed: access refused");
    }
    void remove(const fs::path&) override { throw vc::CredentialStoreError("credential store delete failed: access refused"); }

private:
    std::shared_ptr<vc::CredentialStore> inner_;
};

enum class Keyring { Running, Absent };

// The stand-in, a state directory, the credential store and the providers
// of one test. Every wait is bounded; protocol time runs on `clock`.
class SignInFixture : public vt::LoopTest {
protected:
    // Keeps the parameters only. The set-up that can fail or skip happens in SetUp.
    SignInFixture(double speed, Keyring keyring) : speed_(speed), keyring_(keyring) {}

    void SetUp() override
    {
        if (keyring_ == Keyring::Absent) {
            // A process that has started the shared Secret Service cannot stand for a machine
            // without one. The skip returns before the clock is made, and TearDown takes the null
            // clock as the sign that there is nothing to stop.
            if (vt::SecretServiceFixture::started())
                GTEST_SKIP() << "this process already uses a session bus";
            no_bus_.emplace();
        } else {
            vt::SecretServiceFixture::shared();
        }
        LoopTest::SetUp();
        clock = std::make_unique<vc::ScaledClock>(speed_);
        store = vc::secret_service_store();
        dir_ = make_temp_dir();
        // The old value is copied before setenv, which may invalidate the pointer getenv gave. The
        // optional keeps unset apart from set but empty, so TearDown restores exactly what was
        // there.
        const char* old = std::getenv("PLIMO_DATA_DIR");
        saved_data_dir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("PLIMO_DATA_DIR", state_dir().c_str(), 1);
        idp.start();
        set_timing(1, 600, 3600);
    }

    void TearDown() override
    {
        // The order matters here: close the providers, let their tasks end, drop them, then stop
        // the loop. Closing needs a running loop, and the providers hold a plain pointer to the
        // clock, which must outlive their last sleep.
        if (clock) {
            for (auto& p : providers_)
                on_loop([p]() -> asio::awaitable<void> { co_await p->close(); });
            // Lets cancelled background tasks finish before the clock goes.
            on_loop([]() -> asio::awaitable<void> { co_await vc::sleep_for(20ms); });
            // Dropped on the loop thread, where the providers were also created and used.
            on_loop([this] { providers_.clear(); });
            idp.stop();
            loop.stop();
            loop.join();
        }
        if (saved_data_dir_)
            ::setenv("PLIMO_DATA_DIR", saved_data_dir_->c_str(), 1);
        else
            ::unsetenv("PLIMO_DATA_DIR");
        // Failures to delete are ignored through the error code, so clean-up cannot throw. dir_ is
        // still empty when SetUp skipped.
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }

    // The name contains a space, so the state file's path carries one through both the file code
    // and the store's path attribute.
    fs::path state_dir() const { return dir_ / "state dir"; }
    fs::path state_file() const { return state_dir() / "oidc.json"; }

    std::shared_ptr<va::OidcProvider> make_provider(va::OidcProviderOptions options = {})
    {
        // Issuer and store are filled in only when the test left them unset, which is how a test
        // passes a refusing store or another issuer. The clock and the callback are always the
        // fixture's.
        if (options.issuer.empty())
            options.issuer = idp.issuer();
        if (!options.credentials)
            options.credentials = store;
        options.clock = clock.get();
        // Counts the sign-in notifications. It captures the fixture, which stays valid because
        // TearDown closes each provider made here before the fixture goes.
        options.on_auth = [this]() -> asio::awaitable<void> {
            ++auth_calls;
            co_return;
        };
        auto p = on_loop([&] { return va::OidcProvider::create(loop.executor(), pool, std::move(options)); });
        // Remembered so that TearDown closes it, including providers a test makes to play a
        // restarted process.
        providers_.push_back(p);
        return p;
    }

    // --- the provider, from the test thread

    va::DeviceStart start_login(const std::shared_ptr<va::OidcProvider>& p)
    {
        // Start runs on the loop while the test thread waits for it. The device code is remembered
        // for expect_no_secrets; if the start throws, there is none to remember.
        va::DeviceStart flow = on_loop([p] { return p->start_login(); });
        secrets_.insert(flow.device_code);
        return flow;
    }
    va::AuthStatus status(const std::shared_ptr<va::OidcProvider>& p)
    {
        // Reads the current state without asking the identity provider: after load_persisted it
        // still reports not authenticated, although a refresh token is held.
        return record(on_loop([p] { return p->status(); }));
    }
    va::AuthStatus status_once(const std::shared_ptr<va::OidcProvider>& p)
    {
        // Unlike status, this refreshes first when the access token is missing or due and a
        // refresh token is held, so it may send a token request.
        return record(on_loop([p] { return p->status_once(); }));
    }
    void logout(const std::shared_ptr<va::OidcProvider>& p)
    {
        on_loop([p] { return p->logout(); });
    }
    void load_persisted(const std::shared_ptr<va::OidcProvider>& p)
    {
        on_loop([p] { return p->load_persisted(); });
    }
    bool signed_in(const std::shared_ptr<va::OidcProvider>& p)
    {
        // Signed in means that a bearer token is held. The token joins the audit set unless empty,
        // because an empty string is found in any text and would count as a leak.
        std::string token = on_loop([p] { return p->bearer_token(); });
        if (!token.empty())
            secrets_.insert(token);
        return !token.empty();
    }
    bool flow_running(const std::shared_ptr<va::OidcProvider>& p)
    {
        return on_loop([p] { return p->has_login_in_progress(); });
    }

    // Signs in through a device flow the stand-in approves at the first
    // poll; returns once the sign-in is persisted and notified.
    void sign_in(const std::shared_ptr<va::OidcProvider>& p)
    {
        // Compares against the count on entry, so the helper also works when the test has been
        // notified before.
        const int notified = auth_calls;
        start_login(p);
        ASSERT_TRUE(wait_until([&] {
            // A speed below 1.0 marks the stepped clock, which the wait has to push by itself. It
            // advances only while something sleeps; otherwise time would pass before the poll's
            // sleep is registered and the poll would still have its whole second to wait.
            if (clock->speed() < 1.0 && clock->sleeping() > 0)
                clock->advance(1s);
            return auth_calls > notified && signed_in(p);
        })) << status(p).error;
    }

    // --- the stand-in

    void control(const std::string& path, const json::object& body)
    {
        std::string error;
        // A fatal assertion in a helper returns from the helper only. The test is marked failed
        // but runs on.
        ASSERT_TRUE(idp.control(path, body, error)) << path << ": " << error;
    }
    void set_timing(std::int64_t interval, std::int64_t expires_in, std::int64_t access_lifetime)
    {
        // The values are seconds of protocol time. Tests that need a refresh soon use an access
        // lifetime of 100 s in place of the default 3600 s.
        control("/identity/timing",
                {{"interval", interval}, {"expires_in", expires_in}, {"access_lifetime_s", access_lifetime}});
    }
    void queue_outcomes(const std::vector<std::string>& outcomes)
    {
        json::array list;
        for (const auto& o : outcomes)
            list.emplace_back(o);
        // An outcome is used up by the next token request whatever its grant: a queued
        // invalid_grant also answers a refresh.
        control("/identity/outcomes", {{"outcomes", list}});
    }
    void queue_token_answer(int status, const std::string& body, const std::string& content_type = "application/json")
    {
        // Scripts the literal status, body and type of a token answer, for replies that the named
        // outcomes cannot express, such as an HTML page or malformed JSON.
        control("/answers", {{"service", "identity"},
                             {"method", "POST"},
                             {"path", TOKEN_PATH},
                             {"status", status},
                             {"body", body},
                             {"content_type", content_type}});
    }
    void delay_token_endpoint(std::chrono::milliseconds delay)
    {
        control("/delays",
                {{"service", "identity"}, {"method", "POST"}, {"path", TOKEN_PATH}, {"delay_ms", delay.count()}});
    }

    // The token endpoint requests of one grant, as form fields; every
    // device code and refresh token sent is remembered for the audit.
    std::vector<std::map<std::string, std::string>> token_requests(const std::string& grant)
    {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& r : idp.requests()) {
            if (r.method != "POST" || r.path != TOKEN_PATH)
                continue;
            auto form = form_of(r.body);
            // Secrets are collected before the grant is checked, so asking for one grant also
            // remembers the tokens sent under the other. Empty values are left out because they
            // would match any text.
            for (const char* secret : {"device_code", "refresh_token"})
                if (auto it = form.find(secret); it != form.end() && !it->second.empty())
                    secrets_.insert(it->second);
            // The index operator gives an empty string when the field is missing, so such a
            // request is passed over and does not throw. The form can be moved away because its
            // secrets were copied above.
            if (form["grant_type"] == grant)
                out.push_back(std::move(form));
        }
        return out;
    }

    std::optional<std::string> stored_refresh_token()
    {
        // Asks the Secret Service directly, past the provider and its store, so the tests see what
        // was really kept. The item is found by application and state file path, and nullopt means
        // there is none.
        auto token = vt::SecretServiceFixture::shared().lookup({{"application", "plimo"}, {"path", state_file().string()}});
        if (token)
            secrets_.insert(*token);
        return token;
    }

    // --- waiting and auditing

    template <class Pred>
    bool wait_until(Pred pred, int max_steps = 4000)
    {
        // With 4000 steps of 2 ms the wait gives up after at least 8 s of real time, plus whatever
        // the predicate itself takes. The predicate runs on the test thread, so it has to reach
        // provider state through on_loop.
        for (int i = 0; i < max_steps; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        // One last look, in case the condition came true during the final sleep.
        return pred();
    }

    va::AuthStatus record(va::AuthStatus s)
    {
        // Each answer is kept so that expect_no_secrets can search it at the end of the test.
        statuses_.push_back(s);
        return s;
    }

    // No token, refresh token or device code the test saw is in a log line,
    // a status answer or a file of the state directory.
    void expect_no_secrets()
    {
        (void)token_requests(DEVICE_GRANT);
        // The call above is made for its side effect: it adds the device codes and refresh tokens
        // of the recorded requests to secrets_, whichever grant they belong to.
        std::string haystack = logs.text();
        for (const auto& s : statuses_)
            haystack += vc::dumps(s.user) + vc::dumps(s.login) + s.error;
        // The state directory may not exist, as when a flow was closed before anything was saved.
        std::error_code ec;
        if (fs::exists(state_dir(), ec)) {
            for (const auto& entry : fs::recursive_directory_iterator(state_dir()))
                if (entry.is_regular_file())
                    haystack += vt::slurp(entry.path());
        }
        // With no secrets the loop below would pass without checking anything.
        ASSERT_FALSE(secrets_.empty());
        // A failure prints just the first six characters, so the test output does not spill the
        // secret itself.
        for (const auto& secret : secrets_)
            EXPECT_EQ(haystack.find(secret), std::string::npos) << "a secret leaked: " << secret.substr(0, 6) << "...";
    }

    json::value state_file_json() { return vc::loads(vt::slurp(state_file())); }

    IdentityStandIn idp;
    vc::WorkerPool pool{2};
    // Captures from debug level up, so the audit covers debug messages as well as warnings.
    vt::LogCapture logs{100000, spdlog::level::debug};
    // Null until SetUp has got past the skip. The providers use it through a plain pointer.
    std::unique_ptr<vc::ScaledClock> clock;
    std::shared_ptr<vc::CredentialStore> store;
    // Atomic because the provider's callback writes it while the test thread reads it.
    std::atomic<int> auth_calls{0};

private:
    double speed_;
    Keyring keyring_;
    // Set only for Keyring::Absent, and held as long as the fixture so that no bus appears in the
    // middle of a test.
    std::optional<vt::NoSessionBus> no_bus_;
    fs::path dir_;
    std::optional<std::string> saved_data_dir_;
    std::vector<std::shared_ptr<va::OidcProvider>> providers_;
    std::vector<va::AuthStatus> statuses_;
    std::set<std::string> secrets_;
};

// 1 s of protocol time passes in 5 ms.
class SignInIntegration : public SignInFixture {
protected:
    // At this speed the default code lifetime of 600 s takes 3 s of real time, and the access
    // lifetime of 3600 s takes 18 s, so an access token does not run out within one wait of about
    // 8 s.
    SignInIntegration() : SignInFixture(200.0, Keyring::Running) {}
};

// Time stands still until the test advances it.
class SignInSteppedIntegration : public SignInFixture {
protected:
    // One second of protocol time would take a million real seconds, so in practice only advance()
    // moves the clock. The value is also below the 1.0 that sign_in checks for.
    SignInSteppedIntegration() : SignInFixture(1e-6, Keyring::Running) {}
};

class SignInNoSecretServiceIntegration : public SignInFixture {
protected:
    SignInNoSecretServiceIntegration() : SignInFixture(200.0, Keyring::Absent) {}
};

// ---------------------------------------------------------------------------
// Sign-in and restart.

TEST_F(SignInSteppedIntegration, DeviceFlowSignInPersistsAndARestartRefreshesSilently)
{
    auto p = make_provider();
    // One outcome for each of the three polls stepped through below; the third approves.
    queue_outcomes({"authorization_pending", "authorization_pending", "success"});
    va::DeviceStart flow = start_login(p);
    EXPECT_FALSE(flow.user_code.empty());
    EXPECT_EQ(flow.interval, 1);
    // The whole object is compared, so an added field such as the device code would fail here.
    EXPECT_EQ(status(p).login, (json::object{{"verification_uri_complete", flow.verification_uri_complete},
                                             {"verification_uri", flow.verification_uri},
                                             {"user_code", flow.user_code}}));

    // The first poll waits one full interval.
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0; }));
    // The clock lists the sleeps so far, so this also shows that nothing but the poll has slept.
    EXPECT_EQ(clock->sleeps(), std::vector<vc::Clock::Duration>{1s});
    EXPECT_TRUE(token_requests(DEVICE_GRANT).empty());
    for (std::size_t polls = 1; polls <= 3; ++polls) {
        // Each step waits for the sleep before advancing and for the request after it. Without the
        // first wait the advance could come before the sleep starts; without the second, the next
        // step could begin too early.
        ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0; }));
        clock->advance(1s);
        ASSERT_TRUE(wait_until([&] { return token_requests(DEVICE_GRANT).size() >= polls; }));
    }
    // The last poll's request is recorded before the provider has handled its answer, so the
    // sign-in itself has to be waited for.
    ASSERT_TRUE(wait_until([&] { return signed_in(p) && auth_calls == 1; }));
    va::AuthStatus s = status(p);
    EXPECT_TRUE(s.authenticated);
    EXPECT_EQ(s.user, (json::object{{"sub", "user-1"},
                                    {"preferred_username", "ada"},
                                    {"email", "ada@example.test"},
                                    {"name", "Ada Lovelace"}}));
    EXPECT_TRUE(s.login.empty());
    EXPECT_EQ(s.error, "");
    EXPECT_FALSE(flow_running(p));
    for (const auto& poll : token_requests(DEVICE_GRANT)) {
        EXPECT_EQ(poll.at("device_code"), flow.device_code);
        EXPECT_EQ(poll.at("client_id"), "account");
    }

    // The file holds only the user, owner-only; the store the refresh token.
    struct stat st {};
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(state_file_json(), (json::object{{"user", s.user}}));
    std::optional<std::string> stored = stored_refresh_token();
    ASSERT_TRUE(stored && !stored->empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(state_dir()), fs::directory_iterator()), 1)
        << "no temporary file remains";
    EXPECT_EQ(auth_calls, 1);

    // A restart: the user is back at once, the token after the first status
    // query, with one refresh request carrying the stored refresh token.
    auto restarted = make_provider();
    // Same state directory and store, so this provider finds what the first one saved. It restores
    // the user and the refresh token but no access token, hence not authenticated yet.
    load_persisted(restarted);
    EXPECT_EQ(status(restarted).user, s.user);
    EXPECT_FALSE(status(restarted).authenticated);
    EXPECT_FALSE(signed_in(restarted));
    EXPECT_TRUE(on_loop([restarted] { return restarted->has_refresh_token(); }));
    // Reset before the refresh so that the count belongs to the restarted provider.
    auth_calls = 0;
    va::AuthStatus after = status_once(restarted);
    EXPECT_TRUE(after.authenticated);
    auto refreshes = token_requests("refresh_token");
    // The recordings were not cleared, so the single refresh also shows that the first provider
    // sent none; its token lasts 3600 s and the clock stands still.
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].at("refresh_token"), *stored);
    ASSERT_TRUE(wait_until([&] { return auth_calls == 1; }));
    EXPECT_TRUE(signed_in(restarted));
    EXPECT_NE(stored_refresh_token(), stored) << "the new refresh token replaced the old one";
    expect_no_secrets();
}

// ---------------------------------------------------------------------------
// Device flow ends.

struct FlowCase {
    // Also steers the test: a name starting with slow_down turns on the check of the sleep lengths
    // and the sign-out.
    std::string name;
    std::vector<std::string> outcomes;
    // Status and body of a literal token answer, used in place of the named outcomes.
    std::optional<std::pair<int, std::string>> html_answer;
    bool authenticated;
    std::string error;
    // Text looked for in the whole log. The log is not cleared between cases, so it should be a
    // line that no earlier case writes.
    std::string log_line;
};

TEST_F(SignInIntegration, DeviceFlowEnds)
{
    const FlowCase cases[] = {
        {"slow_down twice, then approved", {"slow_down", "slow_down", "success"}, {}, true, "", "oidc login ok user=ada"},
        {"denied", {"access_denied"}, {}, false, "access_denied", "INFO quorv_ai_agent_vyn.auth.provider oidc device flow access_denied"},
        {"code expired", {"authorization_pending", "expired_token"}, {}, false, "expired_token",
         "oidc device flow expired_token"},
        {"another error code", {"invalid_grant"}, {}, false, "invalid_grant", "WARNING quorv_ai_agent_vyn.auth.provider oidc device flow error: invalid_grant"},
        {"a gateway's HTML error page", {}, std::make_pair(502, "<html><body>502 Bad Gateway</body></html>"), false,
         "Expecting value: line 1 column 1 (char 0)", "oidc device flow poll failed: Expecting value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_provider();
        idp.clear_recordings();
        queue_outcomes(c.outcomes);
        if (c.html_answer)
            queue_token_answer(c.html_answer->first, c.html_answer->second, "text/html");
        // The clock's list runs through all cases, so this case's sleeps start at the present
        // length.
        const std::size_t sleeps_before = clock->sleeps().size();
        start_login(p);
        ASSERT_TRUE(wait_until([&] { return !flow_running(p); }));
        va::AuthStatus s = status(p);
        EXPECT_EQ(s.authenticated, c.authenticated);
        EXPECT_EQ(s.error, c.error);
        EXPECT_TRUE(s.login.empty());
        EXPECT_NE(logs.text().find(c.log_line), std::string::npos) << logs.text();
        if (c.name.starts_with("slow_down")) {
            // From an interval of 1 s: 1, then 6, then 11 s between polls.
            auto sleeps = clock->sleeps();
            // At least three, not exactly: once signed in, the provider's background loop may have
            // added a sleep of its own.
            ASSERT_GE(sleeps.size(), sleeps_before + 3);
            EXPECT_EQ(std::vector<vc::Clock::Duration>(sleeps.begin() + static_cast<long>(sleeps_before),
                                                       sleeps.begin() + static_cast<long>(sleeps_before) + 3),
                      (std::vector<vc::Clock::Duration>{1s, 6s, 11s}));
            // Removes the stored sign-in so that it is not carried into the next case.
            logout(p);
        }
    }
    expect_no_secrets();
}

TEST_F(SignInSteppedIntegration, AnUnreachableProviderIsTransientUntilTheFlowExpires)
{
    // The code lives for 20 s. The test advances 1 s and 1 s, then 30 s, which ends at 32 s and so
    // past the deadline.
    set_timing(1, 20, 3600);
    auto p = make_provider();
    // Far more pending answers than there are polls, so the flow cannot be approved by running out
    // of them.
    queue_outcomes(std::vector<std::string>(200, "authorization_pending"));
    start_login(p);
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0; }));
    clock->advance(1s);
    ASSERT_TRUE(wait_until([&] { return !token_requests(DEVICE_GRANT).empty(); }));
    idp.stop(); // every later poll is refused
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0; }));
    clock->advance(1s);
    // A refused connection leaves no recording to count, so the log line is the sign that the
    // second poll was made.
    ASSERT_TRUE(wait_until([&] { return logs.text().find("oidc device flow transient network error: ") != std::string::npos; }));
    EXPECT_TRUE(flow_running(p)) << "a refused poll does not end the flow";
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0; }));
    clock->advance(30s); // past the deadline
    ASSERT_TRUE(wait_until([&] { return !flow_running(p); }));
    va::AuthStatus s = status(p);
    EXPECT_EQ(s.error, "device flow expired");
    EXPECT_FALSE(s.authenticated);
    const std::string text = logs.text();
    EXPECT_NE(text.find("oidc device flow transient network error: "), std::string::npos) << text;
    EXPECT_NE(text.find("oidc device flow poll failed: device flow expired"), std::string::npos) << text;
    expect_no_secrets();
}

TEST_F(SignInIntegration, CloseWhilePollingStopsTheFlowAndWritesNothing)
{
    auto p = make_provider();
    queue_outcomes(std::vector<std::string>(200, "authorization_pending"));
    start_login(p);
    ASSERT_TRUE(wait_until([&] { return !token_requests(DEVICE_GRANT).empty(); }));
    on_loop([p] { return p->close(); });
    EXPECT_FALSE(flow_running(p));
    // Counted after the close has returned, so a poll that was already under way is in the number
    // and does not look like a new one.
    const std::size_t polls = token_requests(DEVICE_GRANT).size();
    // Ten poll intervals of clock time: no poll follows the close.
    on_loop([]() -> asio::awaitable<void> { co_await vc::sleep_for(50ms); });
    EXPECT_EQ(token_requests(DEVICE_GRANT).size(), polls);
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_EQ(stored_refresh_token(), std::nullopt);
    // Stopping a flow by closing is not reported as a failed sign-in.
    EXPECT_EQ(status(p).error, "");
    expect_no_secrets();
}

TEST_F(SignInIntegration, ASecondStartLoginStopsTheFirstFlow)
{
    auto p = make_provider();
    queue_outcomes(std::vector<std::string>(200, "authorization_pending"));
    va::DeviceStart first = start_login(p);
    ASSERT_TRUE(wait_until([&] { return !token_requests(DEVICE_GRANT).empty(); }));
    va::DeviceStart second = start_login(p);
    EXPECT_NE(first.device_code, second.device_code);
    // Cleared once the second start has returned, so a first flow still polling would show up
    // below with its own device code.
    idp.clear_recordings();
    EXPECT_EQ(status(p).login["user_code"], json::value(second.user_code));
    ASSERT_TRUE(wait_until([&] { return token_requests(DEVICE_GRANT).size() >= 3; }));
    for (const auto& poll : token_requests(DEVICE_GRANT))
        EXPECT_EQ(poll.at("device_code"), second.device_code);
    // Sign-out also ends a flow that is still waiting for approval, which is why the login details
    // are gone afterwards.
    logout(p);
    EXPECT_TRUE(status(p).login.empty());
    expect_no_secrets();
}

// ---------------------------------------------------------------------------
// Refresh.

TEST_F(SignInSteppedIntegration, ConcurrentStatusQueriesShareOneRefresh)
{
    set_timing(1, 600, 100);
    auto p = make_provider();
    sign_in(p);
    // Waits until the background loop has gone to sleep. If it were still awake, it could see the
    // token as due after the advance and take part in the refresh.
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0 && auth_calls == 1; }));
    const double first_expiry = status(p).expires_at;
    idp.clear_recordings();
    // Of the 100 s lifetime about 55 s remain, which already counts as due.
    clock->advance(45s); // due; the background loop still sleeps

    std::vector<va::AuthStatus> answers;
    // Provider and vector are passed as parameters, not captured: the lambda is a temporary that
    // is gone after this statement, while parameters live on in the coroutine's frame.
    for (int i = 0; i < 5; ++i)
        loop.spawn([](std::shared_ptr<va::OidcProvider> provider, std::vector<va::AuthStatus>& out)
                       -> asio::awaitable<void> { out.push_back(co_await provider->status_once()); }(p, answers),
                   "status query");
    // The vector is filled on the loop thread, so both its size and its contents are read there.
    ASSERT_TRUE(wait_until([&] { return on_loop([&] { return answers.size(); }) == 5; }));
    EXPECT_EQ(token_requests("refresh_token").size(), 1u);
    ASSERT_TRUE(wait_until([&] { return auth_calls == 2; }));
    const auto seen = on_loop([&] { return answers; });
    for (const auto& a : seen) {
        record(a);
        EXPECT_TRUE(a.authenticated);
        EXPECT_GT(a.expires_at, first_expiry);
        // Equal expiry times show that the five queries got the result of the same refresh.
        EXPECT_EQ(a.expires_at, seen.front().expires_at);
    }
    // Gives a second notification time to arrive before the count is checked.
    on_loop([]() -> asio::awaitable<void> { co_await vc::sleep_for(20ms); });
    EXPECT_EQ(auth_calls, 2) << "one refresh, one notification";
    expect_no_secrets();
}

TEST_F(SignInSteppedIntegration, ARefusedRefreshTokenIsDroppedAndTheAccessTokenServesUntilExpiry)
{
    set_timing(1, 600, 100);
    auto p = make_provider();
    sign_in(p);
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0; }));
    ASSERT_TRUE(stored_refresh_token().has_value());
    // Answers the next token request, which is the refresh made by the status query.
    queue_outcomes({"invalid_grant"});
    clock->advance(45s);
    va::AuthStatus s = status_once(p);
    ASSERT_TRUE(wait_until([&] { return logs.text().find("keycloak refresh failed: invalid_grant") != std::string::npos; }));
    // The access token still has about 55 s to run, so losing the refresh token does not sign the
    // user out at once.
    EXPECT_TRUE(s.authenticated);
    EXPECT_FALSE(on_loop([p] { return p->has_refresh_token(); }));
    EXPECT_EQ(stored_refresh_token(), std::nullopt);
    EXPECT_EQ(state_file_json().at("user").at("preferred_username"), json::value("ada")) << "the user stays";

    // 45 s and 60 s make 105 s, past the lifetime of 100 s. The advance also wakes the background
    // loop, so the count below covers its attempts too.
    clock->advance(60s); // past the expiry
    s = status_once(p);
    EXPECT_FALSE(s.authenticated);
    EXPECT_EQ(s.user.at("sub"), json::value("user-1"));
    EXPECT_EQ(token_requests("refresh_token").size(), 1u) << "nothing more to refresh with";
    expect_no_secrets();
}

TEST_F(SignInSteppedIntegration, AnUnreachableProviderKeepsTheRefreshToken)
{
    set_timing(1, 600, 100);
    auto p = make_provider();
    sign_in(p);
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0; }));
    // Kept to show that the very same token is still stored after the failed refresh. A refusal by
    // the provider drops the token; a provider that cannot be reached does not.
    std::optional<std::string> stored = stored_refresh_token();
    ASSERT_TRUE(stored);
    // Stopped before the clock moves, so no refresh can succeed first.
    idp.stop();
    clock->advance(45s);
    va::AuthStatus s = status_once(p);
    EXPECT_TRUE(s.authenticated);
    EXPECT_NE(logs.text().find("oidc refresh failed: "), std::string::npos);
    EXPECT_TRUE(on_loop([p] { return p->has_refresh_token(); }));
    EXPECT_EQ(stored_refresh_token(), stored);
    expect_no_secrets();
}

TEST_F(SignInSteppedIntegration, SignOutWinsOverARefreshInFlight)
{
    set_timing(1, 600, 100);
    auto p = make_provider();
    sign_in(p);
    // The background loop made its first pass (not due) and sleeps for 60 s
    // of clock time; 45 s later the token is due but the loop still sleeps,
    // so the refresh comes from the status query alone.
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() > 0 && auth_calls == 1; }));
    clock->advance(45s);

    // Holds the refresh answer back long enough for the sign-out to finish while the request is
    // still open.
    delay_token_endpoint(1500ms);
    std::atomic<bool> done{false};
    loop.spawn([](std::shared_ptr<va::OidcProvider> provider, std::atomic<bool>& flag) -> asio::awaitable<void> {
        co_await provider->status_once();
        flag = true;
    }(p, done), "held refresh");
    ASSERT_TRUE(wait_until([&] { return token_requests("refresh_token").size() == 1; }));
    logout(p);
    EXPECT_FALSE(done) << "sign-out does not wait for the refresh";
    // The late answer has now been handled, so the checks below would catch a token or user that
    // it brought back.
    ASSERT_TRUE(wait_until([&] { return done.load(); }));

    va::AuthStatus s = status(p);
    EXPECT_FALSE(s.authenticated);
    EXPECT_TRUE(s.user.empty());
    EXPECT_FALSE(signed_in(p));
    EXPECT_FALSE(on_loop([p] { return p->has_refresh_token(); }));
    EXPECT_EQ(stored_refresh_token(), std::nullopt);
    // Sign-out writes an empty user and does not delete the file.
    EXPECT_EQ(state_file_json(), (json::object{{"user", json::object{}}}));
    EXPECT_NE(logs.text().find("oidc token answer dropped: signed out meanwhile"), std::string::npos);
    expect_no_secrets();
}

// ---------------------------------------------------------------------------
// The persisted sign-in.

TEST_F(SignInIntegration, AnOlderFileMovesItsRefreshTokenToTheStore)
{
    auto first = make_provider();
    sign_in(first);
    const std::string token = *stored_refresh_token();
    logout(first);
    // The older layout: the refresh token in the file itself.
    vt::spit(state_file(), vc::dumps(json::object{{"user", {{"sub", "user-1"}}}, {"refresh_token", token}}));

    // A store that refuses: the token serves this run, the file stays.
    auto refusing = make_provider({.credentials = std::make_shared<RefusingStore>(store)});
    const std::string before = vt::slurp(state_file());
    load_persisted(refusing);
    EXPECT_TRUE(on_loop([refusing] { return refusing->has_refresh_token(); }));
    // Rewriting the file without the token would lose it, as the store did not take it.
    EXPECT_EQ(vt::slurp(state_file()), before);
    EXPECT_NE(logs.text().find("oidc state persist failed: credential store write failed: access refused"),
              std::string::npos);

    // A store that accepts: migrated.
    auto p = make_provider();
    load_persisted(p);
    EXPECT_EQ(status(p).user, (json::object{{"sub", "user-1"}}));
    EXPECT_EQ(stored_refresh_token(), token);
    EXPECT_EQ(state_file_json(), (json::object{{"user", {{"sub", "user-1"}}}}));
    // Not only moved but usable: the provider has no access token here, so this answer needs a
    // refresh with the migrated token.
    EXPECT_TRUE(status_once(p).authenticated);
    expect_no_secrets();
}

TEST_F(SignInIntegration, BadStateFilesRestoreNothing)
{
    struct Case {
        std::string name;
        std::string bytes;
        // JSON that is cut short is logged and treated as no sign-in, while bytes that are not
        // UTF-8 or values of the wrong shape raise AuthError.
        bool throws;
        std::string log_line;
    };
    const Case cases[] = {
        {"a JSON array", "[]", true, ""},
        {"not JSON", "{\"user\": ", false, "oidc state load failed: Expecting value"},
        {"not UTF-8", "{\"user\": {\"name\": \"\xff\"}, \"refresh_token\": \"r\"}", true, ""},
        {"user of the wrong type", "{\"user\": [1], \"refresh_token\": \"legacy\"}", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::spit(state_file(), c.bytes);
        auto p = make_provider();
        if (c.throws) {
            EXPECT_THROW(load_persisted(p), va::AuthError);
        } else {
            EXPECT_NO_THROW(load_persisted(p));
        }
        if (!c.log_line.empty()) {
            EXPECT_NE(logs.text().find(c.log_line), std::string::npos) << logs.text();
        }
        // Holds after a throw as well: a file that fails halfway leaves neither user nor sign-in
        // behind.
        va::AuthStatus s = status(p);
        EXPECT_FALSE(s.authenticated);
        EXPECT_TRUE(s.user.empty());
        EXPECT_EQ(vt::slurp(state_file()), c.bytes) << "the file is left as it was";
    }
}

TEST_F(SignInIntegration, BadTokenAnswersLeaveTheHeldSignInUnchanged)
{
    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    // The same provider goes through all the cases, so the sign-in made here has to survive each
    // bad answer in turn.
    auto p = make_provider();
    sign_in(p);
    const std::string token = on_loop([p] { return p->bearer_token(); });
    const std::string file = vt::slurp(state_file());
    // The quotes are part of the value, so it can be spliced into a raw JSON body as a string.
    const std::string access = R"("eyJhbGciOiJub25lIn0.eyJzdWIiOiJtYWxsb3J5In0.")";
    const Case cases[] = {
        {"expires_in is not a number", R"({"access_token": )" + access + R"(, "expires_in": "abc"})",
         "invalid literal for int() with base 10: 'abc'"},
        {"not an object", "[1, 2]", "keycloak token response is not a JSON object"},
        {"empty access token", R"({"access_token": "", "refresh_token": "r-new"})",
         "keycloak token response has no access_token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 200 with an unusable body, taken by the first poll of the flow started next.
        queue_token_answer(200, c.body);
        start_login(p);
        ASSERT_TRUE(wait_until([&] { return !flow_running(p); }));
        va::AuthStatus s = status(p);
        EXPECT_EQ(s.error, c.error);
        // The error belongs to the new flow alone. The first case carries a usable access token
        // beside the bad expires_in, so the unchanged bearer token shows that nothing is taken
        // from a partly valid answer.
        EXPECT_TRUE(s.authenticated);
        EXPECT_EQ(s.user.at("sub"), json::value("user-1"));
        EXPECT_EQ(on_loop([p] { return p->bearer_token(); }), token);
        EXPECT_EQ(vt::slurp(state_file()), file);
        EXPECT_NE(logs.text().find("oidc device flow poll failed: " + c.error), std::string::npos);
    }
    expect_no_secrets();
}

TEST_F(SignInIntegration, AnUnexpectedDeviceAnswerIsReportedWithItsSecretsRedacted)
{
    auto p = make_provider();
    // Status 200 but no user_code, so the payload is refused and quoted in the message.
    control("/answers", {{"service", "identity"},
                         {"method", "POST"},
                         {"path", DEVICE_PATH},
                         {"status", 200},
                         {"body", R"({"device_code": "dc-secret-1234", "access_token": "at-secret-5678", "verification_uri": "https://x"})"}});
    try {
        start_login(p);
        ADD_FAILURE() << "start_login succeeded without a user code";
    } catch (const va::AuthError& e) {
        // Redaction goes by field: the two secret values are replaced and the harmless address
        // stays readable.
        EXPECT_EQ(std::string(e.what()), "keycloak device start: unexpected payload {\"device_code\": \"[redacted]\", "
                                         "\"access_token\": \"[redacted]\", \"verification_uri\": \"https://x\"}");
    }
    control("/answers", {{"service", "identity"},
                         {"method", "POST"},
                         {"path", DEVICE_PATH},
                         {"status", 503},
                         {"body", std::string(300, 'x')}});
    try {
        start_login(p);
        ADD_FAILURE() << "start_login succeeded on a 503";
    } catch (const va::AuthError& e) {
        // Of the 300 characters in the body the message keeps the first 200.
        EXPECT_EQ(std::string(e.what()), "keycloak device start failed: 503 " + std::string(200, 'x'));
    }
    EXPECT_FALSE(flow_running(p));
}

TEST_F(SignInIntegration, AnIssuerInTheClearIsRefusedAndTheRestoredSignInKept)
{
    auto first = make_provider();
    sign_in(first);
    // Plain http to a named host. The state directory and store are shared with the first
    // provider, so its sign-in can be restored.
    auto p = make_provider({.issuer = "http://idp.example/realms/plimo"});
    load_persisted(p);
    // Cleared so that the empty list at the end proves the refused provider sent nothing at all,
    // neither for the start nor for the refresh.
    idp.clear_recordings();
    EXPECT_THROW(start_login(p), va::InsecureIssuerError);
    // The refused address makes the refresh fail in the log and not as an exception; user and
    // refresh token stay.
    va::AuthStatus s = status_once(p);
    EXPECT_FALSE(s.authenticated);
    EXPECT_EQ(s.user.at("sub"), json::value("user-1"));
    EXPECT_TRUE(on_loop([p] { return p->has_refresh_token(); }));
    EXPECT_NE(logs.text().find("oidc refresh failed: identity provider address refused: http://idp.example"),
              std::string::npos);
    EXPECT_TRUE(idp.requests().empty());
    expect_no_secrets();
}

// ---------------------------------------------------------------------------
// Without a Secret Service.

TEST_F(SignInNoSecretServiceIntegration, TheSignInHoldsForThisProcessOnly)
{
    auto p = make_provider();
    // Succeeds although saving fails: the notification still comes and the tokens are held in
    // memory.
    sign_in(p);
    EXPECT_TRUE(status(p).authenticated);
    EXPECT_NE(logs.text().find("oidc state persist failed: credential store write failed: "), std::string::npos);
    // Nothing secret goes to a file instead (the write stops at the store).
    EXPECT_FALSE(fs::exists(state_file()));
    auto restarted = make_provider();
    load_persisted(restarted);
    // Nothing reached the store or the file, so a new provider has nothing to restore.
    EXPECT_FALSE(on_loop([restarted] { return restarted->has_refresh_token(); }));
    EXPECT_TRUE(status_once(p).authenticated);
    // Sign-out has to work without a store as well, even though there is no stored token it could
    // delete.
    logout(p);
    EXPECT_FALSE(status(p).authenticated);
    expect_no_secrets();
}

} // namespace
