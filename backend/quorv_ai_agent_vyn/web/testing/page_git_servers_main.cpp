// Test-only program for the page's browser tests: the two git servers of
// common/testing/git_servers.hpp on 127.0.0.1, serving the bare repositories
// under one folder, kept up for a test that pushes from the page.
//
//   vyn_page_git_servers BASE
// prints, one per line, DAEMON=git://127.0.0.1:PORT/ (the git daemon, no
// authentication), HTTP=http://127.0.0.1:PORT/ (git http-backend behind
// Basic authentication), USER=... and PASSWORD=... (the only credentials the
// HTTP server takes; the password is new on every run), then "ready". A
// repository's address is the prefix followed by its path under BASE.
// Commands on standard input, one a line:
//   counts   answers "authorized=N refused=M", the HTTP server's requests
//            that carried the credentials and those it refused
// End of input stops both servers and ends the program.
#include <exception>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "quorv_ai_agent_vyn/common/testing/git_servers.hpp"

namespace fs = std::filesystem;
using quorv_ai_agent_vyn::common::testing::GitDaemonFixture;
using quorv_ai_agent_vyn::common::testing::GitHttpFixture;

namespace {

constexpr const char* USER = "plimo-pusher";

// A password no test can know in advance, so that a push succeeds only when
// the page sent what it was given.
std::string fresh_password()
{
    static constexpr char ALPHABET[] = "abcdefghijkmnpqrstuvwxyz23456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    std::string out;
    for (int i = 0; i < 16; ++i) out.push_back(ALPHABET[pick(device)]);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: vyn_page_git_servers BASE\n";
        return 2;
    }
    try {
        const fs::path base = fs::absolute(argv[1]);
        if (!fs::is_directory(base)) {
            std::cerr << "vyn_page_git_servers: " << base << " is not a folder\n";
            return 2;
        }
        const std::string password = fresh_password();
        GitDaemonFixture daemon(base);
        GitHttpFixture http(base, USER, password);
        std::cout << "DAEMON=" << daemon.url("") << '\n'
                  << "HTTP=" << http.url("") << '\n'
                  << "USER=" << USER << '\n'
                  << "PASSWORD=" << password << '\n'
                  << "ready" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "counts")
                std::cout << "authorized=" << http.authorized_requests() << " refused=" << http.refused_requests()
                          << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vyn_page_git_servers: " << e.what() << '\n';
        return 1;
    }
}
