// The first script of a scene page. It imports nothing, so it runs as soon as it has arrived,
// while the page's own script still waits for its shared chunks: it sends the exhibition's
// requests and asks for the scene kit (three.js, most of the page's script) then, so that both
// travel during that wait. scene.page.js takes the requests from window.venueSceneEarly (each
// once) and imports the kit again, which joins the download already under way.
const ROOM_OF_KIND = { opening_ceremony: 1, exhibition_hall: 2, studio_modern: 3, studio_ancient: 3 };

const params = new URLSearchParams(location.search);
const id = Number.parseInt(params.get('id') ?? '', 10);
if (Number.isSafeInteger(id) && id > 0) {
  // The same requests, headers and credentials as shared/api.js sends.
  const ask = (query) => {
    const sent = fetch(`/exhibition/detail?${query}`, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    sent.catch(() => {}); // a failure is the page's to report, when it takes the answer
    return sent;
  };
  const kind = document.body.dataset.scene;
  const room = ROOM_OF_KIND[kind] ?? 2;
  const linkedWork = Number.parseInt(params.get('work') ?? '', 10);
  // The overview always; the room this page opens too when the address names neither a work
  // nor another room (so it is known before the overview comes).
  const opens = !(linkedWork > 0) && (room === 1 || !/room=\d/.test(location.hash));
  window.venueSceneEarly = {
    id,
    overview: ask(`id=${id}&number=0&ignore_visit=1`),
    room: opens ? room : null,
    detail: opens ? ask(`id=${id}&number=${room}`) : null,
  };
  // The room layouts are a chunk of their own (the console's statistics share them): asked for
  // beside the kit, not after it has arrived.
  import('../shared/scene/scene-kit.js').catch(() => {});
  import('../shared/scene/layout.js').catch(() => {});
}

