// halvik-daq serve in a real browser: the page against the simulator and vx3600-emu.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, mkdtempSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { after, before, describe, test } from 'node:test';

import {
  artifact, card, h5, launchBrowser, missing, shownNumber, startEmulator, startServe, waitFor,
} from './support.mjs';

const skip = missing();

// Opens the page and waits until it shows its first state.
async function openPage(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await waitFor(() => page.evaluate(() => (window.halvikLive?.frames ?? 0) > 0), 'the first state on the page');
  page.errors = errors;
  return page;
}

// Waits until the card says running; a failure to get there names the card's state and message.
async function running(c) {
  try {
    await waitFor(async () => (await c.locator('.state').textContent()) === 'running', 'running');
  } catch (e) {
    const state = await c.locator('.state').textContent();
    const failure = await c.locator('.failure-text').textContent();
    throw new Error(`${e.message}: the card says ${state} ${failure}`);
  }
}

// fetch, with the network error's cause in the failure message.
async function get(url) {
  try {
    const res = await fetch(url);
    await res.arrayBuffer();
    return res;
  } catch (e) {
    throw new Error(`GET ${url}: ${e} (${e.cause})`);
  }
}

// Sends one raw request over the page's own WebSocket and waits for its reply.
function sendRaw(page, message) {
  return page.evaluate((text) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onerror = () => reject(new Error('WebSocket refused'));
    ws.onopen = () => ws.send(text);
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'reply') { ws.close(); resolve(m); }
    };
  }), message);
}

// A WebSocket handshake by hand, so that the Origin header can be chosen: the status it gets
// (101 when the server switches protocols).
function handshake(host, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const [hostname, port] = host.split(':');
    const req = http.request({
      hostname, port, path, headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Host: host, ...headers,
      },
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.setTimeout(30_000, () => req.destroy(new Error('no answer to the handshake')));
    req.end();
  });
}

describe('halvik-daq serve in Chromium', { skip: skip ?? false }, () => {
  let browser;
  let dir;
  before(async () => {
    browser = await launchBrowser();
    dir = mkdtempSync(`${tmpdir()}/halvik-serve-`);
  });
  after(async () => {
    await browser?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the value updates and the plot draws, on two pages at once', async () => {
    const serve = await startServe('--simulator', '--dir', dir);
    try {
      const pages = [await openPage(browser, serve.url), await openPage(browser, serve.url)];
      for (const page of pages) {
        const c = card(page);
        await running(c);
        const first = await c.locator('.samples').textContent();
        const value = await waitFor(() => shownNumber(c.locator('.value')), 'a value');
        await waitFor(async () => (await c.locator('.samples').textContent()) !== first, 'the sample count to move');
        await waitFor(async () => (await shownNumber(c.locator('.value'))) !== value, 'the value to change');
        assert.equal(await c.locator('.unit').first().textContent(), 'N');
        assert.match(await c.locator('.flags').textContent(), /simulated/);
        assert.match(await c.locator('.achieved').textContent(), /^\d+\.\d Hz of 4800 Hz$/);
        // The rates offered are the session's own.
        const rates = await c.locator('select.rate option').allTextContents();
        assert.ok(rates.includes('4800') && rates.length > 3, rates.join(','));
      }
      const page = pages[0];
      // Several seconds of columns drawn: the plot has data in most pixel columns and its canvas
      // holds the trace's colour.
      const drawn = await waitFor(async () => {
        const c = await page.evaluate(() => window.halvikLive.cards[0]?.drawnColumns ?? 0);
        return c > 200 ? c : 0;
      }, 'the plot to fill');
      assert.ok(drawn > 200);
      const traced = await page.evaluate(() => {
        const canvas = document.querySelector('section.card canvas');
        const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let blue = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 120 && d[i + 3] > 0) blue++;
        return blue;
      });
      assert.ok(traced > 500, `trace pixels ${traced}`);
      await page.screenshot({ path: artifact('serve-live-view.png'), fullPage: true });
      for (const p of pages) assert.deepEqual(p.errors, []);

      // A page that goes away costs nothing: its sender thread ends, whether the page closes
      // its socket or its connection just drops.
      const threads = () => Number(readFileSync(`/proc/${serve.proc.pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1]);
      const withTwo = threads();
      await pages[1].close();
      await waitFor(() => threads() === withTwo - 1, 'the closed page\'s sender to end');
      const dropped = net.connect(Number(serve.host.split(':')[1]), '127.0.0.1');
      dropped.write(`GET /ws?token=${serve.token} HTTP/1.1\r\nHost: ${serve.host}\r\nUpgrade: websocket\r\n` +
                    'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
                    'Sec-WebSocket-Version: 13\r\n\r\n');
      await waitFor(() => threads() === withTwo, 'a sender for the raw connection');
      dropped.resetAndDestroy();
      await waitFor(() => threads() === withTwo - 1, 'the dropped connection\'s sender to end');
      await pages[0].close();
      await waitFor(() => threads() === withTwo - 2, 'the last page\'s sender to end');
    } finally {
      await serve.stop();
    }
  });

  test('several instruments: a card each, and a request acts on its own instrument only', async () => {
    const emu = await startEmulator('--device-serial', 'HV36B0007');
    const serve = await startServe('--port', emu.port, '--simulator', '--dir', dir);
    try {
      const page = await openPage(browser, serve.url);
      const [a, b] = [card(page, 0), card(page, 1)];
      for (const c of [a, b]) {
        await running(c);
      }
      assert.equal(await a.locator('.name').textContent(), 'HV36B0007');
      assert.equal(await b.locator('.name').textContent(), 'SIM-0001');
      await b.locator('select.rate').selectOption('2400');
      await waitFor(async () => /^rate 2400 Hz$/.test(await b.locator('.reply').textContent()), 'the rate reply');
      await waitFor(async () => /of 2400 Hz$/.test(await b.locator('.achieved').textContent()), '2400 Hz on the second');
      assert.match(await a.locator('.achieved').textContent(), /of 4800 Hz$/);
      assert.equal(await a.locator('.reply').textContent(), '');
      await page.close();
    } finally {
      await serve.stop();
      await emu.stop();
    }
  });

  test('tare brings the value to about zero; clear tare brings it back', async () => {
    const emu = await startEmulator('--load', '750');
    const serve = await startServe('--port', emu.port, '--dir', dir);
    try {
      const page = await openPage(browser, serve.url);
      const c = card(page);
      await waitFor(async () => Math.abs((await shownNumber(c.locator('.value'))) - 750) < 5, 'about 750 N');
      await c.locator('button[data-action="tare"]').click();
      await waitFor(async () => /^tare offset 7\d\d\.?\d* N$/.test(await c.locator('.reply').textContent()),
                    'the tare reply');
      await waitFor(async () => Math.abs(await shownNumber(c.locator('.value'))) < 0.5, 'a value of about 0');
      const offset = Number((await c.locator('.tare').textContent()).split(' ')[0]);
      assert.ok(Math.abs(offset - 750) < 5, `tare offset ${offset}`);
      await c.locator('button[data-action="clear-tare"]').click();
      await waitFor(async () => Math.abs((await shownNumber(c.locator('.value'))) - 750) < 5, 'about 750 N again');
      assert.deepEqual(page.errors, []);
      await page.close();
    } finally {
      await serve.stop();
      await emu.stop();
    }
  });

  test('a recording started and stopped on the page holds every sample once', async () => {
    const log = `${dir}/sent.csv`;
    const emu = await startEmulator('--send-log', log, '--device-serial', 'HV36R0001');
    const serve = await startServe('--port', emu.port, '--dir', dir);
    let path;
    try {
      const page = await openPage(browser, serve.url);
      const c = card(page);
      await waitFor(async () => (await shownNumber(c.locator('.samples'))) > 4800, 'a second of samples');
      await c.locator('button[data-action="record-start"]').click();
      await waitFor(async () => /^recording \S+\.h5: [1-9]\d{4,} samples written/.test(
        await c.locator('.recording').textContent()), 'ten thousand samples recorded');
      await c.locator('button[data-action="record-stop"]').click();
      const line = await waitFor(async () => {
        const text = await c.locator('.recording').textContent();
        return text.startsWith('saved ') ? text : null;
      }, 'the file saved');
      path = line.match(/^saved (\S+\.h5):/)[1];
      assert.ok(path.startsWith(dir), `${path} is not in ${dir}`);
      assert.match(path, /\/HV36R0001_\d{8}T\d{6}Z\.h5$/);
      // The page cannot name a file: a rate change is refused while recording, a path is no request.
      const refused = await sendRaw(page, '5 record-start 0 /etc/passwd');
      assert.equal(refused.ok, false);
      await page.close();
    } finally {
      await serve.stop();
      await emu.stop();  // writes the send log
    }
    const result = h5(`
import json, sys
import h5py, numpy as np
f = h5py.File(sys.argv[1], "r")
g = f["HV36R0001"]
raw = g["raw"][:]
t = g["time_s"][:]
flags = g["flags"][:]
sent = np.loadtxt(sys.argv[2], delimiter=",", dtype=np.int64, ndmin=2, skiprows=1)
# Where the recording starts in the instrument's stream: the one offset at which every sent
# frame inside the recording has its first code at its own place.
fits = []
for j in range(min(64, len(raw))):
    for row in sent[sent[:, 2] == raw[j]]:
        k = row[0] - j
        inside = sent[(sent[:, 0] >= k) & (sent[:, 0] + sent[:, 1] <= k + len(raw))]
        if len(inside) and np.array_equal(raw[inside[:, 0] - k], inside[:, 2]):
            fits.append((int(k), int(len(inside))))
print(json.dumps({"n": int(len(raw)), "fits": sorted(set(fits)), "complete": int(f.attrs["complete"]),
                  "recorder": str(f.attrs["recorder"]), "written": int(g.attrs["samples_written"]),
                  "lost": int(g.attrs["samples_lost_by_recorder"]), "gaps": int(g["gaps"].shape[0]),
                  "t0": float(t[0]), "steps": [float(np.min(np.diff(t))), float(np.max(np.diff(t)))],
                  "span": float(t[-1] - t[0]),
                  "lost_flags": int(np.count_nonzero(flags & 0x02)),
                  "frames": int(len(sent)), "sent_samples": int(sent[-1, 0] + sent[-1, 1])}))
`, path, log);
    assert.equal(result.complete, 1);
    assert.equal(result.recorder, 'halvik-daq serve');
    assert.ok(result.n >= 10000, `${result.n} samples`);
    assert.equal(result.written, result.n);
    assert.equal(result.lost, 0);
    assert.equal(result.gaps, 0);
    assert.equal(result.lost_flags, 0);
    assert.equal(result.t0, 0);
    // In order, none twice; the times are the packet clock's, close to the sample period.
    assert.ok(result.steps[0] > 0, `smallest step ${result.steps[0]}`);
    assert.ok(Math.abs(result.span * 4800 - (result.n - 1)) < 0.01 * result.n, `span ${result.span} s`);
    // Exactly one place in the stream, and the recording lies inside what was sent.
    assert.equal(result.fits.length, 1, JSON.stringify(result.fits));
    const [k, frames] = result.fits[0];
    assert.ok(frames * 32 >= result.n - 64, `${frames} frames checked for ${result.n} samples`);
    assert.ok(k > 0 && k + result.n <= result.sent_samples);
  });

  test('an unplugged instrument shows on the page with the meaning of its message', async () => {
    const emu = await startEmulator('--control');
    const serve = await startServe('--port', emu.port, '--dir', dir);
    try {
      const page = await openPage(browser, serve.url);
      const c = card(page);
      await running(c);
      emu.proc.stdin.write('disappear\n');
      await waitFor(async () => (await c.locator('.state').textContent()) === 'failed', 'the failure shown');
      const text = await c.locator('.failure-text').textContent();
      const meaning = await c.locator('.meaning').textContent();
      assert.match(text, /^reading samples failed \(HALVIK_DAQ_ERROR_BUSY, -5\): VX3600 串口读取失败（系统错误 \d+；/);
      assert.match(meaning, /^Meaning: .*unplugged/);
      assert.ok(await c.locator('.failure').isVisible());
      assert.ok(await c.locator('button[data-action="tare"]').isDisabled());
      await page.screenshot({ path: artifact('serve-unplugged.png'), fullPage: true });
      await page.close();
    } finally {
      await serve.stop();
      await emu.stop();
    }
  });

  test('requests without the token, and WebSockets from other sites, are refused', async () => {
    const serve = await startServe('--simulator', '--dir', dir);
    try {
      for (const path of ['/', '/index.html', '/app.js', '/uPlot.iife.min.js', '/ws', '/?token=', '/?token=00']) {
        const res = await get(`${serve.base}${path}`);
        assert.equal(res.status, 403, path);
      }
      const ok = await get(serve.url);
      assert.equal(ok.status, 200);
      assert.match(ok.headers.get('set-cookie'), /HttpOnly; SameSite=Strict/);
      const q = `/ws?token=${serve.token}`;
      assert.equal(await handshake(serve.host, '/ws'), 403);
      assert.equal(await handshake(serve.host, q, { Origin: 'http://evil.example' }), 403);
      assert.equal(await handshake(serve.host, q, { Origin: `http://${serve.host}` }), 101);

      // A page of another origin (another server) that knows the token still gets no socket.
      const page = await openPage(browser, serve.url);
      const other = await startServe('--simulator', '--dir', dir);
      try {
        const page2 = await openPage(browser, other.url);
        const refused = await page2.evaluate((target) => new Promise((resolve) => {
          const ws = new WebSocket(target);
          ws.onopen = () => resolve('open');
          ws.onerror = () => resolve('refused');
        }), `ws://${serve.host}${q}`);
        assert.equal(refused, 'refused');
        await page2.close();
      } finally {
        await other.stop();
      }
      // Bad requests from the page are answered, and the instrument goes on.
      for (const [message, why] of [['1 rate 0 12345', /not a rate of this instrument/],
                                    ['2 rate 0 NaN', /positive finite/],
                                    ['3 tare 9', /no such instrument/],
                                    ['4 delete 0', /unknown action/]]) {
        const reply = await sendRaw(page, message);
        assert.equal(reply.ok, false, message);
        assert.match(reply.text, why, message);
      }
      assert.equal(await card(page).locator('.state').textContent(), 'running');
      await page.close();
    } finally {
      await serve.stop();
    }
  });

  test('the rate changes from the page, from the session\'s own list', async () => {
    const serve = await startServe('--simulator', '--dir', dir);
    try {
      const page = await openPage(browser, serve.url);
      const c = card(page);
      await running(c);
      await c.locator('select.rate').selectOption('1200');
      await waitFor(async () => /^rate 1200 Hz$/.test(await c.locator('.reply').textContent()), 'the rate reply');
      await waitFor(async () => /^1[12]\d\d\.\d Hz of 1200 Hz$/.test(await c.locator('.achieved').textContent()),
                    'about 1200 Hz achieved');
      await page.close();
    } finally {
      await serve.stop();
    }
  });
});
