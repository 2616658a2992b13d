// Test-only program for the page's browser tests: a throwaway sshd on
// 127.0.0.1 with its client set-up (common/testing/sshd_fixture.hpp), kept
// up for a test that starts vyn-backend beside it.
//
//   vyn_page_sshd
// prints, one per line, HOME=..., PATH=..., PLIMO_DATA_DIR=... (the
// environment the backend is started with, so that its plain "ssh" reaches
// the fixture), REMOTE_HOME=... (the home folder of remote sessions), ALIAS=...
// (the Host alias of the server), PASS_ALIAS=... (an alias of the server
// whose key opens only with the passphrase PASSPHRASE=..., typed at the
// login prompt) and USER=..., then "ready". Commands on
// standard input, one a line:
//   stop-masters   ends every SSH master under the state folder; answers "stopped"
// End of input stops the masters and the server and ends the program.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"

namespace fs = std::filesystem;
using quorv_ai_agent_vyn::common::testing::ClientKey;
using quorv_ai_agent_vyn::common::testing::SshdFixture;

constexpr const char* PASS_ALIAS = "plimo-sshd-passphrase";

namespace {

std::string env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The masters the backend's login terminals opened: their control sockets.
void stop_masters(SshdFixture& sshd)
{
    const fs::path dir = sshd.state_dir() / "ssh" / "ctrl";
    std::error_code ec;
    std::vector<fs::path> sockets;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) sockets.push_back(it->path());
    for (const fs::path& socket : sockets) {
        try {
            sshd.stop_master(socket);
        } catch (const std::exception& e) {
            std::cerr << "stopping the master at " << socket << " failed: " << e.what() << '\n';
        }
    }
}

} // namespace

int main()
{
    try {
        SshdFixture sshd;
        sshd.add_alias({.name = PASS_ALIAS, .key = ClientKey::Passphrase});
        std::cout << "HOME=" << env_text("HOME") << '\n'
                  << "PATH=" << env_text("PATH") << '\n'
                  << "PLIMO_DATA_DIR=" << env_text("PLIMO_DATA_DIR") << '\n'
                  << "REMOTE_HOME=" << sshd.remote_home().string() << '\n'
                  << "ALIAS=" << SshdFixture::ALIAS << '\n'
                  << "PASS_ALIAS=" << PASS_ALIAS << '\n'
                  << "PASSPHRASE=" << SshdFixture::PASSPHRASE << '\n'
                  << "USER=" << sshd.user() << '\n'
                  << "ready" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "stop-masters") {
                stop_masters(sshd);
                std::cout << "stopped" << std::endl;
            }
        }
        stop_masters(sshd);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vyn_page_sshd: " << e.what() << '\n';
        return 1;
    }
}
