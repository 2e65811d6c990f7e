// Input to intent: the keyboard, the pointer (mouse, pen or touch), the wheel and the on-screen
// move pad become what the visitor means (walk, look, step to the next work, open one, go
// there), which the scene carries out. Nothing here moves the camera or knows the room.
//
//   const controls = new SceneControls(intents);  controls.connect(canvas) ... controls.dispose()
//   intents: {
//     interrupt()              any input: the guided tour stops
//     walk()                   a walking key is now held: halt a glide, wake the loop
//     look(yaw, pitch)         drag the view by so many radians
//     nudge(metres)            the wheel: a short step forward (or back, when negative)
//     step(delta)              the next (1) or previous (-1) exhibit
//     open()                   Enter or Space: open the focused exhibit
//     pick(clientX, clientY)   a click or tap that did not drag
//     focusChanged()           the element gained or lost focus
//   }
const WALK_KEYS = ['KeyW', 'KeyA', 'KeyS', 'KeyD', 'KeyQ', 'KeyE', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ShiftLeft', 'ShiftRight'];
const DRAG_START = 6; // CSS pixels a press travels before it drags rather than clicks
const LOOK_TOUCH = 0.006; // radians a CSS pixel of finger travel
const LOOK_MOUSE = 0.004; // radians a CSS pixel of mouse travel
const WHEEL = 0.004; // metres a wheel delta unit, at most one metre a turn

/**
 * Whether a key press is the scene's (its default action is then prevented): a page that
 * forwards keys to a scene drawn elsewhere (a worker) decides this where the event happens.
 */
export function keyTaken(e) {
  if (e.altKey || e.ctrlKey || e.metaKey || e.key === 'Tab') return false;
  return WALK_KEYS.includes(e.code) || [']', '.', '[', ',', 'Enter', ' '].includes(e.key);
}

export class SceneControls {
  constructor(intents) {
    this.intents = intents;
    this.element = null;
    this.keys = new Set(); // KeyboardEvent codes held, from the keys or the move pad
    this.pointer = null; // { id, x, y, sx, sy, dragged, type }
    this.onKeyDown = this.onKeyDown.bind(this);
    this.onKeyUp = (e) => this.keys.delete(e.code);
    this.onBlur = () => {
      this.release();
      this.intents.focusChanged();
    };
    this.onFocus = () => this.intents.focusChanged();
    this.onPointerDown = this.onPointerDown.bind(this);
    this.onPointerMove = this.onPointerMove.bind(this);
    this.onPointerUp = this.onPointerUp.bind(this);
    this.onWheel = this.onWheel.bind(this);
    this.listeners = [
      ['keydown', this.onKeyDown],
      ['keyup', this.onKeyUp],
      ['blur', this.onBlur],
      ['focus', this.onFocus],
      ['pointerdown', this.onPointerDown],
      ['pointermove', this.onPointerMove],
      ['pointerup', this.onPointerUp],
      ['pointercancel', this.onPointerUp],
      ['wheel', this.onWheel, { passive: false }],
    ];
  }

  connect(element) {
    this.disconnect();
    this.element = element;
    for (const [type, listener, options] of this.listeners) element.addEventListener(type, listener, options);
  }

  disconnect() {
    if (!this.element) return;
    for (const [type, listener] of this.listeners) this.element.removeEventListener(type, listener);
    this.element = null;
  }

  dispose() {
    this.disconnect();
    this.release();
  }

  /** Holds or releases a walking key: the move pad walks exactly as the keys do. */
  hold(code, down) {
    if (down) {
      this.intents.interrupt();
      this.keys.add(code);
      this.intents.walk();
    } else this.keys.delete(code);
  }

  /** Lets go of every key (the page was hidden, the element lost focus). */
  release() {
    this.keys.clear();
  }

  /** What the held keys ask for: { forward, side, turn } in -1..1 and fast, or null. */
  walking() {
    const keys = this.keys;
    if (!keys.size) return null;
    const on = (...codes) => codes.some((c) => keys.has(c));
    return {
      forward: (on('KeyW', 'ArrowUp') ? 1 : 0) - (on('KeyS', 'ArrowDown') ? 1 : 0),
      side: (on('KeyD') ? 1 : 0) - (on('KeyA') ? 1 : 0),
      turn: (on('ArrowLeft', 'KeyQ') ? 1 : 0) - (on('ArrowRight', 'KeyE') ? 1 : 0),
      fast: on('ShiftLeft', 'ShiftRight'),
    };
  }

  onKeyDown(e) {
    if (e.altKey || e.ctrlKey || e.metaKey || e.key === 'Tab') return;
    this.intents.interrupt();
    if (WALK_KEYS.includes(e.code)) {
      e.preventDefault();
      this.hold(e.code, true);
    } else if (e.key === ']' || e.key === '.') {
      e.preventDefault();
      this.intents.step(1);
    } else if (e.key === '[' || e.key === ',') {
      e.preventDefault();
      this.intents.step(-1);
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      this.intents.open();
    }
  }

  onPointerDown(e) {
    this.intents.interrupt();
    if (this.pointer) return;
    this.pointer = { id: e.pointerId, x: e.clientX, y: e.clientY, sx: e.clientX, sy: e.clientY, dragged: false, type: e.pointerType };
    this.element.setPointerCapture?.(e.pointerId);
  }

  onPointerMove(e) {
    const p = this.pointer;
    if (!p || e.pointerId !== p.id) return;
    const dx = e.clientX - p.x;
    const dy = e.clientY - p.y;
    p.x = e.clientX;
    p.y = e.clientY;
    if (!p.dragged && Math.hypot(e.clientX - p.sx, e.clientY - p.sy) < DRAG_START) return;
    p.dragged = true;
    // Dragging pulls the view along: the room follows the finger or the mouse.
    const k = p.type === 'touch' ? LOOK_TOUCH : LOOK_MOUSE;
    this.intents.look(dx * k, dy * k);
  }

  onPointerUp(e) {
    const p = this.pointer;
    if (!p || e.pointerId !== p.id) return;
    this.pointer = null;
    if (!p.dragged && e.type === 'pointerup') this.intents.pick(e.clientX, e.clientY);
  }

  onWheel(e) {
    // Only a focused element takes the wheel, so a page that embeds a small preview still scrolls.
    if (document.activeElement !== this.element) return;
    e.preventDefault();
    this.intents.interrupt();
    this.intents.nudge(Math.min(1, Math.max(-1, -e.deltaY * WHEEL)));
  }
}
