#include "quorv_ai_agent_vyn/web/http/static_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_date.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"
#include "quorv_ai_agent_vyn/web/http/gzip.hpp"
#include "quorv_ai_agent_vyn/web/http/stamped_links.hpp"

namespace quorv_ai_agent_vyn::web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CACHE_PAGE = "no-store";
constexpr std::string_view CACHE_YEAR = "public, max-age=31536000, immutable";
constexpr std::string_view CACHE_HOUR = "public, max-age=3600";

// Every occurrence of `from` in `text` replaced by `to`, left to right,
// without looking again at what was put in.
std::string replace_every(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const std::size_t found = text.find(from, at);
        if (found == std::string_view::npos) break;
        out.append(text.substr(at, found - at)).append(to);
        at = found + from.size();
    }
    out.append(text.substr(at));
    return out;
}

std::string hex(std::uint64_t value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

std::string_view content_type_of(const fs::path& target)
{
    const std::string suffix = target.extension().string();
    if (suffix == ".js") return "text/javascript; charset=utf-8";
    if (suffix == ".css") return "text/css; charset=utf-8";
    if (suffix == ".html") return "text/html; charset=utf-8";
    return "application/octet-stream";
}

// The real path of an existing file or folder and its status: the kernel
// resolves links and ".." in one lookup, and the name it reached is read
// back from the descriptor (two system calls, where a walk from the root
// takes two per component).
struct Resolved {
    fs::path path;
    struct stat st {};
};
std::optional<Resolved> resolve_existing(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Resolved out;
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    const bool ok = n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/' && ::fstat(fd, &out.st) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    out.path.assign(buf, buf + n);
    return out;
}

// The file `rel` names in `dir`, opened for reading, and its status, in one
// lookup that follows no link, for a plain relative path (no "." or ".."
// among its names): the target is then `dir` joined with `rel`, inside the
// folder by its names alone, and its last name is the file's. Nullopt when
// this cannot decide: a link on the way (it may still lead back inside), an
// absolute path, dots, a missing file, a kernel without openat2. The caller
// then resolves by name.
struct OpenedPlain {
    common::UniqueFd fd;
    struct stat st {};
};
bool plain_relative(std::string_view rel)
{
    if (rel.empty() || rel.front() == '/') return false;
    for (std::string_view rest = rel; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name == "." || name == "..") return false;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return true;
}

std::string joined(const fs::path& dir, std::string_view rel)
{
    std::string full = dir.native();
    if (!full.ends_with('/')) full += '/';
    full.append(rel);
    return full;
}

std::optional<OpenedPlain> open_plain(const fs::path& dir, std::string_view rel)
{
    if (!plain_relative(rel)) return std::nullopt;
    const std::string full = joined(dir, rel);
    open_how how{};
    // Never waits on a FIFO or takes a terminal; a regular file reads as
    // ever.
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    OpenedPlain out;
    out.fd.reset(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, full.c_str(), &how, sizeof how)));
    if (!out.fd || ::fstat(out.fd.get(), &out.st) != 0) return std::nullopt;
    return out;
}

std::string etag_of(const struct stat& st)
{
    const auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return "\"" + hex(ns) + "-" + hex(static_cast<std::uint64_t>(st.st_size)) + "\"";
}

// True when `target` is `base` or lies beneath it, by whole components.
bool inside(const fs::path& target, const fs::path& base)
{
    auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    // A trailing separator of `base` shows as a last empty component.
    return b == base.end() || (std::next(b) == base.end() && b->empty());
}

// A compressed copy: a small one in memory, to leave in one write with its
// head; a larger one in an unnamed file the kernel sends from. A file that
// compressing does not shrink keeps no copy, only that mark: it is sent as it
// is, as any file that is not compressed.
struct Packed {
    std::string bytes;
    std::shared_ptr<const common::UniqueFd> file;
    bool as_it_is = false;
};

// Copies up to this size are kept in memory.
constexpr std::size_t PACKED_IN_MEMORY = 64 * 1024;

// The folders a copy's unnamed file may be made in, best first: the cache
// folder when it is there (it is not made for this), then the temporary one.
const std::vector<fs::path>& packed_dirs()
{
    static const std::vector<fs::path> dirs = [] {
        std::vector<fs::path> out;
        std::error_code ec;
        try {
            if (fs::path cache = paths::cache_dir(); fs::is_directory(cache, ec)) out.push_back(std::move(cache));
        } catch (const std::exception&) {
            // No cache folder: the temporary one.
        }
        if (fs::path tmp = fs::temp_directory_path(ec); !ec) out.push_back(std::move(tmp));
        return out;
    }();
    return dirs;
}

// `fd` holding `bytes` from its start, stamped with `mtime`; empty when there
// is no file or it does not take them all.
common::UniqueFd filled(common::UniqueFd fd, std::string_view bytes, struct timespec mtime)
{
    if (!fd) return fd;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return {};
        at += static_cast<std::size_t>(put);
    }
    const struct timespec times[2] = {mtime, mtime};
    if (::futimens(fd.get(), times) != 0) return {};
    return fd;
}

// `bytes` as a kept copy, a file one stamped with `mtime`. The kernel sends
// the pages of a disk's file system to a socket faster than those of a memory
// file, which it looks up one at a time (the page's largest scripts: about 10
// to 15% more answers a second), so a large copy lives in a file that never
// has a name (O_TMPFILE) where the system allows one, and else (a full disk
// too) in a memory file, sealed against change. Null when the system refuses
// both.
std::shared_ptr<const Packed> packed_copy(std::string bytes, struct timespec mtime)
{
    if (bytes.size() <= PACKED_IN_MEMORY) return std::make_shared<const Packed>(Packed{std::move(bytes), nullptr});
    common::UniqueFd fd;
    for (const fs::path& dir : packed_dirs()) {
        fd = filled(common::UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)), bytes, mtime);
        if (fd) break;
    }
    if (!fd) {
        fd = filled(common::UniqueFd(::memfd_create("plimo-static-gz", MFD_CLOEXEC | MFD_ALLOW_SEALING)), bytes, mtime);
        if (!fd) return nullptr;
        (void)::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    }
    return std::make_shared<const Packed>(Packed{{}, std::make_shared<const common::UniqueFd>(std::move(fd))});
}

// The whole of `size` bytes of `fd`, or nullopt when the file holds another
// amount now (it changed under us) or cannot be read.
std::optional<std::string> read_whole(int fd, std::uint64_t size)
{
    std::string data(static_cast<std::size_t>(size), '\0');
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t got = ::pread(fd, data.data() + at, data.size() - at, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        at += static_cast<std::size_t>(got);
    }
    char probe = 0;
    if (::pread(fd, &probe, 1, static_cast<off_t>(at)) != 0) return std::nullopt;
    return data;
}

// The compressed copies of the static files, one per file as it is on disk
// (its modification time and size), each in an anonymous in-memory file: a
// file is compressed once, by the first request that asks for it
// compressed, and every later request is the server's file answer of that
// copy (the head and the body in as few writes as it allows, the kernel
// sending the pages, one deadline for the whole). A changed file (a new
// build) is compressed again. Requests that come while the first one
// compresses get the file as the server sends any file meanwhile.
class PackedFiles {
public:
    struct Key {
        std::int64_t mtime_ns = 0;
        std::int64_t size = 0;
        bool operator==(const Key&) const = default;
    };

    static Key key_of(const struct stat& st)
    {
        return Key{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
    }

    std::shared_ptr<const Packed> find(const std::string& path, Key key)
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        return it != files_.end() && it->second.key == key ? it->second.gz : nullptr;
    }

    /// True when the caller is to compress this version of the file.
    bool claim(const std::string& path, Key key)
    {
        std::lock_guard lock(mutex_);
        Entry& e = files_[path];
        if (e.key == key && (e.gz || e.pending)) return false;
        e = Entry{key, nullptr, true};
        return true;
    }

    void settle(const std::string& path, Key key, std::shared_ptr<const Packed> gz)
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end() || !(it->second.key == key)) return;
        if (gz) {
            it->second.gz = std::move(gz);
            it->second.pending = false;
        } else {
            files_.erase(it);
        }
    }

private:
    struct Entry {
        Key key;
        std::shared_ptr<const Packed> gz;
        bool pending = false;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> files_;
};

// The small files of the folder as they were last served, by the path the
// request names, each with its answer's fields made: a request for one
// costs a single status look-up of the path, where opening the file,
// looking at it, reading it and closing it take four calls more. A copy
// stands only while that look-up finds the very file it was made from
// (device, inode, size, modification and change times, all unchanged), so
// the answer is the file's as it is at the request, whatever led there.
struct Known {
    dev_t dev = 0;
    ino_t ino = 0;
    struct stat st {};
    fs::path target;
    std::string etag;
    std::string last_modified;
    // A small file's bytes, sent with the head in one write; a larger one
    // stays open, for the kernel to send from.
    std::string bytes;
    std::shared_ptr<const common::UniqueFd> fd;

    bool same_file(const struct stat& now) const
    {
        return S_ISREG(now.st_mode) && now.st_dev == dev && now.st_ino == ino && now.st_size == st.st_size &&
               now.st_mtim.tv_sec == st.st_mtim.tv_sec && now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
               now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
    }
};

// Files up to this size are kept in memory (a larger body is sent from the
// file faster than it is copied), up to this many bytes in all; at most
// this many files are kept, and this many open.
constexpr std::uint64_t KNOWN_MAX_SIZE = 16 * 1024;
constexpr std::size_t KNOWN_MAX_BYTES = 16u << 20;
constexpr std::size_t KNOWN_MAX_FILES = 4096;
constexpr std::size_t KNOWN_MAX_OPEN = 256;

class KnownFiles {
public:
    /// The copy of `rel` in `dir` when it is still the file on disk.
    std::shared_ptr<const Known> check(const fs::path& dir, std::string_view rel)
    {
        std::shared_ptr<const Known> known;
        {
            std::lock_guard lock(mutex_);
            auto it = files_.find(rel);
            if (it == files_.end()) return nullptr;
            known = it->second;
        }
        struct stat now {};
        if (::fstatat(AT_FDCWD, joined(dir, rel).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !known->same_file(now))
            return nullptr;
        return known;
    }

    void keep(std::string_view rel, std::shared_ptr<const Known> known)
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(rel);
        if (it != files_.end()) {
            bytes_ -= it->second->bytes.size();
            if (it->second->fd) --open_;
            files_.erase(it);
        }
        if (files_.size() >= KNOWN_MAX_FILES || bytes_ + known->bytes.size() > KNOWN_MAX_BYTES ||
            (known->fd && open_ >= KNOWN_MAX_OPEN))
            return;
        bytes_ += known->bytes.size();
        if (known->fd) ++open_;
        files_.emplace(std::string(rel), std::move(known));
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const Known>, Hash, std::equal_to<>> files_;
    std::size_t bytes_ = 0;
    std::size_t open_ = 0;
};

// Files above this are sent as the server sends any file: a compressed copy
// of each is kept in memory for the life of the program.
constexpr std::uint64_t PACKED_MAX_SIZE = 16u << 20;

// The answer of a kept compressed copy of the file `target` (status `st`).
Response packed_answer(const Packed& gz, const fs::path& target,
                       std::string_view type, std::string_view cache, std::string etag, const struct stat& st)
{
    if (gz.file) {
        // The copy carries the file's time, so the answer's Last-Modified
        // is the file's; the tag is the file's too.
        Response r;
        r.file = target;
        r.file_descriptor = gz.file;
        r.file_etag = std::move(etag);
        r.headers.emplace_back("Content-Type", std::string(type));
        r.headers.emplace_back("Content-Encoding", "gzip");
        r.headers.emplace_back("Vary", "Accept-Encoding");
        r.headers.emplace_back("Cache-Control", std::string(cache));
        return r;
    }
    Response r = Response::text(gz.bytes, 200, type);
    r.add_header("Content-Encoding", "gzip");
    r.add_header("Vary", "Accept-Encoding");
    r.add_header("Cache-Control", std::string(cache));
    r.add_header("ETag", std::move(etag));
    r.add_header("Last-Modified", common::format_http_date(st.st_mtim.tv_sec));
    return r;
}

// The kept file as the file answer sends it whole, field for field.
Response known_answer(const Known& known, std::string_view type, std::string_view cache)
{
    if (known.fd) {
        Response r;
        r.file = known.target;
        r.file_descriptor = known.fd;
        r.file_etag = known.etag;
        r.headers.emplace_back("Content-Type", std::string(type));
        r.headers.emplace_back("Cache-Control", std::string(cache));
        return r;
    }
    Response r;
    r.body = known.bytes;
    r.headers.reserve(5);
    r.headers.emplace_back("Content-Type", std::string(type));
    r.headers.emplace_back("Cache-Control", std::string(cache));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("ETag", known.etag);
    r.headers.emplace_back("Last-Modified", known.last_modified);
    return r;
}

std::string read_template(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("read page template " + file.string() + ": cannot open");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("read page template " + file.string() + ": read failed");
    if (!common::is_valid_utf8(text)) throw std::runtime_error("read page template " + file.string() + ": not UTF-8");
    return text;
}

} // namespace

std::string static_asset_version(const fs::path& static_dir)
{
    std::optional<std::int64_t> newest;
    for (std::string_view name : VERSIONED_ASSETS) {
        struct stat st {};
        const fs::path file = static_dir / name;
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Whole seconds, the fraction dropped.
        const std::int64_t seconds = st.st_mtim.tv_sec < 0 && st.st_mtim.tv_nsec > 0 ? st.st_mtim.tv_sec + 1
                                                                                     : st.st_mtim.tv_sec;
        newest = std::max(newest.value_or(seconds), seconds);
    }
    return std::string(PLIMO_VERSION) + "-" + (newest ? std::to_string(*newest) : "0");
}

std::string page_security_policy(std::string_view content_origin)
{
    std::string connect = "connect-src 'self'";
    if (!content_origin.empty()) connect.append(" ").append(content_origin);
    const std::string directives[] = {
        "default-src 'self'",
        "script-src 'self' 'unsafe-inline'",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob:",
        "font-src 'self' data:",
        "media-src 'self' blob: data:",
        connect,
        "frame-src 'none'",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
    };
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

Handler index_handler(fs::path static_dir, std::string content_origin)
{
    auto policy = std::make_shared<const std::string>(page_security_policy(content_origin));
    return [static_dir = std::move(static_dir), policy](Request&) -> asio::awaitable<Response> {
        const std::string version = static_asset_version(static_dir);
        std::string page = read_template(static_dir / "index.html");
        const std::string stamp = "?v=" + version;
        for (std::string_view link : STAMPED_LINKS) page = replace_every(page, link, std::string(link) + stamp);
        page = replace_every(page, "__VYN_VERSION__", PLIMO_VERSION);
        const char* desktop = std::getenv("PLIMO_DESKTOP");
        page = replace_every(page, "__PLIMO_DESKTOP_FLAG__",
                             desktop && std::string_view(desktop) == "1" ? "1" : "0");
        Response r = Response::text(std::move(page), 200, "text/html; charset=utf-8");
        r.add_header("Cache-Control", std::string(CACHE_PAGE));
        r.add_header("Content-Security-Policy", *policy);
        co_return r;
    };
}

Handler static_handler(fs::path static_dir)
{
    auto packed = std::make_shared<PackedFiles>();
    auto known_files = std::make_shared<KnownFiles>();
    return [static_dir = std::move(static_dir), packed, known_files](Request& request) -> asio::awaitable<Response> {
        const std::string_view rel = request.path_param("path");
        // A NUL would end the name where the system reads it, while the
        // checks below see the whole text.
        if (rel.find('\0') != std::string_view::npos) co_return Response::empty(404);
        const bool versioned = request.query("v").has_value() ||
                               std::find(std::begin(VERSIONED_ASSETS), std::end(VERSIONED_ASSETS), rel) !=
                                   std::end(VERSIONED_ASSETS);
        const std::string_view cache = versioned ? CACHE_YEAR : CACHE_HOUR;
        const bool ranged = request.header("range").has_value();
        const std::string_view accept = request.header("accept-encoding").value_or("");
        const auto not_modified = [&](const std::string& etag) -> std::optional<Response> {
            auto inm = request.header("if-none-match");
            if (!inm || common::strip_view(*inm) != etag) return std::nullopt;
            Response r = Response::empty(304);
            r.add_header("Cache-Control", std::string(cache));
            r.add_header("ETag", etag);
            return r;
        };

        // A file served before and unchanged since: its answer from what was
        // kept, whole or compressed; a range, or a copy yet to be made, goes
        // the full way.
        if (!ranged && plain_relative(rel)) {
            if (auto known = known_files->check(static_dir, rel)) {
                if (auto r = not_modified(known->etag)) co_return std::move(*r);
                const std::string_view type = content_type_of(known->target);
                const auto size = static_cast<std::uint64_t>(known->st.st_size);
                const Headers typed{{"Content-Type", std::string(type)}};
                bool compressed =
                    size <= PACKED_MAX_SIZE && should_gzip(accept, 200, typed, static_cast<std::size_t>(size));
                if (compressed) {
                    auto gz = packed->find(known->target.native(), PackedFiles::key_of(known->st));
                    if (gz && !gz->as_it_is)
                        co_return packed_answer(*gz, known->target, type, cache, known->etag, known->st);
                    if (gz) compressed = false;
                }
                if (!compressed && (known->fd || known->bytes.size() == size))
                    co_return known_answer(*known, type, cache);
            }
        }

        // Only an existing regular file can be served, so both ends are
        // resolved as they are on disk now: in one lookup for a plain path
        // (nearly every request), else by name.
        std::optional<OpenedPlain> opened = open_plain(static_dir, rel);
        std::optional<Resolved> found;
        if (opened) {
            if (!S_ISREG(opened->st.st_mode)) co_return Response::empty(404);
            found.emplace(Resolved{static_dir / fs::path(rel), opened->st});
        } else {
            const auto base = resolve_existing(static_dir);
            if (!base) co_return Response::empty(404);
            found = resolve_existing(base->path / fs::path(rel));
            if (!found || !inside(found->path, base->path) || !S_ISREG(found->st.st_mode))
                co_return Response::empty(404);
        }
        const fs::path& target = found->path;

        std::string etag = etag_of(found->st);
        if (auto r = not_modified(etag)) co_return std::move(*r);
        const std::string_view type = content_type_of(target);
        const auto size = static_cast<std::uint64_t>(found->st.st_size);
        // What a later request for this file, opened by its plain path, can
        // be answered from; its bytes when it is small and sent as it is.
        const auto keep = [&](std::string bytes, std::shared_ptr<const common::UniqueFd> fd) {
            auto k = std::make_shared<Known>();
            k->dev = found->st.st_dev;
            k->ino = found->st.st_ino;
            k->st = found->st;
            k->target = target;
            k->etag = etag;
            k->last_modified = common::format_http_date(found->st.st_mtim.tv_sec);
            k->bytes = std::move(bytes);
            k->fd = std::move(fd);
            if (opened) known_files->keep(rel, k);
            return k;
        };
        // A whole answer the client takes compressed: the kept copy, made
        // now when this is the first request for this version of the file.
        const Headers typed{{"Content-Type", std::string(type)}};
        bool compressed =
            !ranged && size <= PACKED_MAX_SIZE && should_gzip(accept, 200, typed, static_cast<std::size_t>(size));
        if (compressed) {
            const PackedFiles::Key key = PackedFiles::key_of(found->st);
            std::shared_ptr<const Packed> gz = packed->find(target.native(), key);
            if (!gz && packed->claim(target.native(), key)) {
                common::UniqueFd own;
                int fd = opened ? opened->fd.get() : -1;
                if (fd < 0) {
                    own.reset(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
                    fd = own.get();
                }
                const struct timespec mtime = found->st.st_mtim;
                auto pack = [fd, size, mtime]() -> std::shared_ptr<const Packed> {
                    if (fd < 0) return nullptr;
                    std::optional<std::string> data = read_whole(fd, size);
                    if (!data) return nullptr;
                    std::string gz = gzip_compress(*data);
                    if (gz.size() >= data->size()) return std::make_shared<const Packed>(Packed{{}, nullptr, true});
                    return packed_copy(std::move(gz), mtime);
                };
                if (request.workers) {
                    gz = co_await common::run_on_pool(*request.workers, std::move(pack));
                } else {
                    gz = pack();
                }
                packed->settle(target.native(), key, gz);
            }
            if (gz && !gz->as_it_is) {
                if (opened) keep({}, nullptr);
                co_return packed_answer(*gz, target, type, cache, std::move(etag), found->st);
            }
            if (gz) compressed = false;
        }
        if (compressed) {
            // The copy is being made by another request: this one gets the
            // file as the server sends any file.
        } else if (!ranged && opened && size <= KNOWN_MAX_SIZE) {
            // A small file sent as it is: read once, on a worker (the disk
            // may have to be waited for), and kept.
            const int fd = opened->fd.get();
            auto read = [fd, size] { return read_whole(fd, size); };
            std::optional<std::string> data;
            if (request.workers) {
                data = co_await common::run_on_pool(*request.workers, std::move(read));
            } else {
                data = read();
            }
            if (data) co_return known_answer(*keep(std::move(*data), nullptr), type, cache);
        } else if (!ranged && opened) {
            auto fd = std::make_shared<const common::UniqueFd>(std::move(opened->fd));
            co_return known_answer(*keep({}, std::move(fd)), type, cache);
        }
        Response file = opened ? Response::send_file(std::move(opened->fd), target, type)
                               : Response::send_file(target, type);
        file.file_etag = std::move(etag);
        file.add_header("Cache-Control", std::string(cache));
        co_return file;
    };
}

} // namespace quorv_ai_agent_vyn::web
