#include "quorv_ai_agent_vyn/control/meta_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/control/local_files.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;

namespace {

std::mutex active_mutex;
MetaStorePtr active_store;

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
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        throw common::FileError(errno, "unlink", target);
}

MetaStorePtr get_active_meta_store()
{
    std::lock_guard lock(active_mutex);
    return active_store;
}

void set_active_meta_store(MetaStorePtr store)
{
    std::lock_guard lock(active_mutex);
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
