// The run ends of an SSH workspace: each is kept in the workspace's local
// stub first (run_end_outbox.hpp) and lands behind the live events, in the
// order kept, so nothing the tab waits for waits for the host. One the host
// does not take (the master died under it) is landed later: by a retry with
// a bounded back-off, at once when the master is back, before a paint of the
// chat and before a new message is written, and at the next start of the
// session. Until it lands, a paint of the chat merges the kept row in, so
// this process never shows less than it wrote.

#include <algorithm>
#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/store/run_end_outbox.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;
using chat_controller_detail::log;

namespace {

// The retry's first wait, its longest, and how many passes one retry makes
// (about ten minutes); a later paint, send or start begins another.
constexpr double RETRY_FIRST_S = 0.5;
constexpr double RETRY_LONGEST_S = 15.0;
constexpr int RETRY_PASSES = 48;

} // namespace

std::optional<fs::path> LiveRun::run_end_outbox() const
{
    const std::optional<fs::path>& root = session_.root();
    if (!root)
        return std::nullopt;
    MetaStorePtr meta;
    try {
        meta = session_.store();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (dynamic_cast<const RemoteMetaStore*>(meta.get()) == nullptr)
        return std::nullopt;
    return run_end_outbox_dir(*root);
}

void LiveRun::note_kept_rows(const RunEndWrites& writes)
{
    if (!writes.row)
        return;
    const std::string rid = common::member_text(*writes.row, "run_id");
    if (!rid.empty() && !writes.row_task_id.empty())
        kept_rows_[writes.row_task_id][rid] = *writes.row;
}

void LiveRun::note_kept(const RunEndWrites& writes)
{
    note_kept_rows(writes);
    // The entry's first landing may append the row: any later write of the
    // run's row looks for it first.
    if (writes.row)
        if (const std::string rid = common::member_text(*writes.row, "run_id"); !rid.empty())
            note_run_row_written(rid);
    ++kept_generation_;
    outbox_ = Outbox::Pending;
    wake_kept_run_ends();
}

void LiveRun::wake_kept_run_ends()
{
    if (outbox_ == Outbox::Empty)
        return;
    // A retry asleep in its back-off would hold a fresh entry for seconds.
    if (common::is_running(outbox_retry_))
        outbox_retry_->cancel();
    outbox_retry_ = session_.start_task(retry_kept_run_ends(), "run end retry");
}

boost::asio::awaitable<void> LiveRun::land_kept_pass()
{
    auto self = session_.keep_alive();
    const std::uint64_t generation = kept_generation_;
    // What a kept run end must follow: the run's blob rows under way (the
    // host's blob file is whole before its state names the run finalized)
    // and a snapshot save the run's end found running.
    std::vector<std::string> runs;
    for (const auto& [tid, by_run] : kept_rows_)
        for (const auto& [rid, row] : by_run)
            runs.push_back(rid);
    for (const std::string& rid : runs)
        co_await await_blob_writes(rid);
    for (std::vector<common::TaskPtr> waits = std::exchange(before_landing_, {}); common::TaskPtr& task : waits)
        if (common::is_running(task))
            co_await task->wait();
    struct Pass {
        std::vector<std::string> landed;  // run ids whose row is now stored
        std::vector<RunEndWrites> left;   // in order
        bool blocked = false;
    };
    // The store is asked on the worker: a first use may build it.
    auto land = [this] {
        Pass pass;
        const std::optional<fs::path> dir = run_end_outbox();
        if (!dir)
            return pass;
        MetaStorePtr meta = session_.store();
        std::vector<KeptRunEnd> kept = kept_run_ends(*dir);
        bool blocked = false;
        for (KeptRunEnd& entry : kept) {
            // One that does not land holds the later ones back: they were
            // meant to reach the host after it.
            if (!blocked) {
                const std::string rid = entry.writes.row ? common::member_text(*entry.writes.row, "run_id") : "";
                try {
                    blocked = !land_run_end(entry, meta);
                } catch (const std::exception& e) {
                    log().debug("run end landing: {}", e.what());
                    blocked = true;
                }
                if (blocked)
                    log().info("run end not taken by the host, kept to retry: run={}", rid);
                if (!rid.empty() && (!blocked || !entry.writes.row))
                    pass.landed.push_back(rid);
                if (!blocked)
                    continue;
            }
            pass.left.push_back(std::move(entry.writes));
        }
        pass.blocked = blocked;
        return pass;
    };
    Pass pass;
    try {
        pass = co_await common::run_on_pool(session_.pool(), std::move(land));
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("run end outbox pass: {}", e.what());
        last_pass_blocked_ = true;
        co_return;
    }
    last_pass_blocked_ = pass.blocked;
    for (const std::string& rid : pass.landed) {
        note_run_row_written(rid);
        for (auto& [tid, by_run] : kept_rows_)
            by_run.erase(rid);
        log().info("kept run end landed on the host: run={}", rid);
    }
    std::erase_if(kept_rows_, [](const auto& chat) { return chat.second.empty(); });
    for (const RunEndWrites& w : pass.left)
        note_kept_rows(w);
    // An entry kept while the pass ran is not in what it read.
    outbox_ = pass.left.empty() && generation == kept_generation_ ? Outbox::Empty : Outbox::Pending;
}

boost::asio::awaitable<bool> LiveRun::land_kept_run_ends(double limit_s)
{
    auto self = session_.keep_alive();
    if (outbox_ == Outbox::Empty)
        co_return true;
    if (!session_.root()) {
        outbox_ = Outbox::Empty;
        co_return true;
    }
    const double until = session_.clock().monotonic_seconds() + limit_s;
    // A pass that began before the newest entry was kept leaves it: passes
    // follow one another until none is left, the host refuses one, or the
    // time is up.
    while (outbox_ != Outbox::Empty) {
        const double left_s = until - session_.clock().monotonic_seconds();
        if (left_s <= 0.0)
            break;
        if (!common::is_running(outbox_pass_))
            outbox_pass_ = session_.start_task(land_kept_pass(), "run end landing");
        common::TaskPtr pass = outbox_pass_;
        bool ended = false;
        try {
            auto limit = session_.clock().sleep_for(chat_controller_detail::seconds(left_s));
            ended = co_await common::race(pass->wait(), std::move(limit)) == 0;
        } catch (const std::exception& e) {
            if (common::is_cancellation(e))
                throw;
        }
        if (!ended || last_pass_blocked_)
            break;
    }
    if (outbox_ != Outbox::Empty && !common::is_running(outbox_retry_))
        outbox_retry_ = session_.start_task(retry_kept_run_ends(), "run end retry");
    co_return outbox_ == Outbox::Empty;
}

void LiveRun::schedule_kept_run_ends()
{
    if (outbox_ == Outbox::Empty || common::is_running(outbox_retry_))
        return;
    outbox_retry_ = session_.start_task(retry_kept_run_ends(), "run end retry");
}

boost::asio::awaitable<void> LiveRun::retry_kept_run_ends()
{
    auto self = session_.keep_alive();
    double delay = 0.0;  // the first pass at once: a start finds an earlier process's entries
    for (int passes = 0; outbox_ != Outbox::Empty && passes < RETRY_PASSES; ++passes) {
        if (delay > 0.0)
            co_await session_.clock().sleep_for(chat_controller_detail::seconds(delay));
        if (!common::is_running(outbox_pass_))
            outbox_pass_ = session_.start_task(land_kept_pass(), "run end landing");
        common::TaskPtr pass = outbox_pass_;
        co_await pass->wait();
        // A pass that landed all it read goes again at once for what was
        // kept meanwhile; one the host refused waits longer each time.
        if (last_pass_blocked_)
            delay = delay == 0.0 ? RETRY_FIRST_S : std::min(delay * 2.0, RETRY_LONGEST_S);
    }
}

Rows LiveRun::merge_kept_run_rows(const Rows& items, std::string_view tid) const
{
    auto it = kept_rows_.find(std::string(tid));
    if (it == kept_rows_.end() || it->second.empty())
        return items;
    Rows incoming;
    incoming.reserve(it->second.size());
    for (const auto& [rid, row] : it->second)
        incoming.push_back(std::make_shared<const Row>(row));
    return merge_transcript_items(items, incoming);
}

} // namespace quorv_ai_agent_vyn::control
