// The disclaimer dialog: shown at start until accepted once.
import { state } from '../state.js';
import { byId, setHidden } from '../lib/dom.js';
import { readText, writeText } from '../lib/store.js';
import { openExternal } from './external.js';
import { keepDialog } from './dialogs.js';
import { settings } from '../settings.js';

const ACK_KEY = 'vyn.disclaimer.ack';
let authRequiredHandler = null;

/// Where an `auth_required` that waited behind the dialog goes (sign-in concern).
export function setAuthRequiredHandler(fn) {
  authRequiredHandler = fn;
}

/// Keeps only the last `auth_required` that arrives while the dialog is open.
export function holdAuthRequired(msg) {
  if (!state.disclaimer.open) return false;
  state.disclaimer.pendingAuthRequired = msg;
  return true;
}

export function setupDisclaimer() {
  const modal = byId('disclaimer-modal');
  const ok = byId('disclaimer-ok');
  const link = byId('disclaimer-terms-link');
  if (link) {
    link.href = settings.termsUrl;
    link.addEventListener('click', (ev) => {
      ev.preventDefault();
      openExternal(settings.termsUrl);
    });
  }
  ok?.addEventListener('click', () => {
    writeText(ACK_KEY, '1');
    state.disclaimer.open = false;
    setHidden(modal, true);
    const pending = state.disclaimer.pendingAuthRequired;
    state.disclaimer.pendingAuthRequired = null;
    if (pending && authRequiredHandler) authRequiredHandler(pending);
  });
  // It asks for the user's agreement: Escape does not close it.
  keepDialog(modal, { initial: () => ok });
  if (readText(ACK_KEY) !== '1') {
    state.disclaimer.open = true;
    setHidden(modal, false);
    ok?.focus();
  }
}
