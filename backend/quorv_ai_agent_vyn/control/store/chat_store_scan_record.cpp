// Chat store: kept records of finished passes over giant local transcripts,
// so that the next pass over the same file (typically the first paint after
// a restart) reads only the bytes appended since.
//
// A record lives in the backend's cache folder, never in the workspace, one
// file per transcript, named from a digest of the transcript's absolute path,
// device and inode. It holds what the pass told of the whole lines in
// [0, S), where S is a line start, and digests of the file's first
// min(S, 64 KiB) bytes and of the 64 KiB before S.
//
// Why the checks are enough: the store changes a transcript only by
// appending, by replacing the whole file through a rename (a new inode), and
// by rewriting the live row in place near the end (LocalMetaStore::
// rewrite_line). Such a rewrite either keeps every line's start and the
// row's kind (a padded line others follow), or touches the bytes just before
// S, or leaves the file shorter than S (the last line, and the copy it
// appends for a moment). Appending leaves [0, S) as it was. A different file
// under the same path has another inode; should a freed inode come back
// under the path, the new file must also hold the same bytes at both
// checked places. The digests are taken before the pass reads, so a write
// during the pass that touches them makes the record fail its next check.
//
// Format (integers little-endian):
//   "PLIMOSCN"  u32 version  u32 flags (1 seen, 2 flat)
//   u64 st_dev  u64 st_ino  i64 S
//   64 hex digits: digest of the head    64 hex digits: digest before S
//   u32 path length, the path's bytes
//   u64 count, count i64 user-turn offsets (ascending, below S)
//   64 hex digits: digest of everything before them
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/record_files.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;
namespace store_detail = chat_store_detail;
using record_files::put_u32;
using record_files::put_u64;

namespace {

constexpr std::string_view MAGIC = "PLIMOSCN";
constexpr std::uint32_t VERSION = 1;
constexpr std::size_t DIGEST_CHARS = 64;
constexpr std::string_view SUFFIX = ".scan";
constexpr std::size_t NAME_DIGITS = 32;
/// A record larger than this is neither read nor written (some eight
/// million user turns).
constexpr std::int64_t RECORD_MAX_BYTES = 67108864;

/// Exactly `count` bytes at `at`, or nullopt when the file ends first.
std::optional<std::string> pread_exact(int fd, const fs::path& path, std::int64_t at, std::int64_t count,
                                       std::atomic<std::int64_t>& read)
{
    std::string out = common::pread_some(fd, at, static_cast<std::size_t>(count), path);
    read += static_cast<std::int64_t>(out.size());
    if (static_cast<std::int64_t>(out.size()) != count)
        return std::nullopt;
    return out;
}

using Digests = store_detail::ScanDigests;

} // namespace

std::optional<store_detail::ScanDigests> store_detail::scan_record_digests(int fd, const fs::path& path,
                                                                           std::int64_t size,
                                                                           std::atomic<std::int64_t>& read)
{
    const std::int64_t span = std::min<std::int64_t>(size, SCAN_RECORD_CHECK_BYTES);
    std::optional<std::string> head = pread_exact(fd, path, 0, span, read);
    std::optional<std::string> before = head;
    if (head && size > span)
        before = pread_exact(fd, path, size - span, span, read);
    if (!head || !before)
        return std::nullopt;
    return Digests{common::sha256_hex(*head), common::sha256_hex(*before)};
}

namespace {

std::string encode(const store_detail::ScanFileId& file, const store_detail::ScanRecord& record, const Digests& digests)
{
    std::string out(MAGIC);
    put_u32(out, VERSION);
    put_u32(out, (record.seen ? 1U : 0U) | (record.flat ? 2U : 0U));
    put_u64(out, file.dev);
    put_u64(out, file.ino);
    put_u64(out, static_cast<std::uint64_t>(record.size));
    out += digests.head;
    out += digests.before;
    const std::string path = file.path.string();
    put_u32(out, static_cast<std::uint32_t>(path.size()));
    out += path;
    put_u64(out, record.user_offsets.size());
    for (const std::int64_t offset : record.user_offsets)
        put_u64(out, static_cast<std::uint64_t>(offset));
    out += common::sha256_hex(out);
    return out;
}

struct Decoded {
    store_detail::ScanRecord record;
    Digests digests;
};

/// The record in `bytes` when it is whole, of this version and about
/// `file`; nullopt for anything else.
std::optional<Decoded> decode(std::string_view bytes, const store_detail::ScanFileId& file)
{
    if (bytes.size() < MAGIC.size() + DIGEST_CHARS)
        return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - DIGEST_CHARS);
    if (common::sha256_hex(body) != bytes.substr(body.size()))
        return std::nullopt;
    record_files::FieldReader in{body};
    if (in.take(MAGIC.size()) != MAGIC || in.u(4) != VERSION)
        return std::nullopt;
    Decoded out;
    const std::uint64_t flags = in.u(4);
    out.record.seen = (flags & 1U) != 0;
    out.record.flat = (flags & 2U) != 0;
    const std::uint64_t dev = in.u(8);
    const std::uint64_t ino = in.u(8);
    out.record.size = static_cast<std::int64_t>(in.u(8));
    out.digests.head = std::string(in.take(DIGEST_CHARS));
    out.digests.before = std::string(in.take(DIGEST_CHARS));
    const std::string_view path = in.take(static_cast<std::size_t>(in.u(4)));
    const std::uint64_t count = in.u(8);
    if (!in.ok || flags > 3 || dev != file.dev || ino != file.ino || path != file.path.string() ||
        out.record.size <= 0 || count > (body.size() - in.at) / 8 || body.size() - in.at != count * 8)
        return std::nullopt;
    out.record.user_offsets.reserve(count);
    std::int64_t last = -1;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto offset = static_cast<std::int64_t>(in.u(8));
        if (offset <= last || offset >= out.record.size)
            return std::nullopt;
        out.record.user_offsets.push_back(offset);
        last = offset;
    }
    return out;
}

} // namespace

fs::path store_detail::scan_record_path(const fs::path& dir, const ScanFileId& file)
{
    const std::string key = file.path.string() + '\0' + std::to_string(file.dev) + ':' + std::to_string(file.ino);
    return dir / (common::sha256_hex(key).substr(0, NAME_DIGITS) + std::string(SUFFIX));
}

std::optional<store_detail::ScanRecord> store_detail::load_scan_record(const fs::path& dir, const ScanFileId& file,
                                                                       int fd, std::int64_t size,
                                                                       std::atomic<std::int64_t>& read)
{
    try {
        const std::optional<std::string> bytes = record_files::read_record_file(scan_record_path(dir, file), RECORD_MAX_BYTES);
        if (!bytes)
            return std::nullopt;
        std::optional<Decoded> decoded = decode(*bytes, file);
        if (!decoded || decoded->record.size > size)
            return std::nullopt;
        const std::optional<Digests> now = scan_record_digests(fd, file.path, decoded->record.size, read);
        if (!now || now->head != decoded->digests.head || now->before != decoded->digests.before)
            return std::nullopt;
        return std::move(decoded->record);
    } catch (const std::exception& e) {
        log().debug("scan record of {} not used: {}", file.path.string(), e.what());
        return std::nullopt;
    }
}

void store_detail::keep_scan_record(const fs::path& dir, const ScanFileId& file, const ScanRecord& record,
                                    const ScanDigests& digests)
{
    const std::string bytes = encode(file, record, digests);
    if (static_cast<std::int64_t>(bytes.size()) > RECORD_MAX_BYTES)
        return;
    paths::create_private_directories(dir);
    const fs::path target = scan_record_path(dir, file);
    // Not synced: a record cut short by a power loss fails its own digest
    // and is passed over; the pass it would spare simply runs.
    common::atomic_write(target, bytes,
                         {.temp_prefix = ".scan.", .keep_mode = common::KeepMode::No, .new_file_mode = 0600,
                          .durability = common::Durability::Unsynced});
    record_files::trim_record_files(dir, SUFFIX, NAME_DIGITS, SCAN_RECORDS_MAX, target.filename().string());
}

} // namespace quorv_ai_agent_vyn::control
