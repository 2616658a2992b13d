// Test support: a throwaway Secret Service (the desktop's credential store)
// for the tests of everything that keeps secrets there.
//
// The fixture starts a private D-Bus session (dbus-run-session) with
// gnome-keyring-daemon serving the secrets component, its login keyring
// created and unlocked with a fixed password, every file of it (keyrings,
// control socket) in a fresh temporary directory. While the fixture lives,
// this process's DBUS_SESSION_BUS_ADDRESS names that session, so libsecret
// (and `secret-tool` run by the test) reach it.
//
// GLib keeps the first session bus connection a process makes for the
// process's whole life, so one process uses one Secret Service: shared()
// starts it on first use and it lasts until the process exits. (CTest runs
// every test case in its own process.) The session ends with the process
// group; if the test process dies first, the session sees its stdin close
// and ends itself.
//
// No Secret Service at all: NoSessionBus points DBUS_SESSION_BUS_ADDRESS at
// a socket that does not exist, so every store call fails at once. It only
// means something in a process that has not connected to a bus yet.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorv_ai_agent_vyn::common::testing {

class SecretServiceFixture {
public:
    /// The process's Secret Service, started by the first call. Throws
    /// std::runtime_error (with what the session printed) when it cannot
    /// start.
    static SecretServiceFixture& shared();
    /// True once shared() has started the service in this process.
    [[nodiscard]] static bool started() noexcept;

    ~SecretServiceFixture();
    SecretServiceFixture(const SecretServiceFixture&) = delete;
    SecretServiceFixture& operator=(const SecretServiceFixture&) = delete;

    [[nodiscard]] const std::string& bus_address() const noexcept { return bus_address_; }

    /// `secret-tool lookup` with these attributes: the secret, or nullopt
    /// when no entry matches.
    [[nodiscard]] std::optional<std::string>
    lookup(const std::vector<std::pair<std::string, std::string>>& attributes) const;
    /// `secret-tool store`: creates or replaces an entry.
    void store(const std::vector<std::pair<std::string, std::string>>& attributes, const std::string& secret) const;

    struct Session;

private:
    SecretServiceFixture();

    std::filesystem::path dir_;
    std::string bus_address_;
    std::unique_ptr<Session> session_;
    std::optional<std::string> saved_address_;
};

/// While it lives, this process has no session bus (and so no Secret
/// Service): DBUS_SESSION_BUS_ADDRESS names a socket that does not exist.
class NoSessionBus {
public:
    NoSessionBus();
    ~NoSessionBus();
    NoSessionBus(const NoSessionBus&) = delete;
    NoSessionBus& operator=(const NoSessionBus&) = delete;

private:
    std::optional<std::string> saved_;
};

} // namespace quorv_ai_agent_vyn::common::testing
