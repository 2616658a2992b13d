#include "quorv_ai_agent_vyn/control/store/local_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;

FileKind file_kind(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)
            return FileKind::Missing;
        throw common::FileError(errno, "stat", path);
    }
    if (S_ISREG(st.st_mode))
        return FileKind::Regular;
    if (S_ISDIR(st.st_mode))
        return FileKind::Directory;
    return FileKind::Other;
}

std::string read_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw common::FileError(errno, "read", path);
    // Read straight into the result, sized from the file's length: a large
    // file is then copied once, not once per growth step of the string.
    std::string data;
    struct stat st {};
    std::size_t capacity = 65536;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        capacity = static_cast<std::size_t>(st.st_size) + 1;  // + 1: the end shows without growing
    data.resize(capacity);
    std::size_t got = 0;
    for (;;) {
        if (got == data.size())
            data.resize(data.size() * 2);
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            throw common::FileError(err, "read", path);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return data;
}

namespace {

// Steps after the first double up to the largest.
constexpr std::int64_t MAX_TAIL_STEP = 4 * 1024 * 1024;

} // namespace

FileTail::FileTail(const fs::path& path, std::int64_t first_read, Access access)
    : path_(path)
{
    if (access == Access::ReadWrite) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        writable_ = fd_ >= 0;
    }
    // A file this process may not write is still read as before.
    if (fd_ < 0)
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw common::FileError(errno, "read", path);
    struct stat st {};
    int err = 0;
    if (::fstat(fd_, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err != 0) {
        ::close(fd_);
        throw common::FileError(err, "read", path);
    }
    size_ = static_cast<std::int64_t>(st.st_size);
    start_ = size_;
    step_ = std::clamp<std::int64_t>(first_read, 1, MAX_TAIL_STEP) / 2;
    first_step_ = step_;
    try {
        extend(size_);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

FileTail::~FileTail()
{
    ::close(fd_);
}

bool FileTail::extend(std::int64_t keep_end)
{
    if (start_ == 0)
        return false;
    keep_end = std::clamp<std::int64_t>(keep_end, start_, size_);
    step_ = std::max<std::int64_t>(1, std::min(step_ * 2, MAX_TAIL_STEP));
    const std::int64_t from = std::max<std::int64_t>(0, start_ - std::max(step_, keep_end - start_));
    const auto want = static_cast<std::size_t>(keep_end - from);
    if (want > capacity_) {
        buf_ = std::make_unique_for_overwrite<char[]>(want);
        capacity_ = want;
    }
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd_, buf_.get() + got, want - got, static_cast<off_t>(from) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw common::FileError(errno, "read", path_);
        if (n == 0)
            throw common::FileError(EIO, "read (file shrank)", path_);
        got += static_cast<std::size_t>(n);
    }
    held_ = want;
    start_ = from;
    return true;
}

bool FileTail::hold_before(std::int64_t end)
{
    end = std::clamp<std::int64_t>(end, 0, size_);
    start_ = end;
    held_ = 0;
    step_ = first_step_;
    return extend(end);
}

namespace {

std::string home_of(const std::string& user)
{
    if (user.empty())
        return paths::home_dir().string();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
        throw paths::HomeDirError("expand ~" + user + ": no such user");
    return pw.pw_dir;
}

} // namespace

fs::path expand_user(const fs::path& path)
{
    const std::string& text = path.native();
    if (text.empty() || text[0] != '~')
        return path;
    std::size_t slash = text.find('/');
    std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = home_of(user);
    if (slash == std::string::npos)
        return home;
    // "~/a" joins as home + "/a"; a home of "/" must not double the slash.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home == "/" ? fs::path(text.substr(slash)) : fs::path(home + text.substr(slash));
}

} // namespace quorv_ai_agent_vyn::control
