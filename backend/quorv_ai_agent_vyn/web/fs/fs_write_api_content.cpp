// Text writes and uploads: the whole content replaces the file in one step.
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_write_api_detail.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "quorv_ai_agent_vyn/common/text/encodings.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/structured_write.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace fs_write_detail;

namespace {

// The mode a file created here gets: 0666 narrowed by the process's umask,
// as a plain create would give it. Read from /proc, since umask(2) can only
// be read by setting it, which would race with every other thread; where
// /proc cannot tell, the narrowest mode.
mode_t new_file_mode()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                const unsigned long mask = std::stoul(line.substr(6), nullptr, 8);
                return static_cast<mode_t>(0666 & ~mask);
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 0600;
}

json::object exists_refusal(std::string_view rel)
{
    return write_refusal("file exists: " + std::string(rel), "exists");
}

std::mutex before_replace_mutex;
std::function<void(const fs::path&)> before_replace_hook;

void before_replace(const fs::path& tmp)
{
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(before_replace_mutex);
        hook = before_replace_hook;
    }
    if (hook)
        hook(tmp);
}

// Replaces the local file with `data` in one step: a temporary file beside
// it, renamed over it; a replaced file keeps its mode. Its directory is
// opened beneath the root (made first with CreateDirs::Yes); a missing one
// throws common::FileError (ENOENT) and nothing is made. A name too long for
// the file system, or the directory removed during the write (the temporary
// file goes with it), is answered with os_refusal; any other failure throws.
json::object replace_local(const WritableTarget& target, std::string_view data, mcp_os::CreateDirs create,
                           WriteMode mode)
{
    if (target.rel == ".") {
        if (mode == WriteMode::CreateOnly)
            return exists_refusal(target.rel);
        throw common::FileError(EISDIR, "write", target.resolved);
    }
    const fs::path parent = target.resolved.parent_path();
    const std::string name = target.resolved.filename().native();
    common::AtomicWriteOptions options{.keep_mode = common::KeepMode::Yes, .new_file_mode = new_file_mode()};
    if (mode == WriteMode::CreateOnly)
        options.existing = common::Existing::Refuse;
    // The temporary file is named after the target with 14 characters more;
    // a name near the limit takes a short fixed prefix instead, so that any
    // name the system takes can be written.
    if (name.size() + 14 > NAME_MAX)
        options.temp_prefix = ".plimo-write.";
    common::UniqueFd dir;
    try {
        dir = mcp_os::open_workspace_dir(parent.native(), create);
    } catch (const common::FileError& e) {
        // Without CreateDirs::Yes a missing directory was never there: the
        // caller's error, not a folder that went away.
        std::optional<json::object> refusal = os_refusal(e, target.rel);
        if (refusal && (create == mcp_os::CreateDirs::Yes || e.code().value() == ENAMETOOLONG))
            return std::move(*refusal);
        throw;
    }
    try {
        common::atomic_write_at(dir.get(), parent, name,
                                [data](int fd, const fs::path& tmp) {
                                    common::write_all_fd(fd, data, tmp);
                                    before_replace(tmp);
                                },
                                options);
    } catch (const common::FileError& e) {
        if (mode == WriteMode::CreateOnly && e.code().value() == EEXIST)
            return exists_refusal(target.rel);
        if (std::optional<json::object> refusal = os_refusal(e, target.rel))
            return std::move(*refusal);
        throw;
    }
    return ok_path(target.rel);
}

// The SSH side of both writes: the parent made when asked, then the file
// replaced in one step on the host. Every failure there is the caller's
// refusal (bad_request), the lost master included.
json::object replace_remote(const RemoteSide& side, std::string_view path, std::string_view data, bool create_dirs,
                            WriteMode mode)
{
    RemoteCheck check = check_remote(side, path);
    if (!check.target)
        return std::move(check.refusal);
    const RemoteTarget& target = *check.target;
    try {
        if (create_dirs)
            side.conn.mkdir_p(mcp_os::SshConnection::join(target.path, ".."));
        if (mode == WriteMode::CreateOnly)
            side.conn.create_bytes(target.path, data);
        else
            side.conn.replace_bytes(target.path, data);
    } catch (const mcp_os::RemoteExistsError&) {
        return exists_refusal(target.rel);
    } catch (const std::exception& e) {
        return write_refusal(e.what(), "bad_request");
    }
    return ok_path(target.rel);
}

} // namespace

namespace fs_write_detail {

void set_before_replace_for_test(std::function<void(const fs::path& tmp)> hook)
{
    std::lock_guard lock(before_replace_mutex);
    before_replace_hook = std::move(hook);
}

} // namespace fs_write_detail

json::object write_text_file(std::string_view path, std::string_view content, std::string_view encoding,
                             bool create_dirs, WriteMode mode)
{
    if (std::optional<std::string> hint = mcp_os::structured_write_error(path))
        return write_refusal(*hint, "structured_format");
    // Encoded before any path is looked at: an unknown encoding or a
    // character it cannot carry fails here, with nothing written.
    const std::string bytes = common::encode_text(content, encoding);
    if (static_cast<std::int64_t>(bytes.size()) > MAX_WRITE_BYTES)
        return write_refusal("content exceeds " + std::to_string(MAX_WRITE_BYTES) + " bytes", "too_large");
    if (const std::optional<RemoteSide> side = remote_side())
        return replace_remote(*side, path, bytes, create_dirs, mode);
    WritableCheck check = check_writable(path);
    if (!check.target)
        return std::move(check.refusal);
    return replace_local(*check.target, bytes, create_dirs ? mcp_os::CreateDirs::Yes : mcp_os::CreateDirs::No, mode);
}

json::object upload_bytes(std::string_view path, std::string_view data, WriteMode mode)
{
    if (static_cast<std::int64_t>(data.size()) > MAX_UPLOAD_BYTES)
        return write_refusal("upload exceeds " + std::to_string(MAX_UPLOAD_BYTES) + " bytes", "too_large");
    if (const std::optional<RemoteSide> side = remote_side())
        return replace_remote(*side, path, data, true, mode);
    WritableCheck check = check_writable(path);
    if (!check.target)
        return std::move(check.refusal);
    return replace_local(*check.target, data, mcp_os::CreateDirs::Yes, mode);
}

} // namespace quorv_ai_agent_vyn::web
