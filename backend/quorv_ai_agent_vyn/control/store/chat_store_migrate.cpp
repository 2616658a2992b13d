// Chat store: conversion of transcripts from flat rows (format 1) to one
// bubble row per run (format 2), with its one-time backup, and the whole
// transcript replacement it writes through.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;
namespace bj = boost::json;

namespace {

enum class Probe { Empty, Current, Flat };

/// Whether the transcript still holds a flat row, from one pass that parses
/// the first row and then only the lines a flat kind may stand in; it ends
/// at the first flat row.
Probe probe_transcript(MetaStore& store, const std::string& rel)
{
    const TranscriptScan scan = store_detail::scan_transcript_of(store, rel, ScanOptions{.users = false});
    if (scan.flat)
        return Probe::Flat;
    return scan.seen ? Probe::Current : Probe::Empty;
}

std::string backup_rel_for(std::string_view task_id)
{
    std::string tid = common::strip(task_id);
    if (tid.empty())
        return {};
    common::check_safe_id(tid, "task id");
    return "meta/chats/" + tid + ".legacy-backup.jsonl";
}

} // namespace

namespace {

void write_transcript(MetaStore& store, const std::string& rel, const Rows& items)
{
    std::string content;
    for (const auto& row : items) {
        // Copying a row deep costs as much as writing it: only rows that
        // lack a stamp are copied.
        if (store_detail::has_stamps(*row))
            content += serialise_row(*row);
        else
            content += serialise_row(store_detail::filled_row(*row));
    }
    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    store.write_bytes(rel, content, WriteMode::Replace);
}

} // namespace

void replace_transcript(const Rows& items, std::string_view task_id, const MetaRoot& root)
{
    store_detail::replace_transcript_of(items, store_detail::resolve_chat(task_id, root));
}

void store_detail::replace_transcript_of(const Rows& items, const ChatTarget& chat)
{
    write_transcript(*chat.store, chat.transcript_rel(), items);
}

namespace {

/// persist_transcript_v2 on the transcript `rel` of the chat `task_id`
/// ("" for the legacy transcript, which has no backup).
bool persist_at(const Rows& converted, std::string_view task_id, const std::string& rel, MetaStore& store,
                const std::optional<std::string>& raw)
{
    std::string backup_rel = backup_rel_for(task_id);
    // The transcript's lock spans the backup and the replacement, so no append
    // lands between the content backed up and the content replaced.
    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    if (!backup_rel.empty() && !store.exists(backup_rel)) {
        try {
            std::string content = raw ? *raw : store.read_bytes(rel);
            std::lock_guard backup_lock(file_lock_for(file_lock_key(store, backup_rel)));
            store.write_bytes(backup_rel, content, WriteMode::Replace);
        } catch (const std::exception& e) {
            store_detail::log().debug("legacy transcript backup failed: {}", e.what());
        }
    }
    try {
        write_transcript(store, rel, converted);
    } catch (const std::exception& e) {
        store_detail::log().warn("transcript migration to v2 failed: {}", e.what());
        return false;
    }
    return true;
}

} // namespace

bool persist_transcript_v2(const Rows& converted, std::string_view task_id, MetaStore& store,
                           const std::optional<std::string>& raw)
{
    return persist_at(converted, task_id, transcript_rel(task_id), store, raw);
}

Rows migrate_transcript_v2(const Rows& items, std::string_view task_id, const MetaRoot& root,
                           std::optional<StatPair> read_at)
{
    if (items.empty() || is_v2_transcript(items))
        return items;
    return store_detail::migrate_transcript_of(items, store_detail::resolve_chat(task_id, root), read_at);
}

Rows store_detail::migrate_transcript_of(const Rows& items, const ChatTarget& chat, std::optional<StatPair> read_at)
{
    if (items.empty() || is_v2_transcript(items))
        return items;
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();
    std::lock_guard lock(file_lock_for(file_lock_key(*store, rel)));
    if (read_at) {
        std::optional<StatPair> now = store->stat(rel);
        if (!now)  // removed since the read: convert for the caller, write nothing back
            return items_to_bubble_turns(items);
        if (*now != *read_at) {
            // Rows were written since the caller read the file: convert what
            // the file holds now, under the lock, so none of them is lost.
            std::string raw = store->read_bytes(rel);
            int broken = 0;
            Rows fresh = store_detail::parse_all_lines(raw, broken);
            if (is_v2_transcript(fresh))
                return fresh;
            Rows converted = items_to_bubble_turns(fresh);
            persist_at(converted, chat.task_id, rel, *store, raw);
            return converted;
        }
    }
    Rows converted = items_to_bubble_turns(items);
    persist_at(converted, chat.task_id, rel, *store, std::nullopt);
    return converted;
}

bj::object MigrationReport::to_json() const
{
    bj::array ids;
    for (const auto& id : migrated_ids)
        ids.emplace_back(id);
    return bj::object{{"checked", checked}, {"migrated", migrated}, {"already_v2", already_v2},
                      {"skipped", skipped}, {"broken", broken},     {"errors", errors},
                      {"migrated_ids", std::move(ids)}};
}

namespace {

enum class Outcome { Migrated, AlreadyCurrent, Skipped, Error };

/// Converts one transcript found in format 1: read, convert and replace all
/// under the transcript's lock. `broken` gets the dropped lines.
Outcome convert_locked(MetaStore& store, const std::string& task_id, const std::string& rel, int& broken,
                       std::string_view what)
{
    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    std::string raw;
    try {
        raw = store.read_bytes(rel);
    } catch (const std::exception& e) {
        store_detail::log().warn("legacy {}migration read failed for {}: {}", what, rel, e.what());
        return Outcome::Error;
    }
    Rows rows = store_detail::parse_all_lines(raw, broken);
    if (rows.empty())
        return Outcome::Skipped;
    // Probed without the lock: the file may have been rewritten since.
    if (is_v2_transcript(rows))
        return Outcome::AlreadyCurrent;
    Rows converted;
    try {
        converted = items_to_bubble_turns(rows);
    } catch (const std::exception& e) {
        store_detail::log().warn("legacy {}migration conversion failed for {}: {}", what, rel, e.what());
        return Outcome::Error;
    }
    rows.clear();
    bool ok = persist_transcript_v2(converted, task_id, store, raw);
    bool large = static_cast<std::int64_t>(raw.size()) > TRANSCRIPT_CACHE_MAX_FILE_BYTES;
    raw.clear();
    raw.shrink_to_fit();
    converted.clear();
    if (large)
        release_heap();
    return ok ? Outcome::Migrated : Outcome::Error;
}

} // namespace

MigrationReport migrate_all_local_chats_v2(const MetaRoot& root)
{
    MigrationReport report;
    MetaStorePtr store = resolve_chat_store(root);
    if (!store->root_path()) {
        report.skipped = 1;
        return report;
    }
    std::vector<std::string> names = store->listdir(chats_rel());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!name.ends_with(".jsonl"))
            continue;
        if (name.ends_with(".legacy-backup.jsonl") || name.ends_with(".subagents.jsonl")) {
            ++report.skipped;
            continue;
        }
        std::string task_id = name.substr(0, name.size() - 6);
        std::string rel = "meta/chats/" + name;
        ++report.checked;
        // Only names the path function gives back unchanged are converted, so
        // a rewrite never lands on another chat's file.
        if (task_id.empty() || !common::is_safe_id(task_id) || transcript_rel(task_id) != rel) {
            ++report.skipped;
            continue;
        }
        Probe probe = Probe::Empty;
        try {
            probe = probe_transcript(*store, rel);
        } catch (const std::exception& e) {
            store_detail::log().warn("legacy migration scan failed for {}: {}", rel, e.what());
            ++report.errors;
            continue;
        }
        if (probe == Probe::Empty) {
            ++report.skipped;
            continue;
        }
        if (probe == Probe::Current) {
            ++report.already_v2;
            continue;
        }
        int broken = 0;
        Outcome outcome = convert_locked(*store, task_id, rel, broken, "");
        if (broken > 0) {
            report.broken += broken;
            store_detail::log().debug("transcript {}: skipped {} broken jsonl line(s) (torn tail?)", rel, broken);
        }
        switch (outcome) {
        case Outcome::Migrated:
            ++report.migrated;
            report.migrated_ids.push_back(task_id);
            break;
        case Outcome::AlreadyCurrent: ++report.already_v2; break;
        case Outcome::Skipped: ++report.skipped; break;
        case Outcome::Error: ++report.errors; break;
        }
    }
    return report;
}

bool migrate_local_chat_v2(std::string_view task_id, const MetaRoot& root, const TranscriptScan& scan)
{
    std::string tid = common::strip(task_id);
    if (tid.empty() || !scan.flat)
        return false;
    MetaStorePtr store = resolve_chat_store(root);
    if (!store->root_path())
        return false;
    int broken = 0;
    return convert_locked(*store, tid, transcript_rel(tid), broken, "chat ") == Outcome::Migrated;
}

bool migrate_local_chat_v2(std::string_view task_id, const MetaRoot& root)
{
    std::string tid = common::strip(task_id);
    if (tid.empty())
        return false;
    MetaStorePtr store = resolve_chat_store(root);
    if (!store->root_path())
        return false;
    std::string rel = transcript_rel(tid);
    try {
        if (probe_transcript(*store, rel) != Probe::Flat)
            return false;
    } catch (const std::exception& e) {
        store_detail::log().debug("legacy chat probe failed for {}: {}", rel, e.what());
        return false;
    }
    int broken = 0;
    return convert_locked(*store, tid, rel, broken, "chat ") == Outcome::Migrated;
}

} // namespace quorv_ai_agent_vyn::control
