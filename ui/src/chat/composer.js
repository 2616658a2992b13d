// The composer: the growing text area with its highlight mirror and the
// pills of its path references, the keys (Enter sends, Shift+Enter makes a
// line), the attachment chips with their picker, paste and drop, and the
// drafts kept per workspace and per chat.
//
// Hands the send path's side of it (composer_io.js) its attachments' setter,
// the "@" tokens' expansion, its redraw and the suggestions' close at set-up;
// the chat tabs and the workspace switch are handed saveDraft(ws, chat) and
// restoreDraft(ws, chat) (see pageWiring in boot.js).
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { readText, writeText, removeKey } from '../lib/store.js';
import { showToast } from '../shell/toasts.js';
import { onLanguageApplied } from '../footer/language.js';
import { activeChat, isTaskBusy } from './run_state.js';
import { sendMessage, requestCancel } from './send.js';
import { updateSendButton } from './run_view.js';
import { composerHasContent, connectComposer } from './composer_io.js';
import {
  MAX_ATTACHMENTS, PICKER_ACCEPT, attachmentType, attachmentProblem, newAttachmentId, presentTokens, tokenPieces,
  expandReferences,
} from './composer_logic.js';
import { setupPathRefs, scheduleSuggestions, suggestKey, closePathSuggestions, isQuietInput } from './path_refs.js';
import { newChatPending } from './chat_tabs.js';

export const MIN_HEIGHT_PX = 44;
export const MAX_HEIGHT_PX = 200;
// In a short window the field grows to this share of its height at most,
// so that a long text leaves the transcript above it in view.
export const MAX_HEIGHT_SHARE = 0.3;

const maxHeight = () => Math.min(MAX_HEIGHT_PX, Math.max(MIN_HEIGHT_PX, Math.round(window.innerHeight * MAX_HEIGHT_SHARE)));

state.composerAttachments = [];
state.composerDraftByWs = new Map();
state.composerDraftByTask = new Map();

const input = () => byId('composer-input');
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

// ------------------------------------------------------------ the field

export function resizeComposer() {
  const box = input();
  if (!box) return;
  const wrap = box.closest('.composer-input-wrap');
  box.style.height = `${MIN_HEIGHT_PX}px`;
  const content = box.scrollHeight;
  const most = maxHeight();
  if (content <= most) {
    box.style.height = `${Math.max(MIN_HEIGHT_PX, content)}px`;
    box.style.overflowY = 'hidden';
    if (wrap) wrap.style.maxHeight = '';
  } else {
    box.style.height = `${most}px`;
    box.style.overflowY = 'auto';
    if (wrap) wrap.style.maxHeight = `${most}px`;
  }
  const mirror = byId('input-mirror');
  if (mirror) {
    mirror.style.height = box.style.height;
    mirror.scrollTop = box.scrollTop;
  }
}

/// The layer under the field: its text, the short tokens highlighted, one
/// block per line. Only the lines that changed are drawn again, so that a
/// keystroke in a long draft lays out one line of the mirror, not all.
let mirrorTokens = '';

function mirrorLine(line) {
  const node = el('div', { class: 'input-mirror-line' });
  node.__text = line;
  if (!line) {
    node.appendChild(document.createTextNode('\u200b'));
    return node;
  }
  for (const piece of tokenPieces(line, state.shortPathMap)) {
    node.appendChild(piece.token ? el('span', { class: 'ref-highlight', text: piece.text }) : document.createTextNode(piece.text));
  }
  return node;
}

export function renderMirror() {
  const mirror = byId('input-mirror');
  const box = input();
  if (!mirror || !box) return;
  const text = box.value;
  if (!text) {
    mirror.replaceChildren();
    return;
  }
  const tokens = [...state.shortPathMap.keys()].join('\n');
  if (tokens !== mirrorTokens) {
    mirrorTokens = tokens;
    mirror.replaceChildren();
  }
  const lines = text.split('\n');
  const kids = mirror.children;
  for (let i = 0; i < lines.length; i += 1) {
    const old = kids[i];
    if (old && old.__text === lines[i]) continue;
    const line = mirrorLine(lines[i]);
    if (old) old.replaceWith(line);
    else mirror.appendChild(line);
  }
  while (kids.length > lines.length) mirror.lastChild.remove();
  mirror.scrollTop = box.scrollTop;
}

// The pills are drawn again only when the map changed.
let pillsDrawn = null;

export function renderRefPills() {
  const host = byId('ref-pills');
  if (!host) return;
  const map = state.shortPathMap;
  const key = JSON.stringify([...map]);
  if (key === pillsDrawn && host.isConnected) return;
  pillsDrawn = key;
  setHidden(host, map.size === 0);
  host.replaceChildren(...[...map].map(([token, ref]) => el('span', { class: 'ref-pill', title: ref, text: token })));
}

// Tokens whose word has left the text are forgotten.
function pruneTokens() {
  const map = state.shortPathMap;
  if (!map.size) return;
  const present = presentTokens(input()?.value ?? '', map.keys());
  for (const token of [...map.keys()]) if (!present.has(token)) map.delete(token);
}

/// After the text was changed by code (a send, a restored draft, dictation).
export function composerChanged() {
  pruneTokens();
  renderRefPills();
  renderMirror();
  resizeComposer();
  updateSendButton();
}

function onInput() {
  if (!isQuietInput()) scheduleSuggestions();
  pruneTokens();
  renderRefPills();
  renderMirror();
  resizeComposer();
  // The send path's own input listener refreshes the send button.
}

function onKeyDown(ev) {
  if (ev.isComposing) return;
  if (suggestKey(ev)) return;
  if (ev.key !== 'Enter' || ev.shiftKey) return;
  ev.preventDefault();
  if (isTaskBusy(activeChat()) && !composerHasContent()) {
    requestCancel();
    return;
  }
  sendMessage();
}

/// The send path's expansion: tokens and "@" words written out; the map empties.
export function expandPathTokens(text) {
  const out = expandReferences(text, state.shortPathMap);
  state.shortPathMap.clear();
  renderRefPills();
  return out;
}

// ------------------------------------------------------------ attachments

// The paperclip is drawn, not typed: none of the page's fonts carries the
// emoji, and a missing glyph shows as a box. Same figure as the attach button.
const PAPERCLIP_SVG = '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" focusable="false">'
  + '<path d="M10.8 4.6 5.6 9.8a1.3 1.3 0 0 0 1.8 1.8l5.5-5.5a2.6 2.6 0 0 0-3.7-3.7L3.7 8a3.9 3.9 0 0 0 5.5 5.5l4.3-4.3" '
  + 'fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/></svg>';

function attachmentIcon() {
  const icon = el('span', { class: 'chat-attachment-icon', 'aria-hidden': 'true' });
  icon.innerHTML = PAPERCLIP_SVG;
  return icon;
}

export function renderAttachments() {
  const host = byId('attach-pills');
  if (!host) return;
  const list = state.composerAttachments;
  setHidden(host, list.length === 0);
  host.setAttribute('aria-label', tr('chat.attachment_label'));
  host.replaceChildren(...list.map((att) => {
    const remove = el('button', {
      type: 'button', class: 'chat-attachment-remove', 'aria-label': tr('chat.remove_attachment', { name: att.name }),
      title: tr('chat.remove_attachment', { name: att.name }), text: '×',
    });
    remove.addEventListener('click', () => {
      state.composerAttachments = state.composerAttachments.filter((a) => a.id !== att.id);
      renderAttachments();
    });
    return el('span', { class: 'chat-attachment-chip', role: 'listitem' },
      attachmentIcon(),
      el('span', { class: 'chat-attachment-name', title: att.name, text: att.name }), remove);
  }));
  updateSendButton();
}

// An attachment refused here has nothing the backend could retry.
const errorToast = (key, params) => showToast(tr(key, params), false, 0);

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = typeof reader.result === 'string' ? reader.result : '';
      const comma = url.indexOf(',');
      if (comma < 0) reject(new Error('unreadable'));
      else resolve(url.slice(comma + 1));
    };
    reader.onerror = () => reject(reader.error || new Error('unreadable'));
    reader.readAsDataURL(file);
  });
}

/// Checks the files in order and reads those that pass into the list.
export async function addAttachments(files) {
  const list = state.composerAttachments;
  const all = [...(files || [])];
  if (list.length >= MAX_ATTACHMENTS) {
    errorToast('status.attachments_max', { max: MAX_ATTACHMENTS });
    return;
  }
  const names = new Set(list.map((a) => a.name.toLowerCase()));
  for (const file of all) {
    if (list.length >= MAX_ATTACHMENTS) {
      errorToast('status.attachments_max', { max: MAX_ATTACHMENTS });
      break;
    }
    const name = typeof file?.name === 'string' ? file.name : '';
    const problem = attachmentProblem(file, names);
    if (problem) {
      errorToast(problem, { name });
      continue;
    }
    // Taken before the read, so that a second copy in this batch is a duplicate.
    names.add(name.toLowerCase());
    let data;
    try {
      data = await readBase64(file);
    } catch {
      names.delete(name.toLowerCase());
      errorToast('status.attachment_failed', { name });
      continue;
    }
    if (list.length >= MAX_ATTACHMENTS) {
      errorToast('status.attachments_max', { max: MAX_ATTACHMENTS });
      break;
    }
    list.push({ id: newAttachmentId(), name, size: file.size, content_type: attachmentType(name), data_base64: data });
    renderAttachments();
  }
  renderAttachments();
}

export function setAttachments(list) {
  state.composerAttachments = (Array.isArray(list) ? list : [])
    .filter((a) => a && typeof a === 'object' && typeof a.name === 'string')
    .map((a) => ({ ...a, id: typeof a.id === 'string' && a.id ? a.id : newAttachmentId() }));
  renderAttachments();
}

const carriesFiles = (ev) => [...(ev.dataTransfer?.types || [])].includes('Files');

function wireDrop(node) {
  node.addEventListener('dragover', (ev) => {
    if (!carriesFiles(ev)) return;
    ev.preventDefault();
    ev.stopPropagation();
    ev.dataTransfer.dropEffect = 'copy';
    node.classList.add('is-dragover');
  });
  node.addEventListener('dragleave', (ev) => {
    if (ev.relatedTarget instanceof Node && node.contains(ev.relatedTarget)) return;
    node.classList.remove('is-dragover');
  });
  node.addEventListener('drop', (ev) => {
    node.classList.remove('is-dragover');
    const files = [...(ev.dataTransfer?.files || [])];
    if (!files.length) return;
    ev.preventDefault();
    ev.stopPropagation();
    addAttachments(files);
  });
}

function onPaste(ev) {
  const data = ev.clipboardData;
  if (!data) return;
  let files = [...(data.files || [])];
  if (!files.length && !data.getData('text/plain')) {
    files = [...(data.items || [])].filter((i) => i.kind === 'file').map((i) => i.getAsFile()).filter(Boolean);
  }
  if (!files.length) return;
  ev.preventDefault();
  addAttachments(files);
}

// ------------------------------------------------------------ drafts

const taskKey = (ws, chat) => `${ws}::${chat}`;
// Drafts are also kept in the tab's session storage, so that a reload shows
// each chat's unsent text and attachments again.
const DRAFT_KEY = 'vyn.composerDraft.';
// What the composer shows: the draft of `ws` and `chat` ("" while no chat
// is known), `adopt` while a new chat is on its way (its id becomes the
// chat when it arrives), or null before the first draft was shown.
let shown = null;

const copyDraft = (d) => ({ text: d.text, attachments: d.attachments.map((a) => ({ ...a })) });

function parseDraft(raw) {
  let v;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || typeof v.text !== 'string') return null;
  const attachments = (Array.isArray(v.attachments) ? v.attachments : [])
    .filter((a) => a && typeof a === 'object' && typeof a.name === 'string' && a.name && typeof a.data_base64 === 'string')
    .slice(0, MAX_ATTACHMENTS)
    .map((a) => ({
      id: newAttachmentId(), name: a.name, size: Number(a.size) || 0,
      content_type: typeof a.content_type === 'string' ? a.content_type : attachmentType(a.name), data_base64: a.data_base64,
    }));
  return { text: v.text, attachments };
}

// The tab's storage holds a few megabytes for the whole page: attachments
// larger than this together are kept in memory only, the text always.
const STORED_ATTACHMENT_CHARS = 2 * 1024 * 1024;

function storeDraft(key, draft) {
  const textOnly = () => writeText(DRAFT_KEY + key, JSON.stringify({ text: draft.text, attachments: [] }), 'session');
  const chars = draft.attachments.reduce((n, a) => n + (typeof a.data_base64 === 'string' ? a.data_base64.length : 0), 0);
  if (!draft.attachments.length || chars > STORED_ATTACHMENT_CHARS) {
    textOnly();
    return;
  }
  const full = JSON.stringify({ text: draft.text, attachments: draft.attachments.map(({ id, ...rest }) => rest) });
  if (!writeText(DRAFT_KEY + key, full, 'session')) textOnly();
}

function storedDraft(map, key) {
  const mem = map.get(key);
  if (mem) return mem;
  const raw = readText(DRAFT_KEY + key, 'session');
  const d = raw === null ? null : parseDraft(raw);
  if (d) map.set(key, d);
  return d;
}

/// Keeps the field's text and the attachments under the workspace and, with
/// a chat, under the chat too.
export function saveDraft(ws, chat) {
  const w = trimmed(ws);
  if (!w) return;
  const draft = { text: input()?.value ?? '', attachments: state.composerAttachments.map((a) => ({ ...a })) };
  state.composerDraftByWs.set(w, draft);
  storeDraft(w, draft);
  // While a new chat is on its way the text is that chat's, not the one still named active.
  const c = shown && shown.adopt && shown.ws === w ? '' : trimmed(chat);
  if (c) {
    state.composerDraftByTask.set(taskKey(w, c), copyDraft(draft));
    storeDraft(taskKey(w, c), draft);
  }
}

function showDraft(draft) {
  const box = input();
  if (box) box.value = draft ? draft.text : '';
  state.composerAttachments = draft ? draft.attachments.map((a) => ({ ...a })) : [];
  renderAttachments();
  composerChanged();
  closePathSuggestions();
}

/// Shows the chat's draft, else the workspace's, else an empty composer.
export function restoreDraft(ws, chat) {
  const w = trimmed(ws);
  const c = trimmed(chat);
  const draft = (w && c && storedDraft(state.composerDraftByTask, taskKey(w, c))) || (w && storedDraft(state.composerDraftByWs, w)) || null;
  shown = { ws: w, chat: c };
  showDraft(draft);
}

/// "+": the chat left keeps its draft, and the new chat starts empty.
export function startNewChatDraft(ws, leaving) {
  saveDraft(ws, leaving);
  shown = { ws: trimmed(ws), chat: '', adopt: true };
  showDraft(null);
}

/// A chat became the one on screen without a switch of this page (the
/// first history after a load, the new chat that "+" asked for): a new chat
/// takes what the composer holds; a composer not yet bound to a chat shows
/// that chat's own draft when it has one.
export function followDraftChat(ws, chat) {
  const w = trimmed(ws);
  const c = trimmed(chat);
  if (!w || !c) return;
  if (shown && shown.ws === w && (shown.adopt || shown.chat === c)) {
    shown = { ws: w, chat: c };
    return;
  }
  if (shown && shown.ws === w && shown.chat) return;
  shown = { ws: w, chat: c };
  const own = storedDraft(state.composerDraftByTask, taskKey(w, c));
  if (own) showDraft(own);
}

/// A draft chat that became a task keeps its draft under the new id.
export function remapDraft(ws, from, to) {
  const w = trimmed(ws);
  if (!w || !from || !to) return;
  const d = storedDraft(state.composerDraftByTask, taskKey(w, from));
  if (d) {
    state.composerDraftByTask.set(taskKey(w, to), d);
    state.composerDraftByTask.delete(taskKey(w, from));
    storeDraft(taskKey(w, to), d);
    removeKey(DRAFT_KEY + taskKey(w, from), 'session');
  }
  if (shown && shown.ws === w && shown.chat === from) shown = { ws: w, chat: to };
}

// ------------------------------------------------------------ setup

export function setupComposer() {
  const box = input();
  const form = byId('composer');
  const picker = byId('attach-input');
  if (picker) picker.setAttribute('accept', PICKER_ACCEPT);
  box?.addEventListener('keydown', onKeyDown);
  box?.addEventListener('input', onInput);
  box?.addEventListener('paste', onPaste);
  box?.addEventListener('scroll', () => {
    const mirror = byId('input-mirror');
    if (mirror) mirror.scrollTop = box.scrollTop;
  });
  if (box) wireDrop(box);
  if (form) wireDrop(form);
  // The form's submit (a submit-typed send button) sends too.
  form?.addEventListener('submit', () => sendMessage());
  byId('btn-attach')?.addEventListener('click', () => picker?.click());
  picker?.addEventListener('change', () => {
    const files = [...(picker.files || [])];
    picker.value = '';
    if (files.length) addAttachments(files);
  });
  setupPathRefs();
  connectComposer({ setAttachments, expandPathTokens, changed: composerChanged, closeSuggestions: closePathSuggestions });
  // A reload keeps what the composer holds as the draft of its chat.
  window.addEventListener('pagehide', () => {
    const ws = trimmed(state.focusedWorkspaceId);
    const chat = shown && shown.ws === ws && !shown.adopt ? shown.chat : '';
    saveDraft(ws, chat || (newChatPending() ? '' : trimmed(state.activeChatId) || trimmed(state.readyTaskId)));
  });
  onLanguageApplied('composer', renderAttachments);
  window.addEventListener('resize', resizeComposer);
  composerChanged();
}
