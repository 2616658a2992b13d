// Whether each chat has a run going, which run and since when: the one
// record every concern writes through `setTaskBusy`. The maps are keyed by
// chat id; an idle chat has no entry. The send button, the run timer, the
// file tree's light refresh and the transcript's placeholders follow it.
import { state } from '../state.js';
import { call } from '../lib/plugs.js';

// The tree refreshes often while the agent may be changing files.
export const TREE_REFRESH_BUSY_MS = 4000;
export const TREE_REFRESH_IDLE_MS = 15000;

state.busyByTask = new Map();
state.activeRunByTask = new Map();
state.busyStartedAt = new Map();
state.serverRunStartedAt = new Map();
state.activeRunId = '';
state.busy = false;
state.cancelInFlight = false;
// Runs whose final turn has been drawn (the bubble and history paths add too).
state.finalizedRuns = state.finalizedRuns instanceof Set ? state.finalizedRuns : new Set();
// A compact per-chat view of the maps above, for readers that want one record.
state.runs = new Map();

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

/// The chat shown in the transcript: the active task id, else the last `ready`'s.
export function activeChat() {
  return trimmed(state.activeChatId) || trimmed(state.readyTaskId);
}

export function isTaskBusy(chatId) {
  return state.busyByTask.get(trimmed(chatId)) === true;
}

export function anyTaskBusy() {
  for (const v of state.busyByTask.values()) if (v === true) return true;
  return false;
}

/// The run start the timer counts from (0 = none).
export function runStartOf(chatId) {
  const id = trimmed(chatId);
  return state.serverRunStartedAt.get(id) || state.busyStartedAt.get(id) || 0;
}

/// {busy, runId, startedAt} of a chat.
export function runOf(chatId) {
  const id = trimmed(chatId);
  return { busy: isTaskBusy(id), runId: state.activeRunByTask.get(id) || '', startedAt: runStartOf(id) };
}

function redraw(chatId) {
  call('treeRefreshEvery', state.busy ? TREE_REFRESH_BUSY_MS : TREE_REFRESH_IDLE_MS);
  if (!state.busy) call('clearPendingTurns');
  if (chatId) state.runs.set(chatId, runOf(chatId));
  call('refreshSendButton');
  call('updateRunTimer');
  call('runStateChanged', chatId, chatId ? runOf(chatId) : { busy: state.busy, runId: '', startedAt: 0 });
}

/// The only writer of the run state. Options: `runId`, `runStartedAt` (ms
/// since the epoch, 0 = none), `startedNow` (the page clock starts again),
/// `clearRunId` (an idle active chat forgets its run).
export function setTaskBusy(chatId, busy, { runId = '', runStartedAt = 0, startedNow = false, clearRunId = false } = {}) {
  const id = trimmed(chatId) || activeChat();
  const run = trimmed(runId);
  const start = typeof runStartedAt === 'number' && Number.isFinite(runStartedAt) && runStartedAt > 0 ? runStartedAt : 0;
  if (!id) {
    state.busy = Boolean(busy);
    redraw('');
    return;
  }
  const isActive = id === activeChat();
  if (busy) {
    state.busyByTask.set(id, true);
    if (start > 0) {
      state.busyStartedAt.set(id, start);
      if (run) state.serverRunStartedAt.set(id, start);
    } else if (startedNow || !state.busyStartedAt.has(id)) {
      state.busyStartedAt.set(id, Date.now());
      if (startedNow) state.serverRunStartedAt.delete(id);
    }
    if (run) state.activeRunByTask.set(id, run);
    if (isActive && run) state.activeRunId = run;
  } else {
    state.busyByTask.delete(id);
    state.busyStartedAt.delete(id);
    state.serverRunStartedAt.delete(id);
    state.activeRunByTask.delete(id);
    // Another chat going idle leaves the shown chat's run alone, unless it
    // names that very run.
    if (isActive || (run && run === state.activeRunId)) state.activeRunId = '';
  }
  state.busy = anyTaskBusy();
  redraw(id);
}

/// Every chat idle, as after a change of the focused workspace.
export function resetRunState() {
  const ids = [...state.busyByTask.keys()];
  state.busyByTask.clear();
  state.activeRunByTask.clear();
  state.busyStartedAt.clear();
  state.serverRunStartedAt.clear();
  state.activeRunId = '';
  state.busy = false;
  state.runs.clear();
  for (const id of ids) state.runs.set(id, runOf(id));
  redraw('');
}

/// A draft chat that became a router task keeps its run under the new id.
export function remapRunState(from, to) {
  const a = trimmed(from);
  const b = trimmed(to);
  if (!a || !b || a === b) return;
  for (const map of [state.busyByTask, state.activeRunByTask, state.busyStartedAt, state.serverRunStartedAt, state.runs]) {
    if (map.has(a)) {
      map.set(b, map.get(a));
      map.delete(a);
    }
  }
  state.busy = anyTaskBusy();
  redraw(b);
}
