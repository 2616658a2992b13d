// Tool cards: one line per tool call of an agent reply (status symbol,
// display name, short summary), opening onto labelled detail blocks.
import { el } from '../lib/dom.js';

/// The name a tool call is shown under.
export function toolDisplayName(tool) {
  const t = tool && typeof tool === 'object' ? tool : {};
  return String(t.title || t.toolName || t.tool || 'tool');
}

/// A short summary of what the call did ("" when nothing fits).
export function toolSummary(_tool) {
  return '';
}

/// Display name, " · " and the summary, or the display name alone.
export function toolTitleLine(tool) {
  const name = toolDisplayName(tool);
  const summary = toolSummary(tool);
  return summary ? `${name} · ${summary}` : name;
}

export function toolStatusSymbol(_status) {
  return '⟳';
}

export function isErrorStatus(_status) {
  return false;
}

/// The card element for a tool call. `key` is the timeline key (else
/// "tool-" + call id); `toolOpen` is the chat's open-key map (key -> true),
/// which the card reads now and writes when it is toggled.
export function buildToolCard(tool, key, { toolOpen } = {}) {
  void toolOpen;
  return el('div', { class: 'ai-tool-call-item message-timeline-tool', 'data-tool-key': key || '' }, toolTitleLine(tool));
}

/// Opens or closes a card (click, Enter or Space on an openable card).
export function toggleToolCard(_card) {}

/// Registers the `tool_full` handler.
export function setupToolCards() {}
