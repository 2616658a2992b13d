// The registry through which UI messages reach the concern that handles them:
// each concern registers its message types, so modules never import each other
// in a cycle. A type nothing has registered is ignored.
const handlers = new Map();

export function on(type, fn) {
  if (!handlers.has(type)) handlers.set(type, []);
  handlers.get(type).push(fn);
}

export function dispatch(msg) {
  const list = msg && typeof msg.type === 'string' ? handlers.get(msg.type) : undefined;
  if (!list) return false;
  for (const fn of list) {
    try {
      fn(msg);
    } catch (err) {
      console.warn('handler failed', msg.type, err);
    }
  }
  return true;
}
