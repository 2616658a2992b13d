// The git dialog's two costly routes against git alone, in the same run:
// - a push with a user name and password through POST /api/git/push of a
//   real backend (curl, the askpass script, the runner) against `git push`
//   with a credential helper given on the command line, both to the same
//   git http-backend behind Basic authentication on 127.0.0.1; each round
//   first makes one new commit for each side (not timed);
// - the status detail of a repository with an upstream and 2,000 changed
//   files against running its four git commands directly.
//
// Usage: vyn_git_actions_bench [rounds]   (default 9)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/git_servers.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/web/git/git_actions.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"

#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace web = quorv_ai_agent_vyn::web;
using namespace std::chrono_literals;

// Returns the command's standard output and turns a non-zero exit into an exception carrying its
// error text. The message reads argv.at(0) and argv.at(1), so pass a program and at least one
// argument.
std::string run_checked(const fs::path& cwd, std::vector<std::string> argv)
{
    auto r = common::run({.argv = argv, .cwd = cwd}, {.timeout = 120s});
    if (r.returncode != 0)
        throw std::runtime_error(argv.at(0) + " " + argv.at(1) + " failed: " + r.err);
    return r.out;
}

// Takes the arguments without the program name and drops the output. A failing command throws out
// of here and ends the benchmark through the catch in main.
void git(const fs::path& cwd, std::vector<std::string> args)
{
    args.insert(args.begin(), "git");
    (void)run_checked(cwd, std::move(args));
}

// Each call on a repository needs a new n: the same number writes the same file with the same
// text, and git commit fails when nothing has changed.
void commit_one(const fs::path& repo, int n)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // git add reads it.
    std::ofstream(repo / ("file" + std::to_string(n) + ".txt")) << "change " << n << "\n";
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "change " + std::to_string(n)});
}

double seconds_of(const std::function<void()>& fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return bench_timing::seconds_since(t0);
}

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty. Nine
// samples give index 4, the true middle; an even count such as four gives index 2, the upper of
// the two middle values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both times come in as seconds. With 0.030 against 0.020 the line shows 30.00 ms, 20.00 ms and
// ratio 1.50, so above 1 the candidate is the slower one.
void print(const char* what, const char* baseline, double ours, double base)
{
    std::printf("  %-40s %9.2f ms   %-22s %9.2f ms   ratio %6.2f\n", what, ours * 1e3, baseline, base * 1e3,
                ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is no number, which is raised to 1. One round is the least that
    // works: median needs a sample, and the later reset to HEAD~1 needs a second commit.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::string pattern = (fs::temp_directory_path() / "plimo-git-bench-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so from here on pattern holds the real folder
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path ws = dir / "ws";
    const fs::path served = dir / "served";
    fs::create_directories(ws);
    fs::create_directories(served);
    // This config gives the commits an author and, with the two variables below, keeps the
    // machine's own git settings out of the runs.
    std::ofstream(dir / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@plimo.invalid\n";
    ::setenv("GIT_CONFIG_GLOBAL", (dir / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const std::string user = "bench";
    const std::string password = "bench-password";

    int status = 0;
    try {
        common::testing::GitHttpFixture http(served, user, password);
        // Each side pushes to a bare repository of its own, so neither push can affect the other's
        // history.
        for (const char* name : {"route.git", "direct.git"}) {
            git(served, {"init", "-q", "--bare", "-b", "main", name});
            git(served / name, {"config", "http.receivepack", "true"});
        }
        const fs::path route_repo = ws / "route";
        const fs::path direct_repo = ws / "direct";
        for (const auto& [repo, remote] : {std::pair{route_repo, "route.git"}, std::pair{direct_repo, "direct.git"}}) {
            git(ws, {"init", "-q", "-b", "main", repo.string()});
            commit_one(repo, 0);
            git(repo, {"remote", "add", "origin", http.url(remote)});
            // Passing the helper with -c keeps the credentials out of the repository's config, so
            // every later push has to bring its own. The -u records origin/main as upstream, which
            // the ahead and behind counts need.
            git(repo, {"-c", "credential.helper=!f() { echo username=" + user + "; echo password=" + password + "; }; f",
                       "push", "-q", "-u", "origin", "main"});
        }

        web::testing::AppServer server;
        quorv_ai_agent_vyn::control::RegistryDocument doc;
        doc.workspaces = {quorv_ai_agent_vyn::control::WorkspaceRow{.id = "ws", .path = ws.string(), .enabled = true}};
        quorv_ai_agent_vyn::control::save_registry(doc);
        // repo_root is relative to the workspace: the row saved above has the path ws, and "route"
        // below it is route_repo.
        const std::string body = boost::json::serialize(
            boost::json::object{{"repo_root", "route"}, {"username", user}, {"password", password}});
        // The leading ! makes git run the value as shell code with the action appended, so the
        // closing f receives it as $1. Only get is answered; a store after a successful push
        // prints nothing.
        const std::string helper =
            "credential.helper=!f() { test \"$1\" = get && printf 'username=%s\\npassword=%s\\n' " + user + " "
            + password + "; }; f";
        std::vector<double> route_times;
        std::vector<double> direct_times;
        for (int round = 1; round <= rounds; ++round) {
            // Without a fresh commit the push would have nothing to send and the sample would be
            // meaningless. Both sides get the same change, outside the timed part.
            commit_one(route_repo, round);
            commit_one(direct_repo, round);
            route_times.push_back(seconds_of([&] {
                // The response body is discarded and -w prints the status code, so r.out is just
                // that code. The request goes in through standard input, which keeps the password
                // off the command line.
                auto r = common::run({.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                               "-H", "Origin: plimo://localhost", "-H", server.token_header(),
                                               "--data-binary", "@-", server.url("/api/git/push?workspace_id=ws")}},
                                     {.input = body, .timeout = 120s});
                if (r.out != "200")
                    throw std::runtime_error("route push answered " + r.out);
            }));
            direct_times.push_back(seconds_of([&] { git(direct_repo, {"-c", helper, "push", "-q"}); }));
        }
        std::printf("git actions (median of %d rounds)\n", rounds);
        print("push with credentials, route", "git push + helper", median(route_times), median(direct_times));

        // Status detail: 2,000 changed files, two commits ahead, one behind.
        const fs::path big = route_repo;
        for (int i = 0; i < 2000; ++i)
            std::ofstream(big / ("changed" + std::to_string(i) + ".txt")) << i << "\n";
        // Dropping the last pushed commit puts the branch one behind its upstream, and the two
        // commits made next put it two ahead. The timed detail call checks for exactly these
        // numbers.
        git(big, {"reset", "-q", "--hard", "HEAD~1"});
        commit_one(big, 10000);
        commit_one(big, 10001);
        for (int i = 0; i < 2000; ++i)
            std::ofstream(big / ("changed" + std::to_string(i) + ".txt")) << i << "\n";
        std::vector<double> detail_times;
        std::vector<double> four_times;
        for (int round = 0; round < rounds; ++round) {
            detail_times.push_back(seconds_of([&] {
                auto detail = web::git_status_detail(big);
                if (detail.at("ahead") != 2 || detail.at("behind") != 1)
                    throw std::runtime_error("unexpected detail: " + boost::json::serialize(detail));
            }));
            // The commands run one after the other. With origin/main on the left of the three
            // dots, rev-list counts behind first and ahead second, here 1 and 2.
            four_times.push_back(seconds_of([&] {
                (void)run_checked(big, {"git", "status", "--porcelain=v1", "-z", "-b", "--untracked-files=normal"});
                (void)run_checked(big, {"git", "remote", "get-url", "origin"});
                (void)run_checked(big, {"git", "rev-parse", "--abbrev-ref", "--symbolic-full-name", "main@{upstream}"});
                (void)run_checked(big, {"git", "rev-list", "--count", "--left-right", "origin/main...HEAD"});
            }));
        }
        print("status detail, 2000 changes", "its four git commands", median(detail_times), median(four_times));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    // Reached after success and failure alike. The server and the HTTP fixture live inside the try
    // block, so they are destroyed before their folder is deleted; an error while deleting leaves
    // the exit status as it is.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
