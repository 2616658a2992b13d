// Wires the drawing of replies into the page: its message handlers, the
// transcript's click delegate, and the operations other concerns reach by
// plug (the send path, the history painting, the sub-agent panel).
import { provideAll } from '../lib/plugs.js';
import { onLanguageApplied } from '../footer/language.js';
import {
  setupTurns, renderBubble, buildUserMessage, appendStatusLine, showPendingTurn, clearPendingTurns, formatTurnTime, expandState,
  setExpandState, attachClickDelegate, redrawFinishedTurns, markTurnStopped, markTurnFailed,
} from './turns.js';
import { setupStream, finishTurn, stopTypewriters, showLiveThinking, feedTypewriter } from './stream.js';
import { dropLiveStreams, dropCoalescedRender } from './live_record.js';
import { setupPermissionCards, buildPermissionCard, clearPermissionTimers } from './permission_cards.js';
import { renderMarkdown, renderMarkdownNodesMany, upgradeDeferredMarkdown } from './markdown.js';

export function setupChatRender() {
  setupTurns({ feedTypewriter });
  setupStream();
  setupPermissionCards();
  onLanguageApplied('turns', redrawFinishedTurns);
  provideAll({
    renderBubble, buildUserMessage, appendStatusLine, showPendingTurn, clearPendingTurns, formatTurnTime, expandState,
    setExpandState, attachClickDelegate, finishTurn, dropLiveStreams, stopTypewriters, dropCoalescedRender,
    showLiveThinking, buildPermissionCard, clearPermissionTimers, upgradeDeferredMarkdown, markTurnStopped, markTurnFailed,
  });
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
