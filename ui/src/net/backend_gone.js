// The desktop window's backend has ended, and nothing starts it again: the
// page says so at once and for good (the window must be restarted) instead
// of waiting for a connection that never comes, and what the user typed
// stays in the composer, since no send or sign-in can go out. The desktop
// raises "vyn-backend-gone" in a running page and marks
// `window.__PLIMO_BACKEND_GONE__` for any later load of it.
import { state } from '../state.js';
import { byId, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { onLanguageApplied } from '../footer/language.js';
import { closeEvents, renderConnState } from './transport.js';

state.backendGone = false;

export const backendGone = () => state.backendGone === true;

function renderNotice() {
  const notice = byId('backend-gone');
  if (!notice) return;
  notice.textContent = tr('conn.backend_gone');
  setHidden(notice, !backendGone());
}

function markBackendGone() {
  if (backendGone()) return;
  state.backendGone = true;
  closeEvents();
  renderNotice();
  renderConnState();
}

/// True when the backend is gone: the caller does nothing more (a send
/// leaves the composer as it is), and the notice is brought to the eye.
export function refuseWhileBackendGone() {
  if (!backendGone()) return false;
  renderNotice();
  const notice = byId('backend-gone');
  notice?.classList.remove('is-pulsing');
  void notice?.offsetWidth; // restarts the pulse
  notice?.classList.add('is-pulsing');
  return true;
}

export function setupBackendGone() {
  window.addEventListener('vyn-backend-gone', markBackendGone);
  onLanguageApplied('backend-gone', renderNotice);
  if (window.__PLIMO_BACKEND_GONE__ === true) markBackendGone();
}
