// The chat-ID popover of the composer footer.
import { state } from '../state.js';
import { byId, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { copyText } from './external.js';
import { onEscape, onOutsideClick } from './dismiss.js';

const COPIED_MS = 1200;

function setOpen(open) {
  const btn = byId('chat-info-btn');
  const pop = byId('chat-info-popover');
  setHidden(pop, !open);
  btn?.setAttribute('aria-expanded', open ? 'true' : 'false');
}

const isOpen = () => !byId('chat-info-popover')?.classList.contains('hidden');

export function setupChatInfo() {
  const btn = byId('chat-info-btn');
  const copy = byId('chat-info-copy');
  btn?.addEventListener('click', () => {
    if (isOpen()) {
      setOpen(false);
      return;
    }
    if (!state.activeChatId) return;
    const value = byId('chat-info-value');
    if (value) value.textContent = state.activeChatId || tr('chat.no_id');
    setOpen(true);
  });
  copy?.addEventListener('click', async () => {
    if (!(await copyText(state.activeChatId || ''))) return;
    const label = copy.textContent;
    copy.textContent = tr('chat.copied');
    setTimeout(() => {
      copy.textContent = label;
    }, COPIED_MS);
  });
  onEscape(() => setOpen(false));
  onOutsideClick((target) => {
    if (!isOpen()) return;
    if (byId('chat-info-popover')?.contains(target) || btn?.contains(target)) return;
    setOpen(false);
  });
}
