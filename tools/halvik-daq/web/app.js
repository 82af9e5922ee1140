// The live page of `halvik-daq serve`: one card per instrument, fed by the server's WebSocket.
// The plot draws, per pixel column, the minimum and maximum of the server's columns that fall
// in it, so that a spike of a single sample stays visible however many samples a pixel holds.
'use strict';

(() => {
  const PLOT_SECONDS = 10;
  const PLOT_HEIGHT = 220;
  const FLAG_NAMES = [
    [0x01, 'alarm'], [0x02, 'discontinuity'], [0x04, 'simulated'], [0x08, 'out of range'], [0x10, 'not finite'],
  ];

  // The token came in the address the tool printed; the server also left it in a cookie. It
  // is taken out of the address bar so that it is not shown or copied along by accident.
  const query = new URLSearchParams(location.search);
  const token = query.get('token');
  if (token !== null) history.replaceState(null, '', location.pathname);

  // Figures for tests and benchmarks: frames received, plots drawn and when.
  const live = { frames: 0, draws: 0, drawTimes: [], cards: [] };
  window.halvikLive = live;

  const cards = [];
  let socket = null;
  let nextId = 1;
  const pending = new Map(); // request id -> instrument index
  let drawScheduled = false;
  let lastState = 0;

  function formatValue(v) {
    if (v === null || v === undefined) return '–';
    const a = Math.abs(v);
    if (a !== 0 && (a >= 1e7 || a < 1e-4)) return v.toExponential(5);
    return v.toPrecision(7).replace(/(\.\d*?)0+$/, '$1').replace(/\.$/, '');
  }

  function flagsText(bits) {
    const names = FLAG_NAMES.filter(([bit]) => bits & bit).map(([, name]) => name);
    return names.length ? names.join(', ') : 'none';
  }

  function $(card, selector) { return card.root.querySelector(selector); }

  function makeCard(index) {
    const root = document.getElementById('instrument-card').content.firstElementChild.cloneNode(true);
    root.dataset.instrument = String(index);
    document.getElementById('instruments').appendChild(root);
    const card = { index, root, run: -1, columns: [], columnSeconds: 0, unit: '', rates: '', plot: null, dirty: false,
                   drawnColumns: 0, latest: null };
    for (const button of root.querySelectorAll('button[data-action]')) {
      button.addEventListener('click', () => send(index, button.dataset.action));
    }
    const select = root.querySelector('select.rate');
    select.addEventListener('change', () => send(index, 'rate', select.value));
    return card;
  }

  function makePlot(card) {
    const element = $(card, '.plot');
    const width = Math.max(200, element.clientWidth || 600);
    const options = {
      width, height: PLOT_HEIGHT,
      legend: { show: false },
      cursor: { show: false },
      scales: {
        x: { time: false, range: () => [card.tStart ?? 0, card.tEnd ?? PLOT_SECONDS] },
        y: { range: (u, min, max) => (min === max || min === null) ? [(min ?? 0) - 1, (max ?? 0) + 1]
                                                                 : uPlot.rangeNum(min, max, 0.1, true) },
      },
      axes: [{ label: 'time (s)' }, { label: card.unit }],
      series: [
        {},
        { label: 'min', stroke: '#1f6fd1', width: 1 },
        { label: 'max', stroke: '#1f6fd1', width: 1 },
      ],
      bands: [{ series: [2, 1], fill: 'rgba(31, 111, 209, 0.35)' }],
    };
    card.plot = new uPlot(options, [[], [], []], element);
  }

  function setText(card, selector, text) {
    const e = $(card, selector);
    if (e.textContent !== text) e.textContent = text;
  }

  function updateCard(card, s) {
    if (card.unit !== s.unit && card.plot) { card.plot.destroy(); card.plot = null; }
    card.unit = s.unit;
    if (!card.plot) makePlot(card);
    card.root.classList.toggle('failed', s.state === 'failed');
    setText(card, '.name', s.name);
    setText(card, '.identity', `${s.model} ${s.serial} · ${s.label}`);
    const state = $(card, '.state');
    setText(card, '.state', s.state);
    state.className = `state ${s.state === 'running' ? 'running' : s.state === 'failed' ? 'failed' : ''}`;

    const failure = $(card, '.failure');
    failure.hidden = !s.failure;
    if (s.failure) {
      setText(card, '.failure-text', `${s.failure.action} failed (${s.failure.status}, ${s.failure.code}): ${s.failure.text}`);
      setText(card, '.meaning', `Meaning: ${s.failure.meaning}`);
    }

    setText(card, '.value', formatValue(s.value));
    setText(card, '.unit', s.unit);
    setText(card, '.achieved', `${s.achieved.toFixed(1)} Hz of ${formatValue(s.rate)} Hz`);
    setText(card, '.samples', String(s.samples));
    setText(card, '.dropped', String(s.dropped));
    setText(card, '.invalid', String(s.invalid));
    setText(card, '.flags', flagsText(s.flagsSeen));
    setText(card, '.peak', formatValue(s.peak));
    setText(card, '.valley', formatValue(s.valley));
    setText(card, '.tare', `${formatValue(s.tare)} ${s.unit}`);

    const rates = s.rates.join(',');
    const select = $(card, 'select.rate');
    if (card.rates !== rates) {
      card.rates = rates;
      select.replaceChildren(...s.rates.map((r) => new Option(String(r), String(r))));
    }
    if (document.activeElement !== select) select.value = String(s.rate);

    const running = s.state === 'running';
    const recording = s.recording && (s.recording.state === 'recording' || s.recording.state === 'finishing');
    for (const action of ['tare', 'clear-tare', 'reset-peaks']) {
      $(card, `button[data-action="${action}"]`).disabled = !running;
    }
    select.disabled = !running || Boolean(recording);
    $(card, 'button[data-action="record-start"]').disabled = !running || Boolean(recording);
    $(card, 'button[data-action="record-stop"]').disabled = !(s.recording && s.recording.state === 'recording');

    const line = $(card, '.recording');
    line.classList.toggle('active', s.recording?.state === 'recording');
    if (!s.recording) {
      setText(card, '.recording', '');
    } else {
      const r = s.recording;
      const lost = r.lost ? `, ${r.lost} LOST (the disk was too slow)` : '';
      const failed = r.state === 'failed' ? `: ${r.failure}` : '';
      setText(card, '.recording', `${r.state} ${r.path}: ${r.written} samples written${lost}${failed}`);
    }
  }

  // Columns: [sequence, time, min, max]; the last one may come again, grown. Every state's
  // columns are kept, also when several states arrive between two drawings.
  function mergeColumns(card, s) {
    if (s.run !== card.run) { card.run = s.run; card.columns = []; }
    card.columnSeconds = s.columnSeconds;
    for (const c of s.columns) {
      const last = card.columns[card.columns.length - 1];
      if (last && last[0] === c[0]) card.columns[card.columns.length - 1] = c;
      else if (!last || c[0] > last[0]) card.columns.push(c);
    }
    if (card.columns.length) {
      const end = card.columns[card.columns.length - 1][1] + card.columnSeconds;
      let drop = 0;
      while (drop < card.columns.length && card.columns[drop][1] + card.columnSeconds < end - PLOT_SECONDS) drop++;
      if (drop) card.columns.splice(0, drop);
    }
    card.dirty = true;
  }

  function draw(card) {
    const u = card.plot;
    const pixels = Math.max(1, Math.round(u.bbox.width / uPlot.pxRatio));
    const n = card.columns.length;
    const end = n ? card.columns[n - 1][1] + card.columnSeconds : PLOT_SECONDS;
    const start = end - PLOT_SECONDS;
    const xs = new Array(pixels);
    const mins = new Array(pixels).fill(null);
    const maxs = new Array(pixels).fill(null);
    for (let i = 0; i < pixels; i++) xs[i] = start + (i + 0.5) * PLOT_SECONDS / pixels;
    for (const [, t, lo, hi] of card.columns) {
      const p = Math.floor((t - start) / PLOT_SECONDS * pixels);
      if (p < 0 || p >= pixels || lo === null || hi === null) continue;
      mins[p] = mins[p] === null ? lo : Math.min(mins[p], lo);
      maxs[p] = maxs[p] === null ? hi : Math.max(maxs[p], hi);
    }
    card.tStart = start;
    card.tEnd = end;
    u.setData([xs, mins, maxs]);
    card.drawnColumns = maxs.reduce((k, v) => k + (v === null ? 0 : 1), 0);
    card.dirty = false;
  }

  // Once per animation frame: the newest state's figures, then the plot. While states come, the
  // loop asks for every frame, so that a state is drawn in the next frame the browser makes
  // rather than after the browser has woken its frame clock again.
  function drawAll() {
    if (performance.now() - lastState > 500) {
      drawScheduled = false;
    } else {
      requestAnimationFrame(drawAll);
    }
    let drew = false;
    for (const card of cards) {
      if (card.latest) {
        updateCard(card, card.latest);
        card.latest = null;
      }
      if (card.dirty && card.plot) { draw(card); drew = true; }
    }
    if (drew) {
      live.draws++;
      live.drawTimes.push(performance.now());
      if (live.drawTimes.length > 300) live.drawTimes.shift();
      live.cards = cards.map((c) => ({ drawnColumns: c.drawnColumns, columns: c.columns.length }));
    }
  }

  function onState(m) {
    live.frames++;
    lastState = performance.now();
    setText({ root: document }, '#recording-dir', `Recordings go into ${m.recordingDir} on the server.`);
    while (cards.length < m.instruments.length) cards.push(makeCard(cards.length));
    m.instruments.forEach((s, i) => {
      mergeColumns(cards[i], s);
      cards[i].latest = s;
    });
    if (!drawScheduled) {
      drawScheduled = true;
      requestAnimationFrame(drawAll);
    }
  }

  function showReply(index, text, error) {
    const card = cards[index];
    if (!card) return;
    const e = $(card, '.reply');
    e.textContent = text;
    e.classList.toggle('error', error);
  }

  function onReply(m) {
    const index = pending.get(m.id);
    pending.delete(m.id);
    if (index !== undefined) showReply(index, m.ok ? m.text : `refused: ${m.text}`, !m.ok);
  }

  function send(index, action, value) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const id = nextId++;
    pending.set(id, index);
    socket.send(value === undefined ? `${id} ${action} ${index}` : `${id} ${action} ${index} ${value}`);
    showReply(index, `${action}…`, false);
  }

  function setConnection(ok, text) {
    const e = document.getElementById('connection');
    e.textContent = text;
    e.classList.toggle('lost', !ok);
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const suffix = token ? `?token=${encodeURIComponent(token)}` : '';
    socket = new WebSocket(`${scheme}://${location.host}/ws${suffix}`);
    socket.onopen = () => setConnection(true, 'connected');
    socket.onmessage = (event) => {
      const m = JSON.parse(event.data);
      if (m.type === 'state') onState(m);
      else if (m.type === 'reply') onReply(m);
    };
    socket.onclose = () => {
      setConnection(false, 'disconnected from the server; trying again…');
      setTimeout(connect, 1000);
    };
  }

  window.addEventListener('resize', () => {
    for (const card of cards) {
      if (!card.plot) continue;
      card.plot.setSize({ width: Math.max(200, $(card, '.plot').clientWidth), height: PLOT_HEIGHT });
      card.dirty = true;
    }
  });

  connect();
})();
