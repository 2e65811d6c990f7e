// A room's first frame without its lit materials. Where WebGL runs in software, compiling and
// linking a shader program costs up to seconds, and the lit (Lambert, Phong) programs are the
// dearest: the first frame draws every lit surface with an unlit stand-in of about the colour
// the lights would give it, while the lit programs compile in the background (in parallel where
// the browser offers KHR_parallel_shader_compile); the room then turns lit in one frame.
import { Group, Mesh, MeshBasicMaterial } from 'three';

// How bright the room's lights make a matte surface facing them half-way: the ambient and
// hemisphere light fall on every side, the sun on about half (three.js divides by pi).
function brightness(look) {
  return Math.min(1, (look.ambient + look.hemi[2] * 0.8 + look.sun[1] * 0.4) / Math.PI);
}

// Renderers that have drawn a lit room: their programs are compiled, so later rooms are drawn
// lit from the first frame.
const warm = new WeakSet();

/**
 * Swaps unlit stand-ins onto the lit meshes under `roots` at once (the stand-ins go into
 * `bag.materials`, freed with the room). lightLater() then compiles
 * the lit programs without drawing and puts the real materials back when they are ready,
 * calling `ready` (unless `stale()` says the room is gone by then). Meshes whose material was
 * changed meanwhile keep that change.
 */
export function unlitFirst({ renderer, scene, camera, roots, geometry, look, bag }) {
  if (warm.has(renderer)) return { lightLater: () => {} };
  const k = brightness(look);
  const standIns = new Map(); // lit material -> unlit stand-in
  const swapped = []; // [mesh, lit, stand-in]
  for (const root of roots) {
    root.traverse((o) => {
      const m = o.isMesh && o.material;
      if (!m || !(m.isMeshLambertMaterial || m.isMeshPhongMaterial)) return;
      let s = standIns.get(m);
      if (!s) {
        s = new MeshBasicMaterial({
          map: m.map, color: m.color.clone().multiplyScalar(k).add(m.emissive),
          transparent: m.transparent, opacity: m.opacity, side: m.side, depthWrite: m.depthWrite,
        });
        standIns.set(m, s);
        bag.materials.push(s);
      }
      swapped.push([o, m, s]);
      o.material = s;
    });
  }

  function lightLater(stale, ready) {
    if (!swapped.length) return;
    // One small mesh per lit material, compiled against the room's own lights.
    const proxies = new Group();
    for (const m of standIns.keys()) proxies.add(new Mesh(geometry, m));
    const settle = () => {
      if (stale()) return;
      for (const [o, lit, s] of swapped) if (o.material === s) o.material = lit;
      warm.add(renderer);
      ready();
    };
    renderer.compileAsync(proxies, camera, scene).then(settle, settle);
  }
  return { lightLater };
}
