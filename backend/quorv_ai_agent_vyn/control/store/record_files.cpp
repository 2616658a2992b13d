// Chat store: the helpers the kept records of passes share.
#include "quorv_ai_agent_vyn/control/store/record_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/files.hpp"

namespace quorv_ai_agent_vyn::control::record_files {

namespace fs = std::filesystem;

// Least significant byte first whatever the host's own order, as FieldReader::u() reads it back:
// 258 goes out as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string_view FieldReader::take(std::size_t n)
{
    // The test compares what remains, since `at + n` could wrap for a huge `n`. A failure is
    // sticky and moves nothing: later calls return empty views, so a caller can read a run of
    // fields and check `ok` once at the end.
    if (!ok || bytes.size() - at < n) {
        ok = false;
        return {};
    }
    const std::string_view out = bytes.substr(at, n);
    at += n;
    return out;
}

std::uint64_t FieldReader::u(int width)
{
    // After a failed take() the view is empty and the result is 0, which only `ok` tells from a
    // stored 0. The bytes 2c 01 give 0x2c + (1 << 8) = 300; a width above 8 would shift past the
    // 64 bits.
    const std::string_view raw = take(static_cast<std::size_t>(width));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < raw.size(); ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
    return v;
}

namespace {

/// The first min(size, `n`) bytes of the file, or nothing; with `whole`,
/// nothing for a file larger than `n` too.
std::optional<std::string> read_file(const fs::path& path, std::uint64_t n, bool whole)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Checked on the open descriptor, so that type and size belong to the file being read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (whole && static_cast<std::uint64_t>(st.st_size) > n))
        return std::nullopt;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), n));
    try {
        std::string out = common::pread_some(fd, 0, size, path);
        // Fewer bytes than fstat promised, as when the file shrank in between: no partial record
        // is handed out.
        if (out.size() != size)
            return std::nullopt;
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> read_record_file(const fs::path& path, std::int64_t max_bytes)
{
    // A negative bound becomes 0; cast as it is, it would turn into a huge one.
    return read_file(path, static_cast<std::uint64_t>(std::max<std::int64_t>(0, max_bytes)), true);
}

std::optional<std::string> read_record_head(const fs::path& path, std::size_t n)
{
    return read_file(path, n, false);
}

void trim_record_files(const fs::path& dir, std::string_view suffix, std::size_t name_digits, std::size_t max,
                       const std::string& kept)
{
    struct Entry {
        std::int64_t mtime_ns;
        std::string name;
    };
    auto is_record_name = [&](const std::string& name) {
        // The length is compared first, so that the range of `name_digits` characters below lies
        // within the name.
        return name.size() == name_digits + suffix.size() && name.ends_with(suffix) &&
               std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(name_digits),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!is_record_name(name) || name == kept)
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        entries.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                           std::move(name)});
    }
    // The 1 stands for `kept`, which the loop above left out of `entries`.
    if (entries.size() + 1 <= max)
        return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
    });
    // With `max` 8 and 9 other files, 9 + 1 - 8 = 2 of the oldest go and 7 stay beside `kept`.
    const std::size_t drop = entries.size() + 1 - max;
    for (std::size_t i = 0; i < drop; ++i)
        fs::remove(dir / entries[i].name, ec);
}

} // namespace quorv_ai_agent_vyn::control::record_files
