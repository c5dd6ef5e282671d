// Harness of the console's browser tests: the real agent binary on a temp
// data dir, the loopback doubles (fp-test-doubles), and Debian's Chromium
// driven by playwright-core. Every wait is on a condition with a deadline.
//
//   const d = await startDoubles(['--platform']);
//   const agent = await startAgent({ platform: d.info.platform });
//   const c = await openConsole(agent, '/');  // { page, errors, dialogs }
//   ...; await c.close(); await agent.stop(); await d.stop();
//
// or, in a describe block, with the same stops in its after hook:
//   const s = suiteAgent(async (s) => {
//     s.doubles = await startDoubles(['--platform']);
//     s.agent = await startAgent({ platform: s.doubles.info.platform });
//   });
//   test('...', () => withConsole(s.agent, '/', {}, async ({ page, errors }) => { ... }));
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../..');
export const BUILD = process.env.FP_BUILD_DIR || path.join(ROOT, 'build', 'ci');
export const AGENT_BIN = path.join(BUILD, 'pkg', 'app', 'ferrand-pellworth');
export const DOUBLES_BIN = path.join(BUILD, 'pkg', 'testing', 'fp-test-doubles');
export const CHROMIUM = '/usr/bin/chromium';
export const SHOTS = process.env.FP_UI_SCREENSHOTS || path.join(BUILD, 'ui-screenshots');
const PLAYWRIGHT = path.join(ROOT, 'third_party', 'node', 'node_modules', 'playwright-core');
const ORT = path.join(ROOT, 'third_party', 'onnxruntime', 'lib', 'libonnxruntime.so');

// Generous for a loaded 2-core machine; waits end as soon as they hold.
export const DEADLINE = 20000;

// Why the browser tests cannot run here, or null when they can.
export function missing() {
  if (!fs.existsSync(CHROMIUM)) return 'chromium not installed at ' + CHROMIUM;
  if (!fs.existsSync(PLAYWRIGHT)) return 'playwright-core not installed in third_party/node';
  if (!fs.existsSync(AGENT_BIN)) return 'agent binary not built: ' + AGENT_BIN;
  if (!fs.existsSync(DOUBLES_BIN)) return 'fp-test-doubles not built: ' + DOUBLES_BIN;
  return null;
}

// Polls cond (sync or async) until it returns a truthy value or the
// deadline passes; returns that value or throws with what.
export async function waitFor(cond, what, deadline = DEADLINE) {
  const end = Date.now() + deadline;
  let step = 10;
  for (;;) {
    let v;
    try { v = await cond(); } catch (e) { v = undefined; }
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, step));
    step = Math.min(step * 2, 200);
  }
}

function tryListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// A free port below the ephemeral range: a browser that keeps reconnecting
// to a stopped agent's port in that range can end up connected to itself
// on it, and the agent could not listen there again.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch (e) {
    // The usual default.
  }
  const from = Math.max(1024, low - 12000);
  for (let i = 0; i < 200; i++) {
    const port = from + Math.floor(Math.random() * (low - from));
    if (await tryListen(port)) return port;
  }
  throw new Error('no free port below ' + low);
}

export function tempDir(prefix = 'fp-ui-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Reads one line from a stream, with a deadline.
function firstLine(stream, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('timed out waiting for ' + what)), DEADLINE * 2);
    const onData = (chunk) => {
      buf += chunk.toString();
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        stream.off('data', onData);
        resolve(buf.slice(0, nl));
      }
    };
    stream.on('data', onData);
    stream.once('end', () => {
      clearTimeout(timer);
      reject(new Error(what + ' ended before its first line'));
    });
  });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((r) => child.once('exit', () => r()));
}

// Starts fp-test-doubles with args ("--platform", "--rtsp", "--models DIR",
// "--seed DATADIR --device ID=NAME"); info holds the addresses it printed.
export async function startDoubles(args) {
  const child = spawn(DOUBLES_BIN, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => { err += c.toString(); });
  let line;
  try {
    line = await firstLine(child.stdout, 'fp-test-doubles');
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(e.message + ': ' + err);
  }
  return {
    info: JSON.parse(line),
    async stop() {
      child.stdin.end();
      await exited(child);
    },
  };
}

// A loopback port that accepts and closes connections: the agent's ping
// target, listening before the agent starts so its first sample reads online.
function pingTarget() {
  return new Promise((resolve, reject) => {
    const s = net.createServer((sock) => sock.destroy());
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

// Starts the agent: HTTP console on 127.0.0.1 and a free port, its data in
// a temp dir (or dataDir), the platform at `platform` (a closed loopback
// port when not given), nothing reaching past loopback. Resolves once the
// console answers /healthz.
// opts: platform (base URL), modelsDir, dataDir (kept), keepData, port
// (to start again where a stopped agent was), env (extra variables).
export async function startAgent(opts = {}) {
  const port = opts.port || await freePort();
  const target = await pingTarget();
  const dataDir = opts.dataDir || tempDir('fp-ui-data-');
  const base = 'http://127.0.0.1:' + port;
  const env = {
    PATH: process.env.PATH,
    HOME: process.env.HOME || os.tmpdir(),
    PELLWORTH_DATA_DIR: dataDir,
    PELLWORTH_HTTP_LISTEN: '127.0.0.1:' + port,
    PELLWORTH_CINDRAL_BASE_URL: opts.platform || 'http://127.0.0.1:9',
    // Connectivity reads online without any traffic past this machine.
    PELLWORTH_PING_TARGETS: '127.0.0.1:' + target.address().port,
    PELLWORTH_TELEMETRY_ENABLED: 'false',
    PELLWORTH_SPEEDTEST_SERVER_LIST_URL: 'http://127.0.0.1:9/servers.json',
    ORT_DYLIB_PATH: ORT,
    ...(opts.modelsDir ? { PELLWORTH_MODELS_DIR: opts.modelsDir } : {}),
    ...(opts.env || {}),
  };
  const child = spawn(AGENT_BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (c) => { log += c.toString(); });
  const agent = {
    base,
    port,
    dataDir,
    child,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), DEADLINE);
      await exited(child);
      clearTimeout(killer);
      await new Promise((r) => target.close(() => r()));
      if (!opts.dataDir && !opts.keepData) fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
  try {
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error('agent exited: ' + log);
      const r = await fetch(base + '/healthz');
      return r.status === 200;
    }, 'the agent console on ' + base, DEADLINE * 2);
  } catch (e) {
    await agent.stop();
    throw new Error(e.message + '\n' + log.slice(-4000));
  }
  return agent;
}

let browserPromise = null;

// One Chromium for the whole test file: headless, no sandbox, nothing that
// reaches the network on its own, a fresh empty profile.
export function browser() {
  if (!browserPromise) {
    const require = createRequire(import.meta.url);
    const { chromium } = require(PLAYWRIGHT);
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
    });
  }
  return browserPromise;
}

export async function closeBrowser() {
  if (!browserPromise) return;
  const b = await browserPromise;
  browserPromise = null;
  await b.close();
}

// Opens the console at pagePath in a new context. errors collects console
// errors and uncaught page errors; dialogs every alert/confirm (dismissed).
// storage seeds local storage before the page runs (e.g. a locale).
export async function openConsole(agent, pagePath = '/', opts = {}) {
  const b = await browser();
  const context = await b.newContext({ baseURL: agent.base, viewport: { width: 1280, height: 860 }, ...(opts.context || {}) });
  if (opts.storage) {
    await context.addInitScript((items) => {
      for (const [k, v] of Object.entries(items)) window.localStorage.setItem(k, v);
    }, opts.storage);
  }
  const page = await context.newPage();
  const errors = [];
  const dialogs = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await page.goto(pagePath);
  await booted(page);
  return { page, context, errors, dialogs, close: () => context.close() };
}

// The shell has run its start-up: the first status document painted the
// connectivity pill.
export async function booted(page) {
  await page.waitForFunction(() => {
    const p = document.getElementById('pill-connectivity');
    return p && (p.classList.contains('ok') || p.classList.contains('bad'));
  }, null, { timeout: DEADLINE });
}

// The agent reads online: the connectivity pill went green.
export async function online(page) {
  await page.waitForFunction(() => document.getElementById('pill-connectivity').classList.contains('ok'), null, { timeout: DEADLINE });
}

// The console in English, whatever the default locale.
export const ENGLISH = Object.freeze({ storage: { 'tovik-lang': 'en' } });

// Opens the console as openConsole does, runs body with it and closes it
// again, also when body throws. A failure carries the page's errors and the
// tail of what the agent logged during the test, so a run that fails once
// on a loaded machine says why.
export async function withConsole(agent, pagePath, opts, body) {
  const from = agent.log().length;
  const c = await openConsole(agent, pagePath, opts);
  try {
    return await body(c);
  } catch (e) {
    if (e && typeof e === 'object') {
      e.message = String(e.message) + '\n--- page errors: ' + JSON.stringify(c.errors.slice(-10)) +
        '\n--- agent log during the test (tail):\n' + agent.log().slice(from).slice(-6000);
    }
    throw e;
  } finally {
    await c.close();
  }
}

// The agent and doubles that the tests of one file (or describe block)
// share. Before the first test start(s) fills s.agent and, when it starts
// any, s.doubles; s.workDir names a folder of its own to remove. After the
// last test the browser closes, then whatever of these is set goes, also
// when start failed halfway. Nothing starts when the tests cannot run here.
export function suiteAgent(start = async (s) => { s.agent = await startAgent(); }) {
  const s = { agent: null, doubles: null, workDir: null };
  before(async () => {
    if (missing()) return;
    await start(s);
  });
  after(async () => {
    await closeBrowser();
    if (s.agent) await s.agent.stop();
    if (s.doubles) await s.doubles.stop();
    if (s.workDir) fs.rmSync(s.workDir, { recursive: true, force: true });
  });
  return s;
}

// Writes a screenshot of the page into the screenshots folder.
export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}

// The current value of the csrf cookie of a page (for direct API calls).
export async function csrf(page) {
  const cookies = await page.context().cookies();
  const c = cookies.find((x) => x.name === 'csrf');
  return c ? c.value : '';
}
