// The shape of one agent reply, free of the page: the bubble's thinking
// blocks, tool calls, answer segments and sub-agents as one ordered
// timeline, folded into activity sections and text groups, with the keys
// that let a redraw keep what the user opened and the structure key that
// tells a live redraw whether anything but text moved. Bubbles come from the
// network: every member may be missing or of the wrong type.

const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
// Texts are strings only; ids may come as numbers.
const txt = (v) => (typeof v === 'string' ? v : '');
const blank = (v) => txt(v).trim() === '';
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);
const orderOf = (v) => {
  const n = Number(v?.order);
  return Number.isFinite(n) ? n : 0;
};

/// A tool call's id (either spelling), else "".
export const toolIdOf = (tc) => str(tc?.toolCallId) || str(tc?.tool_call_id);
export const PREVIEW_MAX = 12000;

export const objects = (v) => list(v).filter(isObj);

/// The thinking blocks that count (non-blank content), in bubble order.
export const thinkingBlocks = (bubble) => objects(bubble?.thinking).filter((b) => !blank(b.content));

/// The answer segments that count; a bubble with none but a `content`
/// shows that as one segment after its last tool call.
export function textSegments(bubble) {
  const segs = objects(bubble?.contentSegments).filter((s) => !blank(s.text));
  if (segs.length || blank(bubble?.content)) return segs;
  const tools = objects(bubble?.toolCalls);
  const lastId = tools.length ? toolIdOf(tools[tools.length - 1]) || null : null;
  return [{ afterToolCallId: lastId, text: txt(bubble.content), order: 0 }];
}

/// The key of a thinking block or text segment: orphans (after a tool call
/// the bubble does not have) get their own form so that they never collide.
function anchoredKey(prefix, index, after, toolIds) {
  const a = str(after);
  if (a && !toolIds.has(a)) return `${prefix}-orphan-${index}`;
  return `${prefix}-${index}-${a || 'root'}`;
}

/// The streaming target: the open block with the highest order, the later
/// one on equal order; -1 when every block is closed.
function streamingTargetIndex(blocks) {
  let best = -1;
  blocks.forEach((b, i) => {
    if (b.closed === true) return;
    if (best < 0 || orderOf(b) >= orderOf(blocks[best])) best = i;
  });
  return best;
}

/// The sorted timeline of a bubble.
export function buildTimeline(bubble) {
  const tools = objects(bubble?.toolCalls);
  const toolIds = new Set(tools.map(toolIdOf).filter(Boolean));
  const blocks = thinkingBlocks(bubble);
  const target = streamingTargetIndex(blocks);
  const entries = [];
  blocks.forEach((b, i) => {
    entries.push({
      kind: 'thinking', key: anchoredKey('thinking', i, b.afterToolCallId, toolIds), order: orderOf(b), sortIndex: i,
      block: b, blockIndex: i, truncated: b.contentTruncated === true, fullLen: Number(b.contentFullLen) || 0,
      isTarget: i === target,
    });
  });
  tools.forEach((tc, i) => {
    entries.push({ kind: 'tool', key: `tool-${toolIdOf(tc) || `tool-${i}`}`, order: orderOf(tc), sortIndex: 1000 + i, tool: tc });
  });
  textSegments(bubble).forEach((s, i) => {
    entries.push({
      kind: 'text', key: anchoredKey('text', i, s.afterToolCallId, toolIds), order: orderOf(s), sortIndex: 2000 + i,
      text: txt(s.text), segment: s, final: false,
    });
  });
  objects(bubble?.subagents).forEach((sa, i) => {
    entries.push({ kind: 'subagent', key: `subagent-${str(sa.childRunId) || `sub-${i}`}`, order: orderOf(sa), sortIndex: 3000 + i, subagent: sa });
  });
  entries.sort((a, b) => a.order - b.order || a.sortIndex - b.sortIndex);
  for (let i = entries.length - 1; i >= 0; i -= 1) {
    if (entries[i].kind === 'text') {
      entries[i].final = true;
      break;
    }
  }
  return entries;
}

export const isFailedSubagentStatus = (status) => /fail|cancel/i.test(str(status));

/// Non-text entries gather into activity groups; a text entry closes the
/// current group and, when not blank, is a text group of its own.
/// `isToolError` (status) decides a tool call's error.
export function groupActivity(entries, isToolError = () => false) {
  const groups = [];
  let current = null;
  for (const e of list(entries)) {
    if (e.kind !== 'text') {
      if (!current) {
        current = { kind: 'activity', entries: [], hasError: false };
        groups.push(current);
      }
      current.entries.push(e);
      if ((e.kind === 'tool' && isToolError(str(e.tool.status))) || (e.kind === 'subagent' && isFailedSubagentStatus(e.subagent.status))) {
        current.hasError = true;
      }
    } else {
      current = null;
      if (!blank(e.text)) groups.push({ kind: 'text', entry: e });
    }
  }
  // Keys: a section is known by its place and first entry.
  let before = 0;
  for (const g of groups) {
    if (g.kind === 'activity') g.key = `activity-${before}-${g.entries[0].key}`;
    before += 1;
  }
  return groups;
}

/// The index of the live activity section of an unfinished turn: its last
/// group unless that is text; -1 for a finished turn.
export function liveActivityIndex(groups, liveInProgress) {
  if (!liveInProgress || !groups.length) return -1;
  const last = groups.length - 1;
  return groups[last].kind === 'activity' ? last : -1;
}

export const liveActivityKey = (runId) => `activity-live-${str(runId)}`;

/// What makes a live redraw rebuild the turn: anything but the text.
export function structureKey(bubble, timeline) {
  const target = list(timeline).find((e) => e.kind === 'thinking' && e.isTarget);
  const blocks = thinkingBlocks(bubble);
  return JSON.stringify([
    objects(bubble?.toolCalls).map((tc) => [toolIdOf(tc), str(tc.status), str(tc.toolName) || str(tc.tool)]),
    objects(bubble?.contentSegments).map((s) => [str(s.afterToolCallId), s.closed === true]),
    blocks.map((b) => b.closed === true), blocks.length,
    target ? target.key : '',
    objects(bubble?.pendingPermissions).length,
    objects(bubble?.subagents).map((sa) => [str(sa.childRunId), str(sa.status), str(sa.profile)]),
    bubble?.isDone === true,
  ]);
}

/// Every segment's anchor and text, then `content`.
export function textFingerprint(bubble) {
  return JSON.stringify([objects(bubble?.contentSegments).map((s) => [str(s.afterToolCallId), str(s.text)]), str(bubble?.content)]);
}

/// A duration as the turn shows it: "0.4s", "12s", "2m 5s", "3m".
export function formatDuration(ms) {
  const v = Math.max(0, Number(ms) || 0);
  if (v < 1000) return `${(v / 1000).toFixed(1)}s`;
  if (v < 60000) {
    const s = Math.round(v / 1000);
    return s < 60 ? `${s}s` : '1m';
  }
  let m = Math.floor(v / 60000);
  let s = Math.round((v - m * 60000) / 1000);
  if (s >= 60) {
    m += 1;
    s = 0;
  }
  return s ? `${m}m ${s}s` : `${m}m`;
}

/// Today's times as HH:MM; other days as the short month and day, " · " and
/// the time; "" for no time.
// One date format per language: making one is far dearer than using it,
// and a long history stamps every message.
const dayFormats = new Map();
const dayFormat = (tag) => {
  if (!dayFormats.has(tag)) dayFormats.set(tag, new Intl.DateTimeFormat(tag, { month: 'short', day: 'numeric' }));
  return dayFormats.get(tag);
};

export function formatTurnTime(ms, { now = Date.now(), locale = 'en' } = {}) {
  const v = Number(ms);
  if (!Number.isFinite(v) || v <= 0) return '';
  const d = new Date(v);
  const n = new Date(now);
  const time = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  if (d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate()) return time;
  return `${dayFormat(locale === 'ru' ? 'ru-RU' : 'en-US').format(d)} · ${time}`;
}

/// The label of a sub-agent: its prompt preview (else prompt) cut to 80
/// characters, else its profile unless "full", else the translated title.
export function subagentLabel(sa, t) {
  const text = (str(sa?.promptPreview).trim() || str(sa?.prompt).trim());
  if (text) return text.length > 80 ? `${text.slice(0, 77)}…` : text;
  const profile = str(sa?.profile).trim();
  if (profile && profile.toLowerCase() !== 'full') return profile;
  return t('subagent.title');
}

// A sub-agent's status word as the page's text; a word without one of its
// own is shown as the backend gave it.
const SUBAGENT_STATUS_KEYS = {
  '': 'status.running', running: 'status.running', in_progress: 'status.running', started: 'status.running',
  finished: 'status.completed', completed: 'status.completed', done: 'status.completed', succeeded: 'status.completed',
  failed: 'status.failed', error: 'status.failed', cancelled: 'status.cancelled', canceled: 'status.canceled',
  queued: 'status.queued', waiting: 'status.waiting', timeout: 'status.timeout', timed_out: 'status.timeout',
};
export function subagentStatusText(status, t) {
  const raw = str(status).trim();
  const key = SUBAGENT_STATUS_KEYS[raw.toLowerCase()];
  return key ? t(key) : raw;
}

/// One preview line per entry of an activity section.
/// `toolLine` (tool call) gives the status symbol and title line.
export function previewLines(entries, { t, toolLine }) {
  return list(entries).map((e) => {
    if (e.kind === 'thinking') return e.isTarget && e.block.closed !== true ? t('msg.thinking') : t('msg.thought');
    if (e.kind === 'tool') return toolLine(e.tool);
    if (e.kind === 'subagent') {
      const label = t('msg.subagent_label', { label: subagentLabel(e.subagent, t) });
      return `◆ ${label} (${subagentStatusText(e.subagent.status, t)})`;
    }
    return '';
  }).filter((line) => line !== '');
}

export const lastChars = (text, n = PREVIEW_MAX) => (text.length > n ? text.slice(text.length - n) : text);

const ARG_TARGETS = ['path', 'file', 'target', 'command', 'url'];

/// The sentence of a permission card. `name` is the tool's display name.
export function permissionDescription(perm, name, t) {
  const own = str(perm?.description).trim();
  if (own && own.toLowerCase() !== 'permission required') return own;
  const tool = name || t('permission.this_tool');
  if (perm?.destructiveHint === true) return t('permission.destructive', { tool });
  if (perm?.readOnly === true) return t('permission.read_only', { tool });
  const args = isObj(perm?.arguments) ? perm.arguments : {};
  for (const k of ARG_TARGETS) {
    const v = args[k];
    if (v !== undefined && v !== null && str(v) !== '') return t('permission.run_on', { tool, path: str(v).slice(0, 120) });
  }
  return t('permission.run', { tool });
}
