/*
 * Decides whether this backend may start and keep running on a state directory. Acquiring takes a
 * flock on the directory; only when that is refused does the JSON record matter, to tell a live
 * instance from an orphan that may be terminated. The descriptor is then kept in one process-wide
 * HeldLock, and release works on the same object under the same mutex, also when called from the
 * detached thread that watches the desktop parent. The version check is independent of the lock
 * and reports a mismatch by throwing ExitRequest.
 */
#include "quorv_ai_agent_vyn/startup/sidecar_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::sidecar_guard {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

/// How long a new backend waits for an orphan it has asked to terminate to
/// let go of the lock (its graceful server shutdown takes up to 3 s).
constexpr auto ORPHAN_RELEASE_WAIT = std::chrono::seconds(5);
constexpr auto LOCK_RETRY_PAUSE = std::chrono::milliseconds(50);

auto& log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.sidecar_guard");
    return logger;
}

/// The kernel lock this process holds, if any. Release may run on the main
/// thread and on the parent-watch thread at once.
struct HeldLock {
    // Guards the two fields below. Acquire also keeps it through the wait for an orphan, so a
    // release arriving meanwhile blocks until acquire is done.
    std::mutex mutex;
    // -1 means no lock is held. Otherwise the descriptor must stay open, because closing it gives
    // up the flock.
    int dir_fd = -1;
    fs::path path;
};

HeldLock& held()
{
    static HeldLock h;
    return h;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        // A stream reports no dependable errno for a failed read, hence the fixed EIO.
        throw std::system_error(EIO, std::generic_category(), "read " + path.string());
    }
    return text;
}

/// The record as far as it can be read; an empty object for anything else.
/// The record only informs (messages, orphan detection); the kernel lock
/// decides ownership, so a damaged record never blocks a start.
json::object read_record(const fs::path& path)
{
    try {
        common::JsonFile file = common::read_json_file(path);
        // Valid JSON that is not an object, such as [1], yields a null pointer here and ends in
        // the empty record as well.
        if (auto* obj = file.value.if_object(); file.status == common::JsonFile::Status::Ok && obj) {
            return std::move(*obj);
        }
    } catch (const std::exception&) {
    }
    return {};
}

// Returns 0 for "no parent", whether the variable is unset or empty. Other text has to parse as an
// integer; " 42 " gives 42, while "abc" throws and acquire_instance_lock adds the variable name to
// the message.
std::int64_t parent_pid_from_env()
{
    const char* raw = std::getenv("PLIMO_PARENT_PID");
    if (raw == nullptr || *raw == '\0') {
        return 0;
    }
    return common::py_int_from_str(raw);
}

/// Tries to take the kernel lock on the state directory without blocking.
/// Returns the locked descriptor, or -1 when another process holds it.
int try_lock_dir(const fs::path& dir)
{
    // O_CLOEXEC matters for the lock: a flock belongs to the open file description, so a copy
    // inherited by an executed program would keep the directory locked after this process has
    // died.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw fs::filesystem_error("open state directory", dir,
                                   std::error_code(errno, std::generic_category()));
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since the close below may overwrite errno.
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return -1;
        }
        throw fs::filesystem_error("lock state directory", dir,
                                   std::error_code(err, std::generic_category()));
    }
    return fd;
}

// Polls try_lock_dir until it succeeds or the limit has passed, then returns -1. The attempt
// precedes the deadline check, so even a zero limit gets one try. With 5 s and pauses of 50 ms
// that is roughly 100 tries.
int wait_for_lock(const fs::path& dir, std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (const int fd = try_lock_dir(dir); fd >= 0) {
            return fd;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(LOCK_RETRY_PAUSE);
    }
}

// Linux adds this suffix to the /proc exe link once the running program's file has been unlinked,
// as when an update replaces it. Uncut, "vyn-backend (deleted)" would not match the expected file
// name.
std::string strip_deleted_suffix(std::string exe)
{
    constexpr std::string_view suffix = " (deleted)";
    if (exe.ends_with(suffix)) {
        exe.resize(exe.size() - suffix.size());
    }
    return exe;
}

[[noreturn]] void watch_parent(std::int64_t pid)
{
    ::pthread_setname_np(::pthread_self(), "plimo-parent-gu"); // 15 characters at most
    // ESRCH means the parent ended before the watch began and falls straight through to the
    // shutdown. Other errors, such as ENOSYS on a kernel without pidfds, lead to polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd >= 0) {
        // Readable once the process has ended; a pid reused later cannot
        // hide that.
        pollfd pfd{.fd = pidfd, .events = POLLIN, .revents = 0};
        while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
        }
    } else if (errno != ESRCH) {
        while (pid_alive(pid)) {
            std::this_thread::sleep_for(std::chrono::duration<double>(PARENT_POLL_INTERVAL_SECONDS));
        }
    }
    log()->error("desktop parent pid={} is gone \u2014 terminating sidecar (prevents orphaned lock "
                 "on the install dir)",
                 pid);
    // release_instance_lock is noexcept, so this catch serves instance_lock_path. An exception
    // leaving the thread function would call std::terminate instead of giving exit status 0.
    try {
        release_instance_lock(instance_lock_path(), static_cast<std::int64_t>(::getpid()));
    } catch (const std::exception& e) {
        log()->error("failed to release instance lock on parent death\n{}", e.what());
    }
    // _exit runs no destructors or exit handlers, so the log has to be flushed by hand first.
    log()->flush();
    ::_exit(0);
}

} // namespace

// --- Bundle version ----------------------------------------------------------

std::string bundled_version()
{
    const fs::path dir = paths::executable_path().parent_path();
    // For /opt/app/bin/vyn-backend the order is /opt/app/bin/VERSION, then /opt/app/VERSION.
    for (const fs::path& candidate : {dir / "VERSION", dir.parent_path() / "VERSION"}) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) {
            continue;
        }
        std::string text;
        try {
            text = read_file(candidate);
        } catch (const std::system_error&) {
            // An unreadable file ends the search without trying the parent directory; the empty
            // result makes verify_bundle_version skip the comparison.
            return "";
        }
        if (!common::is_valid_utf8(text)) {
            throw std::invalid_argument("read " + candidate.string() + ": not UTF-8 text");
        }
        return common::strip(text);
    }
    return "";
}

std::optional<std::string> verify_bundle_version(std::string_view app_version)
{
    const std::string expected = common::strip(app_version);
    const std::string found = common::strip(bundled_version());
    if (expected.empty() || found.empty() || expected == found) {
        return std::nullopt;
    }
    return "app=" + expected + " sidecar=" + found;
}

void exit_on_version_mismatch(std::string_view app_version)
{
    if (auto reason = verify_bundle_version(app_version)) {
        // Logged before the throw because ExitRequest carries only the status, not the reason.
        log()->error("refusing to start: bundled app/sidecar version mismatch ({})", *reason);
        throw ExitRequest(VERSION_MISMATCH_EXIT_CODE);
    }
}

// --- Processes ---------------------------------------------------------------

bool pid_alive(std::int64_t pid)
{
    if (pid <= 0) {
        return false;
    }
    // The cast to a 32-bit pid_t would otherwise turn a large id into another process: 4294967297
    // would become 1.
    if (pid > INT_MAX) {
        throw std::out_of_range("pid " + std::to_string(pid) + " is out of range");
    }
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        return true;
    }
    if (errno == ESRCH) {
        return false;
    }
    if (errno == EPERM) {
        return true;
    }
    throw std::system_error(errno, std::generic_category(), "signal 0 to pid " + std::to_string(pid));
}

bool kill_pid(std::int64_t pid) noexcept
{
    // To kill(2), 0 and negative ids mean process groups or every reachable process, so they must
    // not get through.
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    // True means only that the signal was sent; the process may still be shutting down, which is
    // why acquire waits for the lock afterwards.
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

// Takes the identity from /proc, not from the record, so a pid since reused by another program is
// rejected. A process that ends midway makes a lookup fail and counts as not ours.
bool is_own_backend(std::int64_t pid)
{
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) {
        return false;
    }
    std::error_code ec;
    const std::string exe = strip_deleted_suffix(fs::read_symlink(proc / "exe", ec).string());
    if (ec || exe.empty()) {
        return false;
    }
    if (fs::path(exe).filename() == "vyn-backend") {
        return true;
    }
    // Accepts the same executable under any other name; the tests rely on this when they run their
    // own binary as the lock holder.
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    return !ec && strip_deleted_suffix(self) == exe;
}

// --- Parent watch ------------------------------------------------------------

void start_parent_guard(std::int64_t pid)
{
    if (pid <= 0) {
        return;
    }
    // Detached because the thread ends only together with the process, so there is nothing to
    // join.
    std::thread(watch_parent, pid).detach();
}

// --- Instance lock -----------------------------------------------------------

fs::path instance_lock_path()
{
    return paths::state_dir() / "plimo.lock";
}

fs::path acquire_instance_lock(const LockRequest& request)
{
    // An absent pid and an explicit 0 are the same case. Whoever records another pid must pass
    // that pid to release_instance_lock too, or the record stays.
    const std::int64_t own = request.pid.value_or(0) != 0 ? *request.pid : ::getpid();
    std::int64_t parent = 0;
    try {
        parent = parent_pid_from_env();
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string("PLIMO_PARENT_PID: ") + e.what());
    }
    const fs::path path = instance_lock_path();
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    paths::create_private_directories(dir);

    HeldLock& h = held();
    std::lock_guard guard(h.mutex);
    // A repeated acquire has to reuse the held descriptor: flock conflicts between separate opens
    // even within one process, so a second open would be refused by our own lock.
    int fd = h.dir_fd >= 0 && h.path == path ? h.dir_fd : try_lock_dir(dir);
    if (fd < 0) {
        const json::object record = read_record(path);
        // What does not read as a pid counts as none.
        const common::IntRead pid_read{.unreadable = common::Unreadable::fallback};
        const std::int64_t owner = common::member_int(record, "pid", pid_read);
        const std::int64_t owner_parent = common::member_int(record, "parent", pid_read);
        const common::TextRead shown{.fallback = "?", .form = common::TextForm::json};
        const std::string host = common::member_text(record, "host", shown);
        const std::string port = common::member_text(record, "port", shown);
        // Every condition must hold before anything is signalled. A record with pid 900 and parent
        // 800 is reaped if 800 is gone and 900 is our backend; with parent 0 the owner never had a
        // desktop parent to lose, so the start is refused.
        if (owner != 0 && owner != own && owner_parent != 0 && !pid_alive(owner_parent) &&
            is_own_backend(owner)) {
            log()->warn("reaping orphaned sidecar: owner pid={} (host={} port={}) has dead parent "
                        "pid={}",
                        owner, host, port, owner_parent);
            // The result needs no check: if the owner has already ended, the wait finds the lock
            // free, and if the signal failed, the wait runs out into the refusal below.
            kill_pid(owner);
            fd = wait_for_lock(dir, ORPHAN_RELEASE_WAIT);
        }
        if (fd < 0) {
            throw InstanceLockRefused("another Plimo instance is already running (pid=" +
                                      (owner != 0 ? std::to_string(owner) : std::string("?")) +
                                      ", host=" + host + ", port=" + port +
                                      "); stop it first (or use a separate PLIMO_DATA_DIR).");
        }
    }

    // Boost.JSON objects keep insertion order, so these lines also fix the layout of the file,
    // which a test compares as text.
    json::object record;
    record["pid"] = own;
    record["parent"] = parent;
    record["host"] = request.host;
    record["port"] = request.port;
    record["started_at"] = common::now_iso();
    try {
        // Not synced: the record describes this process and is worthless
        // once it is gone (the flock, not the file, is the lock), while an
        // fsync on a busy disk can hold start-up up for a large part of a
        // second.
        common::atomic_write(path, common::dumps_document(record) + "\n",
                             {.temp_prefix = ".plimo.", .keep_mode = common::KeepMode::No,
                              .new_file_mode = 0600, .durability = common::Durability::Unsynced});
    } catch (...) {
        // On a repeated acquire fd is the descriptor already held, and closing it would drop a
        // lock this process still owns. Only a newly taken one is given back.
        if (fd != h.dir_fd) {
            ::close(fd);
        }
        throw;
    }
    // Stored only after the write has succeeded, so a failure leaves HeldLock as it was.
    h.dir_fd = fd;
    h.path = path;
    log()->info("instance lock acquired: pid={} {}:{}", own, request.host, request.port);
    return path;
}

void release_instance_lock(const std::optional<fs::path>& path, std::optional<std::int64_t> pid) noexcept
{
    if (!path) {
        return;
    }
    try {
        const std::int64_t own = pid.value_or(0) != 0 ? *pid : ::getpid();
        HeldLock& h = held();
        std::lock_guard guard(h.mutex);
        const bool ours =
            common::member_int(read_record(*path), "pid", {.unreadable = common::Unreadable::fallback}) == own;
        if (ours) {
            std::error_code ec;
            // Removed while the flock is still held. If the lock went first, a successor could
            // write its record in between and this call would delete it.
            fs::remove(*path, ec);
        }
        // Does not depend on the record: a damaged or foreign one is left in place, yet the kernel
        // lock is still dropped.
        if (h.dir_fd >= 0 && h.path == *path) {
            ::close(h.dir_fd);
            // Without this reset a second release would close the same number again, which could
            // by then be another open file.
            h.dir_fd = -1;
            h.path.clear();
        }
        if (ours) {
            log()->info("instance lock released: pid={}", own);
        }
    } catch (...) {
        // Release is best effort: the kernel lock goes with the process anyway.
    }
}

} // namespace quorv_ai_agent_vyn::sidecar_guard
