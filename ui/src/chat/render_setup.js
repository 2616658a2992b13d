// Wires the drawing of replies into the page: its message handlers, the
// transcript's click delegate, and the operations other concerns reach by
// plug (the send path, the history painting, the sub-agent panel).
import { provide } from '../lib/plugs.js';
import { onLanguageApplied } from '../footer/language.js';
import {
  setupTurns, renderBubble, findTurn, buildUserMessage, appendStatusLine, showPendingTurn, clearPendingTurns, scrollToBottom,
  formatTurnTime, expandState, setExpandState, attachClickDelegate, handleTranscriptClick, bindRunToUserMessage,
  redrawFinishedTurns, markTurnStopped, markTurnFailed,
} from './turns.js';
import { setupStream, finishTurn, stopTypewriters, stopTypewriter, showLiveThinking, feedTypewriter } from './stream.js';
import { dropLiveStreams, dropCoalescedRender, livePreviewText, streamRecord } from './live_record.js';
import { setupPermissionCards, buildPermissionCard, removePermissionCard, reenablePermissionCard, clearPermissionTimers } from './permission_cards.js';
import { renderMarkdown, renderMarkdownNodesMany, upgradeDeferredMarkdown, highlightWithin } from './markdown.js';

export function setupChatRender() {
  setupTurns({ feedTypewriter });
  setupStream();
  setupPermissionCards();
  onLanguageApplied('turns', redrawFinishedTurns);
  const ops = {
    renderBubble, findTurn, buildUserMessage, appendStatusLine, showPendingTurn, clearPendingTurns, scrollToBottom, formatTurnTime,
    expandState, setExpandState, attachClickDelegate, handleTranscriptClick, bindRunToUserMessage, finishTurn, dropLiveStreams,
    stopTypewriters, stopTypewriter, dropCoalescedRender, showLiveThinking, livePreviewText, feedTypewriter, streamRecord,
    buildPermissionCard, removePermissionCard, reenablePermissionCard, clearPermissionTimers, renderMarkdown,
    upgradeDeferredMarkdown, highlightWithin, markTurnStopped, markTurnFailed,
  };
  for (const [name, fn] of Object.entries(ops)) provide(name, fn);
  warmWhenIdle();
}

// The first history a page paints would meet cold code and data in its
// first frames: the date format's locale data (20 to 30 ms to load), the
// Markdown renderer's first text (about 15 ms) and the sanitiser's. They are
// made ready once the page is idle after its start, each in an idle period
// of its own, so that none of them makes a long frame either.
function warmWhenIdle() {
  const steps = [
    () => formatTurnTime(Date.now() - 3 * 86400000),
    () => renderMarkdownNodesMany(['Some **bold** words', '- a list\n- with `code`']),
  ];
  const idle = (fn) => (typeof requestIdleCallback === 'function' ? requestIdleCallback(fn, { timeout: 3000 }) : setTimeout(fn, 500));
  const next = () => {
    const step = steps.shift();
    if (!step) return;
    try {
      step();
    } catch {
      // The real drawing reports its own failures.
    }
    idle(next);
  };
  idle(next);
}

export { renderMarkdown, renderBubble, upgradeDeferredMarkdown };
