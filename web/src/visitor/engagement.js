// What a visitor does with each work, counted in the page and sent as anonymous totals: which
// works were seen (and for how long), whose panel was opened, whose audio guide was started and
// heard to the end, and which media items were opened. Nothing identifies the visitor: a report
// is a list of (exhibit, what happened, seconds) and nothing else, and visitors who ask not to
// be tracked (Do Not Track, Global Privacy Control) are not measured at all.
//
//   const meter = startEngagement();          // null when the visitor opted out
//   meter.watchScene(scene);                  // the 3-D room: checked four times a second
//   meter.watchCatalogue(container);          // the catalogue: IntersectionObserver
//   noteEngagement(id, 'open' | 'audio_start' | 'audio_end' | 'media');   // hooks in the panel
import { reportEngagement } from '../shared/api.js';

const TICK = 250; // ms between two checks of what is in view (not every frame)
const SEEN_AFTER = 2000; // ms a work must stay in view without interruption to count as seen
const SEND_EVERY = 15000; // ms: at most one report in this time, and on leaving the page
const NEAR = 5; // metres: farther works are not looked at
const CONE = 30; // degrees off the line of sight, at most (less when the view is narrower)
const FACING = 0.5; // cosine: the work's face turned at most 60 degrees from the visitor
const HALF_FOV = 29; // degrees, half the scene kit's vertical field of view
const MAX_ENTRIES = 64; // what the route takes in one report
const MAX_DWELL = 900; // seconds per entry

/** Whether the visitor asked not to be tracked. */
export function optedOut(nav = navigator) {
  return nav.doNotTrack === '1' || nav.globalPrivacyControl === true;
}

class EngagementMeter {
  constructor(send) {
    this.send = send;
    this.events = []; // [id, kind] not yet sent
    this.dwell = new Map(); // id -> ms of confirmed looking not yet sent
    this.looks = new Map(); // id -> { since, last, seen } for works in view now
    this.lastSent = 0;
    this.sources = [];
    this.timer = setInterval(() => this.tick(), TICK);
    this.onHide = () => { if (document.visibilityState === 'hidden') this.flush(true); };
    this.onLeave = () => this.flush(true);
    document.addEventListener('visibilitychange', this.onHide);
    window.addEventListener('pagehide', this.onLeave);
  }

  note(id, kind) {
    if (id == null) return;
    this.events.push([Number(id), kind]);
  }

  /** A 3-D scene with placements() and camera() (the scene kit's). */
  watchScene(scene) {
    this.sources = this.sources.filter((s) => s.kind !== 'scene');
    this.sources.push({ kind: 'scene', inView: () => sceneInView(scene) });
  }

  /** The catalogue's items ([data-exhibit-id]) that are at least half in view. */
  watchCatalogue(container) {
    const visible = new Set();
    const observer = new IntersectionObserver((entries) => {
      for (const e of entries) {
        const id = Number(e.target.dataset.exhibitId);
        if (e.intersectionRatio >= 0.5 && !e.target.closest('[hidden]')) visible.add(id);
        else visible.delete(id);
      }
    }, { threshold: [0, 0.5, 1] });
    const observe = () => {
      observer.disconnect();
      visible.clear();
      for (const item of container.querySelectorAll('[data-exhibit-id]')) observer.observe(item);
    };
    observe();
    new MutationObserver(observe).observe(container, { childList: true });
    this.sources = this.sources.filter((s) => s.kind !== 'catalogue');
    this.sources.push({ kind: 'catalogue', inView: () => (container.hidden ? [] : [...visible]) });
  }

  tick() {
    const now = performance.now();
    const inView = new Set(document.visibilityState === 'hidden' ? [] : this.sources.flatMap((s) => s.inView()));
    for (const id of [...this.looks.keys()]) {
      if (!inView.has(id)) this.looks.delete(id); // an interruption ends the look
    }
    for (const id of inView) {
      const look = this.looks.get(id);
      if (!look) {
        this.looks.set(id, { since: now, last: now, seen: false });
        continue;
      }
      if (!look.seen && now - look.since >= SEEN_AFTER) {
        look.seen = true;
        this.note(id, 'view');
        this.addDwell(id, now - look.since);
      } else if (look.seen) {
        this.addDwell(id, now - look.last);
      }
      look.last = now;
    }
    if (now - this.lastSent >= SEND_EVERY) this.flush(false);
  }

  addDwell(id, ms) {
    this.dwell.set(id, (this.dwell.get(id) || 0) + ms);
  }

  /** Sends what was counted; on leaving, also the dwell of the works still in view. */
  flush(leaving) {
    this.lastSent = performance.now();
    const entries = this.events.map(([id, kind]) => ({ id, kind }));
    this.events = [];
    for (const [id, ms] of this.dwell) {
      let seconds = Math.floor(ms / 1000);
      const rest = ms - seconds * 1000;
      if (leaving && rest >= 500) seconds += 1;
      while (seconds > 0) {
        const part = Math.min(seconds, MAX_DWELL);
        entries.push({ id, kind: 'dwell', seconds: part });
        seconds -= part;
      }
      if (leaving || rest === 0) this.dwell.delete(id);
      else this.dwell.set(id, rest);
    }
    if (leaving) this.looks.clear();
    for (let i = 0; i < entries.length; i += MAX_ENTRIES) this.send(entries.slice(i, i + MAX_ENTRIES));
  }

  dispose() {
    this.flush(true);
    clearInterval(this.timer);
    document.removeEventListener('visibilitychange', this.onHide);
    window.removeEventListener('pagehide', this.onLeave);
  }
}

// The works a visitor standing at the camera would be looking at: near, close to the line of
// sight, and turned towards the visitor. Walls are not considered: every work hangs on one.
function sceneInView(scene) {
  const canvas = scene.canvas;
  if (!canvas || !canvas.isConnected || canvas.closest('[hidden]')) return [];
  const cam = scene.camera();
  const aspect = canvas.clientHeight ? canvas.clientWidth / canvas.clientHeight : 1;
  const halfWidth = (Math.atan(Math.tan((HALF_FOV * Math.PI) / 180) * aspect) * 180) / Math.PI;
  const cone = Math.min(CONE, halfWidth);
  const forward = [-Math.sin(cam.yaw), -Math.cos(cam.yaw)];
  const ids = [];
  for (const p of scene.placements()) {
    const dx = p.centre[0] - cam.x;
    const dz = p.centre[2] - cam.z;
    const distance = Math.hypot(dx, dz);
    if (distance > NEAR || distance < 0.01) continue;
    const cosOff = (dx * forward[0] + dz * forward[1]) / distance;
    if (cosOff < Math.cos((cone * Math.PI) / 180)) continue;
    const facing = -(dx * p.normal[0] + dz * p.normal[1]) / distance;
    if (facing < FACING) continue;
    ids.push(Number(p.id));
  }
  return ids;
}

let meter = null;

/** Starts measuring this page, unless the visitor opted out; returns the meter or null. */
export function startEngagement({ send = reportEngagement } = {}) {
  if (meter) return meter;
  if (optedOut()) return null;
  meter = new EngagementMeter(send);
  return meter;
}

/** Notes one event on a work; nothing happens when the page is not measured. */
export function noteEngagement(id, kind) {
  meter?.note(id, kind);
}
