// The wait for a chat's history snapshot after each authentication: live
// messages of that chat are held back meanwhile (by the history painting,
// which provides "holdLiveEvent" and "releaseLiveEvents"), and a watchdog
// ends the wait when no history comes.
import { state } from '../state.js';
import { call } from '../lib/plugs.js';

export const SNAPSHOT_WATCHDOG_MS = 30000;

state.history = { awaiting: false, painting: false, chatId: '' };
let watchdog = null;

export function cancelWatchdog() {
  if (watchdog) clearTimeout(watchdog);
  watchdog = null;
}

export function awaitHistorySnapshot(chatId) {
  const h = state.history;
  h.awaiting = true;
  h.chatId = typeof chatId === 'string' ? chatId.trim() : '';
  cancelWatchdog();
  watchdog = setTimeout(() => {
    watchdog = null;
    if (h.painting) return;
    h.awaiting = false;
    h.chatId = '';
    call('releaseLiveEvents');
  }, SNAPSHOT_WATCHDOG_MS);
}

/// Gives up the wait; with `repair` the history painting asks for a fresh snapshot.
export function abandonHistory(repair) {
  const h = state.history;
  h.awaiting = false;
  h.painting = false;
  h.chatId = '';
  cancelWatchdog();
  call('dropLiveEvents', Boolean(repair));
}
