// Test driver added beside the built main page: it asks the core for a save dialog, exports to
// the answered path, tries a path of its own, then asks for an open dialog and reads the archive
// back, reporting every answer through the page log. The test answers the dialogs on the X
// server as a user would.
(function () {
  const bridge = window.__SORVANE__;
  if (!bridge) return;
  let n = 0;
  const log = (text) => bridge.invoke('append_forensic', {line: `fe.drive#${++n} ${text}`}).catch(() => null);
  const show = (v) => JSON.stringify(v);
  const run = async () => {
    const saved = await bridge.invoke('portable_pick_save',
      {title: 'Export records', filter: 'ZIP archive', suggested: 'sorvane-export.zip'});
    await log(`save answered ${show(saved)}`);
    if (typeof saved !== 'string') return;
    const lines = ['{"format":"sorvane-timeline","version":1}', '{"id":"row-1","text":"hello"}'];
    const exported = await bridge.invoke('portable_export',
      {path: saved, lines, readme: 'Sorvane export\n', attachments: []});
    await log(`export answered ${show(exported)}`);
    const own = await bridge.invoke('portable_export',
      {path: saved + '.own.zip', lines, readme: '', attachments: []});
    await log(`own path answered ${show(own)}`);
    const opened = await bridge.invoke('portable_pick_open', {title: 'Import records', filter: 'ZIP archive'});
    await log(`open answered ${show(opened)}`);
    if (typeof opened !== 'string') return;
    const read = await bridge.invoke('portable_read_archive', {path: opened});
    await log(`read answered ${show(read)}`);
  };
  run().catch((e) => log(`drive failed ${e}`));
})();
