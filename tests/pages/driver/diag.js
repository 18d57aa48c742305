// Test driver for the real program's diagnostics page: added to a copy of the built main page, it
// opens the page from the connection status at the foot of the navigation, waits until the page
// shows the lan channel up and the one-shot probe finished, and writes what the page shows to the
// forensic log ("[e2e] …"). Then, once the test has brought another window to the front, it
// starts the focus probe and reports the probe's result.
(function () {
  const driver = window.__SV_DRIVER__ && window.__SV_DRIVER__('[e2e] ', 120000);
  if (!driver) return;
  const {log, until} = driver;
  const q = (sel) => document.querySelector(sel);
  const text = (sel) => {
    const e = q(sel);
    return e ? e.textContent.trim() : '(none)';
  };

  (async () => {
    try {
      const foot = await until(() => q('.status-foot'));
      foot.click();
      await until(() => q('#page-diag'));
      await until(() => q('#diag-ch-lan[data-dot="green"]') && q('#diag-endpoint') &&
        text('#diag-registered .diag-value') === 'Registered' && text('#diag-sidecar .diag-value') !== '—');
      await until(() => !q('#diag-test').disabled && document.querySelectorAll('.diag-probe-row').length === 2);
      const probes = Array.from(document.querySelectorAll('.diag-probe-row')).map((r) =>
        r.getAttribute('data-dot') + ':' + r.querySelector('.diag-probe-label').textContent + '=' + r.querySelector('.diag-value').textContent);
      log('facts verdict=' + q('#diag-verdict').getAttribute('data-dot') + ' ' + text('.verdict-label') + ' / ' + text('.verdict-channel') +
        ' | endpoint=' + text('#diag-endpoint .diag-value') +
        ' | socket=' + text('#diag-socket .diag-key') + ': ' + text('#diag-socket .diag-value') +
        ' | registered=' + text('#diag-registered .diag-value') +
        ' | phones=' + text('#diag-mobiles .diag-value') +
        ' | uid=' + text('#diag-machine-uid .diag-value') +
        ' | lan=' + text('#diag-ch-lan .diag-value') +
        ' | cloud=' + q('#diag-ch-cloud').getAttribute('data-dot') + ' ' + text('#diag-ch-cloud .diag-value') +
        ' | service=' + text('#diag-sidecar .diag-value') +
        ' | probes=' + probes.join(' ; '));

      // The test brings its window to the front once it has read the facts; the probe starts
      // when this window has lost the focus, so the countdown never races the switch.
      await until(() => !document.hasFocus());
      q('#diag-focus-start').click();
      await until(() => q('#diag-focus-countdown'));
      log('focus countdown');
      await until(() => q('#diag-focus-result') || q('#diag-focus-failed'));
      if (q('#diag-focus-failed')) throw new Error('focus probe: ' + text('#diag-focus-failed'));
      log('focus verdict=' + q('#diag-focus-result').getAttribute('data-verdict') +
        ' | title=' + text('#diag-focus-title .diag-value') +
        ' | process=' + text('#diag-focus-process .diag-value') +
        ' | windows=' + text('#diag-focus-windows .diag-value'));
    } catch (e) {
      log('FAILED ' + e.message);
    }
  })();
})();
