// What lies above the view of a chat: the "Load earlier" button, the older
// pages the backend sends, a long history's older chunks drawn a slice a
// frame and parked outside the document while they are away from the view
// (the window's moves), and the top of a long transcript unloaded.
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { sendCommand } from '../net/transport.js';
import { runOf } from './run_state.js';
import { activeChat } from './chat_tabs.js';
import { countOf, itemsOf, unloadPlan, pushOffloaded, takeOffloaded, earlierCount, turnsFrom } from './history_logic.js';
import { HistoryWindow, SPACER_GROW_MS } from './history_window.js';
import { upgradeMarkdownWithin } from './markdown.js';
import {
  FRAME_BUDGET_MS, MIN_FRAME_BUDGET_MS, FRAME_SHARE_MS, OLDER_BUDGET_MS, OLDER_STEP_MS, RENDER_SHARE_MS, MOVE_FILLS_FRAME_MS,
  NEAR_TOP_SCREENS, NEAR_TOP_MIN_PX, UNLOAD_EVERY_MS, frame, clock,
} from './history_timing.js';
import { setScrollTop, scrollToBottom, keepingView, upgradeKeepingView } from './history_scroll.js';
import { itemOf, isUserNode, isTurnNode, renderBatch, drawingOlderItems } from './history_items.js';
import { relabelTurns } from './turns.js';

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const transcript = () => byId('messages');

// ---- The "Load earlier" button ----

export const loadOlderButton = () => transcript()?.querySelector(':scope > .load-older') ?? null;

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
export function loadEarlierNearTop() {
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
export function handlePrepend(msg) {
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
export function handleOlderNone() {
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

// ---- A long history's older chunks ----

// The turn index names the turns a window keeps as elements: those of a
// chunk kept as HTML leave it, and come back with the chunk's elements
// (where no other element of the run took their place).
const turnsOf = (nodes) => nodes.filter((n) => isTurnNode(n) && n.getAttribute('data-run-id'));
export const windowHooks = {
  parked: (nodes) => {
    for (const n of turnsOf(nodes)) if (state.turnElsByRun?.get(n.getAttribute('data-run-id')) === n) state.turnElsByRun.delete(n.getAttribute('data-run-id'));
  },
  restored: (nodes) => {
    for (const n of nodes) relabelTurns(n);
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
  redraw: (items) => drawingOlderItems(() => renderBatch(items)),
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
export function fillOlder(win, later = false) {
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
      drawingOlderItems(() => {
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
      });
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
export function requestWindowUpdate(later = false) {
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

/// An entry added to a windowed transcript outside its chunks (a new
/// question, a new turn at the bottom) is looked at by the window a frame
/// later, as after a scroll: settled ones join it and park like the rest.
export function watchNewEntries(host) {
  if (!host || typeof MutationObserver !== 'function') return;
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
