// What the router stand-in keeps across a restart of the cloud: its tasks
// and runs, and each task's history, as documents for the state folder.
#include <boost/json/array.hpp>

#include "stand_ins/json_fields.hpp"
#include "stand_ins/router/router.hpp"

namespace plimo::stand_ins {

namespace json = boost::json;

namespace {

json::array objects_of(const std::vector<json::object>& rows)
{
    json::array out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(row);
    return out;
}

} // namespace

void RouterStandIn::note_change(std::string_view task_id, bool tasks)
{
    if (!task_id.empty() && !changed_histories_.contains(task_id)) changed_histories_.emplace(task_id);
    tasks_changed_ = tasks_changed_ || tasks;
    if (changed_) changed_();
}

bool RouterStandIn::take_tasks_changed()
{
    return std::exchange(tasks_changed_, false);
}

std::vector<std::string> RouterStandIn::take_changed_histories()
{
    std::vector<std::string> out(changed_histories_.begin(), changed_histories_.end());
    changed_histories_.clear();
    return out;
}

json::object RouterStandIn::saved_tasks() const
{
    return json::object{{"tasks", objects_of(tasks_)}, {"runs", objects_of(runs_)}};
}

json::object RouterStandIn::saved_history(const std::string& task_id) const
{
    json::object out{{"task_id", task_id}};
    json::array events;
    if (auto log = logs_.find(task_id); log != logs_.end()) {
        events.reserve(log->second.events.size());
        for (const auto& logged : log->second.events) events.push_back(logged.value());
        out["last_seq"] = log->second.last_seq;
        out["renumbered"] = log->second.renumbered;
    } else {
        out["last_seq"] = 0;
        out["renumbered"] = false;
    }
    out["events"] = std::move(events);
    auto messages = messages_.find(task_id);
    out["messages"] = messages == messages_.end() ? json::array{} : objects_of(messages->second);
    auto calls = tool_calls_.find(task_id);
    out["tool_calls"] = calls == tool_calls_.end() ? json::array{} : objects_of(calls->second);
    auto plan = plans_.find(task_id);
    out["plan"] = plan == plans_.end() ? json::value(nullptr) : json::value(plan->second);
    return out;
}

void RouterStandIn::forget_everything()
{
    tasks_.clear();
    runs_.clear();
    run_at_.clear();
    task_runs_.clear();
    run_slot_.clear();
    messages_.clear();
    logs_.clear();
    tool_calls_.clear();
    tool_calls_by_run_.clear();
    plans_.clear();
}

std::size_t RouterStandIn::restore(const json::object& tasks, const std::vector<json::object>& histories)
{
    forget_everything();
    try {
        for (const auto& task : tasks.at("tasks").as_array()) {
            const json::object& t = task.as_object();
            const std::string id(t.at("task_id").as_string());
            tasks_.push_back(t);
            logs_[id];
        }
        // The runs first, so that the events pushed below find the runs
        // their final bubbles belong to.
        for (const auto& value : tasks.at("runs").as_array()) {
            const json::object& run = value.as_object();
            const std::string run_id(run.at("run_id").as_string());
            const std::string task_id(run.at("task_id").as_string());
            std::vector<TaskRun>& task_runs = task_runs_[task_id];
            run_at_[run_id] = runs_.size();
            run_slot_[run_id] = {task_id, task_runs.size()};
            task_runs.push_back(TaskRun{.run_id = run_id,
                                        .finished = text_of(run.if_contains("status")) != "RUN_STATUS_RUNNING"});
            runs_.push_back(run);
        }
        for (const json::object& history : histories) {
            const std::string id(history.at("task_id").as_string());
            for (const auto& event : history.at("events").as_array()) push_event(id, event);
            EventLog& log = logs_[id];
            log.last_seq = std::max(log.last_seq, history.at("last_seq").as_int64());
            log.renumbered = history.at("renumbered").as_bool();
            for (const auto& message : history.at("messages").as_array()) messages_[id].push_back(message.as_object());
            for (const auto& row : history.at("tool_calls").as_array()) record_tool_call(id, row.as_object());
            if (const json::value& plan = history.at("plan"); !plan.is_null()) plans_[id] = plan.as_object();
        }
    } catch (...) {
        forget_everything();
        throw;
    }
    std::vector<std::string> interrupted;
    for (const auto& run : runs_) {
        if (text_of(run.if_contains("status")) == "RUN_STATUS_RUNNING") interrupted.push_back(text_of(run, "run_id"));
    }
    for (const auto& run_id : interrupted) finish_run(run_id, "failed");
    // What was just read is what the folder holds; the runs ended above are
    // the one change to write back.
    changed_histories_.clear();
    tasks_changed_ = !interrupted.empty();
    return interrupted.size();
}

} // namespace plimo::stand_ins
