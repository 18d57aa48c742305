// Observer added beside the built main page for the export and import test: answers the first
// start's language question with English, opens the timeline page, then reports through the
// forensic log, as "[dp-probe] …" lines, where the view chips and the panel's buttons are (window
// pixels), the panel's outcome texts, every row card as it appears or changes, and the zoomed
// picture. It clicks nothing after opening the page (it only scrolls the panel into the window): the
// test does, with real X input.
(function () {
  const b = window.__SORVANE__;
  if (!b) return;
  const say = (text) => b.invoke('append_forensic', {line: '[dp-probe] ' + text}).catch(() => {});
  const centre = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return null;
    return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
  };
  const textOf = (sel) => {
    const el = document.querySelector(sel);
    return el ? el.textContent : null;
  };
  const last = new Map();
  const report = (kind, value) => {
    const sig = JSON.stringify(value);
    if (last.get(kind) === sig) return;
    last.set(kind, sig);
    say(kind + ' ' + sig);
  };
  const rowsSeen = new Map();
  const scrolled = new WeakMap();
  function scan() {
    const chips = [...document.querySelectorAll('.tl-views .chip')];
    if (chips.length >= 2) report('views', {rows: centre(chips[0]), data: centre(chips[1])});
    const panel = document.querySelector('.pd-panel');
    if (panel) {
      // Scrolled once so that its buttons are inside the window (the view is taller than the
      // window), again when the export button appears; after that the test scrolls as a user does.
      const shape = (panel.querySelector('.pd-export-btn') ? 'export+' : '') + 'import';
      if (scrolled.get(panel) !== shape) {
        scrolled.set(panel, shape);
        const r = panel.getBoundingClientRect();
        if (r.top < 0 || r.bottom > window.innerHeight) panel.scrollIntoView({block: r.height > window.innerHeight ? 'start' : 'center'});
      }
      report('panel', {
        exportAt: centre(panel.querySelector('.pd-export-btn')),
        importAt: centre(panel.querySelector('.pd-import-btn')),
        exportLabel: textOf('.pd-export-btn'),
        inventory: textOf('.pd-inventory'),
        estimate: textOf('.pd-estimate'),
        done: textOf('.pd-done'),
        error: textOf('.pd-error'),
        outcome: textOf('.pd-outcome'),
        counts: [...panel.querySelectorAll('.pd-counts li')].map((li) => li.textContent),
        refused: [...panel.querySelectorAll('.pd-refused li')].map((li) => li.textContent),
        refusedNames: textOf('.pd-refused-names'),
      });
    }
    for (const card of document.querySelectorAll('.tl-card')) {
      const thumb = card.querySelector('.tl-thumb');
      const row = {
        key: card.dataset.key,
        text: (card.querySelector('.tl-text') || {}).textContent || '',
        thumb: thumb && thumb.complete && thumb.naturalWidth > 0 ? thumb.naturalWidth + 'x' + thumb.naturalHeight : '',
        thumbAt: centre(thumb),
      };
      const sig = JSON.stringify(row);
      if (rowsSeen.get(row.key) === sig) continue;
      rowsSeen.set(row.key, sig);
      say('row ' + sig);
    }
    const zoom = document.querySelector('.tl-zoom-img');
    report('zoom', zoom ? {full: zoom.dataset.full === 'true', src: zoom.getAttribute('src')} : null);
  }
  let pending = false;
  const schedule = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      scan();
    });
  };
  new MutationObserver(schedule).observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  document.addEventListener('load', schedule, true);
  window.addEventListener('resize', schedule);
  document.addEventListener('scroll', schedule, true);
  const open = setInterval(() => {
    const nav = document.querySelector('[data-page="timeline"]');
    if (!nav) return;
    clearInterval(open);
    const english = document.querySelector('.first-run-choice[lang="en"]');
    if (english) english.click();
    nav.click();
    say('timeline opened');
  }, 50);
})();
