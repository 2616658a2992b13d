// Chat store: a chat's side files (task state, live-run snapshot, subagent
// records) and the workspace's chat preferences.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;
namespace bj = boost::json;

namespace {

/// A side file's JSON value; nullopt when it is missing or unreadable (an
/// operating-system error), or when it does not parse (with a warning naming
/// `what`). Other store failures pass on.
std::optional<bj::value> read_json_side_file(MetaStore& store, const std::string& rel, std::string_view what)
{
    // The read itself tells a missing file: no existence test first, which
    // on an SSH store is a round trip of its own.
    std::string raw;
    try {
        raw = store.read_bytes(rel);
    } catch (const std::exception& e) {
        if (is_meta_not_found(e))
            return std::nullopt;
        if (!store_detail::is_os_error(e))
            throw;
        store_detail::log().debug("{}: read {} failed: {}", what, rel, e.what());
        return std::nullopt;
    }
    try {
        return common::loads(common::decode_utf8_replace(raw));
    } catch (const std::exception& e) {
        store_detail::log().warn("{}: {} is not valid JSON ({}); using the defaults", what, rel, e.what());
        return std::nullopt;
    }
}

std::string document_text(const bj::object& obj)
{
    std::string text = common::dumps(obj, {.ensure_ascii = false, .indent = 2});
    if (!common::is_valid_utf8(text))
        throw std::invalid_argument("serialise side file: text holds a lone surrogate");
    text += '\n';
    return text;
}

double float_of(const bj::value* v, std::string_view what)
{
    if (v == nullptr || !common::py_truthy(*v))
        return 0.0;
    if (v->is_double())
        return v->get_double();
    if (v->is_int64())
        return static_cast<double>(v->get_int64());
    if (v->is_uint64())
        return static_cast<double>(v->get_uint64());
    if (v->is_bool())
        return 1.0;  // only true is set
    if (const auto* s = v->if_string()) {
        std::string text = common::strip(*s);
        if (text.find('_') == std::string::npos && !text.empty()) {
            const char* begin = text.c_str();
            char* end = nullptr;
            errno = 0;
            double d = std::strtod(begin, &end);
            bool hex = text.find_first_of("xX") != std::string::npos;
            if (end == begin + text.size() && !hex)
                return d;  // a value too large for a double reads as an infinity
        }
    }
    throw ChatDataError("load live-run snapshot: " + std::string(what) + " " +
                        common::dumps(*v, {.ensure_ascii = false}) + ": not a number");
}

std::vector<bj::object> read_subagent_rows(MetaStore& store, const std::string& rel)
{
    // A torn or foreign line is skipped, and dropped by the next write.
    return chat_store_detail::object_lines(store.read_bytes(rel));
}

std::int64_t subagent_score(const bj::object& bubble)
{
    return static_cast<std::int64_t>(common::cp_len(store_detail::text_of_field(bubble, "content"))) +
           std::ssize(common::member_list_or_empty(bubble, "thinking")) +
           std::ssize(common::member_list_or_empty(bubble, "toolCalls"));
}

void set_or_append(bj::object& obj, std::string_view key, bj::value value)
{
    obj.insert_or_assign(key, std::move(value));
}

std::string normalised_mode(const bj::value* v)
{
    std::string mode = v != nullptr && common::py_truthy(*v) ? store_detail::text_of(v) : std::string("agent");
    mode = common::lower(common::strip(mode));
    if (mode != "agent" && mode != "ask" && mode != "plan")
        return "agent";
    return mode;
}

std::string normalised_mode(std::string_view mode)
{
    bj::value v(mode);
    return normalised_mode(&v);
}

ChatPrefs prefs_of(const std::optional<bj::value>& value)
{
    ChatPrefs prefs;
    if (!value)
        return prefs;
    const auto* obj = value->if_object();
    if (obj == nullptr) {
        store_detail::log().warn("chat preferences: {} holds no JSON object; using the defaults", prefs_rel());
        return prefs;
    }
    prefs.agent_mode = normalised_mode(obj->if_contains("agent_mode"));
    prefs.model_id = common::strip(store_detail::text_of_field(*obj, "model_id"));
    return prefs;
}

ChatPrefs load_prefs_from(MetaStore& store)
{
    return prefs_of(read_json_side_file(store, std::string(prefs_rel()), "chat preferences"));
}

} // namespace

// --- Task state -------------------------------------------------------------------------------

bj::object load_task_state(std::string_view task_id, const MetaRoot& root)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.task_state_rel();
    auto value = read_json_side_file(*store, rel, "task state");
    if (!value)
        return {};
    if (auto* obj = value->if_object())
        return std::move(*obj);
    store_detail::log().warn("task state: {} holds no JSON object; starting afresh", rel);
    return {};
}

namespace {

// The task state each chat last wrote, as written, so that the next save
// merges into it instead of parsing the file again. An SSH store's host
// takes the new document only while the file still holds those bytes (one
// command instead of a read and a write); a local save reads the file and
// compares. Any other writer changes the bytes, and the save parses what it
// read. An entry is used under its file's lock.
struct KnownState {
    std::string text;
    bj::object state;
};
std::mutex known_states_mutex;
std::unordered_map<std::string, KnownState> known_states;
constexpr std::size_t MAX_KNOWN_STATES = 64;

std::optional<KnownState> take_known_state(const std::string& key)
{
    std::lock_guard lock(known_states_mutex);
    auto it = known_states.find(key);
    if (it == known_states.end())
        return std::nullopt;
    KnownState known = std::move(it->second);
    known_states.erase(it);
    return known;
}

void remember_state(const std::string& key, std::string text, const bj::object& state)
{
    std::lock_guard lock(known_states_mutex);
    if (known_states.size() >= MAX_KNOWN_STATES && !known_states.contains(key))
        known_states.clear();
    known_states.insert_or_assign(key, KnownState{std::move(text), state});
}

/// The most finalized-run markers a chat's state keeps: its newest.
constexpr std::size_t FINALIZED_MARKERS_STORED = 256;

/// The finalized-run markers `given` merged into the stored ones: every
/// machine that shows the chat writes the markers it knows, so a marker
/// another one stored stays; a marker given as false is taken out. The
/// newest FINALIZED_MARKERS_STORED are kept.
bj::object merged_markers(const bj::value* stored, const bj::object& given)
{
    // The order is built apart from any object: erasing from a JSON object
    // moves its last member into the hole, which would lose "newest last".
    std::vector<std::string_view> order;
    std::unordered_set<std::string_view> seen;
    auto keep_stored = [&](std::string_view id) {
        if (!given.contains(id) && seen.insert(id).second)
            order.push_back(id);
    };
    if (stored != nullptr) {
        if (const auto* keyed = stored->if_object()) {
            for (const auto& [id, value] : *keyed)
                if (common::py_truthy(value))
                    keep_stored(id);
        } else if (const auto* listed = stored->if_array()) {
            for (const bj::value& id : *listed)
                if (id.is_string())
                    keep_stored(id.get_string());
        }
    }
    for (const auto& [id, value] : given)
        if (common::py_truthy(value))
            order.push_back(id);
    const std::size_t skip = order.size() > FINALIZED_MARKERS_STORED ? order.size() - FINALIZED_MARKERS_STORED : 0;
    bj::object out;
    out.reserve(order.size() - skip);
    for (std::size_t i = skip; i < order.size(); ++i)
        out.insert_or_assign(order[i], true);
    return out;
}

/// `fields` (in their order; a null value neither sets nor removes) over
/// `current`, stamped with "updated_at"; the finalized-run markers merge
/// (merged_markers).
bj::object merged_state(bj::object current, const bj::object& fields)
{
    for (const auto& [name, value] : fields) {
        if (value.is_null())
            continue;
        if (name == "finalized_run_ids" && value.is_object())
            current.insert_or_assign(name, merged_markers(current.if_contains(name), value.get_object()));
        else
            current.insert_or_assign(name, value);
    }
    current.insert_or_assign("updated_at", common::now_iso());
    return current;
}

/// The task state in `raw` (a file's bytes), as load_task_state reads it.
bj::object parsed_state(const std::optional<std::string>& raw, const std::string& rel)
{
    if (!raw || common::strip(*raw).empty())
        return {};
    try {
        bj::value value = common::loads(common::decode_utf8_replace(*raw));
        if (auto* obj = value.if_object())
            return std::move(*obj);
    } catch (const std::exception&) {
    }
    store_detail::log().warn("task state: {} holds no JSON object; starting afresh", rel);
    return {};
}

} // namespace

namespace chat_store_detail {

std::optional<PlannedState> plan_task_state(const MetaStorePtr& store, std::string_view task_id,
                                            const bj::object& fields)
{
    const ChatTarget chat = resolve_chat(task_id, MetaRoot(store));
    if (chat.task_id.empty())
        return std::nullopt;
    PlannedState plan;
    plan.rel = chat.task_state_rel();
    plan.key = file_lock_key(*chat.store, plan.rel);
    std::lock_guard lock(file_lock_for(plan.key));
    std::optional<KnownState> known = take_known_state(plan.key);
    const bool remote = dynamic_cast<RemoteMetaStore*>(chat.store.get()) != nullptr;
    if (!known && remote) {
        // Written only over the bytes the merge was made from: another
        // machine's save in between makes the write read again.
        std::optional<std::string> raw = store_detail::read_if_present(*chat.store, plan.rel);
        if (!raw) {
            chat.store->write_bytes(plan.rel, "", WriteMode::Append);
            raw.emplace();
        }
        bj::object stored = parsed_state(raw, plan.rel);
        known = KnownState{std::move(*raw), std::move(stored)};
    }
    plan.state = merged_state(known ? std::move(known->state) : load_task_state(chat.task_id, chat.store), fields);
    plan.text = document_text(plan.state);
    plan.write.rel = plan.rel;
    plan.write.data = plan.text;
    if (known) {
        plan.write.kind = MetaWrite::Kind::ReplaceRangeIf;
        plan.write.expected_size = static_cast<std::int64_t>(known->text.size());
        plan.write.expected = std::move(known->text);
    }
    return plan;
}

void note_task_state_written(PlannedState& plan)
{
    remember_state(plan.key, std::move(plan.text), plan.state);
}

} // namespace chat_store_detail

bj::object save_task_state(const bj::object& fields, std::string_view task_id, const MetaRoot& root)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    const std::string& tid = chat.task_id;
    if (tid.empty())
        return {};
    MetaStorePtr store = chat.store;
    std::string rel = chat.task_state_rel();
    const std::string key = file_lock_key(*store, rel);
    std::lock_guard lock(file_lock_for(key));
    auto merged = [&fields](bj::object current) { return merged_state(std::move(current), fields); };
    const bool remote = dynamic_cast<RemoteMetaStore*>(store.get()) != nullptr;
    std::optional<KnownState> known = take_known_state(key);
    if (remote) {
        // Another machine may save between this read and this write: the
        // host takes the new text only over the bytes it was merged from
        // (checked under its write lock), else the file is read again.
        for (int tries = 1;; ++tries) {
            if (!known) {
                std::optional<std::string> raw = store_detail::read_if_present(*store, rel);
                if (!raw) {
                    store->write_bytes(rel, "", WriteMode::Append);  // made empty: the write below expects it so
                    raw.emplace();
                }
                bj::object stored = parsed_state(raw, rel);
                known = KnownState{std::move(*raw), std::move(stored)};
            }
            bj::object current = merged(std::move(known->state));
            std::string text = document_text(current);
            if (store->replace_range_if(rel, 0, known->text, static_cast<std::int64_t>(known->text.size()), text)) {
                remember_state(key, std::move(text), current);
                return current;
            }
            known.reset();
            if (tries >= store_detail::STALE_RETRIES)
                throw MetaWriteError("save task state " + rel + ": the file changed " + std::to_string(tries) +
                                     " times");
        }
    }
    bool unchanged = false;
    if (known) {
        try {
            unchanged = store->read_bytes(rel) == known->text;
        } catch (const std::exception&) {
            // The load below reads again, and tells a missing file from a failure.
        }
    }
    bj::object current = merged(unchanged ? std::move(known->state) : load_task_state(tid, store));
    std::string text = document_text(current);
    store->write_bytes(rel, text, WriteMode::Replace);
    remember_state(key, std::move(text), current);
    return current;
}

void delete_task_state(std::string_view task_id, const MetaRoot& root)
{
    std::string tid = common::strip(task_id);
    if (tid.empty())
        return;
    std::string rel = task_state_rel(tid);
    resolve_chat_store(root)->remove(rel);
}

// --- Live-run snapshot --------------------------------------------------------------------------

std::string live_run_rel(std::string_view task_id)
{
    std::string tid = common::strip(task_id);
    common::check_safe_id(tid, "task id");
    return "meta/live-run/" + tid + ".json";
}

void save_live_run_snapshot(std::string_view task_id, std::string_view run_id, const bj::value& bubble,
                            double started_at_ms, const MetaRoot& root)
{
    std::string rid = common::strip(run_id);
    if (rid.empty() || !bubble.is_object())
        return;
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    if (chat.task_id.empty())
        return;
    std::string rel = live_run_rel(chat.task_id);
    MetaStorePtr store = chat.store;
    Row snapshot{{"run_id", rid},
                 {"bubble", bubble},
                 {"started_at_ms", started_at_ms == 0.0 ? 0.0 : started_at_ms},
                 {"saved_at", common::now_iso()}};
    std::string line = serialise_row(snapshot);
    std::lock_guard lock(file_lock_for(file_lock_key(*store, rel)));
    store->write_bytes(rel, line, WriteMode::Replace);
}

std::optional<LiveRunSnapshot> load_live_run_snapshot(std::string_view task_id, const MetaRoot& root)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    if (chat.task_id.empty())
        return std::nullopt;
    std::string rel = live_run_rel(chat.task_id);
    MetaStorePtr store = chat.store;
    auto value = read_json_side_file(*store, rel, "live-run snapshot");
    if (!value || !value->is_object())
        return std::nullopt;
    const bj::object& obj = value->get_object();
    LiveRunSnapshot snap;
    snap.run_id = common::strip(store_detail::text_of_field(obj, "run_id"));
    const auto* bubble = obj.if_contains("bubble");
    if (snap.run_id.empty() || bubble == nullptr || !bubble->is_object())
        return std::nullopt;
    snap.bubble = bubble->get_object();
    snap.started_at_ms = float_of(obj.if_contains("started_at_ms"), "started_at_ms");
    return snap;
}

void clear_live_run_snapshot(std::string_view task_id, const MetaRoot& root)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    if (chat.task_id.empty())
        return;
    std::string rel = live_run_rel(chat.task_id);
    // A missing file is no error to the store's remove, so nothing is
    // asked first (a round trip on an SSH host).
    chat.store->remove(rel);
}

// --- Subagent records ---------------------------------------------------------------------------

std::optional<bj::object> load_subagent_record(std::string_view run_id, std::string_view task_id,
                                               const MetaRoot& root)
{
    std::string rid = common::strip(run_id);
    if (rid.empty())
        return std::nullopt;
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.subagents_rel();
    if (!store->exists(rel))
        return std::nullopt;
    std::vector<bj::object> rows;
    try {
        rows = read_subagent_rows(*store, rel);
    } catch (const std::exception& e) {
        if (!store_detail::is_os_error(e))
            throw;
        return std::nullopt;
    }
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (store_detail::text_of_field(*it, "run_id") == rid)
            return std::move(*it);
    return std::nullopt;
}

bj::object upsert_subagent_record(const bj::object& given, std::string_view task_id, const MetaRoot& root)
{
    bj::object row = given;
    std::string rid = common::strip(store_detail::text_of_field(row, "run_id"));
    if (rid.empty())
        return row;
    set_or_append(row, "kind", "subagent");
    if (const auto* id = row.if_contains("id"); id == nullptr || !common::py_truthy(*id))
        set_or_append(row, "id", bj::value(bj::string_view(common::uuid4())));
    if (const auto* ts = row.if_contains("ts"); ts == nullptr || !common::py_truthy(*ts))
        set_or_append(row, "ts", bj::value(bj::string_view(common::now_iso())));

    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    const std::string& tid = chat.task_id;
    MetaStorePtr store = chat.store;
    std::string rel = chat.subagents_rel();
    std::lock_guard lock(file_lock_for(file_lock_key(*store, rel)));
    std::vector<bj::object> kept;
    if (store->exists(rel))
        for (auto& r : read_subagent_rows(*store, rel))
            if (store_detail::text_of_field(r, "run_id") != rid)
                kept.push_back(std::move(r));

    std::optional<bj::object> previous = load_subagent_record(rid, tid, store);
    const bj::value* prev_bubble = previous ? previous->if_contains("bubble") : nullptr;
    bj::value* new_bubble = row.if_contains("bubble");
    if (previous && !previous->empty() && prev_bubble != nullptr && prev_bubble->is_object() &&
        new_bubble != nullptr && new_bubble->is_object()) {
        const bj::object& pb = prev_bubble->get_object();
        const bj::object& nb = new_bubble->get_object();
        const auto* done = nb.if_contains("isDone");
        if (subagent_score(pb) > subagent_score(nb) && (done == nullptr || !common::py_truthy(*done))) {
            // A snapshot with less of the answer than stored: keep the stored
            // body, take everything else (status, timing, cards) from the new one.
            bj::object merged = pb;
            for (const auto& [key, value] : nb)
                if (key != "content" && key != "thinking" && key != "toolCalls" && key != "contentSegments")
                    merged.insert_or_assign(key, value);
            *new_bubble = std::move(merged);
            const auto* prompt = row.if_contains("prompt");
            const auto* prev_prompt = previous->if_contains("prompt");
            if ((prompt == nullptr || !common::py_truthy(*prompt)) && prev_prompt != nullptr &&
                common::py_truthy(*prev_prompt))
                set_or_append(row, "prompt", *prev_prompt);
        }
    }

    std::string content;
    for (const auto& r : kept)
        content += serialise_row(r);
    content += serialise_row(row);
    store->write_bytes(rel, content, WriteMode::Replace);
    return row;
}

void delete_subagents(std::string_view task_id, const MetaRoot& root)
{
    std::string tid = common::strip(task_id);
    if (tid.empty())
        return;
    std::string rel = subagents_rel(tid);
    resolve_chat_store(root)->remove(rel);
}

// --- Chat preferences ---------------------------------------------------------------------------

bj::object ChatPrefs::to_json() const
{
    return bj::object{{"model_id", model_id}, {"agent_mode", agent_mode}};
}

ChatPrefs load_prefs(const MetaRoot& root)
{
    return load_prefs_from(*resolve_chat_store(root));
}

ChatPrefs prefs_from_bytes(const std::optional<std::string>& bytes)
{
    if (!bytes)
        return {};
    try {
        return prefs_of(common::loads(common::decode_utf8_replace(*bytes)));
    } catch (const std::exception& e) {
        store_detail::log().warn("chat preferences: {} is not valid JSON ({}); using the defaults", prefs_rel(), e.what());
        return {};
    }
}

ChatPrefs save_prefs(const PrefsUpdate& update, const MetaRoot& root)
{
    MetaStorePtr store = resolve_chat_store(root);
    std::string rel(prefs_rel());
    // Held from the load to the write: a model choice and a mode choice
    // saved at once on two threads must both survive.
    std::lock_guard lock(file_lock_for(file_lock_key(*store, rel)));
    ChatPrefs prefs = load_prefs_from(*store);
    if (update.model_id)
        prefs.model_id = common::strip(*update.model_id);
    if (update.agent_mode)
        prefs.agent_mode = normalised_mode(*update.agent_mode);
    store->write_bytes(rel, document_text(prefs.to_json()), WriteMode::Replace);
    return prefs;
}

} // namespace quorv_ai_agent_vyn::control
