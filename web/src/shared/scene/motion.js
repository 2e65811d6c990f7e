// Motion: the visitor's pose in the room and every way it changes (walking, dragging the view,
// the wheel, a glide to a spot), always kept out of the walls and the furniture.
//
//   const motion = createMotion({ reducedMotion, invalidate });
//   motion.pose                      { x, z, yaw, pitch }: metres on the floor, radians
//   motion.enter(layout, obstacles, pose)  a new room, the visitor placed at once
//   motion.advance(t, dt, walking)   one frame (walking: SceneControls.walking()); true while moving
//   motion.moveTo(pose, done)        glides there, or cuts under reduced motion
//   motion.poseFacing(placement)     the spot in front of a placed exhibit, looking at it
//   motion.takeMoved()               whether the visitor moved by their own hand since last asked
import { viewpoint, EYE_HEIGHT } from './layout.js';

export const MAX_PITCH = 0.75; // radians up or down
const RADIUS = 0.35; // metres: the visitor, as a circle on the floor
const WALK = 2.6; // metres a second
const TURN = 1.9; // radians a second
const GLIDE_SPEED = 2.2; // metres a second
const GLIDE_TURN = 1.4; // radians a second
const GLIDE_TIME = [300, 3500]; // milliseconds, the shortest and the longest glide

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const ease = (t) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2);
const angleDiff = (a, b) => Math.atan2(Math.sin(b - a), Math.cos(b - a));

export function createMotion({ reducedMotion, invalidate }) {
  const pose = { x: 0, z: 0, yaw: 0, pitch: 0 };
  let layout = null;
  let obstacles = [];
  let glide = null; // { from, to, duration, start, done }
  let moved = false;

  // The room box less the visitor's radius, and out of every obstacle's rectangle.
  function collide(x, z) {
    if (!layout) return { x, z };
    const { width, depth } = layout;
    x = clamp(x, -width / 2 + RADIUS, width / 2 - RADIUS);
    z = clamp(z, -depth / 2 + RADIUS, depth / 2 - RADIUS);
    for (const o of obstacles) {
      const minX = o.minX - RADIUS;
      const maxX = o.maxX + RADIUS;
      const minZ = o.minZ - RADIUS;
      const maxZ = o.maxZ + RADIUS;
      if (x > minX && x < maxX && z > minZ && z < maxZ) {
        const push = [[x - minX, minX, null], [maxX - x, maxX, null], [z - minZ, null, minZ], [maxZ - z, null, maxZ]];
        push.sort((a, b) => a[0] - b[0]);
        if (push[0][1] !== null) x = push[0][1];
        else z = push[0][2];
      }
    }
    return { x, z };
  }

  // Steps to a spot on the floor, pushed out of whatever stands there.
  function stepTo(x, z) {
    const p = collide(x, z);
    pose.x = p.x;
    pose.z = p.z;
    moved = true;
  }

  function walk({ forward, side, turn, fast }, dt) {
    if (!forward && !side && !turn) return false;
    const speed = WALK * (fast ? 2 : 1);
    pose.yaw += turn * TURN * dt;
    const sin = Math.sin(pose.yaw);
    const cos = Math.cos(pose.yaw);
    stepTo(pose.x + (-sin * forward + cos * side) * speed * dt, pose.z + (-cos * forward - sin * side) * speed * dt);
    return true;
  }

  function stepGlide(t) {
    const g = glide;
    if (g.start === null) g.start = t;
    const k = clamp((t - g.start) / g.duration, 0, 1);
    const e = ease(k);
    // Gliding obeys the walls and furniture too: a walk across the room goes round a bench,
    // not through it.
    const p = collide(g.from.x + (g.to.x - g.from.x) * e, g.from.z + (g.to.z - g.from.z) * e);
    pose.x = p.x;
    pose.z = p.z;
    pose.yaw = g.from.yaw + angleDiff(g.from.yaw, g.to.yaw) * e;
    pose.pitch = g.from.pitch + (g.to.pitch - g.from.pitch) * e;
    if (k >= 1) {
      glide = null;
      g.done?.();
      return false;
    }
    return true;
  }

  // Glides to a pose, or cuts there when motion is reduced.
  function moveTo(to, done) {
    glide = null;
    if (reducedMotion) {
      Object.assign(pose, to);
      invalidate();
      done?.();
      return;
    }
    const from = { ...pose };
    const distance = Math.hypot(to.x - from.x, to.z - from.z);
    const turn = Math.abs(angleDiff(from.yaw, to.yaw));
    const duration = clamp(Math.max(distance / GLIDE_SPEED, turn / GLIDE_TURN) * 1000, ...GLIDE_TIME);
    glide = { from, to, duration, start: null, done };
    invalidate();
  }

  return {
    pose,
    collide,

    enter(newLayout, newObstacles, start) {
      layout = newLayout;
      obstacles = newObstacles;
      glide = null;
      Object.assign(pose, start);
    },

    leave() {
      layout = null;
      obstacles = [];
    },

    advance(t, dt, walking) {
      let busy = false;
      if (walking) busy = walk(walking, dt) || busy;
      if (glide) busy = stepGlide(t) || busy;
      return busy;
    },

    /** Ends a glide where it is. */
    halt() {
      glide = null;
    },

    moveTo,

    /** A glide to a spot on the floor, facing as now. */
    walkTo(x, z) {
      const to = collide(x, z);
      moved = true;
      moveTo({ x: to.x, z: to.z, yaw: pose.yaw, pitch: pose.pitch });
    },

    look(yaw, pitch) {
      glide = null;
      pose.yaw += yaw;
      pose.pitch = clamp(pose.pitch + pitch, -MAX_PITCH, MAX_PITCH);
      moved = true;
      invalidate();
    },

    nudge(d) {
      glide = null;
      stepTo(pose.x - Math.sin(pose.yaw) * d, pose.z - Math.cos(pose.yaw) * d);
      invalidate();
    },

    poseFacing(placement) {
      const spot = viewpoint(layout, placement);
      const at = collide(spot.x, spot.z);
      const [cx, cy, cz] = placement.centre;
      const yaw = Math.atan2(-(cx - at.x), -(cz - at.z));
      const pitch = clamp(Math.atan2(cy - EYE_HEIGHT, Math.hypot(cx - at.x, cz - at.z)), -MAX_PITCH, MAX_PITCH);
      return { x: at.x, z: at.z, yaw, pitch };
    },

    takeMoved() {
      const was = moved;
      moved = false;
      return was;
    },
  };
}
