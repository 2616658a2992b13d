// Small file-system probes that the workspace control modules share: what a
// path names, a whole-file read, a read of a file's end and the home-directory
// expansion of a leading "~".
//
// All functions block on the file system and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::control {

enum class FileKind {
    Missing,   ///< nothing there, a path through a non-directory, a dangling or looping link
    Regular,
    Directory,
    Other,     ///< a socket, a device, a pipe
};

/// What `path` names, following symbolic links. Throws common::FileError
/// when the path cannot be examined at all (a parent without search
/// permission).
[[nodiscard]] FileKind file_kind(const std::filesystem::path& path);

/// The whole content of a regular file. Throws common::FileError ("read
/// /x/a: No such file or directory").
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

/// The end of a regular file read into memory, reaching back as far as the
/// reader needs: a search from the end for something near it reads about
/// that much, not the file. The file stays open; its size is taken at
/// opening. A file that shrinks meanwhile gives a FileError on the next
/// extend. Throws common::FileError.
class FileTail {
public:
    /// Read: the file is opened for reading. ReadWrite: for reading and
    /// writing where the file allows it (else for reading, and writable()
    /// says so), for a caller that changes what it read through fd().
    enum class Access { Read, ReadWrite };

    /// Reads the last `first_read` bytes (at least one byte's worth).
    explicit FileTail(const std::filesystem::path& path, std::int64_t first_read = 64 * 1024,
                      Access access = Access::Read);
    ~FileTail();
    FileTail(const FileTail&) = delete;
    FileTail& operator=(const FileTail&) = delete;

    [[nodiscard]] std::int64_t size() const noexcept { return size_; }
    /// Offset in the file of the first byte held.
    [[nodiscard]] std::int64_t start() const noexcept { return start_; }
    /// The bytes held: [start(), start() + held().size()).
    [[nodiscard]] std::string_view held() const noexcept { return {buf_.get(), held_}; }
    /// Reads further toward the file's start; afterwards the bytes held run
    /// from an earlier start to `keep_end` (those after it are let go). A
    /// larger step each time, so a search through the whole file reads each
    /// byte about once. False, with nothing changed, at the file's start.
    bool extend(std::int64_t keep_end);
    /// Lets go of the bytes held and reads those just before `end` (within
    /// the file) instead, the first read's worth; later extends go on from
    /// there. False, holding nothing, when `end` is the file's start.
    bool hold_before(std::int64_t end);
    /// The open file, valid while this object lives.
    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] bool writable() const noexcept { return writable_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t start_ = 0;
    std::int64_t step_ = 0;
    std::int64_t first_step_ = 0;
    std::unique_ptr<char[]> buf_;
    std::size_t held_ = 0;
    std::size_t capacity_ = 0;
    bool writable_ = false;
};

/// `path` with a leading "~" (paths::home_dir) or "~name" (that user's
/// home) replaced; any other path unchanged.
/// Throws paths::HomeDirError when the home directory cannot be determined
/// or no user has that name.
[[nodiscard]] std::filesystem::path expand_user(const std::filesystem::path& path);

} // namespace quorv_ai_agent_vyn::control
