// Page-wide Escape and outside-click rules: each concern registers what it
// closes, in the order it should close.
const escapeHandlers = [];
const outsideHandlers = [];

export function onEscape(fn) {
  escapeHandlers.push(fn);
}

/// `fn(target)` runs on every click; it closes its element when the click is
/// outside it.
export function onOutsideClick(fn) {
  outsideHandlers.push(fn);
}

function runAll(list, arg) {
  for (const fn of list) {
    try {
      fn(arg);
    } catch (err) {
      console.warn('dismiss handler', err);
    }
  }
}

export function setupDismiss() {
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') runAll(escapeHandlers, ev);
  });
  document.addEventListener('click', (ev) => runAll(outsideHandlers, ev.target), true);
}
