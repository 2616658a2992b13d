/*
 * Turns four POST requests of the page's git dialog into git runs on one work tree and shapes the
 * outcome as JSON. A handler parses the body and resolves the repository first, then hands the
 * blocking git work to the request's worker pool and awaits it there. All git processes started
 * here go through run_git_cmd, which reports failures as JSON objects instead of throwing its
 * spawn errors. A push with credentials also keeps a temporary askpass script alive for as long as
 * its coroutine frame exists. No state is shared between requests.
 */
#include "quorv_ai_agent_vyn/web/git/git_actions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/system/program_path.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"
#include "quorv_ai_agent_vyn/web/http/json_body.hpp"
#include "quorv_ai_agent_vyn/web/http/request_workspace.hpp"

namespace quorv_ai_agent_vyn::web {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Looks only at the first argument, so callers must pass the subcommand first and leave global
// options such as -c to run_git_cmd. A new subcommand that writes has to be added here, or it runs
// with GIT_OPTIONAL_LOCKS set to "0" like a read.
bool is_changing_command(const std::vector<std::string>& args)
{
    if (args.empty())
        return false;
    return args[0] == "add" || args[0] == "commit" || args[0] == "push";
}

// Carries "ok": false so that answer() and git_status_detail can test it just like a finished run.
// It has no "stdout", so that key may be read only after "ok" proved true.
json::object runner_failure(std::string error, std::string_view code)
{
    return json::object{{"ok", false}, {"error", std::move(error)}, {"code", code}};
}

// Has no "ok" key, unlike a runner failure: git was never started.
json::object refusal(std::string_view error, std::string_view code)
{
    return json::object{{"error", error}, {"code", code}};
}

Response not_repo() { return Response::json(refusal("not a git repository", "not_repo"), 400); }

// 200 exactly when git ran and succeeded.
Response answer(json::object result)
{
    // A missing or non-boolean "ok" counts as failure. A git that ran but exited non-zero, such as
    // a commit with nothing staged, also gives 400, with its output still in the body.
    const json::value* ok = result.if_contains("ok");
    const int status = ok != nullptr && ok->is_bool() && ok->as_bool() ? 200 : 400;
    return Response::json(result, status);
}

// The request body as a JSON object; nullopt for anything else (no body,
// malformed JSON, invalid UTF-8, a value that is not an object), which the
// routes answer as unreadable.
std::optional<json::object> read_body(const Request& request)
{
    boost::system::error_code ec;
    json::value value = json::parse(request.body, ec);
    // The error code is tested first; the value means nothing after a failed parse.
    if (ec || !value.is_object())
        return std::nullopt;
    return std::move(value.as_object());
}

// An absent or blank "repo_root" is expected to arrive as empty text, which git_root reads as the
// workspace root itself.
std::optional<fs::path> request_git_root(const json::object& body)
{
    return git_root(common::member_text(body, "repo_root", {.blank = common::Blank::strip}));
}

// A git action's request: its body and the repository it names.
struct GitRequest {
    json::object body;
    fs::path root;
};

// The body and the repository of a request, or its answer when its body is
// unreadable or names no repository.
std::variant<GitRequest, Response> git_request(const Request& request)
{
    auto body = read_body(request);
    if (!body)
        return invalid_json();
    auto root = request_git_root(*body);
    if (!root)
        return not_repo();
    return GitRequest{.body = std::move(*body), .root = std::move(*root)};
}

// The fields of `text` between runs of white space.
std::vector<std::string> split_blanks(std::string_view text)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t\n\r\f\v", at);
        if (start == std::string_view::npos)
            break;
        // find_first_of gives npos when the last field runs to the end of the text; the min turns
        // that into the text's size, so the loop ends. For example "2\t3\n" gives "2" and "3", and
        // the trailing newline adds no empty field.
        const std::size_t end = std::min(text.find_first_of(" \t\n\r\f\v", start), text.size());
        fields.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return fields;
}

// The askpass script file of one push: made exclusively (a name already
// taken is never opened, a link there never followed), removed with the
// object.
class AskpassFile {
public:
    AskpassFile()
    {
        // mkostemp overwrites the six X characters in place, so the buffer must be writable and
        // holds the real file name afterwards.
        std::string pattern = (fs::temp_directory_path() / (std::string(GIT_ASKPASS_PREFIX) + "XXXXXX")).string();
        common::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd)
            throw std::system_error(errno, std::system_category(), "create askpass script");
        // Set only once the file exists, so remove() can never be aimed at a name this object did
        // not create.
        path_ = pattern;
        // The descriptor is closed here because write_git_askpass opens the file again by its
        // path.
        fd.reset();
        try {
            write_git_askpass(path_);
        } catch (...) {
            // A destructor does not run for an object whose constructor threw, so the file has to
            // be removed by hand before the exception goes on.
            remove();
            throw;
        }
    }
    ~AskpassFile() { remove(); }
    // A copy would delete the same file a second time, possibly while the other object's push
    // still needs it.
    AskpassFile(const AskpassFile&) = delete;
    AskpassFile& operator=(const AskpassFile&) = delete;

    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

private:
    // Runs in the destructor and during exception handling, so a failed removal is swallowed
    // rather than thrown.
    void remove() noexcept
    {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

    fs::path path_;
};

} // namespace

std::optional<fs::path> git_root(std::string_view repo_root)
{
    fs::path dir;
    try {
        // A path the sandbox rejects is reported by exception; it becomes nullopt here, so the
        // routes answer it like a folder without a repository.
        dir = mcp_os::resolve_workspace_path(repo_root.empty() ? std::string_view(".") : repo_root);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::error_code ec;
    // With an error code passed in, a missing path yields false instead of throwing.
    if (!fs::is_directory(dir, ec))
        return std::nullopt;
    return git_status::find_git_root_for(dir);
}

json::object run_git_cmd(const std::vector<std::string>& args, const fs::path& cwd, double timeout_s,
                         const std::map<std::string, std::string>& env, GitTrust trust)
{
    const std::optional<std::string> git = common::which("git");
    if (!git)
        return runner_failure("git not found on the system", "missing");

    // Git compares safe.directory with the real path of the repository, so symbolic links are
    // resolved first. When that fails, the path is used as given and git itself judges it.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(cwd, ec);
    if (ec)
        resolved = cwd;
    common::SpawnOptions options{.argv = {*git}, .cwd = cwd};
    if (trust == GitTrust::Asked) {
        // The -c options must stand before the subcommand, because git reads them as its own only
        // there. An add ends up as: git -c safe.directory=<root> add -A.
        options.argv.insert(options.argv.end(), {"-c", "safe.directory=" + resolved.string()});
    } else {
        const std::vector<std::string> guard = git_status::git_guard_options(cwd);
        options.argv.insert(options.argv.end(), guard.begin(), guard.end());
    }
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env.set = env;
    // Writers keep git's own optional locks; a read must never take the
    // index lock to refresh its stat cache, since a lock left behind by a
    // killed backend would fail every later write in that repository.
    if (is_changing_command(args)) {
        // Both steps are needed: the erase drops a value the caller passed in env, the unset drops
        // one inherited from this process.
        options.env.set.erase("GIT_OPTIONAL_LOCKS");
        options.env.unset.push_back("GIT_OPTIONAL_LOCKS");
    } else {
        options.env.set["GIT_OPTIONAL_LOCKS"] = "0";
    }
    // With the null device as input, a git or hook that reads stdin meets end of file instead of
    // waiting.
    options.in = common::Stdio::Null;

    // Fractions of a second survive down to the millisecond: 0.5 becomes 500 ms, and anything
    // below 1 ms is cut to 0.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_s));
    const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(GIT_KILL_GRACE_S));
    common::RunResult result;
    try {
        result = common::run(options, {.timeout = limit, .kill_grace = grace});
    } catch (const common::SpawnError& e) {
        return runner_failure(e.what(), "os_error");
    } catch (const std::system_error& e) {
        return runner_failure(e.what(), "os_error");
    } catch (const std::invalid_argument& e) {
        // An argument or variable holding a NUL byte: no program can get it.
        return runner_failure(e.what(), "os_error");
    }
    // Tested before the return code, since a killed git has no exit status of its own worth
    // reporting.
    if (result.timed_out)
        return runner_failure("git command timed out after " + common::py_float_repr(timeout_s) + "s", "timeout");
    // Git's output may hold any bytes, such as file names in an old encoding, while JSON text must
    // be UTF-8, so invalid sequences are replaced.
    return json::object{
        {"ok", result.returncode == 0},
        {"stdout", common::decode_utf8_replace(result.out)},
        {"stderr", common::decode_utf8_replace(result.err)},
        {"exit_code", result.returncode},
    };
}

std::string sanitize_remote_url(std::string_view url)
{
    const std::string text = common::strip(url);
    if (text.empty())
        return {};
    // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
    std::string_view rest = text;
    std::string scheme;
    const std::size_t colon = text.find(':');
    // The cast matters: isalpha is undefined for a negative char, which bytes above 127 can be.
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]))) {
        const std::string_view candidate = std::string_view(text).substr(0, colon);
        const bool valid = std::all_of(candidate.begin(), candidate.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        if (valid) {
            scheme = candidate;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string_view authority;
    bool has_authority = false;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        // An authority that runs to the end of the text gives npos, and remove_prefix must not be
        // asked for more than the view holds.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        has_authority = true;
        const bool open = authority.find('[') != std::string_view::npos;
        const bool close = authority.find(']') != std::string_view::npos;
        // A bracket without its partner is a broken IPv6 host, so the text counts as no URL at
        // all.
        if (open != close)
            return {};
    }
    // The last "@" is taken, so a password that itself contains "@" is dropped whole:
    // "bob:a@b@host" leaves "host".
    const std::size_t at = authority.rfind('@');
    if (scheme.empty() || !has_authority || at == std::string_view::npos)
        return text;
    // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to
    // the fragment. An npos passed to substr keeps the whole rest.
    const std::size_t hash = rest.find('#');
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    const std::size_t question = rest.find('?');
    const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    const std::string_view path = rest.substr(0, question);

    // Only a URL with user information is rebuilt. Its scheme becomes lower case, and an empty
    // query or fragment loses its "?" or "#".
    std::string out = common::lower(scheme) + "://" + std::string(authority.substr(at + 1)) + std::string(path);
    if (!query.empty())
        out += "?" + std::string(query);
    if (!fragment.empty())
        out += "#" + std::string(fragment);
    return out;
}

void write_git_askpass(const fs::path& script_path)
{
    // Without O_CREAT the file must exist already, and O_NOFOLLOW makes the open fail when the
    // last path component is a symbolic link.
    common::UniqueFd fd(::open(script_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw std::system_error(errno, std::system_category(), "open askpass script");
    std::string_view left = GIT_ASKPASS_SCRIPT;
    while (!left.empty()) {
        // write may take only part of the text, so the loop goes on with what is left; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::system_category(), "write askpass script");
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Git executes the script, so it needs the execute bit. The mode is set through the open
    // descriptor, so it lands on the very file just written.
    if (::fchmod(fd.get(), S_IRWXU) != 0)
        throw std::system_error(errno, std::system_category(), "chmod askpass script");
    // release() gives up ownership first, so the descriptor is not closed twice. The result is
    // checked because a delayed write error can surface at close, and Linux refuses to execute a
    // file still open for writing.
    if (::close(fd.release()) != 0)
        throw std::system_error(errno, std::system_category(), "close askpass script");
}

// The path and credentials are taken by value, since a coroutine's frame must own what it uses
// after a suspension. The pool is a reference and has to outlive the push.
asio::awaitable<json::object> push_repository(common::WorkerPool& workers, fs::path repo, std::string username,
                                              std::string password, double timeout_s)
{
    // The file lives in this frame: it goes when the push has ended, whether
    // this coroutine resumes with the answer or is destroyed unresumed.
    std::optional<AskpassFile> askpass;
    std::map<std::string, std::string> env;
    // With one of the two missing, env stays empty and git uses whatever credential set-up it
    // finds in its inherited environment.
    if (!username.empty() && !password.empty()) {
        askpass.emplace();
        env = {
            {"GIT_ASKPASS", askpass->path().string()},
            {"VYN_GIT_ASKPASS_USERNAME", std::move(username)},
            {"VYN_GIT_ASKPASS_PASSWORD", std::move(password)},
            {"GIT_TERMINAL_PROMPT", "0"},
        };
    }
    // Captures by reference, so repo and env must stay in this frame until the worker has finished
    // with them.
    auto push = [&repo, &env, timeout_s] { return run_git_cmd({"push"}, repo, timeout_s, env); };
    json::object result = co_await common::run_on_pool(workers, std::move(push));
    co_return result;
}

json::object git_status_detail(const fs::path& root)
{
    // The same porcelain reading as the file tree's overlay, so the dialog
    // and the tree classify every path alike.
    const git_status::RootStatus status = git_status::status_for_root(root);
    const std::string branch = status.branch.value_or("");

    std::string remote_url;
    // Without a remote named "origin" git exits non-zero and the URL stays empty.
    json::object remote = run_git_cmd({"remote", "get-url", "origin"}, root, GIT_DETAIL_TIMEOUT_S, {}, GitTrust::Read);
    if (remote.at("ok").as_bool())
        remote_url = sanitize_remote_url(common::strip(remote.at("stdout").as_string()));

    std::string upstream;
    // "HEAD" stands for a detached head, which has no upstream to ask for. For a branch "main" the
    // query is "main@{upstream}", typically answered with "origin/main".
    if (!branch.empty() && branch != "HEAD") {
        json::object found = run_git_cmd({"rev-parse", "--abbrev-ref", "--symbolic-full-name", branch + "@{upstream}"},
                                         root, GIT_DETAIL_TIMEOUT_S, {}, GitTrust::Read);
        if (found.at("ok").as_bool())
            upstream = common::strip(found.at("stdout").as_string());
    }

    std::int64_t ahead = 0;
    std::int64_t behind = 0;
    if (!upstream.empty() && upstream.rfind("fatal:", 0) != 0) {
        // The three dots select commits reachable from just one side, and --left-right counts the
        // sides apart. An output of "2\t3" means 2 behind and 3 ahead.
        json::object counted = run_git_cmd({"rev-list", "--count", "--left-right", upstream + "...HEAD"}, root,
                                           GIT_DETAIL_TIMEOUT_S, {}, GitTrust::Read);
        if (counted.at("ok").as_bool()) {
            const std::vector<std::string> fields = split_blanks(counted.at("stdout").as_string());
            // Both or neither: behind is git's left side (only on the
            // upstream), ahead its right side (only on HEAD).
            if (fields.size() == 2) {
                try {
                    // Both texts are converted before either result is stored, so a failure on the
                    // second cannot leave one count set alone.
                    const std::int64_t left = common::py_int_from_str(fields[0]);
                    const std::int64_t right = common::py_int_from_str(fields[1]);
                    behind = left;
                    ahead = right;
                } catch (const std::exception&) {
                    // Not two counts: both stay 0.
                }
            }
        }
    }

    static constexpr std::array<std::string_view, 6> GROUPS = {"modified", "added", "deleted",
                                                                "renamed", "untracked", "conflict"};
    json::object groups;
    // All six groups are created up front, so the page finds every key, in this order, even when a
    // group is empty.
    for (std::string_view group : GROUPS)
        groups[group] = json::array();
    for (const auto& entry : status.files) {
        const std::string_view key = entry.value().as_string();
        // A status outside the six groups is listed under "modified" with its own word in
        // "status", so no file is lost and "total" equals the sum of the groups.
        if (std::find(GROUPS.begin(), GROUPS.end(), key) != GROUPS.end())
            groups[key].as_array().push_back(json::object{{"path", entry.key()}});
        else
            groups["modified"].as_array().push_back(json::object{{"path", entry.key()}, {"status", key}});
    }
    return json::object{
        {"ok", true},
        {"branch", branch},
        {"remote_url", remote_url},
        {"ahead", ahead},
        {"behind", behind},
        {"files", std::move(groups)},
        {"total", status.files.size()},
    };
}

asio::awaitable<Response> handle_git_add(Request& request)
{
    auto parsed = git_request(request);
    if (auto* refused = std::get_if<Response>(&parsed))
        co_return std::move(*refused);
    const GitRequest& asked = std::get<GitRequest>(parsed);
    // The closure owns a copy of the root, resolved before the switch to a worker thread. Run from
    // the root, -A stages new, changed and deleted files of the whole tree.
    auto add = [root = asked.root] { return run_git_cmd({"add", "-A"}, root, GIT_ADD_TIMEOUT_S); };
    json::object result = co_await common::run_on_pool(*request.workers, std::move(add));
    co_return answer(std::move(result));
}

// Does not use git_request, because that would look for the repository first and answer "not_repo"
// where the message is at fault.
asio::awaitable<Response> handle_git_commit(Request& request)
{
    auto body = read_body(request);
    if (!body)
        co_return invalid_json();
    // The message is judged before the repository is looked for.
    std::string message = common::member_text(*body, "message", {.blank = common::Blank::strip});
    if (message.empty())
        co_return Response::json(refusal("commit message is required", "no_message"), 400);
    // Counts code points, not bytes: 4096 two-byte letters pass although they take 8192 bytes. The
    // refusal text spells the limit out, so it has to change together with the constant.
    if (common::cp_len(message) > MAX_COMMIT_MESSAGE_CHARS)
        co_return Response::json(refusal("commit message too long (max 4096)", "too_long"), 400);
    auto root = request_git_root(*body);
    if (!root)
        co_return not_repo();
    auto commit = [root = *root, message = std::move(message)] {
        // The message is an argument of its own right after -m, so quotes, newlines or a leading
        // dash in it are plain text to git.
        return run_git_cmd({"commit", "-m", message}, root, GIT_COMMIT_TIMEOUT_S);
    };
    json::object result = co_await common::run_on_pool(*request.workers, std::move(commit));
    co_return answer(std::move(result));
}

asio::awaitable<Response> handle_git_push(Request& request)
{
    auto parsed = git_request(request);
    if (auto* refused = std::get_if<Response>(&parsed))
        co_return std::move(*refused);
    const GitRequest& asked = std::get<GitRequest>(parsed);
    // Not wrapped in run_on_pool, since push_repository moves to the pool by itself. A user name
    // or password of blanks only is trimmed to nothing, and the push then runs without the askpass
    // script.
    auto push = push_repository(*request.workers, asked.root,
                                common::member_text(asked.body, "username", {.blank = common::Blank::strip}),
                                common::member_text(asked.body, "password", {.blank = common::Blank::strip}),
                                GIT_PUSH_TIMEOUT_S);
    json::object result = co_await std::move(push);
    co_return answer(std::move(result));
}

asio::awaitable<Response> handle_git_status_detail(Request& request)
{
    auto parsed = git_request(request);
    if (auto* refused = std::get_if<Response>(&parsed))
        co_return std::move(*refused);
    const GitRequest& asked = std::get<GitRequest>(parsed);
    auto detail = [root = asked.root] { return git_status_detail(root); };
    json::object result = co_await common::run_on_pool(*request.workers, std::move(detail));
    // Always 200 once the repository is found: failed git reads show up as empty or zero fields,
    // not as an error status.
    co_return Response::json(result, 200);
}

void add_git_action_routes(App& app)
{
    // The handlers resolve "repo_root" against the request's workspace, so each one is registered
    // inside a wrapper that binds it first.
    app.add_route(Method::Post, "/api/git/add", request_workspace_route(handle_git_add));
    app.add_route(Method::Post, "/api/git/commit", request_workspace_route(handle_git_commit));
    app.add_route(Method::Post, "/api/git/push", request_workspace_route(handle_git_push));
    // The status detail changes nothing, so it has no origin check.
    app.add_route(Method::Post, "/api/git/status",
                  [handler = Handler(handle_git_status_detail)](Request& request) -> asio::awaitable<Response> {
                      co_return co_await with_request_workspace(request, handler);
                  });
}

} // namespace quorv_ai_agent_vyn::web
