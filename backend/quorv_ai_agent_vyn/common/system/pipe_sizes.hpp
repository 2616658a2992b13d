// The sizes the process runners, blocking and async, move a child's pipe
// data in.
#pragma once

#include <cstddef>

namespace quorv_ai_agent_vyn::common {

// Pipe buffers hold at most this much by default (/proc/sys/fs/pipe-max-size),
// so it bounds what a killed child can have left unread in a pipe.
inline constexpr std::size_t MAX_PIPE_BUFFER = 1 << 20;
// The most one read of a child's pipe takes (and one write to its stdin gives).
inline constexpr std::size_t PIPE_READ_CHUNK = 1 << 16;

} // namespace quorv_ai_agent_vyn::common
