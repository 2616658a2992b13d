// Test support: two git servers on 127.0.0.1 for the tests that fetch and
// push, one for each road a remote takes.
//
// - GitDaemonFixture: `git daemon` serving the bare repositories under one
//   folder over git://, pushes allowed, no authentication.
// - GitHttpFixture: `git http-backend` run as CGI behind a small HTTP server
//   that asks every request for one user name and password (Basic
//   authentication) and answers 401 with a challenge without them, so that
//   git asks for credentials.
//
// Both serve until destroyed. The daemon runs under a watchdog shell that
// kills its whole process group when the fixture's pipe closes, so it never
// outlives the test process; the HTTP server runs on a loop of the fixture's
// own inside the test process.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::common::testing {

class GitDaemonFixture {
public:
    /// Serves the repositories under `base` (`--base-path`, every one
    /// exported, receive-pack enabled). Throws std::runtime_error with the
    /// daemon's log when it does not start.
    explicit GitDaemonFixture(std::filesystem::path base);
    ~GitDaemonFixture();
    GitDaemonFixture(const GitDaemonFixture&) = delete;
    GitDaemonFixture& operator=(const GitDaemonFixture&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    /// "git://127.0.0.1:PORT/<repo>", `repo` relative to the base.
    [[nodiscard]] std::string url(std::string_view repo) const;

private:
    struct Server;
    std::filesystem::path base_;
    std::filesystem::path log_;
    int port_ = 0;
    std::unique_ptr<Server> server_;
};

class GitHttpFixture {
public:
    /// Serves the repositories under `base` (GIT_PROJECT_ROOT, every one
    /// exported) to requests that carry `user` and `password`, pushes
    /// included.
    GitHttpFixture(std::filesystem::path base, std::string user, std::string password);
    ~GitHttpFixture();
    GitHttpFixture(const GitHttpFixture&) = delete;
    GitHttpFixture& operator=(const GitHttpFixture&) = delete;

    [[nodiscard]] int port() const noexcept;
    /// "http://127.0.0.1:PORT/<repo>", without credentials.
    [[nodiscard]] std::string url(std::string_view repo) const;
    /// Requests that carried the right credentials, and those refused.
    [[nodiscard]] std::size_t authorized_requests() const noexcept;
    [[nodiscard]] std::size_t refused_requests() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quorv_ai_agent_vyn::common::testing
