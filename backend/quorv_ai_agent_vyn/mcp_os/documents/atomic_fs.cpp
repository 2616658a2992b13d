#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/common/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

void atomic_write_bytes(const std::filesystem::path& path, std::string_view data)
{
    common::atomic_write(path, data);
}

std::string read_workspace_document(const std::filesystem::path& path)
{
    const common::UniqueFd fd = open_workspace_path(path.string(), O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", path);
    // Read to the end rather than to the size seen: a file that grows
    // meanwhile is read as it stands when the read ends.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == data.size())
            data.resize(data.size() * 2);
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw common::FileError(errno, "read", path);
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

void save_workspace_document(const std::filesystem::path& path, std::string_view data)
{
    const std::filesystem::path folder = path.parent_path();
    const common::UniqueFd dir = open_workspace_dir(folder.string());
    common::atomic_write_at(dir.get(), folder, path.filename().string(),
                            [data](int fd, const std::filesystem::path& tmp) { common::write_all_fd(fd, data, tmp); });
}

} // namespace quorv_ai_agent_vyn::mcp_os
