// Where every exhibit of a room hangs. Pure arithmetic, no three.js, so the rules can be read
// (and checked) apart from the drawing.
//
// A room is a box centred on the origin: x across (-width/2 .. width/2), z from the back wall
// (-depth/2) to the entrance (+depth/2), y up from the floor. Its walls are cut into segments
// that carry numbered positions ("slots"), walked in a loop a visitor would take: the left
// wall from the entrance to the back, the back wall, the right wall back to the entrance, then
// the entrance wall on both sides of the door.
//
// Position n of the room's own layout takes the exhibit numbered n. Exhibits whose number lies
// past the layout (or below 1, or repeats a taken one) are not dropped: they get extra slots
// after the last one, in number order, so a stray "40" does not stretch the room by 30 empty
// positions. When the slots do not fit on the walls the room grows until they do; a slot is
// always wide enough for its exhibit and its sideways offset, so no two exhibits can touch.

export const KINDS = ['opening_ceremony', 'exhibition_hall', 'studio_modern', 'studio_ancient'];

// Room proportions, the number of positions each look offers and which walls carry them.
const ROOMS = {
  exhibition_hall: { width: 18, depth: 13, height: 4.6, slots: 12, slotWidth: 3.0, door: 3.2, walls: ['left', 'back', 'right', 'frontRight', 'frontLeft'] },
  studio_modern: { width: 12, depth: 9, height: 3.8, slots: 8, slotWidth: 2.6, door: 0, walls: ['left', 'back', 'right'] },
  studio_ancient: { width: 12.5, depth: 9.5, height: 3.6, slots: 10, slotWidth: 2.3, door: 0, walls: ['left', 'back', 'right'] },
  opening_ceremony: { width: 15, depth: 15, height: 9, slots: 6, slotWidth: 3.0, door: 3.2, walls: ['left', 'right', 'frontRight', 'frontLeft'] },
};

// How much a mount adds around the picture itself, per look (metres).
export const MOUNTS = {
  exhibition_hall: { side: 0.07, top: 0.07, bottom: 0.07, depth: 0.06 },
  studio_modern: { side: 0.025, top: 0.025, bottom: 0.025, depth: 0.04 },
  // A hanging scroll: silk border, a deeper heaven above than earth below, rods at both ends.
  studio_ancient: { side: 0.14, top: 0.32, bottom: 0.2, depth: 0.05 },
  opening_ceremony: { side: 0.08, top: 0.08, bottom: 0.08, depth: 0.06 },
};

export const EYE_HEIGHT = 1.6;
const CORNER = 0.7; // kept free at both ends of a segment
const GAP = 0.5; // least space between two neighbouring mounts
const MIN_SIZE = 0.1;
const MAX_WIDTH = 8;
const UNKNOWN_BOX = 1.4; // box an exhibit of unknown size is fitted into once its image is known

export function roomSpec(kind) {
  return ROOMS[kind] || ROOMS.exhibition_hall;
}

const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/**
 * The box an exhibit's picture may fill, before its image is known. When width and height are
 * both given the picture is drawn at exactly that size; when one or both are missing the image's
 * own aspect decides inside this box (fitPicture).
 */
export function pictureBox(exhibit, spec) {
  const maxH = spec.height - 1.0;
  const w = num(exhibit.width);
  const h = num(exhibit.height);
  if (w > 0 && h > 0) return { width: clamp(w, MIN_SIZE, MAX_WIDTH), height: clamp(h, MIN_SIZE, maxH), exact: true };
  if (w > 0) return { width: clamp(w, MIN_SIZE, MAX_WIDTH), height: maxH, exact: false, given: 'width' };
  if (h > 0) return { width: clamp(h * 2, MIN_SIZE, MAX_WIDTH), height: clamp(h, MIN_SIZE, maxH), exact: false, given: 'height' };
  return { width: UNKNOWN_BOX, height: Math.min(UNKNOWN_BOX, maxH), exact: false, given: 'none' };
}

/** The picture's final size inside its box, once the image's aspect (width / height) is known. */
export function fitPicture(box, aspect) {
  if (box.exact || !(aspect > 0)) {
    if (box.exact) return { width: box.width, height: box.height };
    // No image (it failed): a frame of the box's proportions, but not an enormous empty one.
    const side = Math.min(box.width, box.height, UNKNOWN_BOX);
    return box.given === 'width' ? { width: box.width, height: Math.min(box.width, box.height) } : { width: side, height: side };
  }
  if (box.given === 'width' && box.width / aspect <= box.height) return { width: box.width, height: box.width / aspect };
  if (box.given === 'height' && box.height * aspect <= box.width) return { width: box.height * aspect, height: box.height };
  // Contain.
  const s = Math.min(box.width / aspect, box.height);
  return { width: s * aspect, height: s };
}

// The wall segments of a room of the given size, in walking order.
function segments(spec, width, depth, walls) {
  const W = width / 2;
  const D = depth / 2;
  const door = spec.door / 2;
  const all = {
    left: { name: 'left', a: [-W, D], b: [-W, -D], normal: [1, 0] },
    back: { name: 'back', a: [-W, -D], b: [W, -D], normal: [0, 1] },
    right: { name: 'right', a: [W, -D], b: [W, D], normal: [-1, 0] },
    frontRight: { name: 'frontRight', a: [W, D], b: [door + 0.2, D], normal: [0, -1], doorSide: true },
    frontLeft: { name: 'frontLeft', a: [-door - 0.2, D], b: [-W, D], normal: [0, -1], doorSide: true },
  };
  return walls.map((n) => {
    const s = all[n];
    const len = Math.hypot(s.b[0] - s.a[0], s.b[1] - s.a[1]);
    // A segment ends at a corner or at the door; the door side needs less room than a corner.
    const startPad = CORNER;
    const endPad = s.doorSide ? 0.3 : CORNER;
    return { ...s, length: len, start: startPad, usable: Math.max(0, len - startPad - endPad) };
  });
}

/**
 * Lays out a room.
 *   exhibits: as the route lists them ({id, number, width, height, offset_x, offset_y, ...})
 *   options.slots: how many numbered positions the look offers (default per look)
 * Returns { kind, width, depth, height, walls: [segments], slots: [...], placements: [...] }.
 * A placement: { exhibit, slot, number, box, offsetX, offsetY, centre: [x, y, z], normal: [x, z],
 * along: [x, z], wall, rect: { width, height } (the whole mount), bounds (world-space box) }.
 */
export function layoutRoom(kind, exhibits, options = {}) {
  const spec = roomSpec(kind);
  const mount = MOUNTS[kind] || MOUNTS.exhibition_hall;
  const baseSlots = Math.max(0, Math.floor(options.slots ?? spec.slots));

  // 1. Exhibits to slots: own number when it is free and inside the layout, else an extra slot.
  const sorted = [...(exhibits || [])].filter(Boolean).sort((p, q) => num(p.number) - num(q.number) || num(p.id) - num(q.id));
  const bySlot = new Map();
  const strays = [];
  for (const e of sorted) {
    const n = Math.floor(num(e.number));
    if (n >= 1 && n <= baseSlots && !bySlot.has(n)) bySlot.set(n, e);
    else strays.push(e);
  }
  const slotCount = baseSlots + strays.length;
  strays.forEach((e, i) => bySlot.set(baseSlots + 1 + i, e));

  // 2. Every slot's width: the look's default, or more when its exhibit needs it.
  const slots = [];
  for (let n = 1; n <= slotCount; n++) {
    const e = bySlot.get(n) || null;
    let width = spec.slotWidth;
    let box = null;
    let ox = 0;
    let oy = 0;
    if (e) {
      box = pictureBox(e, spec);
      ox = clamp(num(e.offset_x), -MAX_WIDTH, MAX_WIDTH);
      oy = num(e.offset_y);
      const mountWidth = box.width + 2 * mount.side;
      width = Math.max(width, mountWidth + 2 * Math.abs(ox) + GAP);
    }
    slots.push({ number: n, exhibit: e, width, box, ox, oy });
  }

  // 3. Slots to walls, in proportion to each wall's length; grow the room until they fit.
  let width = spec.width;
  let depth = spec.depth;
  let walls;
  let assignment;
  for (let attempt = 0; attempt < 200; attempt++) {
    walls = segments(spec, width, depth, spec.walls);
    assignment = assign(slots, walls);
    if (assignment) break;
    // The opening ceremony hangs works on its side walls only, so it grows in depth.
    width *= kind === 'opening_ceremony' ? 1.02 : 1.07;
    depth *= kind === 'opening_ceremony' ? 1.1 : 1.05;
  }
  if (!assignment) throw new Error('room layout did not converge');

  // 4. Positions along each wall: the spare length spread evenly around the slots.
  const placements = [];
  const slotPlaces = [];
  walls.forEach((wall, wi) => {
    const mine = slots.filter((_, i) => assignment[i] === wi);
    const used = mine.reduce((s, x) => s + x.width, 0);
    const spare = (wall.usable - used) / mine.length;
    const dir = [(wall.b[0] - wall.a[0]) / wall.length, (wall.b[1] - wall.a[1]) / wall.length];
    let at = wall.start;
    for (const slot of mine) {
      at += spare / 2;
      const mid = at + slot.width / 2;
      at += slot.width + spare / 2;
      const px = wall.a[0] + dir[0] * mid;
      const pz = wall.a[1] + dir[1] * mid;
      slotPlaces.push({ number: slot.number, wall: wall.name, position: [px, pz], normal: wall.normal, along: dir, width: slot.width, filled: !!slot.exhibit });
      if (!slot.exhibit) continue;
      const box = slot.box;
      const rectW = box.width + 2 * mount.side;
      const rectH = box.height + mount.top + mount.bottom;
      // Hang at eye height, shifted by the offset, but never into the floor or the ceiling.
      const lowest = 0.25 + mount.bottom + box.height / 2;
      const highest = spec.height - 0.25 - mount.top - box.height / 2;
      const cy = clamp(EYE_HEIGHT + slot.oy, lowest, Math.max(lowest, highest));
      const cx = px + dir[0] * slot.ox;
      const cz = pz + dir[1] * slot.ox;
      const half = rectW / 2;
      const ex = Math.abs(dir[0]) * half + Math.abs(wall.normal[0]) * mount.depth;
      const ez = Math.abs(dir[1]) * half + Math.abs(wall.normal[1]) * mount.depth;
      const yCentre = cy + (mount.top - mount.bottom) / 2;
      placements.push({
        exhibit: slot.exhibit,
        slot: slot.number,
        number: slot.exhibit.number,
        box,
        offsetX: slot.ox,
        offsetY: cy - EYE_HEIGHT,
        centre: [cx, cy, cz],
        normal: wall.normal,
        along: dir,
        wall: wall.name,
        rect: { width: rectW, height: rectH },
        bounds: {
          min: [cx - ex + Math.max(0, wall.normal[0]) * mount.depth, yCentre - rectH / 2, cz - ez + Math.max(0, wall.normal[1]) * mount.depth],
          max: [cx + ex + Math.min(0, wall.normal[0]) * mount.depth, yCentre + rectH / 2, cz + ez + Math.min(0, wall.normal[1]) * mount.depth],
        },
      });
    }
  });
  placements.sort((p, q) => p.slot - q.slot);
  slotPlaces.sort((p, q) => p.number - q.number);
  return { kind, spec, mount, width, depth, height: spec.height, walls, slots: slotPlaces, placements };
}

// Slot i goes to the wall on which the middle of its share of the walls' total length falls.
// Returns the wall index of every slot, or null when some wall would be overfull.
function assign(slots, walls) {
  const capacity = walls.reduce((s, w) => s + w.usable, 0);
  const need = slots.reduce((s, x) => s + x.width, 0);
  if (need > capacity) return null;
  const scale = need > 0 ? capacity / need : 1;
  const ends = [];
  walls.reduce((s, w) => (ends.push(s + w.usable), s + w.usable), 0);
  const result = [];
  const load = walls.map(() => 0);
  let cum = 0;
  for (const slot of slots) {
    const mid = (cum + slot.width / 2) * scale;
    cum += slot.width;
    let wi = ends.findIndex((end) => mid < end);
    if (wi < 0) wi = walls.length - 1;
    // Keep walking order: never go back to an earlier wall than the previous slot's.
    if (result.length && wi < result[result.length - 1]) wi = result[result.length - 1];
    result.push(wi);
    load[wi] += slot.width;
  }
  return load.every((l, i) => l <= walls[i].usable + 1e-9) ? result : null;
}

/** The spot a visitor stands to look at a placement: in front of it, inside the room. */
export function viewpoint(layout, placement) {
  const { rect } = placement;
  const distance = clamp(Math.max(rect.height * 1.15, rect.width * 0.95) + 0.9, 2.0, 7);
  const [cx, , cz] = placement.centre;
  const margin = 0.8;
  const x = clamp(cx + placement.normal[0] * distance, -layout.width / 2 + margin, layout.width / 2 - margin);
  const z = clamp(cz + placement.normal[1] * distance, -layout.depth / 2 + margin, layout.depth / 2 - margin);
  return { x, z };
}

/** Whether two world-space boxes overlap (touching is not overlapping). */
export function boundsOverlap(p, q) {
  for (let k = 0; k < 3; k++) {
    if (p.max[k] <= q.min[k] + 1e-6 || q.max[k] <= p.min[k] + 1e-6) return false;
  }
  return true;
}
