// What the writers of transcript rows (the live run, the send road) ask of
// the history: the size above which a transcript is painted from its tail,
// the window a row is looked for in. The history implements it.
//
// Threads: any; the value never changes.
#pragma once

#include <cstdint>

namespace quorv_ai_agent_vyn::control {

class TailLimit {
public:
    /// Transcripts over this many bytes are painted from their tail.
    [[nodiscard]] virtual std::int64_t fast_tail_bytes() const noexcept = 0;

protected:
    ~TailLimit() = default;
};

} // namespace quorv_ai_agent_vyn::control
