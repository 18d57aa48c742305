// Helpers shared by the page drivers, loaded by the main page just before a driver:
// window.__SV_DRIVER__(tag, waitMs) answers, in the main window only (null elsewhere or without
// the bridge), `log`, which writes a line after `tag` to the forensic log, and `until`, which
// polls a condition every 100 ms and resolves with its first truthy value (a throw counts as not
// yet), or rejects after `ms` (`waitMs` when not given).
window.__SV_DRIVER__ = (tag, waitMs) => {
  const bridge = window.__SORVANE__;
  if (!bridge || bridge.label !== 'main') return null;
  const log = (line) => bridge.invoke('append_forensic', {line: tag + line}).catch(() => null);
  const until = (pred, ms) => new Promise((resolve, reject) => {
    const start = Date.now();
    const timer = setInterval(() => {
      let value;
      try {
        value = pred();
      } catch (e) {
        value = undefined;
      }
      if (value) {
        clearInterval(timer);
        resolve(value);
      } else if (Date.now() - start > (ms || waitMs)) {
        clearInterval(timer);
        reject(new Error('timed out'));
      }
    }, 100);
  });
  return {bridge, log, until};
};
