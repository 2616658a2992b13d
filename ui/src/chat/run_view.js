// The two drawings that follow the run state of the chat on screen: the send
// button (send, stop, queue, sign-in) and the run timer in the composer's
// footer.
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { activeChat, isTaskBusy, runStartOf } from './run_state.js';
import { sendButtonView, formatElapsed, QUEUE_MAX_DEFAULT } from './run_logic.js';
import { composerHasUserContent } from './composer_io.js';

const gateShown = () => Boolean(state.auth?.known) && !state.auth?.signedIn;

export function updateSendButton() {
  const btn = byId('send-btn');
  if (!btn) return;
  const view = sendButtonView({
    gate: gateShown(),
    busy: isTaskBusy(activeChat()),
    content: composerHasUserContent(),
    cancelInFlight: state.cancelInFlight,
    count: Array.isArray(state.queueItems) ? state.queueItems.length : 0,
    max: state.queueMax || QUEUE_MAX_DEFAULT,
  });
  const label = tr(view.key, view.params);
  btn.type = view.submit ? 'submit' : 'button';
  btn.disabled = view.disabled;
  btn.title = label;
  btn.setAttribute('aria-label', label);
  btn.dataset.look = view.look;
  btn.classList.toggle('is-busy', view.look === 'stop');
  btn.classList.toggle('is-stopping', view.stopping);
  btn.classList.toggle('is-queue', view.look === 'queue');
  let text = btn.querySelector('.send-btn-label');
  if (!text) {
    btn.replaceChildren(el('span', { class: 'send-btn-stop', 'aria-hidden': 'true' }), (text = el('span', { class: 'send-btn-label' })));
  }
  text.textContent = label;
}

// ------------------------------------------------------------------ timer

let tick = null;
let measuredFor = '';

function stopTick() {
  if (tick) clearInterval(tick);
  tick = null;
}

// The full and the compact width of the timer, laid out off-screen.
function measure(timer) {
  const probe = timer.cloneNode(true);
  probe.removeAttribute('id');
  probe.classList.remove('hidden', 'agent-timer-compact', 'agent-timer-dot-only');
  probe.style.cssText = 'position:fixed;left:-10000px;top:0;visibility:hidden;white-space:nowrap;';
  document.body.appendChild(probe);
  const full = probe.getBoundingClientRect().width;
  probe.classList.add('agent-timer-compact');
  const compact = probe.getBoundingClientRect().width;
  probe.remove();
  return { full, compact };
}

function fitTimer(timer) {
  const footer = timer.closest('.composer-footer');
  if (!footer) return;
  const { full, compact } = measure(timer);
  // Every other item of the footer takes its room first, with the gaps
  // between the items and the footer's own padding.
  const style = getComputedStyle(footer);
  let taken = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
  const gap = parseFloat(style.columnGap) || 0;
  for (const item of footer.children) {
    if (item === timer || getComputedStyle(item).display === 'none') continue;
    taken += item.getBoundingClientRect().width + gap;
  }
  const free = footer.clientWidth - taken;
  timer.classList.toggle('agent-timer-compact', free < full);
  timer.classList.toggle('agent-timer-dot-only', free < full && free < compact);
}

function drawElapsed(timer, start) {
  const out = timer.querySelector('.agent-timer-elapsed');
  if (out) out.textContent = formatElapsed(Date.now() - start);
}

/// Shows the timer while the chat on screen is busy, counting from the
/// backend's run start, else from when the page saw the chat go busy.
/// `remeasure` forces the width check (after a language change).
export function updateRunTimer(remeasure = false) {
  const timer = byId('agent-timer');
  if (!timer) return;
  const chat = activeChat();
  if (!isTaskBusy(chat)) {
    stopTick();
    timer.classList.add('hidden');
    measuredFor = '';
    return;
  }
  const start = runStartOf(chat) || Date.now();
  const label = timer.querySelector('.agent-timer-label');
  if (label) label.textContent = tr('chat.agent_working');
  timer.classList.remove('hidden');
  drawElapsed(timer, start);
  const stamp = `${chat}\n${start}`;
  if (remeasure === true || stamp !== measuredFor) {
    measuredFor = stamp;
    fitTimer(timer);
  }
  stopTick();
  tick = setInterval(() => {
    if (!isTaskBusy(chat) || chat !== activeChat()) {
      updateRunTimer();
      return;
    }
    drawElapsed(timer, runStartOf(chat) || start);
  }, 1000);
}
