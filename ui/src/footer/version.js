// The latest released version in the footer chip.
import { byId } from '../lib/dom.js';
import { getWithTimeout } from '../lib/backend.js';

const VERSION_EVERY_MS = 30 * 60 * 1000;
const TIMEOUT_MS = 6000;

export async function refreshVersion() {
  let body;
  try {
    const res = await getWithTimeout('/api/version', TIMEOUT_MS);
    if (!res.ok) return;
    body = await res.json();
  } catch {
    return;
  }
  const version = body && typeof body === 'object' ? body.version : undefined;
  if (typeof version === 'string' && version) {
    const chip = byId('footer-rel-version');
    if (chip) chip.textContent = version;
  }
}

export function startVersionPoll() {
  refreshVersion();
  setInterval(refreshVersion, VERSION_EVERY_MS);
}
