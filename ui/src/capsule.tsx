// Start-up of the capsule page: locale, theme and preference sync, then the capsule frame.
import {render} from 'preact';
import * as bridge from './bridge/bridge';
import {localeStore} from './i18n/catalogue';
import {installErrorHandling, reportError} from './shell/errors';
import {ErrorBoundary} from './ui/ErrorBoundary';
import {Theme} from './shell/theme';
import {pageStorage} from './storage';
import {CapsuleApp} from './ui/CapsuleApp';
import './ui/i18n';
import './style.css';

const storage = pageStorage();
localeStore.useStorage(storage);
localeStore.readStored();
const theme = new Theme(storage, document.documentElement);
theme.start();
bridge.listen('sorvane://ui-prefs-sync', () => {
  localeStore.readStored();
  theme.reread();
});

installErrorHandling();
const root = document.getElementById('capsule');
if (root) {
  root.textContent = '';
  try {
    render(<ErrorBoundary><CapsuleApp /></ErrorBoundary>, root);
  } catch (e) {
    reportError(e, 'render');
  }
}
