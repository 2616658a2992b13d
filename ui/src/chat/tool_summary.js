// What a tool call of a reply reads as, without a page: its display name,
// a one-line summary per tool kind, the status symbol and the labelled
// detail blocks of an opened card. Tool calls come from the backend and may
// hold anything: every field is checked before use.

import { DICT } from '../i18n/table.js';
import { translate } from '../i18n/i18n.js';

// The summaries' words in the page's language; without a page (the unit
// tests) in English.
function say(key, params) {
  const i18n = globalThis.window?.i18n;
  if (i18n && typeof i18n.t === 'function') return i18n.t(key, params);
  return translate(DICT, 'en', key, params);
}

const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const str = (v) => (typeof v === 'string' ? v : '');
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

/// An argument as text: strings as they are, numbers and booleans written
/// out, anything else empty.
export function argText(args, key) {
  if (!isObject(args) || !has(args, key)) return '';
  const v = args[key];
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  if (typeof v === 'boolean') return String(v);
  return '';
}

const given = (args, key) => argText(args, key).trim() !== '';

/// White-space runs as one space, trimmed; longer than n: n − 1 characters and "…".
export function clip(text, n = 72) {
  const t = str(text).replace(/\s+/g, ' ').trim();
  return t.length > n ? `${t.slice(0, n - 1)}…` : t;
}

/// The name under which the call is known: title, else tool name, without
/// the "mcp__server__" prefix.
export function baseName(tool) {
  const t = isObject(tool) ? tool : {};
  let name = str(t.title).trim() || str(t.toolName).trim() || str(t.tool).trim() || 'tool';
  if (name.startsWith('mcp__')) {
    const parts = name.split('__');
    if (parts.length >= 3) name = parts.slice(2).join('__');
  }
  return name;
}

export const toolKind = (tool) => baseName(tool).toLowerCase();

export function toolDisplayName(tool) {
  const name = baseName(tool);
  if (!name || /\s/.test(name)) return name;
  return name.split('_').map((p) => (p ? p[0].toUpperCase() + p.slice(1) : '')).join('');
}

const description = (tool) => (isObject(tool) ? str(tool.description) : '');
const withoutPathPrefix = (text) => text.replace(/^path=/, '');

/// The call's arguments: `args`, completed from "key=value" pieces of the
/// description for keys that `args` lacks.
export function toolArgs(tool) {
  const t = isObject(tool) ? tool : {};
  const args = isObject(t.args) ? { ...t.args } : {};
  for (const piece of description(t).split(';')) {
    const at = piece.indexOf('=');
    if (at < 0) continue;
    const key = piece.slice(0, at).trim();
    const value = piece.slice(at + 1).trim();
    if (key && value && !has(args, key)) args[key] = value;
  }
  return args;
}

/// {body, preview, truncated, lines} of the call's result.
export function toolResult(tool) {
  const r = isObject(tool) ? tool.result : undefined;
  if (typeof r === 'string') return { body: r, preview: r, truncated: false, lines: 0 };
  if (isObject(r)) {
    const lines = Number(r.bodyLines);
    return {
      body: str(r.body), preview: str(r.preview), truncated: r.bodyTruncated === true,
      lines: Number.isFinite(lines) && lines > 0 ? Math.floor(lines) : 0,
    };
  }
  return { body: '', preview: '', truncated: false, lines: 0 };
}

/// The last two parts of a path ("\" read as "/").
export function shortPath(path) {
  const p = str(path).replace(/\\/g, '/').trim();
  const parts = p.split('/').filter(Boolean);
  return parts.length > 2 ? parts.slice(-2).join('/') : p;
}

/// The full path a call works on: `path`, else `file`, else the description.
function callPath(tool, args) {
  const p = argText(args, 'path').trim() || argText(args, 'file').trim();
  return p || withoutPathPrefix(description(tool).trim());
}

const argPath = (args) => argText(args, 'path').trim() || argText(args, 'file').trim();

const num = (args, key) => {
  const n = Number(argText(args, key));
  return given(args, key) && Number.isFinite(n) ? n : null;
};

/// "@start+count" of the lines a read covered: from the result's
/// "[lines A-B of" marker, else `line`/`context_lines`, else `offset`/`limit`.
export function lineRange(args, result) {
  for (const text of [result.body, result.preview]) {
    const m = /\[lines (\d+)-(\d+) of/i.exec(text);
    if (m) {
      const a = Number(m[1]);
      const b = Number(m[2]);
      if (a >= 1 && a <= b) return `@${a}+${b - a + 1}`;
    }
  }
  const line = num(args, 'line');
  if (line !== null && line >= 1) {
    const ctx = num(args, 'context_lines');
    return ctx !== null && ctx > 0 ? `@${line}±${ctx}` : `@${line}`;
  }
  const offset = num(args, 'offset');
  const limit = num(args, 'limit');
  if (limit !== null && limit > 0) return `@${offset ?? 0}+${limit}`;
  if (offset !== null && offset !== 0) return `@${offset}`;
  return '';
}

function valueText(v) {
  if (typeof v === 'string') return v;
  try {
    const json = JSON.stringify(v);
    return json === undefined ? String(v) : json;
  } catch {
    return String(v);
  }
}

/// One "key: value" line per argument, long values cut.
export function argumentLines(args) {
  return Object.keys(args).map((key) => {
    let v = valueText(args[key]);
    if (v.length > 140) v = `${v.slice(0, 137)}…`;
    return `${key}: ${v}`;
  }).join('\n');
}

const quoted = (s) => `"${s}"`;
const countOf = (v) => (isObject(v) ? Object.keys(v).length : 0);
const graphNodes = (args) => (isObject(args.graph) && Array.isArray(args.graph.nodes) ? args.graph.nodes : []);

// The summary of each kind; "" lets the general rule speak.
function kindSummary(kind, tool, args, result) {
  const a = (k) => argText(args, k).trim();
  const path = shortPath(callPath(tool, args));
  switch (kind) {
    case 'read':
    case 'edit': {
      if (!path) return '';
      const range = lineRange(args, result);
      return range ? `${path} ${range}` : path;
    }
    case 'write':
    case 'delete':
    case 'ls':
      return path;
    case 'grep':
    case 'glob': {
      const pattern = clip(a('pattern') || a('glob'), 40);
      const where = shortPath(a('path'));
      if (pattern && where) return say('tool.sum_in', { pattern: quoted(pattern), where });
      return pattern ? quoted(pattern) : where;
    }
    case 'bash':
    case 'powershell':
    case 'terminalstart':
    case 'terminalwrite':
      return clip(a('command') || a('title') || description(tool), 60);
    case 'terminalread':
    case 'terminallist':
      return clip(a('session_id'), 40);
    case 'webfetch':
      return clip(a('url') || description(tool), 60);
    case 'download': {
      const savedTo = argPath(args);
      if (a('url')) return `${clip(a('url'), 50)} → ${savedTo || '…'}`;
      return savedTo;
    }
    case 'notebookedit':
      if (!given(args, 'mode') && !given(args, 'cell_index')) return '';
      return `${say('tool.sum_notebook')} ${clip(a('mode'), 12)}${given(args, 'cell_index') ? ` #${a('cell_index')}` : ''}`.trim();
    case 'xlsxsetcells': {
      if (!given(args, 'sheet') && !has(args, 'cells')) return '';
      const n = countOf(args.cells);
      return `${a('sheet') ? `${a('sheet')}: ` : ''}${say(n === 1 ? 'tool.sum_cell_one' : n > 1 ? 'tool.sum_cells' : 'tool.sum_cells_any', { count: n })}`;
    }
    case 'pptxedit':
      if (!given(args, 'mode') && !given(args, 'slide')) return '';
      return [clip(a('mode'), 12), given(args, 'slide') ? say('tool.sum_slide', { slide: a('slide') }) : ''].join(' ').trim();
    case 'docxreplacetext':
      if (!given(args, 'old_string') && !given(args, 'new_string')) return '';
      return `${quoted(clip(a('old_string'), 40))} → ${quoted(clip(a('new_string'), 40))}`;
    case 'terminalresize':
      if (!a('session_id')) return '';
      return `${clip(a('session_id'), 24)} ${a('cols') || '?'}×${a('rows') || '?'}`;
    case 'terminalkill':
      return a('session_id') ? say('tool.sum_kill', { id: clip(a('session_id'), 24) }) : '';
    case 'terminalstatus':
      return a('session_id') ? clip(a('session_id'), 24) : '';
    case 'job_status':
    case 'job_cancel':
      return a('job_id') ? say(kind === 'job_status' ? 'tool.sum_job_status' : 'tool.sum_job_cancel', { id: clip(a('job_id'), 24) }) : '';
    case 'envinfo':
      return say('tool.sum_envinfo');
    case 'ui_state':
      return a('part') ? say('tool.sum_state', { part: clip(a('part'), 20) }) : say('tool.sum_ui_state');
    case 'ui_call': {
      if (!a('action')) return '';
      const p = argPath(args);
      return p ? `${clip(a('action'), 20)} ${p}` : clip(a('action'), 20);
    }
    case 'ui_eval':
      return `js: ${clip(a('js'), 40)}`;
    case 'task':
      return clip(a('prompt') || a('description') || description(tool), 60);
    case 'macro_list':
      return `${say('tool.sum_catalog')}${given(args, 'limit') ? ` · ${a('limit')}` : ''}`;
    case 'macro_create':
    case 'macro_edit': {
      const n = graphNodes(args).length;
      const name = clip(a('name') || a('macro'), 40);
      return n > 0 ? `${name} · ${say(n === 1 ? 'tool.sum_node_one' : 'tool.sum_nodes', { count: n })}` : name;
    }
    case 'macro_read':
      return clip(a('name') || a('macro'), 40);
    case 'macro_delete':
      return a('name') || a('macro') ? say('tool.sum_delete', { name: clip(a('name') || a('macro'), 40) }) : '';
    case 'macro_run':
      return clip(a('macro') || a('name'), 40) || say('tool.sum_macros');
    default:
      break;
  }
  if (kind.startsWith('browser_')) {
    if (kind === 'browser_navigate' && a('url')) return clip(a('url'), 60);
    if (kind === 'browser_reload') return say('tool.sum_reload');
    if (kind === 'browser_console') return say('tool.sum_console');
    if (kind === 'browser_network') return say('tool.sum_network');
    if (kind === 'browser_evaluate' && a('js')) return `js: ${clip(a('js'), 40)}`;
    if (kind === 'browser_screenshot' && argPath(args)) return `→ ${argPath(args)}`;
    const rest = kind.slice('browser_'.length);
    return a('selector') ? `${rest} ${clip(a('selector'), 40)}` : rest;
  }
  return '';
}

const GENERAL = [['command', 60], ['data', 60], ['pattern', 40], ['url', 60], ['prompt', 60], ['query', 40], ['session_id', 40], ['job_id', 24]];

/// A short summary of what the call did ("" when nothing fits).
export function toolSummary(tool) {
  const kind = toolKind(tool);
  const args = toolArgs(tool);
  const result = toolResult(tool);
  const own = kindSummary(kind, tool, args, result);
  if (own) return own;
  for (const [key, n] of GENERAL) {
    const v = argText(args, key).trim();
    if (v) return clip(v, n);
  }
  // Here only a path argument counts: the description has its own rule.
  const path = shortPath(argPath(args));
  if (path) return path;
  const desc = withoutPathPrefix(description(tool).trim());
  return desc && desc !== kind ? clip(desc, 60) : '';
}

export function toolTitleLine(tool) {
  const name = toolDisplayName(tool);
  const summary = toolSummary(tool);
  return summary ? `${name} · ${summary}` : name;
}

// The backend's status words are Russian; any other text reads as running.
const STATUS_SYMBOLS = new Map([['Завершено', '✓'], ['Ошибка', '✗'], ['Остановлено', '⏸'], ['WAITING_PERMISSION', '?']]);

export function toolStatusSymbol(status) {
  return STATUS_SYMBOLS.get(str(status).trim()) ?? '⟳';
}

export function isErrorStatus(status) {
  const s = str(status).trim().toLowerCase();
  return s === 'ошибка' || s === 'error' || s === 'failed' || s.includes('error') || s.includes('fail');
}

/// Whether a card has anything to open onto.
export function isOpenable(tool) {
  const r = toolResult(tool);
  return Boolean(r.body || r.preview) || Object.keys(toolArgs(tool)).length > 0;
}

/// The card's tooltip.
export function toolTooltip(tool) {
  const args = toolArgs(tool);
  for (const key of ['path', 'file', 'command', 'url']) {
    const v = argText(args, key).trim();
    if (v) return v;
  }
  return withoutPathPrefix(description(tool).trim()) || toolSummary(tool);
}

const LOOKS = { command: 'is-cmd', removed: 'is-del', added: 'is-ins', plain: '' };
export const lookClass = (look) => LOOKS[look] ?? '';

// The blocks of each kind, before empty ones are dropped. A label is a key
// of the string table ("tool." group), with its parameters when it has some.
function kindBlocks(kind, args, result) {
  const a = (k) => argText(args, k);
  const B = (label, text, look = 'plain', params = undefined) => (params ? { label, params, text, look } : { label, text, look });
  const body = result.body;
  const cut = result.truncated ? '_truncated' : '';
  const path = argPath(args);
  switch (kind) {
    case 'edit':
    case 'docxreplacetext': {
      if (!a('old_string') && !a('new_string')) return [B('tool.args', argumentLines(args))];
      const range = lineRange(args, result);
      const removed = range ? B('tool.removed_range', a('old_string'), 'removed', { range }) : B('tool.removed', a('old_string'), 'removed');
      return [removed, B('tool.added', a('new_string'), 'added')];
    }
    case 'write':
      return a('content') ? [B('tool.written', a('content'))] : [B('tool.args', argumentLines(args))];
    case 'bash':
    case 'powershell':
    case 'terminalstart':
    case 'terminalwrite':
      return [
        B(kind === 'terminalwrite' ? 'tool.sent' : 'tool.command', a('command') || a('data') || a('title'), 'command'),
        B('tool.session', a('session_id')),
        B(`tool.output${cut}`, body),
      ];
    case 'read': {
      const range = lineRange(args, result);
      const head = `${path}${range ? ` ${range}` : ''}`;
      return body ? [B('tool.read_at_call', body, 'plain', { path: head })] : [B('tool.read_preview', result.preview, 'plain', { path })];
    }
    case 'delete':
    case 'ls':
      return [
        B('tool.path', path),
        kind === 'delete' && a('recursive') === 'true' ? B('tool.recursive', 'true') : null,
        B(kind === 'ls' ? 'tool.entries' : 'tool.result', body),
      ];
    case 'download':
      return [B('tool.url', a('url'), 'command'), B('tool.saved_to', path), B('tool.result', body)];
    case 'grep':
    case 'glob':
      return [B('tool.pattern', a('pattern') || a('glob'), 'command'), B('tool.path', a('path')), B(`tool.matches${cut}`, body)];
    case 'webfetch':
      return [B('tool.url', a('url'), 'command'), B('tool.response', body)];
    case 'notebookedit':
      return [B('tool.mode', a('mode')), B('tool.cell', a('cell_index')), B('tool.source', a('source')), B('tool.result', body)];
    case 'xlsxsetcells': {
      const cells = isObject(args.cells) ? Object.entries(args.cells) : [];
      const shown = cells.slice(0, 3).map(([k, v]) => `${k}=${valueText(v).slice(0, 40)}`).join(', ');
      return [
        B('tool.sheet', a('sheet')),
        B('tool.cells', cells.length > 3 ? `${shown}, …` : shown, 'plain', { count: cells.length }),
        B('tool.result', body),
      ];
    }
    case 'pptxedit':
      return [B('tool.mode', a('mode')), B('tool.slide', a('slide')), B('tool.layout', a('layout')), B('tool.text', a('text')), B('tool.result', body)];
    case 'terminalresize': {
      const size = given(args, 'cols') || given(args, 'rows') ? `${a('cols') || '?'}×${a('rows') || '?'}` : '';
      return [B('tool.session', a('session_id')), B('tool.size', size)];
    }
    case 'terminalkill':
      return [B('tool.session', a('session_id')), B('tool.result', body)];
    case 'terminalread':
    case 'terminallist':
    case 'terminalstatus':
      return [B('tool.session', a('session_id'), 'command'), B('tool.output', body)];
    case 'job_status':
    case 'job_cancel':
      return [B('tool.job', a('job_id')), B('tool.status', body)];
    case 'envinfo':
      return [B('tool.system_info', body)];
    case 'ui_state':
      return [B('tool.part', a('part')), B('tool.state', body)];
    case 'ui_call':
      return [B('tool.action', a('action'), 'command'), B('tool.path', path), B('tool.message', a('message')), B('tool.result', body)];
    case 'ui_eval':
      return [B('tool.js', a('js'), 'command'), B('tool.result', body)];
    case 'task':
      return [B('tool.prompt', a('prompt'), 'command'), B('tool.result', body)];
    case 'macro_list':
      return [B('tool.limit', a('limit')), B('tool.macros', body)];
    case 'macro_create':
    case 'macro_edit': {
      const nodes = graphNodes(args);
      const lines = nodes.slice(0, 3).map((n, i) => {
        const node = isObject(n) ? n : {};
        return `${i + 1}. ${argText(node, 'id') || '?'} → ${argText(node, 'tool') || '?'}`;
      });
      if (nodes.length > 3) lines.push('…');
      return [
        B('tool.name', a('name') || a('macro'), 'command'),
        B('tool.description', a('description').slice(0, 400)),
        B(nodes.length === 1 ? 'tool.graph_one' : 'tool.graph', lines.join('\n'), 'plain', { count: nodes.length }),
        B('tool.result', body),
      ];
    }
    case 'macro_read':
      return [B('tool.macro', a('name') || a('macro'), 'command'), B('tool.definition', body)];
    case 'macro_delete':
      return [B('tool.deleted', a('name') || a('macro'), 'command'), B('tool.result', body)];
    case 'macro_run':
      return [B('tool.macro', a('macro') || a('name'), 'command'), B('tool.nodes', body || result.preview)];
    default:
      break;
  }
  if (kind.startsWith('browser_')) {
    const what = kind.slice('browser_'.length);
    return [
      what === 'navigate' ? B('tool.url', a('url'), 'command') : null,
      ['click', 'type', 'snapshot'].includes(what) ? B('tool.selector', a('selector')) : null,
      what === 'type' ? B('tool.typed', a('text'), 'command') : null,
      what === 'evaluate' ? B('tool.js', a('js'), 'command') : null,
      what === 'screenshot' ? B('tool.screenshot', path) : null,
      B('tool.result', body),
    ];
  }
  return [];
}

/// The labelled blocks of an opened card, each {label, text, look} with
/// `label` a key of the string table and, when it has parameters, `params`.
export function toolDetailBlocks(tool) {
  const kind = toolKind(tool);
  const args = toolArgs(tool);
  const result = toolResult(tool);
  const blocks = kindBlocks(kind, args, result).filter((b) => b && b.text !== '');
  if (blocks.length) return blocks;
  const hasArgs = Object.keys(args).length > 0;
  const parts = [result.body || result.preview, hasArgs ? argumentLines(args) : ''].filter(Boolean);
  const text = parts.join('\n\n');
  return text ? [{ label: hasArgs ? 'tool.details' : 'tool.result', text, look: 'plain' }] : [];
}
