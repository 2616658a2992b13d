// The column grid with its resizable splits, and the narrow layout's panel tabs.
import { state } from '../state.js';
import { byId } from '../lib/dom.js';
import { readText, writeText, readJson, writeJson } from '../lib/store.js';
import {
  NARROW_MAX, WS_COLLAPSED, clampWsWidth, colsFromStored, gridTemplate, moveSplit, normalizeColumns,
  normalizeMobilePanel, startMobilePanel, wsWidthFromStored,
} from './columns.js';

const COLS_KEY = 'vyn.layout.cols';
const WS_KEY = 'vyn.layout.ws_w';
const PANEL_KEY = 'vyn.mobile.panel';

const afterApply = [];

/// Called after every application of the grid (the run timer re-measures there).
export function onColumnsApplied(fn) {
  afterApply.push(fn);
}

export const isNarrow = () => window.innerWidth <= NARROW_MAX;

function splitWidth(app) {
  const v = parseFloat(getComputedStyle(app).getPropertyValue('--vyn-split-w'));
  return Number.isFinite(v) && v >= 0 ? v : 5;
}

export function applyColumns() {
  const app = byId('app');
  if (!app) return;
  state.wsCollapsed = app.classList.contains('is-ws-collapsed');
  if (isNarrow()) {
    app.style.removeProperty('grid-template-columns');
  } else {
    app.style.gridTemplateColumns = gridTemplate({
      cols: state.cols, wsWidth: state.wsWidth, collapsed: state.wsCollapsed, splitW: splitWidth(app),
    });
  }
  for (const fn of afterApply) {
    try {
      fn();
    } catch (err) {
      console.warn('after columns', err);
    }
  }
}

function storeLayout() {
  writeText(WS_KEY, clampWsWidth(state.wsWidth));
  writeJson(COLS_KEY, state.cols);
}

function freeWidth(app, startWs) {
  const split = splitWidth(app);
  const fixed = state.wsCollapsed ? WS_COLLAPSED + 2 * split : startWs + 3 * split;
  return Math.max(1, app.getBoundingClientRect().width - fixed);
}

function wireSplit(handle) {
  const app = byId('app');
  const which = handle.dataset.split;
  let drag = null;
  handle.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0 || isNarrow()) return;
    if (which === 'ws-tree' && state.wsCollapsed) return;
    ev.preventDefault();
    drag = { x: ev.clientX, ws: state.wsWidth, cols: { ...state.cols }, free: freeWidth(app, state.wsWidth) };
    try {
      handle.setPointerCapture(ev.pointerId);
    } catch {
      /* a synthetic pointer without capture still drags */
    }
    app.classList.add('is-resizing');
    handle.classList.add('is-active');
  });
  handle.addEventListener('pointermove', (ev) => {
    if (!drag) return;
    const travel = ev.clientX - drag.x;
    if (which === 'ws-tree') {
      state.wsWidth = clampWsWidth(drag.ws + travel);
    } else {
      state.cols = moveSplit(drag.cols, which, (travel / drag.free) * 100);
    }
    applyColumns();
  });
  const end = () => {
    if (!drag) return;
    drag = null;
    app.classList.remove('is-resizing');
    handle.classList.remove('is-active');
    storeLayout();
    window.dispatchEvent(new CustomEvent('vyn-columns-settled'));
  };
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
  handle.addEventListener('lostpointercapture', end);
  handle.addEventListener('keydown', (ev) => {
    if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
    const dir = ev.key === 'ArrowLeft' ? -1 : 1;
    if (which === 'ws-tree') {
      if (state.wsCollapsed) return;
      state.wsWidth = clampWsWidth(state.wsWidth + dir * (ev.shiftKey ? 24 : 8));
    } else {
      state.cols = moveSplit(state.cols, which, dir * (ev.shiftKey ? 4 : 1.5));
    }
    ev.preventDefault();
    applyColumns();
    storeLayout();
  });
}

export function setMobilePanel(value) {
  const panel = normalizeMobilePanel(value);
  state.mobilePanel = panel;
  writeText(PANEL_KEY, panel);
  const app = byId('app');
  if (app) {
    for (const p of ['workspaces', 'tree', 'preview', 'chat']) app.classList.toggle(`is-mobile-panel-${p}`, p === panel);
  }
  const tabs = byId('mobile-tabs');
  if (!tabs) return;
  if (isNarrow()) {
    tabs.classList.remove('hidden');
    for (const tab of tabs.querySelectorAll('[data-mobile-panel]')) {
      const on = tab.dataset.mobilePanel === panel;
      tab.classList.toggle('is-active', on);
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    if (panel === 'preview' && state.previewHasFile) byId('preview-panel')?.classList.add('has-file');
  } else {
    tabs.classList.add('hidden');
  }
}

export function setupLayout() {
  state.cols = colsFromStored(readJson(COLS_KEY, null));
  state.wsWidth = wsWidthFromStored(readText(WS_KEY));
  state.mobilePanel = startMobilePanel(readText(PANEL_KEY));
  for (const handle of document.querySelectorAll('[data-split]')) wireSplit(handle);
  for (const tab of document.querySelectorAll('#mobile-tabs [data-mobile-panel]')) {
    tab.addEventListener('click', () => setMobilePanel(tab.dataset.mobilePanel));
  }
  window.addEventListener('resize', () => {
    applyColumns();
    setMobilePanel(state.mobilePanel);
  });
  applyColumns();
  setMobilePanel(state.mobilePanel);
}

export { normalizeColumns };
