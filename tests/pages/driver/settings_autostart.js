// Test driver added beside the built main page: it opens the settings page, keeps the launch-at-
// sign-in switch in view and reports through the page log where the switch is and what it shows,
// so that the test clicks it with real X input and reads back what the page displays; it also
// reports the log folder the page shows.
(function () {
  const bridge = window.__SORVANE__;
  if (!bridge) return;
  let n = 0;
  const log = (text) => bridge.invoke('append_forensic', {line: `fe.drive#${++n} ${text}`}).catch(() => null);
  let lastPlace = '';
  let lastShown = '';
  let lastFolder = '';
  const tick = () => {
    // A first start asks for the language first, as it would for any user.
    const english = document.querySelector('.first-run button[lang="en"]');
    if (english) {
      english.click();
      return;
    }
    const nav = document.querySelector('[data-page="settings"]');
    const sw = document.getElementById('sv-autostart');
    if (!nav || !sw) return;
    if (!nav.classList.contains('active')) {
      nav.click();
      return;
    }
    const folder = document.getElementById('sv-log-folder');
    if (folder && folder.textContent !== lastFolder) {
      lastFolder = folder.textContent;
      log(`log folder shows ${lastFolder}`);
    }
    const r = sw.getBoundingClientRect();
    if (r.top < 120 || r.bottom > window.innerHeight - 20) {
      sw.scrollIntoView({block: 'center'});
      return;
    }
    const place = `${Math.round(r.left + r.width / 2)},${Math.round(r.top + r.height / 2)}`;
    if (place !== lastPlace) {
      lastPlace = place;
      log(`switch at ${place}`);
    }
    const path = document.querySelector('.autostart-path');
    const error = document.querySelector('.autostart-error');
    const shown = `checked=${sw.getAttribute('aria-checked')} busy=${sw.getAttribute('aria-busy')}` +
      ` path=${path ? path.textContent : '-'} error=${error ? error.textContent : '-'}`;
    if (shown !== lastShown) {
      lastShown = shown;
      log(`switch shows ${shown}`);
    }
  };
  setInterval(tick, 150);
})();
