// Test probe for the real program: drives the command router from a page script and writes what
// came back to the forensic log ("[probe] <window> <name> ok|err <JSON>"), so a process test can
// read each round trip. The main window's page runs the calls on load; the capsule's page answers
// a page-to-page event.
(function () {
  const bridge = window.__SORVANE__;
  if (!bridge) return;
  const label = bridge.label;
  const log = (line) => bridge.invoke('append_forensic', {line: '[probe] ' + label + ' ' + line}).catch(() => null);
  const settle = (name, p) => p.then(
    (value) => log(name + ' ok ' + JSON.stringify(value)),
    (error) => log(name + ' err ' + JSON.stringify(error)));

  if (label === 'capsule') {
    bridge.listen('probe:relay', () => bridge.emit('probe:p2p', {from: label, text: '"</script>\u2028'}));
    log('ready');
    return;
  }
  let heard = false;
  bridge.listen('probe:p2p', (e) => {
    if (heard) return;
    heard = true;
    log('heard ' + JSON.stringify(e.payload));
  });
  (async () => {
    await settle('sync', bridge.invoke('accessibility_status', {}));
    await settle('long', bridge.invoke('timeline_reinject', {text: 'hello', id: 'probe-1'}));
    await settle('unknown', bridge.invoke('Show_Main', {}));
    await settle('bad-arg', bridge.invoke('timeline_image', {}));
    await settle('bad-type', bridge.invoke('offline_set', {enable: 'yes'}));
    await settle('lone-surrogate', bridge.invoke('append_forensic', {line: 'x\ud800y'}));
    await settle('raw', window.webkit.messageHandlers.sorvane.postMessage('{"args":{}}'));
    // The page's text field holds the focus: tell the core so, now and while it lasts (a report
    // counts for a few seconds), and say what gets typed into it.
    const field = document.getElementById('field');
    field.addEventListener('input', () => log('typed ' + JSON.stringify(field.value)));
    field.focus();
    await settle('self-focus', bridge.invoke('self_focus_report', {editable: true}));
    setInterval(() => bridge.invoke('self_focus_report', {editable: document.activeElement === field}), 1000);
    await settle('locale', bridge.invoke('ui_locale_set', {locale: 'de'}));
    // Ask the capsule for a page-to-page event until it answers (its page may load later).
    let asks = 0;
    const ask = setInterval(() => {
      if (heard || ++asks > 40) clearInterval(ask);
      else bridge.emit('probe:relay', {});
    }, 250);
    log('calls done');
  })();
})();
