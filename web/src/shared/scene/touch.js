// The on-screen move pad: four buttons that walk forward and back and turn, held down as the
// arrow keys are. Touch devices have no keys; a mouse user may use it too. Each button is at
// least 48 CSS pixels, named for what it does, and a press held outside the button still ends.
import { icon } from '../icons.js';

const BUTTONS = [
  // [name, key code it holds, icon]
  ['forward', 'ArrowUp', 'up'],
  ['left', 'ArrowLeft', 'left'],
  ['right', 'ArrowRight', 'right'],
  ['back', 'ArrowDown', 'down'],
];

/** labels: { pad, forward, back, left, right }. Answers the pad's element. */
export function movePad(scene, labels) {
  const pad = document.createElement('div');
  pad.className = 'move-pad';
  pad.setAttribute('role', 'group');
  pad.setAttribute('aria-label', labels.pad);
  for (const [name, code, glyph] of BUTTONS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `pad-${name}`;
    b.setAttribute('aria-label', labels[name]);
    b.appendChild(icon(glyph));
    let held = null;
    const release = () => {
      if (held === null) return;
      held = null;
      b.classList.remove('held');
      scene.hold(code, false);
    };
    b.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      held = e.pointerId;
      b.setPointerCapture?.(e.pointerId);
      b.classList.add('held');
      scene.hold(code, true);
    });
    b.addEventListener('pointerup', release);
    b.addEventListener('pointercancel', release);
    b.addEventListener('lostpointercapture', release);
    // A keyboard or switch press (no pointer) walks one short step.
    b.addEventListener('click', (e) => {
      if (e.detail !== 0) return;
      scene.hold(code, true);
      setTimeout(() => scene.hold(code, false), 250);
    });
    b.addEventListener('contextmenu', (e) => e.preventDefault());
    pad.appendChild(b);
  }
  return pad;
}
