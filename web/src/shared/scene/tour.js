// Ways from one exhibit to the next: to one exhibit, to the next or previous in position order,
// and the guided tour, which stays stay_time seconds (at least 1) at each exhibit in turn.
//
//   const tour = createTour({ views, focus, motion, onChange })
//     views() -> the room's exhibit views, or null when no room is shown
//   tour.goTo(view, done)   focus it and walk (or cut) to face it
//   tour.step(delta)        the next (1) or previous (-1) exhibit after the focused one
//   tour.start() / tour.stop() / tour.running()
export function createTour({ views, focus, motion, onChange }) {
  let tour = null; // { index, timer }

  function goTo(view, done) {
    focus.set(view);
    motion.moveTo(motion.poseFacing(view.placement), done);
  }

  function visit() {
    if (!tour) return;
    const all = views();
    const view = all[tour.index];
    const current = tour;
    goTo(view, () => {
      if (tour !== current) return;
      const stay = Math.max(1, Number(view.placement.exhibit.stay_time) || 0);
      // Waiting is a timer, not frames: the loop sleeps while the visitor looks.
      tour.timer = setTimeout(() => {
        if (tour !== current) return;
        tour.index++;
        if (tour.index >= all.length) stop();
        else visit();
      }, stay * 1000);
    });
  }

  function stop() {
    if (!tour) return;
    clearTimeout(tour.timer);
    tour = null;
    motion.halt();
    onChange?.(false);
  }

  return {
    goTo,
    stop,
    running: () => !!tour,

    start() {
      if (!views()?.length) return;
      stop();
      tour = { index: 0, timer: 0 };
      onChange?.(true);
      visit();
    },

    step(delta) {
      const all = views();
      if (!all?.length) return;
      const focused = focus.current();
      const i = focused ? all.indexOf(focused) : delta > 0 ? -1 : 0;
      const n = all.length;
      goTo(all[(((i + delta) % n) + n) % n]);
    },
  };
}
