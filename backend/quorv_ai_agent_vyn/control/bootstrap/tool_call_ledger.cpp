/*
 * Keeps a map from (task, run) to a bounded list of calls, next to a recency list of the same
 * keys. Recording normalizes the name and copies the arguments, then under the mutex appends the
 * record, moves the run's key to the newest end and trims both bounds. A lookup normalizes its
 * name the same way, copies the run's records under the mutex and searches that copy after
 * releasing it.
 */
#include "quorv_ai_agent_vyn/control/bootstrap/tool_call_ledger.hpp"

#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/os_tool_prefix.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace {

struct CallRecord {
    std::string name;
    std::shared_ptr<const json::object> arguments;
    std::string tool_call_id;
};

using LedgerKey = std::pair<std::string, std::string>;

struct RunCalls {
    std::deque<CallRecord> records;
    // List iterators stay valid while other nodes are inserted, erased or spliced, so this is set
    // once, when the run is first recorded into.
    std::list<LedgerKey>::iterator recent; // its place in Ledger::recent
};

struct Ledger {
    std::mutex mutex;
    // Guarded by mutex: the runs' lists, and their keys from the run
    // recorded into longest ago to the newest.
    std::map<LedgerKey, RunCalls, std::less<>> calls;
    std::list<LedgerKey> recent;
};

Ledger& ledger()
{
    static Ledger instance;
    return instance;
}

} // namespace

std::string normalize_tool_name(std::string_view name)
{
    std::string_view trimmed = common::strip_view(name);
    if (trimmed.starts_with(OS_TOOL_PREFIX))
        trimmed.remove_prefix(OS_TOOL_PREFIX.size());
    return common::lower(trimmed);
}

void record_call(std::string_view task_id, std::string_view run_id, std::string_view name,
                 const json::value& arguments, std::string_view tool_call_id)
{
    // Everything that copies or allocates happens before the lock.
    CallRecord record{normalize_tool_name(name),
                      std::make_shared<const json::object>(arguments.is_object() ? arguments.get_object()
                                                                                 : json::object{}),
                      std::string(tool_call_id)};
    LedgerKey key{std::string(task_id), std::string(run_id)};
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    // The key is passed as an lvalue and copied, so it is still whole when a new run moves it into
    // the recency list.
    auto [at, fresh] = l.calls.try_emplace(key);
    if (fresh)
        at->second.recent = l.recent.insert(l.recent.end(), std::move(key));
    else
        l.recent.splice(l.recent.end(), l.recent, at->second.recent);
    std::deque<CallRecord>& list = at->second.records;
    list.push_back(std::move(record));
    while (list.size() > TOOL_CALL_LEDGER_PER_RUN)
        list.pop_front();
    // A long-lived process runs without end; only the runs recorded into
    // most recently are asked about (see TOOL_CALL_LEDGER_RUNS).
    while (l.calls.size() > TOOL_CALL_LEDGER_RUNS) {
        // The map entry goes first, because pop_front destroys the key that erase reads. The run
        // just recorded into stands at the back and stays.
        l.calls.erase(l.recent.front());
        l.recent.pop_front();
    }
}

std::shared_ptr<const json::object> full_args_for(std::string_view task_id, std::string_view run_id,
                                                  std::string_view tool_name, std::int64_t occurrence,
                                                  std::string_view tool_call_id)
{
    const std::string wanted_name = normalize_tool_name(tool_name);
    const std::string_view wanted_id = common::strip_view(tool_call_id);
    const LedgerKey key{std::string(task_id), std::string(run_id)};
    // Copying a record shares its arguments, so a returned object outlives the eviction of its
    // run.
    std::vector<CallRecord> records;
    {
        Ledger& l = ledger();
        std::lock_guard lock(l.mutex);
        auto it = l.calls.find(key);
        if (it != l.calls.end())
            records.assign(it->second.records.begin(), it->second.records.end());
    }
    // Without this test an empty wanted id would match calls recorded without one.
    if (!wanted_id.empty()) {
        for (const CallRecord& r : records)
            if (r.tool_call_id == wanted_id)
                return r.arguments;
    }
    // Checked after the id search, so an id can still match when the occurrence is negative.
    if (occurrence < 0)
        return nullptr;
    // With bash, read, bash and occurrence 1, the first bash raises seen to 1, read is skipped and
    // the third record answers.
    std::int64_t seen = 0;
    for (const CallRecord& r : records) {
        if (r.name != wanted_name)
            continue;
        if (seen == occurrence)
            return r.arguments;
        ++seen;
    }
    return nullptr;
}

} // namespace quorv_ai_agent_vyn::control
