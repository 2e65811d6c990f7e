// The four rooms' looks, built from boxes, planes and cylinders with procedural textures, and
// the mount each exhibit hangs in. Every mesh uses one of a few unit geometries scaled into
// shape, so a room costs a handful of geometries however many exhibits it holds; materials and
// textures are collected in `bag` and freed with the room.
import {
  Group, Mesh, MeshBasicMaterial, MeshLambertMaterial, MeshPhongMaterial, Color,
  AmbientLight, HemisphereLight, DirectionalLight, PointLight, AdditiveBlending, DoubleSide,
} from 'three';
import { surface, toTexture, lightPool, glow, textCard, isCanvas } from './textures.js';
import { EYE_HEIGHT } from './layout.js';
import { t } from '../i18n.js';

const LOOKS = {
  exhibition_hall: {
    background: '#1d1c1b', floor: 'stone', floorTile: 2, wall: 'plaster', wallColor: '#fbf8f3', ceiling: '#e9e6e0',
    frame: '#2b2118', pool: 0.55, label: { background: '#fbfaf7', color: '#2a2522' },
    hemi: ['#fffaf0', '#8a7f72', 1.6], ambient: 0.35, sun: ['#fff3e0', 1.1],
  },
  studio_modern: {
    background: '#c9d6e3', floor: 'darkfloor', floorTile: 3, wall: 'concrete', wallColor: '#ffffff', ceiling: '#2c2d30',
    frame: '#111111', pool: 0.7, label: { background: '#ffffff', color: '#111111' },
    hemi: ['#eef4ff', '#505055', 1.5], ambient: 0.4, sun: ['#ffffff', 1.2],
  },
  studio_ancient: {
    background: '#140d08', floor: 'wood', floorTile: 2.2, wall: 'plaster', wallColor: '#eadcc2', ceiling: '#3b2417',
    frame: '#4a2a17', pool: 0.0, label: { background: '#efe4cc', color: '#3b2314', serif: true },
    hemi: ['#ffe2b8', '#4a2e1a', 1.3], ambient: 0.3, sun: ['#ffd8a0', 0.7],
  },
  opening_ceremony: {
    background: '#0e0707', floor: 'stone', floorTile: 2.5, wall: 'plaster', wallColor: '#7d1f1f', ceiling: '#2a0d0d',
    frame: '#b8913f', pool: 0.45, label: { background: '#2a0d0d', color: '#f3dca0' },
    hemi: ['#ffe8c8', '#3a1010', 1.4], ambient: 0.35, sun: ['#ffe2b0', 1.0],
  },
};

export function lookOf(kind) {
  return LOOKS[kind] || LOOKS.exhibition_hall;
}

// Every part of a room is one of the unit geometries, scaled into shape, placed and turned about
// the vertical (radians) in the room's group.
function placer(group, geo) {
  const mesh = (g, m, sx, sy, sz, x, y, z, ry = 0) => {
    const o = new Mesh(g, m);
    o.scale.set(sx, sy, sz);
    o.position.set(x, y, z);
    o.rotation.y = ry;
    group.add(o);
    return o;
  };
  return { group, mesh, box: (m, sx, sy, sz, x, y, z) => mesh(geo.box, m, sx, sy, sz, x, y, z) };
}

/**
 * Builds the room around a layout. Returns { group, floor (mesh to walk on), obstacles (xz
 * rectangles the visitor cannot enter), portal (mesh or null), background, cover (view or null) }.
 *   kit: { geo: { box, plane, cylinder }, bag: { materials[], textures[] } }
 */
export function buildRoom(layout, exhibition, kit) {
  const { kind, width: W, depth: D, height: H } = layout;
  const look = lookOf(kind);
  const { geo, bag } = kit;
  const group = new Group();
  const obstacles = [];
  const mat = (m) => (bag.materials.push(m), m);
  const tex = (t) => (bag.textures.push(t), t);
  const put = placer(group, geo);
  const { mesh, box } = put;

  // Lights: few and broad (software renderers pay for every light); the pools of light on the
  // walls are drawn, not lit.
  group.add(new HemisphereLight(look.hemi[0], look.hemi[1], look.hemi[2]));
  group.add(new AmbientLight('#ffffff', look.ambient));
  const sun = new DirectionalLight(look.sun[0], look.sun[1]);
  sun.position.set(W * 0.2, H * 3, D * 0.6);
  group.add(sun);

  // Floor and ceiling.
  const floorMat = mat(new MeshLambertMaterial({ map: tex(toTexture(surface(look.floor, 7), { repeat: [W / look.floorTile, D / look.floorTile] })) }));
  const floor = mesh(geo.plane, floorMat, W, D, 1, 0, 0, 0);
  floor.rotation.x = -Math.PI / 2;
  floor.userData.floor = true;
  // The ceiling is drawn unlit: lit from below by a hemisphere it would turn a muddy grey.
  const ceilMat = mat(new MeshBasicMaterial({ color: look.ceiling }));
  const ceiling = mesh(geo.plane, ceilMat, W, D, 1, 0, H, 0);
  ceiling.rotation.x = Math.PI / 2;

  // Walls: boxes standing just outside the room, so their inner faces are the room's bounds.
  const wallTex = tex(toTexture(surface(look.wall, 3), { repeat: [Math.max(W, D) / 3, H / 3] }));
  const wallMat = mat(new MeshLambertMaterial({ color: look.wallColor, map: wallTex }));
  const T = 0.3;
  box(wallMat, T, H, D + 2 * T, -W / 2 - T / 2, H / 2, 0);
  box(wallMat, T, H, D + 2 * T, W / 2 + T / 2, H / 2, 0);
  const door = layout.spec.door;
  if (kind === 'studio_modern') glassFront(put, layout, kit, mat);
  else if (kind === 'studio_ancient') latticeFront(put, layout, kit, mat, wallMat);
  else {
    const side = (W - door) / 2;
    box(wallMat, side, H, T, -W / 2 + side / 2, H / 2, D / 2 + T / 2);
    box(wallMat, side, H, T, W / 2 - side / 2, H / 2, D / 2 + T / 2);
    const doorH = Math.min(3, H - 0.6);
    box(wallMat, door, H - doorH, T, 0, doorH + (H - doorH) / 2, D / 2 + T / 2);
    // Beyond the entrance: a dim glow rather than a hole into nothing.
    const way = mesh(geo.plane, mat(new MeshBasicMaterial({ map: tex(toTexture(glow('#3a3430', '#0c0b0a'))) })), door, doorH, 1, 0, doorH / 2, D / 2 + T);
    way.rotation.y = Math.PI;
  }
  let portal = null;
  let cover = null;
  if (kind === 'opening_ceremony') ({ portal, cover } = ceremonyBack(put, layout, exhibition, kit, mat, wallMat));
  else box(wallMat, W + 2 * T, H, T, 0, H / 2, -D / 2 - T / 2);

  // Skirting along the walls, for the wall to meet the floor with a line.
  const skirtMat = mat(new MeshLambertMaterial({ color: kind === 'studio_modern' ? '#bdbdbb' : look.frame }));
  box(skirtMat, 0.03, 0.12, D, -W / 2 + 0.015, 0.06, 0);
  box(skirtMat, 0.03, 0.12, D, W / 2 - 0.015, 0.06, 0);
  if (kind !== 'opening_ceremony') box(skirtMat, W, 0.12, 0.03, 0, 0.06, -D / 2 + 0.015);

  // Look-specific furniture.
  if (kind === 'exhibition_hall') {
    const strip = mat(new MeshBasicMaterial({ color: '#fffdf6' }));
    for (let z = -D / 2 + 2; z < D / 2 - 1; z += 3) box(strip, W - 3, 0.04, 0.5, 0, H - 0.03, z);
    // Benches down the middle: something to sit on, and something to walk around.
    const seat = mat(new MeshLambertMaterial({ color: '#6b4a33' }));
    const legs = mat(new MeshLambertMaterial({ color: '#2a2a2a' }));
    const benches = Math.max(1, Math.floor(W / 9));
    for (let i = 0; i < benches; i++) {
      const x = (i - (benches - 1) / 2) * 6;
      box(seat, 2.4, 0.08, 0.55, x, 0.45, 0);
      box(legs, 0.08, 0.41, 0.5, x - 1.05, 0.205, 0);
      box(legs, 0.08, 0.41, 0.5, x + 1.05, 0.205, 0);
      obstacles.push({ minX: x - 1.2, maxX: x + 1.2, minZ: -0.28, maxZ: 0.28 });
    }
  } else if (kind === 'studio_modern') {
    // Track lights: black rails with little heads, and a plinth with a white form.
    const black = mat(new MeshLambertMaterial({ color: '#141414' }));
    for (const x of [-W / 2 + 1.3, W / 2 - 1.3]) {
      box(black, 0.06, 0.05, D - 1, x, H - 0.05, 0);
      for (let z = -D / 2 + 1.2; z < D / 2 - 0.8; z += 1.6) {
        const head = mesh(geo.cylinder, black, 0.12, 0.22, 0.12, x + Math.sign(x) * 0.08, H - 0.2, z);
        head.rotation.z = Math.sign(x) * 0.6;
      }
    }
    box(black, W - 1, 0.05, 0.06, 0, H - 0.05, -D / 2 + 1.3);
    const white = mat(new MeshLambertMaterial({ color: '#f7f7f5' }));
    const px = W / 4;
    box(white, 0.9, 0.9, 0.9, px, 0.45, 0.6);
    mesh(geo.sphere, mat(new MeshPhongMaterial({ color: '#d9dde2', shininess: 80 })), 0.7, 0.62, 0.7, px, 1.21, 0.6);
    obstacles.push({ minX: px - 0.45, maxX: px + 0.45, minZ: 0.15, maxZ: 1.05 });
  } else if (kind === 'studio_ancient') {
    ancientFurniture(put, layout, kit, mat, obstacles);
  } else if (kind === 'opening_ceremony') {
    const carpet = mesh(geo.plane, mat(new MeshLambertMaterial({ map: tex(toTexture(surface('carpet', 5), { repeat: [1, D / 3] })) })), 3, D - 0.4, 1, 0, 0.005, 0.2);
    carpet.rotation.x = -Math.PI / 2;
    carpet.userData.floor = true;
    const gold = mat(new MeshLambertMaterial({ color: '#c9a24a', emissive: '#3a2a08' }));
    const rope = mat(new MeshLambertMaterial({ color: '#8e1414' }));
    for (let z = -D / 2 + 3; z < D / 2 - 2; z += 3) {
      for (const x of [-2.1, 2.1]) mesh(geo.cylinder, gold, 0.08, 1, 0.08, x, 0.5, z);
    }
    for (const x of [-2.1, 2.1]) box(rope, 0.04, 0.04, D - 5.4, x, 0.9, (-D / 2 + 3 + D / 2 - 2) / 2 - 0.5);
  }

  return { group, floor, obstacles, portal, cover, background: new Color(look.background) };
}

// The modern studio's entrance side is glass from floor to ceiling, with thin black mullions and
// a pale sky beyond.
function glassFront(put, layout, kit, mat) {
  const { width: W, depth: D, height: H } = layout;
  const glass = mat(new MeshPhongMaterial({ color: '#bcd6e6', transparent: true, opacity: 0.22, shininess: 120, specular: '#ffffff', side: DoubleSide, depthWrite: false }));
  const black = mat(new MeshLambertMaterial({ color: '#151515' }));
  put.mesh(kit.geo.plane, glass, W, H, 1, 0, H / 2, D / 2 + 0.02, Math.PI);
  for (let x = -W / 2; x <= W / 2 + 0.01; x += W / Math.round(W / 1.6)) put.box(black, 0.06, H, 0.1, x, H / 2, D / 2 + 0.05);
  put.box(black, W, 0.06, 0.1, 0, 2.4, D / 2 + 0.05);
  // A courtyard outside, so the glass looks out on something.
  const ground = put.mesh(kit.geo.plane, mat(new MeshLambertMaterial({ color: '#8fa07a' })), W * 3, 30, 1, 0, -0.02, D / 2 + 15.2);
  ground.rotation.x = -Math.PI / 2;
}

// The ancient studio's entrance wall: plaster with two lattice windows of warm paper.
function latticeFront(put, layout, kit, mat, wallMat) {
  const { width: W, depth: D, height: H } = layout;
  const T = 0.3;
  const add = put.box;
  const winW = Math.min(2.4, W / 4);
  const winH = 1.6;
  const sill = 0.9;
  const centres = [-W / 4, W / 4];
  // Wall pieces around the two openings.
  add(wallMat, W, sill, T, 0, sill / 2, D / 2 + T / 2);
  add(wallMat, W, H - sill - winH, T, 0, sill + winH + (H - sill - winH) / 2, D / 2 + T / 2);
  const edges = [-W / 2, centres[0] - winW / 2, centres[0] + winW / 2, centres[1] - winW / 2, centres[1] + winW / 2, W / 2];
  for (let i = 0; i < edges.length; i += 2) {
    const w = edges[i + 1] - edges[i];
    if (w > 0) add(wallMat, w, winH, T, (edges[i] + edges[i + 1]) / 2, sill + winH / 2, D / 2 + T / 2);
  }
  const paper = mat(new MeshBasicMaterial({ color: '#f6dfae' }));
  const wood = mat(new MeshLambertMaterial({ color: '#5a311b' }));
  for (const cx of centres) {
    put.mesh(kit.geo.plane, paper, winW, winH, 1, cx, sill + winH / 2, D / 2 + 0.12, Math.PI);
    const bars = 6;
    for (let i = 0; i <= bars; i++) add(wood, 0.04, winH, 0.06, cx - winW / 2 + (winW * i) / bars, sill + winH / 2, D / 2 + 0.05);
    for (let j = 0; j <= 4; j++) add(wood, winW, 0.04, 0.06, cx, sill + (winH * j) / 4, D / 2 + 0.05);
    add(wood, winW + 0.24, 0.12, 0.14, cx, sill - 0.06, D / 2 + 0.05);
    add(wood, winW + 0.24, 0.12, 0.14, cx, sill + winH + 0.06, D / 2 + 0.05);
  }
}

// Posts between the positions, beams overhead, red lanterns with a warm light and a low table.
function ancientFurniture(put, layout, kit, mat, obstacles) {
  const { width: W, depth: D, height: H } = layout;
  const post = mat(new MeshLambertMaterial({ color: '#5b2a17' }));
  const beam = mat(new MeshLambertMaterial({ color: '#4a2414' }));
  const add = put.mesh;
  for (const [x, z] of [[-W / 2, -D / 2], [W / 2, -D / 2], [-W / 2, D / 2], [W / 2, D / 2]]) add(kit.geo.box, post, 0.32, H, 0.32, x, H / 2, z);
  // A post halfway between two neighbouring positions on a wall: the gap there is always wider
  // than a post.
  const slots = layout.slots;
  for (let i = 1; i < slots.length; i++) {
    const p = slots[i - 1];
    const q = slots[i];
    if (p.wall !== q.wall) continue;
    const mx = (p.position[0] + p.along[0] * p.width / 2 + q.position[0] - q.along[0] * q.width / 2) / 2;
    const mz = (p.position[1] + p.along[1] * p.width / 2 + q.position[1] - q.along[1] * q.width / 2) / 2;
    add(kit.geo.box, post, 0.18, H, 0.18, mx - p.normal[0] * 0.0, H / 2, mz - p.normal[1] * 0.0);
  }
  add(kit.geo.box, beam, W, 0.26, 0.3, 0, H - 0.13, -D / 2 + 0.15);
  add(kit.geo.box, beam, W, 0.26, 0.3, 0, H - 0.13, D / 2 - 0.15);
  for (let x = -W / 2 + 2; x < W / 2 - 1; x += 2.6) add(kit.geo.box, beam, 0.22, 0.22, D, x, H - 0.11, 0);
  const lantern = mat(new MeshLambertMaterial({ color: '#c8321e', emissive: '#a01c08' }));
  const cap = mat(new MeshLambertMaterial({ color: '#2a1408' }));
  const string = mat(new MeshBasicMaterial({ color: '#1a0d05' }));
  const spots = [[-W / 4, -D / 5], [W / 4, -D / 5], [-W / 4, D / 5], [W / 4, D / 5]];
  for (const [x, z] of spots) {
    const y = H - 1.0;
    add(kit.geo.sphere, lantern, 0.55, 0.7, 0.55, x, y, z);
    add(kit.geo.cylinder, cap, 0.3, 0.08, 0.3, x, y + 0.36, z);
    add(kit.geo.cylinder, cap, 0.3, 0.08, 0.3, x, y - 0.36, z);
    add(kit.geo.cylinder, string, 0.015, 0.6, 0.015, x, y + 0.7, z);
  }
  for (const [x, z] of [spots[0], spots[3]]) {
    const l = new PointLight('#ffb060', 6, 9, 1.5);
    l.position.set(x, H - 1.2, z);
    put.group.add(l);
  }
  // A low tea table in the middle.
  const table = mat(new MeshLambertMaterial({ color: '#3d1f10' }));
  add(kit.geo.box, table, 1.6, 0.08, 0.8, 0, 0.42, 0.4);
  for (const [dx, dz] of [[-0.7, -0.32], [0.7, -0.32], [-0.7, 0.32], [0.7, 0.32]]) add(kit.geo.box, table, 0.08, 0.38, 0.08, dx, 0.19, 0.4 + dz);
  obstacles.push({ minX: -0.8, maxX: 0.8, minZ: 0, maxZ: 0.8 });
}

// The back of the opening ceremony: a gate that leads into the exhibition (the portal), the
// cover above it and the title on a banner, between two tall hangings.
function ceremonyBack(put, layout, exhibition, kit, mat, wallMat) {
  const { width: W, depth: D, height: H } = layout;
  const T = 0.3;
  const z = -D / 2;
  const gateW = 3.2;
  const gateH = 3.2;
  const add = put.box;
  const plane = (m, w, h, x, y, zz) => put.mesh(kit.geo.plane, m, w, h, 1, x, y, zz);
  const side = (W - gateW) / 2;
  add(wallMat, side, H, T, -W / 2 + side / 2, H / 2, z - T / 2);
  add(wallMat, side, H, T, W / 2 - side / 2, H / 2, z - T / 2);
  add(wallMat, gateW, H - gateH, T, 0, gateH + (H - gateH) / 2, z - T / 2);
  const gold = mat(new MeshLambertMaterial({ color: '#d4ad55', emissive: '#4a3208' }));
  add(gold, 0.25, gateH + 0.25, 0.4, -gateW / 2 - 0.125, (gateH + 0.25) / 2, z);
  add(gold, 0.25, gateH + 0.25, 0.4, gateW / 2 + 0.125, (gateH + 0.25) / 2, z);
  add(gold, gateW + 0.5, 0.25, 0.4, 0, gateH + 0.125, z);
  const glowTex = toTexture(glow('#fff4d6', '#f0a640'));
  kit.bag.textures.push(glowTex);
  const portal = plane(mat(new MeshBasicMaterial({ map: glowTex })), gateW, gateH, 0, gateH / 2, z - 0.2);
  portal.userData.portal = true;
  const signTex = toTexture(textCard({ width: 512, height: 96, background: '#7d1f1f', color: '#f8e3a8', lines: [{ text: t('kit.enterSign'), size: 46, bold: true }] }));
  kit.bag.textures.push(signTex);
  const sign = plane(mat(new MeshBasicMaterial({ map: signTex })), 1.9, 0.36, 0, gateH - 0.45, z - 0.1);
  sign.userData.portal = true;

  // Title banner.
  const e = exhibition || {};
  const dates = [e.start_time, e.end_time].filter(Boolean).map((t) => String(t).slice(0, 10)).join(' — ');
  const bannerTex = toTexture(textCard({
    width: 1024, height: 256, background: '#5e1212', border: '#d4ad55', color: '#f8e3a8', padding: 40,
    lines: [
      { text: e.title || t('kit.openingTitle'), size: 68, bold: true, serif: true, maxLines: 1 },
      { text: e.subtitle, size: 34, maxLines: 1 },
      { text: dates, size: 28, color: '#e0c58a', maxLines: 1 },
    ],
  }));
  kit.bag.textures.push(bannerTex);
  const bannerW = Math.min(W - 2, 8);
  plane(mat(new MeshBasicMaterial({ map: bannerTex })), bannerW, bannerW / 4, 0, H - 0.35 - bannerW / 8, z + 0.05);

  // Hangings either side of the gate, up to the banner.
  const bannerBottom = H - 0.35 - bannerW / 4;
  const hang = mat(new MeshLambertMaterial({ color: '#a3231c', emissive: '#2a0404' }));
  const hangTop = bannerBottom - 0.3;
  for (const x of [-gateW / 2 - 2.2, gateW / 2 + 2.2]) {
    add(hang, 1.1, hangTop - 0.6, 0.04, x, (hangTop - 0.6) / 2 + 0.6, z + 0.05);
    add(gold, 1.3, 0.08, 0.08, x, hangTop, z + 0.08);
  }

  // The cover hangs above the gate, under the banner; it is fitted once its image is known.
  const room = bannerBottom - 0.25 - (gateH + 0.55);
  const cover = {
    url: e.cover || '',
    source: isCanvas(e.coverSource) ? e.coverSource : null,
    rim: gold,
    centre: [0, gateH + 0.55 + room / 2, z + 0.06],
    box: { width: Math.min(4.2, W - 7), height: Math.max(0.6, room), exact: false, given: 'none' },
  };
  return { portal, cover };
}

// ---------------------------------------------------------------------------------------------
// Exhibits

/**
 * The object for one placed exhibit: a group on the wall, facing into the room, holding the
 * picture, its mount (frame or scroll), a label with number and title, a pool of light and a
 * focus halo. resize(w, h) fits the mount to a picture size.
 */
export function exhibitView(placement, kind, kit, labelTexture) {
  const look = lookOf(kind);
  const { geo, bag } = kit;
  const mount = kit.mount;
  const group = new Group();
  const [cx, cy, cz] = placement.centre;
  group.position.set(cx, 0, cz);
  group.rotation.y = Math.atan2(placement.normal[0], placement.normal[1]);
  const add = (g, m, name) => {
    const o = new Mesh(g, m);
    o.name = name;
    group.add(o);
    return o;
  };
  const picture = add(geo.plane, new MeshBasicMaterial({ color: '#d9d4ca' }), 'picture');
  bag.materials.push(picture.material);
  picture.userData.exhibit = placement.exhibit;
  const parts = [];
  if (kind === 'studio_ancient') {
    parts.push(add(geo.plane, kit.shared.silk, 'silk'));
    parts.push(add(geo.cylinder, kit.shared.rod, 'rodTop'));
    parts.push(add(geo.cylinder, kit.shared.rod, 'rodBottom'));
  } else {
    for (const n of ['top', 'bottom', 'left', 'right']) parts.push(add(geo.box, kit.shared.frame, n));
    if (kind === 'exhibition_hall' || kind === 'opening_ceremony') parts.push(add(geo.plane, kit.shared.passe, 'passe'));
  }
  for (const p of parts) p.userData.exhibit = placement.exhibit;
  let pool = null;
  if (look.pool > 0) {
    pool = add(geo.plane, kit.shared.pool, 'pool');
    pool.renderOrder = -1;
  }
  const halo = add(geo.plane, kit.shared.halo, 'halo');
  halo.visible = false;
  let label = null;
  if (labelTexture) {
    const m = new MeshBasicMaterial({ map: labelTexture });
    bag.materials.push(m);
    label = add(geo.plane, m, 'label');
    label.userData.exhibit = placement.exhibit;
  }

  function resize(w, h) {
    const d = mount.depth;
    const z = d + 0.004;
    picture.scale.set(w, h, 1);
    picture.position.set(0, cy, z);
    const get = (n) => group.getObjectByName(n);
    let outerTop = cy + h / 2 + mount.top;
    let outerBottom = cy - h / 2 - mount.bottom;
    const outerW = w + 2 * mount.side;
    if (kind === 'studio_ancient') {
      const silk = get('silk');
      silk.scale.set(outerW - 0.06, outerTop - outerBottom, 1);
      silk.position.set(0, (outerTop + outerBottom) / 2, d);
      const r = 0.035;
      for (const [n, y] of [['rodTop', outerTop - r], ['rodBottom', outerBottom + r]]) {
        const rod = get(n);
        rod.scale.set(r * 2, outerW, r * 2);
        rod.rotation.z = Math.PI / 2;
        rod.position.set(0, y, d + r);
      }
    } else {
      const f = mount.side;
      get('top').scale.set(outerW, f, d);
      get('top').position.set(0, cy + h / 2 + f / 2, d / 2);
      get('bottom').scale.set(outerW, f, d);
      get('bottom').position.set(0, cy - h / 2 - f / 2, d / 2);
      get('left').scale.set(f, h, d);
      get('left').position.set(-w / 2 - f / 2, cy, d / 2);
      get('right').scale.set(f, h, d);
      get('right').position.set(w / 2 + f / 2, cy, d / 2);
      const passe = get('passe');
      if (passe) {
        passe.scale.set(w + 0.002, h + 0.002, 1);
        passe.position.set(0, cy, d - 0.002);
      }
    }
    if (pool) {
      const s = Math.max(outerW, outerTop - outerBottom) * 1.9;
      pool.scale.set(Math.max(s, outerW + 1.2), s, 1);
      pool.position.set(0, cy + 0.15 * h, 0.012);
    }
    halo.scale.set(outerW + 0.16, outerTop - outerBottom + 0.16, 1);
    halo.position.set(0, (outerTop + outerBottom) / 2, 0.008);
    if (label) {
      const lw = 0.56;
      const ly = Math.max(0.2, outerBottom - 0.22);
      label.scale.set(lw, lw * 0.34, 1);
      label.position.set(0, ly, 0.02);
    }
  }

  return { group, picture, halo, resize, placement };
}

/** Materials every exhibit of a room shares. */
export function sharedExhibitMaterials(kind, bag) {
  const look = lookOf(kind);
  const push = (m) => (bag.materials.push(m), m);
  const poolTex = toTexture(lightPool());
  bag.textures.push(poolTex);
  const silkTex = toTexture(surface('silk', 11), { repeat: [1, 2] });
  bag.textures.push(silkTex);
  return {
    frame: push(new MeshLambertMaterial({ color: look.frame, emissive: kind === 'opening_ceremony' ? '#3a2808' : '#000000' })),
    passe: push(new MeshLambertMaterial({ color: '#f7f4ee' })),
    silk: push(new MeshLambertMaterial({ map: silkTex })),
    rod: push(new MeshLambertMaterial({ color: '#3a1d0e' })),
    pool: push(new MeshBasicMaterial({ map: poolTex, color: new Color(1, 0.95, 0.85).multiplyScalar(look.pool), transparent: true, blending: AdditiveBlending, depthWrite: false })),
    halo: push(new MeshBasicMaterial({ color: '#ffcc33', transparent: true, opacity: 0.9, depthWrite: false })),
  };
}

export { EYE_HEIGHT };
