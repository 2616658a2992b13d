// A watch over directories on Linux inotify, read on the event loop through
// one non-blocking inotify descriptor, delivering changes in batches.
//
// One FileWatch is one inotify instance holding one kernel watch per
// directory. A directory added without recursion reports its own entries;
// one added with recursion also gets a kernel watch for every directory
// below it, including those created (or moved in) later, except directories
// whose name the skip test refuses, at any depth, and unreadable ones.
// Symbolic links below a recursive directory are not followed.
//
// A change is (kind, absolute path): added 1 (created, moved in), modified 2
// (content or attributes), deleted 3 (removed, moved away, or the watched
// directory itself gone). Changes that pass the filter are grouped: a batch
// goes out once `step` passes without a further change, and at the latest
// `debounce` after its first change. A directory that arrives while the
// watch runs reports what it already holds as added, since those entries
// may have appeared before its kernel watch did.
//
// A kernel watch the system refuses for lack of room (ENOSPC: the per-user
// limit fs.inotify.max_user_watches) is logged as a warning (once per
// FileWatch; later refusals at debug level) and the other watches keep
// delivering. When every kernel watch has ended (the directories are gone)
// the watch ends.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"

namespace quorv_ai_agent_vyn::control {

inline constexpr int CHANGE_ADDED = 1;
inline constexpr int CHANGE_MODIFIED = 2;
inline constexpr int CHANGE_DELETED = 3;

struct FileChange {
    int kind = CHANGE_MODIFIED;
    std::string path;  ///< absolute, as the watched directory was given plus the entry's name
    friend auto operator<=>(const FileChange&, const FileChange&) = default;
};

/// One batch: each (kind, path) once.
using ChangeBatch = std::set<FileChange>;

/// The system has no inotify instance to give (none built in, or the
/// per-user limit fs.inotify.max_user_instances reached).
class FileWatchUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FileWatchOptions {
    /// Keeps a change when true; null keeps every change. Called on the loop.
    std::function<bool(int kind, std::string_view path)> filter;
    /// True for a directory name that a recursive watch leaves out.
    std::function<bool(std::string_view name)> skip_dir;
    /// The latest a batch goes out after its first change.
    std::chrono::milliseconds debounce{450};
    /// The quiet time that ends a batch.
    std::chrono::milliseconds step{250};
    /// Time of the grouping; null: the system clock.
    common::Clock* clock = nullptr;
    /// Adds one kernel watch (inotify_add_watch's contract: a watch
    /// descriptor, or -1 with errno set). Null: inotify_add_watch itself.
    std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
};

enum class Recursive { No, Yes };

class FileWatch {
public:
    /// Opens the inotify instance for `executor`'s loop. Nothing is watched
    /// yet. Throws FileWatchUnavailable.
    FileWatch(boost::asio::any_io_executor executor, FileWatchOptions options);
    /// Closes the instance; a pending next_batch ends. On the loop.
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    /// Watches `dir` (a link to a directory is followed here). False when
    /// `dir` itself gets no kernel watch (missing, not a directory,
    /// unreadable, refused). Blocking (a recursive add walks the tree);
    /// safe from any thread, also while the loop reads.
    bool add(const std::filesystem::path& dir, Recursive recursive);

    /// The next batch, or nullopt once no kernel watch is left (or the
    /// descriptor failed, which is logged). On the loop, one caller at a
    /// time. Cancellable.
    boost::asio::awaitable<std::optional<ChangeBatch>> next_batch();

    /// Kernel watches held now. Thread-safe.
    [[nodiscard]] std::size_t watch_count() const;
    /// Kernel watches the system refused for lack of room. Thread-safe.
    [[nodiscard]] std::size_t refused_count() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace quorv_ai_agent_vyn::control
