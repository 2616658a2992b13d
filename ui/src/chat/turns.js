// One agent reply drawn as a turn of the transcript: activity sections that
// fold thinking blocks, tool cards and sub-agent entries, the answer texts,
// the pending permission cards, the copy action and the time. Also the
// user's messages, the one-line status notes, the "Thinking" placeholder
// and where each turn goes. A live turn is rebuilt only when its structure
// changes; in between only the typewriter moves its text.
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { tr, locale, messageText } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { sendCommand } from '../net/transport.js';
import { copyText } from '../shell/external.js';
import { drawServiceReach } from './reach.js';
import { onLanguageApplied } from '../footer/language.js';
import {
  buildTimeline, groupActivity, liveActivityIndex, liveActivityKey, structureKey, textFingerprint, formatDuration,
  formatTurnTime as formatTime, subagentLabel, subagentStatusText, previewLines, lastChars, objects, textSegments,
} from './timeline.js';
import { buildToolCard, toggleToolCard, toolTitleLine, toolStatusSymbol, isErrorStatus } from './tool_cards.js';
import { buildPermissionCard } from './permission_cards.js';
import { renderMarkdown, highlightWithin, handleLinkClick } from './markdown.js';
import {
  streamRecord, peekStreamRecord, noteLiveBubble, prepareStreamingAnswer, livePreviewText, typewriterOf, redrawOpenedAnswer,
} from './live_record.js';

const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const blank = (v) => str(v).trim() === '';
const CARET = /▌/g;

state.turnElsByRun = new Map();
state.stoppedRuns = new Set(); // runs the user stopped in this page
state.failedRuns = new Map(); // run → the reason it failed, of the runs that failed in this page
const FAILED_RUNS_KEPT = 64;
state.runToMsgId = state.runToMsgId instanceof Map ? state.runToMsgId : new Map();
// Which parts of the chat's turns the user opened (saved with the chat's view).
state.expandedActivity = {};
state.thinkingOpen = {};
state.toolOpen = {};
state.expandedSubagents = {};
// Full texts of clipped thinking blocks, "run:index" -> text.
const thinkingFull = new Map();
const thinkingAsked = new Set();
// The stream's typewriter, which types a live turn's text once the turn is
// drawn; the stream feeds the turns, so it is handed in at set-up rather
// than imported.
let feedTypewriter = () => {
  throw new Error('the turns were drawn live before they were set up');
};
// The same for the stream's live thinking line, the history painting's
// (its staging node, a turn its window parked, the stick to the end) and
// the sub-agent panel's (a run's thread, the Open button). Until set-up
// there is no history paint and no sub-agent thread.
let live = { showLiveThinking: () => undefined };
let history = { historyStaging: () => null, parkedTurn: () => null, recomputeStick: () => undefined };
let subagents = { subagentThreadFor: () => null, openSubagentView: () => undefined };

/// The expand state of the chat on screen, to keep with its cached view.
export function expandState() {
  return {
    expandedActivity: { ...state.expandedActivity }, thinkingOpen: { ...state.thinkingOpen },
    toolOpen: { ...state.toolOpen }, expandedSubagents: { ...state.expandedSubagents },
  };
}

/// Restores a saved expand state, or clears it (no argument).
export function setExpandState(saved) {
  const s = saved && typeof saved === 'object' ? saved : {};
  const copy = (v) => (v && typeof v === 'object' ? { ...v } : {});
  state.expandedActivity = copy(s.expandedActivity);
  state.thinkingOpen = copy(s.thinkingOpen);
  state.toolOpen = copy(s.toolOpen);
  state.expandedSubagents = copy(s.expandedSubagents);
}

export const transcript = () => byId('messages');
export const historyPainting = () => state.history?.painting === true;

/// Where turns are drawn now: the staging node of a history paint, the
/// sub-agent thread when the run is the viewed sub-agent, else the transcript.
function containerFor(runId) {
  if (historyPainting()) {
    const staging = history.historyStaging();
    if (staging) return staging;
  }
  const sub = runId ? subagents.subagentThreadFor(runId) : null;
  return sub || transcript();
}

export function formatTurnTime(ms) {
  return formatTime(ms, { locale: locale() });
}

// ---------------------------------------------------------------- scrolling

const nearBottom = (box) => !box || box.scrollHeight - box.scrollTop - box.clientHeight < 24;

function stickIfWas(box, wasAtBottom) {
  if (!box || !wasAtBottom || historyPainting()) return;
  box.scrollTop = box.scrollHeight;
}

export function scrollToBottom() {
  const box = transcript();
  if (box && !historyPainting()) box.scrollTop = box.scrollHeight;
}

/// The scrolling box a turn lives in (the transcript or a sub-agent thread).
export function scrollBoxOf(node) {
  const sub = node?.closest?.('.subagent-thread');
  return sub || transcript();
}

// ---------------------------------------------------------------- placement

const sel = (v) => (window.CSS?.escape ? CSS.escape(v) : String(v).replace(/["\\]/g, '\\$&'));

function userMessageOfRun(box, runId) {
  if (!box || !runId) return null;
  const byRun = box.querySelector(`.msg-user[data-run-id="${sel(runId)}"]`);
  if (byRun) return byRun;
  const msgId = state.runToMsgId.get(runId);
  return msgId ? box.querySelector(`.msg-user[data-msg-id="${sel(msgId)}"]`) : null;
}

/// Whether the transcript shows the user message that started the run.
export function hasUserMessageOfRun(runId) {
  return Boolean(userMessageOfRun(transcript(), runId));
}

/// Binds the run to the oldest optimistic user message that has none yet.
export function bindRunToUserMessage(runId) {
  const box = transcript();
  if (!box || !runId || userMessageOfRun(box, runId)) return;
  const waiting = box.querySelector('.msg-user.is-optimistic:not([data-run-id])');
  if (!waiting) return;
  waiting.setAttribute('data-run-id', runId);
  const msgId = waiting.getAttribute('data-msg-id');
  if (msgId) state.runToMsgId.set(runId, msgId);
}

function newTurn(runId) {
  const turn = el('div', { class: 'ai-turn' });
  if (runId) {
    turn.setAttribute('data-run-id', runId);
    state.turnElsByRun.set(runId, turn);
  }
  return turn;
}

function placeNewTurn(box, turn, runId) {
  if (box !== transcript()) {
    box.appendChild(turn);
    return;
  }
  bindRunToUserMessage(runId);
  const anchor = userMessageOfRun(box, runId) || [...box.querySelectorAll('.msg-user')].pop();
  if (anchor) anchor.after(turn);
  else box.appendChild(turn);
}

function moveAfterUserMessage(box, turn, runId) {
  const msg = userMessageOfRun(box, runId);
  // eslint-disable-next-line no-bitwise
  if (msg && msg.parentNode === turn.parentNode && turn.compareDocumentPosition(msg) & Node.DOCUMENT_POSITION_FOLLOWING) msg.after(turn);
}

/// The turn element of a run, created (and placed) when missing.
export function findTurn(runId, allowReorder = false) {
  const id = str(runId);
  const box = containerFor(id);
  if (!id) {
    const turn = newTurn('');
    box.appendChild(turn);
    return turn;
  }
  let turn = state.turnElsByRun.get(id);
  if (turn && turn.isConnected) {
    if (!box.contains(turn)) box.appendChild(turn);
  } else {
    turn = box.querySelector(`.ai-turn[data-run-id="${sel(id)}"]`)
      || (box === transcript() ? history.parkedTurn(id) : null)
      || box.querySelector('.ai-turn.is-pending-thinking:not([data-run-id])');
    if (turn) {
      turn.setAttribute('data-run-id', id);
      state.turnElsByRun.set(id, turn);
    } else {
      turn = newTurn(id);
      placeNewTurn(box, turn, id);
      return turn;
    }
  }
  if (box === transcript() && (allowReorder || turn.classList.contains('is-live'))) moveAfterUserMessage(box, turn, id);
  return turn;
}

function turnScore(turn) {
  let score = turn.querySelectorAll('.msg-ai').length * 1000 + turn.querySelectorAll('.message-activity-section').length * 10;
  score += (turn.textContent || '').length;
  if (turn.classList.contains('is-pending-thinking')) score -= 100000;
  return score;
}

/// Leaves one turn of the run in the transcript (a history item can race a
/// live bubble); a loser with other text gives its first answer or section.
function removeDuplicateTurns(runId, keep) {
  const box = transcript();
  if (!box || !runId) return;
  const turns = [...box.querySelectorAll(`.ai-turn[data-run-id="${sel(runId)}"]`)];
  if (turns.length < 2) return;
  const kept = turns.includes(keep) ? keep : turns.reduce((a, b) => (turnScore(b) > turnScore(a) ? b : a));
  const keptText = kept.textContent || '';
  for (const turn of turns) {
    if (turn === kept) continue;
    const text = turn.textContent || '';
    if (text && text !== keptText) {
      const part = turn.querySelector('.msg-ai, .message-activity-section');
      if (part) kept.appendChild(part);
    }
    turn.remove();
  }
  state.turnElsByRun.set(runId, kept);
}

// ---------------------------------------------------------------- small parts

export function liveDots() {
  return el('span', { class: 'live-dots', 'aria-hidden': 'true' }, el('span'), el('span'), el('span'));
}

function pendingElement() {
  return el('div', { class: 'message-ai-pending', 'aria-live': 'polite', 'aria-busy': 'true' },
    el('span', { class: 'message-ai-pending-text', text: tr('msg.thinking') }), liveDots());
}

function timeStamp(ms) {
  const text = formatTurnTime(ms);
  return text ? el('div', { class: 'msg-ts', text }) : null;
}

function subagentBadge(turn, bubble) {
  turn.querySelector(':scope > .ai-subagent-badge')?.remove();
  const n = objects(bubble.subagents).length;
  if (n) turn.prepend(el('div', { class: 'ai-subagent-badge', 'data-count': String(n), text: tr('msg.subagent_count', { count: n }) }));
}

/// The labels a turn keeps past its drawing (the sub-agent count), in the
/// page's language now: after a language switch, and on turns that come
/// back from a parked chunk or a cached view.
export function relabelTurns(root) {
  if (!root) return;
  for (const b of root.querySelectorAll('.ai-subagent-badge[data-count]')) {
    const text = tr('msg.subagent_count', { count: b.dataset.count });
    if (b.textContent !== text) b.textContent = text;
  }
}

/// A user message: its text, its attachment names and its time.
export function buildUserMessage(text, attachments, ts) {
  const node = el('div', { class: 'msg-user' }, el('div', { class: 'msg-user-text', text: str(text) }));
  const names = (Array.isArray(attachments) ? attachments : [])
    .map((a) => (typeof a === 'string' ? a : str(a?.name)))
    .filter((n) => n);
  if (names.length) {
    node.appendChild(el('div', { class: 'message-attachment-list' }, ...names.map((n) => el('span', { class: 'message-attachment-chip', text: n }))));
  }
  const ms = typeof ts === 'number' ? ts : Date.parse(str(ts));
  const stamp = timeStamp(ms);
  if (stamp) node.appendChild(stamp);
  return node;
}

/// A one-line status or error note at the end of what is being drawn.
export function appendStatusLine(text, isError = false) {
  const box = (historyPainting() && history.historyStaging()) || transcript();
  if (!box) return null;
  const line = el('div', { class: isError ? 'error-line' : 'status-line', text: str(text) });
  box.appendChild(line);
  return line;
}

// ---------------------------------------------------------------- placeholder

/// The "Thinking" placeholder for a run that has produced nothing yet.
export function showPendingTurn(runId = '') {
  const id = str(runId);
  const box = transcript();
  if (!box) return null;
  let turn = id ? (state.turnElsByRun.get(id)?.isConnected ? state.turnElsByRun.get(id) : box.querySelector(`.ai-turn[data-run-id="${sel(id)}"]`)) : null;
  if (!turn) turn = box.querySelector('.ai-turn.is-pending-thinking:not([data-run-id])');
  if (!turn) {
    if (id) turn = findTurn(id);
    else {
      turn = el('div', { class: 'ai-turn is-live is-pending-thinking' });
      box.appendChild(turn);
    }
  }
  turn.classList.add('is-live', 'is-pending-thinking');
  if (id) {
    turn.setAttribute('data-run-id', id);
    state.turnElsByRun.set(id, turn);
  }
  if (!turn.querySelector('.msg-ai, .message-activity-section')) turn.replaceChildren(pendingElement());
  drawServiceReach();
  scrollToBottom();
  return turn;
}

function stoppedMark() {
  return el('div', { class: 'turn-stopped', 'data-i18n': 'msg.stopped', text: tr('msg.stopped') });
}

/// The line a failed run leaves: the reason it carries, else only that it failed.
export function failureLineText(reason) {
  const why = str(reason).trim();
  return why ? tr('status.failed_reason', { reason: messageText(why) }) : tr('status.failed');
}

const failedLine = (reason) => el('div', { class: 'error-line run-failed-line', text: failureLineText(reason) });

/// The turn of a run that failed ends with the reason; with no turn of the
/// run in the transcript, the line goes where the transcript ends.
export function markTurnFailed(runId, reason) {
  const id = str(runId);
  const why = str(reason);
  if (id) {
    state.failedRuns.delete(id);
    state.failedRuns.set(id, why);
    while (state.failedRuns.size > FAILED_RUNS_KEPT) state.failedRuns.delete(state.failedRuns.keys().next().value);
  }
  const box = transcript();
  let turn = id ? state.turnElsByRun.get(id) : null;
  if (!turn?.isConnected) turn = (id && box?.querySelector(`.ai-turn[data-run-id="${sel(id)}"]`)) || null;
  if (!turn || historyPainting()) {
    appendStatusLine(failureLineText(why), true);
    return;
  }
  turn.querySelector(':scope > .run-failed-line')?.remove();
  const stamp = turn.querySelector(':scope > .msg-ts');
  if (stamp) turn.insertBefore(failedLine(why), stamp);
  else turn.appendChild(failedLine(why));
}

/// The turn of a run the user stopped says so, whatever it holds (a stop
/// before the first word leaves it empty otherwise).
export function markTurnStopped(runId) {
  const id = str(runId);
  // A bubble of the run that comes after the stop draws the turn again.
  if (id) state.stoppedRuns.add(id);
  const box = transcript();
  if (!box) return;
  let turn = id ? state.turnElsByRun.get(id) : null;
  if (!turn?.isConnected) turn = (id && box.querySelector(`.ai-turn[data-run-id="${sel(id)}"]`)) || null;
  if (!turn) turn = box.querySelector('.ai-turn.is-pending-thinking:not([data-run-id])');
  if (!turn || turn.querySelector('.turn-stopped')) return;
  turn.classList.remove('is-pending-thinking', 'is-live');
  turn.querySelectorAll('.message-ai-pending').forEach((n) => n.remove());
  const stamp = turn.querySelector(':scope > .msg-ts');
  if (stamp) turn.insertBefore(stoppedMark(), stamp);
  else turn.appendChild(stoppedMark());
}

/// Placeholders that got content keep it; the others go.
export function clearPendingTurns() {
  const box = transcript();
  if (!box) return;
  for (const turn of box.querySelectorAll('.ai-turn.is-pending-thinking')) {
    if (turn.querySelector('.msg-ai, .message-activity-section, .perm-card')) {
      turn.classList.remove('is-pending-thinking');
      turn.querySelectorAll('.message-ai-pending').forEach((n) => n.remove());
    } else {
      const id = turn.getAttribute('data-run-id');
      if (id && state.turnElsByRun.get(id) === turn) state.turnElsByRun.delete(id);
      turn.remove();
    }
  }
}

/// A turn that starts showing content is no longer a placeholder.
export function dropPlaceholder(turn) {
  if (!turn?.classList.contains('is-pending-thinking')) return;
  turn.classList.remove('is-pending-thinking');
  turn.querySelectorAll('.message-ai-pending').forEach((n) => n.remove());
}

// ---------------------------------------------------------------- thinking

let tickTimer = 0;

/// Live thinking durations tick every 200 ms until none is left on screen.
export function startDurationTicker() {
  if (tickTimer) return;
  tickTimer = setInterval(() => {
    const live = document.querySelectorAll('.ai-thinking-duration.is-live');
    if (!live.length) {
      clearInterval(tickTimer);
      tickTimer = 0;
      return;
    }
    for (const node of live) {
      const rec = peekStreamRecord(node.getAttribute('data-run-id'));
      if (!rec || !rec.thinkingStartedAt) {
        node.classList.remove('is-live');
        continue;
      }
      const text = formatDuration(Date.now() - rec.thinkingStartedAt);
      if (node.textContent !== text) node.textContent = text;
    }
  }, 200);
}

function thinkingText(entry, runId) {
  const own = str(entry.block.content);
  const full = thinkingFull.get(`${runId}:${entry.blockIndex}`);
  if (full !== undefined) return full;
  if (entry.block.closed !== true) {
    const streamed = str(peekStreamRecord(runId)?.thinkingByKey?.[entry.key]);
    if (streamed.length > own.length) return streamed;
  }
  return own;
}

const trimLeadingBreaks = (text) => str(text).replace(/^[\r\n]+/, '');

function buildThinkingBlock(entry, runId, { liveSection, live }) {
  const key = entry.key;
  const open = state.thinkingOpen[key] === true;
  const liveTarget = live && liveSection && entry.isTarget && entry.block.closed !== true;
  const node = el('div', { class: 'message-activity-thinking', 'data-thinking-key': key, 'data-streaming-target': entry.isTarget ? '1' : null });
  const toggle = el('div', {
    class: 'ai-tool-call-item is-openable ai-thinking-toggle', role: 'button', tabindex: '0', 'aria-expanded': open ? 'true' : 'false',
  }, el('span', { class: 'ai-thinking-chevron', text: open ? '▾' : '▸' }),
  el('span', { class: 'ai-thinking-name', text: liveTarget ? tr('msg.thinking') : tr('msg.thought') }));
  if (liveTarget) toggle.appendChild(liveDots());
  const dur = Number(entry.block.durationMs);
  const duration = el('span', { class: 'ai-thinking-duration' });
  if (dur > 0) duration.textContent = formatDuration(dur);
  else if (live && entry.isTarget) {
    const rec = streamRecord(runId);
    if (!rec.thinkingStartedAt) rec.thinkingStartedAt = Date.now();
    duration.classList.add('is-live');
    duration.setAttribute('data-run-id', runId);
    duration.textContent = formatDuration(Date.now() - rec.thinkingStartedAt);
    startDurationTicker();
  }
  toggle.appendChild(duration);
  const content = el('div', { class: 'ai-thinking-content hidden' });
  node.append(toggle, content);
  node.__thinkText = thinkingText(entry, runId);
  if (entry.truncated && !entry.isTarget && !liveSection && !thinkingFull.has(`${runId}:${entry.blockIndex}`)) {
    node.setAttribute('data-think-run-id', runId);
    node.setAttribute('data-think-block-index', String(entry.blockIndex));
  }
  if (open) {
    content.textContent = trimLeadingBreaks(node.__thinkText);
    content.classList.remove('hidden');
  }
  return node;
}

/// Opens or closes a thinking block; the first opening of a clipped block
/// asks the backend for its full text.
export function toggleThinking(node) {
  const key = node.getAttribute('data-thinking-key') || '';
  const open = !(state.thinkingOpen[key] === true);
  if (open) state.thinkingOpen[key] = true;
  else delete state.thinkingOpen[key];
  const toggle = node.querySelector('.ai-thinking-toggle');
  const content = node.querySelector('.ai-thinking-content');
  toggle?.setAttribute('aria-expanded', open ? 'true' : 'false');
  const chev = node.querySelector('.ai-thinking-chevron');
  if (chev) chev.textContent = open ? '▾' : '▸';
  if (content) {
    if (open) content.textContent = trimLeadingBreaks(node.__thinkText);
    content.classList.toggle('hidden', !open);
  }
  const runId = node.getAttribute('data-think-run-id');
  const index = node.getAttribute('data-think-block-index');
  if (open && runId && index !== null) {
    const asked = `${runId}:${index}`;
    if (!thinkingAsked.has(asked)) {
      thinkingAsked.add(asked);
      sendCommand({ type: 'get_thinking', task_id: str(state.activeChatId), run_id: runId, block_index: Number(index) });
    }
  }
}

function onThinkingFull(msg) {
  const runId = str(msg.run_id);
  const index = Number(msg.block_index);
  if (!runId || !Number.isInteger(index) || typeof msg.content !== 'string') return;
  thinkingFull.set(`${runId}:${index}`, msg.content);
  const found = document.querySelectorAll(`.message-activity-thinking[data-think-run-id="${sel(runId)}"][data-think-block-index="${index}"]`);
  for (const node of found) {
    node.__thinkText = msg.content;
    node.removeAttribute('data-think-run-id');
    node.removeAttribute('data-think-block-index');
    const content = node.querySelector('.ai-thinking-content');
    if (content && !content.classList.contains('hidden')) content.textContent = trimLeadingBreaks(msg.content);
  }
}

// ---------------------------------------------------------------- sub-agents

function subagentKey(sa) {
  return str(sa.childRunId) || `${str(sa.profile) || 'sub'}-${Number(sa.depth) || 0}-0`;
}

function buildSubagentItem(sa) {
  const status = str(sa.status);
  const low = status.toLowerCase();
  let look = 'is-in-progress';
  if (low === 'finished' || low === 'completed') look = 'is-completed';
  else if (low === 'failed' || low === 'cancelled' || low === 'canceled') look = 'is-error';
  const key = subagentKey(sa);
  const open = state.expandedSubagents[key] === true;
  const node = el('div', { class: `message-subagent-item ${look}`, 'data-subagent-key': key });
  const toggle = el('button', { type: 'button', class: 'message-subagent-toggle', 'aria-expanded': open ? 'true' : 'false' },
    el('span', { class: 'message-subagent-chevron', text: open ? '▾' : '▸' }),
    el('span', { class: 'message-subagent-label', text: tr('msg.subagent_label', { label: subagentLabel(sa, tr) }) }),
    el('span', { class: 'message-subagent-status', text: subagentStatusText(status, tr) }));
  const openBtn = el('button', {
    type: 'button', class: 'message-subagent-open', title: tr('subagent.open'), text: tr('common.open'),
    'data-child-run-id': str(sa.childRunId), 'data-profile': str(sa.profile), 'data-status': status,
  });
  openBtn.__prompt = str(sa.prompt).slice(0, 800);
  const summary = el('div', { class: `message-subagent-summary${open ? '' : ' hidden'}` });
  node.__summary = str(sa.summary);
  fillSubagentSummary(summary, node.__summary, open);
  node.append(el('div', { class: 'message-subagent-head' }, toggle, openBtn), summary);
  return node;
}

function fillSubagentSummary(box, text, open) {
  box.replaceChildren();
  if (!blank(text)) {
    const md = el('div', { class: 'md' });
    setMarkdown(md, text);
    box.appendChild(md);
  } else if (open) {
    box.appendChild(el('div', { class: 'message-subagent-empty', text: tr('subagent.no_summary') }));
  }
}

function toggleSubagent(node) {
  const key = node.getAttribute('data-subagent-key') || '';
  const open = !(state.expandedSubagents[key] === true);
  if (open) state.expandedSubagents[key] = true;
  else delete state.expandedSubagents[key];
  node.querySelector('.message-subagent-toggle')?.setAttribute('aria-expanded', open ? 'true' : 'false');
  const chev = node.querySelector('.message-subagent-chevron');
  if (chev) chev.textContent = open ? '▾' : '▸';
  const summary = node.querySelector('.message-subagent-summary');
  if (summary) {
    fillSubagentSummary(summary, node.__summary, open);
    summary.classList.toggle('hidden', !open);
  }
}

// ---------------------------------------------------------------- text

/// Markdown into an element: raw (for the deferred pass) during a history
/// paint, else rendered with its code highlighted.
export function setMarkdown(md, text) {
  const clean = str(text).replace(CARET, '');
  if (historyPainting()) {
    md.classList.add('stream-plain');
    md.setAttribute('data-raw-md', clean);
    md.textContent = clean;
    return;
  }
  md.innerHTML = renderMarkdown(clean);
  highlightWithin(md);
}

// ---------------------------------------------------------------- activity sections

const toolLine = (tc) => `${toolStatusSymbol(str(tc.status))} ${toolTitleLine(tc)}`;

/// Applies the section's expand state: classes, chevron, body and preview.
export function applyExpand(section, runId) {
  const key = section.getAttribute('data-activity-key') || '';
  const live = section.classList.contains('is-live');
  let open = state.expandedActivity[key];
  if (open === undefined && !live) open = state.expandedActivity[liveActivityKey(runId)];
  open = open === true;
  section.classList.toggle('is-expanded', open);
  const strip = section.querySelector('.message-activity-strip');
  strip?.classList.toggle('is-expanded', open);
  strip?.setAttribute('aria-expanded', open ? 'true' : 'false');
  const chev = section.querySelector('.message-activity-chevron');
  if (chev) chev.textContent = open ? '▲' : '▼';
  section.querySelector('.message-activity-body')?.classList.toggle('hidden', !open);
  section.querySelector('.message-activity-preview')?.classList.toggle('hidden', open || !live);
}

export function buildSectionShell(key, { live, hasError, ephemeral } = {}) {
  const section = el('div', {
    class: `message-activity-section${live ? ' is-live' : ''}${hasError ? ' has-error' : ''}`,
    'data-activity-key': key, 'data-ephemeral': ephemeral ? '1' : null,
  });
  const strip = el('button', { type: 'button', class: 'message-activity-strip', 'aria-expanded': 'false' },
    el('span', { class: 'message-activity-bar' }), el('span', { class: 'message-activity-chevron', text: '▼' }));
  const preview = el('div', { class: 'message-activity-preview hidden' },
    el('span', { class: 'message-activity-preview-text' }), liveDots());
  const body = el('div', { class: 'message-activity-body hidden' });
  section.append(strip, preview, body);
  return section;
}

export function setPreview(section, text, dots) {
  const node = section.querySelector('.message-activity-preview-text');
  if (node && node.textContent !== text) node.textContent = text;
  section.querySelector('.message-activity-preview .live-dots')?.classList.toggle('hidden', !dots);
}

function buildSection(group, runId, { live, isLiveSection, bubble }) {
  const key = isLiveSection ? liveActivityKey(runId) : group.key;
  const section = buildSectionShell(key, { live: isLiveSection, hasError: group.hasError });
  const body = section.querySelector('.message-activity-body');
  for (const e of group.entries) {
    if (e.kind === 'thinking') body.appendChild(buildThinkingBlock(e, runId, { liveSection: isLiveSection, live }));
    else if (e.kind === 'tool') body.appendChild(buildToolCard(e.tool, e.key, { toolOpen: state.toolOpen }));
    else if (e.kind === 'subagent') body.appendChild(buildSubagentItem(e.subagent));
  }
  let text;
  if (isLiveSection) {
    const rec = peekStreamRecord(runId);
    text = livePreviewText(runId, str(rec?.thinkingByKey?.[rec.thinkingBlockKey]), bubble);
  } else {
    text = lastChars(previewLines(group.entries, { t: tr, toolLine }).join('\n'));
  }
  const openTarget = isLiveSection && group.entries.some((e) => e.kind === 'thinking' && e.isTarget && e.block.closed !== true);
  setPreview(section, text, openTarget);
  applyExpand(section, runId);
  return section;
}

/// Collapses the run's live section once its answer text starts (the
/// user's choice stays saved for the finished turn).
export function collapseLiveSection(runId) {
  const turn = state.turnElsByRun.get(str(runId));
  const section = turn?.querySelector('.message-activity-section.is-live');
  if (!section) return;
  section.classList.remove('is-live', 'is-expanded');
  section.querySelector('.message-activity-strip')?.classList.remove('is-expanded');
  section.querySelector('.message-activity-strip')?.setAttribute('aria-expanded', 'false');
  const chev = section.querySelector('.message-activity-chevron');
  if (chev) chev.textContent = '▼';
  section.querySelector('.message-activity-body')?.classList.add('hidden');
  section.querySelector('.message-activity-preview')?.classList.add('hidden');
}

function toggleSection(section) {
  const turn = section.closest('.ai-turn');
  const runId = turn?.getAttribute('data-run-id') || '';
  const key = section.getAttribute('data-activity-key') || '';
  const wasOpen = section.classList.contains('is-expanded');
  state.expandedActivity[key] = !wasOpen;
  const box = scrollBoxOf(section);
  const before = section.getBoundingClientRect().top;
  applyExpand(section, runId);
  // Opening a live section shows the run's thinking at once, untyped.
  if (!wasOpen && section.classList.contains('is-live')) {
    const rec = peekStreamRecord(runId);
    const text = str(rec?.thinkingByKey?.[rec?.thinkingBlockKey]);
    const tw = typewriterOf(runId);
    if (tw && text.length > tw.thinkShown.length) tw.thinkShown = text;
    if (text) live.showLiveThinking(runId, text, null);
  }
  if (box) {
    box.scrollTop += section.getBoundingClientRect().top - before;
    history.recomputeStick();
  }
}

// ---------------------------------------------------------------- copy action

let copyIcon = null;
function buildCopyAction(text) {
  const label = el('span', { class: 'ai-msg-action-label', text: tr('common.copy') });
  // Fixed markup of our own (no outside data): the copy icon, parsed once
  // and cloned for every answer.
  if (!copyIcon) {
    copyIcon = el('span', { class: 'ai-msg-action-icon', 'aria-hidden': 'true' });
    copyIcon.innerHTML = '<svg viewBox="0 0 16 16" width="14" height="14"><rect x="5" y="5" width="8" height="9" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M3 11V3.5A1.5 1.5 0 0 1 4.5 2H10" fill="none" stroke="currentColor" stroke-width="1.3"/></svg>';
  }
  const icon = copyIcon.cloneNode(true);
  const btn = el('button', { type: 'button', class: 'ai-msg-action', 'aria-label': tr('chat.copy_answer'), title: tr('common.copy') }, icon, label);
  btn.__copyText = text;
  return el('div', { class: 'ai-msg-actions' }, btn);
}

async function copyAnswer(btn) {
  if (!(await copyText(btn.__copyText))) return;
  const label = btn.querySelector('.ai-msg-action-label');
  btn.classList.add('is-copied');
  if (label) label.textContent = tr('chat.copied');
  btn.title = tr('misc.copied');
  clearTimeout(btn.__copiedTimer);
  btn.__copiedTimer = setTimeout(() => {
    btn.classList.remove('is-copied');
    if (label) label.textContent = tr('common.copy');
    btn.title = tr('common.copy');
  }, 2000);
}

function copyTextOf(bubble) {
  const segs = objects(bubble.contentSegments);
  for (let i = segs.length - 1; i >= 0; i -= 1) if (!blank(segs[i].text)) return str(segs[i].text).replace(CARET, '').trim();
  return str(bubble.content).replace(CARET, '').trim();
}

// ---------------------------------------------------------------- renderBubble

function tsOf(ts, bubble) {
  const parsed = Date.parse(str(ts));
  if (Number.isFinite(parsed)) return parsed;
  const own = Number(bubble.tsMs);
  return Number.isFinite(own) && own > 0 ? own : 0;
}

function lastSegmentClosed(bubble) {
  const segs = textSegments(bubble);
  return segs.length ? segs[segs.length - 1].closed === true : false;
}

/// Draws (or redraws) the turn of a run from its bubble. `live` marks a
/// running snapshot; `ts` is the item's time (ISO text).
export function renderBubble(runId, bubble, { live = false, ts } = {}) {
  if (!bubble || typeof bubble !== 'object' || Array.isArray(bubble) || bubble.type !== 'ai') return null;
  const id = str(runId);
  const liveIP = Boolean(live) && bubble.isDone !== true;
  const turn = findTurn(id, liveIP);
  const box = scrollBoxOf(turn);
  // A turn drawn while a history paints is never followed to the bottom
  // (see stickIfWas): its box's geometry is not read, as reading it would
  // lay out the transcript again for each turn of an older chunk.
  const wasAtBottom = !historyPainting() && nearBottom(box);
  turn.classList.toggle('is-live', liveIP);
  turn.__chatItem = { kind: 'bubble', run_id: id, bubble, ts };
  const timeMs = tsOf(ts, bubble);
  removeDuplicateTurns(id, turn);

  let rec = null;
  if (liveIP) {
    rec = noteLiveBubble(id, bubble);
    if (rec.textStarted) collapseLiveSection(id);
  }
  const timeline = buildTimeline(bubble);
  const sKey = structureKey(bubble, timeline);
  if (liveIP && rec.structureKey === sKey && turn.querySelector('.msg-ai.is-streaming, .message-activity-section')) {
    handToTypewriter(id, rec, false);
    return turn;
  }
  const fp = textFingerprint(bubble);
  let keptAnswers = null;
  if (liveIP && !lastSegmentClosed(bubble) && rec.textFingerprint === fp) {
    const found = [...turn.querySelectorAll(':scope > .msg-ai:not(.is-streaming)')];
    if (found.length) keptAnswers = found;
  }
  let keptThinking = null;
  if (liveIP) {
    rec.structureKey = sKey;
    rec.textFingerprint = fp;
    const openLive = turn.querySelector('.message-activity-section.is-live.is-expanded .message-activity-thinking[data-streaming-target="1"]');
    if (openLive && state.thinkingOpen[openLive.getAttribute('data-thinking-key')] === true) keptThinking = openLive;
  }

  turn.replaceChildren();
  const groups = groupActivity(timeline, isErrorStatus);
  const liveIdx = liveActivityIndex(groups, liveIP);
  if (liveIP && !groups.length) {
    turn.classList.add('is-pending-thinking');
    turn.appendChild(pendingElement());
    // A request the user cannot see could only time out: its card shows even here.
    for (const perm of objects(bubble.pendingPermissions)) turn.appendChild(buildPermissionCard(perm, { runId: id }));
    subagentBadge(turn, bubble);
    const stamp = timeStamp(timeMs);
    if (stamp) turn.appendChild(stamp);
    stickIfWas(box, wasAtBottom);
    return turn;
  }
  turn.classList.remove('is-pending-thinking');

  let streamingBuilt = false;
  groups.forEach((group, gi) => {
    if (group.kind === 'activity') {
      const section = buildSection(group, id, { live: liveIP, isLiveSection: gi === liveIdx, bubble });
      if (keptThinking && gi === liveIdx) {
        const fresh = section.querySelector(`.message-activity-thinking[data-thinking-key="${sel(keptThinking.getAttribute('data-thinking-key'))}"]`);
        if (fresh) fresh.replaceWith(keptThinking);
      }
      turn.appendChild(section);
      return;
    }
    const entry = group.entry;
    const text = entry.text.replace(CARET, '');
    const streaming = liveIP && entry.final && !lastSegmentClosed(bubble);
    if (!streaming && keptAnswers?.length) {
      turn.appendChild(keptAnswers.shift());
      return;
    }
    const block = el('div', { class: `msg-ai${streaming || (!live && bubble.isDone !== true) ? ' is-streaming' : ''}` });
    const md = el('div', { class: 'md' });
    block.appendChild(md);
    if (streaming) {
      block.setAttribute('data-stream-answer', '1');
      md.classList.add('stream-plain', 'has-caret');
      prepareStreamingAnswer(id, text);
      streamingBuilt = true;
    } else {
      setMarkdown(md, text);
    }
    turn.appendChild(block);
  });
  if (streamingBuilt) collapseLiveSection(id);

  for (const perm of objects(bubble.pendingPermissions)) turn.appendChild(buildPermissionCard(perm, { runId: id }));
  if (bubble.isDone === true) {
    const copy = copyTextOf(bubble);
    if (copy) turn.appendChild(buildCopyAction(copy));
  }
  subagentBadge(turn, bubble);
  if (bubble.isDone === true && (bubble.stoppedByUser === true || state.stoppedRuns.has(id))) turn.appendChild(stoppedMark());
  if (bubble.isDone === true && (bubble.runFailed === true || state.failedRuns.has(id))) {
    turn.appendChild(failedLine(state.failedRuns.has(id) ? state.failedRuns.get(id) : bubble.failureText));
  }
  const stamp = timeStamp(timeMs);
  if (stamp) turn.appendChild(stamp);

  if (liveIP) {
    redrawOpenedAnswer(id);
    handToTypewriter(id, rec, true);
  }
  stickIfWas(box, wasAtBottom);
  return turn;
}

/// The stream record's text and thinking go to the typewriter; after a
/// rebuild the thinking already shown is not typed again.
function handToTypewriter(runId, rec, rebuilt) {
  const thinking = str(rec.thinkingByKey[rec.thinkingBlockKey]);
  if (rebuilt) {
    const tw = typewriterOf(runId, true);
    tw.thinkShown = thinking.length >= tw.thinkShown.length ? thinking : tw.thinkShown;
    tw.thinkDrawn = null;
  }
  feedTypewriter(runId, { text: rec.text, thinking });
}

// ---------------------------------------------------------------- clicks

/// The one click handler of the transcript and the sub-agent panel.
export function handleTranscriptClick(ev) {
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target) return;
  const link = target.closest('a[href]');
  if (link) {
    handleLinkClick(ev, link);
    return;
  }
  const copy = target.closest('.ai-msg-action');
  if (copy) {
    copyAnswer(copy);
    return;
  }
  const strip = target.closest('.message-activity-strip');
  if (strip) {
    toggleSection(strip.closest('.message-activity-section'));
    return;
  }
  const thinking = target.closest('.ai-thinking-toggle');
  if (thinking) {
    toggleThinking(thinking.closest('.message-activity-thinking'));
    return;
  }
  const openSub = target.closest('.message-subagent-open');
  if (openSub) {
    subagents.openSubagentView({
      runId: openSub.getAttribute('data-child-run-id') || '', prompt: openSub.__prompt || '',
      profile: openSub.getAttribute('data-profile') || '', status: openSub.getAttribute('data-status') || '',
    });
    return;
  }
  const subToggle = target.closest('.message-subagent-toggle');
  if (subToggle) {
    toggleSubagent(subToggle.closest('.message-subagent-item'));
    return;
  }
  const card = target.closest('.message-timeline-tool.is-openable');
  if (card && !target.closest('.ai-tool-detail')) toggleToolCard(card);
}

function handleTranscriptKey(ev) {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target) return;
  if (target.matches('.ai-thinking-toggle')) {
    ev.preventDefault();
    toggleThinking(target.closest('.message-activity-thinking'));
  } else if (target.matches('.message-timeline-tool.is-openable')) {
    ev.preventDefault();
    toggleToolCard(target);
  }
}

/// Middle clicks on links would open them beside the page's own handling.
function handleAuxClick(ev) {
  const link = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
  if (link) ev.preventDefault();
}

/// Wires a container (the transcript, or the sub-agent thread) to the delegate.
export function attachClickDelegate(node) {
  if (!node || node.__turnDelegate) return;
  node.__turnDelegate = true;
  node.addEventListener('click', handleTranscriptClick);
  node.addEventListener('keydown', handleTranscriptKey);
  node.addEventListener('auxclick', handleAuxClick);
}

/// Turns drawn in the old language are drawn again in the new one.
export function redrawFinishedTurns() {
  const box = transcript();
  if (!box) return;
  for (const turn of box.querySelectorAll('.ai-turn:not(.is-live)')) {
    const item = turn.__chatItem;
    if (item?.bubble && item.run_id) renderBubble(item.run_id, item.bubble, { live: false, ts: item.ts });
  }
}

/// `feedTypewriter(runId, {text, thinking})` raises what the run's
/// typewriter is to show and runs it; `showLiveThinking(runId, text, at)`
/// draws a live turn's thinking line. `history` holds historyStaging(),
/// parkedTurn(runId) and recomputeStick(); `subagents` subagentThreadFor(runId)
/// and openSubagentView({ runId, prompt, profile, status }).
export function setupTurns({ feedTypewriter: feed, showLiveThinking, history: historyOps, subagents: subagentOps }) {
  feedTypewriter = feed;
  live = { showLiveThinking };
  history = { historyStaging: historyOps.historyStaging, parkedTurn: historyOps.parkedTurn, recomputeStick: historyOps.recomputeStick };
  subagents = { subagentThreadFor: subagentOps.subagentThreadFor, openSubagentView: subagentOps.openSubagentView };
  attachClickDelegate(transcript());
  onLanguageApplied('turns', () => relabelTurns(transcript()));
  on('thinking_full', onThinkingFull);
}
