// Start-up of the main window: locale, theme, preference sync, focus feed, then the frame.
import {render} from 'preact';
import * as bridge from './bridge/bridge';
import {localeStore} from './i18n/catalogue';
import {ConnectionState, wireBridge} from './shell/connection';
import {installErrorHandling, reportError} from './shell/errors';
import {ErrorBoundary} from './ui/ErrorBoundary';
import {firstRunLocaleDue} from './shell/first_run';
import {startFocusFeed} from './shell/focus_feed';
import {Theme} from './shell/theme';
import {SettingsQueue} from './settings/queue';
import {SyncedSettings} from './settings/synced';
import {makeSettingsWiring} from './settings/wiring';
import {pageStorage} from './storage';
import {App} from './ui/App';
import {provideTimeline} from './timeline/context';
import {createMainTimelineStore, wireTimeline} from './timeline/wiring';
import './ui/i18n';
import './style.css';

const storage = pageStorage();
localeStore.useStorage(storage);
localeStore.readStored();
bridge.uiLocaleSet(localeStore.locale);

const theme = new Theme(storage, document.documentElement);
theme.start();

bridge.listen('sorvane://ui-prefs-sync', () => {
  localeStore.readStored();
  theme.reread();
  bridge.uiLocaleSet(localeStore.locale);
});

startFocusFeed(bridge.focusReport);

const connection = new ConnectionState();
const timeline = createMainTimelineStore(storage);
provideTimeline({
  store: timeline,
  phones: () => new Map(connection.phoneNames),
  onPhones: (listener) => connection.subscribe(listener),
});
const queue = new SettingsQueue(storage, bridge.settingsUpdate);
const synced = new SyncedSettings(storage, queue);
const settings = makeSettingsWiring(storage, synced, queue, theme);
settings.updates.start();
const readBack = async () => synced.applyReadBack(await bridge.settingsList());
queue.onPending(() => {
  if (queue.pending) bridge.pageLog('settings', 'debounce flush failed — held pending (已存本地)');
});

// The queue is flushed and read back each time the lan channel turns connected.
let lanConnected = false;
connection.subscribe(() => {
  const now = connection.channels.lan?.connected === true;
  if (now && !lanConnected) {
    void queue.flushPending();
    void readBack();
  }
  lanConnected = now;
});

function settingsResync(): () => void {
  if (connection.channels.lan?.connected === true) void readBack();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stop = bridge.listen('sorvane://settings-updated', () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => void readBack(), 200);
  });
  return () => {
    stop();
    if (timer !== undefined) clearTimeout(timer);
  };
}

installErrorHandling();
const root = document.getElementById('app');
if (root) {
  root.textContent = '';
  try {
    render(<ErrorBoundary><App storage={storage} connection={connection} firstRunDue={firstRunLocaleDue(storage)} synced={synced}
                onMounted={settingsResync} settings={settings} /></ErrorBoundary>, root);
    bridge.pageLog('ui', `first render at ${Math.round(performance.now())} ms`);
  } catch (e) {
    reportError(e, 'render');
  }
}
void wireBridge(connection, {timeline: () => wireTimeline(timeline)}).then(() => {
  document.documentElement.dataset.ready = 'true';
});

export {synced, queue, theme, timeline};
