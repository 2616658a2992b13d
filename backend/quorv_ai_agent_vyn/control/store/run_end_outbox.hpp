// The run ends an SSH host has not taken yet, kept on this machine until
// they land: one small file per run end in the workspace's local stub
// (".plimo/run-end-outbox/"), written whole with atomic_write before the
// writer lets go of it, so a reply whose host write failed (the master died
// under it) survives a restart of the backend as well.
//
// A kept run end holds the writes write_run_end makes that are safe to make
// twice: the run's final row (an upsert by run id; once a landing was tried,
// or when another process kept the entry, it is looked for in the whole file,
// so a write that reached the host before the link broke is replaced, never
// doubled, while a first landing of a row new to the host reads only the
// transcript's tail), the chat's task state (a merge of fields), the
// live-run snapshot's removal, and the run's last blob rows only when their
// own append failed. The event cursor is not kept: its own saver writes the
// newest value, and an old one replayed later would move it back.
//
// Entries land in the order they were kept (their names sort by a counter
// that starts past the highest name found), one after another.
//
// All functions block on the local file system; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

/// One kept run end: its file and the writes it stands for.
struct KeptRunEnd {
    std::filesystem::path file;
    RunEndWrites writes;
};

/// The outbox of the workspace whose local stub is `stub_root`.
[[nodiscard]] std::filesystem::path run_end_outbox_dir(const std::filesystem::path& stub_root);

/// What of `writes` must still reach the host after `outcome`: the row and
/// everything after it when the row failed, the state and the snapshot's
/// removal when the state failed, and the blob rows when their append
/// failed. Empty (nullopt) when everything that matters landed.
[[nodiscard]] std::optional<RunEndWrites> run_end_left_over(const RunEndWrites& writes, const RunEndOutcome& outcome);

/// Keeps `writes` durably in `dir` behind every entry there; its file.
/// Throws common::FileError when it cannot be written.
std::filesystem::path keep_run_end(const std::filesystem::path& dir, const RunEndWrites& writes);

/// The entries of `dir`, oldest first. A file that cannot be read or parsed
/// is set aside under a ".bad" name (kept for a person to look at, never
/// landed half) and skipped; a missing directory gives none.
[[nodiscard]] std::vector<KeptRunEnd> kept_run_ends(const std::filesystem::path& dir);

/// Lands `kept` through write_run_end and removes its file when every part
/// that matters was written; what failed otherwise, rewritten in its file so
/// a later try makes only what is left. Whether it landed whole.
bool land_run_end(KeptRunEnd& kept, const MetaStorePtr& store);

} // namespace quorv_ai_agent_vyn::control
