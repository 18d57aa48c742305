// Times 1,000 calls of a sync command (offline_state) from the main window's page script, one
// after the other, and writes the figures to the forensic log. The page's clock ticks in whole
// milliseconds, so calls are timed in groups of ten: the percentiles are over the 100 groups'
// per-call times, and the mean is over all calls.
(function () {
  const bridge = window.__SORVANE__;
  if (!bridge || bridge.label !== 'main') return;
  const groups = 100, per = 10;
  (async () => {
    for (let i = 0; i < 50; ++i) await bridge.invoke('offline_state', {});  // warm-up
    const times = [];
    const start = performance.now();
    for (let g = 0; g < groups; ++g) {
      const t0 = performance.now();
      for (let i = 0; i < per; ++i) await bridge.invoke('offline_state', {});
      times.push((performance.now() - t0) / per);
    }
    const mean = (performance.now() - start) / (groups * per);
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(2);
    await bridge.invoke('append_forensic', {line: `[bench] bridge round trip: n=${groups * per} ` +
        `p50=${at(0.5)} ms p95=${at(0.95)} ms (per call, groups of ${per}) mean=${mean.toFixed(3)} ms`});
  })();
})();
