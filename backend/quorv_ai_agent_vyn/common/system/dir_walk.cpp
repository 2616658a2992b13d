/*
 * Opens paths beneath a held directory descriptor without following links, and lists a directory
 * straight from its descriptor. open_beneath hands the whole path to one openat2 call and turns to
 * its own component walk only on ENOSYS or when the calling thread has set the test flag.
 * DirReader::next serves records one by one out of its buffer and asks the kernel for more once
 * they are used up.
 */
#include "quorv_ai_agent_vyn/common/system/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorv_ai_agent_vyn::common {

namespace {

thread_local bool walk_for_test = false;

} // namespace

UniqueFd open_beneath(int dir, std::string_view rel, int flags, mode_t mode)
{
    // Taken from the caller's flags before the walk adds its own O_NOFOLLOW; afterwards a request
    // for the link itself could not be told from any other O_PATH open.
    const bool link_itself = (flags & (O_PATH | O_NOFOLLOW)) == (O_PATH | O_NOFOLLOW);
    flags |= O_CLOEXEC;
    const std::string whole = rel.empty() ? std::string(".") : std::string(rel);
    if (!walk_for_test) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, dir, whole.c_str(), &how, sizeof how);
        if (fd >= 0)
            return UniqueFd(static_cast<int>(fd));
        // Only a missing system call leads on to the walk. Any other errno is the answer, so a
        // path the kernel refused gets no second try.
        if (errno != ENOSYS)
            return UniqueFd();
    }
    // No openat2 here: one component at a time, none of them followed.
    if (whole.starts_with('/')) {
        errno = EXDEV;
        return UniqueFd();
    }
    std::string_view rest = whole;
    UniqueFd held;
    // Borrowed: first the caller's dir, later the descriptor owned by held. The caller's own
    // descriptor is thus never closed here.
    int at = dir;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        // "./real//sub/" yields ".", "real" and "sub": the extra slashes are dropped, so rest is
        // empty at "sub" and it is opened as the last component.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (name == "..") {
            errno = EXDEV;
            return UniqueFd();
        }
        if (rest.empty()) {
            UniqueFd last(::openat(at, name.empty() ? "." : name.c_str(), flags | O_NOFOLLOW, mode));
            struct stat st {};
            if (last && (flags & O_PATH) != 0 && !link_itself && ::fstat(last.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
                errno = ELOOP; // as openat2 refuses it: O_NOFOLLOW made O_PATH open the link as itself
                return UniqueFd();
            }
            return last;
        }
        if (name.empty() || name == ".")
            continue;
        UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return next;
        struct stat st {};
        if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR; // a link opened as itself
            return UniqueFd();
        }
        held = std::move(next);
        at = held.get();
    }
}

void force_component_walk_for_test(bool walk) noexcept
{
    walk_for_test = walk;
}

const DirReader::Entry* DirReader::next() noexcept
{
    for (;;) {
        if (pos_ >= end_) {
            if (done_)
                return nullptr;
            const ssize_t n = ::getdents64(fd_, buffer_, sizeof buffer_);
            // Zero is the end, a negative value a failure. Both set done_, so later calls return
            // nullptr without reading again and error_ keeps its value.
            if (n <= 0) {
                done_ = true;
                error_ = n < 0 ? errno : 0;
                return nullptr;
            }
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer_ + pos_);
        pos_ += record->d_reclen;
        const char* name = record->d_name;
        // Only the exact names "." and ".." are skipped; ".git" and "..a" are given out.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        current_ = Entry{.name = name, .type = record->d_type};
        return &current_;
    }
}

} // namespace quorv_ai_agent_vyn::common
