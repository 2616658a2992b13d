// The sets of run ids the live run keeps of finished runs: the recent ones
// by id, bounded, and the many older ones by a digest each, also bounded.
// Safe from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace quorv_ai_agent_vyn::control {

/// How many finished runs the session holds marked, in memory and in a
/// chat's stored markers. Every finished run's final row is in its chat's
/// transcript, which stays the truth for an older run; the marks only spare
/// the transcript pass for the runs a re-subscription most likely replays.
inline constexpr std::size_t FINALIZED_MARKERS_KEPT = 256;

/// How many finished runs that left the marks the session still knows by a
/// digest. The router re-sends every finished run's final bubble on each
/// subscription, so the replays a long chat meets are far more than the
/// marks: these let them go unparsed and without a look at the transcript.
/// A run older than this many finished runs is asked of its transcript,
/// which holds its final row (the check is then slower, never wrong), so a
/// session serving one chat for months keeps under 2 MiB here, not a copy
/// of the chat's history.
inline constexpr std::size_t FINISHED_RUN_DIGESTS_KEPT = 65536;

/// Run ids held by a 64-bit digest each, at most `limit`: adding one past
/// the limit drops the one added longest ago. Another id answers "held"
/// only when it shares a digest with a held one (a chance of about 2^-48 at
/// the bound), and only for a re-sent bubble of a run that is neither live
/// nor the session's own; an id dropped early is asked of the transcript.
class RunIdDigests {
public:
    explicit RunIdDigests(std::size_t limit) noexcept : limit_(limit) {}

    [[nodiscard]] static std::uint64_t digest(std::string_view id) noexcept;
    [[nodiscard]] bool contains(std::string_view id) const { return held_.contains(digest(id)); }
    [[nodiscard]] std::size_t size() const noexcept { return held_.size(); }
    [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
    void insert(std::string_view id);
    void erase(std::string_view id) { held_.erase(digest(id)); }

private:
    std::size_t limit_;
    boost::unordered_flat_set<std::uint64_t> held_;
    // Every insertion, oldest first (an erased or re-added id keeps its old
    // entry, which drops it when it comes first: early, never late).
    std::deque<std::uint64_t> order_;
};

/// Run ids, at most `limit`: adding one past the limit drops the id added
/// (or added again) longest ago, into `spill` when one is given (erasing an
/// id erases it there too). Reads like a set of ids.
class RecentRunIds {
public:
    explicit RecentRunIds(std::size_t limit, RunIdDigests* spill = nullptr) noexcept
        : limit_(limit), spill_(spill) {}

    [[nodiscard]] bool contains(const std::string& id) const { return ids_.contains(id); }
    [[nodiscard]] std::size_t size() const noexcept { return ids_.size(); }
    [[nodiscard]] bool empty() const noexcept { return ids_.empty(); }
    [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
    [[nodiscard]] const std::set<std::string>& ids() const noexcept { return ids_; }
    [[nodiscard]] std::set<std::string>::const_iterator begin() const noexcept { return ids_.begin(); }
    [[nodiscard]] std::set<std::string>::const_iterator end() const noexcept { return ids_.end(); }
    /// The ids from the one added longest ago to the newest.
    [[nodiscard]] const std::deque<std::string>& oldest_first() const noexcept { return order_; }

    /// Holds `id` as the newest; true when it was not held before.
    bool insert(std::string id)
    {
        const bool fresh = !ids_.contains(id);
        if (!fresh)
            std::erase(order_, id);
        else
            ids_.insert(id);
        order_.push_back(std::move(id));
        while (order_.size() > limit_) {
            ids_.erase(order_.front());
            if (spill_ != nullptr)
                spill_->insert(order_.front());
            order_.pop_front();
        }
        return fresh;
    }
    /// How many ids went (0 or 1).
    std::size_t erase(const std::string& id)
    {
        if (spill_ != nullptr)
            spill_->erase(id);
        if (ids_.erase(id) == 0)
            return 0;
        std::erase(order_, id);
        return 1;
    }

private:
    std::size_t limit_;
    RunIdDigests* spill_;
    std::set<std::string> ids_;
    std::deque<std::string> order_;  // the same ids, oldest first
};

/// How many chats' finalized-run markers a session holds at once. The chat
/// marked longest ago goes past it: its stored markers stay in its file,
/// and its next save merges with them.
inline constexpr std::size_t MARKED_CHATS_KEPT = 64;

/// The finalized-run markers of each chat, the newest `per_chat` of each:
/// a chat's state is written with its own runs only, never with those of
/// another chat the same session showed.
class ChatRunMarkers {
public:
    explicit ChatRunMarkers(std::size_t per_chat, std::size_t chats = MARKED_CHATS_KEPT) noexcept
        : per_chat_(per_chat), chats_(chats) {}

    /// `chat`'s markers (none for a chat not held).
    [[nodiscard]] const std::set<std::string>& ids(std::string_view chat) const;
    [[nodiscard]] bool contains(std::string_view chat, const std::string& id) const { return ids(chat).contains(id); }
    /// How many chats hold markers.
    [[nodiscard]] std::size_t chats() const noexcept { return by_chat_.size(); }
    /// Holds `id` as `chat`'s newest; true when `chat` did not hold it.
    bool insert(const std::string& chat, std::string id);
    /// Takes `id` out of every chat; the chats that held it.
    std::vector<std::string> erase(const std::string& id);

private:
    std::size_t per_chat_;
    std::size_t chats_;
    std::map<std::string, RecentRunIds, std::less<>> by_chat_;
    std::deque<std::string> order_;  // the same chats, marked longest ago first
};

} // namespace quorv_ai_agent_vyn::control
