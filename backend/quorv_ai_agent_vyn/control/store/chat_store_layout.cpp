// Chat store: file layout, the active chat binding, store resolution, the
// per-file lock table and the shared helpers of the store's source files.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;

namespace {

// The active chat binding: one immutable value, replaced whole under the
// mutex and read whole (a reader copies the pointer), so a reader never
// pairs one chat's id with another chat's root or store. The last writer
// wins.
std::mutex active_mutex;
std::shared_ptr<const ActiveChat> active_chat = std::make_shared<const ActiveChat>();

std::shared_ptr<const ActiveChat> active_snapshot()
{
    std::lock_guard lock(active_mutex);
    return active_chat;
}

std::mutex file_locks_guard;
// Entries are never removed: a lock handed out stays valid for the process.
std::unordered_map<std::string, std::unique_ptr<std::recursive_mutex>> file_locks;

/// The task part of a chat file name: `task_id`, else the active id of
/// `active`, trimmed; checked before it becomes part of a path.
std::string prepared_task_id(std::string_view task_id, const ActiveChat& active)
{
    std::string tid = common::strip(task_id.empty() ? std::string_view(active.task_id) : task_id);
    if (!tid.empty())
        common::check_safe_id(tid, "task id");
    return tid;
}

std::string chat_file_rel_of(const std::string& tid, std::string_view suffix, std::string_view fallback)
{
    if (tid.empty())
        return std::string(fallback);
    std::string rel = "meta/chats/";
    rel += tid;
    rel += suffix;
    return rel;
}

std::string chat_file_rel(std::string_view task_id, std::string_view suffix, std::string_view fallback)
{
    if (!task_id.empty())
        return chat_file_rel_of(prepared_task_id(task_id, ActiveChat{}), suffix, fallback);
    return chat_file_rel_of(prepared_task_id(task_id, *active_snapshot()), suffix, fallback);
}

constexpr std::string_view TRANSCRIPT_SUFFIX = ".jsonl";
constexpr std::string_view STATE_SUFFIX = ".state.json";
constexpr std::string_view STATE_FALLBACK = "meta/task-state.json";
constexpr std::string_view SUBAGENTS_SUFFIX = ".subagents.jsonl";
constexpr std::string_view SUBAGENTS_FALLBACK = "meta/chat-subagents.jsonl";

MetaStorePtr store_of(const MetaRoot& root, const ActiveChat& active)
{
    if (MetaStorePtr store = resolve_store(root))
        return store;
    if (active.store)
        return active.store;
    if (active.root)
        return resolve_store(MetaRoot{*active.root});
    if (MetaStorePtr store = resolve_store(MetaRoot{mcp_os::workspace_root()}))
        return store;
    throw std::runtime_error("no active meta store");
}

} // namespace

std::string transcript_rel(std::string_view task_id)
{
    return chat_file_rel(task_id, TRANSCRIPT_SUFFIX, LEGACY_TRANSCRIPT_REL);
}

std::string task_state_rel(std::string_view task_id)
{
    return chat_file_rel(task_id, STATE_SUFFIX, STATE_FALLBACK);
}

std::string subagents_rel(std::string_view task_id)
{
    return chat_file_rel(task_id, SUBAGENTS_SUFFIX, SUBAGENTS_FALLBACK);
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
    // The root is resolved before the lock: it may touch the disk.
    std::optional<fs::path> resolved;
    if (root)
        resolved = mcp_os::resolve_nonstrict(fs::absolute(*root));
    std::string tid = common::strip(task_id);
    std::lock_guard lock(active_mutex);
    auto next = std::make_shared<ActiveChat>(*active_chat);
    next->task_id = std::move(tid);
    if (resolved)
        next->root = std::move(resolved);
    if (store)
        next->store = std::move(store);
    else if (root)
        next->store = nullptr;  // a local workspace has taken focus
    active_chat = std::move(next);
}

std::string get_active_task_id()
{
    return active_snapshot()->task_id;
}

ActiveChat get_active_chat()
{
    return *active_snapshot();
}

MetaStorePtr get_active_meta_store()
{
    return active_snapshot()->store;
}

void set_active_meta_store(MetaStorePtr store)
{
    std::lock_guard lock(active_mutex);
    auto next = std::make_shared<ActiveChat>(*active_chat);
    next->store = std::move(store);
    active_chat = std::move(next);
}

void reset_active_meta_store()
{
    set_active_meta_store(nullptr);
}

MetaStorePtr resolve_chat_store(const MetaRoot& root)
{
    return store_of(root, *active_snapshot());
}

std::recursive_mutex& file_lock_for(const std::string& key)
{
    // Each run has a blob file of its own: a lock per blob file would leave
    // one entry per run ever written. The blob files of a store share one
    // lock instead; their writes are single appends that take no other lock
    // (a run's end takes it with its chat's, always in one order).
    constexpr std::string_view BLOBS = "|meta/blobs/";
    constexpr std::string_view BLOB_SUFFIX = ".blobs.jsonl";
    std::string_view lock_key = key;
    if (const std::size_t at = lock_key.find(BLOBS); at != std::string_view::npos && lock_key.ends_with(BLOB_SUFFIX))
        lock_key = lock_key.substr(0, at + BLOBS.size());
    std::lock_guard guard(file_locks_guard);
    auto& slot = file_locks[std::string(lock_key)];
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

bool is_host_unreachable(const std::exception& error) noexcept
{
    return dynamic_cast<const mcp_os::SshNotConnectedError*>(&error) != nullptr;
}

void release_heap() noexcept
{
    // Looked up at run time: present in glibc, absent in other C libraries.
    using TrimFn = int (*)(std::size_t);
    if (void* sym = ::dlsym(RTLD_DEFAULT, "malloc_trim"))
        reinterpret_cast<TrimFn>(sym)(0);
}

namespace chat_store_detail {

namespace {

// What this process has brought back to a whole state after a crash: the
// transcripts (by lock key) and the stores whose temporaries it swept. One
// entry per chat this process touched, tiny beside the chat itself.
std::mutex recovered_guard;
std::unordered_set<std::string> recovered_files;
std::unordered_set<std::string> swept_stores;

/// The first time this process meets a local transcript, before it reads
/// or writes it: a line rewrite that a killed process left half done is
/// finished or undone, and the first time it meets the store, the
/// temporaries of killed whole-file writes go. Every later call
/// costs one look-up. A failure is logged and tried again next time; the
/// operation itself goes on, as readers skip what a kill leaves.
void recover_once(const ChatTarget& chat)
{
    auto* local = dynamic_cast<LocalMetaStore*>(chat.store.get());
    if (local == nullptr)
        return;
    const std::string rel = chat.transcript_rel();
    const std::string key = file_lock_key(*local, rel);
    const std::string store_id = local->id();
    bool file_done = false;
    bool store_done = false;
    {
        std::lock_guard guard(recovered_guard);
        file_done = recovered_files.contains(key);
        store_done = swept_stores.contains(store_id);
    }
    if (file_done && store_done)
        return;
    try {
        if (!file_done) {
            std::lock_guard lock(file_lock_for(key));
            local->recover_after_crash(rel);
            std::lock_guard guard(recovered_guard);
            recovered_files.insert(key);
        }
        if (!store_done) {
            // A temporary still being written is locked by its writer.
            (void)collect_stale_temporaries(chat.store, std::chrono::seconds(0));
            std::lock_guard guard(recovered_guard);
            swept_stores.insert(store_id);
        }
    } catch (const std::exception& e) {
        log().warn("{}: recovery after a crash failed: {}", rel, e.what());
    }
}

} // namespace

ChatTarget resolve_chat(std::string_view task_id, const MetaRoot& root)
{
    std::shared_ptr<const ActiveChat> active = active_snapshot();
    std::string tid = prepared_task_id(task_id, *active);
    ChatTarget chat{.store = store_of(root, *active), .task_id = std::move(tid)};
    recover_once(chat);
    return chat;
}

std::string ChatTarget::transcript_rel() const
{
    return chat_file_rel_of(task_id, TRANSCRIPT_SUFFIX, LEGACY_TRANSCRIPT_REL);
}

std::string ChatTarget::task_state_rel() const
{
    return chat_file_rel_of(task_id, STATE_SUFFIX, STATE_FALLBACK);
}

std::string ChatTarget::subagents_rel() const
{
    return chat_file_rel_of(task_id, SUBAGENTS_SUFFIX, SUBAGENTS_FALLBACK);
}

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
