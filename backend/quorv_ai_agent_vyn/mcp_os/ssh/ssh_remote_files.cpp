// Remote file contents through sftp, and the one-line file commands.
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

namespace fs = std::filesystem;
using common::shlex_quote;
using ssh_detail::checked_path;

/// A private local file that carries one transfer; removed when the transfer
/// ends, whatever happened.
class TransferFile {
public:
    TransferFile()
    {
        std::string pattern = (fs::temp_directory_path() / "plimo-sftp-XXXXXX").string();
        fd_ = ::mkstemp(pattern.data()); // mode 0600
        if (fd_ < 0)
            throw common::FileError(errno, "mkstemp", pattern);
        path_ = pattern;
    }
    ~TransferFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    TransferFile(const TransferFile&) = delete;
    TransferFile& operator=(const TransferFile&) = delete;

    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

    void write_all(std::string_view data)
    {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw common::FileError(errno, "write", path_);
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        close();
    }

    /// The file as sftp left it (sftp replaces it by name, so read by name).
    /// At most `max_bytes` of it: a stopped transfer may have written past
    /// the size asked for.
    [[nodiscard]] std::string read_all(std::uint64_t max_bytes = UINT64_MAX) const
    {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw common::FileError(errno, "open", path_);
        std::string data;
        char buffer[65536];
        while (data.size() < max_bytes) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes - data.size()));
            ssize_t n = ::read(fd, buffer, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                throw common::FileError(err, "read", path_);
            }
            if (n == 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return data;
    }

    void close() noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    fs::path path_;
};

/// A path in an sftp batch script. sftp reads shell-style quotes, then
/// treats a backslash inside them as a glob escape (for the paths it globs,
/// and undoes the escapes for the others), so each one is doubled.
std::string sftp_quote(std::string_view path)
{
    std::string quoted;
    for (char c : shlex_quote(path)) {
        if (c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}

std::string_view test_flag(RemoteTest what)
{
    switch (what) {
    case RemoteTest::Directory:
        return "-d";
    case RemoteTest::RegularFile:
        return "-f";
    case RemoteTest::Exists:
        break;
    }
    return "-e";
}

/// A hidden temporary beside `path` for a write that ends with a move or a
/// link onto it. The pid keeps processes apart, the random part threads of
/// one process.
std::string temporary_beside(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "." + std::to_string(::getpid()) + "." +
           common::random_chars(8, "abcdefghijklmnopqrstuvwxyz0123456789") + ".tmp";
}

/// Uploads `data` to a temporary beside `path`, then lets `finish` put it
/// in place (a move, a link). A failed or cut upload may have created the
/// temporary, and a failed finish leaves it: either way it is removed. The
/// host's file server may still be writing into it then; the removal
/// unlinks it all the same.
void through_temporary(const SshConnection& conn, const std::string& path, std::string_view data,
                       std::chrono::milliseconds timeout, const std::function<void(const std::string& tmp)>& finish)
{
    const std::string tmp = temporary_beside(path);
    try {
        conn.write_bytes(tmp, data, timeout);
        finish(tmp);
    } catch (...) {
        try {
            conn.rm(tmp);
        } catch (const std::exception&) {
            // The next write of this file names another temporary.
        }
        throw;
    }
}

} // namespace

std::string SshConnection::read_bytes(std::string_view remote_path, std::chrono::milliseconds timeout,
                                      std::optional<std::uint64_t> max_bytes) const
{
    return fetch(remote_path, timeout, max_bytes, PastLimit::Throw);
}

std::string SshConnection::read_head(std::string_view remote_path, std::uint64_t max_bytes,
                                     std::chrono::milliseconds timeout) const
{
    return fetch(remote_path, timeout, max_bytes, PastLimit::KeepHead);
}

std::string SshConnection::fetch(std::string_view remote_path, std::chrono::milliseconds timeout,
                                 std::optional<std::uint64_t> max_bytes, PastLimit past) const
{
    const std::string path = checked_path("read", remote_path);
    TransferFile local;
    local.close();
    // The local copy's size tells how far the transfer got.
    const auto received = [&local] {
        std::error_code ec;
        const auto size = fs::file_size(local.path(), ec);
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
    };
    std::function<bool()> over_limit;
    if (max_bytes)
        over_limit = [&] { return received() > *max_bytes; };
    RemoteResult result = sftp("get " + sftp_quote(path) + " " + sftp_quote(local.path().string()) + "\nquit\n",
                               timeout, over_limit);
    if (max_bytes && received() > *max_bytes) {
        if (past == PastLimit::KeepHead)
            return local.read_all(*max_bytes);
        throw RemoteFileTooLargeError(path, *max_bytes, received());
    }
    if (result.returncode != 0) {
        std::string text = common::decode_utf8_replace(result.err);
        if (text.find("No such file") != std::string::npos || text.find("not found") != std::string::npos)
            throw RemoteNotFoundError(path);
        throw SshError("sftp get failed for " + path + ": " + common::strip(text));
    }
    return local.read_all();
}

void SshConnection::write_bytes(std::string_view remote_path, std::string_view data,
                                std::chrono::milliseconds timeout) const
{
    const std::string path = checked_path("write", remote_path);
    TransferFile local;
    local.write_all(data);
    RemoteResult result = sftp("put " + sftp_quote(local.path().string()) + " " + sftp_quote(path) + "\nquit\n",
                               timeout);
    if (result.returncode != 0)
        throw SshError("sftp put failed for " + path + ": " + ssh_detail::stripped_text(result.err));
}

void SshConnection::replace_bytes(std::string_view remote_path, std::string_view data,
                                  std::chrono::milliseconds timeout) const
{
    const std::string path = checked_path("write", remote_path);
    through_temporary(*this, path, data, timeout, [&](const std::string& tmp) {
        // mv would move the file into a directory of the target's name
        // rather than fail as a rename does. The mode is carried over on a
        // best-effort basis (GNU stat, else BSD stat); the move runs anyway.
        const std::string q = shlex_quote(path);
        const std::string qt = shlex_quote(tmp);
        const RemoteResult result = run("if [ -d " + q + " ]; then exit 97; fi; if [ -f " + q + " ]; then m=$(stat -L -c %a " +
                                            q + " 2>/dev/null || stat -L -f %Lp " + q + " 2>/dev/null) && chmod \"$m\" " +
                                            qt + " 2>/dev/null; fi; mv -f " + qt + " " + q,
                                        {.timeout = timeout, .road = RemoteRoad::Channel});
        if (result.returncode == 97)
            throw RemoteIsDirectoryError("is a directory: " + path);
        if (result.returncode != 0) {
            const std::string text = ssh_detail::stripped_text(result.err);
            throw RemoteReplaceError(text.empty() ? std::string("mv failed") : text);
        }
    });
}

void SshConnection::create_bytes(std::string_view remote_path, std::string_view data,
                                 std::chrono::milliseconds timeout) const
{
    const std::string path = checked_path("write", remote_path);
    through_temporary(*this, path, data, timeout, [&](const std::string& tmp) {
        // A hard link never takes an existing name; a directory is tested
        // first since ln would put the link inside it. Whatever has the name
        // is left alone and the answer says so (96).
        const std::string q = shlex_quote(path);
        const std::string qt = shlex_quote(tmp);
        const RemoteResult result = run("if [ -e " + q + " ] || [ -L " + q + " ]; then exit 96; fi; if ln -- " + qt + " " + q +
                                            "; then rm -f -- " + qt + "; exit 0; fi; if [ -e " + q + " ] || [ -L " + q +
                                            " ]; then exit 96; fi; exit 1",
                                        {.timeout = timeout, .road = RemoteRoad::Channel});
        if (result.returncode == 96)
            throw RemoteExistsError("file exists: " + path);
        if (result.returncode != 0) {
            const std::string text = ssh_detail::stripped_text(result.err);
            throw RemoteReplaceError(text.empty() ? std::string("ln failed") : text);
        }
    });
}

void SshConnection::mkdir_p(std::string_view remote_path) const
{
    run_or_throw("mkdir -p " + shlex_quote(checked_path("mkdir", remote_path)), "mkdir failed");
}

void SshConnection::rm(std::string_view remote_path, Recursive recursive) const
{
    std::string command = recursive == Recursive::Yes ? "rm -rf " : "rm -f ";
    run_or_throw(command + shlex_quote(checked_path("rm", remote_path)), "rm failed");
}

void SshConnection::rmdir(std::string_view remote_path) const
{
    run_or_throw("rmdir " + shlex_quote(checked_path("rmdir", remote_path)), "rmdir failed");
}

void SshConnection::rename(std::string_view src, std::string_view dst) const
{
    run_or_throw("mv -f " + shlex_quote(checked_path("rename", src)) + " " + shlex_quote(checked_path("rename", dst)),
                 "mv failed");
}

bool SshConnection::test(std::string_view remote_path, RemoteTest what) const
{
    std::string command = "test " + std::string(test_flag(what)) + " " + shlex_quote(checked_path("test", remote_path));
    try {
        return run(command, {.road = RemoteRoad::Channel}).returncode == 0;
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const SshError&) {
        return false;
    }
}

} // namespace quorv_ai_agent_vyn::mcp_os
