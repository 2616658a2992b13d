/*
 * Reads and replaces files under one root directory, locally or over SSH, and holds the
 * process-wide active store. Each key first goes through the store's map, which joins it to the
 * root and throws before the file is touched when the result falls outside. Local writes rely on
 * common::atomic_write; remote ones take a per-path mutex, create the parent directory and call
 * remote_replace_file. resolve_store works from its argument alone and does not consult the active
 * store.
 */
#include "quorv_ai_agent_vyn/control/meta_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/common/ids.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/local_files.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;

namespace {

// Guards active_store, which is reached only through the getter and setter below.
std::mutex active_mutex;
MetaStorePtr active_store;

// Compares whole path components, not characters: "/ws/.plimo2" is not under "/ws/.plimo", though
// the text begins the same. The root counts as lying under itself. Both paths must already be
// resolved, as ".." is compared like a plain name.
bool lies_under(const fs::path& path, const fs::path& root)
{
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

} // namespace

LocalMetaStore::LocalMetaStore(const fs::path& root)
{
    fs::path resolved = mcp_os::resolve_nonstrict(root);
    root_ = resolved.filename() == mcp_os::DATA_DIR_NAME ? resolved
                                                         : resolved / mcp_os::DATA_DIR_NAME;
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec)
        throw common::FileError(ec.value(), "mkdir", root_);
}

fs::path LocalMetaStore::map(std::string_view rel) const
{
    // An absolute `rel` replaces root_ in this join, so "/etc/passwd" stays as it is and fails the
    // check below. Resolving before comparing also catches a link inside the root that points out
    // of it.
    fs::path target = mcp_os::resolve_nonstrict(root_ / fs::path(rel));
    if (!lies_under(target, root_))
        throw MetaPathError("path outside meta root: " + std::string(rel));
    return target;
}

bool LocalMetaStore::exists(std::string_view rel)
{
    return file_kind(map(rel)) == FileKind::Regular;
}

std::string LocalMetaStore::read_bytes(std::string_view rel)
{
    return read_file(map(rel));
}

void LocalMetaStore::write_bytes(std::string_view rel, std::string_view data)
{
    common::atomic_write(map(rel), data,
                         {.temp_prefix = ".plimo-meta.",
                          .keep_mode = common::KeepMode::No,
                          .new_file_mode = 0600});
}

void LocalMetaStore::remove(std::string_view rel)
{
    fs::path target = map(rel);
    // ENOENT is let through so that removing twice succeeds.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        throw common::FileError(errno, "unlink", target);
}

RemoteMetaStore::RemoteMetaStore(mcp_os::SshConnection conn,
                                 std::string_view remote_root)
    : conn_(std::move(conn))
{
    std::string root = mcp_os::SshConnection::normpath(common::strip(remote_root).empty()
                                                           ? std::string_view(mcp_os::DATA_DIR_NAME)
                                                           : remote_root);
    const std::size_t slash = root.rfind('/');
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is compared.
    if (root.substr(slash + 1) != mcp_os::DATA_DIR_NAME)
        root = mcp_os::SshConnection::join(root, mcp_os::DATA_DIR_NAME);
    root_ = std::move(root);
}

std::string RemoteMetaStore::map(std::string_view rel) const
{
    std::string full = mcp_os::SshConnection::join(root_, rel);
    if (!mcp_os::SshConnection::relpath(full, root_))
        throw MetaPathError("path outside meta root: " + std::string(rel));
    return full;
}

bool RemoteMetaStore::exists(std::string_view rel)
{
    return conn_.test(map(rel), mcp_os::RemoteTest::RegularFile);
}

std::string RemoteMetaStore::read_bytes(std::string_view rel)
{
    const std::string full = map(rel);
    try {
        return conn_.read_bytes(full);
    } catch (const mcp_os::RemoteNotFoundError&) {
        throw common::FileError(ENOENT, "read", full);
    }
}

void RemoteMetaStore::write_bytes(std::string_view rel, std::string_view data)
{
    const std::string full = map(rel);
    std::shared_ptr<std::mutex> path_lock;
    {
        std::lock_guard lock(locks_mutex_);
        // Creates an empty slot on first use. Entries are never erased, so all writers of one path
        // share the same mutex for the store's lifetime.
        auto& slot = path_locks_[full];
        if (!slot)
            slot = std::make_shared<std::mutex>();
        // Copied out so that locks_mutex_ is held only for the lookup; a slow upload then blocks
        // writers of the same path, not those of others.
        path_lock = slot;
    }
    std::lock_guard lock(*path_lock);
    // For "/x" the last slash is at 0; the minimum of 1 keeps "/" rather than an empty path.
    conn_.mkdir_p(full.substr(0, std::max<std::size_t>(full.rfind('/'), 1)));
    remote_replace_file(conn_, full, data);
}

void RemoteMetaStore::remove(std::string_view rel)
{
    // Mapped outside the try, so a key that leaves the root still throws.
    const std::string full = map(rel);
    try {
        conn_.rm(full);
    } catch (const std::exception&) {
        // A leftover file is harmless; the caller has moved on.
    }
}

void remote_replace_file(const mcp_os::SshConnection& conn, std::string_view remote_path,
                         std::string_view data)
{
    const std::string target = mcp_os::SshConnection::normpath(remote_path);
    // The pid keeps processes apart, the random part threads of one process.
    const std::string tmp = target + "." + std::to_string(::getpid()) + "." +
                            common::random_chars(8, "abcdefghijklmnopqrstuvwxyz0123456789") + ".tmp";
    try {
        conn.write_bytes(tmp, data);
        conn.rename(tmp, target);
    } catch (...) {
        // A failed cleanup is swallowed here so that the `throw` below passes on the upload or
        // rename error, not this one.
        try {
            conn.rm(tmp);
        } catch (const std::exception&) {
        }
        throw;
    }
}

MetaStorePtr get_active_meta_store()
{
    std::lock_guard lock(active_mutex);
    // Returns a shared pointer of its own, so the caller's store stays alive even if another
    // thread replaces the active one.
    return active_store;
}

void set_active_meta_store(MetaStorePtr store)
{
    std::lock_guard lock(active_mutex);
    // The previous store may be destroyed here with the mutex held, so a store's destructor must
    // not call these functions.
    active_store = std::move(store);
}

void reset_active_meta_store()
{
    set_active_meta_store(nullptr);
}

MetaStorePtr resolve_store(const MetaRoot& root)
{
    if (const auto* store = std::get_if<MetaStorePtr>(&root))
        return *store;
    if (const auto* path = std::get_if<fs::path>(&root))
        return std::make_shared<LocalMetaStore>(*path);
    return nullptr;
}

} // namespace quorv_ai_agent_vyn::control
