// Programs and browser of the live view's tests: halvik-daq serve, vx3600-emu and Debian's
// Chromium driven by playwright-core. Every wait has a bound and waits for what it needs.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// Bound of every wait; never a speed requirement.
export const PATIENCE_MS = 60_000;

export const TOOL = process.env.HALVIK_DAQ_TOOL;
export const EMULATOR = process.env.HALVIK_VX3600_EMU;
export const CHROMIUM = process.env.HALVIK_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = process.env.HALVIK_BROWSER_ARTIFACTS || '.';
export const PYTHON = process.env.HALVIK_SYSTEM_PYTHON || '/usr/bin/python3';

export function missing() {
  for (const [name, path] of [['HALVIK_DAQ_TOOL', TOOL], ['HALVIK_VX3600_EMU', EMULATOR], ['chromium', CHROMIUM]]) {
    if (!path || !existsSync(path)) return `${name} not found (${path ?? 'unset'})`;
  }
  return null;
}

export async function waitFor(condition, what, patience = PATIENCE_MS) {
  const until = Date.now() + patience;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > until) throw new Error(`${what} did not happen within ${patience / 1000} s`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A program whose first line on stdout we need; its stderr is kept for failure messages.
async function startProgram(program, args) {
  const proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr = [];
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => stderr.push(d));
  const lines = createInterface({ input: proc.stdout });
  const first = new Promise((resolve, reject) => {
    lines.once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`${program} ended (${code}) before its first line: ${stderr.join('')}`)));
  });
  let timeout;
  const timer = new Promise((_, reject) => {
    timeout = setTimeout(() => reject(new Error(`${program} printed nothing`)), PATIENCE_MS);
  });
  let line;
  try {
    line = await Promise.race([first, timer]);
  } catch (e) {
    proc.kill('SIGKILL');
    throw e;
  } finally {
    clearTimeout(timeout);
  }
  return {
    proc, line: line.trim(), stderr,
    async stop(signal = 'SIGTERM') {
      if (proc.exitCode !== null || proc.signalCode !== null) return proc.exitCode;
      proc.kill(signal);
      const kill = setTimeout(() => proc.kill('SIGKILL'), PATIENCE_MS);
      const [code] = await once(proc, 'exit');
      clearTimeout(kill);
      return code;
    },
  };
}

// The server; stop() ends it with SIGTERM and insists on the clean end of a stopped command
// (exit status 143 after finishing its work), so that a crash or a sanitizer's report at exit
// fails the test.
export async function startServe(...args) {
  const p = await startProgram(TOOL, ['serve', '--listen', '127.0.0.1:0', ...args]);
  const url = new URL(p.line);
  return {
    ...p, url: p.line, base: `${url.protocol}//${url.host}`, token: url.searchParams.get('token'), host: url.host,
    async stop() {
      const code = await p.stop('SIGTERM');
      if (code !== 143) throw new Error(`halvik-daq serve ended with ${code}: ${p.stderr.join('')}`);
      return code;
    },
  };
}

export async function startEmulator(...args) {
  const p = await startProgram(EMULATOR, ['--seconds', '600', ...args]);
  return { ...p, port: p.line };
}

// Chromium as PLATFORM-NOTES.md says: no sandbox as root, nothing that calls hosts outside.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return `${ARTIFACTS}/${name}`;
}

// The card of instrument `index` and what it shows.
export function card(page, index = 0) {
  return page.locator(`section.card[data-instrument="${index}"]`);
}

export async function shownNumber(locator) {
  const text = (await locator.textContent())?.trim() ?? '';
  const v = Number(text);
  return text !== '' && text !== '–' && Number.isFinite(v) ? v : null;
}

// Runs a short Python program with h5py over a file and returns what it printed as JSON.
export function h5(script, ...args) {
  const out = execFileSync(PYTHON, ['-c', script, ...args], { encoding: 'utf8', timeout: PATIENCE_MS });
  return JSON.parse(out);
}
