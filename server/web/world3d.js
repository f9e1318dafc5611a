// SPDX-License-Identifier: Apache-2.0
'use strict';
// One world in 3-D, live from the same event stream as the map: terrain as a
// mesh of the node heights in the map's height colours, objects as boxes,
// avatars as figures turned by their yaw (degrees, 0 facing +z, 90 facing
// +x), labels drawn over it with the map's placement (none overlap). The
// world's z runs away from a camera looking north, so a point (x, y, z) of
// the world is (x, y, -z) in the scene: the map seen from above, unmirrored.
(async () => {
  const {
    el, stream, num, count, position, showDetails, snapshotObjects, withToken,
    heightCss, heightRgb, placeLabels, groupByModel, measurer, drawLabels,
  } = zel;
  const CELL = 10, NODE_CELLS = 8, TILE_NODES = 4;
  const name = decodeURIComponent(location.pathname.replace(/^\/world\//, '').replace(/\/3d$/, ''));
  document.title = `${name} in 3-D — zel-devserver`;
  document.getElementById('title').textContent = `${name} in 3-D`;
  document.getElementById('home').href = withToken('/');
  document.getElementById('map2d').href = withToken(`/world/${encodeURIComponent(name)}`);

  const notice = document.getElementById('notice');
  const say = (text) => { notice.textContent = text; notice.hidden = !text; };
  window.zel3d = { ready: false };

  let THREE, OrbitControls;
  try {
    THREE = await import(withToken('/assets/three.module.js'));
    ({ OrbitControls } = await import(withToken('/assets/OrbitControls.js')));
  } catch (e) {
    say('The 3-D view is unavailable: this server was built without three.js (npm was missing when it was built). The map still works.');
    window.zel3d.unavailable = 'three.js';
    document.getElementById('status').textContent = 'unavailable';
    return;
  }

  const sceneCanvas = document.getElementById('scene');
  const labelCanvas = document.getElementById('labels');
  const labelCtx = labelCanvas.getContext('2d');
  let renderer;
  try {
    renderer = new THREE.WebGLRenderer({ canvas: sceneCanvas, antialias: false, powerPreference: 'low-power' });
  } catch (e) {
    say('The 3-D view is unavailable: this browser offers no WebGL. The map still works.');
    window.zel3d.unavailable = 'WebGL';
    document.getElementById('status').textContent = 'unavailable';
    return;
  }
  // Resolution follows the frame rate: a software renderer (no GPU) fills
  // pixels slowly, and a smaller picture that moves beats a sharp one that
  // stutters. Labels stay sharp on their own canvas.
  const fullRatio = Math.min(window.devicePixelRatio || 1, 1.5);
  let ratio = fullRatio;
  const recent = [];
  function adapt(interval) {
    recent.push(interval);
    if (recent.length < 8) return;
    const median = [...recent].sort((a, b) => a - b)[4];
    recent.length = 0;
    const next = median > 40 ? Math.max(fullRatio * 0.4, ratio * 0.8) : median < 20 ? Math.min(fullRatio, ratio / 0.8) : ratio;
    if (Math.abs(next - ratio) < 1e-3) return;
    ratio = next;
    renderer.setPixelRatio(ratio);
    resize();
  }
  renderer.setPixelRatio(ratio);

  const avatars = new Map();   // session -> avatar
  const objects = new Map();   // id -> object
  const terrain = new Map();   // "tx,tz,nx,nz" -> node
  let heightRange = [0, 0];
  let selected = null;         // {kind, id}
  let following = false;
  let fitted = false;

  const scene = new THREE.Scene();
  scene.background = new THREE.Color('#cfe0ee');
  scene.add(new THREE.HemisphereLight(0xffffff, 0x667755, 2.2));
  const sun = new THREE.DirectionalLight(0xffffff, 1.6);
  sun.position.set(0.4, 1, 0.3);
  scene.add(sun);
  // The 10-unit cells as a faint grid at height 0, for a sense of distance.
  const grid = new THREE.GridHelper(4000, 400, 0x8899aa, 0xa9b8c6);
  grid.position.set(0, -0.05, 0);
  scene.add(grid);
  const camera = new THREE.PerspectiveCamera(50, 1, 0.5, 50000);
  camera.position.set(0, 120, 160);
  const controls = new OrbitControls(camera, sceneCanvas);
  controls.enableDamping = false;
  controls.maxPolarAngle = Math.PI * 0.495;  // stay above the ground
  controls.addEventListener('change', () => { dirty = true; });

  const COLORS = { avatar: 0xd0342c, object: 0x3d5a99, selected: 0xf2b705 };
  const TEXT = { avatar: '#8c1d17', object: '#243a6b' };

  // ------------------------------------------------------------ terrain
  // A node's 8 x 8 cells give a 9 x 9 grid of corners, a cell's height at its
  // own corner; the far row and column borrow the next node's heights so
  // that neighbours meet without a seam.
  const terrainMeshes = new Map();  // key -> mesh
  const terrainMaterial = new THREE.MeshLambertMaterial({ vertexColors: true, side: THREE.DoubleSide });
  const key = (tx, tz, nx, nz) => `${tx},${tz},${nx},${nz}`;
  const nodeOrigin = (n) => [(n.tile_x * TILE_NODES + n.node_x) * NODE_CELLS,
    (n.tile_z * TILE_NODES + n.node_z) * NODE_CELLS];  // in cells

  function heightAtCell(cx, cz) {
    const ix = Math.floor(cx / NODE_CELLS), iz = Math.floor(cz / NODE_CELLS);
    const tx = Math.floor(ix / TILE_NODES), tz = Math.floor(iz / TILE_NODES);
    const n = terrain.get(key(tx, tz, ix - tx * TILE_NODES, iz - tz * TILE_NODES));
    if (!n) return undefined;
    const h = n.heights[(cx - ix * NODE_CELLS) + NODE_CELLS * (cz - iz * NODE_CELLS)];
    return typeof h === 'number' ? h : undefined;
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
    const next = Number.isFinite(lo) ? [lo, hi] : [0, 0];
    const changed = next[0] !== heightRange[0] || next[1] !== heightRange[1];
    heightRange = next;
    return changed;
  }

  function buildNode(n) {
    const [cx0, cz0] = nodeOrigin(n);
    const side = NODE_CELLS + 1;
    const positions = new Float32Array(side * side * 3);
    const colors = new Float32Array(side * side * 3);
    const [lo, hi] = heightRange;
    for (let r = 0; r < side; ++r) {
      for (let c = 0; c < side; ++c) {
        let h = heightAtCell(cx0 + c, cz0 + r);
        if (h === undefined) h = heightAtCell(cx0 + Math.min(c, NODE_CELLS - 1), cz0 + Math.min(r, NODE_CELLS - 1)) ?? 0;
        const i = (r * side + c) * 3;
        positions[i] = (cx0 + c) * CELL;
        positions[i + 1] = h;
        positions[i + 2] = -(cz0 + r) * CELL;
        const rgb = heightRgb(hi > lo ? (h - lo) / (hi - lo) : 0.5);
        colors.set(rgb, i);
      }
    }
    const index = [];
    for (let r = 0; r < NODE_CELLS; ++r) {
      for (let c = 0; c < NODE_CELLS; ++c) {
        const a = r * side + c, b = a + 1, d = a + side, e = d + 1;
        index.push(a, b, d, b, e, d);
      }
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(colors, 3));
    geometry.setIndex(index);
    geometry.computeVertexNormals();
    const k = key(n.tile_x, n.tile_z, n.node_x, n.node_z);
    const old = terrainMeshes.get(k);
    if (old) { scene.remove(old); old.geometry.dispose(); }
    const mesh = new THREE.Mesh(geometry, terrainMaterial);
    mesh.userData.cell = [cx0, cz0];
    scene.add(mesh);
    terrainMeshes.set(k, mesh);
  }

  function rebuildTerrain(only) {
    for (const k of [...terrainMeshes.keys()]) {
      if (!terrain.has(k)) {
        scene.remove(terrainMeshes.get(k));
        terrainMeshes.get(k).geometry.dispose();
        terrainMeshes.delete(k);
      }
    }
    for (const n of only || terrain.values()) buildNode(n);
    drawHeightScale();
    dirty = true;
  }

  function setNode(n) {
    terrain.set(key(n.tile_x, n.tile_z, n.node_x, n.node_z), n);
    if (rangeHeights()) return rebuildTerrain();
    // This node, and those whose far edge borrows from it.
    const [cx0, cz0] = nodeOrigin(n);
    const near = [n];
    for (const [dx, dz] of [[-1, 0], [0, -1], [-1, -1]]) {
      const ix = cx0 / NODE_CELLS + dx, iz = cz0 / NODE_CELLS + dz;
      const tx = Math.floor(ix / TILE_NODES), tz = Math.floor(iz / TILE_NODES);
      const m = terrain.get(key(tx, tz, ix - tx * TILE_NODES, iz - tz * TILE_NODES));
      if (m) near.push(m);
    }
    return rebuildTerrain(near);
  }

  // ------------------------------------------------------------ instances
  // Objects and avatars are one instanced mesh each: one draw call for
  // thousands. Slots are kept dense; a freed slot takes the last one.
  function instances(geometry, color) {
    const set = {
      geometry,
      material: new THREE.MeshLambertMaterial({ color: 0xffffff }),
      color: new THREE.Color(color),
      mesh: null,
      ids: [],           // slot -> id
      slots: new Map(),  // id -> slot
    };
    grow(set, 64);
    return set;
  }
  function grow(set, capacity) {
    const mesh = new THREE.InstancedMesh(set.geometry, set.material, capacity);
    mesh.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
    mesh.frustumCulled = false;  // instances move; the mesh's bounds would go stale
    if (set.mesh) {
      for (let i = 0; i < set.ids.length; ++i) {
        const m = new THREE.Matrix4();
        set.mesh.getMatrixAt(i, m);
        mesh.setMatrixAt(i, m);
        const c = new THREE.Color();
        set.mesh.getColorAt(i, c);
        mesh.setColorAt(i, c);
      }
      scene.remove(set.mesh);
      set.mesh.dispose();
    } else {
      mesh.setColorAt(0, set.color);
    }
    mesh.count = set.ids.length;
    set.mesh = mesh;
    scene.add(mesh);
  }
  const matrix = new THREE.Matrix4(), quaternion = new THREE.Quaternion(), UP = new THREE.Vector3(0, 1, 0);
  const ONE = new THREE.Vector3(1, 1, 1), where = new THREE.Vector3();
  function place(set, id, x, y, z, yawDegrees) {
    let slot = set.slots.get(id);
    if (slot === undefined) {
      slot = set.ids.length;
      if (slot >= set.mesh.instanceMatrix.count) grow(set, set.mesh.instanceMatrix.count * 2);
      set.ids.push(id);
      set.slots.set(id, slot);
      set.mesh.count = set.ids.length;
      paint(set, id);
    }
    // Yaw turns from +z toward +x: about the scene's y by -yaw.
    quaternion.setFromAxisAngle(UP, (-(yawDegrees || 0) * Math.PI) / 180);
    where.set(x, y || 0, -z);
    matrix.compose(where, quaternion, ONE);
    set.mesh.setMatrixAt(slot, matrix);
    set.mesh.instanceMatrix.needsUpdate = true;
  }
  function remove(set, id) {
    const slot = set.slots.get(id);
    if (slot === undefined) return;
    const last = set.ids.length - 1;
    if (slot !== last) {
      const moved = set.ids[last];
      set.mesh.getMatrixAt(last, matrix);
      set.mesh.setMatrixAt(slot, matrix);
      set.ids[slot] = moved;
      set.slots.set(moved, slot);
      paint(set, moved);
    }
    set.ids.pop();
    set.slots.delete(id);
    set.mesh.count = set.ids.length;
    set.mesh.instanceMatrix.needsUpdate = true;
  }
  function clear(set) {
    set.ids.length = 0;
    set.slots.clear();
    set.mesh.count = 0;
  }
  function paint(set, id) {
    const slot = set.slots.get(id);
    if (slot === undefined) return;
    const kind = set === objectSet ? 'object' : 'avatar';
    const on = selected && selected.kind === kind && selected.id === id;
    set.mesh.setColorAt(slot, on ? new THREE.Color(COLORS.selected) : set.color);
    set.mesh.instanceColor.needsUpdate = true;
  }

  // A box of 2 units standing on its point.
  const box = new THREE.BoxGeometry(2, 2, 2);
  box.translate(0, 1, 0);
  const objectSet = instances(box, COLORS.object);

  // A figure 2 units tall: body, head, and a nose toward its local -z, the
  // way it faces; one geometry so that it stays one draw call.
  function figure() {
    const parts = [
      new THREE.CylinderGeometry(0.45, 0.6, 1.4, 8).translate(0, 0.7, 0),
      new THREE.SphereGeometry(0.38, 8, 6).translate(0, 1.7, 0),
      new THREE.ConeGeometry(0.2, 0.7, 6).rotateX(-Math.PI / 2).translate(0, 1.7, -0.55),
    ].map((g) => g.toNonIndexed());
    const merged = new THREE.BufferGeometry();
    for (const attribute of ['position', 'normal']) {
      const arrays = parts.map((g) => g.getAttribute(attribute).array);
      const all = new Float32Array(arrays.reduce((n, a) => n + a.length, 0));
      let at = 0;
      for (const a of arrays) { all.set(a, at); at += a.length; }
      merged.setAttribute(attribute, new THREE.BufferAttribute(all, 3));
    }
    return merged;
  }
  const avatarSet = instances(figure(), COLORS.avatar);
  const FIGURE_SCALE = 1;
  const HEAD = 2.3 * FIGURE_SCALE, BOX_TOP = 2.2;

  // ------------------------------------------------------------ state
  const handlers = {
    snapshot(s) {
      avatars.clear();
      clear(avatarSet);
      for (const a of s.avatars) { avatars.set(a.session, a); placeAvatar(a); }
      objects.clear();
      clear(objectSet);
      for (const o of snapshotObjects(s).list) { objects.set(o.id, o); place(objectSet, o.id, o.x, o.y, o.z, 0); }
      terrain.clear();
      for (const n of s.terrain) terrain.set(key(n.tile_x, n.tile_z, n.node_x, n.node_z), n);
      rangeHeights();
      rebuildTerrain();
      if (!fitted) fit();
      fitted = true;
      changed();
    },
    enter(a) { avatars.set(a.session, a); placeAvatar(a); changed(); },
    leave({ session }) { avatars.delete(session); remove(avatarSet, session); changed(); },
    moves(batch) {
      for (const [session, x, y, z, yaw, pitch] of batch) {
        const a = avatars.get(session);
        if (!a) continue;
        Object.assign(a, { x, y, z, yaw, pitch });
        placeAvatar(a);
      }
      changed(false);
    },
    object(o) { objects.set(o.id, o); place(objectSet, o.id, o.x, o.y, o.z, 0); changed(); },
    delete({ id }) { objects.delete(id); remove(objectSet, id); changed(); },
    terrain(n) { setNode(n); },
  };
  function placeAvatar(a) { place(avatarSet, a.session, a.x, a.y, a.z, a.yaw); }

  let dirty = true, listsDirty = false, positionsDirty = false, listsAt = 0;
  function changed(lists = true) {
    dirty = true;
    if (lists) listsDirty = true;
    else positionsDirty = true;
  }

  // ------------------------------------------------------------ camera
  // Frames every avatar and object (terrain only when there is nothing
  // else), seen from the south and above.
  function fit() {
    const b = new THREE.Box3();
    for (const a of avatars.values()) b.expandByPoint(new THREE.Vector3(a.x, a.y || 0, -a.z));
    for (const o of objects.values()) b.expandByPoint(new THREE.Vector3(o.x, o.y || 0, -o.z));
    if (b.isEmpty()) for (const m of terrainMeshes.values()) b.expandByObject(m);
    if (b.isEmpty()) b.set(new THREE.Vector3(-50, 0, -50), new THREE.Vector3(50, 0, 50));
    const centre = b.getCenter(new THREE.Vector3());
    const radius = Math.max(b.getSize(new THREE.Vector3()).length() / 2, 15);
    const distance = radius / Math.sin((camera.fov * Math.PI) / 360) * 1.05;
    following = false;
    controls.target.copy(centre);
    camera.position.copy(centre).add(new THREE.Vector3(0, 0.75, 0.66).normalize().multiplyScalar(distance));
    camera.near = Math.max(0.1, distance / 2000);
    camera.far = distance * 20;
    camera.updateProjectionMatrix();
    controls.update();
    showFollow();
    dirty = true;
  }

  // Following: the orbit's centre rides on the avatar, the camera with it,
  // so orbit and zoom still work around the avatar as it walks.
  const followed = new THREE.Vector3();
  function follow() {
    if (!following || !selected || selected.kind !== 'avatar') return;
    const a = avatars.get(selected.id);
    if (!a) { following = false; showFollow(); return; }
    followed.set(a.x, (a.y || 0) + 1.5, -a.z);
    const delta = followed.clone().sub(controls.target);
    if (delta.lengthSq() === 0) return;
    controls.target.add(delta);
    camera.position.add(delta);
    controls.update();
    dirty = true;
  }
  function startFollowing() {
    if (!selected || selected.kind !== 'avatar' || !avatars.has(selected.id)) return;
    following = !following;
    if (following) {
      // Close enough to see the figure turn.
      const a = avatars.get(selected.id);
      controls.target.set(a.x, (a.y || 0) + 1.5, -a.z);
      const offset = camera.position.clone().sub(controls.target);
      offset.setLength(Math.min(offset.length(), 25));
      camera.position.copy(controls.target).add(offset);
      controls.update();
    }
    showFollow();
    dirty = true;
  }
  function showFollow() {
    const button = document.getElementById('follow');
    button.disabled = !(selected && selected.kind === 'avatar');
    button.textContent = following ? 'stop following' : 'follow';
  }

  // ------------------------------------------------------------ labels
  const FONT = '12px system-ui, sans-serif';
  const GROUP_PX = 100;
  const measure = measurer(labelCtx, FONT);
  const drawn = { labels: [], hiddenLabels: 0, avatars: new Map(), objects: new Map() };
  const projected = new THREE.Vector3();
  function toScreen(x, y, z) {
    projected.set(x, y, -z).project(camera);
    if (projected.z < -1 || projected.z > 1) return null;  // behind the camera or beyond its reach
    const sx = (projected.x + 1) / 2 * labelCanvas.width, sy = (1 - projected.y) / 2 * labelCanvas.height;
    if (sx < -20 || sy < -20 || sx > labelCanvas.width + 20 || sy > labelCanvas.height + 20) return null;
    return [sx, sy, projected.z];
  }

  function drawLabelLayer() {
    labelCtx.clearRect(0, 0, labelCanvas.width, labelCanvas.height);
    const candidates = [];
    drawn.avatars.clear();
    drawn.objects.clear();
    for (const a of avatars.values()) {
      const at = toScreen(a.x, (a.y || 0) + HEAD, a.z);
      if (!at) continue;
      const on = selected && selected.kind === 'avatar' && selected.id === a.session;
      drawn.avatars.set(a.session, { sx: at[0], sy: at[1] });
      // Every name outranks every model, nearer names the farther ones.
      candidates.push({ text: a.name, x: at[0], y: at[1], priority: (on ? 4e6 : 2e6) - at[2], color: TEXT.avatar, kind: 'avatar', id: a.session });
    }
    const points = [];
    for (const o of objects.values()) {
      const at = toScreen(o.x, (o.y || 0) + BOX_TOP, o.z);
      if (!at) continue;
      drawn.objects.set(o.id, { sx: at[0], sy: at[1] });
      if (selected && selected.kind === 'object' && selected.id === o.id) {
        candidates.push({ text: o.model, x: at[0], y: at[1], priority: 3e6, color: TEXT.object, kind: 'object', id: o.id });
      } else {
        points.push({ model: o.model, sx: at[0], sy: at[1], id: o.id, depth: at[2] });
      }
    }
    for (const g of groupByModel(points, GROUP_PX)) {
      candidates.push(g.n === 1
        ? { text: g.model, x: g.x, y: g.y, priority: 1e6 - g.depth, color: TEXT.object, kind: 'object', id: g.id }
        : { text: `${g.model} ×${g.n}`, x: g.x, y: g.y, top: g.top, bottom: g.bottom, spots: 'group', priority: 1e6 + g.n,
          color: TEXT.object, background: 'rgba(226,232,246,0.9)', kind: 'group', count: g.n });
    }
    const placed = placeLabels(candidates, measure, labelCanvas.width, labelCanvas.height);
    drawLabels(labelCtx, FONT, placed);
    drawn.labels = placed.map((p) => ({ text: p.text, kind: p.kind, id: p.id, count: p.count, ...p.box }));
    drawn.hiddenLabels = candidates.length - placed.length;
  }

  // ------------------------------------------------------------ side panel
  const cell = (text, cls = '') => el('td', { class: cls, title: String(text) }, text);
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
    const item = selected && (selected.kind === 'avatar' ? avatars.get(selected.id) : objects.get(selected.id));
    showDetails(document.getElementById('details'), selected && selected.kind, item);
    document.getElementById('legend').textContent =
      `${count(avatars.size)} avatars · ${count(objects.size)} objects · ${count(terrain.size)} terrain nodes · ` +
      `${count(drawn.labels.length)} labels shown, ${count(drawn.hiddenLabels)} hidden: come closer for more`;
  }

  function select(kind, id) {
    const before = selected;
    selected = { kind, id };
    if (before) paint(before.kind === 'avatar' ? avatarSet : objectSet, before.id);
    paint(kind === 'avatar' ? avatarSet : objectSet, id);
    if (following && kind !== 'avatar') following = false;
    showFollow();
    listsDirty = true;
    dirty = true;
  }

  // A click picks a label first (they lie on top), else the nearest figure
  // or box under the pointer.
  const raycaster = new THREE.Raycaster();
  function pick(sx, sy) {
    for (const l of drawn.labels) {
      if (l.kind !== 'group' && sx >= l.x && sx <= l.x + l.w && sy >= l.y && sy <= l.y + l.h) {
        select(l.kind, l.id);
        return;
      }
    }
    const rect = sceneCanvas.getBoundingClientRect();
    raycaster.setFromCamera(new THREE.Vector2((sx / rect.width) * 2 - 1, -(sy / rect.height) * 2 + 1), camera);
    let best = null;
    for (const set of [avatarSet, objectSet]) {
      if (!set.ids.length) continue;
      set.mesh.computeBoundingSphere();
      const hit = raycaster.intersectObject(set.mesh, false)[0];
      if (hit && hit.instanceId !== undefined && (!best || hit.distance < best.distance)) {
        best = { distance: hit.distance, kind: set === avatarSet ? 'avatar' : 'object', id: set.ids[hit.instanceId] };
      }
    }
    if (best) select(best.kind, best.id);
  }
  let down = null;
  sceneCanvas.addEventListener('pointerdown', (e) => { down = { x: e.offsetX, y: e.offsetY }; });
  sceneCanvas.addEventListener('pointerup', (e) => {
    if (down && Math.abs(e.offsetX - down.x) + Math.abs(e.offsetY - down.y) <= 3) pick(e.offsetX, e.offsetY);
    down = null;
  });

  // ------------------------------------------------------------ key
  function drawKey() {
    const icon = (id, f) => f(document.getElementById(id).getContext('2d'));
    const person = (c, color) => {
      c.fillStyle = color;
      c.beginPath(); c.arc(12, 6, 4, 0, 2 * Math.PI); c.fill();
      c.beginPath(); c.moveTo(7, 22); c.lineTo(9, 11); c.lineTo(15, 11); c.lineTo(17, 22); c.closePath(); c.fill();
      c.beginPath(); c.moveTo(15, 4); c.lineTo(21, 6); c.lineTo(15, 8); c.closePath(); c.fill();
    };
    icon('keyAvatar', (c) => person(c, '#d0342c'));
    icon('keySelected', (c) => person(c, '#f2b705'));
    icon('keyObject', (c) => {
      c.fillStyle = '#3d5a99'; c.fillRect(6, 9, 12, 12);
      c.fillStyle = '#5b78b8'; c.beginPath(); c.moveTo(6, 9); c.lineTo(10, 5); c.lineTo(22, 5); c.lineTo(18, 9); c.closePath(); c.fill();
      c.fillStyle = '#2c4478'; c.beginPath(); c.moveTo(18, 9); c.lineTo(22, 5); c.lineTo(22, 17); c.lineTo(18, 21); c.closePath(); c.fill();
    });
  }
  function drawHeightScale() {
    const c = document.getElementById('heightScale');
    const g = c.getContext('2d');
    for (let x = 0; x < c.width; ++x) {
      g.fillStyle = heightCss(x / (c.width - 1));
      g.fillRect(x, 0, 1, c.height);
    }
    document.getElementById('heightLow').textContent = terrain.size ? num(heightRange[0]) : '—';
    document.getElementById('heightHigh').textContent = terrain.size ? num(heightRange[1]) : '—';
  }

  // ------------------------------------------------------------ frames
  const stats = { frames: 0, renderMs: [], intervals: [], last: 0 };
  function resize() {
    const r = sceneCanvas.parentElement.getBoundingClientRect();
    const w = Math.max(100, Math.floor(r.width)), h = Math.max(100, Math.floor(r.height));
    renderer.setSize(w, h, false);
    labelCanvas.width = w;
    labelCanvas.height = h;
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    dirty = true;
  }
  let renderedLast = false;
  function frame(now) {
    if (stats.last) {
      stats.intervals.push(now - stats.last);
      if (stats.intervals.length > 600) stats.intervals.shift();
      // Only back-to-back renders say how fast frames can come.
      if (renderedLast && dirty) adapt(now - stats.last);
    }
    stats.last = now;
    renderedLast = dirty;
    follow();
    if (positionsDirty && now - listsAt > 250) {
      positionsDirty = false;
      listsDirty = true;
    }
    if (dirty) {
      const start = performance.now();
      renderer.render(scene, camera);
      drawLabelLayer();
      dirty = false;
      stats.renderMs.push(performance.now() - start);
      if (stats.renderMs.length > 600) stats.renderMs.shift();
      stats.frames += 1;
    }
    if (listsDirty) {
      listsDirty = false;
      listsAt = now;
      renderLists();
    }
    requestAnimationFrame(frame);
  }

  // For the browser tests: what is drawn where, read from the scene itself.
  Object.assign(window.zel3d, {
    ready: true, avatars, objects, terrain, drawn, stats, select, fit, ratio: () => ratio,
    follow: startFollowing,
    // An avatar's figure as the scene has it: where it stands in world
    // coordinates and which way (degrees, 0 = +z, 90 = +x) its nose points.
    figure(session) {
      const slot = avatarSet.slots.get(session);
      if (slot === undefined || slot >= avatarSet.mesh.count) return null;
      const m = new THREE.Matrix4();
      avatarSet.mesh.getMatrixAt(slot, m);
      const p = new THREE.Vector3().setFromMatrixPosition(m);
      const nose = new THREE.Vector3(0, 0, -1).transformDirection(m);
      const yaw = ((Math.atan2(nose.x, -nose.z) * 180) / Math.PI + 360) % 360;
      const c = new THREE.Color();
      avatarSet.mesh.getColorAt(slot, c);
      return { x: p.x, y: p.y, z: -p.z, yaw, color: c.getHexString() };
    },
    box(id) {
      const slot = objectSet.slots.get(id);
      if (slot === undefined || slot >= objectSet.mesh.count) return null;
      const m = new THREE.Matrix4();
      objectSet.mesh.getMatrixAt(slot, m);
      const p = new THREE.Vector3().setFromMatrixPosition(m);
      return { x: p.x, y: p.y, z: -p.z };
    },
    counts: () => ({ avatars: avatarSet.mesh.count, objects: objectSet.mesh.count, terrain: terrainMeshes.size }),
    // The terrain mesh's corner heights of one node, row by row (z), 9 x 9.
    terrainCorners(k) {
      const mesh = terrainMeshes.get(k);
      if (!mesh) return null;
      const p = mesh.geometry.getAttribute('position');
      return Array.from({ length: p.count }, (_, i) => ({ x: p.getX(i), y: p.getY(i), z: -p.getZ(i) }));
    },
    terrainColor(k, i) {
      const c = terrainMeshes.get(k).geometry.getAttribute('color');
      return [c.getX(i), c.getY(i), c.getZ(i)];
    },
    screenOf(kind, id) {
      const a = kind === 'avatar' ? avatars.get(id) : objects.get(id);
      if (!a) return null;
      return toScreen(a.x, (a.y || 0) + (kind === 'avatar' ? 1.2 : 1), a.z);
    },
    camera, controls,
  });

  document.getElementById('fit').onclick = fit;
  document.getElementById('follow').onclick = startFollowing;
  window.addEventListener('resize', resize);
  drawKey();
  drawHeightScale();
  resize();
  requestAnimationFrame(frame);
  stream(`/api/worlds/${encodeURIComponent(name)}/events`, handlers, {
    onState(live, words, seconds) { say(live ? '' : `Not live: ${words}. Trying again in ${seconds} s.`); },
  });
})();
