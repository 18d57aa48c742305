// Test driver for the real program's devices page: added to a copy of the built main page, it
// waits for the page to show the lan channel with the server's phone, renames this computer and
// disconnects the phone through the page's own controls, then (when the test names a cloud
// endpoint in window.__E2E_CLOUD_ENDPOINT__) fills the endpoint field, starts the browser sign-in
// and waits for the cloud card to be signed in (then asks how the sign-in attempt ended), and
// writes what it saw to the forensic log
// ("[e2e] …") for the process test to read.
(function () {
  const driver = window.__SV_DRIVER__ && window.__SV_DRIVER__('[e2e] ', 120000);
  if (!driver) return;
  const {bridge, log, until} = driver;
  const text = (sel) => (document.querySelector(sel) || {}).textContent;

  (async () => {
    try {
      await until(() => document.querySelector('#card-lan[data-dot="green"]'));
      const names = await until(() => {
        const n = Array.from(document.querySelectorAll('.phone-name')).map((e) => e.textContent);
        return n.length > 0 ? n : null;
      });
      log('lan ' + text('#card-lan .state-word') + ' | ' + text('#card-lan .status-text') + ' | phones=' + JSON.stringify(names));
      const rename = await until(() => {
        const b = document.querySelector('#rename');
        return b && !b.disabled ? b : null;
      });
      rename.click();
      const input = await until(() => document.querySelector('#rename-input'));
      input.value = 'E2E Desk';
      input.dispatchEvent(new Event('input', {bubbles: true}));
      await new Promise((r) => setTimeout(r, 100));
      document.querySelector('#rename-save').click();
      await until(() => !document.querySelector('#rename-input') || document.querySelector('.rename .warn'));
      await until(() => text('#pc-name') === 'E2E Desk').catch(() => null);
      log('renamed → ' + (document.querySelector('#rename-input') ? 'editor kept' : 'name ' + text('#pc-name')));
      const release = await until(() => document.querySelector('.pairing-line .release:not([disabled])'));
      release.click();
      log('release clicked');

      const endpoint = window.__E2E_CLOUD_ENDPOINT__;
      if (!endpoint) return;
      const field = await until(() => document.querySelector('#card-cloud .signin-guide input[type="text"]'));
      field.focus();
      field.value = endpoint;
      field.dispatchEvent(new Event('input', {bubbles: true}));
      field.blur();
      await new Promise((r) => setTimeout(r, 100));
      document.querySelector('#cloud-signin-browser').click();
      await until(() => document.querySelector('#card-cloud .signin-waiting') || document.querySelector('.signin-error'));
      log('signin ' + (document.querySelector('.signin-error') ? 'error ' + text('.signin-error') : 'waiting'));
      const fold = await until(() => document.querySelector('#account-fold') || document.querySelector('.signin-error'));
      if (fold.id !== 'account-fold') throw new Error('sign-in: ' + fold.textContent);
      fold.click();
      await until(() => document.querySelector('#card-cloud .account-lines[data-phase="live"] .acct-identity'));
      log('cloud ' + text('#card-cloud .state-word') + ' | ' + text('#card-cloud .acct-identity') + ' | ' +
          text('#card-cloud .account-lines .badge'));
      // The sign-in view left when the new key showed: the attempt still reads done.
      const poll = await bridge.invoke('cloud_browser_signin_poll', {});
      log('signin poll ' + poll.phase + ' key_set=' + (poll.cloud ? poll.cloud.key_set : null));
    } catch (e) {
      log('FAILED ' + e.message);
    }
  })();
})();
