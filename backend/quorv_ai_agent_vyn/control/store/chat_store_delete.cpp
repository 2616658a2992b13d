// Chat store: deleting whole chats and collecting the chats of tasks that
// are gone.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <chrono>
#include <set>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/draft_ids.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/rewrite_intent.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;

// Removes what the store holds for one chat, the transcript first. An exception from any step
// leaves the later ones undone.
void delete_transcript(std::string_view task_id, const MetaRoot& root)
{
    std::string tid = common::strip(task_id);
    // An empty id names the legacy single files elsewhere in this store, so a blank one ends here
    // before any path is built from it.
    if (tid.empty())
        return;
    std::string rel = transcript_rel(tid);  // refuses an unsafe id before any I/O
    MetaStorePtr store = resolve_chat_store(root);
    store->remove(rel);
    // The rewrite note is removed by its path on this machine, which only a local store can map.
    if (auto* local = dynamic_cast<LocalMetaStore*>(store.get()))
        rewrite_intent::remove_note(local->map(rel));
    // The resolved store is handed on instead of `root`, so a switch of the active store in
    // between cannot split one deletion over two stores.
    delete_task_state(tid, store);
    delete_subagents(tid, store);
}

// Returns the store-relative names of the files it removed. A directory or file that fails with a
// missing backend is skipped; any other error ends the pass.
std::vector<std::string> collect_stale_temporaries(const MetaRoot& root, std::chrono::seconds min_age)
{
    MetaStorePtr store = resolve_chat_store(root);
    // Wall-clock time since the epoch, because it is compared with file modification times; a
    // steady clock has no relation to those.
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // With a `min_age` of 60 s this is 60,000,000,000 ns: a file 59 s old stays, one exactly 60 s
    // old is taken.
    const auto min_age_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(min_age).count();
    auto* local = dynamic_cast<LocalMetaStore*>(store.get());
    std::vector<std::string> removed;
    for (std::string_view dir : STORE_TEMP_DIRS) {
        std::map<std::string, StatPair> listed;
        try {
            listed = store->list_stat(dir);
        } catch (const std::exception& e) {
            if (!is_backend_missing(e))
                throw;
            continue;
        }
        for (const auto& [name, stat] : listed) {
            // A younger one may belong to a write still running.
            if (!common::is_atomic_temp_name(name, META_TEMP_PREFIX) || now_ns - stat.mtime_ns < min_age_ns)
                continue;
            std::string rel = std::string(dir) + "/" + name;
            try {
                // Here a write still running holds its temporary locked,
                // whatever its age.
                if (local != nullptr) {
                    // False means nothing was removed, so the name must not reach the returned
                    // list.
                    if (!common::remove_abandoned_temp(local->map(rel)))
                        continue;
                } else {
                    // No lock is tested on this path, so the age check above is what spares a
                    // write in progress.
                    store->remove(rel);
                }
            } catch (const std::exception& e) {
                if (!is_backend_missing(e))
                    throw;
                continue;
            }
            removed.push_back(std::move(rel));
        }
    }
    if (!removed.empty())
        store_detail::log().info("chat collection: removed {} stale temporary file(s)", removed.size());
    return removed;
}

// Deletes each listed chat that is neither in `keep_tids` nor a draft, and returns the deleted
// ids. An empty `keep_tids` therefore protects drafts only.
std::vector<std::string> gc_local_transcripts(const std::vector<std::string>& keep_tids, const MetaRoot& root)
{
    std::set<std::string, std::less<>> keep;
    // Ids are trimmed as delete_transcript trims them, so " a1 " protects the chat "a1"; blank
    // entries protect nothing.
    for (const auto& tid : keep_tids)
        if (std::string trimmed = common::strip(tid); !trimmed.empty())
            keep.insert(std::move(trimmed));
    MetaStorePtr store = resolve_chat_store(root);
    (void)collect_stale_temporaries(store);
    // The listing swallows an unreachable store into an empty map, so a host
    // that is down never reads as "no chats are owned" with chats present.
    std::map<std::string, StatPair> listed;
    try {
        listed = list_local_chat_stats(store);
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        return {};
    }
    std::vector<std::string> removed;
    for (const auto& [tid, stat] : listed) {
        if (tid.empty() || keep.contains(tid) || is_draft_task_id(tid))
            continue;
        // The try block covers one chat, so a missing backend skips that chat and the loop goes
        // on. An id is reported only once both its transcript and its event cursor were removed
        // without error.
        try {
            delete_transcript(tid, store);
            // The event cursor of a collected chat can never be used again.
            store->remove("meta/chats/" + tid + ".seq.json");
        } catch (const std::exception& e) {
            if (!is_backend_missing(e))
                throw;
            store_detail::log().debug("chat collection: skipped {}: {}", tid, e.what());
            continue;
        }
        removed.push_back(tid);
    }
    return removed;
}

// Removes the legacy single transcript only while a backup with content exists; true means this
// call removed it.
bool gc_legacy_transcript(const MetaRoot& root)
{
    MetaStorePtr store = resolve_chat_store(root);
    if (!store->exists(LEGACY_TRANSCRIPT_REL))
        return false;
    std::optional<StatPair> backup = store->exists(LEGACY_BACKUP_REL) ? store->stat(LEGACY_BACKUP_REL) : std::nullopt;
    // A backup that is absent, cannot be statted or has 0 bytes preserves nothing, so the
    // transcript stays.
    if (!backup || backup->size == 0)
        return false;
    try {
        store->remove(LEGACY_TRANSCRIPT_REL);
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        return false;
    }
    return true;
}

} // namespace quorv_ai_agent_vyn::control
