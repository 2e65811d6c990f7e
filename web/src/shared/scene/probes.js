// Read-only measures for tests and benchmarks (visitors are unaffected): what each picture's
// texture holds against what it is drawn at, from the last frame's camera, and the textures
// the drawn objects use.
//
//   const probes = createProbes({ renderer, scene, camera, views })
//     views() -> the room's exhibit views, or null when no room is shown
//   probes.pictures() -> [{ id, texture: [w, h] | null, drawn: [w, h], inView }]
//   probes.textures() -> [[w, h]]
//   probes.programs() -> the shader programs compiled so far, each as its first two cache keys
import { Vector2, Vector3 } from 'three';
import { screenRect } from './textures.js';

export function createProbes({ renderer, scene, camera, views }) {
  const corner = new Vector3();
  return {
    pictures() {
      const all = views();
      if (!all) return [];
      const buffer = renderer.getDrawingBufferSize(new Vector2());
      return all.map((v) => {
        const image = v.picture.material.map?.image;
        const { minX, minY, maxX, maxY, behind } = screenRect(v.picture, camera, corner);
        const inView = !behind && maxX > -1 && minX < 1 && maxY > -1 && minY < 1;
        return {
          id: v.placement.exhibit.id,
          texture: image && image.width ? [image.width, image.height] : null,
          drawn: behind ? [0, 0] : [Math.round((maxX - minX) / 2 * buffer.x), Math.round((maxY - minY) / 2 * buffer.y)],
          inView,
        };
      });
    },

    textures() {
      const seen = new Set();
      scene.traverse((o) => {
        if (o.visible && o.material?.map?.image?.width) seen.add(o.material.map);
      });
      return [...seen].map((t) => [t.image.width, t.image.height]);
    },

    programs: () => renderer.info.programs?.map((p) => p.cacheKey.split(',').slice(0, 2).join(' ')) ?? [],
  };
}
