// Wires the drawing of replies into the page: its message handlers, the
// transcript's click delegate, the stream feeding the turns, and the one
// operation the run state reaches by plug (clearPendingTurns). The history
// painting, the send path and the sub-agent panel import the turns' own
// operations, or are handed them at set-up.
import { provideAll } from '../lib/plugs.js';
import { onLanguageApplied } from '../footer/language.js';
import { setupTurns, renderBubble, clearPendingTurns, formatTurnTime, redrawFinishedTurns } from './turns.js';
import { setupStream, showLiveThinking, feedTypewriter } from './stream.js';
import { setupPermissionCards } from './permission_cards.js';
import { renderMarkdown, renderMarkdownNodesMany, upgradeDeferredMarkdown } from './markdown.js';

/// `history` and `subagents` are what the turns and the stream need of the
/// history painting and the sub-agent panel, both built on this concern:
/// { historyStaging, parkedTurn, recomputeStick, unloadCheck } and
/// { subagentThreadFor, openSubagentView }.
export function setupChatRender({ history, subagents }) {
  setupTurns({ feedTypewriter, showLiveThinking, history, subagents });
  setupStream({ unloadCheck: history.unloadCheck });
  setupPermissionCards();
  onLanguageApplied('turns', redrawFinishedTurns);
  provideAll({ clearPendingTurns });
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
