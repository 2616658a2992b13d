// Whether the agent service can be reached, as a turn waiting for its first
// word shows it: while a message of this page waits to be sent and the
// indicator knows the service (the cloud tunnel, or the backend itself) to
// be out of reach, the "Thinking" placeholder says that the service cannot
// be reached and the message waits, rather than looking as if an answer
// were on its way. It goes back to "Thinking" once the service is back; a
// message the backend gives up on comes back to the composer on its own
// road (the send's refusal).
import { state } from '../state.js';
import { tr } from '../lib/text.js';
import { byId } from '../lib/dom.js';
import { provide } from '../lib/plugs.js';
import { onLanguageApplied } from '../footer/language.js';

/// True while the indicator says the service cannot be reached.
export function serviceOutOfReach() {
  const T = state.transport;
  if (!T) return false;
  const streamUp = Boolean(T.sse) && T.sse.readyState === 1 && T.sseReady;
  return T.tunnelState === 'bad' || !streamUp;
}

export function drawServiceReach({ relabel = false } = {}) {
  const box = byId('messages');
  if (!box) return;
  const out = serviceOutOfReach() && state.pendingSendByMsgId.size > 0;
  for (const turn of box.querySelectorAll('.ai-turn.is-pending-thinking')) {
    const label = turn.querySelector('.message-ai-pending-text');
    if (!label) continue;
    if (!relabel && turn.classList.contains('is-unreachable') === out && label.dataset.reach === (out ? 'out' : 'in')) continue;
    turn.classList.toggle('is-unreachable', out);
    label.dataset.reach = out ? 'out' : 'in';
    label.textContent = tr(out ? 'chat.service_unreachable' : 'msg.thinking');
  }
}

export function setupServiceReach() {
  provide('drawServiceReach', () => drawServiceReach());
  onLanguageApplied('service-reach', () => drawServiceReach({ relabel: true }));
}
