// The byte store of one workspace's meta tree: the files under the
// workspace's ".plimo" directory, on this machine or on an SSH host.
//
// Every key handed to a store is a path relative to the store root (the
// workspace's ".plimo" directory) with "/" separators. A key that leaves the
// root once joined and normalized is refused with MetaPathError and touches
// nothing. Stores block on I/O; callers run them on worker threads.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "quorv_ai_agent_vyn/mcp_os/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::control {

/// "path outside meta root: <key>".
class MetaPathError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class MetaStore {
public:
    virtual ~MetaStore() = default;

    /// True when `rel` names an existing regular file.
    [[nodiscard]] virtual bool exists(std::string_view rel) = 0;

    /// The whole file. A missing file is common::FileError with ENOENT.
    [[nodiscard]] virtual std::string read_bytes(std::string_view rel) = 0;

    /// Replaces the file whole (creating missing parent directories): a
    /// reader sees the previous content or the new one, never a part.
    virtual void write_bytes(std::string_view rel, std::string_view data) = 0;

    /// Removes one file; a missing file is no error.
    virtual void remove(std::string_view rel) = 0;
};

using MetaStorePtr = std::shared_ptr<MetaStore>;

/// The meta tree on the local disk.
class LocalMetaStore final : public MetaStore {
public:
    /// `root` made absolute with links resolved; the store root is that path
    /// when it ends in ".plimo", else that path joined with ".plimo", and is
    /// created with its parents. Throws common::FileError.
    explicit LocalMetaStore(const std::filesystem::path& root);

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

    /// The resolved file path of `rel`; throws MetaPathError when it does
    /// not lie under the root.
    [[nodiscard]] std::filesystem::path map(std::string_view rel) const;

    bool exists(std::string_view rel) override;
    std::string read_bytes(std::string_view rel) override;
    /// Temporary file ".plimo-meta.<random>.tmp" (mode 0600) beside the
    /// target, fsynced, renamed over it. Throws common::FileError.
    void write_bytes(std::string_view rel, std::string_view data) override;
    void remove(std::string_view rel) override;

private:
    std::filesystem::path root_;
};

/// The meta tree of a workspace on an SSH host. Every operation runs one or
/// more ssh or sftp children over the host's master connection and throws
/// mcp_os::SshNotConnectedError when it is down.
class RemoteMetaStore final : public MetaStore {
public:
    /// The root is `remote_root` normalized (".plimo" when empty) with
    /// ".plimo" joined on unless it already ends in it. Does no I/O.
    RemoteMetaStore(mcp_os::SshConnection conn, std::string_view remote_root);

    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    /// The remote path of `rel`; MetaPathError when it leaves the root.
    [[nodiscard]] std::string map(std::string_view rel) const;

    /// False when missing and on transport failures other than a master
    /// that is down.
    bool exists(std::string_view rel) override;
    /// A missing file is common::FileError with ENOENT; other failures are
    /// mcp_os::SshError.
    std::string read_bytes(std::string_view rel) override;
    /// Creates the parent directory, uploads to a temporary name beside the
    /// target and moves it over the target, so the file is never seen half
    /// written. Writes of one path through one store are serialised.
    void write_bytes(std::string_view rel, std::string_view data) override;
    /// Every failure is ignored.
    void remove(std::string_view rel) override;

private:
    mcp_os::SshConnection conn_;
    std::string root_;
    std::mutex locks_mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> path_locks_;
};

/// Replaces the remote file `remote_path` with `data`: uploads to
/// "<path>.<pid>.<random>.tmp" in the same directory (which must exist) and
/// moves it over the target; on failure the temporary file is removed and
/// the error passes on.
void remote_replace_file(const mcp_os::SshConnection& conn, std::string_view remote_path,
                         std::string_view data);

/// The process-wide active store, or null. Safe from any thread.
[[nodiscard]] MetaStorePtr get_active_meta_store();
void set_active_meta_store(MetaStorePtr store);
void reset_active_meta_store();

/// Where an operation finds its meta store: nothing, a workspace root, or a
/// store.
using MetaRoot = std::variant<std::monostate, std::filesystem::path, MetaStorePtr>;

/// Nothing gives null; a store is returned as it is; a path gives a new
/// LocalMetaStore on it (which creates its ".plimo").
[[nodiscard]] MetaStorePtr resolve_store(const MetaRoot& root);

} // namespace quorv_ai_agent_vyn::control
