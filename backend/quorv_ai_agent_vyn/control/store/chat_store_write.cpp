// Chat store: appending transcript rows, and the per-run blob files.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::atomic<store_detail::KernelCopy> row_rewrite_copy{&::copy_file_range};

/// Below this many bytes after the row its growth is not rounded up: the
/// copy is short anyway, and the spaces would stay.
constexpr std::int64_t ALIGNED_TAIL_MIN = 1 << 20;
/// Before a long tail the row grows by whole steps of this many bytes (or
/// of the file system's block, when that is larger). The page cache holds a
/// file in folios of several pages, and a tail moved by a page or a few is
/// split at every folio it copies. 250 MB by copy_file_range here: 150 ms
/// moved by 4 or 20 KiB, 115 ms moved by 64 KiB, as by 0, 256 KiB or 1 MiB.
/// The price: at most 64 KiB of spaces a rewrite, in a file over 1 MiB.
constexpr std::int64_t TAIL_SHIFT_STEP = 64 << 10;
constexpr std::size_t ROW_REWRITE_BLOCK = 1 << 18;

/// `len` bytes of `src` from `from` to the current offset of `dst`: in the
/// kernel while it takes the copy, then through a buffer where it refuses
/// one (another file system, a kernel or file system without it, a file it
/// cannot copy from).
void copy_unchanged(int src, std::int64_t from, std::int64_t len, int dst, const fs::path& path)
{
    auto off = static_cast<off64_t>(from);
    const store_detail::KernelCopy copy = row_rewrite_copy.load(std::memory_order_relaxed);
    while (len > 0) {
        const ssize_t n = copy(src, &off, dst, nullptr, static_cast<std::size_t>(len), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;
        if (n < 0)
            throw common::FileError(errno, "copy", path);
        if (n == 0)
            throw common::FileError(EIO, "copy (file shrank)", path);
        len -= n;
    }
    if (len <= 0)
        return;
    std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(len, ROW_REWRITE_BLOCK)), '\0');
    while (len > 0) {
        const ssize_t n = ::pread(src, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(len)),
                                  static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw common::FileError(errno, "read", path);
        if (n == 0)
            throw common::FileError(EIO, "copy (file shrank)", path);
        common::write_all_fd(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)), path);
        off += n;
        len -= n;
    }
}

/// Starts writing the new file out while it is still being copied, on a
/// thread of its own. ext4 writes the whole new file out at the rename over
/// the old one (120-470 ms for 500 MB here, after the copy); begun during
/// the copy, that work overlaps it and the rename finds it done (500 MB
/// copied and renamed in 273-294 ms against 413-454 ms, `cp` 251-275 ms,
/// measured side by side). Only a head start: nothing waits for the disk,
/// and a file system that refuses the call loses nothing by it.
class WritebackAhead {
public:
    explicit WritebackAhead(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~WritebackAhead()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    WritebackAhead(const WritebackAhead&) = delete;
    WritebackAhead& operator=(const WritebackAhead&) = delete;

    /// Bytes [0, offset) of the file are written.
    void reached(std::int64_t offset)
    {
        {
            std::lock_guard lock(mutex_);
            reached_ = offset;
        }
        wake_.notify_one();
    }

private:
    void run()
    {
        std::int64_t from = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return done_ || reached_ > from; });
            if (done_)
                return;  // the rest goes with the rename
            const std::int64_t to = reached_;
            lock.unlock();
            (void)::sync_file_range(fd_, from, to - from, SYNC_FILE_RANGE_WRITE);
            from = to;
            lock.lock();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::int64_t reached_ = 0;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is set
};

/// Files from this size on are written out during their copy, in steps of
/// WRITEBACK_STEP.
constexpr std::int64_t WRITEBACK_AHEAD_MIN = 16 << 20;
constexpr std::int64_t WRITEBACK_STEP = 16 << 20;

/// Closes the replaced file's last descriptor on a thread of its own: that
/// close frees the old file's pages and blocks (250-360 ms for 500 MB
/// here), which the writer need not wait for.
// Whether the file system of `fd` writes a file's data out before a rename
// over another file takes effect, so that a power cut after the rename
// leaves the old file or the new one, never an empty one: ext4 (as mounted
// by default) and btrfs do.
bool rename_follows_data(int fd) noexcept
{
    struct statfs fs_info {};
    if (::fstatfs(fd, &fs_info) != 0)
        return false;
    return fs_info.f_type == EXT4_SUPER_MAGIC || fs_info.f_type == BTRFS_SUPER_MAGIC;
}

void close_replaced_apart(common::UniqueFd fd) noexcept
{
    try {
        std::thread([old = std::move(fd)]() mutable { old.reset(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the descriptor went with the thread's
        // arguments, closed here.
    }
}

/// The file system's block: a power of two from 512 bytes to 64 KiB, else 4 KiB.
std::int64_t block_of(const struct stat& st) noexcept
{
    const auto b = static_cast<std::int64_t>(st.st_blksize);
    return b >= 512 && b <= 65536 && (b & (b - 1)) == 0 ? b : 4096;
}

} // namespace

namespace chat_store_detail {

bool has_stamps(const Row& row) noexcept
{
    const auto* id = row.if_contains("id");
    const auto* ts = row.if_contains("ts");
    return id != nullptr && common::py_truthy(*id) && ts != nullptr && common::py_truthy(*ts);
}

Row filled_row(const Row& item)
{
    Row row = item;
    if (const auto* id = row.if_contains("id"); id == nullptr || !common::py_truthy(*id))
        row["id"] = common::uuid4();
    if (const auto* ts = row.if_contains("ts"); ts == nullptr || !common::py_truthy(*ts))
        row["ts"] = common::now_iso();
    return row;
}

void append_line_locked(MetaStore& store, std::string_view rel, const std::string& line)
{
    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    // A last row without its "\n" (a killed writer, an older file) would
    // swallow this row into one unparsable line; the store starts a line of
    // our own. Here a torn one is cut off first.
    if (auto* local = dynamic_cast<LocalMetaStore*>(&store))
        local->append_row(rel, line);
    else
        store.append_line(rel, line);
}

namespace {

bool is_remote(const MetaStore& store) noexcept
{
    return dynamic_cast<const RemoteMetaStore*>(&store) != nullptr;
}

/// A missing file made empty, so that a conditional write can expect it
/// so: an append of nothing creates the file and changes none that exists.
void ensure_file(MetaStore& store, std::string_view rel)
{
    store.write_bytes(rel, "", WriteMode::Append);
}

} // namespace

void append_line_if_unchanged(MetaStore& store, std::string_view rel, std::int64_t size, std::string_view last,
                              const std::string& line)
{
    if (!is_remote(store)) {
        append_line_locked(store, rel, line);
        return;
    }
    if (size <= 0 || last.empty()) {
        ensure_file(store, rel);
        if (!store.replace_range_if(rel, 0, "", 0, line))
            throw StaleFileError("append to " + std::string(rel) + ": the file changed");
        return;
    }
    const std::string_view byte = last.substr(last.size() - 1);
    std::string replacement(byte);
    if (byte != "\n")
        replacement += '\n';
    replacement += line;
    if (!store.replace_range_if(rel, size - 1, byte, size, replacement))
        throw StaleFileError("append to " + std::string(rel) + ": the file changed");
}

void replace_if_unchanged(MetaStore& store, std::string_view rel, const std::optional<std::string>& read,
                          const std::string& content)
{
    if (!is_remote(store)) {
        store.write_bytes(rel, content, WriteMode::Replace);
        return;
    }
    if (!read)
        ensure_file(store, rel);
    const std::string_view expected = read ? std::string_view(*read) : std::string_view();
    if (!store.replace_range_if(rel, 0, expected, static_cast<std::int64_t>(expected.size()), content))
        throw StaleFileError("replace " + std::string(rel) + ": the file changed");
}

std::optional<std::string> read_if_present(MetaStore& store, std::string_view rel)
{
    try {
        return store.read_bytes(rel);
    } catch (const std::exception& e) {
        if (is_meta_not_found(e))
            return std::nullopt;
        throw;
    }
}

std::vector<bj::object> object_lines(std::string_view bytes)
{
    std::string text = common::decode_utf8_replace(bytes);
    std::vector<bj::object> rows;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = common::strip_view(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty())
            continue;
        try {
            bj::value v = common::loads(line);
            if (auto* obj = v.if_object())
                rows.push_back(std::move(*obj));
        } catch (const std::exception&) {
            // A torn or foreign line hides nothing after it.
        }
    }
    return rows;
}

KernelCopy set_kernel_copy(KernelCopy copy) noexcept
{
    return row_rewrite_copy.exchange(copy);
}

std::size_t rewrite_from_row(LocalMetaStore& local, std::string_view rel, std::int64_t start, std::int64_t end,
                             std::string_view text, bool terminated, RowRoom room)
{
    const fs::path target = local.map(rel);
    common::UniqueFd src(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src)
        throw common::FileError(errno, "open", target);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0)
        throw common::FileError(errno, "stat", target);
    const auto size = static_cast<std::int64_t>(st.st_size);
    if (start < 0 || end < start || end > size)
        throw std::out_of_range("rewrite from row of " + target.string() + ": [" + std::to_string(start) + ", " +
                                std::to_string(end) + ") outside a file of " + std::to_string(size) + " bytes");

    // The new place: the row, its room, and, before a long tail, spaces up
    // to a growth of whole steps (TAIL_SHIFT_STEP, whole blocks). The tail
    // then lands at the same offset within a block and a page as it stood,
    // and in step with the page cache's folios: the kernel copies it whole
    // pages at a time instead of shifting every byte, and a file system that
    // shares extents can share the tail's blocks too.
    const auto old_len = static_cast<std::int64_t>(end - start);
    auto len = static_cast<std::int64_t>(text.size() * (room == RowRoom::Grow ? 2 : 1));
    const std::int64_t block = block_of(st);
    const std::int64_t step = std::max(block, TAIL_SHIFT_STEP);
    if (size - end >= ALIGNED_TAIL_MIN && len > old_len)
        len = old_len + (len - old_len + step - 1) / step * step;
    std::string place(text);
    place.resize(static_cast<std::size_t>(std::max(len, static_cast<std::int64_t>(text.size()))), ' ');
    const std::size_t written = place.size();
    if (!terminated)
        place += '\n';

    // A rewrite in place from the row on would move the tail over itself,
    // and a kill in the middle would leave rows torn or twice: the new file
    // is made apart and renamed over the old one. Its head is the old head
    // copied by copy_file_range: here (ext4) FICLONE and FICLONERANGE are
    // refused (EOPNOTSUPP), and copy_file_range copies inside the kernel as
    // fast as `cp` does (189-242 ms against 192-298 ms for 500 MB, measured
    // side by side); where the file system shares extents (btrfs, XFS) the
    // same call clones whole blocks itself, so one call serves both.
    //
    // Not synced: the rows this rewrite carries were appended and rewritten
    // in place without a sync before it, and an fsync of the new file would
    // cost more than the copy (600-1,150 ms for 500 MB here). A kill leaves
    // the old file or the new one: the rename is atomic. After a power cut,
    // file systems that order a rename over a file after its data (ext4 as
    // mounted by default, btrfs) keep one of the two as well: ext4 starts
    // writing the new file out at the rename (120-470 ms of the rename for
    // 500 MB here), which a swap of the two names (RENAME_EXCHANGE) would
    // skip, and with it that guarantee. Elsewhere (XFS among them) a power
    // cut after an unsynced rename can leave the chat empty, so there the new
    // file is synced before the rename, whatever it costs. The run's end
    // rewrite stays synced.
    const common::Durability durability =
        rename_follows_data(src.get()) ? common::Durability::Unsynced : common::Durability::Synced;
    common::atomic_write_with(
        target,
        [&](int fd, const fs::path& tmp) {
            std::optional<WritebackAhead> ahead;
            if (size >= WRITEBACK_AHEAD_MIN) {
                try {
                    ahead.emplace(fd);
                } catch (const std::system_error&) {
                    // No thread to be had: the rename writes it all out.
                }
            }
            std::int64_t out = 0;
            auto copy = [&](std::int64_t from, std::int64_t len) {
                while (len > 0) {
                    const std::int64_t step = ahead ? std::min(len, WRITEBACK_STEP) : len;
                    copy_unchanged(src.get(), from, step, fd, tmp);
                    from += step;
                    len -= step;
                    out += step;
                    if (ahead)
                        ahead->reached(out);
                }
            };
            copy(0, start);
            common::write_all_fd(fd, place, tmp);
            out += static_cast<std::int64_t>(place.size());
            // Up to the source's next block boundary, then whole blocks.
            const std::int64_t first = std::min(size - end, (end + block - 1) / block * block - end);
            copy(end, first);
            copy(end + first, size - end - first);
            // The old file's record of identities, moved to the new file:
            // the next search of it reads no more than the old one would.
            transcript_identities::note_replaced(src.get(), fd, start, end, place);
        },
        {.temp_prefix = META_TEMP_PREFIX,
         .keep_mode = common::KeepMode::Yes,
         .new_file_mode = 0600,
         .durability = durability});
    close_replaced_apart(std::move(src));
    return written;
}

} // namespace chat_store_detail

namespace {

using RowAndStateLocks = std::vector<std::unique_lock<std::recursive_mutex>>;

// A chat's transcript and state locks for a write of the pair, taken in one
// order (as a run's end takes them), so that the state planned under them
// is the one the write expects.
RowAndStateLocks lock_row_and_state(const store_detail::ChatTarget& chat)
{
    std::vector<std::string> keys = {file_lock_key(*chat.store, chat.transcript_rel()),
                                     file_lock_key(*chat.store, chat.task_state_rel())};
    std::sort(keys.begin(), keys.end());
    RowAndStateLocks held;
    for (const std::string& key : keys)
        held.emplace_back(file_lock_for(key));
    return held;
}

// The state's write planned under those locks; none when planning fails,
// and the state's own save then reads and tells the failure.
std::optional<store_detail::PlannedState> plan_state_or_none(const MetaStorePtr& store, std::string_view task_id,
                                                             const bj::object& state_fields)
{
    try {
        return store_detail::plan_task_state(store, task_id, state_fields);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

Row append_transcript_item(const Row& item, std::string_view task_id, const MetaRoot& root)
{
    Row row = store_detail::filled_row(item);
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();
    std::string line = serialise_row(row);  // before the lock: serialising may be slow or fail
    store_detail::append_line_locked(*store, rel, line);
    return row;
}

RowAndState append_transcript_item_with_state(const Row& item, const bj::object& state_fields, std::string_view task_id,
                                              const MetaRoot& root)
{
    RowAndState out;
    out.row = store_detail::filled_row(item);
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    const std::string rel = chat.transcript_rel();
    const std::string line = serialise_row(out.row);  // before the locks: serialising may be slow or fail
    auto save_state = [&] {
        try {
            (void)save_task_state(state_fields, task_id, root);
        } catch (...) {
            out.state_error = std::current_exception();
        }
    };
    auto one_by_one = [&] {
        store_detail::append_line_locked(*store, rel, line);
        save_state();
        return out;
    };
    if (dynamic_cast<RemoteMetaStore*>(store.get()) == nullptr || chat.task_id.empty())
        return one_by_one();
    RowAndStateLocks held = lock_row_and_state(chat);
    std::optional<store_detail::PlannedState> plan = plan_state_or_none(store, task_id, state_fields);
    if (!plan)
        return one_by_one();
    const MetaGroupOutcome g =
        store->write_group({MetaWrite{.kind = MetaWrite::Kind::AppendLine, .rel = rel, .data = line}, plan->write});
    if (g.done == 0) {
        if (g.error)
            std::rethrow_exception(g.error);
        return one_by_one();
    }
    if (g.done >= 2) {
        store_detail::note_task_state_written(*plan);
        return out;
    }
    // The row is stored; the state failed, or changed since its text was
    // last known and is read again.
    if (g.error)
        out.state_error = g.error;
    else
        save_state();
    return out;
}

NewRowAndState append_new_transcript_item_with_state(const Row& item, const bj::object& state_fields,
                                                     std::int64_t window, std::string_view read_first,
                                                     std::string_view task_id, const MetaRoot& root)
{
    const std::string id = store_detail::text_of_field(item, "id");
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    auto* remote = dynamic_cast<RemoteMetaStore*>(store.get());
    const std::string rel = chat.transcript_rel();
    // A window that cannot be read is not looked in, as a send's own look
    // skips it: the row is written.
    auto look = [&]() -> std::optional<Row> {
        try {
            return find_transcript_item_in_tail(id, window, task_id, root);
        } catch (const std::exception& e) {
            store_detail::log().debug("look for row {} skipped: {}", id, e.what());
            return std::nullopt;
        }
    };
    // Where the test cannot ride on the write (a local file, an id the
    // host's byte search could miss, a state whose last text is unknown):
    // the file read first, the row looked for, then the write.
    auto apart = [&]() -> NewRowAndState {
        std::optional<std::optional<std::string>> first;
        if (!read_first.empty()) {
            try {
                first.emplace(store->read_bytes(read_first));
            } catch (const std::exception& e) {
                if (!is_meta_not_found(e))
                    throw;
                first.emplace(std::nullopt);
            }
        }
        if (!id.empty() && window > 0) {
            if (std::optional<Row> there = look())
                return NewRowAndState{.existing = std::move(there), .stored = {}, .first_read = std::move(first)};
        }
        return NewRowAndState{.existing = std::nullopt,
                              .stored = append_transcript_item_with_state(item, state_fields, task_id, root),
                              .first_read = std::move(first)};
    };
    const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    });
    if (remote == nullptr || chat.task_id.empty() || !plain || window <= 0)
        return apart();
    NewRowAndState result;
    RowAndState& out = result.stored;
    out.row = store_detail::filled_row(item);
    const std::string line = serialise_row(out.row);
    RowAndStateLocks held = lock_row_and_state(chat);
    std::optional<store_detail::PlannedState> plan = plan_state_or_none(store, task_id, state_fields);
    if (!plan) {
        held.clear();
        return apart();
    }
    // The id's bytes looked for in the window under the host's lock, in
    // the command that appends the row: no other machine's row can land
    // between the test and the write. A plain id is never spelt as an
    // escape, so a row of it holds those very bytes.
    MetaWrite row{.kind = MetaWrite::Kind::AppendLine, .rel = rel, .data = line};
    row.absent_bytes = id;
    row.absent_window = window;
    const std::vector<MetaWrite> group = {std::move(row), plan->write};
    const MetaGroupOutcome g = read_first.empty() ? store->write_group(group)
                                                  : remote->write_group_after_read(group, read_first, &result.first_read);
    if (g.done == 0) {
        if (g.error)
            std::rethrow_exception(g.error);
        // The window holds the id's bytes: whether a row of it is there is
        // told by the parsed rows, and a row that is not is written as
        // usual.
        held.clear();
        if (std::optional<Row> there = look())
            return NewRowAndState{.existing = std::move(there), .stored = {}, .first_read = std::move(result.first_read)};
        return NewRowAndState{.existing = std::nullopt,
                              .stored = append_transcript_item_with_state(item, state_fields, task_id, root),
                              .first_read = std::move(result.first_read)};
    }
    if (g.done >= 2) {
        store_detail::note_task_state_written(*plan);
        return result;
    }
    // The row is stored; the state failed, or changed since its text was
    // last known and is read again.
    if (g.error) {
        out.state_error = g.error;
    } else {
        try {
            (void)save_task_state(state_fields, task_id, root);
        } catch (...) {
            out.state_error = std::current_exception();
        }
    }
    return result;
}

bool withdraw_user_row(std::string_view id, std::string_view task_id, const MetaRoot& root, std::int64_t window)
{
    if (id.empty())
        return false;
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStore& store = *chat.store;
    const std::string rel = chat.transcript_rel();
    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    const std::optional<StatPair> stat = store.stat(rel);
    if (!stat || stat->size <= 0)
        return false;
    const std::string tail = store.read_tail(rel, std::min(window, stat->size));
    const std::int64_t tail_start = stat->size - static_cast<std::int64_t>(tail.size());
    // Lines from the end: [start, line_end) is one with its "\n".
    std::size_t line_end = tail.size();
    while (line_end > 0) {
        std::size_t content_end = line_end;
        if (tail[content_end - 1] == '\n')
            --content_end;
        const std::size_t nl = content_end > 0 ? tail.rfind('\n', content_end - 1) : std::string::npos;
        const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
        if (nl == std::string::npos && tail_start > 0)
            return false; // the window cut this line: the row is older than a fresh one
        const std::string_view line = std::string_view(tail).substr(start, content_end - start);
        if (line.find(id) != std::string_view::npos) {
            ParsedLine parsed = parse_json_line(line);
            if (parsed.row && store_detail::text_of_field(*parsed.row, "id") == id) {
                if (store_detail::text_of_field(*parsed.row, "kind") != "user")
                    return false;
                return store
                    .replace_range_if(rel, tail_start + static_cast<std::int64_t>(start),
                                      std::string_view(tail).substr(start, line_end - start), stat->size, "")
                    .has_value();
            }
        }
        line_end = start;
    }
    return false;
}

// --- Run blobs -----------------------------------------------------------------------------------

std::string run_blob_rel(std::string_view task_id, std::string_view run_id)
{
    std::string task = common::strip(task_id.empty() ? std::string_view(get_active_task_id()) : task_id);
    std::string run = common::strip(run_id);
    if (!task.empty())
        common::check_safe_id(task, "task id");
    if (!run.empty())
        common::check_safe_id(run, "run id");
    if (!task.empty() && !run.empty())
        return "meta/blobs/" + task + "." + run + ".blobs.jsonl";
    return "meta/blobs/" + (task.empty() ? std::string("chat") : task) + ".-.blobs.jsonl";
}

void append_blob_row(MetaStore& store, std::string_view rel, const Row& row)
{
    std::string line = serialise_row(row);
    store_detail::append_line_locked(store, rel, line);
}

std::vector<Row> read_blob_rows(MetaStore& store, std::string_view rel)
{
    if (!store.exists(rel))
        return {};
    std::string raw;
    try {
        raw = store.read_bytes(rel);
    } catch (const std::exception& e) {
        if (!store_detail::is_os_error(e))
            throw;
        return {};
    }
    return store_detail::object_lines(raw);
}

Row tool_blob_row(std::string_view tool_call_id, const bj::value& args, const bj::value& result)
{
    return Row{{"kind", "tool"},
               {"key", tool_call_id},
               {"args", args.is_object() ? args : bj::value(bj::object{})},
               {"result", result}};
}

Row thinking_blob_row(std::int64_t block_index, std::string_view after_tool_call_id, std::int64_t order,
                      std::string_view content)
{
    std::string key = "i" + std::to_string(block_index) + "|" + std::string(after_tool_call_id) + "|" +
                      std::to_string(order);
    return Row{{"kind", "think"}, {"key", key}, {"content", content}};
}

void save_tool_blob(MetaStore& store, std::string_view task_id, std::string_view run_id,
                    std::string_view tool_call_id, const bj::value& args, const bj::value& result)
{
    append_blob_row(store, run_blob_rel(task_id, run_id), tool_blob_row(tool_call_id, args, result));
}

void save_thinking_blob(MetaStore& store, std::string_view task_id, std::string_view run_id,
                        std::int64_t block_index, std::string_view after_tool_call_id, std::int64_t order,
                        std::string_view content)
{
    append_blob_row(store, run_blob_rel(task_id, run_id),
                    thinking_blob_row(block_index, after_tool_call_id, order, content));
}

void save_blob_rows(MetaStore& store, std::string_view task_id, std::string_view run_id, const std::vector<Row>& rows)
{
    if (rows.empty())
        return;
    const std::string rel = run_blob_rel(task_id, run_id);
    std::string lines;
    for (const Row& row : rows)
        lines += serialise_row(row);
    store_detail::append_line_locked(store, rel, lines);
}

std::optional<ToolBlob> load_tool_blob(MetaStore& store, std::string_view task_id, std::string_view run_id,
                                       std::string_view tool_call_id)
{
    std::optional<ToolBlob> found;
    for (auto& row : read_blob_rows(store, run_blob_rel(task_id, run_id))) {
        if (store_detail::kind_of(row) != "tool" || store_detail::text_of_field(row, "key") != tool_call_id)
            continue;
        ToolBlob blob;
        if (const auto* a = row.if_contains("args"); a && a->is_object())
            blob.args = a->get_object();
        if (const auto* r = row.if_contains("result"))
            blob.result = *r;
        found = std::move(blob);  // the last saved wins
    }
    return found;
}

std::optional<std::string> load_thinking_blob(MetaStore& store, std::string_view task_id,
                                              std::string_view run_id, std::int64_t block_index)
{
    // The "|" ends the number: block 1 never matches a row of block 10.
    std::string prefix = "i" + std::to_string(block_index) + "|";
    std::optional<std::string> found;
    for (auto& row : read_blob_rows(store, run_blob_rel(task_id, run_id))) {
        if (store_detail::kind_of(row) != "think" || !store_detail::text_of_field(row, "key").starts_with(prefix))
            continue;
        found = store_detail::text_of_field(row, "content");
    }
    return found;
}

} // namespace quorv_ai_agent_vyn::control
