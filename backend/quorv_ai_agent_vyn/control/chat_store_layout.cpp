// Chat store: file layout, the active chat binding, store resolution, the
// per-file lock table and the shared helpers of the store's source files.
#include "quorv_ai_agent_vyn/control/chat_store.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/common/ids.hpp"
#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/common/logging.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;

namespace {

// The active chat binding. Written by chat binding on worker threads and
// read by every call that names no chat; the mutex only makes each read and
// each write one step, the last writer wins.
std::mutex active_mutex;
std::string active_task_id;
std::optional<fs::path> active_root;

std::mutex file_locks_guard;
// Entries are never removed: a lock handed out stays valid for the process.
std::unordered_map<std::string, std::unique_ptr<std::recursive_mutex>> file_locks;

/// The task part of a chat file name: `task_id`, else the active id, trimmed;
/// checked before it becomes part of a path.
std::string prepared_task_id(std::string_view task_id)
{
    std::string tid = task_id.empty() ? get_active_task_id() : std::string(task_id);
    tid = common::strip(tid);
    if (!tid.empty())
        common::check_safe_id(tid, "task id");
    return tid;
}

std::string chat_file_rel(std::string_view task_id, std::string_view suffix, std::string_view fallback)
{
    std::string tid = prepared_task_id(task_id);
    if (tid.empty())
        return std::string(fallback);
    std::string rel = "meta/chats/";
    rel += tid;
    rel += suffix;
    return rel;
}

} // namespace

std::string transcript_rel(std::string_view task_id)
{
    return chat_file_rel(task_id, ".jsonl", LEGACY_TRANSCRIPT_REL);
}

std::string task_state_rel(std::string_view task_id)
{
    return chat_file_rel(task_id, ".state.json", "meta/task-state.json");
}

std::string subagents_rel(std::string_view task_id)
{
    return chat_file_rel(task_id, ".subagents.jsonl", "meta/chat-subagents.jsonl");
}

std::string_view chats_rel() noexcept
{
    return "meta/chats";
}

std::string_view prefs_rel() noexcept
{
    return "meta/chat-prefs.json";
}

void set_active_task_id(std::string_view task_id, std::optional<fs::path> root, MetaStorePtr store)
{
    {
        std::lock_guard lock(active_mutex);
        active_task_id = common::strip(task_id);
    }
    if (root) {
        fs::path resolved = mcp_os::resolve_nonstrict(fs::absolute(*root));
        std::lock_guard lock(active_mutex);
        active_root = std::move(resolved);
    }
    if (store)
        set_active_meta_store(std::move(store));
    else if (root)
        reset_active_meta_store();
}

std::string get_active_task_id()
{
    std::lock_guard lock(active_mutex);
    return active_task_id;
}

MetaStorePtr resolve_chat_store(const MetaRoot& root)
{
    if (MetaStorePtr store = resolve_store(root))
        return store;
    if (MetaStorePtr store = get_active_meta_store())
        return store;
    std::optional<fs::path> bound;
    {
        std::lock_guard lock(active_mutex);
        bound = active_root;
    }
    if (bound)
        return resolve_store(MetaRoot{*bound});
    if (MetaStorePtr store = resolve_store(MetaRoot{mcp_os::workspace_root()}))
        return store;
    throw std::runtime_error("no active meta store");
}

std::recursive_mutex& file_lock_for(const std::string& key)
{
    std::lock_guard guard(file_locks_guard);
    auto& slot = file_locks[key];
    if (!slot)
        slot = std::make_unique<std::recursive_mutex>();
    return *slot;
}

std::string file_lock_key(const MetaStore& store, std::string_view rel)
{
    std::string key = store.id();
    key += '|';
    key += rel;
    return key;
}

bool is_backend_missing(const std::exception& error) noexcept
{
    return chat_store_detail::is_os_error(error) ||
           dynamic_cast<const mcp_os::SshNotConnectedError*>(&error) != nullptr;
}

void release_heap() noexcept
{
    // Looked up at run time: present in glibc, absent in other C libraries.
    using TrimFn = int (*)(std::size_t);
    if (void* sym = ::dlsym(RTLD_DEFAULT, "malloc_trim"))
        reinterpret_cast<TrimFn>(sym)(0);
}

namespace chat_store_detail {

spdlog::logger& log()
{
    static const std::shared_ptr<spdlog::logger> logger =
        common::get_logger("quorv_ai_agent_vyn.control.chat_store");
    return *logger;
}

std::string text_of(const boost::json::value* v)
{
    if (v == nullptr || !common::py_truthy(*v))
        return {};
    if (const auto* s = v->if_string())
        return std::string(*s);
    return common::dumps(*v, {.ensure_ascii = false});
}

std::string text_of_field(const Row& row, std::string_view key)
{
    return text_of(row.if_contains(key));
}

bool is_os_error(const std::exception& e) noexcept
{
    return dynamic_cast<const std::system_error*>(&e) != nullptr;
}

std::string_view kind_of(const Row& row) noexcept
{
    const auto* k = row.if_contains("kind");
    if (k == nullptr || !k->is_string())
        return {};
    return k->get_string();
}

} // namespace chat_store_detail

} // namespace quorv_ai_agent_vyn::control
