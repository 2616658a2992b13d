// The desktop's credential store: where secrets that outlive the process
// (the sign-in's refresh token) are kept, never in a file.
//
// One entry per sign-in file, keyed by that file's absolute path, so every
// state directory has its own. Every call blocks (D-Bus round trips, and an
// unlock prompt the store may show), so callers on the event loop run them on
// the worker pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::common {

/// The store is unreachable, locked, or refused the operation. The text
/// names the operation and the store's own reason, never the secret.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Thread-safe; every member blocks.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    /// The secret kept for `owner`, or nullopt when there is none.
    [[nodiscard]] virtual std::optional<std::string> read(const std::filesystem::path& owner) = 0;
    /// Creates the entry of `owner` or replaces its secret.
    virtual void write(const std::filesystem::path& owner, std::string_view secret) = 0;
    /// Deletes the entry of `owner`; a missing entry is no failure.
    virtual void remove(const std::filesystem::path& owner) = 0;
};

/// The Secret Service of the desktop session (D-Bus), through libsecret.
/// Entries carry the attributes "application" = "plimo" and "path" = the
/// owner's absolute path, and are stored in the default collection. Without
/// a session bus or a Secret Service every call throws CredentialStoreError.
std::shared_ptr<CredentialStore> secret_service_store();

} // namespace quorv_ai_agent_vyn::common
