// SPDX-License-Identifier: Apache-2.0
'use strict';
// Shared by the pages: the token (kept from the page's own address), JSON
// requests, the live event stream, the height colours, label placement, and
// small DOM helpers that only ever set text, so nothing a world holds is read
// as markup.
const zel = (() => {
  const token = new URLSearchParams(location.search).get('token') || '';
  const withToken = (path) => (token ? `${path}${path.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}` : path);
  const headers = () => (token ? { 'X-Zel-Token': token } : {});

  async function api(path) {
    const response = await fetch(path, { headers: headers() });
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return response.json();
  }

  // Why a stream is not live, in the server's own words where it gave some
  // ({"error": ...}); a refused connection or a stream that ends means the
  // server went away.
  const GONE = 'the server is gone';
  async function refusal(response) {
    try {
      const body = await response.json();
      if (body && typeof body.error === 'string' && body.error) return body.error;
    } catch (e) { /* not JSON: say the status instead */ }
    return `the server answered ${response.status}`;
  }

  // Reads Server-Sent Events from a fetch body. fetch rather than
  // EventSource: EventSource hides why it failed, and the page must say why.
  async function readEvents(body, dispatch) {
    const reader = body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '', scanned = 0, event = 'message', data = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      let start = 0;
      // A snapshot can be megabytes in one line: never rescan what was seen.
      for (let nl = buffer.indexOf('\n', scanned); nl >= 0; nl = buffer.indexOf('\n', start)) {
        let line = buffer.slice(start, nl);
        start = nl + 1;
        if (line.endsWith('\r')) line = line.slice(0, -1);
        if (line === '') {
          if (data.length) dispatch(event, data.join('\n'));
          event = 'message';
          data = [];
        } else if (line[0] !== ':') {
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          let v = colon < 0 ? '' : line.slice(colon + 1);
          if (v[0] === ' ') v = v.slice(1);
          if (field === 'event') event = v;
          else if (field === 'data') data.push(v);
        }
      }
      buffer = buffer.slice(start);
      scanned = buffer.length;
    }
  }

  // The live event stream, reconnecting with backoff (1 s doubling to 30 s)
  // and saying in the status badge why it is not live. handlers: event name
  // -> function(data); onState(live, words, retryInSeconds) for pages that
  // show more than the badge.
  const RETRY_FIRST_MS = 1000, RETRY_MAX_MS = 30000;
  function stream(path, handlers, { onState = () => {} } = {}) {
    const status = document.getElementById('status');
    let failures = 0;
    let countdown = null;

    function show(live, words, seconds) {
      status.textContent = live ? 'live' : `not live: ${words} · retrying in ${seconds} s`;
      status.className = live ? 'status live' : 'status lost';
      status.dataset.reason = live ? '' : words;
      onState(live, words, seconds);
    }

    function retry(words) {
      const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** failures);
      failures += 1;
      const due = Date.now() + delay;
      const tick = () => show(false, words, Math.max(0, Math.ceil((due - Date.now()) / 1000)));
      tick();
      countdown = setInterval(tick, 1000);
      setTimeout(() => { clearInterval(countdown); connect(); }, delay);
    }

    async function connect() {
      let words = GONE;
      try {
        const response = await fetch(withToken(path), { headers: headers(), cache: 'no-store' });
        if (!response.ok) {
          words = await refusal(response);
        } else {
          let live = false;
          await readEvents(response.body, (name, text) => {
            if (!live) {
              live = true;
              failures = 0;
              show(true);
            }
            const handler = handlers[name];
            if (!handler) return;
            // A fault of the page is the page's, not the stream's: report it
            // and go on with the next event.
            try { handler(JSON.parse(text)); } catch (e) { console.error(e); }
          });
        }
      } catch (e) {
        words = GONE;
      }
      retry(words);
    }

    connect();
  }

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') node.className = v;
      else if (k === 'data') Object.assign(node.dataset, v);
      else node[k] = v;
    }
    for (const child of children) node.append(child instanceof Node ? child : String(child));
    return node;
  }

  const num = (v, digits = 1) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '—');
  const time = (seconds) => (seconds ? new Date(seconds * 1000).toLocaleString() : '—');
  const count = (n) => n.toLocaleString('en-US');

  // Height colours, the same on the map, its key and the 3-D view: low ground
  // green, rising through tan to pale brown. t runs from 0 (lowest) to 1.
  function heightHsl(t) {
    return [110 - 80 * t, 40 - 10 * t, 50 + 25 * t];
  }
  function heightCss(t) {
    const [h, s, l] = heightHsl(t);
    return `hsl(${Math.round(h)},${Math.round(s)}%,${Math.round(l)}%)`;
  }
  // The same colour as 0..1 RGB, for vertex colours.
  function heightRgb(t) {
    const [h, s100, l100] = heightHsl(t);
    const s = s100 / 100, l = l100 / 100;
    const a = s * Math.min(l, 1 - l);
    const f = (n) => {
      const k = (n + h / 30) % 12;
      return l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    };
    return [f(0), f(8), f(4)];
  }

  // A round step near `rough`: 1, 2 or 5 times a power of ten.
  function niceStep(rough) {
    const p = 10 ** Math.floor(Math.log10(rough));
    const m = rough / p;
    return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
  }

  // Places labels so that none overlaps another: candidates in priority
  // order (highest first) each try a few spots around their anchor and give
  // way when every spot is taken. candidate: {text, x, y, priority, spots};
  // spots: 'point' (beside a symbol) or 'group' (a group's middle, else
  // just above or below its members, c.top and c.bottom). Returns the placed
  // ones with their box {x, y, w, h}, the text's top left.
  const LABEL_H = 15, GRID = 64;
  const SPOTS = {
    point: (w) => [[10, -LABEL_H / 2], [8, -LABEL_H - 4], [8, 4], [-10 - w, -LABEL_H / 2],
      [-w / 2, -LABEL_H - 12], [-w / 2, 12]],
    group: (w, c) => [[-w / 2, -LABEL_H / 2], [-w / 2, c.top - c.y - LABEL_H - 8], [-w / 2, c.bottom - c.y + 8]],
  };
  function placeLabels(candidates, measure, width, height) {
    const order = candidates.map((c, i) => [c, i])
      .sort((a, b) => b[0].priority - a[0].priority || a[1] - b[1]);
    const grid = new Map();
    const placed = [];
    const cells = (b, f) => {
      for (let gx = Math.floor(b.x / GRID); gx <= Math.floor((b.x + b.w) / GRID); ++gx) {
        for (let gy = Math.floor(b.y / GRID); gy <= Math.floor((b.y + b.h) / GRID); ++gy) {
          if (f(`${gx},${gy}`)) return true;
        }
      }
      return false;
    };
    const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
    for (const [c] of order) {
      const w = measure(c.text) + 6;
      for (const [dx, dy] of SPOTS[c.spots || 'point'](w, c)) {
        const box = { x: Math.round(c.x + dx), y: Math.round(c.y + dy), w: Math.ceil(w), h: LABEL_H };
        if (box.x < 0 || box.y < 0 || box.x + box.w > width || box.y + box.h > height) continue;
        if (cells(box, (k) => (grid.get(k) || []).some((o) => overlaps(o, box)))) continue;
        cells(box, (k) => { if (!grid.has(k)) grid.set(k, []); grid.get(k).push(box); return false; });
        placed.push({ ...c, box });
        break;
      }
    }
    return placed;
  }

  // Objects of one model near each other on screen, as groups that share a
  // label: points {model, sx, sy, id, depth} fall in squares of `px`, and
  // touching squares of one model join (so a yard of crates is one group
  // however the squares cut it). Groups: {model, n, x, y (the middle), top,
  // bottom, id (of the first), depth (the nearest)}.
  function groupByModel(points, px) {
    const cells = new Map();
    for (const p of points) {
      const gx = Math.floor(p.sx / px), gy = Math.floor(p.sy / px);
      const k = `${gx},${gy},${p.model}`;
      let c = cells.get(k);
      if (!c) {
        c = { k, gx, gy, model: p.model, n: 0, sx: 0, sy: 0, top: p.sy, bottom: p.sy, id: p.id, depth: p.depth || 0 };
        c.parent = c;
        cells.set(k, c);
      }
      c.n += 1;
      c.sx += p.sx;
      c.sy += p.sy;
      c.top = Math.min(c.top, p.sy);
      c.bottom = Math.max(c.bottom, p.sy);
      c.depth = Math.min(c.depth, p.depth || 0);
    }
    const root = (c) => {
      while (c.parent !== c) { c.parent = c.parent.parent; c = c.parent; }
      return c;
    };
    for (const c of cells.values()) {
      for (const [dx, dy] of [[1, 0], [0, 1], [1, 1], [1, -1]]) {
        const d = cells.get(`${c.gx + dx},${c.gy + dy},${c.model}`);
        if (d) root(d).parent = root(c);
      }
    }
    const groups = new Map();
    for (const c of cells.values()) {
      const r = root(c);
      let g = groups.get(r);
      if (!g) groups.set(r, g = { model: c.model, n: 0, sx: 0, sy: 0, top: c.top, bottom: c.bottom, id: c.id, depth: c.depth });
      g.n += c.n;
      g.sx += c.sx;
      g.sy += c.sy;
      g.top = Math.min(g.top, c.top);
      g.bottom = Math.max(g.bottom, c.bottom);
      g.depth = Math.min(g.depth, c.depth);
    }
    return [...groups.values()].map((g) => ({ ...g, x: g.sx / g.n, y: g.sy / g.n }));
  }

  // Text widths for a font, remembered: a crowd repeats its names every frame.
  function measurer(ctx, font) {
    const widths = new Map();
    return (text) => {
      let w = widths.get(text);
      if (w === undefined) {
        if (widths.size > 20000) widths.clear();
        ctx.font = font;
        w = ctx.measureText(text).width;
        widths.set(text, w);
      }
      return w;
    };
  }

  // Draws placed labels: a pale box, then the text (always text, never markup).
  function drawLabels(ctx, font, placed) {
    ctx.font = font;
    ctx.textBaseline = 'middle';
    for (const p of placed) {
      ctx.fillStyle = p.background || 'rgba(255,255,255,0.85)';
      ctx.fillRect(p.box.x, p.box.y, p.box.w, p.box.h);
      ctx.fillStyle = p.color;
      ctx.fillText(p.text, p.box.x + 3, p.box.y + p.box.h / 2 + 0.5);
    }
    ctx.textBaseline = 'alphabetic';
  }

  const position = (o) => `${num(o.x)}, ${num(o.y)}, ${num(o.z)}`;

  // The details panel of the map and the 3-D view: an avatar's or object's
  // fields, or why there are none.
  function showDetails(box, kind, item) {
    if (!item) {
      box.className = 'empty';
      box.textContent = kind ? 'gone' : 'click an avatar or an object';
      return;
    }
    const fields = kind === 'avatar'
      ? [['avatar', item.name], ['session', item.session], ['user id', item.user],
        ['application', `${item.application} ${item.version}`], ['position', position(item)],
        ['yaw', num(item.yaw)], ['pitch', num(item.pitch)], ['type', item.type]]
      : [['object', item.id], ['model', item.model], ['owner', `${item.owner_name || '—'} (${item.owner})`],
        ['time', time(item.time)], ['description', item.description], ['action', item.action],
        ['position', position(item)], ['rotation', `${num(item.rx)}, ${num(item.ry)}, ${num(item.rz)}`],
        ['angle', num(item.angle)], ['type', item.type], ['data length', `${item.data_length} bytes`]];
    box.className = 'fields';
    box.replaceChildren(el('dl', {}, ...fields.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)])));
  }

  // A snapshot's objects: a list, or a page of one ({total, offset, objects}).
  function snapshotObjects(s) {
    const list = Array.isArray(s.objects) ? s.objects : (s.objects && s.objects.objects) || [];
    const total = Number((s.objects && s.objects.total) ?? s.object_total ?? 0) || 0;
    return { list, total, limit: Number(s.object_limit) || Infinity };
  }

  return {
    token, withToken, api, stream, el, num, time, count, position, showDetails, snapshotObjects,
    heightCss, heightRgb, niceStep, placeLabels, groupByModel, measurer, drawLabels, LABEL_H,
  };
})();
