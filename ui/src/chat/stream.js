// A live reply as it arrives: bubble snapshots many times a second, answer
// pieces (`delta`) and reasoning pieces (`thinking`). Per run a stream record
// keeps what was streamed; a typewriter types it out at a speed that follows
// the backlog; at most one bubble is drawn per animation frame; the final
// bubble is squared with the streamed text and drawn as the finished turn.
import { state } from '../state.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { call } from '../lib/plugs.js';
import { runOf, setTaskBusy } from './run_state.js';
import {
  buildTimeline, groupActivity, liveActivityIndex, liveActivityKey, previewLines, lastChars, objects, textSegments, toolIdOf,
  thinkingBlocks,
} from './timeline.js';
import { mergeDelta, chooseText, joinHandedOn, reconcileFinal, typeStep } from './stream_text.js';
import { toolStatusSymbol, toolTitleLine, isErrorStatus } from './tool_cards.js';
import {
  renderBubble, findTurn, bindRunToUserMessage, hasUserMessageOfRun, collapseLiveSection, applyExpand, buildSectionShell,
  setPreview, dropPlaceholder, startDurationTicker, scrollBoxOf, transcript, historyPainting,
} from './turns.js';

const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const blank = (v) => str(v).trim() === '';
// Run ids come from the network: only a string names a run.
const runIdOf = (v) => (typeof v === 'string' ? v.trim() : '');
const CARET = /▌/g;

state.liveStreams = new Map();
state.typewriters = new Map();
state.finalizedRuns = state.finalizedRuns instanceof Set ? state.finalizedRuns : new Set();
let pendingRender = null;
let bubbleRaf = 0;

// ---------------------------------------------------------------- stream records

/// The run's stream record, created on first use.
export function streamRecord(runId) {
  const id = str(runId);
  let rec = state.liveStreams.get(id);
  if (!rec) {
    rec = {
      text: '', thinkingByKey: {}, thinkingBlockKey: 'thinking-0-root', structureKey: '', textFingerprint: '',
      activeSegKey: '', frozenSegKey: '', frozenThinking: new Set(), thinkingStartedAt: 0, liveBubble: null,
      textStarted: false, fromDeltas: false, toolIds: new Set(), textFollowed: false,
    };
    state.liveStreams.set(id, rec);
  }
  return rec;
}

export const peekStreamRecord = (runId) => state.liveStreams.get(str(runId)) || null;

/// Every stream record goes (an optimistic send, a chat or workspace switch).
export function dropLiveStreams() {
  state.liveStreams.clear();
}

// ---------------------------------------------------------------- typewriter

/// The run's typewriter (created with `create`).
export function typewriterOf(runId, create = false) {
  const id = str(runId);
  let tw = state.typewriters.get(id);
  if (!tw && create) {
    tw = { textTarget: '', textShown: '', thinkTarget: '', thinkShown: '', done: false, raf: 0, last: 0, idle: 0, textDrawn: null, thinkDrawn: null, height: -1 };
    state.typewriters.set(id, tw);
  }
  return tw || null;
}

/// The segment's text is on screen already (the turn drew it): nothing to type.
function setTextNow(runId, text) {
  const tw = typewriterOf(runId, true);
  tw.textTarget = text;
  tw.textShown = text;
  tw.textDrawn = `1${text}`;
}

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

/// The live section's preview: one line per entry, then "Thinking" while
/// reasoning streams into a block the bubble does not show yet.
export function livePreviewText(runId, thinkingText, bubble) {
  const id = str(runId);
  const rec = peekStreamRecord(id);
  const b = bubble || rec?.liveBubble || (pendingRender?.runId === id ? pendingRender.bubble : null);
  if (!b || typeof b !== 'object' || b.type !== 'ai') return blank(thinkingText) ? '' : tr('msg.thinking');
  const groups = groupActivity(buildTimeline(b), isErrorStatus);
  let entries = [];
  if (b.isDone === true) {
    const lastAct = [...groups].reverse().find((g) => g.kind === 'activity');
    entries = lastAct ? lastAct.entries : [];
  } else {
    const idx = liveActivityIndex(groups, true);
    entries = idx >= 0 ? groups[idx].entries : [];
  }
  const lines = previewLines(entries, { t: tr, toolLine: (tc) => `${toolStatusSymbol(str(tc.status))} ${toolTitleLine(tc)}` });
  const key = rec?.thinkingBlockKey;
  if (b.isDone !== true && !blank(thinkingText) && key) {
    const shown = entries.find((e) => e.kind === 'thinking' && e.key === key);
    const closed = entries.some((e) => e.kind === 'thinking' && e.key === key && e.block.closed === true);
    if (!shown && !closed) lines.push(tr('msg.thinking'));
  }
  return lastChars(lines.join('\n'));
}

// ---------------------------------------------------------------- live bubbles

// The key of an answer segment that deltas opened before any bubble showed it.
const DELTA_SEG = '#delta';

const segKeyOf = (seg, count) => `${str(seg.afterToolCallId) || 'root'}#${seg.order !== undefined && seg.order !== null ? str(seg.order) : count}`;

/// After a rebuild of the turn: an answer that pieces opened and no bubble
/// shows yet is drawn again in the next frame.
export function redrawOpenedAnswer(runId) {
  const rec = peekStreamRecord(runId);
  const tw = typewriterOf(runId);
  if (rec?.activeSegKey === DELTA_SEG && tw) tw.textDrawn = null;
}

function textFollowedIn(timeline) {
  let lastText = -1;
  timeline.forEach((e, i) => { if (e.kind === 'text') lastText = i; });
  return lastText >= 0 && lastText < timeline.length - 1;
}

/// What a live bubble teaches the stream record: which segment is being
/// written, what it says, and which thinking block the pieces now extend.
export function noteLiveBubble(runId, bubble) {
  const id = str(runId);
  const rec = streamRecord(id);
  const segs = textSegments(bubble);
  if (segs.length) {
    const seg = segs[segs.length - 1];
    const key = segKeyOf(seg, segs.length);
    const segText = str(seg.text);
    if (rec.activeSegKey === DELTA_SEG && seg.closed === true && key === rec.deltaAfterKey) {
      // The bubble has not caught up with the pieces yet: they stay.
    } else if ((rec.activeSegKey === DELTA_SEG || (rec.activeSegKey === '' && rec.fromDeltas)) && seg.closed !== true) {
      // The answer the pieces opened before any bubble showed it, now in the
      // bubble: the same answer, whichever of the two texts is further on.
      rec.activeSegKey = key;
      rec.frozenSegKey = '';
      rec.text = chooseText(rec.text, segText);
    } else if (key === rec.activeSegKey) {
      if (seg.closed === true) {
        rec.frozenSegKey = key;
        rec.text = segText;
        rec.fromDeltas = false;
        setTextNow(id, segText);
      } else {
        rec.frozenSegKey = '';
        if (rec.fromDeltas) {
          if (segText.length > rec.text.length && segText.startsWith(rec.text)) rec.text = segText;
        } else {
          rec.text = chooseText(rec.text, segText);
        }
      }
    } else {
      rec.activeSegKey = key;
      rec.frozenSegKey = seg.closed === true ? key : '';
      rec.text = segText;
      rec.fromDeltas = false;
      rec.textStarted = false;
      setTextNow(id, segText);
    }
  }
  // Whether anything (a tool call, a thinking block) came after the last
  // answer text: then that text is over and the next delta starts anew.
  const timeline = buildTimeline(bubble);
  rec.textFollowed = textFollowedIn(timeline);
  // Thinking carry-over.
  const entries = timeline.filter((e) => e.kind === 'thinking');
  let handed = '';
  for (const e of entries) {
    const content = str(e.block.content);
    const streamed = str(rec.thinkingByKey[e.key]);
    if (e.block.closed === true) {
      if (streamed.length > content.length && streamed.startsWith(content)) handed += streamed.slice(content.length);
      rec.frozenThinking.add(e.key);
      rec.thinkingByKey[e.key] = content;
    } else if (content.length > streamed.length) {
      rec.thinkingByKey[e.key] = content;
    }
  }
  const tools = objects(bubble.toolCalls);
  const ids = tools.map(toolIdOf);
  const fresh = ids.filter((t) => t && !rec.toolIds.has(t));
  const target = entries.find((e) => e.isTarget);
  const count = thinkingBlocks(bubble).length;
  let key = rec.thinkingBlockKey;
  if (target) key = target.key;
  else if (fresh.length) key = `thinking-${count}-${fresh[fresh.length - 1]}`;
  else if (bubble.isDone !== true) key = `thinking-${count}-${ids[ids.length - 1] || 'root'}`;
  if (key !== rec.thinkingBlockKey) {
    for (const e of entries) {
      if (e.key === key || e.block.closed === true) continue;
      const content = str(e.block.content);
      const streamed = str(rec.thinkingByKey[e.key]);
      if (streamed.length > content.length && streamed.startsWith(content)) {
        handed += streamed.slice(content.length);
        rec.thinkingByKey[e.key] = content;
      }
    }
    rec.thinkingBlockKey = key;
    // The typewriter's reasoning follows the new block from what it has now.
    const tw = typewriterOf(id);
    if (tw) {
      tw.thinkTarget = str(rec.thinkingByKey[key]);
      tw.thinkShown = tw.thinkTarget;
      tw.thinkDrawn = null;
    }
  }
  if (handed) rec.thinkingByKey[key] = joinHandedOn(handed, str(rec.thinkingByKey[key]));
  if (target && !rec.thinkingStartedAt) rec.thinkingStartedAt = Date.now();
  rec.toolIds = new Set(ids.filter(Boolean));
  rec.liveBubble = bubble;
  return rec;
}

/// The streaming answer is built empty and typed from the segment's start;
/// the stream text is first squared with the bubble's.
export function prepareStreamingAnswer(runId, bubbleText) {
  const id = str(runId);
  const rec = streamRecord(id);
  const b = str(bubbleText);
  const s = rec.text;
  // Only a stream that holds the bubble's text written twice is reset; one
  // that simply ran further ahead of the bubble keeps its lead.
  if (b && s.startsWith(b + b)) rec.text = b;
  else if (rec.fromDeltas) {
    if (b.length > s.length && b.startsWith(s)) rec.text = b;
  } else rec.text = chooseText(s, b);
  const tw = typewriterOf(id, true);
  tw.textShown = '';
  tw.textDrawn = null;
  tw.textTarget = rec.text;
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

/// A pending coalesced render is dropped (an optimistic send, a final bubble).
export function dropCoalescedRender(runId) {
  if (!pendingRender) return;
  if (runId === undefined || pendingRender.runId === str(runId)) pendingRender = null;
}

function renderPending() {
  bubbleRaf = 0;
  const p = pendingRender;
  pendingRender = null;
  if (!p || state.finalizedRuns.has(p.runId)) return;
  try {
    renderBubble(p.runId, p.bubble, p.opts);
  } catch (err) {
    console.warn('bubble render failed', err);
  }
  call('unloadCheck');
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
    pendingRender = { runId, bubble, opts: { live: true, ts: msg.ts } };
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
  call('unloadCheck');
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
    rec.deltaAfterKey = rec.frozenSegKey;
    rec.frozenSegKey = '';
    rec.activeSegKey = DELTA_SEG;
    rec.text = '';
    const tw = typewriterOf(runId, true);
    tw.textTarget = '';
    tw.textShown = '';
    tw.textDrawn = null;
  }
  rec.text = mergeDelta(rec.text, text);
  rec.fromDeltas = true;
  rec.textStarted = true;
  collapseLiveSection(runId);
  feedTypewriter(runId, { text: rec.text });
  call('unloadCheck');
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
  call('unloadCheck');
}

export function setupStream() {
  on('bubble', onBubble);
  on('delta', onDelta);
  on('thinking', onThinking);
}
