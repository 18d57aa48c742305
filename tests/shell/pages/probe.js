// Test probe: reports to the test through commands what the page saw, and acts on the test's
// events so that every bridge path is driven from inside a real page.
(function () {
  const bridge = window.__SORVANE__;
  const label = bridge ? bridge.label : 'none';
  const report = (command, args) => bridge.invoke(command, args).catch(() => null);
  const settle = (p) => p.then((value) => ({ok: true, value}), (error) => ({ok: false, error}));

  bridge.listen('probe:core', (e) => report('probe_got', {label, event: e.event, payload: e.payload}));
  bridge.listen('probe:p2p', (e) => report('probe_got', {label, event: e.event, payload: e.payload}));
  bridge.listen('probe:ask-emit', (e) => {
    bridge.emit('probe:p2p', {from: label, echo: e.payload}).then(
      (value) => report('probe_emitted', {label, value}));
  });
  bridge.listen('probe:navigate', (e) => {
    try { window.location.href = e.payload.url; } catch (err) { /* refused */ }
    const opened = window.open(e.payload.url);
    setTimeout(() => report('probe_still_here', {label, uri: window.location.href,
                                                opened: opened !== null && opened !== undefined}), 800);
  });
  bridge.listen('probe:bad', async () => {
    const handler = window.webkit.messageHandlers.sorvane;
    const results = {};
    results.not_json = await settle(handler.postMessage('{not json'));
    results.not_string = await settle(handler.postMessage(42));
    results.no_cmd = await settle(handler.postMessage(JSON.stringify({args: {}})));
    results.unknown = await settle(bridge.invoke('no_such_command', {}));
    results.unknown_plugin = await settle(bridge.invoke('plugin:nothing|here', {}));
    results.emit_without_name = await settle(bridge.invoke('plugin:event|emit', {}));
    results.after = await settle(bridge.invoke('probe_echo', {v: 7}));
    report('probe_bad_results', {label, results});
  });
  bridge.listen('probe:foreign', (e) => {
    const frame = document.createElement('iframe');
    frame.src = e.payload.url;
    document.body.appendChild(frame);
    setTimeout(() => report('probe_foreign_done', {label, uri: window.location.href}), 2000);
  });
  // Keeps the capsule's page (and the web process both pages share) from running or painting.
  bridge.listen('probe:busy', (e) => {
    if (label !== 'capsule') return;
    report('probe_busy', {label});
    const end = Date.now() + e.payload.ms;
    while (Date.now() < end) { /* nothing runs and nothing is painted meanwhile */ }
    report('probe_busy_done', {label});
  });
  document.addEventListener('mousedown', (e) => report('probe_click', {label, x: e.clientX, y: e.clientY}));

  bridge.invoke('probe_ready', {label, uri: window.location.href}).then(
    (answer) => report('probe_answer', {label, answer}),
    (error) => report('probe_answer', {label, error}));
})();
