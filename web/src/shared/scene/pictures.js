// The pictures of the room shown: each exhibit's image (or its `source` canvas) fetched, every
// work in view at once (the nearest first), the rest a few at a time, and hung once it arrives; a picture that cannot be loaded
// hangs as a card with its title. Then the opening ceremony's cover above the gate.
//
//   const pictures = createPictures({ renderer, sharpener, maxTexture, geo, shown, aim, invalidate, onProgress })
//     shown() -> the room shown now (a picture arriving for another is thrown away)
//     aim()   puts the camera at the visitor's pose, for the order of the works in view
//   pictures.load(room) -> Promise   settles once every work in view when the room opened, and
//                          the cover, is hung (or shown as missing, or the room is gone)
//   pictures.counts: { loaded, failed, pending }   pictures.reset()
import { MeshBasicMaterial, Mesh } from 'three';
import { fitPicture } from './layout.js';
import { textCard, loadImageTexture, pictureTexture, safeImageUrl, isCanvas } from './textures.js';
import { onBucket, renditionUrl, coverUrl } from '../renditions.js';
import { t } from '../i18n.js';

const LOADS_AT_ONCE = 6;
const TEXELS_A_METRE = 900;
const SMALLEST = 512; // texels, the longer side

export function createPictures({ renderer, sharpener, maxTexture, geo, shown, aim, invalidate, onProgress }) {
  const counts = { loaded: 0, failed: 0, pending: 0 };

  // Texels a picture deserves: about 900 per metre of its longer side (more than a screen shows
  // of it from a step away), never more than the cap. A wall of large photographs would
  // otherwise cost the GPU gigabytes for detail nobody sees.
  function textureSize(placement) {
    const longer = Math.max(placement.box.width, placement.box.height);
    return Math.min(maxTexture, Math.max(SMALLEST, Math.ceil(longer * TEXELS_A_METRE)));
  }

  // What an exhibit's picture is asked for with, and whether it is on the bucket; step: the
  // rendition's longer side, from the size it is drawn at.
  function request(view, signal, step) {
    const exhibit = view.placement.exhibit;
    if (isCanvas(exhibit.source)) {
      return { bucket: false, job: Promise.resolve({ texture: pictureTexture(exhibit.source), aspect: exhibit.source.width / exhibit.source.height }) };
    }
    // Pictures on the bucket come at the size they are drawn at, and larger as the visitor comes near.
    if (onBucket(exhibit.url)) {
      return { bucket: true, job: loadImageTexture(renditionUrl(exhibit.url, { long: step }), { size: step, cap: maxTexture }, signal) };
    }
    return { bucket: false, job: loadImageTexture(exhibit.url, { size: textureSize(view.placement), cap: maxTexture }, signal) };
  }

  // Hangs what arrived for one exhibit: its picture, or (loaded null) the card that says it is missing.
  function hang(room, view, bucket, step, loaded) {
    const exhibit = view.placement.exhibit;
    const texture = loaded ? loaded.texture : failedCard(exhibit);
    room.bag.textures.push(texture);
    // Upload now, in this image's own task, rather than all arrivals in the next frame.
    if (loaded) renderer.initTexture(texture);
    const material = view.picture.material;
    material.map = texture;
    material.color.set('#ffffff');
    material.needsUpdate = true;
    const size = fitPicture(view.placement.box, loaded ? loaded.aspect : 0);
    view.resize(size.width, size.height);
    if (loaded) {
      sharpener.track(view, {
        id: exhibit.id, url: bucket ? exhibit.url : null, texture, centre: view.placement.centre, mesh: view.picture,
        size: Math.max(size.width, size.height), apply: (next) => { material.map = next; }, step,
      });
      counts.loaded++;
    } else counts.failed++;
    invalidate();
  }

  function loadWorks(room) {
    // The works in view come first, the nearest first, so that what the visitor sees is
    // complete (and sharp) before the works behind them are asked for. Every work in view is
    // asked for at once: the browser queues what its connections cannot carry yet and sends it
    // as one frees, without waiting for this thread to have hung the pictures before.
    aim();
    const works = sharpener.order(room.views.map((view) => ({
      view, centre: view.placement.centre, size: Math.max(view.placement.box.width, view.placement.box.height), mesh: view.picture,
    })));
    const total = works.length;
    let done = 0;
    let next = 0;
    let waiting = works.filter((w) => w.inView).length;
    let seen;
    const hung = new Promise((resolve) => { seen = resolve; });
    if (!waiting) seen();
    counts.pending = total;
    onProgress?.(0, total);
    const launch = () => {
      while (next < total && (next - done < LOADS_AT_ONCE || works[next].inView)) {
        const { item: { view }, step, inView } = works[next++];
        const { bucket, job } = request(view, room.abort.signal, step);
        const arrived = (loaded) => {
          if (inView && --waiting === 0) seen();
          if (shown() !== room) return loaded?.texture.dispose();
          hang(room, view, bucket, step, loaded);
          done++;
          counts.pending = total - done;
          onProgress?.(done, total);
          launch();
        };
        job.then(arrived, () => arrived(null));
      }
    };
    launch();
    return hung;
  }

  // The opening ceremony's cover, in a gilt rim above the gate; nothing hangs there when the
  // exhibition has no cover or it cannot be loaded.
  function loadCover(room, cover) {
    let job;
    if (cover.source) job = Promise.resolve({ texture: pictureTexture(cover.source), aspect: cover.source.width / cover.source.height });
    // The page's own <img> of the cover asks for this same address in the same CORS mode.
    else if (safeImageUrl(cover.url)) job = loadImageTexture(coverUrl(cover.url), { size: maxTexture, cap: maxTexture }, room.abort.signal);
    else return undefined;
    return job.then(({ texture, aspect }) => {
      if (shown() !== room) return texture.dispose();
      room.bag.textures.push(texture);
      const mat = new MeshBasicMaterial({ map: texture });
      room.bag.materials.push(mat);
      const s = fitPicture(cover.box, aspect);
      sharpener.track(cover, { id: 'cover', url: null, texture, centre: cover.centre, size: Math.max(s.width, s.height) });
      const picture = new Mesh(geo.plane, mat);
      picture.scale.set(s.width, s.height, 1);
      picture.position.set(cover.centre[0], cover.centre[1], cover.centre[2] + 0.03);
      const rim = new Mesh(geo.box, cover.rim);
      rim.scale.set(s.width + 0.24, s.height + 0.24, 0.05);
      rim.position.set(cover.centre[0], cover.centre[1], cover.centre[2]);
      room.built.group.add(rim, picture);
      invalidate();
    }, () => {});
  }

  return {
    counts,
    reset() {
      counts.loaded = 0;
      counts.failed = 0;
    },
    load(room) {
      const works = loadWorks(room);
      return Promise.all([works, room.built.cover && loadCover(room, room.built.cover)]);
    },
  };
}

function failedCard(exhibit) {
  return pictureTexture(textCard({
    width: 512, height: 512, background: '#ece8e1', color: '#4a4440', padding: 40,
    lines: [
      { text: exhibit.title || t('common.work'), size: 52, bold: true, maxLines: 4 },
      { text: t('kit.noPicture'), size: 32, color: '#8a827a' },
    ],
  }));
}
