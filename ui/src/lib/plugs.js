// Operations one concern asks of another that is built on top of it (the
// history painting, the send path, the workspace list): the later concern
// provides them by name, so modules never import each other in a cycle.
// Until an operation is provided, calling it does nothing.
const provided = new Map();

export function provide(name, fn) {
  provided.set(name, fn);
}

export function call(name, ...args) {
  const fn = provided.get(name);
  return typeof fn === 'function' ? fn(...args) : undefined;
}

export function isProvided(name) {
  return typeof provided.get(name) === 'function';
}
