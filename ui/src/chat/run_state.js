// Whether each chat has a run going: the one record every concern writes
// through `setTaskBusy`. The chat's drawing (run timer, send button, the
// transcript's placeholders) follows it through the "runStateChanged" plug.
import { state } from '../state.js';
import { call } from '../lib/plugs.js';

state.runs = new Map();

const key = (chatId) => (typeof chatId === 'string' ? chatId.trim() : '');

/// The run state of a chat ("" stands for the page when no chat is named).
export function runOf(chatId) {
  return state.runs.get(key(chatId)) || { busy: false, runId: '', startedAt: 0 };
}

/// Options: `runId`, `runStartedAt` (ms since the epoch, 0 = none),
/// `startedNow` (the run starts now), `clearRunId` (an idle chat forgets its run).
export function setTaskBusy(chatId, busy, { runId = '', runStartedAt = 0, startedNow = false, clearRunId = false } = {}) {
  const id = key(chatId);
  const rec = { ...runOf(id) };
  rec.busy = Boolean(busy);
  if (rec.busy) {
    if (runId) rec.runId = String(runId);
    if (typeof runStartedAt === 'number' && runStartedAt > 0) rec.startedAt = runStartedAt;
    else if (startedNow) rec.startedAt = Date.now();
  } else if (clearRunId) {
    rec.runId = '';
    rec.startedAt = 0;
  }
  state.runs.set(id, rec);
  call('runStateChanged', id, rec);
}
