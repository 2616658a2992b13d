/*
 * Classifies, reads and maps files on the local disk and expands a leading "~" in a path. Failed
 * system calls on files surface as common::FileError with the errno, while an unknown user's home
 * is paths::HomeDirError. read_file copies the content into a string, whereas MappedFile keeps a
 * read-only mapping until it is destroyed. The functions share no state.
 */
#include "quorv_ai_agent_vyn/control/local_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/paths.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;

FileKind file_kind(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // stat follows links, so a dangling link or a link loop counts as missing. Other errors,
        // such as EACCES, say nothing about existence and are thrown.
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
        // A full buffer must grow first: a read of length 0 returns 0 and would pass for the end
        // of the file. With 10 bytes the buffer has 11, so the second read has room for 1 and
        // returns 0. A file that reports size 0 yet has content starts at 1 and doubles.
        if (got == data.size())
            data.resize(data.size() * 2);
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close may overwrite errno.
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

MappedFile::MappedFile(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw common::FileError(errno, "read", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw common::FileError(err, "read", path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw common::FileError(EINVAL, "map (not a regular file)", path);
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file stays unmapped and the destructor has nothing
    // to release.
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int err = errno;
            ::close(fd);
            throw common::FileError(err, "map", path);
        }
        data_ = p;
        ::madvise(data_, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);  // the mapping keeps the file's content
}

MappedFile::~MappedFile()
{
    if (data_ != nullptr)
        ::munmap(data_, size_);
}

namespace {

std::string home_of(const std::string& user)
{
    if (user.empty())
        return paths::home_dir().string();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; the fallback size is used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // An unknown user is a return of 0 with `found` left null, so both are checked.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
        throw paths::HomeDirError("expand ~" + user + ": no such user");
    // pw_dir points into `buf`; the returned string is a copy that outlives it.
    return pw.pw_dir;
}

} // namespace

fs::path expand_user(const fs::path& path)
{
    const std::string& text = path.native();
    if (text.empty() || text[0] != '~')
        return path;
    std::size_t slash = text.find('/');
    // "~bob/x" has its slash at 4 and gives "bob"; "~/x" and a bare "~" give an empty name,
    // meaning the current user.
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
