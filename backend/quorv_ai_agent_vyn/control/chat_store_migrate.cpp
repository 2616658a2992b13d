// Chat store: conversion of transcripts from flat rows (format 1) to one
// bubble row per run (format 2), with its one-time backup, and the whole
// transcript replacement it writes through.
#include "quorv_ai_agent_vyn/control/chat_store.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/ids.hpp"
#include "quorv_ai_agent_vyn/common/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace detail = chat_store_detail;
namespace bj = boost::json;

namespace {

// Turns transcripts of flat rows into transcripts with one bubble row per run and writes them back
// in place. items_to_bubble_turns does the conversion in memory: it groups rows by stretch and
// run, folds each group, and then joins bubbles of the same run. The migrating functions check the
// format first and repeat the check under the transcript's lock where the file may have changed.
// They write through persist_transcript_v2, which handles the backup before the replacement. That
// lock is re-entrant, so each layer takes it again while its caller already holds it.
bool is_flat_kind(std::string_view kind)
{
    return kind == "thinking" || kind == "tool" || kind == "assistant";
}

// A missing, falsy or non-integer "seq" counts as 0, which never raises the maximum that
// fold_flat_run collects.
std::int64_t seq_of(const Row& row)
{
    const auto* v = row.if_contains("seq");
    if (v == nullptr || !common::py_truthy(*v))
        return 0;
    return common::py_int_or_none(*v).value_or(0);
}

// --- Minimal replay of flat rows into bubble rows ------------------------------------

using Substance = std::tuple<std::size_t, std::size_t, std::size_t>;

// Measures how much a bubble row shows, as text length, tool count and thinking count. Tuples
// compare from the left, so text decides first: (10, 0, 0) beats (9, 5, 3), and tools matter only
// when the text lengths are equal. A row without a bubble object measures zero throughout.
Substance substance_of(const Row& row)
{
    const auto* b = row.if_contains("bubble");
    if (b == nullptr || !b->is_object())
        return {0, 0, 0};
    const auto& bubble = b->get_object();
    // Lengths are in code points after trimming. Text held both in "content" and in a segment
    // counts in both places, so "hello" stored both ways gives 10.
    std::size_t text = common::cp_len(common::strip(detail::text_of_field(bubble, "content")));
    if (const auto* segs = bubble.if_contains("contentSegments"); segs && segs->is_array())
        for (const auto& s : segs->get_array())
            if (s.is_object())
                text += common::cp_len(common::strip(detail::text_of_field(s.get_object(), "text")));
    std::size_t tools = 0;
    if (const auto* tc = bubble.if_contains("toolCalls"); tc && tc->is_array())
        tools = tc->get_array().size();
    std::size_t thinking = 0;
    if (const auto* th = bubble.if_contains("thinking"); th && th->is_array())
        for (const auto& t : th->get_array())
            if (t.is_object() && !common::strip(detail::text_of_field(t.get_object(), "content")).empty())
                ++thinking;
    return {text, tools, thinking};
}

/// Folds the flat rows of one run into a finished bubble row; null when the
/// rows show nothing.
RowPtr fold_flat_run(const std::vector<RowPtr>& flat, const std::string& rid)
{
    std::string content;
    bj::array segments;
    bj::array thinking;
    bj::array tools;
    // Position of each tool call's card in `tools`, so that a later row of the same call updates
    // the card instead of adding a second one.
    std::unordered_map<std::string, std::size_t> tool_index;
    // Anchor for the text and thinking that follow: the id of the latest tool row, empty before
    // the first one.
    std::string last_tool_id;
    // One counter serves thinking, segments and tools, so their relative order survives the split
    // into three lists: a thinking row, a tool row and an answer get 1, 2 and 3.
    std::int64_t order = 0;
    std::int64_t seq = 0;
    std::string ts;
    // Views a string inside a row that `flat` keeps alive, so it stays valid into the next
    // iteration.
    std::string_view previous_kind;
    for (const auto& row : flat) {
        std::string_view kind = detail::kind_of(*row);
        // The bubble takes the highest seq of its rows, but the last non-empty ts in file order.
        seq = std::max(seq, seq_of(*row));
        if (std::string t = detail::text_of_field(*row, "ts"); !t.empty())
            ts = std::move(t);
        if (kind == "thinking") {
            std::string text = detail::text_of_field(*row, "text");
            // Neighbouring thinking rows are pieces of one block: "ab" followed by "cd" becomes a
            // single block "abcd" that keeps the first piece's order and anchor.
            if (previous_kind == "thinking" && !thinking.empty()) {
                auto& block = thinking.back().as_object();
                block["content"] = std::string(block["content"].as_string()) + text;
            } else {
                thinking.push_back(bj::object{{"content", text}, {"afterToolCallId", last_tool_id},
                                              {"order", ++order}, {"closed", true}});
            }
        } else if (kind == "assistant") {
            std::string text = detail::text_of_field(*row, "text");
            // `content` gathers the whole answer, while the segments split it wherever a row of
            // another kind came between.
            content += text;
            if (previous_kind == "assistant" && !segments.empty()) {
                auto& seg = segments.back().as_object();
                seg["text"] = std::string(seg["text"].as_string()) + text;
            } else {
                segments.push_back(bj::object{{"afterToolCallId", last_tool_id}, {"text", text},
                                              {"order", ++order}, {"closed", true}});
            }
        } else if (kind == "tool") {
            std::string id = detail::text_of_field(*row, "tool_call_id");
            if (id.empty())
                id = detail::text_of_field(*row, "id");
            bj::object args;
            // The first non-empty object wins, with "args" tried before "arguments"; an empty
            // "args" object still lets "arguments" through.
            for (std::string_view key : {"args", "arguments"})
                if (const auto* a = row->if_contains(key); a && a->is_object() && args.empty())
                    args = a->get_object();
            if (const auto* p = row->if_contains("path"); p && !args.contains("path") && common::py_truthy(*p))
                args["path"] = *p;
            const auto* ok = row->if_contains("ok");
            const auto* finished = row->if_contains("finished");
            // An explicit false in "ok" wins over everything, even an unfinished call. Next, a
            // "finished" field that is present but falsy means running. A row with neither field
            // counts as completed.
            std::string status = (ok && ok->is_bool() && !ok->get_bool()) ? "error"
                                 : (finished && !common::py_truthy(*finished)) ? "running"
                                                                               : "completed";
            std::string name = detail::text_of_field(*row, "tool_name");
            // The preview is cut to 2000 code points; a non-empty "body" is stored beside it
            // uncut.
            bj::object result{{"preview", common::cp_truncate(detail::text_of_field(*row, "text"), 2000)}};
            if (std::string body = detail::text_of_field(*row, "body"); !body.empty())
                result["body"] = body;
            bj::object card{{"toolCallId", id}, {"tool", name}, {"toolName", name}, {"title", name},
                            {"status", status}, {"description", ""}, {"args", std::move(args)},
                            {"result", std::move(result)}, {"order", 0}};
            // A repeated id replaces the whole card but keeps its slot and order, so a running row
            // followed by a completed one leaves one completed card where the call began. Rows
            // without an id never match and each get their own card.
            if (auto it = tool_index.find(id); !id.empty() && it != tool_index.end()) {
                card["order"] = tools[it->second].as_object()["order"];
                tools[it->second] = std::move(card);
            } else {
                card["order"] = ++order;
                tool_index[id] = tools.size();
                tools.push_back(std::move(card));
            }
            last_tool_id = id;
        }
        // Set for every row, so a row of any other kind between two thinking rows also keeps them
        // in separate blocks.
        previous_kind = kind;
    }
    // Blank answer text alone does not make a turn, but a single tool card or thinking block does.
    if (common::strip(content).empty() && thinking.empty() && tools.empty())
        return nullptr;
    bj::object bubble{{"content", content},
                      {"contentSegments", std::move(segments)},
                      {"thinking", thinking.empty() ? bj::value(nullptr) : bj::value(std::move(thinking))},
                      {"toolCalls", std::move(tools)},
                      {"plan", nullptr},
                      {"isDone", true},
                      {"pendingPermissions", bj::array{}},
                      {"subagents", bj::array{}},
                      {"tsMs", nullptr}};
    // The id is derived from the run id, so converting the same run again yields the same row id.
    // The current time is used only when none of the rows carried a ts.
    return make_row(Row{{"id", "bubble-" + rid}, {"kind", "bubble"}, {"run_id", rid}, {"seq", seq},
                        {"ts", ts.empty() ? common::now_iso() : ts}, {"bubble", std::move(bubble)}});
}

/// One bubble row for the rows of one run of one stretch: the stored bubble
/// row, or the fold of its flat rows when that is richer.
RowPtr merge_run(const std::vector<RowPtr>& rows, const std::string& rid)
{
    // When a run has several bubble rows in the stretch, the last one is the stored candidate.
    // Permission rows stay out of the fold; items_to_bubble_turns carries the pending ones over
    // itself.
    RowPtr stored;
    std::vector<RowPtr> flat;
    for (const auto& row : rows) {
        std::string_view kind = detail::kind_of(*row);
        if (kind == "bubble")
            stored = row;
        else if (kind != "permission")
            flat.push_back(row);
    }
    RowPtr folded = flat.empty() ? nullptr : fold_flat_run(flat, rid);
    if (!stored)
        return folded;
    // The comparison is strict, so a tie keeps the stored bubble.
    if (folded && substance_of(*folded) > substance_of(*stored))
        return folded;
    return stored;
}

// Empty means that no line gave a row, Current that rows exist but none is flat, Flat that at
// least one is.
enum class Probe { Empty, Current, Flat };

/// Reads the file one line at a time until the first flat row.
Probe probe_transcript(MetaStore& store, const std::string& rel)
{
    // Streaming keeps memory to a line at a time, and a flat row ends the scan early; only a file
    // without flat rows is read to its end.
    auto reader = store.iter_lines(rel);
    MetaLine line;
    bool seen = false;
    while (reader->next(line)) {
        ParsedLine parsed = parse_json_line(line.bytes);
        if (!parsed.row)
            continue;
        seen = true;
        if (is_flat_kind(detail::kind_of(*parsed.row)))
            return Probe::Flat;
    }
    return seen ? Probe::Current : Probe::Empty;
}

// A blank id gives an empty path, which persist_transcript_v2 takes to mean that there is no
// backup to write. It does not fall back to the active chat as transcript_rel does.
std::string backup_rel_for(std::string_view task_id)
{
    std::string tid = common::strip(task_id);
    if (tid.empty())
        return {};
    common::check_safe_id(tid, "task id");
    return "meta/chats/" + tid + ".legacy-backup.jsonl";
}

} // namespace

// User rows cut the transcript into stretches, and each stretch yields one bubble per run.
// Example: user, thinking r1, tool r1, assistant r1, user, assistant r2 becomes user, bubble r1,
// user, bubble r2. A second pass then joins bubbles whose run id appears in more than one stretch.
Rows items_to_bubble_turns(const Rows& items)
{
    Rows out;
    std::vector<RowPtr> chunk;
    auto flush = [&] {
        if (chunk.empty())
            return;
        // The map has no order of its own; this list keeps the runs in order of first appearance.
        std::vector<std::string> run_order;
        std::unordered_map<std::string, std::vector<RowPtr>> runs;
        // Rows without a run id share one made-up run per stretch. A user row is added between
        // stretches, so out.size() differs each time (local-1 after a single opening user row) and
        // the second pass cannot join unrelated stretches.
        std::string fallback = "local-" + std::to_string(out.size());
        for (const auto& row : chunk) {
            std::string rid = detail::text_of_field(*row, "run_id");
            if (rid.empty())
                rid = fallback;
            auto [it, fresh] = runs.try_emplace(rid);
            if (fresh)
                run_order.push_back(rid);
            it->second.push_back(row);
        }
        // merge_run returns null for a run with nothing to show, and that run leaves no row.
        for (const auto& rid : run_order)
            if (RowPtr bubble = merge_run(runs[rid], rid))
                out.push_back(std::move(bubble));
        // Permission rows survive only while still pending, and they follow all the bubbles of
        // their stretch.
        for (const auto& row : chunk) {
            const auto* pending = row->if_contains("pending");
            if (detail::kind_of(*row) == "permission" && pending && common::py_truthy(*pending))
                out.push_back(row);
        }
        chunk.clear();
    };
    for (const auto& row : items) {
        if (detail::kind_of(*row) == "user") {
            flush();
            out.push_back(row);
        } else {
            chunk.push_back(row);
        }
    }
    // The last stretch has no user row after it to trigger the flush.
    flush();

    // A run that a user row split apart becomes one turn at its first place.
    Rows final_rows;
    // Maps a run id to its index in final_rows. The indexes stay valid because final_rows only
    // grows and replacements happen in place.
    std::unordered_map<std::string, std::size_t> bubble_at;
    for (auto& row : out) {
        if (detail::kind_of(*row) != "bubble") {
            final_rows.push_back(std::move(row));
            continue;
        }
        // A bubble without a run id is never matched with another and is kept as it is.
        std::string rid = detail::text_of_field(*row, "run_id");
        auto it = rid.empty() ? bubble_at.end() : bubble_at.find(rid);
        if (it == bubble_at.end()) {
            if (!rid.empty())
                bubble_at[rid] = final_rows.size();
            final_rows.push_back(std::move(row));
        } else if (substance_of(*row) > substance_of(*final_rows[it->second])) {
            // The richer bubble takes over the earlier slot whole; on a tie the earlier one stays.
            final_rows[it->second] = std::move(row);
        }
    }
    return final_rows;
}

namespace {

// Serialises before taking the lock, so a large transcript does not hold up other writers while
// its text is built. A caller that derived `items` from the file must already hold this lock, or
// an append in between would be overwritten.
void write_transcript(MetaStore& store, const std::string& rel, const Rows& items)
{
    std::string content;
    for (const auto& row : items) {
        // Copying a row deep costs as much as writing it: only rows that
        // lack a stamp are copied.
        if (detail::has_stamps(*row))
            content += serialise_row(*row);
        else
            content += serialise_row(detail::filled_row(*row));
    }
    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    store.write_bytes(rel, content, WriteMode::Replace);
}

} // namespace

// `items` must be the complete transcript: whatever else the file holds is gone after the write.
void replace_transcript(const Rows& items, std::string_view task_id, const MetaRoot& root)
{
    MetaStorePtr store = resolve_chat_store(root);
    write_transcript(*store, transcript_rel(task_id), items);
}

bool persist_transcript_v2(const Rows& converted, std::string_view task_id, MetaStore& store,
                           const std::optional<std::string>& raw)
{
    std::string rel = transcript_rel(task_id);
    std::string backup_rel = backup_rel_for(task_id);
    // The transcript's lock spans the backup and the replacement, so no append
    // lands between the content backed up and the content replaced.
    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    // An existing backup is never overwritten, so the first one, taken before the earliest
    // conversion, remains.
    if (!backup_rel.empty() && !store.exists(backup_rel)) {
        try {
            // With `raw` given, the backup holds exactly the bytes the caller converted and the
            // file is not read a second time.
            std::string content = raw ? *raw : store.read_bytes(rel);
            std::lock_guard backup_lock(file_lock_for(file_lock_key(store, backup_rel)));
            store.write_bytes(backup_rel, content, WriteMode::Replace);
        } catch (const std::exception& e) {
            detail::log().debug("legacy transcript backup failed: {}", e.what());
        }
    }
    try {
        write_transcript(store, rel, converted);
    } catch (const std::exception& e) {
        detail::log().warn("transcript migration to v2 failed: {}", e.what());
        return false;
    }
    return true;
}

Rows migrate_transcript_v2(const Rows& items, std::string_view task_id, const MetaRoot& root,
                           std::optional<StatPair> read_at)
{
    // Checked before any store access, so the usual case of a current transcript costs no lock and
    // no I/O.
    if (items.empty() || is_v2_transcript(items))
        return items;
    MetaStorePtr store = resolve_chat_store(root);
    std::string rel = transcript_rel(task_id);
    // Held from the stat to the rewrite, so no writer using this lock can slip in between the
    // comparison and the replacement.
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
            Rows fresh = detail::parse_all_lines(raw, broken);
            // Another writer converted the file in the meantime; its rows are the answer and
            // nothing needs writing.
            if (is_v2_transcript(fresh))
                return fresh;
            Rows converted = items_to_bubble_turns(fresh);
            // The result is not checked: the caller gets usable rows even when the rewrite failed,
            // and a file left in the old format is converted on a later load.
            persist_transcript_v2(converted, task_id, *store, raw);
            return converted;
        }
    }
    Rows converted = items_to_bubble_turns(items);
    // No raw bytes are at hand here, so the backup is read from the file, which still holds the
    // flat rows because the lock is held.
    persist_transcript_v2(converted, task_id, *store);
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

// Each value matches one counter of MigrationReport; migrate_local_chat_v2 counts only Migrated as
// success.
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
        detail::log().warn("legacy {}migration read failed for {}: {}", what, rel, e.what());
        return Outcome::Error;
    }
    Rows rows = detail::parse_all_lines(raw, broken);
    // A file without a single parsable row is left untouched instead of being replaced by an empty
    // one.
    if (rows.empty())
        return Outcome::Skipped;
    // Probed without the lock: the file may have been rewritten since.
    if (is_v2_transcript(rows))
        return Outcome::AlreadyCurrent;
    Rows converted;
    try {
        converted = items_to_bubble_turns(rows);
    } catch (const std::exception& e) {
        detail::log().warn("legacy {}migration conversion failed for {}: {}", what, rel, e.what());
        return Outcome::Error;
    }
    // Releases the flat rows before the write to lower peak memory; user rows live on because
    // `converted` shares them.
    rows.clear();
    bool ok = persist_transcript_v2(converted, task_id, store, raw);
    // Taken before `raw` is emptied. The limit itself is not large: 16777216 bytes gives false,
    // one byte more gives true.
    bool large = static_cast<std::int64_t>(raw.size()) > TRANSCRIPT_CACHE_MAX_FILE_BYTES;
    raw.clear();
    // clear() alone keeps the capacity. The buffers have to be given up before release_heap, which
    // can only return memory that is already free.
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
    // For a store without a local root, the single skip stands for the whole store and `checked`
    // stays 0.
    if (!store->root_path()) {
        report.skipped = 1;
        return report;
    }
    std::vector<std::string> names = store->listdir(chats_rel());
    // Makes the order of work and of migrated_ids independent of the order in which the store
    // lists its files.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!name.ends_with(".jsonl"))
            continue;
        // These side files end in ".jsonl" too, so they must be sorted out before the suffix is
        // cut off. They count as skipped but not as checked.
        if (name.ends_with(".legacy-backup.jsonl") || name.ends_with(".subagents.jsonl")) {
            ++report.skipped;
            continue;
        }
        // 6 is the length of ".jsonl": "abc.jsonl" gives "abc".
        std::string task_id = name.substr(0, name.size() - 6);
        std::string rel = "meta/chats/" + name;
        // From here on each file ends in exactly one of skipped, errors, already_v2 or migrated.
        ++report.checked;
        // Only names the path function gives back unchanged are converted, so
        // a rewrite never lands on another chat's file.
        if (task_id.empty() || !common::is_safe_id(task_id) || transcript_rel(task_id) != rel) {
            // The tests run in this order for a reason: an empty id would make transcript_rel fall
            // back to the active chat, and an unsafe one would make it throw. A name with a
            // leading space is skipped because its trimmed path differs from the listed one.
            ++report.skipped;
            continue;
        }
        Probe probe = Probe::Empty;
        try {
            probe = probe_transcript(*store, rel);
        } catch (const std::exception& e) {
            // A failure is counted and the loop moves on, so one unreadable file does not stop the
            // others from being converted.
            detail::log().warn("legacy migration scan failed for {}: {}", rel, e.what());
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
        // The probe ran without the lock, so the outcome may still be AlreadyCurrent or Skipped if
        // the file changed since.
        Outcome outcome = convert_locked(*store, task_id, rel, broken, "");
        if (broken > 0) {
            report.broken += broken;
            detail::log().debug("transcript {}: skipped {} broken jsonl line(s) (torn tail?)", rel, broken);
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

bool migrate_local_chat_v2(std::string_view task_id, const MetaRoot& root)
{
    std::string tid = common::strip(task_id);
    // Stops here because transcript_rel would resolve an empty id to the active chat and convert a
    // transcript nobody named.
    if (tid.empty())
        return false;
    MetaStorePtr store = resolve_chat_store(root);
    if (!store->root_path())
        return false;
    std::string rel = transcript_rel(tid);
    try {
        // A cheap check without the lock; convert_locked reads the file again and decides under
        // the lock.
        if (probe_transcript(*store, rel) != Probe::Flat)
            return false;
    } catch (const std::exception& e) {
        detail::log().debug("legacy chat probe failed for {}: {}", rel, e.what());
        return false;
    }
    int broken = 0;
    // "chat " only goes into the log text, giving "legacy chat migration". An already current
    // file, an empty one and a failed write all return false.
    return convert_locked(*store, tid, rel, broken, "chat ") == Outcome::Migrated;
}

} // namespace quorv_ai_agent_vyn::control
