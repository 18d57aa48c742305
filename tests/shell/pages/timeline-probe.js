// Watches the real main page's timeline from inside the real window: answers the first start's
// language question with English, opens the timeline page, then reports every row card as it
// appears or changes (its text, status, whether it shows a thumbnail, where its buttons are in
// window pixels, and how long after the core's event it was rendered), the zoomed picture and the
// clicks the page receives, as "[tl-probe] …" lines through the core's forensic log.
(function () {
  const b = window.__SORVANE__;
  if (!b) return;
  const say = (text) => b.invoke('append_forensic', {line: '[tl-probe] ' + text}).catch(() => {});
  const arrived = new Map();
  b.listen('sorvane://history-updated', (e) => {
    const item = e && e.payload && e.payload.item;
    if (item && typeof item.id === 'string' && !arrived.has(item.id)) arrived.set(item.id, performance.now());
  });
  const centre = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
  };
  const seen = new Map();
  let zoomSeen = '';
  function report() {
    for (const card of document.querySelectorAll('.tl-card')) {
      const key = card.dataset.key;
      const id = key.slice(key.indexOf(':') + 1);
      const thumb = card.querySelector('.tl-thumb');
      const row = {
        key,
        text: (card.querySelector('.tl-text') || {}).textContent || '',
        status: (card.querySelector('.tl-status') || {}).textContent || '',
        thumb: thumb && thumb.complete && thumb.naturalWidth > 0 ? thumb.naturalWidth + 'x' + thumb.naturalHeight : '',
        reinject: centre(card.querySelector('.tl-op-reinject')),
        thumbAt: centre(thumb),
      };
      const sig = JSON.stringify(row);
      if (seen.get(key) === sig) continue;
      const first = !seen.has(key);
      seen.set(key, sig);
      if (first && arrived.has(id)) row.renderedAfterMs = Math.round(performance.now() - arrived.get(id));
      say('row ' + JSON.stringify(row));
    }
    const zoom = document.querySelector('.tl-zoom-img');
    const z = zoom ? JSON.stringify({full: zoom.dataset.full === 'true', src: zoom.getAttribute('src')}) : '';
    if (z !== zoomSeen) {
      zoomSeen = z;
      say('zoom ' + (z || 'closed'));
    }
  }
  let pending = false;
  const schedule = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      report();
    });
  };
  new MutationObserver(schedule).observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  document.addEventListener('load', schedule, true);
  for (const type of ['click', 'dblclick']) {
    document.addEventListener(type, (e) => {
      const t = e.target instanceof Element ? e.target.className : '';
      say(type + ' ' + JSON.stringify({x: e.clientX, y: e.clientY, target: typeof t === 'string' ? t : ''}));
    }, true);
  }
  const open = setInterval(() => {
    const nav = document.querySelector('[data-page="timeline"]');
    if (!nav) return;
    clearInterval(open);
    // A fresh profile asks for the language first, as on a user's first start.
    const english = document.querySelector('.first-run-choice[lang="en"]');
    if (english) english.click();
    nav.click();
    say('timeline opened');
  }, 50);
})();
