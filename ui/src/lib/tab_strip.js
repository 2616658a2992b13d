// A row of tabs that scrolls sideways keeps its active tab in view: when a
// tab is activated or opened, and when the row changes size (the window or
// a column resized, tabs added or closed). Only the row itself scrolls,
// never the page or the panel around it.

/// Scrolls `bar` sideways just enough that its active tab is wholly shown.
export function revealActiveTab(bar) {
  if (!bar) return;
  const tab = bar.querySelector(':scope > .is-active');
  if (!tab || bar.scrollWidth <= bar.clientWidth) return;
  const box = bar.getBoundingClientRect();
  const at = tab.getBoundingClientRect();
  const left = at.left - box.left + bar.scrollLeft;
  const right = left + at.width;
  if (left < bar.scrollLeft) bar.scrollLeft = left;
  else if (right > bar.scrollLeft + bar.clientWidth) bar.scrollLeft = Math.min(left, right - bar.clientWidth);
}

const watched = new WeakSet();

/// Reveals the active tab again whenever the row or its tabs change size.
export function watchTabStrip(bar) {
  if (!bar || watched.has(bar) || typeof ResizeObserver !== 'function') return;
  watched.add(bar);
  let queued = false;
  const again = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      revealActiveTab(bar);
    });
  };
  const ro = new ResizeObserver(again);
  ro.observe(bar);
  // New tabs change the row's content width without changing its box.
  new MutationObserver(() => {
    for (const tab of bar.children) ro.observe(tab);
    again();
  }).observe(bar, { childList: true });
}
