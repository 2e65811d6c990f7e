// A room's first frame without its lit materials. Where WebGL runs in software, compiling and
// linking a shader program costs up to seconds, and the lit (Lambert, Phong) programs are the
// dearest: the first frame draws every lit surface with an unlit stand-in of about the colour
// the lights would give it, while the lit programs compile in the background (in parallel where
// the browser offers KHR_parallel_shader_compile); the room then turns lit in one frame.
//
// Without that extension the GPU process links a program on the thread that runs every other
// command of the page, and the first use of a linked program waits for it: a link issued at the
// first frame would hold the pictures that arrive next (their uploads queue behind it, and the
// thread that hangs them waits in the frame that uses the lit programs). So the lit programs
// are asked for once the pictures in view are hung and drawn, or LIGHT_AFTER after the first
// frame, whichever comes first; until then the room keeps its unlit stand-ins.
import { Group, Mesh, MeshBasicMaterial } from 'three';

// ms after the first frame: pictures that take longer do not keep the room unlit.
export const LIGHT_AFTER = 3000;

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
 * `bag.materials`, freed with the room). lightLater(stale, ready, { hung, drawn }) then, once
 * `hung` settles and the frame after it is drawn (`drawn(f)`: f after the next drawing), or
 * LIGHT_AFTER ms have passed, compiles the lit programs without drawing and puts the real
 * materials back when they are ready, calling `ready` (unless `stale()` says the room is gone by
 * then). Meshes whose material was changed meanwhile keep that change.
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

  function lightLater(stale, ready, { hung = Promise.resolve(), drawn = (f) => f() } = {}) {
    if (!swapped.length) return;
    let timer = 0;
    const light = () => {
      if (!timer) return;
      clearTimeout(timer);
      timer = 0;
      if (stale()) return;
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
    };
    timer = setTimeout(light, LIGHT_AFTER);
    // In a task of its own after the frame that shows the pictures, so that frame leaves first.
    const after = () => drawn(() => setTimeout(light, 0));
    hung.then(after, after);
  }
  return { lightLater };
}
