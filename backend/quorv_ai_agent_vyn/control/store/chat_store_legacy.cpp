// Chat store: the older single-transcript layout moved into per-task
// transcripts, and a chat's history carried to a replacement task.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

bool has_transcript(MetaStore& store, const std::string& rel)
{
    if (!store.exists(rel))
        return false;
    std::optional<StatPair> st = store.stat(rel);
    return st && st->size > 0;
}

bool is_blank_ascii(std::string_view bytes)
{
    return bytes.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

} // namespace

void backup_legacy_before_migrate(MetaStore& store)
{
    if (!store.exists(LEGACY_TRANSCRIPT_REL))
        return;
    std::lock_guard lock(file_lock_for(file_lock_key(store, LEGACY_BACKUP_REL)));
    if (std::optional<StatPair> st = store.stat(LEGACY_BACKUP_REL); st && st->size > 0)
        return;
    std::string raw = store.read_bytes(LEGACY_TRANSCRIPT_REL);
    if (raw.empty())
        return;
    store.write_bytes(LEGACY_BACKUP_REL, raw, WriteMode::Replace);
}

bool migrate_legacy_transcript(std::string_view task_id, const MetaRoot& root)
{
    std::string tid = common::strip(task_id);
    if (tid.empty())
        return true;
    try {
        MetaStorePtr store = resolve_chat_store(root);
        std::string dest = transcript_rel(tid);
        bool legacy = false;
        {
            // No file: nothing is written, so a read a moment ago answers;
            // one found is read from the host under the lock below.
            const MetaReadScope scope;
            legacy = store->exists(LEGACY_TRANSCRIPT_REL);
        }
        if (!legacy)
            return false;
        std::lock_guard lock(file_lock_for(file_lock_key(*store, dest)));
        if (has_transcript(*store, dest))
            return true;
        backup_legacy_before_migrate(*store);
        std::string raw = store->read_bytes(LEGACY_TRANSCRIPT_REL);
        if (is_blank_ascii(raw))
            return true;
        store->write_bytes(dest, raw, WriteMode::Replace);
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        chat_store_detail::log().debug("legacy transcript copy deferred: {}", e.what());
    }
    return true;
}

bool carry_forward_transcript(std::string_view from_task_id, std::string_view to_task_id, const MetaRoot& root)
{
    std::string from = common::strip(from_task_id);
    std::string to = common::strip(to_task_id);
    if (from.empty() || to.empty() || from == to)
        return false;
    MetaStorePtr store;
    std::string dest;
    std::string raw;
    try {
        store = resolve_chat_store(root);
        dest = transcript_rel(to);
        if (has_transcript(*store, dest))
            return false;
        std::string source = transcript_rel(from);
        if (!store->exists(source)) {
            source = std::string(LEGACY_TRANSCRIPT_REL);
            if (!store->exists(source))
                return false;
        }
        raw = store->read_bytes(source);
        if (is_blank_ascii(raw))
            return false;
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        return false;
    }
    try {
        std::lock_guard lock(file_lock_for(file_lock_key(*store, dest)));
        // A writer that created the destination meanwhile wins.
        if (has_transcript(*store, dest))
            return false;
        store->write_bytes(dest, raw, WriteMode::Replace);
        return true;
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        return false;
    }
}

} // namespace quorv_ai_agent_vyn::control
