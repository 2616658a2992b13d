// A live reply as it arrives: bubble snapshots many times a second, answer
// pieces (`delta`) and reasoning pieces (`thinking`). What was streamed goes
// into the run's records (live_record.js); a typewriter types it out at a
// speed that follows the backlog; at most one bubble is drawn per animation
// frame; the final bubble is squared with the streamed text and drawn as the
// finished turn. The turns (turns.js) own a turn's elements: this module
// feeds them and never the other way round (the turns are handed the
// typewriter's feed when they are set up).
import { state } from '../state.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { runOf, setTaskBusy } from './run_state.js';
import { buildTimeline, liveActivityKey } from './timeline.js';
import { mergeDelta, reconcileFinal, typeStep } from './stream_text.js';
import {
  streamRecord, peekStreamRecord, typewriterOf, textFollowedIn, openAnswerAfterClosed, livePreviewText, coalesceRender,
  takeCoalescedRender, dropCoalescedRender,
} from './live_record.js';
import {
  renderBubble, findTurn, bindRunToUserMessage, hasUserMessageOfRun, collapseLiveSection, applyExpand, buildSectionShell,
  setPreview, dropPlaceholder, startDurationTicker, scrollBoxOf, transcript, historyPainting,
} from './turns.js';

const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const blank = (v) => str(v).trim() === '';
// Run ids come from the network: only a string names a run.
const runIdOf = (v) => (typeof v === 'string' ? v.trim() : '');
const CARET = /▌/g;

state.finalizedRuns = state.finalizedRuns instanceof Set ? state.finalizedRuns : new Set();
let bubbleRaf = 0;
// The history window's check after a live turn grew; handed in at set-up
// (the history imports this module). Until then there is nothing to unload.
let unloadCheck = () => undefined;

// ---------------------------------------------------------------- typewriter

/// Raises the typing targets (never lowers them) and runs the loop.
export function feedTypewriter(runId, { text, thinking } = {}) {
  const id = str(runId);
  if (state.finalizedRuns.has(id)) return;
  const tw = typewriterOf(id, true);
  const rec = streamRecord(id);
  if (typeof text === 'string' && text.length >= tw.textTarget.length) {
    tw.textTarget = text;
    if (text.length >= rec.text.length) rec.text = text;
  }
  if (typeof thinking === 'string' && thinking.length >= tw.thinkTarget.length) {
    tw.thinkTarget = thinking;
    const key = rec.thinkingBlockKey;
    if (thinking.length >= str(rec.thinkingByKey[key]).length && !rec.frozenThinking.has(key)) rec.thinkingByKey[key] = thinking;
  }
  tw.idle = 0;
  if (!tw.raf) {
    tw.last = 0;
    tw.raf = requestAnimationFrame((ts) => typeFrame(id, ts));
  }
}

export function stopTypewriter(runId) {
  const id = str(runId);
  const tw = state.typewriters.get(id);
  if (tw?.raf) cancelAnimationFrame(tw.raf);
  state.typewriters.delete(id);
}

export function stopTypewriters() {
  for (const id of [...state.typewriters.keys()]) stopTypewriter(id);
}

function drawAnswer(runId, text, caret) {
  const turn = findTurn(runId);
  turn.classList.add('is-live');
  dropPlaceholder(turn);
  const blocks = turn.querySelectorAll('.msg-ai.is-streaming[data-stream-answer="1"]');
  let block = blocks[blocks.length - 1];
  let md = block?.querySelector('.md.stream-plain');
  if (!md) {
    md = document.createElement('div');
    md.className = 'md stream-plain';
    block = document.createElement('div');
    block.className = 'msg-ai is-streaming';
    block.setAttribute('data-stream-answer', '1');
    block.appendChild(md);
    const tail = turn.querySelector(':scope > .perm-card, :scope > .ai-msg-actions, :scope > .msg-ts');
    turn.insertBefore(block, tail);
    collapseLiveSection(runId);
  }
  md.classList.toggle('has-caret', caret);
  const shown = md.textContent.replace(CARET, '');
  if (text.startsWith(shown) && !md.querySelector('*')) {
    if (text.length > shown.length) md.appendChild(document.createTextNode(text.slice(shown.length)));
  } else {
    md.textContent = text;
  }
}

function typeFrame(runId, ts) {
  const tw = state.typewriters.get(runId);
  if (!tw) return;
  tw.raf = 0;
  if (state.finalizedRuns.has(runId)) return;
  const step = tw.last ? Math.min(50, ts - tw.last) : 16;
  tw.last = ts;
  let drew = false;
  let moving = false;
  // Scroll positions are read and written at the start of a frame, while the
  // layout is still clean: reading them after drawing would force a layout
  // of the whole transcript in every frame.
  const turnNow = state.turnElsByRun.get(runId);
  const box = historyPainting() ? null : (turnNow ? scrollBoxOf(turnNow) : transcript());
  if (box && tw.stick) box.scrollTop = box.scrollHeight;
  const atBottom = box ? box.scrollHeight - box.scrollTop - box.clientHeight < 80 : false;
  const heightBefore = box ? box.scrollHeight : -1;
  try {
    // A closed segment is drawn by the turn itself, never typed.
    if ((tw.textTarget || tw.textShown) && !peekStreamRecord(runId)?.frozenSegKey) {
      tw.textShown = typeStep(tw.textShown, tw.textTarget, tw.done, step);
      const caret = !tw.done || tw.textShown.length < tw.textTarget.length;
      const drawn = `${caret ? 1 : 0}${tw.textShown}`;
      if (drawn !== tw.textDrawn && tw.textShown) {
        drawAnswer(runId, tw.textShown, caret);
        tw.textDrawn = drawn;
        drew = true;
      }
      if (tw.textShown !== tw.textTarget) moving = true;
    }
    if (tw.thinkTarget) {
      tw.thinkShown = typeStep(tw.thinkShown, tw.thinkTarget, tw.done, step);
      if (tw.thinkShown !== tw.thinkDrawn) {
        showLiveThinking(runId, tw.thinkShown, null);
        tw.thinkDrawn = tw.thinkShown;
        drew = true;
      }
      if (tw.thinkShown !== tw.thinkTarget) moving = true;
    }
  } catch (err) {
    console.warn('typewriter frame failed', err);
  }
  // While a channel moves every drawing frame keeps the bottom in view; the
  // frame that completes both only when the height changed since.
  tw.stick = Boolean(drew && atBottom && (moving || heightBefore !== tw.height));
  tw.height = heightBefore;
  if (tw.stick && !moving) {
    tw.stick = false;
    requestAnimationFrame(() => { if (box && box.isConnected) box.scrollTop = box.scrollHeight; });
  }
  if (moving) tw.idle = 0;
  else if (!tw.done) tw.idle += 1;
  if (moving || (!tw.done && tw.idle < 30)) tw.raf = requestAnimationFrame((t) => typeFrame(runId, t));
}

// ---------------------------------------------------------------- live thinking

/// Makes sure the turn has its live activity section and shows the run's
/// reasoning in it: in the open streaming block, else in the preview.
export function showLiveThinking(runId, text, bubble) {
  const id = str(runId);
  const turn = findTurn(id);
  let section = turn.querySelector('.message-activity-section.is-live');
  if (!section) {
    const rec = peekStreamRecord(id);
    if (rec?.textStarted) return;
    section = buildSectionShell(liveActivityKey(id), { live: true, ephemeral: true });
    const parts = turn.querySelectorAll(':scope > .msg-ai, :scope > .message-activity-section');
    if (turn.querySelector(':scope > .msg-ai') && parts.length) parts[parts.length - 1].after(section);
    else turn.insertBefore(section, turn.querySelector(':scope > .perm-card, :scope > .ai-msg-actions, :scope > .msg-ts'));
    dropPlaceholder(turn);
    turn.classList.add('is-live');
    applyExpand(section, id);
  }
  const value = str(text).replace(/^[\r\n]+/, '');
  const body = section.querySelector('.message-activity-body');
  const expanded = section.classList.contains('is-expanded');
  let block = body.querySelector('.message-activity-thinking[data-streaming-target="1"]');
  if (expanded) {
    if (!block) block = body.querySelector('.message-activity-thinking');
    if (!block) {
      block = document.createElement('div');
      block.className = 'message-activity-thinking';
      block.setAttribute('data-thinking-key', `live-${id}`);
      block.setAttribute('data-streaming-target', '1');
      const toggle = document.createElement('div');
      toggle.className = 'ai-tool-call-item is-openable ai-thinking-toggle';
      toggle.setAttribute('role', 'button');
      toggle.setAttribute('tabindex', '0');
      toggle.setAttribute('aria-expanded', 'true');
      toggle.textContent = `▾ ${tr('msg.thinking')}`;
      const content = document.createElement('div');
      content.className = 'ai-thinking-content hidden';
      block.append(toggle, content);
      state.thinkingOpen[`live-${id}`] = true;
      body.prepend(block);
    }
    const content = block.querySelector('.ai-thinking-content');
    if (value.length >= str(block.__thinkText).length) block.__thinkText = value;
    if (content) {
      const open = state.thinkingOpen[block.getAttribute('data-thinking-key')] === true;
      if (!content.classList.contains('hidden') || open) {
        const follow = content.scrollHeight - content.scrollTop - content.clientHeight < 48;
        const shown = content.textContent;
        if (value.startsWith(shown)) {
          if (value.length > shown.length) content.appendChild(document.createTextNode(value.slice(shown.length)));
        } else content.textContent = value;
        content.classList.remove('hidden');
        if (follow) content.scrollTop = content.scrollHeight;
      }
    }
    return;
  }
  if (block) {
    const content = block.querySelector('.ai-thinking-content');
    if (content?.classList.contains('hidden') && value.length >= str(block.__thinkText).length) block.__thinkText = value;
  }
  const preview = livePreviewText(id, str(text), bubble);
  setPreview(section, preview, !blank(text));
  section.querySelector('.message-activity-preview')?.classList.remove('hidden');
}

// ---------------------------------------------------------------- finishing

/// The run's turn loses every live mark: placeholder, caret, streaming classes.
export function finishTurn(runId) {
  const id = str(runId);
  const turn = state.turnElsByRun.get(id);
  if (!turn || !turn.isConnected) return;
  turn.classList.remove('is-live', 'is-pending-thinking');
  turn.querySelectorAll('.message-ai-pending').forEach((n) => n.remove());
  turn.querySelectorAll('.msg-ai.is-streaming').forEach((n) => n.classList.remove('is-streaming'));
  for (const md of turn.querySelectorAll('.md')) {
    md.classList.remove('stream-plain', 'has-caret');
    if (!md.querySelector('*') && md.textContent.includes('▌')) md.textContent = md.textContent.replace(CARET, '');
  }
  for (const section of turn.querySelectorAll('.message-activity-section.is-live')) {
    section.classList.remove('is-live');
    applyExpand(section, id);
  }
}

function renderPending() {
  bubbleRaf = 0;
  const p = takeCoalescedRender();
  if (!p || state.finalizedRuns.has(p.runId)) return;
  try {
    renderBubble(p.runId, p.bubble, p.opts);
  } catch (err) {
    console.warn('bubble render failed', err);
  }
  unloadCheck();
}

function onBubble(msg) {
  const runId = runIdOf(msg.run_id);
  const bubble = msg.bubble;
  if (!runId || !bubble || typeof bubble !== 'object' || Array.isArray(bubble)) return;
  const chat = str(msg.task_id) || str(state.activeChatId);
  const done = msg.done === true || bubble.isDone === true;
  if (done && !hasUserMessageOfRun(runId) && (!runOf(chat).busy || state.finalizedRuns.has(runId))) return;
  bindRunToUserMessage(runId);
  if (done) {
    const active = runOf(chat).runId;
    if (!active || active === runId) setTaskBusy(chat, false, { clearRunId: true });
    if (chat && str(state.activeChatId) && chat !== str(state.activeChatId)) return;
  }
  if (!done) {
    state.finalizedRuns.delete(runId);
    // Known at once, not at the next frame: the pieces right behind this
    // bubble need it.
    streamRecord(runId).textFollowed = textFollowedIn(buildTimeline(bubble));
    coalesceRender({ runId, bubble, opts: { live: true, ts: msg.ts } });
    if (!bubbleRaf) bubbleRaf = requestAnimationFrame(renderPending);
    return;
  }
  try {
    const rec = peekStreamRecord(runId);
    const tw = typewriterOf(runId);
    const final = { ...reconcileFinal(bubble, rec?.text || tw?.textTarget || ''), isDone: true };
    dropCoalescedRender(runId);
    state.finalizedRuns.add(runId);
    renderBubble(runId, final, { live: false, ts: msg.ts });
    if (tw) tw.done = true;
    stopTypewriter(runId);
    finishTurn(runId);
    state.liveStreams.delete(runId);
  } catch (err) {
    console.warn('bubble render failed', err);
    setTaskBusy(chat, false, { clearRunId: true });
  }
  unloadCheck();
}

/// Pieces of a run this page knows nothing of (no message of it, no turn, the
/// chat idle) would open a turn that nothing ever finishes: they are dropped,
/// as the final bubble of such a run would be.
function unknownRun(runId, msg) {
  if (hasUserMessageOfRun(runId) || state.turnElsByRun.get(runId)?.isConnected) return false;
  return !runOf(str(msg.task_id) || str(state.activeChatId)).busy;
}

function onDelta(msg) {
  const runId = runIdOf(msg.run_id);
  if (!runId) return;
  bindRunToUserMessage(runId);
  if (unknownRun(runId, msg)) return;
  state.finalizedRuns.delete(runId);
  const text = typeof msg.text === 'string' ? msg.text : '';
  if (!text) return;
  const rec = streamRecord(runId);
  if (rec.frozenSegKey) {
    // A closed answer that is still the reply's last entry: the piece may be a
    // late repeat of it. One that a tool call followed cannot grow any more,
    // so the piece opens the next answer, which the bubbles have not shown yet.
    if (!rec.textFollowed) return;
    openAnswerAfterClosed(runId);
  }
  rec.text = mergeDelta(rec.text, text);
  rec.fromDeltas = true;
  rec.textStarted = true;
  collapseLiveSection(runId);
  feedTypewriter(runId, { text: rec.text });
  unloadCheck();
}

function onThinking(msg) {
  const runId = runIdOf(msg.run_id);
  if (!runId) return;
  bindRunToUserMessage(runId);
  if (unknownRun(runId, msg)) return;
  state.finalizedRuns.delete(runId);
  const text = typeof msg.text === 'string' ? msg.text : '';
  if (!text) return;
  const rec = streamRecord(runId);
  if (!rec.thinkingStartedAt) rec.thinkingStartedAt = Date.now();
  const key = rec.thinkingBlockKey;
  if (!rec.frozenThinking.has(key)) rec.thinkingByKey[key] = str(rec.thinkingByKey[key]) + text;
  startDurationTicker();
  feedTypewriter(runId, { thinking: str(rec.thinkingByKey[key]) || text });
  unloadCheck();
}

/// `unloadCheck()` is the history window's: it lets turns far above the
/// view go once a live turn has grown.
export function setupStream({ unloadCheck: check }) {
  unloadCheck = check;
  on('bubble', onBubble);
  on('delta', onDelta);
  on('thinking', onThinking);
}
