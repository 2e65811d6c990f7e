// The room shown: one look's architecture around a layout, every exhibit hung in its mount with
// a label, and what the pointer can pick; freed as a whole when another room is shown.
//
//   openRoom(scene, geo, { kind, exhibits, exhibition, slots, showEmptySlots }) -> room
//     room: { kind, layout, built, views, pickables, bag, abort }  (built: looks.js's buildRoom;
//     bag: the materials and textures to free; abort: cancels the room's downloads)
//   closeRoom(scene, room)
//   startPose(room) -> the visitor's pose at the entrance, facing the back wall
import { MeshBasicMaterial, Mesh } from 'three';
import { layoutRoom, EYE_HEIGHT, MOUNTS, fitPicture } from './layout.js';
import { buildRoom, exhibitView, sharedExhibitMaterials, lookOf } from './looks.js';
import { textCard, toTexture } from './textures.js';

export function openRoom(scene, geo, { kind, exhibits, exhibition, slots, showEmptySlots }) {
  const layout = layoutRoom(kind, exhibits, { slots });
  const bag = { materials: [], textures: [] };
  const kit = { geo, bag, mount: MOUNTS[kind] || MOUNTS.exhibition_hall };
  const built = buildRoom(layout, exhibition, kit);
  kit.shared = sharedExhibitMaterials(kind, bag);
  scene.background = built.background;
  scene.add(built.group);
  const views = layout.placements.map((p) => {
    const label = labelFor(p.exhibit, kind);
    bag.textures.push(label);
    const v = exhibitView(p, kind, kit, label);
    const first = fitPicture(p.box, p.box.exact ? 1 : 0);
    v.resize(first.width, first.height);
    scene.add(v.group);
    return v;
  });
  if (showEmptySlots) markEmptySlots(layout, built.group, kit);
  const pickables = [built.floor, ...built.group.children.filter((o) => o.userData.floor && o !== built.floor)];
  if (built.portal) pickables.push(...built.group.children.filter((o) => o.userData.portal));
  for (const v of views) {
    v.group.traverse((o) => {
      if (o.userData.exhibit) pickables.push(o);
    });
  }
  return { kind, layout, built, views, pickables, bag, abort: new AbortController() };
}

export function closeRoom(scene, room) {
  room.abort.abort();
  scene.remove(room.built.group);
  for (const v of room.views) scene.remove(v.group);
  for (const m of room.bag.materials) m.dispose();
  for (const t of room.bag.textures) t.dispose();
}

export function startPose({ kind, layout }) {
  const ceremony = kind === 'opening_ceremony';
  return { x: 0, z: layout.depth / 2 - (ceremony ? 2.5 : 1.6), yaw: 0, pitch: ceremony ? 0.12 : 0 };
}

function labelFor(exhibit, kind) {
  const { background, color, serif } = lookOf(kind).label;
  return toTexture(textCard({
    width: 384, height: 130, background, color, padding: 16,
    lines: [
      { text: `${exhibit.number ?? ''}`, size: 30, bold: true, maxLines: 1 },
      { text: exhibit.title || '', size: 30, serif, maxLines: 2 },
    ],
  }));
}

// The venue editor's view: the numbered positions nobody hangs at, marked on the walls.
function markEmptySlots(layout, group, kit) {
  const mat = new MeshBasicMaterial({ color: '#9a948c', transparent: true, opacity: 0.6 });
  kit.bag.materials.push(mat);
  for (const s of layout.slots) {
    if (s.filled) continue;
    const t = toTexture(textCard({ width: 128, height: 128, background: 'rgba(0,0,0,0)', color: '#ffffff', lines: [{ text: String(s.number), size: 64, bold: true }] }));
    kit.bag.textures.push(t);
    const m = new MeshBasicMaterial({ map: t, color: '#6d6760', transparent: true });
    kit.bag.materials.push(m);
    const o = new Mesh(kit.geo.plane, m);
    o.scale.set(0.4, 0.4, 1);
    o.position.set(s.position[0] + s.normal[0] * 0.01, EYE_HEIGHT, s.position[1] + s.normal[1] * 0.01);
    o.rotation.y = Math.atan2(s.normal[0], s.normal[1]);
    group.add(o);
  }
}
