// The page started as ui/src/main.js starts it, but with every step of a
// workspace switch handed in through a recorder: a step named in
// `window.__recordSteps` is recorded in `window.__calls` as [name, ...args]
// instead of run; the others run as the page's own.
import { startPage, pageWiring } from '../../src/boot.js';

const wiring = pageWiring();
window.__recordSteps = new Set();
window.__calls = [];
const recorded = {};
for (const [name, run] of Object.entries(wiring.workspaces.switches)) {
  recorded[name] = (...args) => {
    if (!window.__recordSteps.has(name)) return run(...args);
    window.__calls.push([name, ...args]);
    return undefined;
  };
}
startPage({ ...wiring, workspaces: { ...wiring.workspaces, switches: recorded } });
