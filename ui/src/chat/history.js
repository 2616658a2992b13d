// A chat's history in the transcript: the history message painted, its
// newest part a few items per frame off-screen while the live messages that
// arrive meanwhile wait in a bounded buffer, a long history's older chunks
// then handed to its window; and the history's messages and operations
// wired into the page. Drawing one item (history_items.js), the scroll
// position (history_scroll.js), what lies above the view: older pages,
// older chunks, unloading (history_older.js), and each chat's kept view
// (history_views.js) are modules of their own.
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { on } from '../lib/dispatch.js';
import { provide } from '../lib/plugs.js';
import { closeEvents, connectEvents } from '../net/transport.js';
import { handleServer } from '../dispatch/frame.js';
import { maybeHideSplash } from '../shell/splash.js';
import { onLanguageApplied } from '../footer/language.js';
import { runOf, setTaskBusy } from './run_state.js';
import { abandonHistory, cancelWatchdog } from './history_wait.js';
import { activeChat, resetChatTabs, historyChat } from './chat_tabs.js';
import { LiveBuffer, MAX_REPAIRS, Signature, countOf, itemsOf, signatureHead, lastEntryOf, firstEntryOf, splitHistory } from './history_logic.js';
import { HistoryWindow } from './history_window.js';
import { upgradeMarkdownWithin, upgradeDeferredMarkdown } from './markdown.js';
import { FRAME_BUDGET_MS, FIRST_FRAME_BUDGET_MS, SCAN_SLICE_MS, PAINT_VEIL_MS, frame, nextTask, clock } from './history_timing.js';
import { isNearBottom, toBottom, scrollToBottom, readerScrolled } from './history_scroll.js';
import { renderTarget, isTurnNode, findUserNode, attachmentNames, renderChatItem, handleItem } from './history_items.js';
import {
  loadOlderButton, updateLoadEarlier, loadEarlierNearTop, handlePrepend, handleOlderNone, windowHooks, fillOlder, requestWindowUpdate, watchNewEntries,
} from './history_older.js';
import {
  shownSignature, setShownSignature, showChatLoading, saveChatView, keptExpandState, transcriptHeads, transcriptHeadsFromEnd, resetHistoryView,
} from './history_views.js';
import { expandState, setExpandState, buildUserMessage } from './turns.js';
import { stopTypewriters, finishTurn } from './stream.js';
import { dropLiveStreams, dropCoalescedRender } from './live_record.js';
import { clearPermissionTimers } from './permission_cards.js';

Object.assign(state, {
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
let veilTimer = null;
// The sub-agent panel's operations, handed in at set-up.
let subagents = null;

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const transcript = () => byId('messages');
const workspace = () => trimmed(state.focusedWorkspaceId);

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

// ---- The turn drawing's state around a paint ----

// A full paint starts from nothing: no turns indexed, nothing open, no
// streams, no finished runs, no pending render, permission timer or typing.
function resetTurnState() {
  state.turnElsByRun?.clear();
  setExpandState();
  dropLiveStreams();
  state.finalizedRuns?.clear();
  dropCoalescedRender();
  clearPermissionTimers();
  stopTypewriters();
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
  let again = buildUserMessage(rec?.text ?? state.pendingSendText, names, Date.now());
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
  if (subagents.isOpen()) {
    if (!chat || chat === activeChat()) reopenSubagent = true;
    else subagents.close({ quiet: true });
  }
  if (chat) {
    historyChat(chat);
    if (state.pendingSendTaskId && state.pendingSendTaskId !== chat) clearPendingSlot();
  }
  state.stickToBottom = true;
  const items = itemsOf(msg);
  const head = signatureHead(msg);
  const sig = new Signature(head, items);
  const shown = chat || activeChat();
  if (shownSignature().matches(head, items) && state.chatDomCacheActive === shown) {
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
    setShownSignature(sig);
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
  // The chat is painted afresh, but what the reader had opened in it (its
  // sections, reasoning blocks, tool cards) stays open, as a switch back to
  // its tab keeps it: the chat on screen's own, else what its parked view
  // holds (the way back to its workspace parks the view and paints anew,
  // since its runs may have gone on meanwhile).
  const opened = state.chatDomCacheActive === shown ? expandState() : keptExpandState(shown);
  if (state.chatDomCacheActive) saveChatView(workspace(), state.chatDomCacheActive);
  state.chatDomCacheActive = shown;
  host.replaceChildren();
  state.historyWindow = null;
  resetTurnState();
  setExpandState(opened);
  state.offloadedOlder = [];
  state.hasMoreHistory = msg.has_more === true;
  state.hiddenCount = countOf(msg.hidden_count);
  setShownSignature(sig);
  paint(items, shown);
  updateLoadEarlier();
  scrollToBottom(true);
  // The chat's sub-agent views, found in all of its items, come in a task
  // of their own (the paint's frames go on meanwhile), unless a newer
  // history took over.
  const token = state.historyRenderToken;
  nextTask(() => {
    if (token !== state.historyRenderToken) return;
    subagents.restore(shown, items);
    if (reopenSubagent) subagents.reopen();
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
      for (const [runId, turn] of state.turnElsByRun ?? []) if (finishedSet.has(runId) && turn.isConnected) finishTurn(runId);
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
      upgradeDeferredMarkdown(after);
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

/// A settled run's turn the history window parked, back in the transcript.
export function parkedTurn(runId) {
  return state.historyWindow?.host === transcript() ? state.historyWindow.bringBackTurn(runId) : null;
}

/// Where a history paint draws while it lasts (null when none is).
export function historyStaging() {
  return state.renderTarget;
}

/// The transcript follows its end again if the reader is near it.
export function recomputeStick() {
  state.stickToBottom = isNearBottom();
}

// The workspace switch parks the transcript (history_views.js's
// saveChatView), stops the typing and starts the chat side afresh (its
// queue, todos, plan and sub-agent views are their own concerns').
export function stopTyping() {
  stopTypewriters();
}

export function resetChatState() {
  resetChatTabs();
  resetHistoryView();
  resetTurnState();
  clearPendingSlot();
}

/// `subagents` is the sub-agent panel's, built on the history: isOpen(),
/// close(notifyServer), restore(chatId, items) and reopen().
export function setupHistory({ subagents: panel }) {
  subagents = panel;
  on('history', handleHistory);
  on('history_item', handleItem);
  on('history_prepend', handlePrepend);
  on('history_older', handleOlderNone);
  const host = transcript();
  watchNewEntries(host);
  host?.addEventListener('scroll', () => {
    requestWindowUpdate();
    if (!readerScrolled(host)) return;
    state.stickToBottom = isNearBottom();
    loadEarlierNearTop();
  }, { passive: true });
  onLanguageApplied('history', () => {
    if (!state.loadingOlder) updateLoadEarlier();
  });
  provide('holdLiveEvent', holdLiveEvent);
  provide('releaseLiveEvents', releaseLiveEvents);
  provide('dropLiveEvents', dropLiveEvents);
  provide('scrollToBottom', scrollToBottom);
}
