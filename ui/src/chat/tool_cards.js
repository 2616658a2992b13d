// Tool cards: one line per tool call of an agent reply (status symbol,
// display name, short summary), opening onto labelled detail blocks. A card
// whose call came clipped asks the backend once for the full call when it is
// first opened. The transcript's click delegate calls `toggleToolCard`.
import { el } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { sendCommand } from '../net/transport.js';
import { activeChat } from './run_state.js';
import {
  toolDisplayName, toolSummary, toolTitleLine, toolStatusSymbol, isErrorStatus, isOpenable, toolTooltip,
  toolDetailBlocks, toolResult, lookClass,
} from './tool_summary.js';

export { toolDisplayName, toolSummary, toolTitleLine, toolStatusSymbol, isErrorStatus };

// Per card: {tool, key, toolOpen, asked, complete}.
const records = new WeakMap();
// Open keys of cards built without a chat's map (the sub-agent view, tests).
const looseOpen = {};

const str = (v) => (typeof v === 'string' ? v : '');
const callIdOf = (tool) => str(tool?.toolCallId).trim() || str(tool?.tool_call_id).trim();

function drawDetails(card, rec) {
  const host = card.querySelector('.ai-tool-detail');
  if (!host) return;
  const body = el('div', { class: 'ai-tool-detail-body' });
  for (const block of toolDetailBlocks(rec.tool)) {
    const pre = el('pre', { class: `ai-tool-detail-pre ${lookClass(block.look)}`.trim(), text: block.text });
    body.appendChild(el('div', { class: 'ai-tool-detail-block' },
      block.label ? el('div', { class: 'ai-tool-detail-label', text: tr(block.label, block.params) }) : null, pre));
  }
  const parts = [body];
  const result = toolResult(rec.tool);
  if (result.truncated) {
    const total = result.lines > 0 ? tr('tool.result_lines', { count: result.lines }) : '';
    parts.push(el('div', { class: 'ai-tool-detail-note', text: tr('misc.snapshot_truncated', { total }) }));
  }
  host.replaceChildren(...parts);
}

function drawOpenState(card, open) {
  const chevron = card.querySelector('.ai-tool-chevron');
  if (chevron) chevron.textContent = open ? '▾' : '▸';
  card.setAttribute('aria-expanded', String(open));
  card.querySelector('.ai-tool-detail')?.classList.toggle('hidden', !open);
}

/// The card element for a tool call. `key` is the timeline key (else
/// "tool-" + call id); `toolOpen` is the chat's open-key map (key -> true),
/// which the card reads now and writes when it is toggled.
export function buildToolCard(tool, key, { toolOpen } = {}) {
  const t = tool && typeof tool === 'object' && !Array.isArray(tool) ? tool : {};
  const cardKey = str(key) || `tool-${callIdOf(t)}`;
  const openable = isOpenable(t);
  const status = str(t.status);
  const summary = toolSummary(t);
  const card = el('div', {
    class: `ai-tool-call-item message-timeline-tool${isErrorStatus(status) ? ' is-error' : ''}${openable ? ' is-openable' : ''}`,
    'data-tool-key': cardKey,
    title: toolTooltip(t),
  });
  card.appendChild(el('div', { class: 'ai-tool-call-header' },
    el('span', { class: 'ai-tool-chevron', 'aria-hidden': 'true' }),
    el('span', { class: 'ai-tool-call-status', text: toolStatusSymbol(status) }),
    el('span', { class: 'ai-tool-call-name', text: toolDisplayName(t) }),
    summary ? el('span', { class: 'ai-tool-call-preview', text: summary }) : null));
  const rec = { tool: t, key: cardKey, toolOpen: toolOpen && typeof toolOpen === 'object' ? toolOpen : looseOpen, asked: false, complete: false };
  records.set(card, rec);
  if (!openable) return card;
  card.setAttribute('role', 'button');
  card.tabIndex = 0;
  card.appendChild(el('div', { class: 'ai-tool-detail hidden' }));
  const open = rec.toolOpen[cardKey] === true;
  if (open) drawDetails(card, rec);
  drawOpenState(card, open);
  return card;
}

/// Opens or closes a card (click, Enter or Space on an openable card).
export function toggleToolCard(card) {
  const rec = card ? records.get(card) : undefined;
  if (!rec || !card.classList.contains('is-openable')) return;
  const open = rec.toolOpen[rec.key] !== true;
  if (open) rec.toolOpen[rec.key] = true;
  else delete rec.toolOpen[rec.key];
  const host = card.querySelector('.ai-tool-detail');
  if (open && host && host.childElementCount === 0) drawDetails(card, rec);
  drawOpenState(card, open);
  if (!open || rec.asked || rec.complete) return;
  if (rec.tool.argsTruncated !== true && rec.tool.resultTruncated !== true) return;
  rec.asked = true;
  const runId = card.parentElement?.closest('[data-run-id]')?.getAttribute('data-run-id') || '';
  const callId = callIdOf(rec.tool);
  card.setAttribute('data-run-id', runId);
  card.setAttribute('data-tool-call-id', callId);
  sendCommand({ type: 'get_tool_full', task_id: activeChat(), run_id: runId, tool_call_id: callId });
}

function handleToolFull(msg) {
  const runId = str(msg.run_id);
  const callId = str(msg.tool_call_id);
  if (!callId) return;
  for (const card of document.querySelectorAll('.ai-tool-call-item[data-tool-call-id]')) {
    if (card.getAttribute('data-tool-call-id') !== callId || card.getAttribute('data-run-id') !== runId) continue;
    const rec = records.get(card);
    if (!rec) continue;
    const args = msg.args && typeof msg.args === 'object' && !Array.isArray(msg.args) ? msg.args : {};
    rec.tool = { ...rec.tool, args, result: msg.result, argsTruncated: false, resultTruncated: false };
    rec.complete = true;
    const host = card.querySelector('.ai-tool-detail');
    if (host && !host.classList.contains('hidden')) drawDetails(card, rec);
  }
}

/// Registers the `tool_full` handler.
export function setupToolCards() {
  on('tool_full', handleToolFull);
}
