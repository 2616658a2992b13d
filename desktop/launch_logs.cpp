// The desktop's log folder and its two log files.
//
// The folder may sit under a shared temporary folder, where another user
// could plant links or files in advance; so it is made 0700, used only when
// it is this user's own folder and not a link, and every file in it is opened
// relative to the folder's descriptor without following links. The crash log
// is also written from fatal-signal handlers, so this file builds its paths
// in fixed buffers and uses system calls only on that path.
#include "desktop/launch.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/launch_detail.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace plimo::desktop {

namespace {

constexpr char LOG_FOLDER_NAME[] = "plimo";

const char* log_base() noexcept
{
    if (const char* local = std::getenv("LOCALAPPDATA"))
        return local;
    return std::getenv("TEMP");
}

// The log folder's path, joined as a path join does ("" gives "plimo", a
// base ending in "/" gets no second one); false without a base or when it
// does not fit.
bool log_dir_chars(char (&out)[PATH_MAX]) noexcept
{
    const char* base = log_base();
    if (base == nullptr)
        return false;
    const std::size_t base_len = std::strlen(base);
    const bool needs_slash = base_len > 0 && base[base_len - 1] != '/';
    const std::size_t total = base_len + (needs_slash ? 1 : 0) + sizeof(LOG_FOLDER_NAME);
    if (total > sizeof(out))
        return false;
    std::memcpy(out, base, base_len);
    std::size_t at = base_len;
    if (needs_slash)
        out[at++] = '/';
    std::memcpy(out + at, LOG_FOLDER_NAME, sizeof(LOG_FOLDER_NAME));
    return true;
}

// Creates the folder and its missing parents, each 0700; failures are left
// to the open that follows.
void make_dirs(char* path) noexcept
{
    for (char* p = path + 1; *p != '\0'; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        ::mkdir(path, 0700);
        *p = '/';
    }
    ::mkdir(path, 0700);
}

} // namespace

std::optional<std::filesystem::path> log_dir()
{
    const char* base = log_base();
    if (base == nullptr)
        return std::nullopt;
    return std::filesystem::path(base) / LOG_FOLDER_NAME;
}

std::optional<std::filesystem::path> crash_log_path()
{
    auto dir = log_dir();
    if (!dir)
        return std::nullopt;
    return *dir / CRASH_LOG_NAME;
}

std::optional<std::filesystem::path> sidecar_log_path()
{
    auto dir = log_dir();
    if (!dir)
        return std::nullopt;
    return *dir / SIDECAR_LOG_NAME;
}

namespace detail {

int open_log_folder(bool create) noexcept
{
    char path[PATH_MAX];
    if (!log_dir_chars(path))
        return -1;
    if (create)
        make_dirs(path);
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct stat st {};
    if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()
        || ((st.st_mode & 077) != 0 && ::fchmod(dir, 0700) != 0)) {
        ::close(dir);
        return -1;
    }
    return dir;
}

int open_in_log_folder(std::string_view name, int flags) noexcept
{
    char file_name[NAME_MAX + 1];
    if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string_view::npos)
        return -1;
    std::memcpy(file_name, name.data(), name.size());
    file_name[name.size()] = '\0';

    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    int dir = open_log_folder(writing);
    if (dir < 0)
        return -1;
    // O_NONBLOCK: a FIFO in the file's place must not hang the open.
    int fd = ::openat(dir, file_name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    ::close(dir);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()
        || (writing && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> read_log_file_tail_bytes(std::string_view name, std::size_t max_bytes)
{
    int fd = open_in_log_folder(name, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t start = size > max_bytes ? size - max_bytes : 0;
    std::string text;
    text.resize(size - start);
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // Started inside the file: the first, partial line is not quoted.
    if (start > 0) {
        auto newline = text.find('\n');
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return text;
}

} // namespace detail

int open_log_file(std::string_view name) noexcept
{
    return detail::open_in_log_folder(name, O_WRONLY | O_APPEND | O_CREAT);
}

namespace {

void append_to_log(std::string_view name, std::string_view bytes) noexcept
{
    int fd = open_log_file(name);
    if (fd < 0)
        return;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

void append_crash_log(std::string_view bytes) noexcept
{
    append_to_log(CRASH_LOG_NAME, bytes);
}

void append_sidecar_log(std::string_view bytes) noexcept
{
    append_to_log(SIDECAR_LOG_NAME, bytes);
}

std::string log_tail(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(at);
            at = text.size();
        } else {
            line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            at = end + 1;
        }
        lines.push_back(line);
    }
    const std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first)
            tail += '\n';
        tail += lines[i];
    }
    return tail;
}

std::string sidecar_log_tail()
{
    auto text = detail::read_log_file_tail_bytes(SIDECAR_LOG_NAME, detail::LOG_TAIL_READ_BYTES);
    if (!text || !quorv_ai_agent_vyn::common::is_valid_utf8(*text))
        return std::string(NO_SIDECAR_LOG);
    return log_tail(*text);
}

} // namespace plimo::desktop
