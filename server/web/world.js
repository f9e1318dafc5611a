// SPDX-License-Identifier: Apache-2.0
'use strict';
// One world, live: a top-down map (x to the right, z up; 10-unit cells),
// terrain shaded by height, objects labelled with their model, avatars as
// arrows turned by their yaw (degrees, 0 facing +z, 90 facing +x), and the
// sessions, chat and objects beside it. Everything arrives on one event
// stream: a snapshot, then each change; the page sends nothing back.
(() => {
  const { el, stream, num, count, position, showDetails, snapshotObjects, withToken, heightCss, niceStep, placeLabels, groupByModel, measurer, drawLabels } = zel;
  const CELL = 10;            // units per cell
  const NODE_CELLS = 8;       // a terrain node is 8 x 8 cells
  const TILE_NODES = 4;       // a tile is 4 x 4 nodes
  const name = decodeURIComponent(location.pathname.replace(/^\/world\//, ''));
  document.title = `${name} — zel-devserver`;
  document.getElementById('title').textContent = name;
  document.getElementById('home').href = withToken('/');
  document.getElementById('view3d').href = withToken(`/world/${encodeURIComponent(name)}/3d`);

  const avatars = new Map();   // session -> avatar
  const objects = new Map();   // id -> object
  const terrain = new Map();   // "tx,tz,nx,nz" -> node
  let heightRange = [0, 0];
  let selected = null;         // {kind: 'avatar'|'object', id}
  let fitted = false;
  let objectTotal = 0;         // as many as the server says the world holds
  let objectLimit = Infinity;  // the most a snapshot carries

  // What the last frame drew, and how long frames took: for people reading
  // the legend and for the browser tests.
  const drawn = { avatars: new Map(), objects: new Map(), labels: [], hiddenLabels: 0 };
  const stats = { frames: 0, drawMs: [], intervals: [], last: 0 };
  window.zelView = { avatars, objects, terrain, drawn, stats };

  const canvas = document.getElementById('map');
  const ctx = canvas.getContext('2d');
  const view = { x: 0, z: 0, scale: 4 };  // centre in world units, pixels per unit
  let dirty = true;
  const redraw = () => { dirty = true; };

  // ---------------------------------------------------------------- state
  function setTerrain(list) {
    terrain.clear();
    for (const n of list) terrain.set(`${n.tile_x},${n.tile_z},${n.node_x},${n.node_z}`, n);
    rangeHeights();
  }

  function rangeHeights() {
    let lo = Infinity, hi = -Infinity;
    for (const n of terrain.values()) {
      for (const h of n.heights) {
        if (typeof h !== 'number') continue;
        lo = Math.min(lo, h);
        hi = Math.max(hi, h);
      }
    }
    heightRange = Number.isFinite(lo) ? [lo, hi] : [0, 0];
  }

  const handlers = {
    snapshot(s) {
      avatars.clear();
      for (const a of s.avatars) avatars.set(a.session, a);
      objects.clear();
      const { list, total, limit } = snapshotObjects(s);
      for (const o of list) objects.set(o.id, o);
      objectTotal = total;
      objectLimit = limit;
      setTerrain(s.terrain);
      document.getElementById('chat').replaceChildren();
      for (const line of s.chat) addChat(line);
      if (!fitted) fit();
      fitted = true;
      changed();
    },
    enter(a) { avatars.set(a.session, a); changed(); },
    leave({ session }) { avatars.delete(session); changed(); },
    moves(batch) {
      for (const [session, x, y, z, yaw, pitch] of batch) {
        const a = avatars.get(session);
        if (a) Object.assign(a, { x, y, z, yaw, pitch });
      }
      changed(false);
    },
    chat: addChat,
    object(o) {
      if (!objects.has(o.id) && objectTotal) objectTotal += 1;
      objects.set(o.id, o);
      changed();
    },
    delete({ id }) {
      if (objects.delete(id) && objectTotal) objectTotal -= 1;
      changed();
    },
    terrain(n) {
      terrain.set(`${n.tile_x},${n.tile_z},${n.node_x},${n.node_z}`, n);
      rangeHeights();
      redraw();
    },
  };

  // Lists are rebuilt at most once a frame, and for moves alone at most
  // four times a second, whatever the rate of events.
  let listsDirty = false, positionsDirty = false, listsAt = 0;
  function changed(lists = true) {
    redraw();
    if (lists) listsDirty = true;
    else positionsDirty = true;
  }

  // ---------------------------------------------------------------- side panel
  function addChat(line) {
    const list = document.getElementById('chat');
    list.append(el('li', { class: line.console ? 'console' : 'chat' },
      el('span', { class: 'when' }, new Date(line.time * 1000).toLocaleTimeString()),
      el('span', { class: 'who' }, `${line.name}: `), line.text));
    while (list.childElementCount > 200) list.firstElementChild.remove();
    list.scrollTop = list.scrollHeight;
  }

  // A cell that shows what fits and the whole text on hover.
  const cell = (text, cls = '') => el('td', { class: cls, title: String(text) }, text);
  const TABLE_ROWS = 500;

  function renderLists() {
    const sorted = [...avatars.values()].sort((a, b) => a.session - b.session);
    document.getElementById('count').textContent = `(${count(sorted.length)})`;
    document.querySelector('#sessions tbody').replaceChildren(...sorted.map((a) => {
      const row = el('tr', { data: { session: a.session } },
        cell(a.name), cell(`${a.application} ${a.version}`.trim() || '—'),
        cell(a.session, 'num'), cell(position(a), 'num'));
      if (selected && selected.kind === 'avatar' && selected.id === a.session) row.className = 'selected';
      row.onclick = () => select('avatar', a.session);
      return row;
    }));
    const objs = [...objects.values()].sort((a, b) => a.id - b.id);
    document.getElementById('objectCount').textContent = `(${objectsShown(objs.length)})`;
    document.querySelector('#objects tbody').replaceChildren(...objs.slice(0, TABLE_ROWS).map((o) => {
      const row = el('tr', { data: { object: o.id } },
        cell(o.id, 'num'), cell(o.model), cell(position(o), 'num'));
      if (selected && selected.kind === 'object' && selected.id === o.id) row.className = 'selected';
      row.onclick = () => select('object', o.id);
      return row;
    }));
    renderDetails();
  }

  // "500 of 20,023": the rows listed of all the world holds, as far as the
  // page knows; a snapshot cut at its limit may hide more.
  function objectsShown(known) {
    const total = Math.max(objectTotal, known);
    const more = !objectTotal && known >= objectLimit ? ' or more' : '';
    const rows = Math.min(known, TABLE_ROWS);
    return rows === total && !more ? count(total) : `${count(rows)} of ${count(total)}${more}`;
  }

  function renderDetails() {
    const item = selected && (selected.kind === 'avatar' ? avatars.get(selected.id) : objects.get(selected.id));
    showDetails(document.getElementById('details'), selected && selected.kind, item);
  }

  function select(kind, id) {
    selected = { kind, id };
    listsDirty = true;
    redraw();
  }

  // ---------------------------------------------------------------- map
  const toScreen = (x, z) => [(x - view.x) * view.scale + canvas.width / 2,
    (view.z - z) * view.scale + canvas.height / 2];
  const toWorld = (sx, sy) => [(sx - canvas.width / 2) / view.scale + view.x,
    view.z - (sy - canvas.height / 2) / view.scale];

  // Frames what people come to see, avatars and objects; terrain only when
  // there is nothing else, since it often reaches far beyond them.
  function fit() {
    let x0 = Infinity, x1 = -Infinity, z0 = Infinity, z1 = -Infinity;
    const take = (x, z) => {
      if (!Number.isFinite(x) || !Number.isFinite(z)) return;
      x0 = Math.min(x0, x); x1 = Math.max(x1, x);
      z0 = Math.min(z0, z); z1 = Math.max(z1, z);
    };
    for (const a of avatars.values()) take(a.x, a.z);
    for (const o of objects.values()) take(o.x, o.z);
    if (x0 > x1) {
      for (const n of terrain.values()) {
        const [nx, nz] = nodeOrigin(n);
        take(nx, nz);
        take(nx + NODE_CELLS * CELL, nz + NODE_CELLS * CELL);
      }
    }
    if (x0 > x1) { x0 = z0 = -50; x1 = z1 = 50; }
    view.x = (x0 + x1) / 2;
    view.z = (z0 + z1) / 2;
    // Room at the edges for the axes' figures and the labels.
    const w = Math.max(x1 - x0, 20), h = Math.max(z1 - z0, 20);
    view.scale = Math.min((canvas.width - 2 * MARGIN) / w, (canvas.height - 2 * MARGIN) / h, 40);
    redraw();
  }
  const MARGIN = 60;

  function nodeOrigin(n) {
    return [((n.tile_x * TILE_NODES + n.node_x) * NODE_CELLS) * CELL,
      ((n.tile_z * TILE_NODES + n.node_z) * NODE_CELLS) * CELL];
  }

  function shade(h) {
    const [lo, hi] = heightRange;
    return heightCss(hi > lo ? (h - lo) / (hi - lo) : 0.5);
  }

  function drawTerrain() {
    const size = CELL * view.scale + 0.5;
    for (const n of terrain.values()) {
      const [x0, z0] = nodeOrigin(n);
      for (let k = 0; k < n.heights.length; ++k) {
        const h = n.heights[k];
        if (typeof h !== 'number') continue;
        const x = x0 + (k % NODE_CELLS) * CELL, z = z0 + Math.floor(k / NODE_CELLS) * CELL;
        const [sx, sy] = toScreen(x, z + CELL);
        if (sx > canvas.width || sy > canvas.height || sx + size < 0 || sy + size < 0) continue;
        ctx.fillStyle = shade(h);
        ctx.fillRect(sx, sy, size, size);
      }
    }
  }

  function drawGrid() {
    const step = CELL * view.scale;
    if (step < 6) return;
    const [wx0, wz1] = toWorld(0, 0), [wx1, wz0] = toWorld(canvas.width, canvas.height);
    ctx.strokeStyle = 'rgba(40,50,60,0.12)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let x = Math.floor(wx0 / CELL) * CELL; x <= wx1; x += CELL) {
      const [sx] = toScreen(x, 0);
      ctx.moveTo(Math.round(sx) + 0.5, 0);
      ctx.lineTo(Math.round(sx) + 0.5, canvas.height);
    }
    for (let z = Math.floor(wz0 / CELL) * CELL; z <= wz1; z += CELL) {
      const [, sy] = toScreen(0, z);
      ctx.moveTo(0, Math.round(sy) + 0.5);
      ctx.lineTo(canvas.width, Math.round(sy) + 0.5);
    }
    ctx.stroke();
    // The origin's axes, a little stronger.
    const [ox, oy] = toScreen(0, 0);
    ctx.strokeStyle = 'rgba(40,50,60,0.3)';
    ctx.beginPath();
    ctx.moveTo(ox, 0); ctx.lineTo(ox, canvas.height);
    ctx.moveTo(0, oy); ctx.lineTo(canvas.width, oy);
    ctx.stroke();
  }

  // The symbols, shared by the map and its key so that the key shows what
  // the map draws.
  const COLORS = { avatar: '#d0342c', avatarText: '#8c1d17', object: '#3d5a99', objectText: '#243a6b', selected: '#f2b705' };
  function arrow(c, sx, sy, yawDegrees, fill) {
    c.save();
    c.translate(sx, sy);
    c.rotate((yawDegrees * Math.PI) / 180);  // screen up is +z; a positive yaw turns toward +x
    c.beginPath();
    c.moveTo(0, -11);
    c.lineTo(7, 8);
    c.lineTo(0, 4);
    c.lineTo(-7, 8);
    c.closePath();
    c.fillStyle = fill;
    c.strokeStyle = '#fff';
    c.lineWidth = 1.5;
    c.fill();
    c.stroke();
    c.restore();
  }
  function square(c, sx, sy, fill) {
    c.fillStyle = fill;
    c.strokeStyle = '#fff';
    c.lineWidth = 1.5;
    c.beginPath();
    c.rect(sx - 5, sy - 5, 10, 10);
    c.fill();
    c.stroke();
  }

  function visible(sx, sy, margin = 12) {
    return sx > -margin && sy > -margin && sx < canvas.width + margin && sy < canvas.height + margin;
  }

  const FONT = '12px system-ui, sans-serif';
  const GROUP_PX = 100;  // identical models about this close on screen share one label
  const measure = measurer(ctx, FONT);

  // Objects are drawn, and their labels proposed: one per model and cluster
  // on screen ("crate.rwx ×71"), so a yard of crates does not bury the map.
  function drawObjects(candidates) {
    drawn.objects.clear();
    const points = [];
    for (const o of objects.values()) {
      const [sx, sy] = toScreen(o.x, o.z);
      if (!visible(sx, sy)) continue;
      const isSelected = selected && selected.kind === 'object' && selected.id === o.id;
      square(ctx, sx, sy, isSelected ? COLORS.selected : COLORS.object);
      drawn.objects.set(o.id, { model: o.model, sx, sy });
      if (isSelected) {
        candidates.push({ text: o.model, x: sx, y: sy, priority: 3e6, color: COLORS.objectText, kind: 'object', id: o.id });
      } else {
        points.push({ model: o.model, sx, sy, id: o.id });
      }
    }
    for (const g of groupByModel(points, GROUP_PX)) {
      candidates.push(g.n === 1
        ? { text: g.model, x: g.x, y: g.y, priority: 1e6, color: COLORS.objectText, kind: 'object', id: g.id }
        : { text: `${g.model} ×${g.n}`, x: g.x, y: g.y, top: g.top, bottom: g.bottom, spots: 'group', priority: 1e6 + g.n,
          color: COLORS.objectText, background: 'rgba(226,232,246,0.9)', kind: 'group', count: g.n });
    }
  }

  function drawAvatars(candidates) {
    drawn.avatars.clear();
    for (const a of avatars.values()) {
      const [sx, sy] = toScreen(a.x, a.z);
      if (!visible(sx, sy)) continue;
      const isSelected = selected && selected.kind === 'avatar' && selected.id === a.session;
      arrow(ctx, sx, sy, a.yaw || 0, isSelected ? COLORS.selected : COLORS.avatar);
      // Every name outranks every model; the selected one outranks all.
      candidates.push({ text: a.name, x: sx, y: sy, priority: isSelected ? 4e6 : 2e6, color: COLORS.avatarText, kind: 'avatar', id: a.session });
      drawn.avatars.set(a.session, { name: a.name, x: a.x, z: a.z, yaw: a.yaw, sx, sy });
    }
  }

  // Coordinates along the bottom and left edges, at round steps.
  function drawAxes() {
    const step = niceStep(90 / view.scale);
    const [wx0, wz1] = toWorld(0, 0), [wx1, wz0] = toWorld(canvas.width, canvas.height);
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = 'rgba(255,255,255,0.75)';
    ctx.fillRect(0, canvas.height - 16, canvas.width, 16);
    ctx.fillRect(0, 0, 38, canvas.height - 16);
    ctx.fillStyle = '#334';
    ctx.strokeStyle = '#334';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.textAlign = 'center';
    for (let x = Math.ceil(wx0 / step) * step; x <= wx1; x += step) {
      const [sx] = toScreen(x, 0);
      if (sx < 50 || sx > canvas.width - 60) continue;
      ctx.moveTo(Math.round(sx) + 0.5, canvas.height - 16);
      ctx.lineTo(Math.round(sx) + 0.5, canvas.height - 12);
      ctx.fillText(`${+x.toPrecision(6)}`, sx, canvas.height - 3);
    }
    ctx.textAlign = 'right';
    for (let z = Math.ceil(wz0 / step) * step; z <= wz1; z += step) {
      const [, sy] = toScreen(0, z);
      if (sy > canvas.height - 24) continue;
      ctx.moveTo(34, Math.round(sy) + 0.5);
      ctx.lineTo(38, Math.round(sy) + 0.5);
      ctx.fillText(`${+z.toPrecision(6)}`, 32, sy + 4);
    }
    ctx.stroke();
    ctx.textAlign = 'left';
    ctx.fillText('x →', canvas.width - 40, canvas.height - 3);
    ctx.save();
    ctx.translate(11, 30);
    ctx.rotate(-Math.PI / 2);
    ctx.textAlign = 'right';
    ctx.fillText('z →', 0, 0);
    ctx.restore();
    ctx.textAlign = 'left';
  }

  // A bar of a round length, about 100 pixels long, above the x axis.
  function drawScaleBar() {
    const units = niceStep(100 / view.scale);
    const px = units * view.scale;
    const x1 = canvas.width - 16, x0 = x1 - px, y = canvas.height - 30;
    const text = `${+units.toPrecision(6)} units`;
    ctx.fillStyle = 'rgba(255,255,255,0.8)';
    ctx.fillRect(x0 - 6, y - 18, px + 12, 26);
    ctx.strokeStyle = '#223';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(x0, y - 4); ctx.lineTo(x0, y); ctx.lineTo(x1, y); ctx.lineTo(x1, y - 4);
    ctx.stroke();
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = '#223';
    ctx.textAlign = 'center';
    ctx.fillText(text, (x0 + x1) / 2, y - 6);
    ctx.textAlign = 'left';
    drawn.scaleBar = { units, px };
  }

  function draw() {
    ctx.fillStyle = '#dfe6d8';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    drawTerrain();
    drawGrid();
    const candidates = [];
    drawObjects(candidates);
    drawAvatars(candidates);
    // Labels keep clear of the axes and the scale bar.
    const placed = placeLabels(candidates, measure, canvas.width, canvas.height - 48)
      .filter((p) => p.box.x >= 40);
    drawLabels(ctx, FONT, placed);
    drawn.labels = placed.map((p) => ({ text: p.text, kind: p.kind, id: p.id, count: p.count, ...p.box }));
    drawn.hiddenLabels = candidates.length - placed.length;
    drawAxes();
    drawScaleBar();
    document.getElementById('legend').textContent =
      `${count(avatars.size)} avatars · ${count(objects.size)} objects · ${count(terrain.size)} terrain nodes · ` +
      `${count(placed.length)} labels shown, ${count(drawn.hiddenLabels)} hidden: zoom in for more`;
    drawHeightScale();
  }

  // The key: one of each symbol, drawn by the map's own functions, and the
  // heights' colour scale.
  function drawKey() {
    const icon = (id, f) => {
      const c = document.getElementById(id).getContext('2d');
      c.clearRect(0, 0, 24, 24);
      f(c);
    };
    icon('keyAvatar', (c) => arrow(c, 12, 12, 45, COLORS.avatar));
    icon('keySelected', (c) => arrow(c, 12, 12, 45, COLORS.selected));
    icon('keyObject', (c) => square(c, 12, 12, COLORS.object));
    icon('keyCell', (c) => {
      c.fillStyle = '#dfe6d8';
      c.fillRect(0, 0, 24, 24);
      c.strokeStyle = 'rgba(40,50,60,0.35)';
      c.strokeRect(4.5, 4.5, 15, 15);
    });
  }
  let scaleDrawn = '';
  function drawHeightScale() {
    const [lo, hi] = heightRange;
    const key = `${lo},${hi}`;
    if (key === scaleDrawn) return;
    scaleDrawn = key;
    const c = document.getElementById('heightScale');
    const g = c.getContext('2d');
    for (let x = 0; x < c.width; ++x) {
      g.fillStyle = heightCss(x / (c.width - 1));
      g.fillRect(x, 0, 1, c.height);
    }
    document.getElementById('heightLow').textContent = terrain.size ? num(lo) : '—';
    document.getElementById('heightHigh').textContent = terrain.size ? num(hi) : '—';
  }
  function resize() {
    const box = canvas.parentElement.getBoundingClientRect();
    canvas.width = Math.max(100, Math.floor(box.width));
    canvas.height = Math.max(100, Math.floor(box.height));
    redraw();
  }

  function frame(now) {
    if (stats.last) {
      stats.intervals.push(now - stats.last);
      if (stats.intervals.length > 600) stats.intervals.shift();
    }
    stats.last = now;
    if (positionsDirty && now - listsAt > 250) {
      positionsDirty = false;
      listsDirty = true;
    }
    if (dirty || listsDirty) {
      const start = performance.now();
      if (dirty) draw();
      dirty = false;
      if (listsDirty) {
        listsDirty = false;
        listsAt = now;
        renderLists();
      }
      stats.drawMs.push(performance.now() - start);
      if (stats.drawMs.length > 600) stats.drawMs.shift();
      stats.frames += 1;
    }
    requestAnimationFrame(frame);
  }

  // ---------------------------------------------------------------- input
  let drag = null;
  canvas.addEventListener('mousedown', (e) => {
    drag = { x: e.offsetX, y: e.offsetY, vx: view.x, vz: view.z, moved: false };
    canvas.style.cursor = 'grabbing';
  });
  window.addEventListener('mousemove', (e) => {
    if (!drag) return;
    const r = canvas.getBoundingClientRect();
    const dx = e.clientX - r.left - drag.x, dy = e.clientY - r.top - drag.y;
    if (Math.abs(dx) + Math.abs(dy) > 3) drag.moved = true;
    view.x = drag.vx - dx / view.scale;
    view.z = drag.vz + dy / view.scale;
    redraw();
  });
  window.addEventListener('mouseup', (e) => {
    if (drag && !drag.moved) {
      const r = canvas.getBoundingClientRect();
      pick(e.clientX - r.left, e.clientY - r.top);
    }
    drag = null;
    canvas.style.cursor = 'grab';
  });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const [wx, wz] = toWorld(e.offsetX, e.offsetY);
    view.scale = Math.min(200, Math.max(0.02, view.scale * Math.exp(-e.deltaY * 0.0015)));
    // Zoom about the point under the pointer.
    const [nx, nz] = toWorld(e.offsetX, e.offsetY);
    view.x += wx - nx;
    view.z += wz - nz;
    redraw();
  }, { passive: false });

  // The nearest avatar, else object, within a few pixels of the click.
  function pick(sx, sy) {
    let best = null, bestD = 14 * 14;
    for (const [session, d] of drawn.avatars) {
      const dd = (d.sx - sx) ** 2 + (d.sy - sy) ** 2;
      if (dd < bestD) { bestD = dd; best = { kind: 'avatar', id: session }; }
    }
    if (!best) {
      bestD = 10 * 10;
      for (const [id, d] of drawn.objects) {
        const dd = (d.sx - sx) ** 2 + (d.sy - sy) ** 2;
        if (dd < bestD) { bestD = dd; best = { kind: 'object', id }; }
      }
    }
    if (best) select(best.kind, best.id);
  }
  window.zelView.select = select;
  window.zelView.toScreen = toScreen;
  window.zelView.fit = fit;

  window.zelView.view = view;
  // For whoever changes the view from outside (the tests): it is drawn anew.
  window.zelView.redraw = redraw;

  // Over the map, why it is not live: the last state stays drawn beneath.
  function notLive(live, words, seconds) {
    const notice = document.getElementById('notice');
    notice.hidden = live;
    if (!live) notice.textContent = `Not live: ${words}. Trying again in ${seconds} s.`;
  }

  document.getElementById('fit').onclick = fit;
  window.addEventListener('resize', resize);
  drawKey();
  resize();
  requestAnimationFrame(frame);
  stream(`/api/worlds/${encodeURIComponent(name)}/events`, handlers, { onState: notLive });
})();
