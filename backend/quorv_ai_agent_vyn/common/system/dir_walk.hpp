// Walking folders by descriptor: each folder is opened beneath a descriptor
// already held, following no symbolic link on the way, and its entries are
// read from the descriptor itself. A folder swapped for a link between the
// moment a walk saw it and the moment it opens it is then refused (the open
// fails) instead of entered, so a walk never lists a place it did not check.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::common {

/// Opens `rel` ("/"-separated; "." or empty for `dir` itself) beneath the
/// directory open as `dir` (O_PATH is enough), with `flags` and `mode` as for
/// open(2) and O_CLOEXEC added, following no symbolic link anywhere on the
/// way, the last component included: openat2 with RESOLVE_BENEATH,
/// RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS, or where the kernel has no
/// openat2 (ENOSYS) one component at a time, each opened with O_NOFOLLOW.
/// Empty on failure, with errno set: ELOOP or ENOTDIR for a link met on the
/// way, EXDEV for a climb out (".."), else what the open reported.
/// Blocking; any thread.
[[nodiscard]] UniqueFd open_beneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

/// Makes open_beneath on the calling thread take the component walk even
/// where openat2 exists (tests of the fallback).
void force_component_walk_for_test(bool walk) noexcept;

/// The entries of a folder open for reading (O_RDONLY | O_DIRECTORY), read
/// in large batches straight from the kernel (getdents64). The reader does
/// not own the descriptor: the caller keeps using it meanwhile (fstatat,
/// open_beneath of an entry), so what is read and what is opened next are
/// the same folder. "." and ".." are left out. Reading moves the
/// descriptor's offset: one reader per freshly opened descriptor.
///
/// The reader carries its 32 KiB batch buffer inline; keep it on the stack
/// of a blocking call (not in a coroutine frame).
class DirReader {
public:
    struct Entry {
        const char* name = nullptr; ///< NUL-terminated; valid until the next call of next()
        /// d_type: DT_DIR, DT_LNK, DT_REG, ...; DT_UNKNOWN where the file
        /// system does not say.
        unsigned char type = 0;
    };

    explicit DirReader(int dir_fd) noexcept : fd_(dir_fd) {}
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    /// The next entry; nullptr at the end or on a failed read (error() tells).
    [[nodiscard]] const Entry* next() noexcept;
    /// 0, or the errno of the read that failed (entries already given stay given).
    [[nodiscard]] int error() const noexcept { return error_; }

private:
    static constexpr std::size_t BUFFER_BYTES = 32768;

    int fd_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    int error_ = 0;
    bool done_ = false;
    Entry current_;
    alignas(8) unsigned char buffer_[BUFFER_BYTES];
};

} // namespace quorv_ai_agent_vyn::common
