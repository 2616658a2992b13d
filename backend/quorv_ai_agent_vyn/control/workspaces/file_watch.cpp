/*
 * Turns inotify events into grouped sets of file changes for a caller on the event loop. add()
 * walks directories and registers kernel watches on the calling thread. A reader coroutine,
 * started by the first next_batch(), parses events, keeps the map from watch descriptor to path
 * current and fills `pending`. next_batch() waits on `changed`, lets a burst settle and hands the
 * set over. The watch map is shared between threads under `mutex`, while `pending` and the flags
 * beside it belong to the loop.
 */
#include "quorv_ai_agent_vyn/control/workspaces/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

spdlog::logger& file_watch_log()
{
    static const auto logger = common::get_logger("file_watch");
    return *logger;
}

// IN_ONLYDIR makes the kernel refuse a path that is no directory, even if it was replaced after
// the walk looked at it. IN_EXCL_UNLINK stops events for files that are already unlinked but still
// held open.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Refusals that only mean "nothing to watch there": the directory went away,
// is no directory, or may not be read.
bool quiet_refusal(int err) noexcept
{
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == ELOOP;
}

} // namespace

// The state behind a FileWatch, held by shared pointer so that a suspended reader or next_batch()
// can finish after the FileWatch is gone.
struct FileWatch::Impl {
    struct Entry {
        std::string path;
        bool recursive = false;
        bool top = false;  ///< added by add(), not found below another
    };

    // The clock reads `options`, not the moved-from `opts`, and so relies on `options` being
    // declared before `clock`. A clock passed in must outlive this object, not just the FileWatch.
    Impl(asio::any_io_executor executor, FileWatchOptions opts)
        : stream(executor), options(std::move(opts)),
          clock(options.clock ? *options.clock : common::system_clock())
    {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            throw FileWatchUnavailable(std::string("inotify_init1: ") + std::strerror(errno));
        stream.assign(fd);
    }

    // --- Kernel watches (any thread) --------------------------------------------

    bool add_one(const std::string& path, bool recursive, bool top)
    {
        // A directory named by the caller may be a link, but one met during a walk is watched as
        // itself, which keeps links from leading out of the tree or into a cycle.
        const std::uint32_t mask = top ? WATCH_MASK : WATCH_MASK | IN_DONT_FOLLOW;
        std::lock_guard lock(mutex);
        if (closed)
            return false;
        const int fd = stream.native_handle();
        const int wd = options.add_watch ? options.add_watch(fd, path.c_str(), mask)
                                         : ::inotify_add_watch(fd, path.c_str(), mask);
        // Saved at once, because later calls such as logging may overwrite errno.
        const int err = errno;
        if (wd < 0) {
            if (err == ENOSPC) {
                ++refused;
                if (!warned_full) {
                    warned_full = true;
                    file_watch_log().warn("inotify watch refused for {}: {} (raise fs.inotify.max_user_watches); "
                                          "changes below it are not reported, the other watches go on",
                                          path, std::strerror(err));
                } else {
                    file_watch_log().debug("inotify watch refused for {}: {}", path, std::strerror(err));
                }
            } else if (!quiet_refusal(err)) {
                file_watch_log().debug("inotify watch failed for {}: {}", path, std::strerror(err));
            }
            return false;
        }
        // The same directory reached twice (through a link) keeps its first
        // path and is not walked again.
        return watches.try_emplace(wd, Entry{path, recursive, top}).second;
    }

    // Watches `dir` and, when recursive, every directory below it. With
    // `found`, every entry met below `dir` is recorded as added.
    bool add_tree(const std::string& dir, bool recursive, bool top, std::vector<FileChange>* found)
    {
        // An explicit stack replaces recursion, so a deep tree cannot exhaust the call stack. The
        // flag marks the starting directory, which alone may carry `top`.
        std::vector<std::pair<std::string, bool>> stack{{dir, top}};
        bool dir_watched = false;
        bool first = true;
        while (!stack.empty()) {
            auto [path, is_top] = std::move(stack.back());
            stack.pop_back();
            // The watch comes before the listing: an entry created in between shows up in the
            // listing, as an event, or both. Listing first would leave a gap in which an entry is
            // missed. Duplicates vanish later in the `pending` set.
            const bool ok = add_one(path, recursive, is_top);
            // The result speaks for the starting directory; a refusal further down does not change
            // it.
            if (first)
                dir_watched = ok;
            first = false;
            if (!ok || !recursive)
                continue;
            std::error_code ec;
            fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const fs::directory_entry& entry = *it;
                if (found)
                    found->push_back(FileChange{CHANGE_ADDED, entry.path().string()});
                std::error_code type_ec;
                // symlink_status() looks at the link itself, so a link to a directory is reported
                // as an entry but not entered.
                const bool is_dir = entry.symlink_status(type_ec).type() == fs::file_type::directory;
                if (type_ec || !is_dir)
                    continue;
                const std::string name = entry.path().filename().string();
                // The test applies to names below the start, not to the start itself. With `found`
                // set, a skipped directory has already been recorded as added; its contents are
                // left out.
                if (options.skip_dir && options.skip_dir(name))
                    continue;
                stack.emplace_back(entry.path().string(), false);
            }
        }
        return dir_watched;
    }

    // Caller holds `mutex`. Ends the kernel watches of `prefix` and below.
    void drop_below_locked(const std::string& prefix)
    {
        for (auto it = watches.begin(); it != watches.end();) {
            const std::string& p = it->second.path;
            // The slash check keeps siblings apart: for "/w/src" this matches "/w/src/a" but not
            // "/w/src2".
            if (p == prefix || (p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '/')) {
                ::inotify_rm_watch(stream.native_handle(), it->first);
                // Erased without waiting for the kernel's IN_IGNORED, so events still queued for
                // this descriptor find no entry in parse() and are dropped.
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    // --- Reading (loop) ------------------------------------------------------------

    void parse(std::size_t n)
    {
        // Changes and new directories are collected under the lock and handled after it is
        // released: add_tree() takes the same non-recursive mutex and would deadlock inside the
        // block.
        std::vector<FileChange> raw;
        std::vector<std::string> new_dirs;
        bool overflow = false;
        {
            std::lock_guard lock(mutex);
            std::size_t off = 0;
            while (off + sizeof(inotify_event) <= n) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                // Records vary in length: a fixed header, then `len` bytes of name.
                off += sizeof(inotify_event) + ev->len;
                // Tested before the lookup because an overflow event carries descriptor -1, which
                // matches no watch.
                if (ev->mask & IN_Q_OVERFLOW) {
                    overflow = true;
                    continue;
                }
                auto it = watches.find(ev->wd);
                if (it == watches.end())
                    continue;
                // The kernel has ended this watch, for instance after its directory was deleted.
                // Erasing the entry here is what lets count() fall to zero.
                if (ev->mask & IN_IGNORED) {
                    watches.erase(it);
                    continue;
                }
                // A copy, since drop_below_locked() may erase this very element while still
                // comparing against the path passed to it.
                const Entry entry = it->second;
                // The name is padded with NUL bytes, so `len` is not its length. An event about
                // the watched directory itself has no name and keeps the directory's own path.
                const std::string name(ev->name, ev->len ? ::strnlen(ev->name, ev->len) : 0);
                std::string path = name.empty() ? entry.path : entry.path + "/" + name;
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    raw.push_back(FileChange{CHANGE_DELETED, entry.path});
                    // A moved directory's paths are stale: its watches end.
                    if (ev->mask & IN_MOVE_SELF)
                        drop_below_locked(entry.path);
                } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if ((ev->mask & IN_ISDIR) && entry.recursive && !(options.skip_dir && options.skip_dir(name)))
                        new_dirs.push_back(path);
                    raw.push_back(FileChange{CHANGE_ADDED, std::move(path)});
                } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    // A moved directory keeps its kernel watches, which would go on reporting
                    // under the old path. If it lands inside the tree, its IN_MOVED_TO has it
                    // walked again under the new name. A deleted one needs no such step, as the
                    // kernel sends IN_IGNORED.
                    if ((ev->mask & (IN_ISDIR | IN_MOVED_FROM)) == (IN_ISDIR | IN_MOVED_FROM))
                        drop_below_locked(path);
                    raw.push_back(FileChange{CHANGE_DELETED, std::move(path)});
                } else if (ev->mask & (IN_MODIFY | IN_ATTRIB)) {
                    raw.push_back(FileChange{CHANGE_MODIFIED, std::move(path)});
                }
            }
            if (overflow) {
                // Changes were lost: report every watched top directory as
                // changed so that readers look again.
                for (const auto& [wd, entry] : watches) {
                    if (entry.top)
                        raw.push_back(FileChange{CHANGE_MODIFIED, entry.path});
                }
            }
        }
        if (overflow)
            file_watch_log().warn("inotify event queue overflowed; changes were lost, the watched directories are "
                                     "reported as changed");
        for (const std::string& dir : new_dirs)
            add_tree(dir, true, false, &raw);

        bool any = false;
        for (FileChange& change : raw) {
            if (options.filter && !options.filter(change.kind, change.path))
                continue;
            // The set drops repeats and the order of events: a file created and deleted within one
            // batch appears once as added and once as deleted.
            pending.insert(std::move(change));
            any = true;
        }
        // With no watch left the waiter is woken even if the filter dropped everything, so that
        // next_batch() can report the end.
        if (any || count() == 0)
            changed.set();
    }

    std::size_t count() const
    {
        std::lock_guard lock(mutex);
        return watches.size();
    }

    void close()
    {
        {
            std::lock_guard lock(mutex);
            // Set under the lock, so an add() on another thread either finishes with a valid
            // descriptor first or sees the flag and gives up.
            closed = true;
            watches.clear();
        }
        boost::system::error_code ignored;
        stream.close(ignored);
    }

    asio::posix::stream_descriptor stream;
    // `skip_dir` and `add_watch` run on whichever thread calls add() as well as on the loop, at
    // times with `mutex` held, so they must not call back into this watch.
    FileWatchOptions options;
    common::Clock& clock;

    mutable std::mutex mutex;
    std::unordered_map<int, Entry> watches;  // guarded by mutex
    std::size_t refused = 0;                 // guarded by mutex
    bool warned_full = false;                // guarded by mutex
    bool closed = false;                     // guarded by mutex

    // Loop-only.
    ChangeBatch pending;
    common::AsyncEvent changed;
    bool reading = false;
    bool ended = false;
    // Aligned because parse() reads the event headers in place.
    alignas(inotify_event) char buffer[64 * 1024];
};

namespace {

// Takes the pointer by value: the coroutine frame keeps the buffer alive while a read is
// outstanding.
asio::awaitable<void> read_loop(std::shared_ptr<FileWatch::Impl> self)
{
    for (;;) {
        auto result = co_await self->stream.async_read_some(asio::buffer(self->buffer, sizeof(self->buffer)),
                                                            asio::as_tuple(asio::use_awaitable));
        const boost::system::error_code ec = std::get<0>(result);
        if (ec) {
            if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
                file_watch_log().warn("inotify read failed: {}; the watch ends", ec.message());
            // Set before the signal, so a woken next_batch() finds the reason. Closing the stream
            // ends up here too, without a warning.
            self->ended = true;
            self->changed.set();
            co_return;
        }
        self->parse(std::get<1>(result));
    }
}

} // namespace

FileWatch::FileWatch(asio::any_io_executor executor, FileWatchOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options)))
{
}

FileWatch::~FileWatch()
{
    impl_->close();
}

bool FileWatch::add(const fs::path& dir, Recursive recursive)
{
    return impl_->add_tree(dir.string(), recursive == Recursive::Yes, true, nullptr);
}

asio::awaitable<std::optional<ChangeBatch>> FileWatch::next_batch()
{
    auto self = impl_;
    // `reading` is not reset, so a FileWatch gets a single reader. Events that arrive before the
    // first call wait in the kernel's queue.
    if (!self->reading) {
        self->reading = true;
        common::spawn(self->stream.get_executor(), read_loop(self), "file watch reader");
    }
    // Pending changes go out before the end is reported, so the last deletions are not lost.
    while (self->pending.empty()) {
        if (self->ended || self->count() == 0)
            co_return std::nullopt;
        self->changed.clear();
        co_await self->changed.wait();
    }
    const auto first = self->clock.monotonic_now();
    const common::Clock::Duration debounce = self->options.debounce;
    const common::Clock::Duration step = self->options.step;
    for (;;) {
        // With 450 ms debounce and 250 ms step, a lone change goes out after 250 ms. Further
        // changes at 200 and 400 ms restart the quiet time, but the last wait is cut to 50 ms and
        // the batch leaves at 450.
        const auto left = first + debounce - self->clock.monotonic_now();
        if (left <= common::Clock::Duration::zero() || self->ended)
            break;
        self->changed.clear();
        auto more = self->changed.wait();
        auto quiet = self->clock.sleep_for(std::min(step, left));
        const std::size_t first_done = co_await common::race(std::move(more), std::move(quiet));
        // Index 1 is the quiet timer; index 0 means another signal came and the wait starts over.
        if (first_done == 1)
            break;
    }
    ChangeBatch batch;
    // Taken at the very end, so a call cancelled while waiting leaves its changes for the next
    // one.
    batch.swap(self->pending);
    co_return batch;
}

std::size_t FileWatch::watch_count() const
{
    return impl_->count();
}

std::size_t FileWatch::refused_count() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

} // namespace quorv_ai_agent_vyn::control
