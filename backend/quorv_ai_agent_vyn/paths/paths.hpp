// The backend's machine-wide directories and the facts about its own
// installation: the state directory (durable per-user state that belongs to
// no workspace), the cache directory (data that can be fetched again), the
// browser build directory, and whether this is the packaged build.
//
// Every answer is computed afresh from the environment on each call; nothing
// is cached and nothing is created except where a function says so. Any
// thread may call these, as long as nobody writes the environment at the
// same time (the environment is written only during start-up).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace quorv_ai_agent_vyn::paths {

/// The host kind, fixed when the program is built.
[[nodiscard]] constexpr bool is_macos() noexcept
{
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
}
[[nodiscard]] constexpr bool is_windows() noexcept
{
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

/// No home directory can be determined at all (no HOME, no account entry).
class HomeDirError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The home directory: HOME when set (even empty), else the home directory
/// of the real user's entry in the password database. Throws HomeDirError.
[[nodiscard]] std::filesystem::path home_dir();

/// PLIMO_DATA_DIR / VYN_DATA_DIR as given (trimmed, nothing appended, not
/// expanded); else $XDG_STATE_HOME/plimo; else ~/.local/state/plimo when the
/// home directory is usable (not "" or "/", and it exists); else
/// /var/tmp/plimo-<uid>. Throws HomeDirError.
[[nodiscard]] std::filesystem::path state_dir();

/// PLIMO_CACHE_DIR / VYN_CACHE_DIR as given; else $XDG_CACHE_HOME/plimo;
/// else ~/.cache/plimo when the home directory is usable; else
/// state_dir()/cache. Throws HomeDirError.
[[nodiscard]] std::filesystem::path cache_dir();

/// Creates `dir` and any missing parents, each new one with mode 0700 (the
/// backend's own directories are private to the user); existing ones are
/// left as they are. Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

/// Narrows an existing directory the user owns to mode 0700 when it grants
/// anything to group or others (a state directory made by an older version
/// or by hand). The directory is opened without following a link and changed
/// through that descriptor. Returns true when the mode was changed; a
/// missing directory, a link, another owner, or a failure changes nothing
/// and returns false. Never throws.
bool tighten_private_directory(const std::filesystem::path& dir) noexcept;

/// state_dir()/app.json.
[[nodiscard]] std::filesystem::path app_json_path();

/// Removes the obsolete "ui_auth" member from app.json, keeping the other
/// members in order (the file is deleted when none remain). Every failure
/// (missing, unreadable or malformed file, not an object) leaves the file as
/// it is; never throws.
void purge_legacy_ui_auth() noexcept;

/// This program's executable with symbolic links resolved.
[[nodiscard]] std::filesystem::path executable_path();

/// True for the packaged build: PLIMO_PACKAGED (trimmed, lower-cased) is
/// "1", "true" or "yes"; or the build carries the packaged marker; or the
/// executable is named "vyn" or "vyn-backend" (case and ".exe" ignored) and
/// an "ms-playwright" directory lies beside it.
[[nodiscard]] bool is_packaged();

/// The first of <exe dir>, its parent, and the development location
/// (<parent of the source tree's package root>/builder/work/browsers-dev),
/// each tried with "ms-playwright" then "browsers", that is a directory
/// holding an entry named "chromium-*" or "chromium_headless_shell-*".
[[nodiscard]] std::optional<std::filesystem::path> bundled_browsers_dir();

/// Settles PLAYWRIGHT_BROWSERS_PATH and returns it: a value already set
/// (trimmed; "0" and blank count as unset) is returned as it is; else the
/// bundled builds are set; else cache_dir()/ms-playwright is created (mode
/// 0700 for what it creates) and set. Throws std::filesystem::filesystem_error
/// when that directory cannot be created.
std::filesystem::path ensure_playwright_browsers_env();

} // namespace quorv_ai_agent_vyn::paths
