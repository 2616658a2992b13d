// The chat transcript store: every chat of a workspace as JSON-lines files in
// that workspace's meta store (locally under ".plimo", or on the SSH host).
//
// Layout under the meta root (tid = the task id as the path functions
// prepare it; every id passes common::check_safe_id before it becomes part of
// a file name):
//   meta/chats/<tid>.jsonl                  the transcript, one row per line
//   meta/chats/<tid>.legacy-backup.jsonl    one-time backup before the row-format conversion
//   meta/chats/<tid>.{state.json,subagents.jsonl,seq.json}   side files
//   meta/live-run/<tid>.json                the bubble of the chat's streaming run
//   meta/chat-prefs.json                    the workspace's model and agent mode
//   meta/chat-transcript.jsonl              legacy single transcript (and the path without a task id)
//   meta/backups/chat-transcript.jsonl      one-time backup of the legacy transcript
//   meta/blobs/<tid>.<run>.blobs.jsonl      full thinking texts and tool payloads of one run
//
// Threads: every operation blocks and may run on any worker thread, many at
// once. Writers of one file serialise on a process-wide re-entrant lock keyed
// by the store's id, "|" and the file's relative path (file_lock_for);
// readers take no lock, because whole-file writes replace a file atomically,
// a reader that meets the half-written last row of a running append skips it
// as a broken line, and the in-place rewrite of a streaming run's row keeps a
// complete copy of the old or the new row at every moment (a reader may meet
// both, which the run merge folds into one, or a broken line it skips). A
// rewrite that a kill cuts short is finished or undone the first time a
// process resolves the chat (resolve_chat), before it reads or writes it.
// Lock order: a transcript's lock, then that transcript's backup lock, then
// the parse cache's mutex.
//
// Operations that take a MetaRoot resolve it once per call
// (resolve_chat_store): the argument, else the active meta store, else the
// active workspace root, else the sandbox's workspace root.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_files.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_list.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_tail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_upsert.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_side.hpp"
