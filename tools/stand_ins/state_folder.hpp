// The stand-ins' state folder: what the cloud itself keeps across its
// restarts, so that a local run started again finds the sign-in and the
// chats where it left them. JSON documents below one folder, each replaced
// atomically (temporary file, fsync, rename), the folder private to the
// user (0700, files 0600: it holds the signing key and refresh tokens).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <spdlog/logger.h>

namespace plimo::stand_ins {

/// The log of the state folder's reads and writes.
std::shared_ptr<spdlog::logger> state_log();

/// The folder cannot be made or used.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The folder is held by another stand-ins process (see StateFolder).
class StateInUse : public StateError {
public:
    using StateError::StateError;
};

/// Names of the documents, relative to the folder.
inline constexpr std::string_view STATE_IDENTITY = "identity.json";
inline constexpr std::string_view STATE_ROUTER_TASKS = "router/tasks.json";
inline constexpr std::string_view STATE_ROUTER_HISTORY = "router/history";
inline constexpr std::string_view STATE_PORTS = "ports.json";

/// Blocking file work; any one thread at a time.
class StateFolder {
public:
    /// Creates the folder and its router folders when missing, makes them
    /// private (0700) and holds the folder for this object's life: a second
    /// holder, in this process or another, would overwrite what the first
    /// keeps (its ports among it). Throws StateInUse when another holds it,
    /// before anything is written, and StateError otherwise.
    explicit StateFolder(std::filesystem::path dir);
    ~StateFolder();
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    const std::filesystem::path& dir() const noexcept { return dir_; }

    /// The object stored as `name`; nullopt when there is none. A document
    /// that cannot be read or is not a JSON object is damaged: see
    /// set_aside. Throws StateError when the folder cannot be examined.
    std::optional<boost::json::object> read(std::string_view name);
    /// Every object stored directly in the folder `name` (".json" files, in
    /// name order); a damaged one throws StateError naming it.
    std::vector<boost::json::object> read_all(std::string_view name);
    /// Replaces `name` with `value` in one step, mode 0600. Throws
    /// quorv_ai_agent_vyn::common::FileError.
    void write(const std::filesystem::path& name, const boost::json::value& value);
    /// Moves the file or folder `name` to `name` + ".damaged" (replacing an
    /// older one there) and logs a warning with `why`, so that the next start
    /// is clean and the damaged one is still there to look at. Throws
    /// StateError when the folders cannot be made again.
    void set_aside(std::string_view name, std::string_view why);

    /// A file name for a task id: letters, digits, '-' and '_' as they are,
    /// every other byte as %XX, then ".json".
    static std::string file_name_for(std::string_view id);

private:
    void make_folders();

    std::filesystem::path dir_;
    /// The folder, opened and locked (flock, exclusive).
    int held_ = -1;
};

} // namespace plimo::stand_ins
