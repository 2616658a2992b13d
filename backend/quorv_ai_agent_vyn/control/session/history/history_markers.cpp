// Finished-run markers. Each new subscription to a chat's events re-seeds
// the terminal patch of every finished run of it; a run whose answer was
// delivered before must not be shown or stored again. The session keeps a
// marker for each of its newest finished runs (FINALIZED_MARKERS_KEPT),
// persisted in the chat's task state, and otherwise looks for the run's
// finished row in the transcript, which holds one for every finished run.
// A file written before the bound holds any number of ids; loading it
// keeps the last ones in stored order.
//
// That look is one streaming pass per chat and transcript version: the run
// ids with a finished row, collected with a byte pre-filter and kept while
// the file's stat pair stays the same, so a restart that replays many
// finished runs of a giant chat reads it once.

#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// Chats whose finished-run ids are kept at once.
constexpr std::size_t FINISHED_RUN_IDS_CHATS = 8;

constexpr std::string_view FLAT_KINDS[] = {"assistant", "thinking", "tool"};

// Lines that may hold a finished row: a bubble marked done, or a row of the
// old flat format. A line without either never does.
bool may_be_finished(std::string_view line) noexcept
{
    if (line_has_member(line, "\"isDone\"", "true"))
        return true;
    for (std::string_view kind : {"\"assistant\"", "\"thinking\"", "\"tool\""}) {
        if (line_has_member(line, "\"kind\"", kind))
            return true;
    }
    return false;
}

// The row's run, when the row says that run is finished: a flat row, or a
// bubble row whose bubble has "isDone" the boolean true (1 or "true" do not
// count).
std::string finished_run_of(const Row& row)
{
    std::string rid = common::member_text(row, "run_id");
    if (rid.empty())
        return {};
    const std::string_view kind = row_kind(row);
    for (std::string_view flat : FLAT_KINDS) {
        if (kind == flat)
            return rid;
    }
    if (kind != "bubble")
        return {};
    const json::value* bubble = row.if_contains("bubble");
    const json::value* done = bubble && bubble->is_object() ? bubble->as_object().if_contains("isDone") : nullptr;
    return done && done->is_bool() && done->as_bool() ? rid : std::string();
}

struct FinishedScan {
    std::shared_ptr<const std::set<std::string>> ids;
    std::optional<StatPair> stat;  // the pair before the pass
    bool stable = false;           // the same pair after it
};

FinishedScan scan_finished_runs(MetaStore& store, const std::string& rel)
{
    FinishedScan scan;
    scan.stat = store.stat(rel);
    auto ids = std::make_shared<std::set<std::string>>();
    if (scan.stat && scan.stat->size > 0) {
        auto reader = store.iter_lines(rel);
        MetaLine line;
        while (reader->next(line)) {
            if (!may_be_finished(line.bytes))
                continue;
            ParsedLine parsed = parse_json_line(line.bytes);
            if (!parsed.row)
                continue;
            if (std::string rid = finished_run_of(*parsed.row); !rid.empty())
                ids->insert(std::move(rid));
        }
    }
    scan.stable = store.stat(rel) == scan.stat;
    scan.ids = std::move(ids);
    return scan;
}

} // namespace

boost::asio::awaitable<void> History::load_finalized_markers(std::string tid)
{
    auto self = session_.keep_alive();
    const std::string chat = common::strip(tid);
    if (chat.empty() || markers_loaded_.contains(chat))
        co_return;
    json::object state;
    try {
        auto read = [this, &chat] { return load_task_state(chat, MetaRoot(session_.store())); };
        state = co_await common::run_on_pool(session_.pool(), std::move(read));
    } catch (...) {
        if (common::is_cancellation(std::current_exception()))
            throw;
        log().debug("finalized marker load failed: {}", chat_controller_detail::error_text(std::current_exception()));
        co_return;
    }
    take_finalized_markers(chat, state);
}

void History::take_finalized_markers(const std::string& tid, const json::object& state)
{
    const std::string chat = common::strip(tid);
    if (chat.empty() || !markers_loaded_.insert(chat))
        return;
    const json::value* markers = state.if_contains("finalized_run_ids");
    if (!markers || !common::py_truthy(*markers))
        return;
    // The persisted form is an object keyed by run id; a list of ids, as
    // older writers left it, counts the same.
    auto mark = [this, &chat](std::string rid) {
        live_.mark_finalized(std::move(rid), chat);
    };
    if (const json::object* keyed = markers->if_object()) {
        for (const auto& entry : *keyed)
            mark(std::string(entry.key()));
    } else if (const json::array* listed = markers->if_array()) {
        for (const json::value& rid : *listed)
            mark(rid.is_string() ? std::string(rid.get_string()) : common::py_str(rid));
    }
}

boost::asio::awaitable<std::shared_ptr<const std::set<std::string>>> History::finished_run_ids(std::string tid)
{
    auto self = session_.keep_alive();
    // The store, the file and its current stat pair, all off the loop; an
    // unsafe id is refused here, before any I/O.
    struct Where {
        MetaStorePtr store;
        std::string store_id;
        std::string rel;
        std::optional<StatPair> stat;
    };
    auto locate = [this, &tid] {
        Where w;
        w.rel = transcript_rel(tid);
        w.store = session_.store();
        w.store_id = w.store->id();
        w.stat = w.store->stat(w.rel);
        return w;
    };
    Where where = co_await common::run_on_pool(session_.pool(), std::move(locate));
    auto same_chat = [&where, &tid](const FinishedRunIds& e) {
        return e.store_id == where.store_id && e.task_id == tid;
    };
    auto entry = std::find_if(finished_run_ids_.begin(), finished_run_ids_.end(), same_chat);
    if (entry != finished_run_ids_.end() && where.stat && entry->stat == *where.stat) {
        finished_run_ids_.splice(finished_run_ids_.end(), finished_run_ids_, entry);
        co_return finished_run_ids_.back().ids;
    }
    if (!where.stat || where.stat->size <= 0)
        co_return std::make_shared<const std::set<std::string>>();

    auto pass = [&where] { return scan_finished_runs(*where.store, where.rel); };
    FinishedScan scan = co_await common::run_on_pool(session_.pool(), std::move(pass));
    std::erase_if(finished_run_ids_, same_chat);
    // Kept only when the file did not move during the pass, so the ids never
    // pair with a newer version of it.
    if (scan.stat && scan.stable) {
        finished_run_ids_.push_back(FinishedRunIds{where.store_id, tid, *scan.stat, scan.ids});
        while (finished_run_ids_.size() > FINISHED_RUN_IDS_CHATS)
            finished_run_ids_.pop_front();
    }
    co_return scan.ids;
}

} // namespace quorv_ai_agent_vyn::control
