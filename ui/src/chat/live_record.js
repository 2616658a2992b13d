// What the page knows of a live reply, apart from its drawing: per run a
// stream record of what was streamed (the answer text, the reasoning per
// thinking block, the segment being written) and the typewriter's record of
// what it is to show and has shown; and the latest live bubble that waits
// for the next frame to be drawn. The stream (stream.js) fills them from the
// server's messages and runs the typewriter; the turns (turns.js) read them
// while they draw a live turn. Nothing here touches the page.
import { state } from '../state.js';
import { tr } from '../lib/text.js';
import {
  buildTimeline, groupActivity, liveActivityIndex, previewLines, lastChars, objects, textSegments, toolIdOf, thinkingBlocks,
} from './timeline.js';
import { chooseText, joinHandedOn } from './stream_text.js';
import { toolStatusSymbol, toolTitleLine, isErrorStatus } from './tool_summary.js';

const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const blank = (v) => str(v).trim() === '';

state.liveStreams = new Map();
state.typewriters = new Map();
let pendingRender = null;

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

// ---------------------------------------------------------------- typewriter records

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

/// Whether anything (a tool call, a thinking block) came after the
/// timeline's last answer text.
export function textFollowedIn(timeline) {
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

/// A piece after a closed answer that a tool call followed opens the next
/// answer, which no bubble shows yet: the record and the typewriter start it
/// empty.
export function openAnswerAfterClosed(runId) {
  const rec = streamRecord(runId);
  rec.deltaAfterKey = rec.frozenSegKey;
  rec.frozenSegKey = '';
  rec.activeSegKey = DELTA_SEG;
  rec.text = '';
  const tw = typewriterOf(runId, true);
  tw.textTarget = '';
  tw.textShown = '';
  tw.textDrawn = null;
}

// ---------------------------------------------------------------- the live preview

/// The live section's preview: one line per entry, then "Thinking" while
/// reasoning streams into a block the bubble does not show yet.
export function livePreviewText(runId, thinkingText, bubble) {
  const id = str(runId);
  const rec = peekStreamRecord(id);
  const b = bubble || rec?.liveBubble || coalescedBubble(id);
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

// ---------------------------------------------------------------- the waiting bubble

/// The latest live bubble, kept to be drawn in the next frame (a newer one
/// takes its place).
export function coalesceRender(pending) {
  pendingRender = pending;
}

/// The waiting bubble, handed over once.
export function takeCoalescedRender() {
  const p = pendingRender;
  pendingRender = null;
  return p;
}

/// The bubble of the run that waits for the next frame, if any.
export const coalescedBubble = (runId) => (pendingRender?.runId === str(runId) ? pendingRender.bubble : null);

/// A pending coalesced render is dropped (an optimistic send, a final bubble).
export function dropCoalescedRender(runId) {
  if (!pendingRender) return;
  if (runId === undefined || pendingRender.runId === str(runId)) pendingRender = null;
}
