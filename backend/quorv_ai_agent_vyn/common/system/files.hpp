// Whole-file writes that are atomic, and tolerant reads of JSON documents.
//
// Every file the system writes is replaced in one step: a reader (or a crash)
// sees the old content or the new one, never a mixture or a truncated file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>
#include <spdlog/logger.h>

namespace quorv_ai_agent_vyn::common {

/// An operating-system failure of a file operation. what() names the
/// operation, the path and the cause: "rename /x/.a.k3j.tmp -> /x/a: Is a directory".
class FileError : public std::system_error {
public:
    FileError(int err, std::string_view op, const std::filesystem::path& path);
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

/// Whether atomic_write waits for the data to reach the disk before the
/// rename. Without it the replacement is still atomic for every reader, but
/// a power loss may leave an empty file.
enum class Durability {
    Synced,
    Unsynced, ///< for records that mean nothing after the process is gone
};

enum class KeepMode {
    Yes, ///< a replaced file keeps its permission bits
    No,  ///< the result carries the temporary file's mode
};

/// What the final step of an atomic write does to an entry already at the
/// target's name.
enum class Existing {
    Replace, ///< the new file takes its place
    Refuse,  ///< nothing changes: FileError EEXIST, decided by the kernel in the same step
};

struct AtomicWriteOptions {
    /// Name prefix of the temporary file; empty means "." + target name + ".".
    /// The file is named prefix + 8 random characters + ".tmp".
    std::string_view temp_prefix = {};
    KeepMode keep_mode = KeepMode::Yes;
    /// Mode of a newly created target (and of the temporary file).
    mode_t new_file_mode = 0600;
    Durability durability = Durability::Synced;
    Existing existing = Existing::Replace;
};

/// Replaces `path` with exactly `data`: creates missing parent directories,
/// writes a temporary file in the target's directory, flushes and fsyncs it
/// (unless Durability::Unsynced), renames it over the target and fsyncs the
/// directory, so the new name survives a power cut as well as a crash. On
/// failure the temporary file is removed, the target is untouched and
/// FileError is thrown. Blocking; any thread.
void atomic_write(const std::filesystem::path& path, std::string_view data,
                  const AtomicWriteOptions& options = {});

/// Writes the content of the temporary file: `fd` is open for writing at
/// offset 0, `tmp` names it for error messages. Throws to abandon the write.
using AtomicFill = std::function<void(int fd, const std::filesystem::path& tmp)>;

/// atomic_write whose content comes from `fill` (a caller that splices a
/// large file copies its unchanged bytes inside the kernel). Same steps,
/// modes, names and failure rules.
void atomic_write_with(const std::filesystem::path& path, const AtomicFill& fill,
                       const AtomicWriteOptions& options = {});

/// atomic_write_with inside the directory open as `dir_fd` (O_PATH is
/// enough): the target `name` (one component), its temporary file and the
/// rename all stay relative to that descriptor, so a directory swapped for a
/// link after the caller opened it changes nothing. `dir` names the
/// directory in messages only. Creates no directory.
void atomic_write_at(int dir_fd, const std::filesystem::path& dir, std::string_view name, const AtomicFill& fill,
                     const AtomicWriteOptions& options = {});

/// Writes all of `data` at the descriptor's offset; FileError("write", path).
void write_all_fd(int fd, std::string_view data, const std::filesystem::path& path);

/// Up to `len` bytes of `fd` from `offset` (fewer only where the file ends),
/// without moving its offset; FileError("read", path).
std::string pread_some(int fd, std::int64_t offset, std::size_t len, const std::filesystem::path& path);

/// Copies `len` bytes from offset `from` of `src` to the current offset of
/// `dst`, inside the kernel where the file system allows, else through a
/// buffer. A source shorter than asked is an EIO FileError on `path`.
void copy_fd_range(int src, std::int64_t from, std::int64_t len, int dst, const std::filesystem::path& path);

/// How remove_tree_at meets an entry it cannot remove.
enum class RemoveErrors {
    Throw,      ///< stop at the first failure with its FileError
    SkipFailed, ///< go on with the rest; what can be removed is removed
};

/// Removes the directory `name` (one component) of the directory open as
/// `parent_fd` and everything below it, one descriptor per level and never
/// following a link: a link, at the top or anywhere inside, is removed as a
/// link (a link at the top is refused: ELOOP, nothing removed). An explicit
/// stack, so a deep tree cannot exhaust the thread's stack. `path` names the
/// directory in messages only. Returns the number of entries that could not
/// be removed (always 0 under RemoveErrors::Throw). Blocking; any thread.
std::size_t remove_tree_at(int parent_fd, const std::string& name, const std::filesystem::path& path,
                           RemoveErrors errors = RemoveErrors::Throw);

/// True for a name atomic_write gives its temporary files with `prefix`:
/// prefix + 8 characters of its alphabet + ".tmp".
[[nodiscard]] bool is_atomic_temp_name(std::string_view name, std::string_view prefix) noexcept;

/// Removes `path`, a temporary file of atomic_write's, unless the write that
/// made it is still under way: atomic_write holds a lock on its temporary
/// from its creation to its rename, which a write killed at any moment
/// gives up with its process. True when removed; false when a writer holds
/// it or it is gone. Other failures throw FileError. Blocking; any thread.
bool remove_abandoned_temp(const std::filesystem::path& path);

/// Writes `value` as an indented JSON document (two spaces, non-ASCII
/// escaped, no final newline) through atomic_write with the temporary prefix
/// ".plimo-meta.". A value that cannot be serialised leaves the target untouched.
void atomic_write_json(const std::filesystem::path& path, const boost::json::value& value,
                       const AtomicWriteOptions& options = {.temp_prefix = ".plimo-meta."});

struct JsonFile {
    enum class Status { Ok, Missing, Corrupt };
    Status status = Status::Missing;
    boost::json::value value;  ///< set when Ok
    std::string error;         ///< set when Corrupt: why the file was unusable
};

/// Reads and parses a whole JSON file (strict UTF-8, any JSON type at the top).
/// Missing: the path is absent, a directory, a dangling link or below a
/// non-directory. Corrupt: unreadable, invalid UTF-8 or invalid JSON.
/// Throws FileError only when the path cannot be examined (e.g. a parent
/// directory without search permission).
JsonFile read_json_file(const std::filesystem::path& path);

/// read_json_file with a fallback: the parsed value, or `fallback` when the
/// file is missing (silently) or corrupt (after a WARNING on `log`:
/// "corrupt meta file <path> (<error>); using default").
boost::json::value read_json_or(const std::filesystem::path& path, boost::json::value fallback,
                                spdlog::logger& log);

} // namespace quorv_ai_agent_vyn::common
