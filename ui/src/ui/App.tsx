// The main window's frame: title bar, navigation, status foot, first-run language chooser and the
// content area holding the pages.
import type {JSX} from 'preact';
import {useEffect, useLayoutEffect, useRef, useState} from 'preact/hooks';
import {signal} from '@preact/signals';
import * as bridge from '../bridge/bridge';
import {LOCALES} from '../i18n/locales';
import {CATALOGUES, localeStore} from '../i18n/catalogue';
import {DEFAULT_CLOUD_STATUS, isObject, parseCloudStatus, summarizeTwoChannels, type CloudStatus} from '../readers';
import type {ConnectionState} from '../shell/connection';
import {PROMPT_STORAGE_KEY} from '../shell/first_run';
import type {PageStorage} from '../storage';
import {DevicesPage} from '../devices/DevicesPage';
import {ConnDiagPage} from '../diag/ConnDiagPage';
import {AccountLinesFor} from '../devices/CloudSignIn';
import type {SyncedSettings} from '../settings/synced';
import {TimelinePage} from '../timeline/TimelinePage';
import {useDialog} from './dialog';
import {BrandMark, Icon} from './icons';
import {SettingsPage} from '../settings/SettingsPage';
import {SetupArea} from '../settings/SetupCards';
import {UpdateDot} from '../settings/UpdateCard';
import type {SettingsWiring} from '../settings/wiring';
import {tr} from './i18n';

export interface AppProps {
  storage: PageStorage;
  connection: ConnectionState;
  firstRunDue: boolean;
  synced?: SyncedSettings;
  /** Runs once the frame is up: the settings resync and read-back, wired by the page. */
  onMounted?: () => () => void;
  /** The settings objects of this window: the settings page and the setup cards need them. */
  settings?: SettingsWiring;
}

const connectionTick = signal(0);

export function WindowTitlebar(): JSX.Element {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const read = () => void bridge.windowOps.isMaximized().then(setMaximized);
    read();
    window.addEventListener('resize', read);
    return () => window.removeEventListener('resize', read);
  }, []);
  const drag = (e: MouseEvent) => {
    if (e.button === 0 && !(e.target as HTMLElement).closest('button')) void bridge.windowOps.startDragging();
  };
  return (
    <header class="titlebar">
      <div class="titlebar-drag" data-drag-region onMouseDown={drag} onDblClick={() => void bridge.windowOps.toggleMaximize()}>
        <BrandMark />
        <span class="titlebar-name">Sorvane</span>
      </div>
      <div class="titlebar-buttons">
        <button type="button" class="win-btn" id="win-minimize" title={tr('win_minimize')} aria-label={tr('win_minimize')}
                onClick={() => void bridge.windowOps.minimize()}>&#x2013;</button>
        <button type="button" class="win-btn" id="win-maximize" title={tr(maximized ? 'win_restore' : 'win_maximize')}
                aria-label={tr(maximized ? 'win_restore' : 'win_maximize')}
                onClick={() => void bridge.windowOps.toggleMaximize()}>{maximized ? '❐' : '□'}</button>
        <button type="button" class="win-btn win-close" id="win-close" title={tr('win_close')} aria-label={tr('win_close')}
                onClick={() => void bridge.windowOps.close()}><Icon name="x" /></button>
      </div>
    </header>
  );
}

export function ResizeGrips(): JSX.Element {
  const edges = ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw'];
  return (
    <>
      {edges.map((edge) => (
        <div key={edge} class={`grip grip-${edge}`} data-edge={edge}
             onMouseDown={(e) => e.button === 0 && void bridge.windowOps.startResizing(edge)} />
      ))}
    </>
  );
}

export function FirstRunLocale({storage, onChosen}: {storage: PageStorage; onChosen: () => void}): JSX.Element {
  const choose = (tag: (typeof LOCALES)[number]['tag']) => {
    localeStore.setAndStore(tag);
    storage.set(PROMPT_STORAGE_KEY, 'settled');
    bridge.announcePrefsSync();
    onChosen();
  };
  // A language has to be chosen: Esc leaves the chooser open, and Tab stays among its choices.
  const box = useDialog<HTMLDivElement>(true, () => {});
  return (
    <div class="first-run" role="dialog" aria-label="Choose a language" aria-modal="true" ref={box} tabIndex={-1}>
      <div class="first-run-card">
        <BrandMark />
        <h1>Sorvane</h1>
        <div class="first-run-list">
          {LOCALES.map((l) => (
            <button type="button" key={l.tag} lang={l.tag} class="first-run-choice" onClick={() => choose(l.tag)}>
              <span class="endonym">{l.name}</span>
              <span class="muted">{CATALOGUES[l.tag].set_prefs_language}</span>
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

function StaticPage({titleKey, id}: {titleKey: string; id: string}): JSX.Element {
  return (
    <section class="page" id={`page-${id}`}>
      <h2>{tr(titleKey)}</h2>
    </section>
  );
}

export function App({storage, connection, firstRunDue, synced, onMounted, settings}: AppProps): JSX.Element {
  const [page, setPage] = useState<bridge.MainPage>('devices');
  const [chooser, setChooser] = useState(firstRunDue);
  const chosen = useRef(false);
  // Nothing opened the chooser to give the focus back to: it goes to the page now showing.
  useLayoutEffect(() => {
    if (chooser || !chosen.current) return;
    chosen.current = false;
    document.querySelector<HTMLElement>('.nav-item.active')?.focus();
  }, [chooser]);
  const [sidecarPhase, setSidecarPhase] = useState<string | undefined>(undefined);
  const [cloud, setCloud] = useState<CloudStatus>(DEFAULT_CLOUD_STATUS);
  const content = useRef<HTMLElement>(null);
  void connectionTick.value;

  useEffect(() => {
    const stops: Array<() => void> = [];
    stops.push(connection.subscribe(() => {
      connectionTick.value++;
    }));
    const go = (p: unknown) => {
      if (isObject(p) && bridge.isMainPage(p.page)) setPage(p.page);
    };
    stops.push(bridge.listen('sorvane://ui-navigate', go));
    const domGo = (e: Event) => go((e as CustomEvent).detail);
    window.addEventListener('sorvane:ui-navigate', domGo);
    stops.push(() => window.removeEventListener('sorvane:ui-navigate', domGo));
    const readPhase = (s: unknown) => (isObject(s) && typeof s.phase === 'string' ? s.phase : undefined);
    void bridge.seedThenListen(
      (onEvent) => bridge.listen('sorvane://sidecar-state', (p) => {
        onEvent();
        setSidecarPhase(readPhase(p));
      }),
      async () => readPhase(await bridge.sidecarState()),
      setSidecarPhase,
    ).then((s) => stops.push(s));
    void bridge.seedThenListen(
      (onEvent) => bridge.listen('sorvane://cloud-state', (p) => {
        onEvent();
        setCloud(parseCloudStatus(p));
      }),
      () => bridge.cloudStatus(),
      setCloud,
    ).then((s) => stops.push(s));
    if (onMounted) stops.push(onMounted());
    return () => stops.forEach((s) => s());
  }, []);

  // Before the pages' own effects: a page shown together with a jump inside it (the settings
  // section jump) scrolls there after this reset, not before it.
  useLayoutEffect(() => {
    content.current?.scrollTo?.(0, 0);
  }, [page]);

  const primary = connection.primary;
  const summary = summarizeTwoChannels({
    connected: primary.connected === true,
    registered: primary.registered === true,
    channel: connection.channel,
    sidecarPhase,
    cloud,
  });
  const mobiles = typeof primary.mobiles === 'number' ? primary.mobiles : 0;
  const nav: Array<[bridge.MainPage, string, string]> = [
    ['devices', 'devices', 'nav_devices'],
    ['timeline', 'clock', 'nav_timeline'],
    ['settings', 'gear', 'nav_settings'],
  ];
  return (
    <div class="app">
      <ResizeGrips />
      <WindowTitlebar />
      {chooser && <FirstRunLocale storage={storage} onChosen={() => {
        chosen.current = true;
        setChooser(false);
      }} />}
      <div class="body">
        <nav class="nav">
          {nav.map(([id, icon, key]) => (
            <button type="button" key={id} class={page === id ? 'nav-item active' : 'nav-item'}
                    aria-current={page === id ? 'page' : undefined} data-page={id} onClick={() => setPage(id)}>
              <Icon name={icon} />
              <span>{tr(key)}</span>
              {id === 'settings' && settings && <UpdateDot store={settings.updates} />}
            </button>
          ))}
          <div class="nav-spacer" />
          <button type="button" class="status-foot" title={tr('cap_diag')} onClick={() => setPage('diag')}>
            <span class="status-line">
              <span class={`dot dot-${summary.dot}`} />
              <span class="status-label">{summary.label}</span>
              <Icon name="chev-right" />
            </span>
            {summary.detail !== undefined && (
              <span class={summary.dot === 'yellow' ? 'status-detail warn' : 'status-detail'}>{summary.detail}</span>
            )}
            {mobiles > 0 && <span class="status-mobiles">{`${mobiles} ${tr('dev_mobiles_online')}`}</span>}
          </button>
        </nav>
        <main class="content" ref={content}>
          {settings && <SetupArea w={settings} />}
          <div hidden={page !== 'devices'}><DevicesPage storage={storage} connection={connection} synced={synced} /></div>
          <div hidden={page !== 'timeline'}><TimelinePage /></div>
          <div hidden={page !== 'settings'}>
            {settings ? <section class="page" id="page-settings"><SettingsPage w={settings} channel={connection.channel}
              accountLines={(status) => <AccountLinesFor status={status} />} /></section>
              : <StaticPage id="settings" titleKey="settings_title" />}
          </div>
          {page === 'diag' && <ConnDiagPage connection={connection} synced={settings?.synced ?? synced} />}
        </main>
      </div>
    </div>
  );
}
