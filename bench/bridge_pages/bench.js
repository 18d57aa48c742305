// Times N calls of a sync command (offline_state) from the main window's page script, each from
// invoke to its answer, one after the other, and writes the figures to the forensic log.
(function () {
  const bridge = window.__SORVANE__;
  if (!bridge || bridge.label !== 'main') return;
  const n = Number(new URLSearchParams(window.location.search).get('n')) || 1000;
  (async () => {
    for (let i = 0; i < 50; ++i) await bridge.invoke('offline_state', {});  // warm-up
    const times = [];
    for (let i = 0; i < n; ++i) {
      const t0 = performance.now();
      await bridge.invoke('offline_state', {});
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(3);
    await bridge.invoke('append_forensic', {line: `[bench] bridge round trip: n=${n} p50=${at(0.5)} ms ` +
                                            `p95=${at(0.95)} ms max=${at(1)} ms`});
  })();
})();
