'use strict';
// One world, live: a top-down map (x to the right, z up; 10-unit cells),
// terrain shaded by height, objects labelled with their model, avatars as
// arrows turned by their yaw (degrees, 0 facing +z, 90 facing +x), and the
// sessions, chat and objects beside it. Everything arrives on one event
// stream: a snapshot, then each change; the page sends nothing back.
(() => {
  const { el, stream, num, time, withToken } = zel;
  const CELL = 10;            // units per cell
  const NODE_CELLS = 8;       // a terrain node is 8 x 8 cells
  const TILE_NODES = 4;       // a tile is 4 x 4 nodes
  const name = decodeURIComponent(location.pathname.replace(/^\/world\//, ''));
  document.title = `${name} — zel-devserver`;
  document.getElementById('title').textContent = name;
  document.getElementById('home').href = withToken('/');

  const avatars = new Map();   // session -> avatar
  const objects = new Map();   // id -> object
  const terrain = new Map();   // "tx,tz,nx,nz" -> node
  let heightRange = [0, 0];
  let selected = null;         // {kind: 'avatar'|'object', id}
  let fitted = false;

  // What the last frame drew, and how long frames took: for people reading
  // the legend and for the browser tests.
  const drawn = { avatars: new Map(), objects: new Map() };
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
      for (const o of s.objects) objects.set(o.id, o);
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
    object(o) { objects.set(o.id, o); changed(); },
    delete({ id }) { objects.delete(id); changed(); },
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

  const position = (o) => `${num(o.x)}, ${num(o.y)}, ${num(o.z)}`;

  function renderLists() {
    const sorted = [...avatars.values()].sort((a, b) => a.session - b.session);
    document.getElementById('count').textContent = `(${sorted.length})`;
    document.querySelector('#sessions tbody').replaceChildren(...sorted.map((a) => {
      const row = el('tr', { data: { session: a.session } },
        el('td', {}, a.name), el('td', {}, `${a.application} ${a.version}`.trim() || '—'),
        el('td', { class: 'num' }, a.session), el('td', { class: 'num' }, position(a)));
      if (selected && selected.kind === 'avatar' && selected.id === a.session) row.className = 'selected';
      row.onclick = () => select('avatar', a.session);
      return row;
    }));
    const objs = [...objects.values()].sort((a, b) => a.id - b.id);
    document.getElementById('objectCount').textContent = `(${objs.length})`;
    document.querySelector('#objects tbody').replaceChildren(...objs.slice(0, 500).map((o) => {
      const row = el('tr', { data: { object: o.id } },
        el('td', { class: 'num' }, o.id), el('td', {}, o.model), el('td', { class: 'num' }, position(o)));
      if (selected && selected.kind === 'object' && selected.id === o.id) row.className = 'selected';
      row.onclick = () => select('object', o.id);
      return row;
    }));
    renderDetails();
  }

  function renderDetails() {
    const box = document.getElementById('details');
    const item = selected && (selected.kind === 'avatar' ? avatars.get(selected.id) : objects.get(selected.id));
    if (!item) {
      box.className = 'empty';
      box.textContent = selected ? 'gone' : 'click an avatar or an object';
      return;
    }
    const fields = selected.kind === 'avatar'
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

  function fit() {
    const xs = [], zs = [];
    for (const a of avatars.values()) { xs.push(a.x); zs.push(a.z); }
    for (const o of objects.values()) { xs.push(o.x); zs.push(o.z); }
    for (const n of terrain.values()) {
      const [x0, z0] = nodeOrigin(n);
      xs.push(x0, x0 + NODE_CELLS * CELL);
      zs.push(z0, z0 + NODE_CELLS * CELL);
    }
    if (!xs.length) { xs.push(-50, 50); zs.push(-50, 50); }
    const [x0, x1, z0, z1] = [Math.min(...xs), Math.max(...xs), Math.min(...zs), Math.max(...zs)];
    view.x = (x0 + x1) / 2;
    view.z = (z0 + z1) / 2;
    const w = Math.max(x1 - x0, 20) * 1.15, h = Math.max(z1 - z0, 20) * 1.15;
    view.scale = Math.min(canvas.width / w, canvas.height / h, 40);
    redraw();
  }

  function nodeOrigin(n) {
    return [((n.tile_x * TILE_NODES + n.node_x) * NODE_CELLS) * CELL,
      ((n.tile_z * TILE_NODES + n.node_z) * NODE_CELLS) * CELL];
  }

  function shade(h) {
    const [lo, hi] = heightRange;
    const t = hi > lo ? (h - lo) / (hi - lo) : 0.5;
    // Low ground green, rising through tan to pale brown.
    return `hsl(${Math.round(110 - 80 * t)},${Math.round(40 - 10 * t)}%,${Math.round(50 + 25 * t)}%)`;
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

  function label(text, sx, sy, color) {
    ctx.font = '12px system-ui, sans-serif';
    const w = ctx.measureText(text).width;
    ctx.fillStyle = 'rgba(255,255,255,0.8)';
    ctx.fillRect(sx - 2, sy - 11, w + 4, 14);
    ctx.fillStyle = color;
    ctx.fillText(text, sx, sy);
  }

  function visible(sx, sy, margin = 60) {
    return sx > -margin && sy > -margin && sx < canvas.width + margin && sy < canvas.height + margin;
  }

  function drawObjects() {
    drawn.objects.clear();
    const labels = objects.size <= 100 || view.scale >= 6;
    for (const o of objects.values()) {
      const [sx, sy] = toScreen(o.x, o.z);
      if (!visible(sx, sy)) continue;
      const isSelected = selected && selected.kind === 'object' && selected.id === o.id;
      ctx.fillStyle = isSelected ? '#f2b705' : '#3d5a99';
      ctx.strokeStyle = '#fff';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.rect(sx - 5, sy - 5, 10, 10);
      ctx.fill();
      ctx.stroke();
      if (labels) label(o.model, sx + 8, sy + 4, '#243a6b');
      drawn.objects.set(o.id, { model: o.model, sx, sy });
    }
  }

  function drawAvatars() {
    drawn.avatars.clear();
    // Names only where they have room; zoom in to read a crowd's.
    const labels = avatars.size <= 40 || view.scale >= 8;
    for (const a of avatars.values()) {
      const [sx, sy] = toScreen(a.x, a.z);
      if (!visible(sx, sy)) continue;
      const yaw = ((a.yaw || 0) * Math.PI) / 180;
      const isSelected = selected && selected.kind === 'avatar' && selected.id === a.session;
      ctx.save();
      ctx.translate(sx, sy);
      ctx.rotate(yaw);  // screen up is +z; a positive yaw turns toward +x
      ctx.beginPath();
      ctx.moveTo(0, -11);
      ctx.lineTo(7, 8);
      ctx.lineTo(0, 4);
      ctx.lineTo(-7, 8);
      ctx.closePath();
      ctx.fillStyle = isSelected ? '#f2b705' : '#d0342c';
      ctx.strokeStyle = '#fff';
      ctx.lineWidth = 1.5;
      ctx.fill();
      ctx.stroke();
      ctx.restore();
      if (labels) label(a.name, sx + 10, sy - 8, '#8c1d17');
      drawn.avatars.set(a.session, { name: a.name, x: a.x, z: a.z, yaw: a.yaw, sx, sy });
    }
  }

  function draw() {
    ctx.fillStyle = '#dfe6d8';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    drawTerrain();
    drawGrid();
    drawObjects();
    drawAvatars();
    document.getElementById('legend').textContent =
      `${avatars.size} avatars · ${objects.size} objects · ${terrain.size} terrain nodes · ` +
      `heights ${num(heightRange[0])} to ${num(heightRange[1])} · ${num(view.scale, 2)} px/unit`;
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

  document.getElementById('fit').onclick = fit;
  window.addEventListener('resize', resize);
  resize();
  requestAnimationFrame(frame);
  stream(`/api/worlds/${encodeURIComponent(name)}/events`, handlers);
})();
