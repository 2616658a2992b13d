/*
 * Replaces files atomically and holds helpers that copy ranges, remove trees and read JSON. The
 * atomic_write functions all lead to atomic_write_at, which fills a locked temporary in the
 * target's folder, sets its mode, syncs it if asked and only then gives it the target's name.
 * remove_abandoned_temp relies on that lock to tell a leftover from a file still being written.
 * Failed system calls mostly surface as FileError, while read_json_file turns content it cannot
 * read or parse into a status.
 */
#include "quorv_ai_agent_vyn/common/system/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::common {

namespace fs = std::filesystem;

namespace {

// Shared by the maker of temporary names and by is_atomic_temp_name. A character dropped here
// would make existing leftovers that contain it unrecognisable.
constexpr std::string_view TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

// Closes a descriptor once, whatever path leaves the scope.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() { close_quietly(); }
    int get() const { return fd_; }
    // Closes and reports the close's own error (a deferred write error on
    // some file systems).
    int close()
    {
        int rc = ::close(fd_);
        // Cleared even when close fails: Linux has released the number by then, and a second close
        // could hit a descriptor opened meanwhile.
        fd_ = -1;
        return rc;
    }

private:
    void close_quietly()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

constexpr std::size_t COPY_BLOCK = 65536;

void create_parents(const fs::path& dir)
{
    // A bare file name has an empty parent path, so there is nothing to create.
    if (dir.empty())
        return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw FileError(ec.value(), "mkdir", dir);
}

} // namespace

// The base class appends the errno's text, so a failed open of /a/b reads like "open /a/b: No such
// file or directory".
FileError::FileError(int err, std::string_view op, const fs::path& path)
    : std::system_error(err, std::generic_category(), std::string(op) + " " + path.string())
    , path_(path)
{
}

void write_all_fd(int fd, std::string_view data, const fs::path& path)
{
    // write may take only part of the data, so the loop drops what was taken and offers the rest.
    // Empty data makes no call at all.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(errno, "write", path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void copy_fd_range(int src, std::int64_t from, std::int64_t len, int dst, const fs::path& path)
{
    auto off = static_cast<off_t>(from);
    while (len > 0) {
        // The call advances off itself and leaves the source's own position alone; with a null
        // output offset, dst is written at its current position and moves on.
        ssize_t n = ::copy_file_range(src, &off, dst, nullptr, static_cast<std::size_t>(len), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            break;  // no copy inside the kernel here: the buffer below does it
        if (n < 0)
            throw FileError(errno, "copy", path);
        // The source ended before len bytes were copied. Without this throw the loop would never
        // finish, as len would stop shrinking.
        if (n == 0)
            throw FileError(EIO, "copy (file shrank)", path);
        len -= n;
    }
    // Carries on where the kernel copy stopped: if 60 of 100 bytes went through before the break,
    // off is from + 60 and len is 40.
    std::string buf(COPY_BLOCK, '\0');
    while (len > 0) {
        ssize_t n = ::pread(src, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(len)), off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileError(errno, "read", path);
        if (n == 0)
            throw FileError(EIO, "copy (file shrank)", path);
        write_all_fd(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)), path);
        off += n;
        len -= n;
    }
}

std::size_t remove_tree_at(int parent_fd, const std::string& name, const fs::path& path, RemoveErrors errors)
{
    // Each level holds two descriptors: fd for the calls relative to the folder, and a duplicate
    // that belongs to stream and is closed by closedir. The explicit stack replaces recursion, so
    // open descriptors grow with the depth of the tree.
    struct Level {
        UniqueFd fd;
        DIR* stream = nullptr;
        fs::path path;
    };
    std::vector<Level> stack;
    std::size_t failed = 0;
    // Under SkipFailed a failure counts and the walk goes on; else it throws.
    const auto fail = [&](int err, std::string_view op, const fs::path& where) {
        if (errors == RemoveErrors::Throw)
            throw FileError(err, op, where);
        ++failed;
    };
    const auto open_level = [&](int at, const std::string& entry, fs::path where) {
        // O_NOFOLLOW with O_DIRECTORY refuses a link that took the folder's place after it was
        // examined, so the walk does not enter the link's target.
        UniqueFd fd(::openat(at, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int dup = fd ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1;
        DIR* stream = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (stream == nullptr) {
            // Saved before close, which may overwrite errno.
            const int err = errno;
            if (dup >= 0)
                ::close(dup);
            fail(err, "open", where);
            return false;
        }
        // Growing the vector may move the levels, so a reference to stack.back() taken before this
        // call must not be used after it.
        stack.push_back(Level{std::move(fd), stream, std::move(where)});
        return true;
    };
    // Closes the streams still open when fail throws. It is declared after stack and therefore
    // runs before stack is destroyed.
    struct Closer {
        std::vector<Level>& stack;
        ~Closer()
        {
            for (Level& l : stack)
                ::closedir(l.stream);
        }
    } closer{stack};

    // A root that cannot be opened, a missing one included, throws or gives a count of 1.
    if (!open_level(parent_fd, name, path))
        return failed;
    while (!stack.empty()) {
        Level& top = stack.back();
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* d = ::readdir(top.stream);
        if (d == nullptr) {
            if (errno != 0)
                fail(errno, "read directory", top.path);
            // Copied because pop_back destroys the level that top refers to.
            const fs::path done = top.path;
            ::closedir(top.stream);
            stack.pop_back();
            const int at = stack.empty() ? parent_fd : stack.back().fd.get();
            // Below the root, the last part of the path is the entry's name, since each child path
            // is built as top.path / child. For the root the given name is used, so path need not
            // end in it.
            const std::string entry = stack.empty() ? name : done.filename().native();
            // A folder goes only after its contents. Under SkipFailed one failure also counts for
            // the folders above it: if root/sub/f cannot be removed, f, sub and root each fail and
            // the result is 3.
            if (::unlinkat(at, entry.c_str(), AT_REMOVEDIR) != 0)
                fail(errno, "remove", done);
            continue;
        }
        const std::string child = d->d_name;
        if (child == "." || child == "..")
            continue;
        struct stat st {};
        // A link is examined as itself, so it is unlinked like a file and its target stays
        // untouched.
        if (::fstatat(top.fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(errno, "stat", top.path / child);
        } else if (S_ISDIR(st.st_mode)) {
            (void)open_level(top.fd.get(), child, top.path / child);
        } else if (::unlinkat(top.fd.get(), child.c_str(), 0) != 0) {
            fail(errno, "remove", top.path / child);
        }
    }
    return failed;
}

bool is_atomic_temp_name(std::string_view name, std::string_view prefix) noexcept
{
    constexpr std::string_view SUFFIX = ".tmp";
    // The exact length comes first, so prefix and suffix cannot overlap and exactly 8 characters
    // remain between them. With prefix ".a.json." the name ".a.json.k3_x9q0b.tmp" has 8 + 8 + 4 =
    // 20 characters and passes. The 8 must match the count in atomic_write_at.
    if (name.size() != prefix.size() + 8 + SUFFIX.size() || !name.starts_with(prefix) || !name.ends_with(SUFFIX))
        return false;
    std::string_view random = name.substr(prefix.size(), 8);
    return random.find_first_not_of(TEMP_ALPHABET) == std::string_view::npos;
}

bool remove_abandoned_temp(const fs::path& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. A symbolic link fails
    // with ELOOP and is thrown.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw FileError(errno, "open", path);
    }
    FdGuard guard(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Someone holds the lock, so the file is in use and stays. The kernel drops a flock when
        // its last descriptor closes, so a writer that died no longer holds one.
        if (errno == EWOULDBLOCK)
            return false;
        throw FileError(errno, "lock", path);
    }
    // Removed while locked: a writer that created the name and has not
    // locked it yet sees it gone and takes another name.
    if (::unlink(path.c_str()) != 0) {
        // The writer may have renamed the file after the open above and then released the lock.
        // Its temporary name is gone, which is no failure.
        if (errno == ENOENT)
            return false;
        throw FileError(errno, "remove", path);
    }
    return true;
}

void atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options)
{
    atomic_write_with(path, [data](int fd, const fs::path& tmp) { write_all_fd(fd, data, tmp); }, options);
}

void atomic_write_with(const fs::path& path, const AtomicFill& fill, const AtomicWriteOptions& options)
{
    const fs::path dir = path.parent_path();
    create_parents(dir);
    // An empty path cannot be opened, so "." stands in for it. The empty dir is still what is
    // passed on, which keeps error messages to the plain file name.
    const fs::path d = dir.empty() ? fs::path(".") : dir;
    int dir_fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        throw FileError(errno, "open directory", d);
    FdGuard dir_guard(dir_fd);
    atomic_write_at(dir_fd, dir, path.filename().string(), fill, options);
}

namespace {

// Gives the complete temporary file the target's name only where no entry
// has it: the kernel refuses an existing one in the same step (EEXIST), so
// nothing made meanwhile is ever replaced. A file system without the
// no-replace rename gets a hard link, which refuses an existing name as
// well, and the temporary name goes.
void place_new(int dir_fd, const std::string& tmp_name, const std::string& target, const fs::path& tmp,
               const fs::path& path)
{
    if (::renameat2(dir_fd, tmp_name.c_str(), dir_fd, target.c_str(), RENAME_NOREPLACE) == 0)
        return;
    // These two mean that the no-replace rename is unavailable; any other error, EEXIST included,
    // is final.
    if (errno != EINVAL && errno != ENOSYS)
        throw FileError(errno, "rename " + tmp.string() + " ->", path);
    if (::linkat(dir_fd, tmp_name.c_str(), dir_fd, target.c_str(), 0) != 0)
        throw FileError(errno, "link " + tmp.string() + " ->", path);
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
}

} // namespace

void atomic_write_at(int dir_fd, const fs::path& dir, std::string_view name, const AtomicFill& fill,
                     const AtomicWriteOptions& options)
{
    const std::string target(name);
    const fs::path path = dir / target;
    mode_t mode = options.new_file_mode;
    if (options.keep_mode == KeepMode::Yes) {
        struct stat st {};
        // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. A
        // target that is missing or not a regular file leaves new_file_mode in force.
        if (::fstatat(dir_fd, target.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
            mode = st.st_mode & 07777;
    }

    // For "a.json" the default prefix is ".a.json."; is_atomic_temp_name needs the same prefix to
    // recognise the file.
    const std::string prefix = options.temp_prefix.empty() ? "." + target + "." : std::string(options.temp_prefix);

    // The temporary is locked from its creation to its rename (see
    // remove_abandoned_temp): a collector never takes a file still being
    // written.
    std::string tmp_name;
    int fd = -1;
    // Attempts 0 to 100 give at most 101 names before an error is thrown.
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp_name = prefix + random_chars(8, TEMP_ALPHABET) + ".tmp";
        // O_EXCL ensures that the file is newly made by this call, and 0600 keeps its content from
        // other users until the final mode is set.
        fd = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            throw FileError(errno, "create", dir / tmp_name);
        if (fd < 0)
            continue;
        // flock waits while a collector holds the file. If the name was unlinked meanwhile, the
        // open file shows a link count of 0.
        struct stat st {};
        // A collector that came between the creation and the lock took the
        // name away: another name, then.
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            fd = -1;
            if (attempt >= 100)
                throw FileError(EAGAIN, "lock", dir / tmp_name);
        }
    }
    const fs::path tmp = dir / tmp_name;

    FdGuard guard(fd);
    try {
        // fill must leave fd open, since the mode change, the sync and the lock all still depend
        // on it.
        fill(fd, tmp);
        // The umask may have narrowed the mode given to open(); fchmod sets it exactly.
        if (mode != 0600 && ::fchmod(fd, mode) != 0)
            throw FileError(errno, "chmod", tmp);
        // The data is flushed before the rename, so that a crash cannot leave the target's name on
        // content that never reached the disk.
        if (options.durability == Durability::Synced && ::fsync(fd) != 0)
            throw FileError(errno, "fsync", tmp);
        // Still open, so still locked, while it is renamed.
        if (options.existing == Existing::Refuse) {
            place_new(dir_fd, tmp_name, target, tmp, path);
        } else if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, target.c_str()) != 0) {
            throw FileError(errno, "rename " + tmp.string() + " ->", path);
        }
    } catch (...) {
        ::unlinkat(dir_fd, tmp_name.c_str(), 0); // best effort: the first error is the one reported
        throw;
    }
    // The rename is done, so an error from here on is thrown with the new file already under the
    // target's name.
    if (guard.close() != 0)
        throw FileError(errno, "close", tmp);
    if (options.durability == Durability::Synced) {
        // The directory entry is on disk once the directory itself is
        // flushed; an O_PATH descriptor cannot be synced, so reopen it.
        int sync_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sync_fd < 0)
            throw FileError(errno, "open directory", dir);
        FdGuard sync_guard(sync_fd);
        // EINVAL means that this file system cannot sync a directory, and is accepted.
        if (::fsync(sync_fd) != 0 && errno != EINVAL)
            throw FileError(errno, "fsync", dir);
    }
}

void atomic_write_json(const fs::path& path, const boost::json::value& value,
                       const AtomicWriteOptions& options)
{
    // Serialise before anything touches the disk, so that a value that
    // cannot be written leaves no trace.
    const std::string text = dumps_document(value);
    atomic_write(path, text, options);
}

JsonFile read_json_file(const fs::path& path)
{
    JsonFile result;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return result;
        throw FileError(errno, "stat", path);
    }
    // A folder, FIFO or device gives the same untouched result as an absent path, and a FIFO is
    // never opened, which could block.
    if (!S_ISREG(st.st_mode))
        return result;

    std::string text;
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A file that vanished or lost its read permission after the stat is reported as Corrupt,
        // not thrown.
        if (fd < 0) {
            result.status = JsonFile::Status::Corrupt;
            result.error = std::strerror(errno);
            return result;
        }
        FdGuard guard(fd);
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                result.status = JsonFile::Status::Corrupt;
                result.error = std::strerror(errno);
                return result;
            }
            if (n == 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }

    try {
        result.value = loads(text);
        // Set only once loads has returned, so Ok comes with a parsed value.
        result.status = JsonFile::Status::Ok;
    } catch (const std::exception& e) {
        result.status = JsonFile::Status::Corrupt;
        result.error = e.what();
    }
    return result;
}

boost::json::value read_json_or(const fs::path& path, boost::json::value fallback, spdlog::logger& log)
{
    JsonFile file = read_json_file(path);
    switch (file.status) {
    case JsonFile::Status::Ok:
        // file.value is a member, not a local variable, so without the move the whole value would
        // be copied.
        return std::move(file.value);
    case JsonFile::Status::Corrupt:
        log.warn("corrupt meta file {} ({}); using default", path.string(), file.error);
        break;
    // An absent file is an ordinary case and falls back without a log line. A FileError from the
    // read is not caught here.
    case JsonFile::Status::Missing:
        break;
    }
    return fallback;
}

std::string pread_some(int fd, std::int64_t offset, std::size_t len, const std::filesystem::path& path)
{
    std::string out(len, '\0');
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileError(errno, "read", path);
        // The end of the file gives a short result, not an error: with 10 bytes in the file,
        // offset 6 and len 8, the first read gives 4, the next gives 0, and the string is cut to
        // 4.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

} // namespace quorv_ai_agent_vyn::common
