// The scene's canvas as the page shows it, wherever the room is drawn (on the page's thread or
// in a worker): focusable, named for screen readers, filling its container, touch left to the scene.
import { t } from '../i18n.js';

export function placeCanvas(canvas, container, label) {
  canvas.className = 'scene-canvas';
  canvas.tabIndex = 0;
  canvas.setAttribute('role', 'application');
  canvas.setAttribute('aria-roledescription', t('kit.role'));
  canvas.setAttribute('aria-label', label || t('kit.label'));
  canvas.style.display = 'block';
  canvas.style.width = '100%';
  canvas.style.height = '100%';
  canvas.style.touchAction = 'none';
  container.appendChild(canvas);
}
