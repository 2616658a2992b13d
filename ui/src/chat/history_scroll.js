// The transcript's scroll position while a history is drawn: whether the
// reader is near its bottom, the page's own scrolls told apart from the
// reader's, the bottom kept in view, and the view kept where it is while
// elements go in above it.
import { state } from '../state.js';
import { byId } from '../lib/dom.js';
import { NEAR_BOTTOM_PX, frame } from './history_timing.js';
import { upgradeDeferredMarkdown } from './markdown.js';

const transcript = () => byId('messages');

let scrollFrame = 0;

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

export function setScrollTop(value) {
  const host = transcript();
  if (!host) return;
  state.programmaticScroll = true;
  host.scrollTop = value;
  ownScrollTop = host.scrollTop;
  frame(() => {
    state.programmaticScroll = false;
  });
}

export const toBottom = () => {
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
export function keepingView(insert) {
  const host = transcript();
  const height = host.scrollHeight;
  const top = host.scrollTop;
  insert();
  setScrollTop(top + (host.scrollHeight - height));
}

/// The Markdown pass after a batch went in above the view: texts above it
/// grow as they turn into Markdown, so the element at the top of the view
/// is put back where it was when the pass is done.
export function upgradeKeepingView() {
  const host = transcript();
  if (!host) return;
  // Batches are drawn with their Markdown: most often nothing is left, and
  // no layout is read for it.
  if (!host.querySelector('[data-raw-md]')) return;
  const hostTop = host.getBoundingClientRect().top;
  const anchor = [...host.children].find((n) => n.getBoundingClientRect().bottom > hostTop);
  const offset = anchor ? anchor.getBoundingClientRect().top - hostTop : 0;
  upgradeDeferredMarkdown(() => {
    if (!anchor || !anchor.isConnected) return;
    const shift = anchor.getBoundingClientRect().top - host.getBoundingClientRect().top - offset;
    if (shift) setScrollTop(host.scrollTop + shift);
  });
}

/// Whether a scroll of the transcript is the reader's: the page's own is
/// not, and a scroll that comes within a frame of it but leaves the view
/// elsewhere than the page put it is. A reader's scroll is counted (a
/// scroll to the bottom asked for before it then keeps the reader's place).
export function readerScrolled(host) {
  if (state.programmaticScroll && Math.abs(host.scrollTop - ownScrollTop) <= 2) return false;
  readerScrolls++;
  return true;
}
