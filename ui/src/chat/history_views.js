// Each chat's painted view kept for the next switch back to it, and what is
// known of the history on screen: its signature, the heads of its entries
// (the parked ones of a window included), and the turn index rebuilt when a
// kept view comes back.
import { state } from '../state.js';
import { byId, setHidden } from '../lib/dom.js';
import { activeChat } from './chat_tabs.js';
import { Signature } from './history_logic.js';
import { ViewCache } from './view_cache.js';
import { headOf } from './history_window.js';
import { frame, nextTask } from './history_timing.js';
import { setScrollTop } from './history_scroll.js';
import { isTurnNode } from './history_items.js';
import { updateLoadEarlier, fillOlder } from './history_older.js';
import { expandState, setExpandState, relabelTurns } from './turns.js';
import { stopTypewriters } from './stream.js';
import { clearPermissionTimers } from './permission_cards.js';

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const transcript = () => byId('messages');
const workspace = () => trimmed(state.focusedWorkspaceId);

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

/// The signature of the history on screen.
export const shownSignature = () => shownSig;

export function setShownSignature(sig) {
  shownSig = sig;
}

export function showChatLoading(on) {
  setHidden(byId('chat-loading'), !on);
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
    offloaded: [...state.offloadedOlder], expand: expandState() ?? null, at: Date.now(), win: state.historyWindow,
  });
  state.historyWindow = null;
}

/// What the reader had opened in the chat's kept view in the focused
/// workspace (null when no view is kept).
export const keptExpandState = (chatId) => cache.peek(workspace(), trimmed(chatId))?.expand ?? null;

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
  stopTypewriters();
  clearPermissionTimers();
  if (state.chatDomCacheActive && state.chatDomCacheActive !== chat) saveChatView(workspace(), state.chatDomCacheActive);
  host.replaceChildren(entry.frag);
  relabelTurns(host);
  state.chatDomCacheActive = chat;
  state.historyWindow = entry.win ?? null;
  setExpandState(entry.expand);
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
export const transcriptHeads = (host) => (state.historyWindow ? state.historyWindow.heads() : headsOf([...host.children]));
export const transcriptHeadsFromEnd = (host) => (state.historyWindow ? state.historyWindow.headsFromEnd() : headsOf([...host.children].reverse()));

export function transcriptHasUserText() {
  const host = transcript();
  if (!host || state.chatDomCacheActive !== activeChat()) return false;
  for (const h of transcriptHeads(host)) {
    if (h.user && typeof h.text === 'string' && h.text.trim()) return true;
  }
  return false;
}

export function remapHistoryChat(from, to) {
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

/// The turn index of a view shown again: its turns, the parked ones of its
/// window included.
function rebuildTurnIndex(host) {
  state.turnElsByRun?.clear();
  const turns = [...host.querySelectorAll('.ai-turn[data-run-id]')];
  if (state.historyWindow) for (const n of state.historyWindow.parkedElements()) if (isTurnNode(n) && n.getAttribute('data-run-id')) turns.push(n);
  for (const turn of turns) state.turnElsByRun?.set(turn.getAttribute('data-run-id'), turn);
}
