// One memory budget for every document in flight in this process.
//
// A document read, previewed or edited here holds its file's bytes and,
// for the office formats, the XML memory its reader or writer parses into
// (ooxml_package.hpp's XmlMemoryBudget). Both are counted against
// DOC_MEMORY_BUDGET, shared by all calls at once, so that no number of
// calls together takes the backend's memory past a fixed amount:
// - a call reserves its file's bytes (hold_doc_memory) before it loads
//   them, and waits while the reservation does not fit beside what the
//   calls in flight hold; a reservation larger than the whole budget waits
//   until nothing else is held and then takes it all;
// - XML memory is taken from what is left without waiting: a parse that
//   does not fit is refused, and its call runs again in the office worker,
//   a process of its own (office_worker.hpp).
// The workers' own memory is theirs, not this process's: they run under
// their own limits and are not counted here.
//
// Threads: any; hold_doc_memory blocks (call it on a worker thread).
#pragma once

#include <cstddef>

namespace quorv_ai_agent_vyn::mcp_os {

/// What the documents in flight may hold in this process at once: their
/// files' bytes and the XML memory of the office readers and writers.
inline constexpr std::size_t DOC_MEMORY_BUDGET = std::size_t{160} << 20;

/// Files smaller than this are read without a reservation: as many of them
/// as the tool threads can read at once cost less than one large file.
inline constexpr std::size_t DOC_MEMORY_HOLD_FROM = std::size_t{1} << 20;

/// A reservation of the budget, given back when it ends.
class [[nodiscard]] DocMemoryHold {
public:
    DocMemoryHold() noexcept = default;
    ~DocMemoryHold();
    DocMemoryHold(DocMemoryHold&& other) noexcept;
    DocMemoryHold& operator=(DocMemoryHold&& other) noexcept;
    DocMemoryHold(const DocMemoryHold&) = delete;
    DocMemoryHold& operator=(const DocMemoryHold&) = delete;

    /// The bytes reserved.
    [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }

private:
    // A hold exists only for bytes the budget granted: hold_doc_memory is the
    // one road to one.
    friend DocMemoryHold hold_doc_memory(std::size_t bytes);
    explicit DocMemoryHold(std::size_t bytes) noexcept : bytes_(bytes) {}
    void release() noexcept;
    std::size_t bytes_ = 0;
};

/// Reserves `bytes` (at most the whole budget) for a document about to be
/// loaded, waiting until they fit; nothing for less than
/// DOC_MEMORY_HOLD_FROM.
[[nodiscard]] DocMemoryHold hold_doc_memory(std::size_t bytes);

/// What the budget holds now: reservations and counted XML memory.
[[nodiscard]] std::size_t doc_memory_held() noexcept;

namespace doc_memory_detail {
/// Takes `bytes` when they fit under `limit` beside what is held; never
/// waits. For the XML budget's allocations, whose scopes in this process
/// pass DOC_MEMORY_BUDGET (a worker's own scope passes its own limit).
[[nodiscard]] bool try_take(std::size_t bytes, std::size_t limit) noexcept;
/// Gives back what try_take took; `wake` tells waiting reservations to
/// look again (at the end of a parse, not at every block).
void give_back(std::size_t bytes, bool wake = false) noexcept;
} // namespace doc_memory_detail

} // namespace quorv_ai_agent_vyn::mcp_os
