// The few pictograms the visitor pages use, drawn as inline SVG (no icon font to download).
const SVG = 'http://www.w3.org/2000/svg';

const PATHS = {
  like: 'M12 21s-7.5-4.6-9.6-9.2C.9 8.4 3 4.5 6.6 4.5c2.1 0 3.6 1.2 4.4 2.6.8-1.4 2.3-2.6 4.4-2.6 3.6 0 5.7 3.9 4.2 7.3C19.5 16.4 12 21 12 21z',
  flower: 'M12 8.2a3.1 3.1 0 1 1 0 6.2 3.1 3.1 0 0 1 0-6.2zm0-6.2c1.9 0 3.2 1.9 2.6 4-.3.9-1.3 1.6-2.6 1.6S9.7 6.9 9.4 6c-.6-2.1.7-4 2.6-4zm0 12.9c1.3 0 2.3.7 2.6 1.6.6 2.1-.7 4-2.6 4s-3.2-1.9-2.6-4c.3-.9 1.3-1.6 2.6-1.6zM4.4 7.6c1.5-1.3 3.8-.9 4.8 1 .5.8.3 2-.6 2.9s-2.1 1.1-3 .6c-1.9-1-2.5-3.2-1.2-4.5zm14.2 8.1c-1.5 1.3-3.8.9-4.8-1-.5-.8-.3-2 .6-2.9s2.1-1.1 3-.6c1.9 1 2.5 3.2 1.2 4.5zM4.4 15.7c-1.3-1.3-.7-3.5 1.2-4.5.9-.5 2.1-.3 3 .6s1.1 2.1.6 2.9c-1 1.9-3.3 2.3-4.8 1zm14.2-8.1c1.3 1.3.7 3.5-1.2 4.5-.9.5-2.1.3-3-.6s-1.1-2.1-.6-2.9c1-1.9 3.3-2.3 4.8-1z',
  applause: 'M7.3 11.1 4.6 8.4a1.3 1.3 0 0 1 1.9-1.9l4 4-.7-.7-2.9-2.9a1.3 1.3 0 0 1 1.9-1.9l3.6 3.6-.5-.5-2.4-2.4a1.3 1.3 0 0 1 1.9-1.9l4.6 4.6.3-2.6a1.4 1.4 0 0 1 2.7.2l.4 4.7a6 6 0 0 1-1.7 4.8l-1 1a6.2 6.2 0 0 1-8.8 0L3.5 13a1.3 1.3 0 0 1 1.9-1.9zM15.8 2.5l.3-1.5M18.6 3.6l1-1.2M20.3 6l1.4-.5',
  calendar: 'M7 2v3M17 2v3M3.5 9h17M5 4.5h14A1.5 1.5 0 0 1 20.5 6v13a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 19V6A1.5 1.5 0 0 1 5 4.5z',
  arrow: 'M5 12h14M13 6l6 6-6 6',
  back: 'M19 12H5M11 6l-6 6 6 6',
  close: 'M6 6l12 12M18 6L6 18',
  play: 'M7 4.5v15l12-7.5z',
  pause: 'M7 4.5h3.5v15H7zM13.5 4.5H17v15h-3.5z',
  list: 'M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01',
  cube: 'M12 2.5 21 7.5v9L12 21.5 3 16.5v-9zM3 7.5l9 5 9-5M12 12.5v9',
  tour: 'M12 21s7-6.2 7-11.5A7 7 0 0 0 5 9.5C5 14.8 12 21 12 21zM12 12.2a2.6 2.6 0 1 0 0-5.2 2.6 2.6 0 0 0 0 5.2z',
  door: 'M5 21V4.5A1.5 1.5 0 0 1 6.5 3h11A1.5 1.5 0 0 1 19 4.5V21M3 21h18M14.5 12.5h.01',
  audio: 'M4 9.5h3.5L12 5.5v13l-4.5-4H4zM16 8.5a5 5 0 0 1 0 7M18.5 6a8.5 8.5 0 0 1 0 12',
  share: 'M12 15V3.5M7.5 8 12 3.5 16.5 8M5 12.5v6A1.5 1.5 0 0 0 6.5 20h11a1.5 1.5 0 0 0 1.5-1.5v-6',
  external: 'M14 4h6v6M20 4l-9 9M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10',
  plus: 'M12 5v14M5 12h14',
  minus: 'M5 12h14',
  fit: 'M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5',
  zoom: 'M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13zM15.2 15.2 20 20M10.5 7.5v6M7.5 10.5h6',
  up: 'M12 19V5M6 11l6-6 6 6',
  down: 'M12 5v14M6 13l6 6 6-6',
  left: 'M19 12H5M11 6l-6 6 6 6',
  right: 'M5 12h14M13 6l6 6-6 6',
};

const STROKED = new Set(['calendar', 'arrow', 'back', 'close', 'list', 'cube', 'tour', 'door', 'audio', 'share', 'external', 'plus', 'minus', 'fit', 'zoom', 'up', 'down', 'left', 'right']);

export function icon(name, { label } = {}) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `icon icon-${name}`);
  if (label) {
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
  } else {
    svg.setAttribute('aria-hidden', 'true');
  }
  svg.setAttribute('focusable', 'false');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', PATHS[name]);
  if (STROKED.has(name) || name === 'applause') {
    path.setAttribute('fill', name === 'applause' ? 'currentColor' : 'none');
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', name === 'applause' ? '0.6' : '1.8');
    path.setAttribute('stroke-linecap', 'round');
    path.setAttribute('stroke-linejoin', 'round');
  } else {
    path.setAttribute('fill', 'currentColor');
  }
  svg.appendChild(path);
  return svg;
}
