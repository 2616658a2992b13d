// The panel above the composer that mirrors the backend's send queue of the
// viewed workspace: the count of every waiting message, and the list of the
// ones of the chat on screen, oldest (next to run) first, each removable.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { sendCommand } from '../net/transport.js';
import { activeChat } from './run_state.js';
import { normalizeQueueItem, queueMaxOf, queueItemLabel, itemsForChat, QUEUE_MAX_DEFAULT } from './run_logic.js';
import { composerText, setComposerText, setComposerAttachments } from './composer_io.js';
import { updateSendButton } from './run_view.js';

state.queueItems = [];
state.queueMax = QUEUE_MAX_DEFAULT;
state.queueRunId = '';
state.queueOpen = null;

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

function drawOpen(open) {
  const box = byId('chat-queue');
  box?.classList.toggle('is-open', open);
  byId('chat-queue-toggle')?.setAttribute('aria-expanded', String(open));
  setHidden(byId('chat-queue-panel'), !open);
  const chevron = box?.querySelector('.chat-queue-chevron');
  if (chevron) chevron.textContent = open ? '▾' : '▸';
}

export function renderQueuePanel() {
  const box = byId('chat-queue');
  const list = byId('chat-queue-panel');
  if (!box || !list) return;
  const count = byId('chat-queue-count');
  if (count) count.textContent = `${state.queueItems.length}/${state.queueMax || QUEUE_MAX_DEFAULT}`;
  const label = box.querySelector('.chat-queue-label');
  if (label) label.textContent = tr('chat.queue');
  const mine = itemsForChat(state.queueItems, activeChat());
  if (mine.length === 0) {
    setHidden(box, true);
    state.queueOpen = null;
    list.replaceChildren();
    return;
  }
  setHidden(box, false);
  if (state.queueOpen === null) state.queueOpen = true;
  const removeLabel = tr('chat.queue_remove');
  // Oldest first, the order in which they will run.
  list.replaceChildren(...mine.map((item) => {
    const text = queueItemLabel(item, tr);
    return el('li', { class: 'chat-queue-item', 'data-queue-id': item.id },
      el('span', { class: 'chat-queue-text', title: text, text }),
      el('button', {
        type: 'button', class: 'chat-queue-remove', title: removeLabel, 'aria-label': removeLabel, text: '✕',
        onclick: () => sendCommand({ type: 'dequeue', id: item.id }),
      }));
  }));
  drawOpen(state.queueOpen);
}

function handleQueueUpdated(msg) {
  state.queueItems = Array.isArray(msg.items) ? msg.items.map(normalizeQueueItem) : [];
  state.queueMax = queueMaxOf(msg.max, state.queueMax);
  if (typeof msg.run_id === 'string') state.queueRunId = msg.run_id;
  renderQueuePanel();
  updateSendButton();
}

function handleDequeueRestore(msg) {
  const chat = trimmed(msg.task_id);
  if (chat && chat !== activeChat()) return;
  const text = typeof msg.text === 'string' ? msg.text : '';
  if (!composerText().trim() && text) setComposerText(text);
  if (Array.isArray(msg.attachments) && msg.attachments.length) setComposerAttachments(msg.attachments);
  renderQueuePanel();
  updateSendButton();
}

export function setupQueue() {
  on('queue_updated', handleQueueUpdated);
  on('dequeue_restore', handleDequeueRestore);
  byId('chat-queue-toggle')?.addEventListener('click', () => {
    if (itemsForChat(state.queueItems, activeChat()).length === 0) return;
    state.queueOpen = !state.queueOpen;
    drawOpen(state.queueOpen);
  });
}
