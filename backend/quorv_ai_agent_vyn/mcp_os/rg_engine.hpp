// The ripgrep search engine. For now: finding the `rg` program, running it,
// and the smoke test that start-up, the diagnostics and the health route use
// to prove that it really searches.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quorv_ai_agent_vyn::mcp_os {

/// The engine cannot work: no `rg` found, `rg` cannot start or takes too
/// long, or the smoke test misses its marker. The message tells which.
class RipgrepEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int RG_TIMEOUT_SECONDS = 60;
inline constexpr double RG_SMOKE_CACHE_SECONDS = 300.0;

/// The `rg` to run: PLIMO_RG_BIN, else RG_BIN, unchanged when set and not
/// empty; else "rg", "rg.exe", "bin/rg" or "bin/rg.exe" beside this
/// program's executable (a regular file, links followed); else `rg` on PATH.
/// Throws RipgrepEngineError "rg binary not found (set PLIMO_RG_BIN or
/// install ripgrep)". Looks again on every call.
[[nodiscard]] std::string rg_binary();

/// Runs `rg` with `args` (never through a shell, RIPGREP_CONFIG_PATH
/// removed from its environment) and returns its standard output, whatever
/// its exit status. Throws RipgrepEngineError when it cannot start ("failed
/// to run rg: <OS text>") or runs longer than RG_TIMEOUT_SECONDS. Blocks the
/// calling thread; any thread may call it.
[[nodiscard]] std::string run_rg(const std::vector<std::string>& args);

/// Proves that `rg` finds a marker file both by file filter and by content,
/// in a scratch directory "plimo-rg-smoke-*" under the system temporary
/// directory that is removed again in every case. Unless `force`, a pass less
/// than RG_SMOKE_CACHE_SECONDS ago (in this process) answers at once; a
/// failure is never remembered. Throws RipgrepEngineError; errors creating
/// the scratch files pass through.
void verify_ripgrep_engine(bool force = false);

} // namespace quorv_ai_agent_vyn::mcp_os
