// A chat item drawn into the transcript: a user message, a reply, a
// permission card or an error line, into the staging node while a history
// or a batch of older items is drawn, else into the transcript; and the
// single items that come after a history (history_item), each squared with
// what the page drew for it already.
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { activeChat } from './chat_tabs.js';
import { isSystemText } from './history_logic.js';
import { upgradeMarkdownWithin } from './markdown.js';
import { scrollToBottom } from './history_scroll.js';
import { buildUserMessage, renderBubble, appendStatusLine, formatTurnTime } from './turns.js';
import { buildPermissionCard } from './permission_cards.js';
import { confirmUserMessage } from './send.js';

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const transcript = () => byId('messages');

// Whether the items drawn now are of a chunk older than anything on screen.
let drawingOlder = false;

/// Where item renderers draw: the staging node while a history paints.
export const renderTarget = () => state.renderTarget || transcript();

// The chat item an element was drawn from, kept so it can be unloaded and drawn again.
export const itemOf = (node) => (node && isObject(node.__chatItem) ? node.__chatItem : null);
export const isUserNode = (n) => n?.classList?.contains('msg-user');
export const isTurnNode = (n) => n?.classList?.contains('ai-turn');

function confirmUserNode(node) {
  node.classList.remove('is-optimistic');
  node.classList.add('is-confirmed');
}

export function findUserNode(id, where) {
  if (!id) return null;
  for (const root of where) {
    if (!root) continue;
    for (const n of root.querySelectorAll('.msg-user')) {
      if (n.getAttribute('data-id') === id || n.getAttribute('data-msg-id') === id) return n;
    }
  }
  return null;
}

export const attachmentNames = (list) => (Array.isArray(list) ? list.map((a) => (isObject(a) ? String(a.name ?? '') : String(a ?? ''))) : []);
const tsMs = (ts) => {
  const ms = typeof ts === 'string' ? Date.parse(ts) : Number(ts);
  return Number.isFinite(ms) ? ms : 0;
};

function drawUser(item) {
  const text = typeof item.text === 'string' ? item.text : '';
  if (isSystemText(text)) return;
  const id = trimmed(item.id);
  const target = renderTarget();
  // A chunk of a long history is older than anything on screen: only its
  // own elements can hold the message already.
  const existing = findUserNode(id, [target, target === transcript() || drawingOlder ? null : transcript()]);
  if (existing) {
    confirmUserNode(existing);
    return;
  }
  const attachments = Array.isArray(item.attachments) ? item.attachments.filter(isObject) : [];
  let node = buildUserMessage(text, attachments, tsMs(item.ts));
  if (!(node instanceof Element)) node = el('div', { class: 'msg-user' }, el('div', { class: 'msg-user-text', text }));
  if (id) node.setAttribute('data-id', id);
  const runId = trimmed(item.run_id);
  if (runId) node.setAttribute('data-run-id', runId);
  node.__chatItem = { kind: 'user', text, attachments, id, ts: item.ts ?? '' };
  target.appendChild(node);
}

function assistantBubble(text) {
  const t = typeof text === 'string' ? text : '';
  return { type: 'ai', content: t, contentSegments: [{ afterToolCallId: null, text: t, order: 0, closed: true }], isDone: true };
}

/// Draws one history item into the render target.
export function renderChatItem(item) {
  if (!isObject(item)) return;
  const runId = trimmed(item.run_id);
  switch (item.kind) {
    case 'user':
      drawUser(item);
      break;
    case 'bubble':
      if (isObject(item.bubble)) renderBubble(runId, item.bubble, { live: false, ts: item.ts });
      break;
    case 'assistant':
      renderBubble(runId, assistantBubble(item.text), { live: false, ts: item.ts });
      break;
    case 'permission':
      if (item.pending === true) {
        const card = buildPermissionCard({
          permissionRequestId: trimmed(item.permission_request_id), toolCallId: trimmed(item.tool_call_id),
          toolName: trimmed(item.tool_name), description: typeof item.text === 'string' ? item.text : '',
        });
        if (card instanceof Element) renderTarget().appendChild(card);
      }
      break;
    case 'error': {
      const text = typeof item.text === 'string' ? item.text : '';
      // The turn drawing puts the line where it draws now: the staging node
      // while a history or a batch is drawn.
      appendStatusLine(text, true);
      break;
    }
    default:
      // A kind this page does not know is not drawn.
      break;
  }
}

/// Renders `items` into a detached node and returns the elements made.
// The turn drawing puts turns into the staging node (and leaves their texts
// for the deferred Markdown pass) only while a history paints: a batch is
// drawn the same way, synchronously, so no message can come in between.
function withStaging(fn) {
  const h = state.history;
  const was = h.painting;
  h.painting = true;
  try {
    return fn();
  } finally {
    h.painting = was;
  }
}

export function renderBatch(items, markdown = true) {
  const staging = el('div', { class: 'history-staging' });
  const previous = state.renderTarget;
  state.renderTarget = staging;
  try {
    withStaging(() => {
      for (const item of items) renderChatItem(item);
    });
  } finally {
    state.renderTarget = previous;
  }
  // Each text is rendered now, once: the elements keep it from here on.
  // The older chunks' filler may leave the texts raw (`markdown` false):
  // most of a long chat's chunks wait outside the document, many never
  // come into view, and the window renders a chunk's texts as it brings
  // the chunk into the transcript.
  if (markdown) upgradeMarkdownWithin(staging);
  const nodes = [...staging.children];
  for (const n of nodes) if (isTurnNode(n) && n.getAttribute('data-run-id')) state.turnElsByRun?.set(n.getAttribute('data-run-id'), n);
  return nodes;
}

/// Runs `fn` drawing a chunk older than anything on screen (see drawUser).
export function drawingOlderItems(fn) {
  const was = drawingOlder;
  drawingOlder = true;
  try {
    return fn();
  } finally {
    drawingOlder = was;
  }
}

// ---- history_item ----

const userTextOf = (node) => itemOf(node)?.text ?? node.querySelector('.msg-user-text')?.textContent ?? '';

function sameAttachments(node, names) {
  const item = itemOf(node);
  const have = item ? attachmentNames(item.attachments)
    : [...node.querySelectorAll('.message-attachment-chip')].map((c) => c.textContent);
  return have.length === names.length && have.every((n, i) => n === names[i]);
}

export function handleItem(msg) {
  const chat = trimmed(msg.task_id);
  if (chat && activeChat() && chat !== activeChat()) return;
  const item = msg.item;
  if (!isObject(item)) return;
  const runId = trimmed(item.run_id);
  if (item.kind === 'bubble') {
    if (isObject(item.bubble)) renderBubble(runId, item.bubble, { live: false, ts: item.ts });
  } else if (item.kind === 'assistant') {
    renderBubble(runId, assistantBubble(item.text), { live: false });
  } else if (item.kind === 'user') {
    const id = trimmed(item.id);
    // The send path stops its watchdog, drops the "unconfirmed" note and settles the send.
    let node = id ? confirmUserMessage(id) : null;
    const host = transcript();
    if (!(node instanceof Element) || !node.isConnected) node = findUserNode(id, [host]);
    if (!node) {
      const text = typeof item.text === 'string' ? item.text : '';
      const names = attachmentNames(item.attachments);
      node = [...host.querySelectorAll('.msg-user.is-optimistic')].find((n) => !n.getAttribute('data-run-id')
        && userTextOf(n) === text && sameAttachments(n, names)) ?? null;
      const msgId = node?.getAttribute('data-msg-id');
      if (msgId) confirmUserMessage(msgId);
    }
    if (node) {
      if (id) node.setAttribute('data-id', id);
      confirmUserNode(node);
      if (runId) {
        node.setAttribute('data-run-id', runId);
        state.runToMsgId?.set(runId, node.getAttribute('data-msg-id') || id);
      }
      const ms = tsMs(item.ts);
      node.__chatItem = {
        kind: 'user', text: userTextOf(node), attachments: itemOf(node)?.attachments ?? (Array.isArray(item.attachments) ? item.attachments : []),
        id: id || itemOf(node)?.id || '', ts: item.ts ?? itemOf(node)?.ts ?? '',
      };
      const stamp = node.querySelector(':scope > .msg-ts');
      const when = ms ? formatTurnTime(ms) : '';
      if (stamp && typeof when === 'string' && when) stamp.textContent = when;
    } else {
      renderChatItem(item);
    }
  } else {
    renderChatItem(item);
  }
  if (state.stickToBottom) scrollToBottom();
}
