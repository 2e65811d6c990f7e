// Focus: the exhibit the visitor faces, told to the page and ringed by a halo while the canvas
// has the keyboard's focus.
//
//   const focus = createFocus({ canvas, pose, views, onFocus, invalidate })
//     views() -> the room's exhibit views, or null when no room is shown
//   focus.current()      the focused view or null      focus.set(view)   focus one (null: none)
//   focus.facing()       the view nearest the middle of the visitor's sight, if near and facing
//   focus.showHalo()     the halo follows the canvas's focus      focus.reset()   a new room
import { clamp } from './motion.js';

const NEAR = 8; // metres: farther works are not focused by facing them
const CONE = 0.45; // radians off the line of sight
const FACING = 0.25; // how squarely a work must face the visitor (cosine)

export function createFocus({ canvas, pose, views, onFocus, invalidate }) {
  let focused = null;

  function showHalo() {
    const all = views();
    if (!all) return;
    const show = document.activeElement === canvas;
    for (const v of all) v.halo.visible = show && v === focused;
    invalidate();
  }

  return {
    current: () => focused,
    showHalo,

    set(view) {
      if (view === focused) {
        showHalo();
        return;
      }
      focused = view;
      showHalo();
      onFocus?.(view ? view.placement.exhibit : null);
    },

    reset() {
      focused = null;
      onFocus?.(null);
    },

    facing() {
      const all = views();
      if (!all) return null;
      const fx = -Math.sin(pose.yaw);
      const fz = -Math.cos(pose.yaw);
      let best = null;
      let bestAngle = CONE;
      for (const v of all) {
        const [cx, , cz] = v.placement.centre;
        const dx = cx - pose.x;
        const dz = cz - pose.z;
        const dist = Math.hypot(dx, dz);
        if (dist > NEAR || dist < 0.3) continue;
        if ((-dx * v.placement.normal[0] - dz * v.placement.normal[1]) / dist < FACING) continue;
        const angle = Math.acos(clamp((dx * fx + dz * fz) / dist, -1, 1));
        if (angle < bestAngle) {
          bestAngle = angle;
          best = v;
        }
      }
      return best;
    },
  };
}
