#include "quorv_ai_agent_vyn/control/store/run_end_outbox.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;
namespace json = boost::json;
using chat_store_detail::log;

namespace {

constexpr std::string_view SUFFIX = ".json";
constexpr std::size_t COUNTER_DIGITS = 20;

// Keepers of one process take their numbers one at a time.
std::mutex& keep_mutex()
{
    static std::mutex m;
    return m;
}

// Which process kept an entry. Its first landing may append a row the host
// has never seen (the run's row was not stored before): only a landing that
// may have reached the host already must look for the row in the whole file,
// which on a large chat is a read of the whole transcript. That is any entry
// a landing was tried for, and any entry another process kept (it may have
// died in the middle of a landing).
const std::string& this_process()
{
    static const std::string token = common::uuid4();
    return token;
}

struct TriedEntries {
    std::mutex mutex;
    std::unordered_set<std::string> files;
};

TriedEntries& tried_entries()
{
    static TriedEntries tried;
    return tried;
}

/// Marks `file` tried; whether it was tried before.
bool mark_tried(const fs::path& file)
{
    TriedEntries& tried = tried_entries();
    std::lock_guard lock(tried.mutex);
    return !tried.files.insert(file.string()).second;
}

json::object to_json(const RunEndWrites& w)
{
    json::object o;
    o["kept_by"] = this_process();
    if (w.row_miss == TailMiss::Append)
        o["row_new"] = true;
    if (!w.blob_rows.empty()) {
        json::array rows;
        for (const Row& row : w.blob_rows)
            rows.emplace_back(row);
        o["blob_task_id"] = w.blob_task_id;
        o["blob_run_id"] = w.blob_run_id;
        o["blob_rows"] = std::move(rows);
    }
    if (w.row) {
        o["row"] = *w.row;
        o["row_task_id"] = w.row_task_id;
        o["row_max_bytes"] = w.row_max_bytes;
    }
    if (w.state_fields) {
        o["state_fields"] = *w.state_fields;
        o["state_task_id"] = w.state_task_id;
    }
    if (!w.snapshot_task_id.empty())
        o["snapshot_task_id"] = w.snapshot_task_id;
    return o;
}

RunEndWrites from_json(const json::object& o)
{
    RunEndWrites w;
    if (const json::value* rows = o.if_contains("blob_rows"); rows != nullptr && rows->is_array()) {
        for (const json::value& row : rows->get_array())
            if (row.is_object())
                w.blob_rows.push_back(row.get_object());
        w.blob_task_id = common::member_text(o, "blob_task_id");
        w.blob_run_id = common::member_text(o, "blob_run_id");
    }
    if (const json::value* row = o.if_contains("row"); row != nullptr && row->is_object()) {
        w.row = row->get_object();
        w.row_task_id = common::member_text(o, "row_task_id");
        w.row_max_bytes = common::member_int(o, "row_max_bytes");
    }
    if (const json::value* state = o.if_contains("state_fields"); state != nullptr && state->is_object()) {
        w.state_fields = state->get_object();
        w.state_task_id = common::member_text(o, "state_task_id");
    }
    w.snapshot_task_id = common::member_text(o, "snapshot_task_id");
    // The row may have reached the host before the link broke: a landing
    // looks for it in the whole file rather than appending a second copy,
    // unless this process kept the entry for a row new to the host and has
    // not tried to land it yet (land_run_end).
    const json::value* row_new = o.if_contains("row_new");
    w.row_miss = common::member_text(o, "kept_by") == this_process() && row_new != nullptr && row_new->is_bool() &&
                         row_new->get_bool()
                     ? TailMiss::Append
                     : TailMiss::SearchFile;
    return w;
}

// The counter of an entry's file name; nullopt for any other name.
std::optional<std::uint64_t> counter_of(const std::string& name)
{
    if (name.size() != COUNTER_DIGITS + SUFFIX.size() || !name.ends_with(SUFFIX))
        return std::nullopt;
    std::uint64_t n = 0;
    const char* first = name.data();
    const char* last = first + COUNTER_DIGITS;
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || ptr != last)
        return std::nullopt;
    return n;
}

std::vector<std::pair<std::uint64_t, fs::path>> entries_of(const fs::path& dir)
{
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto n = counter_of(it->path().filename().string()))
            found.emplace_back(*n, it->path());
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

fs::path run_end_outbox_dir(const fs::path& stub_root)
{
    return stub_root / ".plimo" / "run-end-outbox";
}

std::optional<RunEndWrites> run_end_left_over(const RunEndWrites& writes, const RunEndOutcome& outcome)
{
    RunEndWrites left;
    bool any = false;
    if (outcome.blob_error && !writes.blob_rows.empty()) {
        left.blob_task_id = writes.blob_task_id;
        left.blob_run_id = writes.blob_run_id;
        left.blob_rows = writes.blob_rows;
        any = true;
    }
    // The state names the run finalized: it never lands before the row.
    const bool row_left = writes.row && outcome.row_error;
    if (row_left) {
        left.row = writes.row;
        left.row_task_id = writes.row_task_id;
        left.row_max_bytes = writes.row_max_bytes;
        any = true;
    }
    if (writes.state_fields && (row_left || outcome.state_error)) {
        left.state_fields = writes.state_fields;
        left.state_task_id = writes.state_task_id;
        any = true;
    }
    // The snapshot goes after what it stood in for.
    if (any && (left.row || left.state_fields))
        left.snapshot_task_id = writes.snapshot_task_id;
    if (!any)
        return std::nullopt;
    left.row_miss = TailMiss::SearchFile;
    return left;
}

fs::path keep_run_end(const fs::path& dir, const RunEndWrites& writes)
{
    std::lock_guard lock(keep_mutex());
    std::uint64_t next = 1;
    if (auto found = entries_of(dir); !found.empty())
        next = found.back().first + 1;
    std::string name = std::to_string(next);
    name.insert(0, COUNTER_DIGITS - std::min(COUNTER_DIGITS, name.size()), '0');
    name += SUFFIX;
    const fs::path file = dir / name;
    common::atomic_write_json(file, to_json(writes));
    return file;
}

std::vector<KeptRunEnd> kept_run_ends(const fs::path& dir)
{
    std::vector<KeptRunEnd> kept;
    for (auto& [n, file] : entries_of(dir)) {
        common::JsonFile read;
        try {
            read = common::read_json_file(file);
        } catch (const std::exception& e) {
            log().warn("run end outbox {}: {}", file.string(), e.what());
            continue;
        }
        if (read.status == common::JsonFile::Status::Missing)
            continue;
        if (read.status != common::JsonFile::Status::Ok || !read.value.is_object()) {
            // Kept for a person to look at; never landed in part.
            log().warn("run end outbox entry {} is unreadable ({}); set aside", file.string(), read.error);
            std::error_code ec;
            fs::rename(file, fs::path(file).concat(".bad"), ec);
            continue;
        }
        kept.push_back(KeptRunEnd{.file = file, .writes = from_json(read.value.get_object())});
    }
    return kept;
}

bool land_run_end(KeptRunEnd& kept, const MetaStorePtr& store)
{
    if (mark_tried(kept.file))
        kept.writes.row_miss = TailMiss::SearchFile;
    const RunEndOutcome outcome = write_run_end(kept.writes, store);
    std::optional<RunEndWrites> left = run_end_left_over(kept.writes, outcome);
    if (!left) {
        std::error_code ec;
        fs::remove(kept.file, ec);
        // Its name may be given to a later entry.
        TriedEntries& tried = tried_entries();
        std::lock_guard lock(tried.mutex);
        tried.files.erase(kept.file.string());
        return true;
    }
    // A part that landed is not made again on the next try.
    kept.writes = std::move(*left);
    try {
        common::atomic_write_json(kept.file, to_json(kept.writes));
    } catch (const std::exception& e) {
        // The file keeps the whole entry, which lands as safely again.
        log().debug("run end outbox rewrite {}: {}", kept.file.string(), e.what());
    }
    return false;
}

} // namespace quorv_ai_agent_vyn::control
