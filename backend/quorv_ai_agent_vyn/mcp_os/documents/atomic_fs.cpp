#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

// Asks for huge pages under a large buffer not yet touched: a document of
// tens of megabytes read into fresh memory otherwise costs a page fault per
// 4 KiB, which takes longer than the read itself. Advice only: ignored where
// the kernel has no such pages.
void advise_huge_pages(void* buffer, std::size_t size)
{
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(buffer) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(HUGE_PAGE - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// When this process began, read at load: a temporary older than that
// belongs to no save of this process.
const std::time_t PROCESS_STARTED = std::time(nullptr);

// Removes, from the folder open as `dir_fd`, the temporaries that earlier
// saves of `target` left behind when they were killed before their rename:
// regular files of this user with exactly the writers' temporary name for
// that target, last changed before this process began (so that no save
// still under way here loses its file). Best effort; nothing else is
// touched.
void remove_stale_temporaries(int dir_fd, const std::string& target)
{
    const std::string prefix = "." + target + ".";
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0)
        return;
    DIR* listing = ::fdopendir(list_fd);
    if (listing == nullptr) {
        ::close(list_fd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!common::is_atomic_temp_name(name, prefix))
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_mtime < PROCESS_STARTED)
            stale.emplace_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : stale)
        (void)::unlinkat(dir_fd, name.c_str(), 0);
}

// The saves under way, one small file each in the backend's own folder,
// holding the target's path: a save killed before its rename leaves its
// entry behind, and the next start of that workspace clears what it left.
std::filesystem::path saves_under_way_dir()
{
    return paths::state_dir() / "saves-under-way";
}

// A save's entry for its life. Best effort: a save whose entry cannot be
// written still saves (its temporary then waits for the next save of the
// same file).
class SaveUnderWay {
public:
    explicit SaveUnderWay(const std::filesystem::path& target) noexcept
    {
        static std::atomic<std::uint64_t> next{0};
        try {
            const std::filesystem::path dir = saves_under_way_dir();
            paths::create_private_directories(dir);
            entry_ = dir / (std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)));
            std::ofstream out(entry_, std::ios::binary | std::ios::trunc);
            out << target.string();
            if (!out)
                entry_.clear();
        } catch (...) {
            entry_.clear();
        }
    }
    ~SaveUnderWay()
    {
        if (!entry_.empty())
            (void)::unlink(entry_.c_str());
    }
    SaveUnderWay(const SaveUnderWay&) = delete;
    SaveUnderWay& operator=(const SaveUnderWay&) = delete;

private:
    std::filesystem::path entry_;
};

} // namespace

void remove_unfinished_saves(const std::filesystem::path& root)
{
    std::filesystem::path dir;
    try {
        dir = saves_under_way_dir();
    } catch (const paths::HomeDirError&) {
        return;
    }
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const std::filesystem::path& entry : entries) {
        struct stat st {};
        // An entry of this process belongs to a save still under way.
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= PROCESS_STARTED)
            continue;
        std::ifstream in(entry, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::filesystem::path target(text);
        const std::filesystem::path rel = target.lexically_relative(root);
        if (!text.empty() && (rel.empty() || *rel.begin() == ".."))
            continue; // another workspace's: cleared when that one starts
        if (!text.empty()) {
            try {
                const WorkspaceRootScope scope(root);
                const common::UniqueFd folder = open_workspace_dir(target.parent_path().string());
                remove_stale_temporaries(folder.get(), target.filename().string());
            } catch (const std::exception&) {
                // The folder is gone or no longer beneath the root: nothing
                // of the save is left to clear there.
            }
        }
        (void)::unlink(entry.c_str());
    }
}

void atomic_write_bytes(const std::filesystem::path& path, std::string_view data)
{
    common::atomic_write(path, data);
}

std::string read_workspace_document(const std::filesystem::path& path, DocMemoryHold* hold)
{
    const common::UniqueFd fd = open_workspace_path(path.string(), O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", path);
    if (hold != nullptr)
        *hold = hold_doc_memory(2 * static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
    // Read to the end rather than to the size seen: a file that grows
    // meanwhile is read as it stands when the read ends.
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
    advise_huge_pages(data.data(), data.capacity());
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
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
    save_workspace_document(path, std::vector<std::string_view>{data});
}

void save_workspace_document(const std::filesystem::path& path, const std::vector<std::string_view>& pieces)
{
    const std::filesystem::path folder = path.parent_path();
    const common::UniqueFd dir = open_workspace_dir(folder.string());
    remove_stale_temporaries(dir.get(), path.filename().string());
    const SaveUnderWay under_way(path.is_absolute() ? path : workspace_root() / path);
    common::atomic_write_at(dir.get(), folder, path.filename().string(),
                            [&pieces](int fd, const std::filesystem::path& tmp) {
                                for (const std::string_view piece : pieces)
                                    common::write_all_fd(fd, piece, tmp);
                            });
}

} // namespace quorv_ai_agent_vyn::mcp_os
