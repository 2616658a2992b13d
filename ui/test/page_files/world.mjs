// The file panel suites' world: one backend with the stand-ins, signed in,
// and a git workspace made here; the page opens on it with the tree listed.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage, until } from '../page/harness.mjs';
import { ready } from '../page_workspaces/world.mjs';

export const ACK = { 'vyn.disclaimer.ack': '1' };

/// The office documents the document tests share, made by the office programs.
export const DOCUMENTS = fileURLToPath(new URL('../../../backend/quorv_ai_agent_vyn/mcp_os/testdata/documents/', import.meta.url));
/// A PNG of one pixel.
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

export function git(cwd, ...args) {
  return execFileSync('git', args, {
    cwd, encoding: 'utf8',
    env: { ...process.env, GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@e', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@e', GIT_CONFIG_NOSYSTEM: '1' },
  });
}

export function write(root, rel, content) {
  const p = path.join(root, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
}

/// A repository on branch main with `files` committed.
export function makeRepo(dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q', '-b', 'main');
  for (const [rel, content] of Object.entries(files)) write(dir, rel, content);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-qm', 'first');
}

/// Opens the page, adds `folder` as the focused workspace and waits for the tree.
export async function openOn(browser, w, folder, opts = {}) {
  const opened = await openPage(browser, { base: w.base }, { storage: ACK, ...opts });
  const { page } = opened;
  await ready(page);
  await page.evaluate((p) => window.vyn.sendCommand({ type: 'workspace_add', path: p }), folder);
  await page.waitForFunction(() => window.vyn.state.readyOk && window.vyn.state.focusedWorkspaceId, null, { timeout: 30000 });
  await page.waitForSelector('#file-tree .tree-node', { timeout: 30000 });
  return opened;
}

export const treePaths = (page) => page.$$eval('#file-tree .tree-node', (n) => n.filter((x) => x.offsetParent !== null).map((x) => x.dataset.path));
export const row = (page, p) => page.locator(`#file-tree .tree-node[data-path="${p}"] > .tree-row`);
export const idleTree = (page) => page.waitForFunction(() => {
  const t = window.vyn.state.tree;
  return !t.treeBusy && !t.treeAgain && !t.treeRefreshTimer;
}, null, { timeout: 20000 });

export const GIT_SERVERS = process.env.PLIMO_PAGE_GIT_SERVERS;

/// The git daemon and the HTTP server that wants credentials, serving the
/// bare repositories under `base` (vyn_page_git_servers). The program ends
/// when its input closes, so it never outlives this process.
export async function startGitServers(base) {
  const child = spawn(GIT_SERVERS, [base], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => child.once('exit', r));
  await until(() => /^ready$/m.test(out) || child.exitCode !== null, 'the git servers', 30000);
  if (!/^ready$/m.test(out)) throw new Error(`the git servers did not start: ${out}`);
  const field = (name) => out.match(new RegExp(`^${name}=(.*)$`, 'm'))[1];
  return {
    daemon: field('DAEMON'), http: field('HTTP'), user: field('USER'), password: field('PASSWORD'),
    /// The HTTP server's requests with the right credentials and those refused.
    async counts() {
      const from = out.length;
      child.stdin.write('counts\n');
      await until(() => /authorized=\d+ refused=\d+\n/.test(out.slice(from)), 'the counts', 10000);
      const [, a, r] = out.slice(from).match(/authorized=(\d+) refused=(\d+)/);
      return { authorized: Number(a), refused: Number(r) };
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      await exited;
      clearTimeout(timer);
    },
  };
}
