// Operations one concern asks of another that is built on top of it: the
// later concern provides them by name, so modules never import each other
// in a cycle. Most concerns are handed such operations at their set-up
// instead (pageWiring in boot.js); what stays here is asked by the modules
// at the page's base (the run state, the transport, the frame's dispatch,
// the sign-in) and by the page tests.
//
// While the page sets its concerns up one after the other, an operation of
// a concern not yet set up does nothing (there is nothing of it to redraw
// yet; its own setup draws it). Once every concern is set up (`plugsWired`),
// a call to a name nobody provided is a fault (a typo, or a provider that
// was never set up): the page says so on its console, naming the operation,
// and goes on without it, so that a click never breaks on it; under the
// tests (node, or a page whose tests ask for it) the call throws instead.
// `isProvided` is the one way to ask before calling.
// scripts/plugs_check.mjs checks the sources: every name called is provided
// and every name provided is called; names are string literals, or the
// shorthand keys of one `provideAll({ ... })`.
const provided = new Map();
let wired = typeof window === 'undefined';

const strict = () => typeof window === 'undefined' || window.__PLIMO_STRICT_PLUGS__ === true;

/// Every concern is set up: from now on an unprovided call is a fault.
export function plugsWired() {
  wired = true;
}

export function provide(name, fn) {
  provided.set(name, fn);
}

/// Provides each function of `ops` under its key.
export function provideAll(ops) {
  for (const [name, fn] of Object.entries(ops)) provide(name, fn);
}

export function call(name, ...args) {
  const fn = provided.get(name);
  if (typeof fn === 'function') return fn(...args);
  if (!wired) return undefined;
  const text = `plug "${name}" is called but not provided`;
  if (strict()) throw new Error(text);
  console.error(text);
  return undefined;
}

export function isProvided(name) {
  return typeof provided.get(name) === 'function';
}
