// What the dictation suites run against: one stand-ins process (identity,
// router, content site and the model hub serving the padded tone model,
// paced), and vyn-backend processes each with its own home, cache folder
// and speech engine, signed in through the device flow. The speech tests'
// models and audio come from PLIMO_STT_TEST_DATA (written at build time).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { until, freePort, startProcess, stopProcess, pollCodesEverySecond, TOKEN, launchBrowser as launchPlain, startStandIns as startStandInsProgram, backendApi, signInBackend } from '../page/harness.mjs';
import { chromium } from 'playwright-core';

export const BACKEND = process.env.PLIMO_VYN_BACKEND;
export const STAND_INS = process.env.PLIMO_STAND_INS;
export const TEST_DATA = process.env.PLIMO_STT_TEST_DATA;
export const skip = !BACKEND || !STAND_INS || !TEST_DATA ? 'PLIMO_VYN_BACKEND, PLIMO_STAND_INS and PLIMO_STT_TEST_DATA name the programs and data' : false;

const MODEL_DIR = path.join('stt', 'gigaam-multilingual-ctc');

export async function startStandIns({ hubPieceMs = 40 } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plimo-page-stt-'));
  const proc = await startStandInsProgram(['--hub-dir', path.join(TEST_DATA, 'padded'), '--hub-piece-ms', String(hubPieceMs)]);
  const f = proc.field;
  await pollCodesEverySecond(f('router'));
  return { tmp, proc, router: f('router'), identity: f('identity'), content: f('content'), hub: f('hub'), backends: [] };
}

/// A backend with `model` (a folder of the test data) installed in its cache,
/// or none (it downloads from the hub); `engineDir` replaces the engine.
export async function startBackend(world, { model = null, engineDir = null, env = {}, signedIn = true } = {}) {
  const b = { model, home: fs.mkdtempSync(path.join(world.tmp, 'b-')) };
  b.cache = path.join(b.home, 'cache');
  b.project = path.join(b.home, 'project');
  fs.mkdirSync(b.project);
  fs.writeFileSync(path.join(b.project, 'notes.md'), '# Notes\n');
  if (model) {
    fs.mkdirSync(path.join(b.cache, MODEL_DIR), { recursive: true });
    for (const name of ['model.int8.onnx', 'tokens.txt']) fs.copyFileSync(path.join(TEST_DATA, model, name), path.join(b.cache, MODEL_DIR, name));
  }
  b.port = await freePort();
  b.base = `http://127.0.0.1:${b.port}`;
  b.api = backendApi(b.base);
  b.proc = startProcess(BACKEND, ['serve', '--host', '127.0.0.1', '--port', String(b.port)], {
    HOME: b.home, PLIMO_DATA_DIR: path.join(b.home, 'state'), PLIMO_CACHE_DIR: b.cache, PLIMO_LAUNCH_TOKEN: TOKEN,
    PLIMO_MCP_ROUTER_URL: world.router, PLIMO_IDENTITY_ISSUER: world.identity, PLIMO_PUBLIC_CONTENT_BASE: world.content,
    PLIMO_STT_MODEL_REPO_URL: world.hub, STT_NUM_THREADS: '2',
    ...(engineDir ? { PLIMO_SHERPA_ONNX_DIR: engineDir } : {}), ...env,
  });
  world.backends.push(b);
  await until(async () => (await b.api('/health').catch(() => null))?.status === 200, 'vyn-backend', 60000);
  if (signedIn) await signIn(b);
  return b;
}

export const signIn = (b) => signInBackend(b.api);

export async function stopStandIns(world) {
  if (!world) return;
  for (const b of world.backends) await stopProcess(b.proc, 'SIGKILL');
  await stopProcess(world.proc, 'SIGTERM');
  fs.rmSync(world.tmp, { recursive: true, force: true });
}

/// A 16-bit mono WAV of the raw 16 kHz float32 file `f32` (under the test
/// data) followed by `silenceS` seconds of silence: the fake microphone
/// loops its file, so the silence outlasts the test.
export function wavOf(world, f32, silenceS = 240) {
  const raw = fs.readFileSync(path.join(TEST_DATA, f32));
  const samples = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  const total = samples.length + silenceS * 16000;
  const out = Buffer.alloc(44 + total * 2);
  out.write('RIFF', 0); out.writeUInt32LE(36 + total * 2, 4); out.write('WAVE', 8);
  out.write('fmt ', 12); out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(1, 22);
  out.writeUInt32LE(16000, 24); out.writeUInt32LE(32000, 28); out.writeUInt16LE(2, 32); out.writeUInt16LE(16, 34);
  out.write('data', 36); out.writeUInt32LE(total * 2, 40);
  for (let i = 0; i < samples.length; i += 1) out.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32767))), 44 + i * 2);
  const file = path.join(world.tmp, `${path.basename(f32, '.f32')}.wav`);
  fs.writeFileSync(file, out);
  return file;
}

/// Chromium whose microphone plays `wav`.
export function micBrowser(wav) {
  return launchPlain(['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`]);
}

export { chromium };
