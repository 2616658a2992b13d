// A chat's history in the transcript: the newest window painted a few items
// per frame off-screen while the live messages that arrive meanwhile wait in
// a bounded buffer, single items as they come, older pages as the reader
// scrolls up to them (or asks with "Load earlier"), old
// messages unloaded from the top of a long transcript, and each chat's
// painted view kept for the next switch back to it.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { call, isProvided, provide } from '../lib/plugs.js';
import { sendCommand, closeEvents, connectEvents } from '../net/transport.js';
import { handleServer } from '../dispatch/frame.js';
import { maybeHideSplash } from '../shell/splash.js';
import { onLanguageApplied } from '../footer/language.js';
import { runOf, setTaskBusy } from './run_state.js';
import { abandonHistory, cancelWatchdog } from './history_wait.js';
import { activeChat, resetChatTabs } from './chat_tabs.js';
import {
  LiveBuffer, MAX_REPAIRS, Signature, countOf, itemsOf, signatureHead, isSystemText, lastEntryOf, firstEntryOf,
  unloadPlan, pushOffloaded, takeOffloaded, earlierCount, splitHistory, turnsFrom,
} from './history_logic.js';
import { ViewCache } from './view_cache.js';
import { HistoryWindow, SPACER_GROW_MS, headOf } from './history_window.js';
import { upgradeMarkdownWithin } from './markdown.js';

// The work one frame (or one task of the older chunks) may take before the
// page gets to paint again.
export const FRAME_BUDGET_MS = 10;
// The newest part of a history goes in with its first frames: it is what
// the user looks at, and it is short. Its first items meet a cold page (code
// compiled on first use), so a frame's share stays near the others'.
export const FIRST_FRAME_BUDGET_MS = 12;
// The least an older chunks' slice takes, however late its frame came.
export const MIN_FRAME_BUDGET_MS = 3;
// What a frame may take from its start, its own rendering included: the
// older chunks' slice, drawn at the frame's start, takes what is left of it
// once the frame's callbacks before it and RENDER_SHARE_MS for its rendering
// are counted off (never under MIN_FRAME_BUDGET_MS, never over
// OLDER_BUDGET_MS): the older chunks come in at 30 frames a second or more,
// with room left in each for input and the collector. A frame that came late (a busy machine, the
// collector's pauses) has spent its share before the slice starts, so that
// slice is short; the next frame's is sized from its own start again. A
// late frame says nothing of the next one: a slice kept short for frames
// after it would only add frames, each with its own rendering, and on a
// busy machine the chat would take longer the busier it is.
export const FRAME_SHARE_MS = 24;
// Since the older chunks' texts are rendered only as they go into the
// transcript, a slice draws about twice the turns it did in the same time:
// a shorter one brings the chat in as fast, and on a busy machine, where a
// slice's time is two or three times its work, leaves the frame its room.
export const OLDER_BUDGET_MS = 10;
// A slice draws in steps of at most this much work (by the pace measured so
// far), the clock looked at after each: a step that the machine stretched
// (the thread put aside, a collection inside it) ends the slice there
// rather than being followed by more drawing in the same frame.
export const OLDER_STEP_MS = 4;
// Of that share, what is left for the frame's rendering after the slice
// (the slice is drawn at the frame's start).
export const RENDER_SHARE_MS = 8;
// A move of the window that took longer than this before an older chunks'
// slice in the same frame (it brought a chunk back: the layout of its few
// hundred objects, where a move with nothing to bring back takes well under
// a millisecond) leaves that frame without a slice: even the least slice
// would add its drawing, one more layout and the new chunk's paint to a
// frame already full, on a busy machine a frame over 50 ms. The next frame,
// with no move due, takes a full slice, so the slices lose little. (A frame
// that is late for other reasons still gets its least slice: on a busy
// machine every frame may come late, and the chat must still come in.)
export const MOVE_FILLS_FRAME_MS = 8;
// The walk over all of a history's items that the newest part does not need
// at once (the finished runs, the run still going) goes in tasks of this
// much work each, while the newest part paints.
export const SCAN_SLICE_MS = 4;
export const PAINT_VEIL_MS = 2500;
export const NEAR_BOTTOM_PX = 96;
// A reader who comes this near the top (in view heights, the "Load earlier"
// button included) is given the older turns without asking for them.
export const NEAR_TOP_SCREENS = 1;
export const NEAR_TOP_MIN_PX = 200;
export const UNLOAD_EVERY_MS = 2000;

Object.assign(state, {
  lastHistorySig: '',
  hasMoreHistory: false,
  hiddenCount: 0,
  offloadedOlder: [],
  loadingOlder: false,
  renderTarget: null,
  historyRenderToken: 0,
  snapshotRepairCount: 0,
  stickToBottom: true,
  programmaticScroll: false,
  chatDomCacheActive: '',
  offloadLastTs: 0,
  // The rendered window of a long history on screen (null for a short one).
  historyWindow: null,
});

const buffer = new LiveBuffer();
const cache = new ViewCache();
// The signature of the history on screen, kept as its head and items: the
// arrival of a long history compares heads, and the text (as long as the
// history's list of ids) is made only when two heads agree or it is read.
let shownSig = new Signature();
Object.defineProperty(state, 'lastHistorySig', {
  enumerable: true,
  get: () => String(shownSig),
  set: (text) => {
    shownSig = new Signature('', null, String(text ?? ''));
  },
});
let veilTimer = null;
let drawingOlder = false;
let scrollFrame = 0;

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const transcript = () => byId('messages');
const workspace = () => trimmed(state.focusedWorkspaceId);
const frame = (fn) => requestAnimationFrame(fn);
// A task of its own, soon, without the clamping of nested timers: the page
// paints between two of them whenever a frame is due.
const tasks = new MessageChannel();
const queued = [];
tasks.port1.onmessage = () => queued.shift()?.();
const nextTask = (fn) => {
  queued.push(fn);
  tasks.port2.postMessage(0);
};
const clock = () => performance.now();

/// Where item renderers draw: the staging node while a history paints.
export const renderTarget = () => state.renderTarget || transcript();

// The chat item an element was drawn from, kept so it can be unloaded and drawn again.
export const itemOf = (node) => (node && isObject(node.__chatItem) ? node.__chatItem : null);
const isUserNode = (n) => n?.classList?.contains('msg-user');
const isTurnNode = (n) => n?.classList?.contains('ai-turn');

export function showChatLoading(on) {
  setHidden(byId('chat-loading'), !on);
}

// ---- The live buffer ----

function holdLiveEvent(msg) {
  const h = state.history;
  if (!(h.awaiting || h.painting)) return false;
  if (buffer.hold(msg) === 'full') abandonHistory(true);
  return true;
}

/// Hands every held message, in order, to the dispatcher again.
export function releaseLiveEvents() {
  const h = state.history;
  h.awaiting = false;
  h.chatId = '';
  for (const msg of buffer.drain()) {
    try {
      handleServer(msg);
    } catch (err) {
      console.warn('buffered live event failed', err);
    }
  }
}

export function settleHistory() {
  const h = state.history;
  h.painting = false;
  h.awaiting = false;
  state.snapshotRepairCount = 0;
  cancelWatchdog();
  releaseLiveEvents();
}

// The second half of abandonHistory: the held messages go, a running paint
// stops, and with repair the stream reopens so that a fresh snapshot comes.
function dropLiveEvents(repair) {
  buffer.clear();
  state.historyRenderToken += 1;
  if (!repair || state.snapshotRepairCount >= MAX_REPAIRS) return;
  state.snapshotRepairCount += 1;
  closeEvents();
  connectEvents();
}

// ---- Scrolling ----

export function isNearBottom() {
  const host = transcript();
  if (!host) return true;
  return host.scrollHeight - host.scrollTop - host.clientHeight <= NEAR_BOTTOM_PX;
}

// Where the page's own last scroll put the view (read back after the
// write, whose layout the browser has just done to clamp it), and how many
// scrolls of the reader's the page has seen.
let ownScrollTop = 0;
let readerScrolls = 0;

function setScrollTop(value) {
  const host = transcript();
  if (!host) return;
  state.programmaticScroll = true;
  host.scrollTop = value;
  ownScrollTop = host.scrollTop;
  frame(() => {
    state.programmaticScroll = false;
  });
}

const toBottom = () => {
  const host = transcript();
  if (host) setScrollTop(host.scrollHeight);
};

export function scrollToBottom(force = false) {
  // Forced, the position does not matter: no layout is read for it.
  const near = !force && isNearBottom();
  if (!force && !state.stickToBottom && !near) return true;
  if (force || near) state.stickToBottom = true;
  if (scrollFrame) cancelAnimationFrame(scrollFrame);
  // A reader who scrolls after the call keeps their place, forced or not.
  const seen = readerScrolls;
  scrollFrame = frame(() => {
    scrollFrame = 0;
    if (readerScrolls !== seen || !(force || state.stickToBottom || isNearBottom())) return;
    toBottom();
    if (force || state.stickToBottom) scrollFrame = frame(() => {
      scrollFrame = 0;
      if (readerScrolls === seen) toBottom();
    });
  });
  return true;
}

/// Runs `insert` (which adds elements above the view) without moving what
/// the user sees.
function keepingView(insert) {
  const host = transcript();
  const height = host.scrollHeight;
  const top = host.scrollTop;
  insert();
  setScrollTop(top + (host.scrollHeight - height));
}

/// The Markdown pass after a batch went in above the view: texts above it
/// grow as they turn into Markdown, so the element at the top of the view
/// is put back where it was when the pass is done.
function upgradeKeepingView() {
  const host = transcript();
  if (!host || !isProvided('upgradeDeferredMarkdown')) return;
  // Batches are drawn with their Markdown: most often nothing is left, and
  // no layout is read for it.
  if (!host.querySelector('[data-raw-md]')) return;
  const hostTop = host.getBoundingClientRect().top;
  const anchor = [...host.children].find((n) => n.getBoundingClientRect().bottom > hostTop);
  const offset = anchor ? anchor.getBoundingClientRect().top - hostTop : 0;
  call('upgradeDeferredMarkdown', () => {
    if (!anchor || !anchor.isConnected) return;
    const shift = anchor.getBoundingClientRect().top - host.getBoundingClientRect().top - offset;
    if (shift) setScrollTop(host.scrollTop + shift);
  });
}

// ---- Drawing items ----

function confirmUserNode(node) {
  node.classList.remove('is-optimistic');
  node.classList.add('is-confirmed');
}

function findUserNode(id, where) {
  if (!id) return null;
  for (const root of where) {
    if (!root) continue;
    for (const n of root.querySelectorAll('.msg-user')) {
      if (n.getAttribute('data-id') === id || n.getAttribute('data-msg-id') === id) return n;
    }
  }
  return null;
}

const attachmentNames = (list) => (Array.isArray(list) ? list.map((a) => (isObject(a) ? String(a.name ?? '') : String(a ?? ''))) : []);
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
  let node = call('buildUserMessage', text, attachments, tsMs(item.ts));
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
      if (isObject(item.bubble)) call('renderBubble', runId, item.bubble, { live: false, ts: item.ts });
      break;
    case 'assistant':
      call('renderBubble', runId, assistantBubble(item.text), { live: false, ts: item.ts });
      break;
    case 'permission':
      if (item.pending === true) {
        const card = call('buildPermissionCard', {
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
      if (isProvided('appendStatusLine')) call('appendStatusLine', text, true);
      else renderTarget().appendChild(el('div', { class: 'error-line', text }));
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

function renderBatch(items, markdown = true) {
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

// ---- The "Load earlier" button ----

const loadOlderButton = () => transcript()?.querySelector(':scope > .load-older') ?? null;

export function updateLoadEarlier() {
  const host = transcript();
  if (!host) return;
  let btn = loadOlderButton();
  state.loadingOlder = false;
  if (!state.hasMoreHistory && !state.offloadedOlder.length) {
    btn?.remove();
    return;
  }
  if (!btn) {
    btn = el('button', { type: 'button', class: 'load-older' });
    btn.addEventListener('click', loadEarlier);
  }
  if (host.firstChild !== btn) host.insertBefore(btn, host.firstChild);
  const n = earlierCount(state.hiddenCount, state.offloadedOlder.length);
  btn.textContent = n > 0 ? `${tr('chat.load_earlier')} (${n})` : tr('chat.load_earlier');
  btn.disabled = false;
}

function insertAfter(anchor, nodes) {
  const host = transcript();
  const ref = anchor ? anchor.nextSibling : host.firstChild;
  for (const n of nodes) host.insertBefore(n, ref);
}

function loadEarlier() {
  if (state.loadingOlder) return;
  const host = transcript();
  if (state.offloadedOlder.length) {
    const { batch, rest } = takeOffloaded(state.offloadedOlder);
    state.offloadedOlder = rest;
    const nodes = renderBatch(batch);
    const paged = host.querySelectorAll(':scope > [data-server-page="1"]');
    keepingView(() => insertAfter(paged.length ? paged[paged.length - 1] : loadOlderButton(), nodes));
    upgradeKeepingView();
    updateLoadEarlier();
    frame(loadEarlierNearTop);
    return;
  }
  state.loadingOlder = true;
  const btn = loadOlderButton();
  if (btn) {
    btn.disabled = true;
    btn.textContent = tr('common.loading');
  }
  sendCommand({ type: 'load_older' });
}

/// Pages back by itself when the reader is near the top: called on the
/// reader's own scrolls and once a page went in (the view kept, which may
/// leave the reader near the top still). Nothing while a page is asked for
/// or still being drawn, so one page is out at a time, nor for a reader
/// stuck to the bottom (a chat shorter than its view, which only the button
/// pages back).
function loadEarlierNearTop() {
  const host = transcript();
  const btn = loadOlderButton();
  if (!host || !btn || btn.disabled || state.loadingOlder || state.stickToBottom || state.history?.painting) return;
  const win = state.historyWindow;
  if (win?.host === host && (win.pending.length || win.filling || win.partial)) return;
  if (host.scrollTop > Math.max(NEAR_TOP_MIN_PX, host.clientHeight * NEAR_TOP_SCREENS)) return;
  loadEarlier();
}

// The window that older pages join: the one of a long history, or one made
// of what the transcript shows now (its settled entries the newest chunk;
// from the first one still going on, a live turn, the running one or a
// message not yet confirmed, they stay in the transcript for good).
function pagingWindow(host) {
  if (state.historyWindow?.host === host) return state.historyWindow;
  const chat = activeChat();
  const running = (n) => isTurnNode(n) && n.getAttribute('data-run-id') === runOf(chat).runId;
  const win = new HistoryWindow(host, running, windowHooks);
  let entries = [...host.children].filter((n) => !n.classList.contains('load-older') && !n.classList.contains('chat-welcome'));
  const going = entries.findIndex((n) => n.classList.contains('is-live') || n.classList.contains('is-optimistic') || running(n));
  if (going >= 0) entries = entries.slice(0, going);
  if (entries.length) win.addOldest(entries, entries.map(itemOf).filter(Boolean));
  state.historyWindow = win;
  return win;
}

// An older page is older than everything the window holds, drawn or not:
// it joins the window's items still to draw at their oldest end, and is
// drawn as a chunk of its own by the same filler, a frame later. So pages
// that come faster than frames cost their drawing only; the layout is done
// once a frame, for what ends up near the view.
function handlePrepend(msg) {
  const chat = trimmed(msg.task_id);
  if (chat && chat !== activeChat()) return;
  state.hasMoreHistory = msg.has_more === true;
  state.hiddenCount = countOf(msg.hidden_count);
  const items = itemsOf(msg);
  const host = transcript();
  const win = pagingWindow(host);
  state.loadingOlder = false;
  if (items.length) {
    serverPages.add(items);
    win.pending.unshift(items);
    fillOlder(win, true);
  }
  frame(upgradeKeepingView);
  // The last page takes the button away as it goes in above the view (the
  // view kept across both); till then it stays "Loading…".
  if (items.length && !state.hasMoreHistory && !state.offloadedOlder.length) return;
  updateLoadEarlier();
}

// The answer to `load_older` when the workspace has no chat session: there
// is nothing older, and the button must not stay at "Loading…".
function handleOlderNone() {
  state.hasMoreHistory = false;
  state.hiddenCount = 0;
  updateLoadEarlier();
}

// ---- Unloading ----

export function checkUnload() {
  const host = transcript();
  // A windowed history keeps the document small by parking chunks instead.
  if (!host || state.historyWindow || !state.stickToBottom || host.children.length <= 40) return;
  const now = Date.now();
  if (now - state.offloadLastTs < UNLOAD_EVERY_MS && now >= state.offloadLastTs) return;
  state.offloadLastTs = now;
  const kids = [...host.children];
  const activeRun = runOf(activeChat()).runId;
  const rows = kids.map((n) => {
    const kind = isUserNode(n) ? 'user' : isTurnNode(n) ? 'turn' : 'other';
    const live = kind === 'turn' && (n.classList.contains('is-live') || (activeRun && n.getAttribute('data-run-id') === activeRun));
    return { kind, stop: kind !== 'other' && (live || !itemOf(n)) };
  });
  const plan = unloadPlan(rows);
  if (!plan.length) return;
  const unloaded = [];
  for (const i of plan) {
    const node = kids[i];
    unloaded.push(itemOf(node));
    node.remove();
    if (isTurnNode(node)) state.turnElsByRun?.delete(node.getAttribute('data-run-id') || '');
  }
  state.offloadedOlder = pushOffloaded(state.offloadedOlder, unloaded);
  updateLoadEarlier();
  scrollToBottom();
}

// ---- The per-chat view cache ----

/// Parks the transcript's elements under the workspace and chat, with what
/// it takes to show them again as they were.
export function saveChatView(workspaceId = workspace(), chatId = state.chatDomCacheActive) {
  const host = transcript();
  const chat = trimmed(chatId);
  if (!host || !chat) return;
  if (state.chatDomCacheActive === chat) state.chatDomCacheActive = '';
  if (!host.children.length) return;
  const scrollTop = host.scrollTop;
  const frag = document.createDocumentFragment();
  frag.append(...host.childNodes);
  cache.put(trimmed(workspaceId), chat, {
    frag, sig: shownSig, scrollTop, hasMore: state.hasMoreHistory, hiddenCount: state.hiddenCount,
    offloaded: [...state.offloadedOlder], expand: call('expandState') ?? null, at: Date.now(), win: state.historyWindow,
  });
  state.historyWindow = null;
}

/// Shows a chat's cached view at once; false when there is none (the old
/// view stays, with the loading line, until the chat's history is painted).
export function showChatView(chatId) {
  const host = transcript();
  const chat = trimmed(chatId);
  const entry = host && chat ? cache.take(workspace(), chat) : undefined;
  if (!entry) {
    showChatLoading(true);
    return false;
  }
  shownSig = entry.sig;
  state.hasMoreHistory = entry.hasMore;
  state.hiddenCount = entry.hiddenCount;
  state.offloadedOlder = entry.offloaded;
  call('stopTypewriters');
  call('clearPermissionTimers');
  if (state.chatDomCacheActive && state.chatDomCacheActive !== chat) saveChatView(workspace(), state.chatDomCacheActive);
  host.replaceChildren(entry.frag);
  call('relabelTurns', host);
  state.chatDomCacheActive = chat;
  state.historyWindow = entry.win ?? null;
  call('setExpandState', entry.expand);
  rebuildTurnIndex(host);
  updateLoadEarlier();
  host.querySelector(':scope > .chat-welcome')?.remove();
  showChatLoading(false);
  frame(() => {
    setScrollTop(entry.scrollTop);
    const win = state.historyWindow;
    if (win && win === entry.win) {
      win.update();
      if (win.pending.length) nextTask(() => fillOlder(win));
    }
  });
  return true;
}

/// The heads (kind, ids, a question's text) of the transcript's elements in
/// order (or from the newest back), the parked ones of a window included.
/// Walked lazily: a long chat answers questions about its first or last
/// entries without visiting the rest, and no parked element is made again.
function* headsOf(list) {
  for (const n of list) yield headOf(n);
}
const transcriptHeads = (host) => (state.historyWindow ? state.historyWindow.heads() : headsOf([...host.children]));
const transcriptHeadsFromEnd = (host) => (state.historyWindow ? state.historyWindow.headsFromEnd() : headsOf([...host.children].reverse()));

export function transcriptHasUserText() {
  const host = transcript();
  if (!host || state.chatDomCacheActive !== activeChat()) return false;
  for (const h of transcriptHeads(host)) {
    if (h.user && typeof h.text === 'string' && h.text.trim()) return true;
  }
  return false;
}

function remapHistoryChat(from, to) {
  cache.rename(workspace(), from, to);
  if (state.chatDomCacheActive === from) state.chatDomCacheActive = to;
  if (state.history.chatId === from) state.history.chatId = to;
  shownSig = shownSig.renamed(from, to);
}

/// Leaving a workspace: no paging state, no signature, no shown chat.
export function resetHistoryView() {
  state.historyRenderToken += 1;
  state.renderTarget = null;
  shownSig = new Signature();
  state.hasMoreHistory = false;
  state.hiddenCount = 0;
  state.offloadedOlder = [];
  state.loadingOlder = false;
  state.chatDomCacheActive = '';
  state.historyWindow = null;
  showChatLoading(false);
}

// ---- The turn drawing's state around a paint ----

// A full paint starts from nothing: no turns indexed, nothing open, no
// streams, no finished runs, no pending render, permission timer or typing.
function resetTurnState() {
  state.turnElsByRun?.clear();
  call('setExpandState');
  call('dropLiveStreams');
  state.finalizedRuns?.clear();
  call('dropCoalescedRender');
  call('clearPermissionTimers');
  call('stopTypewriters');
}

function rebuildTurnIndex(host) {
  state.turnElsByRun?.clear();
  const turns = [...host.querySelectorAll('.ai-turn[data-run-id]')];
  if (state.historyWindow) for (const n of state.historyWindow.parkedElements()) if (isTurnNode(n) && n.getAttribute('data-run-id')) turns.push(n);
  for (const turn of turns) state.turnElsByRun?.set(turn.getAttribute('data-run-id'), turn);
}

const turnScore = (turn) => turn.querySelectorAll('.msg-ai').length * 1000
  + turn.querySelectorAll('.message-activity-section').length * 10 + (turn.textContent || '').length
  - (turn.classList.contains('is-pending-thinking') ? 100000 : 0);

// A live bubble drawn while the history was staged can leave a second turn
// of the same run: the fuller one stays.
function mergeDuplicateTurns(host) {
  const byRun = new Map();
  for (const turn of host.querySelectorAll(':scope > .ai-turn[data-run-id]')) {
    const id = turn.getAttribute('data-run-id');
    if (!byRun.has(id)) byRun.set(id, []);
    byRun.get(id).push(turn);
  }
  for (const [id, turns] of byRun) {
    if (turns.length > 1) {
      const kept = turns.reduce((a, b) => (turnScore(b) > turnScore(a) ? b : a));
      for (const t of turns) if (t !== kept) t.remove();
      state.turnElsByRun?.set(id, kept);
    } else {
      state.turnElsByRun?.set(id, turns[0]);
    }
  }
}

function clearPendingSlot() {
  state.pendingSendText = '';
  state.pendingSendAttachments = [];
  state.pendingSendMsgId = '';
  state.pendingSendTaskId = '';
}

// The message the user sent just before the paint belongs in the painted chat:
// it is found there, or drawn again as still unconfirmed.
function adoptPendingSend(chat) {
  const msgId = trimmed(state.pendingSendMsgId);
  if (!msgId || trimmed(state.pendingSendTaskId) !== chat) return;
  const host = transcript();
  const rec = state.pendingSendByMsgId?.get(msgId);
  const node = findUserNode(msgId, [host]);
  if (node) {
    if (rec) rec.el = node;
    return;
  }
  const names = attachmentNames(rec?.atts ?? state.pendingSendAttachments);
  let again = call('buildUserMessage', rec?.text ?? state.pendingSendText, names, Date.now());
  if (!(again instanceof Element)) again = el('div', { class: 'msg-user' }, el('div', { class: 'msg-user-text', text: state.pendingSendText }));
  again.classList.add('msg-user', 'is-optimistic');
  again.setAttribute('data-msg-id', msgId);
  host.appendChild(again);
  if (rec) rec.el = again;
  if (state.stickToBottom || runOf(chat).busy) scrollToBottom(true);
}

// ---- The history message ----

// Whether the transcript already shows the chat as the history names it.
function alreadyShown(chat, items) {
  const host = transcript();
  if (!chat || chat !== activeChat() || state.chatDomCacheActive !== chat || !host.children.length) return false;
  const last = lastEntryOf(items);
  const first = firstEntryOf(items);
  if (!last || !first) return false;
  let shownLast = null;
  for (const h of transcriptHeadsFromEnd(host)) {
    if (h.user) shownLast = { kind: 'user', ids: [h.id, h.msgId] };
    else if (h.turn) shownLast = { kind: 'turn', ids: [h.runId] };
    if (shownLast) break;
  }
  if (!shownLast || shownLast.kind !== last.kind || !last.id || !shownLast.ids.includes(last.id)) return false;
  const matches = first.kind === 'turn'
    ? (h) => h.turn && h.runId === first.id
    : (h) => h.user && ((first.id && h.id === first.id) || (first.runId && h.runId === first.runId));
  if (first.kind === 'turn' && !first.id) return false;
  for (const h of transcriptHeads(host)) if (matches(h)) return true;
  return false;
}

function handleHistory(msg) {
  const h = state.history;
  const ws = trimmed(msg.workspace_id);
  if (ws && workspace() && ws !== workspace()) {
    if (h.awaiting && !h.painting) settleHistory();
    return;
  }
  const chat = trimmed(msg.task_id);
  // A history paints the chat shown, the one a switch waits for, or (with no
  // switch waiting) the one the backend named last. While a switch waits, the
  // backend's answer to an earlier one (its ready, then its history) was sent
  // before it took this switch: it must not take the view, or the chat a
  // reload comes back to, back to a chat the user has left.
  const waiting = state.pendingChatSwitch;
  const named = waiting ? '' : trimmed(state.readyTaskId);
  if (chat && chat !== trimmed(state.activeChatId) && chat !== waiting && chat !== named) {
    if (h.awaiting && !h.painting && (waiting || trimmed(state.readyTaskId))) settleHistory();
    return;
  }
  let reopenSubagent = false;
  if (call('isSubagentViewOpen') === true) {
    if (!chat || chat === activeChat()) reopenSubagent = true;
    else call('closeSubagentView', { quiet: true });
  }
  if (chat) {
    call('historyChat', chat);
    if (state.pendingSendTaskId && state.pendingSendTaskId !== chat) clearPendingSlot();
  }
  state.stickToBottom = true;
  const items = itemsOf(msg);
  const head = signatureHead(msg);
  const sig = new Signature(head, items);
  const shown = chat || activeChat();
  if (shownSig.matches(head, items) && state.chatDomCacheActive === shown) {
    state.pendingChatSwitch = '';
    // The same history still painting: its paint ends the wait itself, and
    // the messages held meanwhile replay after it.
    if (h.painting) return;
    settleHistory();
    showChatLoading(false);
    return;
  }
  // While a paint runs the transcript holds only what came meanwhile.
  if (!h.painting && alreadyShown(chat, items)) {
    shownSig = sig;
    state.hasMoreHistory = msg.has_more === true;
    state.hiddenCount = countOf(msg.hidden_count);
    state.pendingChatSwitch = '';
    settleHistory();
    showChatLoading(false);
    updateLoadEarlier();
    return;
  }
  const host = transcript();
  if (!host) return;
  if (state.chatDomCacheActive) saveChatView(workspace(), state.chatDomCacheActive);
  state.chatDomCacheActive = shown;
  host.replaceChildren();
  state.historyWindow = null;
  resetTurnState();
  state.offloadedOlder = [];
  state.hasMoreHistory = msg.has_more === true;
  state.hiddenCount = countOf(msg.hidden_count);
  shownSig = sig;
  paint(items, shown);
  updateLoadEarlier();
  scrollToBottom(true);
  // The chat's sub-agent views, found in all of its items, come in a task
  // of their own (the paint's frames go on meanwhile), unless a newer
  // history took over.
  const token = state.historyRenderToken;
  nextTask(() => {
    if (token !== state.historyRenderToken) return;
    call('restoreSubagentViews', shown, items);
    if (reopenSubagent) call('reopenSubagentView');
  });
}

function veil(on) {
  const host = transcript();
  if (veilTimer) clearTimeout(veilTimer);
  veilTimer = null;
  host?.classList.toggle('is-painting', on);
  // The transcript is never kept invisible for long, whatever the paint does.
  if (on) veilTimer = setTimeout(() => veil(false), PAINT_VEIL_MS);
}

/// One walk over a history's items, in slices of bounded work: the runs it
/// shows finished (they join the finished set, the active run aside) and,
/// in order, the runs of its bubbles still going. It stops when the paint
/// of `token` is overtaken; `finish()` walks the rest at once.
function itemWalk(all, activeRun, token) {
  const finished = new Set();
  const open = [];
  let next = 0;
  const walk = {
    finished, open, done: false,
    step(budget) {
      if (token !== state.historyRenderToken) return true;
      const t0 = clock();
      while (next < all.length) {
        const end = Math.min(all.length, next + 512);
        for (; next < end; next++) {
          const item = all[next];
          if (item.kind !== 'bubble' || !isObject(item.bubble)) continue;
          const runId = trimmed(item.run_id);
          if (!runId) continue;
          if (item.bubble.isDone !== true) open.push(runId);
          else if (!finished.has(runId)) {
            finished.add(runId);
            if (runId !== activeRun) state.finalizedRuns?.add(runId);
          }
        }
        if (clock() - t0 >= budget) return false;
      }
      walk.done = true;
      return true;
    },
    finish() {
      walk.step(Infinity);
    },
  };
  // One slice right after the arrival, then one a frame beside the newest
  // part's own: tasks back to back would hold up the frame they fall in.
  const slice = () => {
    if (!walk.done && !walk.step(SCAN_SLICE_MS)) frame(() => nextTask(slice));
  };
  nextTask(slice);
  return walk;
}

/// Paints a history: its newest part in frames of bounded work into a
/// detached node, moved in and shown as soon as it is complete; a long
/// history's older items then follow in chunks, each drawn once and parked
/// outside the document while it is away from the view. What the newest
/// part does not need (the walk over all items) runs in tasks beside its
/// frames, and is complete before the held messages replay.
function paint(all, chat) {
  const token = ++state.historyRenderToken;
  const { start, chunks } = splitHistory(all);
  const items = start ? all.slice(start) : all;
  const staging = el('div', { class: 'history-staging' });
  state.renderTarget = staging;
  const h = state.history;
  h.painting = true;
  h.awaiting = false;
  h.chatId = chat;
  cancelWatchdog();
  showChatLoading(true);
  veil(true);
  const activeRun = runOf(chat).runId;
  const walk = itemWalk(all, activeRun, token);
  const finishedSet = walk.finished;
  let next = 0;

  const stale = () => {
    // Whoever raised the token owns the state now (a newer paint, or the
    // abandoned wait): this paint only lets go of its staging node.
    if (state.renderTarget === staging) state.renderTarget = null;
    if (!h.painting) {
      showChatLoading(false);
      veil(false);
    }
  };

  const fail = (err) => {
    console.warn('history render failed', err);
    if (state.renderTarget === staging) state.renderTarget = null;
    abandonHistory(true);
    showChatLoading(false);
    veil(false);
  };

  const done = () => {
    walk.finish();
    state.renderTarget = null;
    state.chatDomCacheActive = activeChat() || chat;
    const host = transcript();
    const newest = [...staging.children];
    // What reached the transcript while the history painted (a message the
    // user sent meanwhile, with its pending turn) is newer than all of the
    // history: the history goes in before it, after the "Load earlier" button.
    const moved = document.createDocumentFragment();
    moved.append(...staging.childNodes);
    const button = loadOlderButton();
    host.insertBefore(moved, button ? button.nextSibling : host.firstChild);
    mergeDuplicateTurns(host);
    // The window is in place before the held messages replay.
    let win = null;
    if (chunks.length) {
      win = new HistoryWindow(host, (n) => isTurnNode(n) && n.getAttribute('data-run-id') === runOf(chat).runId, windowHooks);
      win.addOldest(newest, items);
      win.pending = chunks.map(([a, b]) => all.slice(a, b));
      win.token = token;
      state.historyWindow = win;
    }
    settleHistory();
    showChatLoading(false);
    state.splash.historyPainted = true;
    maybeHideSplash();
    adoptPendingSend(chat);
    const going = walk.open.find((runId) => !finishedSet.has(runId));
    if (going) setTaskBusy(chat, true, { runId: going });
    // The texts are rendered already: the view is final and shows at once.
    if (state.stickToBottom || runOf(chat).busy) toBottom();
    veil(false);
    frame(() => {
      // Only a turn in the transcript has live marks to lose: the older
      // chunks are drawn later, finished.
      for (const [runId, turn] of state.turnElsByRun ?? []) if (finishedSet.has(runId) && turn.isConnected) call('finishTurn', runId);
      if (state.stickToBottom || runOf(chat).busy) scrollToBottom(true);
      const after = () => {
        frame(() => {
          if (state.stickToBottom) toBottom();
          frame(() => {
            if (state.stickToBottom) toBottom();
            veil(false);
            if (win) fillOlder(win);
          });
        });
      };
      if (isProvided('upgradeDeferredMarkdown')) call('upgradeDeferredMarkdown', after);
      else after();
    });
  };

  const step = () => {
    if (token !== state.historyRenderToken) {
      stale();
      return;
    }
    const t0 = clock();
    const budget = next === 0 ? FIRST_FRAME_BUDGET_MS : FRAME_BUDGET_MS;
    try {
      do {
        renderChatItem(items[next]);
        next += 1;
        upgradeMarkdownWithin(staging.lastElementChild);
      } while (next < items.length && clock() - t0 < budget);
      if (next >= items.length) upgradeMarkdownWithin(staging);
    } catch (err) {
      fail(err);
      return;
    }
    if (next < items.length) frame(step);
    // Moving the newest part in lays it out at once: a frame whose slice
    // already took most of its budget leaves that to the next one.
    else if (clock() - t0 > budget / 2) frame(finish);
    else done();
  };
  const finish = () => {
    if (token !== state.historyRenderToken) stale();
    else done();
  };
  if (!items.length) frame(finish);
  else frame(step);
}

// The turn index names the turns a window keeps as elements: those of a
// chunk kept as HTML leave it, and come back with the chunk's elements
// (where no other element of the run took their place).
const turnsOf = (nodes) => nodes.filter((n) => isTurnNode(n) && n.getAttribute('data-run-id'));
const windowHooks = {
  parked: (nodes) => {
    for (const n of turnsOf(nodes)) if (state.turnElsByRun?.get(n.getAttribute('data-run-id')) === n) state.turnElsByRun.delete(n.getAttribute('data-run-id'));
  },
  restored: (nodes) => {
    for (const n of nodes) call('relabelTurns', n);
    for (const n of turnsOf(nodes)) {
      const id = n.getAttribute('data-run-id');
      if (!state.turnElsByRun?.get(id)?.isConnected) state.turnElsByRun?.set(id, n);
    }
  },
  scrollTo: (top) => setScrollTop(top),
  // A chunk's texts left raw by the filler, rendered before its elements
  // go into the transcript.
  upgrade: (nodes) => upgradeMarkdownWithin(nodes),
  // The window left pieces near the view for a later move.
  moveAgain: () => requestWindowUpdate(true),
  redraw: (items) => {
    const was = drawingOlder;
    drawingOlder = true;
    try {
      return renderBatch(items);
    } finally {
      drawingOlder = was;
    }
  },
};

// The item lists of the backend's older pages: their elements carry the
// page mark.
const serverPages = new WeakSet();

// Where a chunk older than all drawn ones goes: before the oldest chunk in
// the transcript, else right after the button (null: at the end).
function oldestPlace(win, host) {
  const ref = win.insertionPoint();
  if (ref && ref.parentNode === host) return ref;
  const button = loadOlderButton();
  return button ? button.nextSibling : host.firstChild;
}

/// Draws the older chunks of a windowed history, newest first, in slices of
/// bounded work, one at the start of each frame; each goes in above the
/// others, is measured, and is parked when it is away from the view. Pauses while the chat is not shown.
/// `later`: the first slice waits for the next frame too.
///
/// A slice draws whole turns (a question and its replies, never part of
/// one), as many as fit at the pace measured so far, from the newest end of
/// the items still to draw, and stops when its share of the frame is spent:
/// what the frame took before it (its lateness, the callbacks before this
/// one, the window's move) and a share kept for its rendering come off that
/// share. So a page costs its turns, not a frame of its own. A page drawn over several slices
/// waits outside the document (`win.partial`, its turns drawn so far, the
/// rest of its items last in `win.pending`) and goes in whole, as one chunk,
/// with the slice that draws its first turn: a chunk is a page still, laid
/// out together once it comes near the view, its height never guessed apart
/// from its neighbour's.
function fillOlder(win, later = false) {
  const host = transcript();
  if (state.historyWindow !== win || win.host !== host || !host?.isConnected || !win.pending.length || win.filling) return;
  win.filling = true;
  // The first slices are short: they meet code not compiled yet and a
  // window being laid out for the first time; they grow a little each frame.
  let budget = FRAME_BUDGET_MS / 2;
  // When the frame this task follows began (0: not after a frame).
  let frameAt = 0;
  const run = () => {
    win.filling = false;
    if (state.historyWindow !== win || !win.pending.length) return;
    const t0 = clock();
    // A reader near the top sees what this slice draws come in with the
    // window's next move: its texts are rendered now, within the slice,
    // rather than in that move. Farther down they stay raw, for the move
    // that brings them into the transcript, if one ever does.
    const soon = host.scrollTop < host.clientHeight * 3;
    const share = frameAt ? Math.min(budget, FRAME_SHARE_MS - RENDER_SHARE_MS - (t0 - frameAt)) : budget;
    const allowed = Math.max(MIN_FRAME_BUDGET_MS, share);
    try {
      const drawn = [];
      drawingOlder = true;
      try {
        do {
          const batch = win.pending.pop();
          // As many whole turns as the time left holds at the pace measured
          // so far, within a step (one at least): a step is drawn in one
          // go, its texts' Markdown parsed together.
          const left = Math.min(OLDER_STEP_MS, allowed - (clock() - t0));
          const from = turnsFrom(batch, Math.max(1, Math.floor(left / win.msPerItem)));
          const part = from > 0 ? batch.slice(from) : batch;
          const s0 = clock();
          const nodes = renderBatch(part, soon);
          win.msPerItem = 0.7 * win.msPerItem + 0.3 * Math.max(0.05, (clock() - s0) / Math.max(1, part.length));
          if (serverPages.has(batch)) for (const n of nodes) n.setAttribute('data-server-page', '1');
          // The turns drawn so far of the page this one continues.
          const partial = win.partial?.rest === batch ? win.partial : null;
          win.partial = null;
          const all = partial ? { nodes: nodes.concat(partial.nodes), items: part.concat(partial.items) } : { nodes, items: part };
          if (from > 0) {
            const rest = batch.slice(0, from);
            if (serverPages.has(batch)) serverPages.add(rest);
            win.pending.push(rest);
            win.partial = { rest, ...all };
          } else {
            drawn.unshift(all);
          }
        } while (win.pending.length && clock() - t0 < allowed);
      } finally {
        drawingOlder = false;
      }
      if (drawn.length) {
        const lastPage = !state.hasMoreHistory && !state.offloadedOlder.length && loadOlderButton();
        if (win.spacer && !lastPage && clock() - win.spacerGrownAt < SPACER_GROW_MS) {
          // Behind the spacer, with the spacer grown a moment ago: they
          // join it without a change to the document (the view's next move
          // or the next growth gives the spacer their height).
          win.addParked(drawn, win.spacer, true);
        } else {
          win.keepingView(() => {
            win.addParked(drawn, oldestPlace(win, host));
            if (lastPage) updateLoadEarlier();
          });
          win.spacerGrownAt = clock();
          // Only a reader near the top sees the new chunks come in: the window
          // moves for them in the next frame, once, with whatever else moved it.
          if (host.scrollTop < host.clientHeight * 3) requestWindowUpdate();
        }
      }
    } catch (err) {
      console.warn('history render failed', err);
      win.pending = [];
      win.partial = null;
      // A last page's button, left at "Loading…" for its drawing, is redrawn.
      updateLoadEarlier();
      return;
    }
    if (win.pending.length) {
      win.filling = true;
      // One slice of bounded work a frame, at its start, before its
      // rendering: the rest of the frame is left to the rendering and the
      // collector, whose pauses would otherwise land inside back-to-back
      // tasks and stretch the frame they fall in. (A task after the frame
      // would wait behind whatever else was queued, and then find the
      // frame's share spent: on a busy machine a slice of the least size
      // a frame, each frame with its own rendering.)
      frame(function slice(at) {
        budget = Math.min(OLDER_BUDGET_MS, budget + 1);
        frameAt = at;
        if (windowMoveFirst(at)) {
          frame(slice);
          return;
        }
        run();
      });
      return;
    }
    // All drawn: the placeholders take the spacer's place.
    win.keepingView(() => win.openSpacer());
    win.update();
    frame(loadEarlierNearTop);
  };
  if (later) {
    frame(function slice(at) {
      frameAt = at;
      if (windowMoveFirst(at)) {
        frame(slice);
        return;
      }
      run();
    });
  } else {
    run();
  }
}

let windowFrame = 0;
// Whether the only ask for the window's next move is its own, for pieces
// it left near the view (none in the view itself): that move waits for a
// frame without an older chunks' slice, so that bringing them back does not
// take from the slices' frames (a reader's scroll or new chunks ask at once).
let windowMoveLater = false;
// The frame of the window's last move (its time stamp) and what the move
// took, in ms.
let movedAt = -1;
let movedMs = 0;
// The window's move, timed for the frame it runs in.
function moveWindow(at) {
  const t0 = clock();
  state.historyWindow?.update();
  movedAt = at;
  movedMs = clock() - t0;
}
// Scrolling moves the window: a frame later, what came near is put back.
// Whatever moves it in the meantime (a scroll, new chunks) is looked at
// once, in that frame: its geometry is read once and written after.
function requestWindowUpdate(later = false) {
  if (!state.historyWindow) return;
  if (!later) windowMoveLater = false;
  if (windowFrame) return;
  windowMoveLater = later;
  windowFrame = frame(function move(at) {
    windowFrame = 0;
    if (windowMoveLater && state.historyWindow?.filling) {
      windowFrame = frame(move);
      return;
    }
    windowMoveLater = false;
    moveWindow(at);
  });
}

// The window's move due in this frame, made now, before an older chunks'
// slice in the same frame: the slice's share is then what the move left
// (a move asked for by a scroll of this frame comes after the slice's own
// callback otherwise, and the two would overrun the frame together).
// Answers whether a move of this frame, this one or one before it, took
// the frame (see MOVE_FILLS_FRAME_MS).
function windowMoveFirst(at) {
  if (windowFrame && !windowMoveLater) {
    cancelAnimationFrame(windowFrame);
    windowFrame = 0;
    moveWindow(at);
  }
  return movedAt === at && movedMs > MOVE_FILLS_FRAME_MS;
}

// ---- history_item ----

const userTextOf = (node) => itemOf(node)?.text ?? node.querySelector('.msg-user-text')?.textContent ?? '';

function sameAttachments(node, names) {
  const item = itemOf(node);
  const have = item ? attachmentNames(item.attachments)
    : [...node.querySelectorAll('.message-attachment-chip')].map((c) => c.textContent);
  return have.length === names.length && have.every((n, i) => n === names[i]);
}

function handleItem(msg) {
  const chat = trimmed(msg.task_id);
  if (chat && activeChat() && chat !== activeChat()) return;
  const item = msg.item;
  if (!isObject(item)) return;
  const runId = trimmed(item.run_id);
  if (item.kind === 'bubble') {
    if (isObject(item.bubble)) call('renderBubble', runId, item.bubble, { live: false, ts: item.ts });
  } else if (item.kind === 'assistant') {
    call('renderBubble', runId, assistantBubble(item.text), { live: false });
  } else if (item.kind === 'user') {
    const id = trimmed(item.id);
    // The send path stops its watchdog, drops the "unconfirmed" note and settles the send.
    let node = id ? call('confirmUserMessage', id) : null;
    const host = transcript();
    if (!(node instanceof Element) || !node.isConnected) node = findUserNode(id, [host]);
    if (!node) {
      const text = typeof item.text === 'string' ? item.text : '';
      const names = attachmentNames(item.attachments);
      node = [...host.querySelectorAll('.msg-user.is-optimistic')].find((n) => !n.getAttribute('data-run-id')
        && userTextOf(n) === text && sameAttachments(n, names)) ?? null;
      const msgId = node?.getAttribute('data-msg-id');
      if (msgId) call('confirmUserMessage', msgId);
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
      const when = ms ? call('formatTurnTime', ms) : '';
      if (stamp && typeof when === 'string' && when) stamp.textContent = when;
    } else {
      renderChatItem(item);
    }
  } else {
    renderChatItem(item);
  }
  if (state.stickToBottom) scrollToBottom();
}

export function setupHistory() {
  on('history', handleHistory);
  on('history_item', handleItem);
  on('history_prepend', handlePrepend);
  on('history_older', handleOlderNone);
  const host = transcript();
  // An entry added to a windowed transcript outside its chunks (a new
  // question, a new turn at the bottom) is looked at by the window a frame
  // later, as after a scroll: settled ones join it and park like the rest.
  if (host && typeof MutationObserver === 'function') {
    new MutationObserver((records) => {
      const win = state.historyWindow;
      if (!win || win.host !== host || (windowFrame && !windowMoveLater)) return;
      for (const r of records) {
        for (const n of r.addedNodes) {
          if ((isUserNode(n) || isTurnNode(n)) && !n.__inChunk) {
            requestWindowUpdate();
            return;
          }
        }
      }
    }).observe(host, { childList: true });
  }
  host?.addEventListener('scroll', () => {
    requestWindowUpdate();
    // The page's own scroll is not the reader's; a scroll that comes within
    // a frame of it but leaves the view elsewhere than the page put it is.
    if (state.programmaticScroll && Math.abs(host.scrollTop - ownScrollTop) <= 2) return;
    readerScrolls++;
    state.stickToBottom = isNearBottom();
    loadEarlierNearTop();
  }, { passive: true });
  onLanguageApplied('history', () => {
    if (!state.loadingOlder) updateLoadEarlier();
  });
  provide('holdLiveEvent', holdLiveEvent);
  provide('releaseLiveEvents', releaseLiveEvents);
  provide('dropLiveEvents', dropLiveEvents);
  provide('settleHistory', settleHistory);
  provide('renderTarget', renderTarget);
  // A settled run's turn the history window parked, back in the transcript.
  provide('parkedTurn', (runId) => (state.historyWindow?.host === transcript() ? state.historyWindow.bringBackTurn(runId) : null));
  provide('historyStaging', () => state.renderTarget);
  provide('unloadCheck', checkUnload);
  provide('recomputeStick', () => {
    state.stickToBottom = isNearBottom();
  });
  provide('renderChatItem', renderChatItem);
  provide('checkUnload', checkUnload);
  provide('updateLoadEarlier', updateLoadEarlier);
  provide('showChatLoading', showChatLoading);
  provide('scrollToBottom', scrollToBottom);
  provide('isNearBottom', isNearBottom);
  provide('saveChatView', saveChatView);
  provide('showChatView', showChatView);
  provide('transcriptHasUserText', transcriptHasUserText);
  provide('remapHistoryChat', remapHistoryChat);
  provide('resetHistoryView', resetHistoryView);
  // The workspace switch parks the transcript, stops the typing and starts
  // the chat side afresh (its queue, todos, plan and sub-agent views are
  // their own concerns').
  provide('parkTranscript', saveChatView);
  provide('stopTyping', () => call('stopTypewriters'));
  provide('resetChatState', () => {
    resetChatTabs();
    resetHistoryView();
    resetTurnState();
    clearPendingSlot();
  });
}
