// The page's modal dialogs and the keyboard. A dialog takes the focus when
// it opens (its first control, or the one it names), keeps Tab and
// Shift+Tab among its own controls, closes on Escape where it can be closed
// at all, and gives the focus back to the element that had it when it
// closes. Dialogs opened over others stack: the keys belong to the last one.
const stack = []; // { node, close, initial, back }
// The elements that had the focus last, newest last: a dialog whose own code
// moved the focus in before it was seen open still finds where it came from.
const recent = [];

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), '
  + 'textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

const isShown = (node) => node.isConnected && !node.classList.contains('hidden') && !node.hidden;

/// The controls of `node` that Tab can reach now, in page order.
export function tabStops(node) {
  return [...node.querySelectorAll(FOCUSABLE)].filter((e) => {
    if (!e.getClientRects().length || e.closest('.hidden,[hidden],[inert]')) return false;
    return getComputedStyle(e).visibility !== 'hidden';
  });
}

export const topDialog = () => stack.at(-1)?.node ?? null;

function takeFocus(entry) {
  const { node } = entry;
  if (node.contains(document.activeElement)) return;
  const named = typeof entry.initial === 'function' ? entry.initial() : null;
  const target = named && node.contains(named) && named.getClientRects().length ? named : tabStops(node)[0];
  if (target) {
    target.focus({ preventScroll: true });
    return;
  }
  // Nothing to focus yet (a dialog still drawing): its card holds the focus.
  const card = node.querySelector('.modal-card') || node;
  if (!card.hasAttribute('tabindex')) card.setAttribute('tabindex', '-1');
  card.focus({ preventScroll: true });
}

/// `node` is open: it takes the focus; Escape calls `close` (when given).
export function dialogOpened(node, { close = null, initial = null } = {}) {
  if (!node || stack.some((e) => e.node === node)) return;
  const active = document.activeElement;
  const outside = (e) => e && e !== document.body && e.isConnected && !node.contains(e);
  const back = outside(active) ? active : [...recent].reverse().find(outside) ?? null;
  const entry = { node, close, initial, back };
  stack.push(entry);
  takeFocus(entry);
}

/// `node` is closed: the focus goes back where it was, unless the user has
/// put it somewhere else meanwhile.
export function dialogClosed(node) {
  const i = stack.findIndex((e) => e.node === node);
  if (i < 0) return;
  const [entry] = stack.splice(i, 1);
  const active = document.activeElement;
  const lost = !active || active === document.body || node.contains(active);
  if (!lost) return;
  const under = stack.at(-1);
  const back = entry.back?.isConnected && (!under || under.node.contains(entry.back)) ? entry.back : null;
  if (back) {
    try {
      back.focus({ preventScroll: true });
      return;
    } catch {
      // The element cannot take the focus: the dialog under it takes it.
    }
  }
  if (under) takeFocus(under);
}

/// Follows a dialog of the page's markup through its `hidden` class.
export function keepDialog(node, options = {}) {
  if (!node) return;
  const sync = () => {
    if (isShown(node)) dialogOpened(node, options);
    else dialogClosed(node);
  };
  new MutationObserver(sync).observe(node, { attributes: true, attributeFilter: ['class', 'hidden'] });
  sync();
}

function onKey(ev) {
  const entry = stack.at(-1);
  if (!entry) return;
  if (!entry.node.isConnected) {
    dialogClosed(entry.node);
    return;
  }
  if (ev.key === 'Escape') {
    // A control inside that took Escape for itself (a list, a menu) keeps it.
    if (ev.defaultPrevented || !entry.close) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    entry.close();
    return;
  }
  if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const stops = tabStops(entry.node);
  if (!stops.length) {
    ev.preventDefault();
    takeFocus(entry);
    return;
  }
  const at = stops.indexOf(document.activeElement);
  const inside = entry.node.contains(document.activeElement);
  let next = null;
  if (ev.shiftKey && (at === 0 || !inside)) next = stops.at(-1);
  else if (!ev.shiftKey && (at === stops.length - 1 || !inside)) next = stops[0];
  if (next) {
    ev.preventDefault();
    next.focus();
  }
}

export function setupDialogs() {
  document.addEventListener('keydown', onKey);
  document.addEventListener('focusin', (ev) => {
    recent.push(ev.target);
    if (recent.length > 8) recent.shift();
  });
}
