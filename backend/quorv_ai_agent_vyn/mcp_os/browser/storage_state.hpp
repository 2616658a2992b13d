// The login snapshot at rest: the record {cookies, origins} of a workspace
// browser, kept in the profile as `storage_state.json`, sealed with
// AES-256-GCM under one key of the user's held in the credential store; the
// cookie counts the log lines show; the local-storage replay scripts; and the
// removal of a whole profile.
//
// Only the sealed form is ever read: a plain JSON file there (which any
// folder the user opens could carry) reads as no snapshot.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/forward.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

/// The least time between two unforced saves, and between two
/// re-applications.
inline constexpr double STORAGE_STATE_MIN_INTERVAL_S = 5.0;
/// One storage read, and one application of a snapshot.
inline constexpr double STORAGE_STATE_TIMEOUT_S = 5.0;
/// How long after a detected logout a loss of session cookies is accepted.
inline constexpr double LOGOUT_GRACE_S = 30.0;
/// The first bytes of a sealed file: neither "{" nor white space, so no
/// sealed file passes for JSON.
inline constexpr std::string_view SEALED_MARKER = "PLIMO-SNAPSHOT-1\n";
inline constexpr std::size_t SNAPSHOT_KEY_BYTES = 32;
inline constexpr std::size_t SNAPSHOT_NONCE_BYTES = 12;
inline constexpr std::size_t SNAPSHOT_TAG_BYTES = 16;

/// The user's snapshot key, kept as base64 text in the credential store
/// under an owner path of its own, read once on the worker pool and then
/// held in memory. Loop-only.
class SnapshotKey {
public:
    /// `store` null: there is no credential store, every get() throws.
    SnapshotKey(std::shared_ptr<common::CredentialStore> store, common::WorkerPool& workers, std::filesystem::path owner);

    /// The owner path in the state directory.
    [[nodiscard]] static std::filesystem::path default_owner();

    /// The 32 key bytes. None when the store holds no key and `create` is
    /// false; with `create` a missing key is drawn (RAND_bytes) and stored
    /// first. Throws common::CredentialStoreError when the store fails or
    /// refuses, or holds something that is not a key.
    boost::asio::awaitable<std::optional<std::string>> get(bool create);

private:
    std::shared_ptr<common::CredentialStore> store_;
    common::WorkerPool& workers_;
    std::filesystem::path owner_;
    std::optional<std::string> key_;
    common::AsyncMutex lock_;
};

/// (total, session): the number of cookie records and of those whose
/// `expires` is missing, null, 0 or not above 0. Throws std::invalid_argument
/// for an entry that is not an object or an `expires` that is no number.
[[nodiscard]] std::pair<std::size_t, std::size_t> cookie_log_counts(const boost::json::array& cookies);
/// The same over the entries that are objects only, never throwing: an
/// `expires` that is no number counts as no session cookie.
[[nodiscard]] std::pair<std::size_t, std::size_t> cookie_log_counts_of_maps(const boost::json::array& cookies);

/// Marker, a fresh nonce, then the AES-256-GCM ciphertext of `plain` and
/// its tag.
[[nodiscard]] std::string seal_snapshot(std::string_view plain, std::string_view key);
/// The plain text of a sealed file, or none when the marker, the length or
/// the tag does not hold.
[[nodiscard]] std::optional<std::string> open_sealed_snapshot(std::string_view sealed, std::string_view key);

/// The record in a snapshot file's bytes, or none: not sealed, no key, a
/// failed tag, text that is not JSON, not an object, or `cookies` /
/// `origins` present, not null and not a list. The record is returned as
/// parsed, further keys and nulls included.
[[nodiscard]] std::optional<boost::json::object> parse_storage_state(std::string_view data,
                                                                     const std::optional<std::string>& key);
/// The bytes of the snapshot file at `path` when it is a regular file (a
/// link is not followed), else none.
[[nodiscard]] std::optional<std::string> read_storage_file(const std::filesystem::path& path);

/// Writes `state` sealed as the file `path` (in `.plimo/browser` below the
/// workspace root): the two directories are made when missing and opened
/// without following a link, the file replaced atomically with mode 0600
/// from its creation. Throws common::FileError (nothing changed, no
/// temporary left).
void write_storage_state(const std::filesystem::path& path, const boost::json::object& state, std::string_view key);

/// One replay statement per origin with items: (origin, statement), in the
/// record's order. Throws std::invalid_argument for an `origins` entry that
/// is not an object.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> local_storage_statements(const boost::json::object& state);
/// The statements joined by "\n"; "" when there are none.
[[nodiscard]] std::string local_storage_init_script(const boost::json::object& state);

/// Removes `.plimo/browser` below the root when it is a real directory
/// there: no link is followed at any step (`.plimo`, `browser` or inside),
/// a link in their place stays. Best effort; never throws. Blocking.
void wipe_profile_dir(const std::filesystem::path& workspace_root);

/// The profile directory's own modification time in seconds since the
/// epoch, read without following a link at any step; none when it is not a
/// real directory there or cannot be read.
[[nodiscard]] std::optional<double> profile_dir_mtime(const std::filesystem::path& workspace_root);

} // namespace quorv_ai_agent_vyn::mcp_os::browser
