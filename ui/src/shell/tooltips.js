// The page draws the tooltips of its `title` attributes itself. A web view's
// own tooltip follows the pointer's last move: an element re-drawn or taken
// away under a still pointer, or a pointer that leaves the window, can leave
// it standing. The page knows when its elements go, so its tooltip goes with
// them, and with the pointer's leaving, a press, a key, a scroll or the
// window losing the focus.
//
// While the pointer rests on an element it moved onto, its title is kept aside (in
// `data-tip-title`), so that the web view has none of its own to show, and
// put back as the pointer leaves or presses: the attribute stays what the
// page's code wrote. A title the code writes meanwhile is taken up at once.
import { el } from '../lib/dom.js';

export const TIP_DELAY_MS = 500;
const TIP_GAP_PX = 6;
const EDGE_PX = 4;

const tip = { node: null, target: null, text: '', timer: null, quiet: null, attrWatch: null, treeWatch: null };

function tipNode() {
  if (tip.node?.isConnected) return tip.node;
  tip.node = el('div', { id: 'page-tooltip', class: 'page-tooltip hidden', role: 'tooltip', 'aria-hidden': 'true' });
  document.body.appendChild(tip.node);
  return tip.node;
}

function place(node, target) {
  const r = target.getBoundingClientRect();
  const w = node.offsetWidth;
  const h = node.offsetHeight;
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  let top = r.bottom + TIP_GAP_PX;
  if (top + h > vh - EDGE_PX) top = Math.max(EDGE_PX, r.top - TIP_GAP_PX - h);
  const left = Math.min(Math.max(EDGE_PX, r.left + r.width / 2 - w / 2), Math.max(EDGE_PX, vw - EDGE_PX - w));
  node.style.left = `${Math.round(left)}px`;
  node.style.top = `${Math.round(top)}px`;
}

function draw() {
  const node = tipNode();
  if (!tip.target || !tip.text) {
    node.classList.add('hidden');
    return;
  }
  node.textContent = tip.text;
  node.classList.remove('hidden');
  place(node, tip.target);
}

// Takes the target's title aside; true when it had one.
function takeTitle(target) {
  const title = target.getAttribute('title');
  if (title === null) return false;
  target.setAttribute('data-tip-title', title);
  target.removeAttribute('title');
  return true;
}

function onTitleWritten() {
  const target = tip.target;
  if (!target) return;
  tip.attrWatch.takeRecords();
  if (!target.hasAttribute('title')) {
    // The page's code took the title away: there is nothing to show or put back.
    target.removeAttribute('data-tip-title');
    tip.text = '';
    draw();
    return;
  }
  takeTitle(target);
  tip.attrWatch.takeRecords();
  tip.text = target.getAttribute('data-tip-title') || '';
  if (!tip.timer) draw();
}

function onTreeChanged() {
  if (tip.target && !tip.target.isConnected) hideTooltip();
}

/// Hides the tooltip and gives the element its title back.
export function hideTooltip() {
  if (tip.timer) clearTimeout(tip.timer);
  tip.timer = null;
  tip.attrWatch?.disconnect();
  tip.treeWatch?.disconnect();
  const target = tip.target;
  tip.target = null;
  tip.text = '';
  if (target && target.hasAttribute('data-tip-title')) {
    if (!target.hasAttribute('title')) target.setAttribute('title', target.getAttribute('data-tip-title'));
    target.removeAttribute('data-tip-title');
  }
  if (tip.node) tip.node.classList.add('hidden');
}

function holdTarget(target) {
  hideTooltip();
  if (!takeTitle(target)) return;
  tip.target = target;
  tip.text = target.getAttribute('data-tip-title') || '';
  tip.attrWatch ??= new MutationObserver(onTitleWritten);
  tip.treeWatch ??= new MutationObserver(onTreeChanged);
  tip.attrWatch.observe(target, { attributes: true, attributeFilter: ['title'] });
  tip.treeWatch.observe(document.body, { childList: true, subtree: true });
  tip.timer = setTimeout(() => {
    tip.timer = null;
    draw();
  }, TIP_DELAY_MS);
}

const titled = (node) => (node instanceof Element ? node.closest('[title]:not([title=""])') : null);

// Armed by the pointer's own moves only: an element drawn under a still
// pointer shows nothing until the pointer moves over it.
function onPointerMove(ev) {
  if (ev.pointerType === 'touch') return;
  const target = titled(ev.target);
  if (target === tip.target) return;
  // A press ends the tooltip of its element until the pointer leaves it.
  if (target && target === tip.quiet) return;
  if (!target) {
    hideTooltip();
    return;
  }
  holdTarget(target);
}

function onPointerOut(ev) {
  const to = ev.relatedTarget;
  if (tip.quiet && !(to instanceof Node && tip.quiet.contains(to))) tip.quiet = null;
  if (!tip.target) return;
  if (to instanceof Node && tip.target.contains(to)) return;
  hideTooltip();
}

function onPress() {
  tip.quiet = tip.target;
  hideTooltip();
}

export function setupTooltips() {
  document.addEventListener('pointermove', onPointerMove, { capture: true, passive: true });
  document.addEventListener('pointerout', onPointerOut, true);
  document.addEventListener('pointerdown', onPress, true);
  document.addEventListener('keydown', () => hideTooltip(), true);
  document.addEventListener('wheel', () => hideTooltip(), { capture: true, passive: true });
  document.addEventListener('scroll', () => hideTooltip(), true);
  document.documentElement.addEventListener('pointerleave', () => hideTooltip());
  window.addEventListener('blur', () => hideTooltip());
  document.addEventListener('visibilitychange', () => hideTooltip());
}
