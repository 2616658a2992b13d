// Settings, token claims, the provider's state and queries, the persisted
// sign-in and the token request. The device flow, sign-out and shutdown are
// in provider_flow.cpp; token application, refresh and notification in
// provider_refresh.cpp.
#include "quorv_ai_agent_vyn/auth/provider.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/auth/provider_detail.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/system/environ.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using common::is_cancellation;
using provider_detail::log;

namespace {

// Appended straight to issuer_, so the leading slash here relies on the constructor having removed
// the issuer's trailing ones.
constexpr std::string_view TOKEN_PATH = "/protocol/openid-connect/token";

// One base64url segment that may lack its padding. Throws common::Base64Error.
std::string b64url_decode(std::string_view part)
{
    // Maps the URL alphabet back to the standard one ('-' to '+', '_' to '/'), because
    // base64_decode is given ordinary padded base64.
    std::string text(part);
    for (char& c : text) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Pads to a multiple of four. Six characters get (4 - 2) % 4 = 2 signs; eight get (4 - 0) % 4
    // = 0, where the outer modulo prevents four needless ones.
    text.append((4 - text.size() % 4) % 4, '=');
    return common::base64_decode(text);
}

// Names a JSON kind for the error texts of load_persisted. The signed, unsigned and floating kinds
// all fall to the default and read as "number".
std::string_view kind_name(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::object: return "object";
    default: return "number";
    }
}

// Carries the outcome of a read from the pool thread back to the loop without throwing. When
// exists is false there is nothing to restore; when read_error is set, bytes is empty.
struct StateFile {
    bool exists = false;
    std::string bytes;
    std::string read_error;
};

StateFile read_state_file(const std::filesystem::path& path)
{
    StateFile file;
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as no saved
    // sign-in, just like a missing file or a directory.
    if (!std::filesystem::is_regular_file(path, ec))
        return file;
    file.exists = true;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        file.read_error = "open " + path.string() + ": " + std::generic_category().message(errno);
        return file;
    }
    std::ostringstream bytes;
    // An empty file sets failbit on the output stream and not on `in`, so the bad() test below
    // does not take it for a read error.
    bytes << in.rdbuf();
    if (in.bad()) {
        file.read_error = "read " + path.string() + ": " + std::generic_category().message(errno);
        return file;
    }
    file.bytes = std::move(bytes).str();
    return file;
}

} // namespace

// ---------------------------------------------------------------------------
// Shared pieces.

namespace provider_detail {

// The static shared pointer is set on the first call and held for the rest of the process, so the
// returned reference stays valid.
spdlog::logger& log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.auth.provider");
    return *logger;
}

// Redacts a copy, so the caller's answer keeps its tokens and can still be used. Only members that
// are present are replaced; none is added.
std::string redacted_text(const json::object& data)
{
    json::object copy = data;
    for (std::string_view secret : {"device_code", "access_token", "refresh_token", "id_token"}) {
        if (auto* v = copy.if_contains(secret))
            *v = "[redacted]";
    }
    return common::dumps(copy, {.ensure_ascii = false});
}

} // namespace provider_detail

void OidcProvider::Task::cancel()
{
    // Terminal is the cancellation type that co_spawn coroutines react to by default; a weaker
    // type would be filtered out. Once done is set there is no operation left to signal.
    if (!done)
        signal.emit(asio::cancellation_type::terminal);
}

// ---------------------------------------------------------------------------
// Settings and claims.

std::string keycloak_issuer()
{
    return common::getenv_pref({KEYCLOAK_ISSUER_ENV}, KEYCLOAK_ISSUER);
}

json::object decode_jwt_payload(std::string_view token)
{
    // For "aa.bb.cc" first is 2 and second is 5, so the piece is substr(3, 2) = "bb". Without a
    // second dot the piece runs to the end of the text.
    std::size_t first = token.find('.');
    if (first == std::string_view::npos)
        return {};
    std::size_t second = token.find('.', first + 1);
    std::string_view piece =
        token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    try {
        std::string bytes = b64url_decode(piece);
        // The decoded bytes are arbitrary input, so they are checked as UTF-8 before parsing. A
        // payload that is valid JSON but not an object also ends as an empty object.
        if (!common::is_valid_utf8(bytes))
            return {};
        json::value claims = common::loads(bytes);
        if (claims.is_object())
            return std::move(claims.get_object());
    } catch (const std::exception&) {
        // Not base64url or not JSON: a token without claims.
    }
    return {};
}

// ---------------------------------------------------------------------------
// State and queries.

std::shared_ptr<OidcProvider> OidcProvider::create(asio::any_io_executor loop, common::WorkerPool& pool,
                                                   OidcProviderOptions options)
{
    // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
    // provider must be owned by a shared_ptr because start_task calls shared_from_this.
    return std::shared_ptr<OidcProvider>(new OidcProvider(std::move(loop), pool, std::move(options)));
}

// Fills every empty option with its default. Members initialise in declaration order, so http_ can
// use loop_, which by then holds the executor moved out of the `loop` parameter.
OidcProvider::OidcProvider(asio::any_io_executor loop, common::WorkerPool& pool, OidcProviderOptions options)
    : loop_(std::move(loop)),
      pool_(pool),
      clock_(options.clock != nullptr ? *options.clock : common::system_clock()),
      store_(options.credentials ? std::move(options.credentials) : common::secret_service_store()),
      issuer_(common::rstrip(options.issuer.empty() ? keycloak_issuer() : options.issuer, "/")),
      client_id_(common::strip(options.client_id.empty() ? std::string(OIDC_CLIENT_ID) : options.client_id)),
      scope_(common::strip(options.scope.empty() ? std::string(DEVICE_SCOPE) : options.scope)),
      on_auth_(std::move(options.on_auth)),
      http_(std::make_unique<common::HttpClient>(
          loop_, common::HttpClientOptions{
                     .timeouts = common::HttpTimeouts::all(std::chrono::seconds(HTTP_TIMEOUT_SECONDS))}))
{
}

// Defined here, where HttpClient is a complete type; the header only forward-declares it, and the
// unique_ptr needs the full type to delete it.
OidcProvider::~OidcProvider() = default;

std::filesystem::path OidcProvider::state_path() const
{
    return paths::state_dir() / AUTH_STATE_FILE;
}

AuthStatus OidcProvider::status() const
{
    const double now = clock_.wall_seconds();
    AuthStatus s;
    // Applies the same test as bearer_token(), so the two agree on whether a token is usable. The
    // bound is exclusive: with expiry at 1000.0, a clock at 999.9 counts as signed in and 1000.0
    // does not.
    s.authenticated = !access_token_.empty() && now < token_expires_at_;
    s.user = user_;
    s.expires_at = token_expires_at_;
    // The flow's device_code is left out on purpose, since this object goes to the page.
    if (flow_) {
        s.login = json::object{{"verification_uri_complete", flow_->verification_uri_complete},
                               {"verification_uri", flow_->verification_uri},
                               {"user_code", flow_->user_code}};
    }
    s.error = last_error_;
    return s;
}

std::string OidcProvider::bearer_token() const
{
    // Expiry is checked on every call, so an outdated token is withheld even while access_token_
    // still holds it.
    if (!access_token_.empty() && clock_.wall_seconds() < token_expires_at_)
        return access_token_;
    return {};
}

// Both request builders, token_request and request_device_code, call this before building a form,
// so a refused address receives nothing.
void OidcProvider::check_issuer() const
{
    if (!common::url_may_carry_secret(issuer_))
        throw InsecureIssuerError("identity provider address refused: " + issuer_ +
                                  " is neither https nor http to this machine, and sign-in secrets never "
                                  "travel in the clear");
}

// Nobody awaits the spawned coroutine; callers watch it through `task` instead. The completion
// handler holds `task`, which keeps the signal alive as long as its slot is bound, and it copies
// `name` because the view may not last that long.
void OidcProvider::start_task(const std::shared_ptr<Task>& task, asio::awaitable<void> body, std::string_view name)
{
    auto self = shared_from_this();
    // The lambda captures nothing and takes the provider as a parameter, which is stored in the
    // coroutine frame. A capture would dangle, because `run` is gone once start_task returns.
    auto run = [](std::shared_ptr<OidcProvider> keep, asio::awaitable<void> inner) -> asio::awaitable<void> {
        co_await std::move(inner);
        keep.reset();
    };
    asio::co_spawn(loop_, run(std::move(self), std::move(body)),
                   asio::bind_cancellation_slot(
                       task->signal.slot(), [task, name = std::string(name)](std::exception_ptr error) {
                           // done is set before ended wakes its waiters, so whoever resumes sees a
                           // finished task and a late cancel() does nothing.
                           task->done = true;
                           task->ended.set();
                           // Cancellation is the normal way to stop a task and is not reported.
                           // Other failures are logged here because there is no awaiting caller to
                           // receive them.
                           if (error && !is_cancellation(error)) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const std::exception& e) {
                                   log().error("background task failed name={} error={}", name, e.what());
                               } catch (...) {
                                   log().error("background task failed name={}", name);
                               }
                           }
                       }));
}

// ---------------------------------------------------------------------------
// Persisted sign-in.

asio::awaitable<void> OidcProvider::load_persisted()
{
    // The path is computed on the loop and captured by value; the blocking file read then runs on
    // the pool so the loop stays responsive.
    const std::filesystem::path path = state_path();
    auto read = [path] { return read_state_file(path); };
    StateFile file = co_await common::run_on_pool(pool_, std::move(read));
    // A missing file is the ordinary first start and returns silently. Read and syntax failures
    // are logged and leave the provider signed out, while wrong content throws.
    if (!file.exists)
        co_return;
    if (!file.read_error.empty()) {
        log().warn("oidc state load failed: {}", file.read_error);
        co_return;
    }
    if (!common::is_valid_utf8(file.bytes))
        throw AuthError("oidc state file " + path.string() + " is not UTF-8 text");
    json::value data;
    std::string syntax_error;
    try {
        data = common::loads(file.bytes);
    } catch (const common::JsonDecodeError& e) {
        syntax_error = e.what();
    }
    if (!syntax_error.empty()) {
        log().warn("oidc state load failed: {}", syntax_error);
        co_return;
    }
    if (!data.is_object())
        throw AuthError("oidc state file " + path.string() + " holds a JSON " + std::string(kind_name(data)) +
                        ", not an object");
    // A reference into `data`, which must stay alive and unchanged until the user has been copied
    // below.
    const json::object& state = data.get_object();
    const std::string legacy = common::member_text(state, "refresh_token", {.form = common::TextForm::json});

    std::optional<std::string> stored;
    auto store = store_;
    auto lookup = [store, path, &stored] { stored = store->read(path); };
    auto read_store = common::run_on_pool(pool_, std::move(lookup));
    // A store failure becomes text instead of an exception, so a token kept in an older file can
    // still be used.
    const std::optional<std::string> store_failure = co_await common::failure_of(std::move(read_store));
    if (store_failure)
        log().warn("oidc state load failed: {}", *store_failure);
    const bool store_read = !store_failure;

    // The store wins over the file, and an empty stored value counts as none. With "new" in the
    // store and "old" in the file, "new" is used and written back, and "old" disappears from the
    // file.
    const std::string token = stored && !stored->empty() ? *stored : legacy;
    if (token.empty())
        co_return;
    refresh_token_ = token;
    const json::value* user = state.if_contains("user");
    // A user that is missing or that py_truthy rejects is restored as an empty object; only other
    // non-object values are an error.
    if (user != nullptr && common::py_truthy(*user)) {
        if (!user->is_object())
            throw AuthError("oidc state file " + path.string() + ": \"user\" is a JSON " +
                            std::string(kind_name(*user)) + ", not an object");
        user_ = user->get_object();
    } else {
        user_ = {};
    }
    log().info("oidc: restored persisted refresh token");

    // An older file kept the refresh token itself: move it to the store and
    // rewrite the file without it. A store that refuses leaves the file as
    // it was, so the next start tries again.
    if (!legacy.empty() && store_read) {
        // persist_locked expects its caller to hold lock_.
        auto guard = co_await lock_.lock();
        co_await persist_locked();
    }
}

// Saves the current token and user, or erases the token when it is empty. A failure is only
// logged, so the caller carries on with the state in memory.
asio::awaitable<void> OidcProvider::persist_locked()
{
    // This coroutine lambda captures `this`, so it must outlive the awaitable it returns; the
    // named local does, as `op` is awaited in this same frame.
    auto write = [this]() -> asio::awaitable<void> {
        const std::filesystem::path path = state_path();
        // The job gets copies of everything it needs, because it runs on a pool thread and members
        // may be touched only on the loop.
        const std::string refresh = refresh_token_;
        // The refresh token is kept out of the file. After a logout the object is just an empty
        // "user".
        const json::object state{{"user", user_}};
        const std::string text = common::dumps(state, {.ensure_ascii = false, .indent = 2});
        auto store = store_;
        auto job = [store, path, refresh, text] {
            // The store first: when it refuses, the file keeps what the last
            // complete write left.
            if (refresh.empty())
                store->remove(path);
            else
                store->write(path, refresh);
            paths::create_private_directories(path.parent_path());
            // Owner-only from the first byte: the temporary file is created
            // 0600 and keeps that mode when it replaces the target.
            common::atomic_write(path, text, {.keep_mode = common::KeepMode::No, .new_file_mode = 0600});
        };
        co_await common::run_on_pool(pool_, std::move(job));
    };
    auto op = write();
    const std::optional<std::string> failure = co_await common::failure_of(std::move(op));
    if (failure)
        log().warn("oidc state persist failed: {}", *failure);
}

// ---------------------------------------------------------------------------
// Token request.

asio::awaitable<json::value> OidcProvider::token_request(Form form)
{
    // Checked before the form is encoded or sent, as it may hold a refresh token or device code.
    check_issuer();
    // Not followed: a redirect could take the form, and the refresh token or
    // device code in it, to another address.
    common::HttpRequest request{.method = "POST",
                                .url = issuer_ + std::string(TOKEN_PATH),
                                .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                            {"Accept", "application/json"}},
                                .body = common::encode_form(form),
                                .redirects = common::Redirects::DoNotFollow};
    common::HttpResponse response = co_await http_->request(std::move(request));
    // The status is not examined: OAuth reports errors as JSON with an "error" member, usually
    // under status 400, and poll_loop needs that member to tell a pending approval from a refusal.
    co_return common::loads(response.body);
}

} // namespace quorv_ai_agent_vyn::auth
