// Placeholder page of both windows: proves the bridge until the real pages exist. On load it
// calls a command and shows the answer; every core or page event it hears is written to the
// forensic log, so a test of the real program can see what reached which window.
(function () {
  const status = document.getElementById('status');
  const bridge = window.__SORVANE__;
  if (!bridge) {
    status.textContent = 'no bridge';
    return;
  }
  const label = bridge.label;
  const log = (line) => bridge.invoke('append_forensic', {line: '[ui] ' + label + ' ' + line}).catch(() => null);
  const events = [
    'sorvane://connection', 'sorvane://focus-changed', 'sorvane://offline-state', 'sorvane://tray-summon',
    'sorvane://audio-start', 'sorvane://audio-stop', 'sorvane://audio-pause', 'sorvane://audio-resume',
    'sorvane://stt-interim', 'sorvane://stt-final', 'sorvane://stt-level', 'sorvane://stt-engine-status',
    'sorvane://billing-budget', 'sorvane://settings-updated', 'sorvane://history-updated',
    'sorvane://history-deleted', 'sorvane://inject-result', 'sorvane://sidecar-state', 'sorvane://cloud-state',
    'update:state', 'sorvane://ui-navigate', 'sorvane://ui-prefs-sync',
  ];
  for (const name of events) {
    bridge.listen(name, (e) => log('received ' + e.event + ' ' + JSON.stringify(e.payload)));
  }
  // The capsule answers the tray's summon with a page-to-page event, so that delivery between
  // the two windows shows in the log.
  if (label === 'capsule') {
    bridge.listen('sorvane://tray-summon', () => bridge.emit('sorvane://ui-navigate', {page: 'timeline'}));
  }
  bridge.invoke('offline_state', {}).then(
    (answer) => {
      status.textContent = 'core answered: ' + JSON.stringify(answer);
      log('page loaded; offline_state answered ' + JSON.stringify(answer));
    },
    (error) => {
      status.textContent = 'core refused: ' + error;
      log('page loaded; offline_state refused ' + error);
    });
})();
