// Benchmark of halvik-daq serve, side by side in one run, each process on its own vx3600-emu
// instrument at the same rate:
//   floor   halvik_serve_floor: the stream read and thrown away
//   idle    halvik-daq serve with no page open
//   served  halvik-daq serve with two Chromium pages open
// Over the same window: each process's CPU time (user + system, /proc/PID/stat) as a share of
// one core, the served process's excess over the floor, and each page's redraws per second.
//   node serve_bench.mjs --tool T --emulator E --floor F [--seconds 20] [--rate 38400]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../tools/halvik-daq/tests/browser/package.json'));
const { chromium } = require('playwright-core');

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) => {
  if (a.startsWith('--')) pairs.push([a.slice(2), all[i + 1]]);
  return pairs;
}, []));
const seconds = Number(args.seconds ?? 20);
const rate = String(args.rate ?? 38400);
const warmUp = 3;
const ticksPerSecond = 100; // USER_HZ on Linux

function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime + stime
}

async function start(program, argv) {
  const proc = spawn(program, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`${program} ended (${code}): ${err}`)));
    setTimeout(() => reject(new Error(`${program} printed nothing: ${err}`)), 60_000).unref();
  });
  return { proc, line: line.trim(), err: () => err };
}

async function stop(p) {
  if (p.proc.exitCode !== null) return;
  p.proc.kill('SIGTERM');
  await once(p.proc, 'exit');
}

const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));
const dir = mkdtempSync(join(tmpdir(), 'serve-bench-'));
const started = [];
let browser;
try {
  const emus = [];
  for (let i = 0; i < 3; i++) {
    const e = await start(args.emulator, ['--rate', rate, '--seconds', String(seconds + 120)]);
    started.push(e);
    emus.push(e.line);
  }
  const floor = await start(args.floor, [emus[0], rate]);
  started.push(floor);
  const idle = await start(args.tool, ['serve', '--port', emus[1], '--rate', rate, '--listen', '127.0.0.1:0', '--dir', dir]);
  started.push(idle);
  const served = await start(args.tool, ['serve', '--port', emus[2], '--rate', rate, '--listen', '127.0.0.1:0', '--dir', dir]);
  started.push(served);

  browser = await chromium.launch({
    executablePath: args.chromium ?? '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const pages = [];
  for (let i = 0; i < 2; i++) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(served.line);
    pages.push(page);
  }
  await sleep(warmUp);

  const procs = { floor, idle, served };
  const before = Object.fromEntries(Object.entries(procs).map(([k, p]) => [k, cpuTicks(p.proc.pid)]));
  const drawsBefore = await Promise.all(pages.map((p) => p.evaluate(() => [window.halvikLive.draws, window.halvikLive.frames])));
  const load0 = loadavg()[0];
  const t0 = performance.now();
  await sleep(seconds);
  const elapsed = (performance.now() - t0) / 1000;
  const after = Object.fromEntries(Object.entries(procs).map(([k, p]) => [k, cpuTicks(p.proc.pid)]));
  const drawsAfter = await Promise.all(pages.map((p) => p.evaluate(() => [window.halvikLive.draws, window.halvikLive.frames])));
  const state = await pages[0].evaluate(() => ({
    achieved: document.querySelector('.achieved').textContent,
    dropped: document.querySelector('.dropped').textContent,
  }));
  // The browser's own frame rate on the same pages at the same time, for reference: a page
  // cannot draw more often than its browser makes frames.
  const frameRates = await Promise.all(pages.map((p) => p.evaluate(() => new Promise((resolve) => {
    let frames = 0;
    const t0 = performance.now();
    const count = () => {
      frames++;
      if (performance.now() - t0 < 3000) requestAnimationFrame(count);
      else resolve(frames / ((performance.now() - t0) / 1000));
    };
    requestAnimationFrame(count);
  }))));
  const share = (k) => (after[k] - before[k]) / ticksPerSecond / elapsed * 100;
  const floorShare = share('floor');
  const servedShare = share('served');
  const idleShare = share('idle');
  const redraws = drawsAfter.map((d, i) => (d[0] - drawsBefore[i][0]) / elapsed);
  const states = drawsAfter.map((d, i) => (d[1] - drawsBefore[i][1]) / elapsed);
  const excess = servedShare - floorShare;
  const rows = [
    ['window', `${elapsed.toFixed(1)} s at ${rate} Hz, load average ${load0.toFixed(2)} -> ${loadavg()[0].toFixed(2)}`],
    ['floor: stream read to nothing', `${floorShare.toFixed(2)} % of one core`],
    ['serve, no page open', `${idleShare.toFixed(2)} % (+${(idleShare - floorShare).toFixed(2)} over the floor)`],
    ['serve, two pages open', `${servedShare.toFixed(2)} % (+${excess.toFixed(2)} over the floor)  target <= +3 : ${excess <= 3 ? 'ok' : 'MISSED'}`],
    ['page redraws per second', `${redraws.map((r) => r.toFixed(1)).join(' / ')}  target >= 20 : ${redraws.every((r) => r >= 20) ? 'ok' : 'MISSED'}`],
    ['states received per second', states.map((r) => r.toFixed(1)).join(' / ')],
    ['browser frames per second', `${frameRates.map((r) => r.toFixed(1)).join(' / ')} (requestAnimationFrame, the 3 s after)`],
    ['served instrument on the page', `${state.achieved}, dropped ${state.dropped}`],
  ];
  for (const [k, v] of rows) console.log(`${k.padEnd(32)} ${v}`);
  for (const p of pages) await p.close();
} finally {
  await browser?.close();
  for (const p of started.reverse()) await stop(p);
  rmSync(dir, { recursive: true, force: true });
}
