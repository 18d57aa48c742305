// Test driver added beside the built main page: it chooses the dark theme as the settings page
// does (the stored choice, then the preference sync that every page rereads it on) and says so in
// the forensic log ("[theme] dark stored"), so the capsule is shown in the dark theme.
(function () {
  const driver = window.__SV_DRIVER__ && window.__SV_DRIVER__('[theme] ', 60000);
  if (!driver) return;
  const {bridge, log} = driver;
  localStorage.setItem('sorvane.ui.theme', 'dark');
  bridge.emit('sorvane://ui-prefs-sync', {}).then(() => log('dark stored'), (e) => log('sync FAILED ' + e));
})();
