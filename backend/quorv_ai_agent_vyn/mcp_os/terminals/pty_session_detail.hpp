// What the two halves of the terminal manager share (pty_session.cpp and
// pty_session_linux.cpp). Internal.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <spdlog/logger.h>

#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// The count of the manager's live reader and command threads. Each thread
/// holds it, so the count outlives a manager that stopped waiting.
struct PtySessionManager::Threads {
    std::mutex mutex;
    std::condition_variable ended;
    int live = 0;
};

namespace pty_detail {

/// A stretch [begin, end) of bytes.
struct TextRun {
    std::size_t begin;
    std::size_t end;
};

/// The stretches of `text` that strip_ansi keeps, in order.
std::vector<TextRun> plain_runs(std::string_view text);

/// What every exit marker starts with.
inline constexpr std::string_view MARKER_PREFIX = "__VYN_EXIT_";

/// Under the session's lock, before `chunk` is appended to its ring: true
/// when the chunk may complete an exit marker, which a read searching the new
/// output plus an overlap could then find. Keeps the session's record of the
/// newest marker head or escape byte up to date.
bool note_marker_hint_locked(PtySession& s, std::string_view chunk);

/// The module's logger.
spdlog::logger& log();

/// The value, or null.
boost::json::value optional_int(const std::optional<int>& v);

/// Names the calling thread `prefix` + `id`, cut to the 15 characters
/// Linux keeps.
void name_this_thread(std::string_view prefix, std::string_view id = {});

} // namespace pty_detail
} // namespace quorv_ai_agent_vyn::mcp_os
