// The settings page of the main window: one long scrolling page with a section navigation that
// follows the scroll. Created once with the main window and only hidden while another page shows.
import {Fragment, type ComponentChildren, type JSX} from 'preact';
import {useEffect, useRef, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {localeStore} from '../i18n/catalogue';
import {LOCALES, isLocale} from '../i18n/locales';
import {DEFAULT_CLOUD_STATUS, isObject, parseCloudStatus, type CloudStatus} from '../readers';
import {THEME_STORAGE_KEY, type ThemeChoice} from '../shell/theme';
import {Icon} from '../ui/icons';
import {activeCatalogue, tr} from '../ui/i18n';
import {fx} from '../i18n/catalogue';
import {languageChoices, languageClass, languageLabel, baseOf} from './languages';
import {OPEN_SOURCE_NOTICES} from './licenses';
import {LocalModelCard, MODEL_CARD_ID} from './ModelCard';
import {packInUse} from './models';
import {
  activeSectionAt, APP_VERSION, autostartReasonKey, CAPSULE_POS_KEY, readLatencyRows, saveIndicator, SECTIONS,
  WEB_ORIGIN, type LatencyNode, type SectionId,
} from './page_model';
import {LLM_PRESETS, STT_PRESETS, type SttPreset} from './presets';
import {ProbePanel} from './ProbePanel';
import {ProbeRunner, runLlmProbe, runSttProbe} from './probes';
import type {Route} from './synced';
import {UpdateCard} from './UpdateCard';
import {useStore, type SettingsWiring} from './wiring';
import './settings.css';

export type Platform = 'windows' | 'macos' | 'linux';
export const CLICK_LOCK_MS = 700;
/** How long a jump's scroll must stay still before it counts as ended. */
const JUMP_REST_MS = 120;

export interface SettingsPageProps {
  w: SettingsWiring;
  platform?: Platform;
  /** The primary channel ("lan" or "cloud"). */
  channel?: string;
  /** The account lines shown with a Cloud Key, for the status this page shows. */
  accountLines?: (cloud: CloudStatus) => JSX.Element | null;
}

// ---- small pieces

function Section({id, title, children}: {id: SectionId; title: string; children: ComponentChildren}): JSX.Element {
  return (
    <section class="set-section" id={`set-${id}`} data-section={id}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

/** Calls `onHidden` whenever the element stops being rendered visibly (zero width and height). */
function useHiddenWatch(ref: {current: HTMLElement | null}, onHidden: () => void): void {
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver((entries) => {
      for (const e of entries) if (e.boundingClientRect.width === 0 && e.boundingClientRect.height === 0) onHidden();
    });
    io.observe(el);
    return () => io.disconnect();
  }, []);
}

const endpointOf = () => bridge.sidecarEndpoint();

// ---- account

function NodeLatencyPanel(): JSX.Element {
  const [rows, setRows] = useState<LatencyNode[]>([]);
  const [busy, setBusy] = useState(false);
  const check = async () => {
    if (busy) return;
    setBusy(true);
    setRows([]);
    const a = await bridge.quiet('relay_latency_check');
    if (a !== undefined) setRows(readLatencyRows(a));
    setBusy(false);
  };
  return (
    <div class="card node-latency">
      <div class="row-between">
        <h4>{tr('node_lat_title')}</h4>
        <button type="button" class="btn small" disabled={busy} onClick={() => void check()}>
          {busy ? tr('node_lat_checking') : tr('node_lat_check')}
        </button>
      </div>
      <p class="muted">{tr('node_lat_note')}</p>
      {rows.map((n, i) => (
        <div class="node-row" key={i}>
          <strong>{n.short ?? ''}</strong>{n.selected && <span class="chip in-use">{tr('node_lat_here')}</span>}
          {n.paths.map((p, j) => (
            <div class="node-path" key={j}>
              {n.paths.length > 1 && <span class="muted">{tr(p.kind === 'alternate' ? 'node_lat_via_direct' : 'node_lat_via_cloud')} </span>}
              {p.rtt_ms === undefined
                ? <span class="warn">{tr('node_lat_unanswered')}</span>
                : <span>{p.connect_ms !== undefined ? `${tr('node_lat_connect')} ${Math.round(p.connect_ms)} ms · ` : ''}
                    {`${tr('node_lat_latency')} ${Math.round(p.rtt_ms)} ms`}</span>}
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}

function AccountSection({cloud, channel, accountLines}: {cloud: CloudStatus; channel: string; accountLines?: (cloud: CloudStatus) => JSX.Element | null}) {
  return (
    <Section id="account" title={tr('set_account_title')}>
      <p class="muted">{tr('set_account_hint')}</p>
      <div class="card">
        <div><span class="muted">{tr('set_account_channel')}</span> {tr(channel === 'cloud' ? 'dev_chan_cloud' : 'dev_chan_lan')}</div>
        {cloud.key_set ? (accountLines ? accountLines(cloud) : null) : <div class="muted">{tr('set_account_signed_out')}</div>}
        <button type="button" class="btn small" onClick={() => bridge.navigateMain('devices')}>{tr('set_account_goto_devices')}</button>
      </div>
      {cloud.key_set && <NodeLatencyPanel />}
    </Section>
  );
}

// ---- speech recognition

const GROUPS = [['builtin', 'preset_group_builtin'], ['local', 'preset_group_local'], ['cloud', 'preset_group_cloud'],
  ['custom', 'preset_group_custom']] as const;

export function presetOfRoute(r: Route): SttPreset | undefined {
  return STT_PRESETS.find((p) => p.engine === r.engine_id && (p.endpoint ?? '') === (r.endpoint ?? ''));
}

function SttSettings({w}: {w: SettingsWiring}): JSX.Element {
  const synced = useStore((l) => w.synced.subscribe(l), () => w.synced.state);
  const models = useStore((l) => w.models.subscribe(l), () => w.models.state);
  const [runner] = useState(() => new ProbeRunner());
  const ref = useRef<HTMLDivElement>(null);
  useHiddenWatch(ref, () => runner.reset());
  const edit = (fn: () => void) => {
    runner.reset();
    fn();
  };
  const offered = languageChoices(models.status?.spoken_langs);
  const offeredCodes = offered.map((c) => c.code);
  const routes = synced.routings;
  return (
    <div ref={ref}>
      <p class="muted">{tr('settings_scope_lan')}</p>
      <p class="muted">{tr('stt_hint')}</p>
      <table class="routes">
        <thead><tr><th>{tr('col_language')}</th><th>{tr('stt_preset')}</th><th>{tr('col_endpoint')}</th><th /></tr></thead>
        <tbody>
          {routes.map((r, i) => {
            const cls = languageClass(r.language, offeredCodes);
            const usedElsewhere = (code: string) => routes.some((o, j) => j !== i && o.language === code);
            const preset = presetOfRoute(r);
            const duplicate = routes.slice(0, i).some((o) => o.language === r.language);
            const inUse = r.engine_id === 'sherpa-local' && models.status ? packInUse(models.status, r.language === '*' ? '' : r.language) : undefined;
            return (
              <Fragment key={i}>
                <tr class="route" data-index={i}>
                  <td>
                    <select class="route-lang" value={r.language} aria-label={tr('col_language')}
                            onChange={(e) => edit(() => w.synced.setRouteField(i, 'language', (e.target as HTMLSelectElement).value))}>
                      {r.language !== '*' && !offeredCodes.includes(r.language) && (
                        <option value={r.language}>{cls === 'regional' ? `${languageLabel(baseOf(r.language))} (${r.language})` : r.language}</option>
                      )}
                      {offered.map((c) => <option key={c.code} value={c.code} disabled={usedElsewhere(c.code)}>{c.label}</option>)}
                      <option value="*" disabled={usedElsewhere('*')}>{tr('stt_lang_fallback')}</option>
                    </select>
                  </td>
                  <td>
                    <select class="route-preset" value={preset?.id ?? ''} aria-label={tr('stt_preset')}
                            onChange={(e) => edit(() => w.synced.setRoutePreset(i, (e.target as HTMLSelectElement).value))}>
                      {!preset && <option value="" disabled>{`${tr('stt_engine_custom')} / ${r.engine_id}`}</option>}
                      {GROUPS.map(([g, key]) => {
                        const list = STT_PRESETS.filter((p) => p.group === g);
                        return list.length === 0 ? null : (
                          <optgroup key={g} label={tr(key)}>{list.map((p) => <option key={p.id} value={p.id}>{p.label}</option>)}</optgroup>
                        );
                      })}
                    </select>
                  </td>
                  <td class="route-endpoint-cell">
                    <input type="text" class="route-endpoint" value={r.endpoint ?? ''} placeholder={tr('stt_builtin_no_endpoint')}
                           aria-label={tr('col_endpoint')}
                           onChange={(e) => edit(() => w.synced.setRouteField(i, 'endpoint', (e.target as HTMLInputElement).value))} />
                  </td>
                  <td>
                    <button type="button" class="icon-btn route-delete" title={tr('op_delete')} aria-label={tr('op_delete')}
                            onClick={() => edit(() => w.synced.removeRoute(i))}><Icon name="trash" /></button>
                  </td>
                </tr>
                <tr class="route-note"><td colSpan={4}>
                  {duplicate ? <span class="warn">{tr('stt_lang_duplicate')}</span>
                    : cls === 'unsupported' ? <span><span class="chip bad">{tr('stt_lang_unsupported')}</span> {tr('stt_lang_unsupported_note')}</span>
                    : r.engine_id === 'sherpa-local' && models.status ? (
                      inUse ? <span class="ok">{fx().sttModelReady(inUse.model_id)}</span>
                        : <span class="warn">{tr('stt_model_missing')}{' '}
                            <button type="button" class="link-btn" onClick={() => {
                              document.getElementById(MODEL_CARD_ID)?.scrollIntoView?.({behavior: 'smooth'});
                              w.models.jump(r.language === '*' ? '' : baseOf(r.language));
                            }}>{tr('stt_model_missing_action')}</button></span>
                    ) : null}
                </td></tr>
              </Fragment>
            );
          })}
        </tbody>
      </table>
      <div class="row-gap">
        <button type="button" class="btn small" onClick={() => edit(() => w.synced.addRoute())}>{tr('stt_add_lang')}</button>
        <ProbeButton runner={runner} run={() => runSttProbe(w.synced.state.routings, {endpoint: endpointOf})} />
      </div>
      <ProbePanel runner={runner} />
      <LocalModelCard models={w.models} />
    </div>
  );
}

function ProbeButton({runner, run}: {runner: ProbeRunner; run: () => ReturnType<typeof runSttProbe>}): JSX.Element {
  const s = useStore((l) => runner.subscribe(l), () => runner.state);
  return (
    <button type="button" class="btn small probe-run" disabled={s.running} onClick={() => void runner.run(run)}>
      {s.running ? tr('probe_running') : tr('test_conn')}
    </button>
  );
}

// ---- language model

function LlmSettings({w}: {w: SettingsWiring}): JSX.Element {
  const synced = useStore((l) => w.synced.subscribe(l), () => w.synced.state);
  const [runner] = useState(() => new ProbeRunner());
  const ref = useRef<HTMLDivElement>(null);
  useHiddenWatch(ref, () => runner.reset());
  const llm = synced.llm;
  const known = LLM_PRESETS.some((p) => p.id === llm.preset_id);
  const field = (f: 'protocol' | 'endpoint' | 'model' | 'api_key') => (e: Event) => {
    runner.reset();
    w.synced.setLlmField(f, (e.target as HTMLInputElement).value);
  };
  return (
    <div ref={ref}>
      <p class="muted">{tr('settings_scope_lan')}</p>
      <p class="muted">{tr('llm_hint')}</p>
      {!synced.llmCapabilityUsable && <p class="warn llm-unsupported">{tr('llm_modes_unsupported')}</p>}
      <label class="field"><span>{tr('llm_preset')}</span>
        <select id="sv-llm-preset" value={known ? llm.preset_id : llm.preset_id || '__choose'} onChange={(e) => {
          runner.reset();
          w.synced.chooseLlmPreset((e.target as HTMLSelectElement).value);
        }}>
          {!known && <option value={llm.preset_id || '__choose'} disabled>{tr('preset_choose')}</option>}
          {(['cloud', 'local', 'custom'] as const).map((g) => (
            <optgroup key={g} label={tr(`preset_group_${g}`)}>
              {LLM_PRESETS.filter((p) => p.group === g).map((p) => <option key={p.id} value={p.id}>{p.label}</option>)}
            </optgroup>
          ))}
        </select>
      </label>
      <label class="field"><span>{tr('llm_protocol')}</span>
        <select id="sv-llm-protocol" value={llm.protocol} onChange={field('protocol')}>
          <option value="openai-compatible">{tr('llm_protocol_openai')}</option>
          <option value="anthropic">{tr('llm_protocol_anthropic')}</option>
        </select>
      </label>
      <label class="field"><span>{tr('llm_endpoint')}</span>
        <input id="sv-llm-endpoint" type="text" value={llm.endpoint} onChange={field('endpoint')} /></label>
      <label class="field"><span>{tr('llm_model')}</span>
        <input id="sv-llm-model" type="text" value={llm.model} onChange={field('model')} /></label>
      <label class="field"><span>{tr('llm_apikey')}</span>
        <input id="sv-llm-apikey" type="password" autocomplete="off" spellcheck={false} value={llm.api_key}
               placeholder={tr('llm_apikey_ph')} onChange={field('api_key')} /></label>
      <div class="row-gap">
        <ProbeButton runner={runner} run={() => runLlmProbe(w.synced.state.llm, {endpoint: endpointOf})} />
      </div>
      <ProbePanel runner={runner} />
    </div>
  );
}

// ---- preferences

interface AutostartView {
  info?: bridge.AutostartInfo;
  busy: boolean;
  /** Which step failed and the core's reason: put into words at each render, in the current language. */
  error?: {key: 'set_prefs_autostart_read_failed' | 'set_prefs_autostart_failed'; reason: string};
}

const reasonText = (reason: string) => {
  const key = autostartReasonKey(reason);
  return key ? tr(key) : reason;
};

function AutostartRow({platform}: {platform: Platform}): JSX.Element {
  const [v, setV] = useState<AutostartView>({busy: true});
  const read = async () => {
    setV((o) => ({...o, busy: true}));
    const r = await bridge.autostartState();
    setV(r.ok ? {info: r.info, busy: false} : {busy: false, error: {key: 'set_prefs_autostart_read_failed', reason: r.reason}});
  };
  useEffect(() => {
    void read();
  }, []);
  const click = async () => {
    if (v.busy) return;
    if (!v.info) {
      await read();
      return;
    }
    const want = !v.info.enabled;
    setV((o) => ({...o, busy: true, error: undefined}));
    const r = await bridge.autostartSet(want);
    if (r.ok) {
      setV({info: r.info, busy: false});
      return;
    }
    const failed = {key: 'set_prefs_autostart_failed', reason: r.reason} as const;
    const again = await bridge.autostartState();
    setV(again.ok ? {info: again.info, busy: false, error: failed} : {busy: false, error: failed});
  };
  const on = v.info?.enabled === true;
  const busy = v.busy || !v.info;
  return (
    <div class="pref-row autostart-row" data-enabled={v.info ? String(on) : 'unknown'}>
      <div class="pref-text">
        <div>{tr('set_prefs_autostart')}</div>
        <div class="muted">{tr(platform === 'macos' ? 'dev_set_prefs_autostart_hint_macos' : 'set_prefs_autostart_hint')}</div>
      </div>
      <button type="button" role="switch" id="sv-autostart" aria-checked={on} aria-busy={busy} aria-label={tr('set_prefs_autostart')}
              class={`switch${on ? ' on' : ''}${busy ? ' busy' : ''}`} onClick={() => void click()}>
        <span class="knob" />
      </button>
      {v.error !== undefined && <div class="warn autostart-error">{`${tr(v.error.key)}${reasonText(v.error.reason)}`}</div>}
      {v.info?.registered_cmd !== undefined && (
        <div class="muted autostart-path">{tr('set_prefs_autostart_path')}<code>{v.info.registered_cmd}</code></div>
      )}
      {v.info?.registered_exe_exists === false && <div class="warn autostart-dead">{tr('set_prefs_autostart_dead')}</div>}
    </div>
  );
}

function PrefsSection({w, platform, autostart}: {w: SettingsWiring; platform: Platform; autostart: boolean}): JSX.Element {
  void activeCatalogue.value;
  const [theme, setTheme] = useState<ThemeChoice>(() => {
    const t = w.storage.get(THEME_STORAGE_KEY);
    return t === 'light' || t === 'dark' ? t : 'system';
  });
  const [resetDone, setResetDone] = useState(false);
  const sync = () => bridge.announcePrefsSync();
  return (
    <Section id="prefs" title={tr('set_prefs_title')}>
      <p class="muted">{tr('set_prefs_hint')}</p>
      <div class="pref-row">
        <div class="pref-text"><div>{tr('set_prefs_language')}</div><div class="muted">{tr('set_prefs_language_hint')}</div></div>
        <select id="sv-ui-language" aria-label="UI language" value={localeStore.locale} onChange={(e) => {
          const tag = (e.target as HTMLSelectElement).value;
          if (!isLocale(tag)) return;
          localeStore.setAndStore(tag);
          sync();
        }}>
          {LOCALES.map((l) => <option key={l.tag} value={l.tag} lang={l.tag}>{l.name}</option>)}
        </select>
      </div>
      <div class="pref-row">
        <div class="pref-text"><div>{tr('set_prefs_theme')}</div><div class="muted">{tr('set_prefs_theme_hint')}</div></div>
        <select id="sv-theme" aria-label="Theme" value={theme} onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          if (v !== 'system' && v !== 'light' && v !== 'dark') return;
          setTheme(v);
          if (w.theme) w.theme.choose(v);
          else w.storage.set(THEME_STORAGE_KEY, v);
          sync();
        }}>
          <option value="system">{tr('set_theme_system')}</option>
          <option value="light">{tr('set_theme_light')}</option>
          <option value="dark">{tr('set_theme_dark')}</option>
        </select>
      </div>
      {autostart && <AutostartRow platform={platform} />}
      <div class="pref-row">
        <div class="pref-text"><div>{tr('set_prefs_capsule_reset')}</div><div class="muted">{tr('set_prefs_capsule_reset_hint')}</div></div>
        <button type="button" class="btn small" id="sv-capsule-reset" onClick={() => {
          w.storage.set(CAPSULE_POS_KEY, '');
          setResetDone(true);
          setTimeout(() => setResetDone(false), 1200);
        }}>{resetDone ? tr('set_prefs_capsule_reset_done') : tr('set_prefs_capsule_reset')}</button>
      </div>
    </Section>
  );
}

// ---- about

function AboutSection({w}: {w: SettingsWiring}): JSX.Element {
  const [licences, setLicences] = useState(false);
  const [opening, setOpening] = useState(false);
  const [openError, setOpenError] = useState<string | undefined>(undefined);
  // The folder the core writes its log to: a changed data folder or SORVANE_FORENSIC_PATH moves
  // it. Without an answer the usual folder stands in.
  const [logFolder, setLogFolder] = useState<string | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void bridge.quiet('log_directory').then((folder) => {
      if (live && typeof folder === 'string' && folder !== '') setLogFolder(folder);
    });
    return () => {
      live = false;
    };
  }, []);
  const folder = logFolder ?? tr('set_about_log_path');
  const openLogs = async () => {
    setOpening(true);
    setOpenError(undefined);
    const r = await bridge.reasoned('open_log_directory');
    setOpening(false);
    if (!r.ok) {
      setOpenError(r.reason);
      bridge.pageLog('logdir', `open failed: ${r.reason}`);
    }
  };
  return (
    <Section id="about" title={tr('set_about_title')}>
      <div class="card">
        <div><span class="muted">{tr('set_about_version')}</span> <span id="sv-version">{APP_VERSION}</span></div>
        <button type="button" class="link-btn" aria-expanded={licences} onClick={() => setLicences(!licences)}>{tr('openSourceLicenses')}</button>
        {licences && <pre class="licences" tabIndex={0}>{OPEN_SOURCE_NOTICES}</pre>}
      </div>
      <div class="card">
        <h4>{tr('set_about_log_title')}</h4>
        <p class="muted">{tr('set_about_log_hint')}</p>
        <code id="sv-log-folder">{folder}</code>
        <button type="button" class="btn small" disabled={opening} onClick={() => void openLogs()}>
          {opening ? tr('set_about_log_opening') : tr('set_about_log_open')}
        </button>
        {openError !== undefined && (
          <p class="warn">{`${tr('set_about_log_open_failed')} ${folder} ${openError}`}</p>
        )}
      </div>
      <UpdateCard store={w.updates} />
    </Section>
  );
}

// ---- disclosures

function DataFlowDisclosure(): JSX.Element {
  const [failed, setFailed] = useState<string | undefined>(undefined);
  const open = async (path: string) => {
    const url = WEB_ORIGIN + path;
    const r = await bridge.reasoned('open_external_url', {url});
    setFailed(r.ok ? undefined : url);
  };
  const steps: Array<[string, number]> = [['🎙', 1], ['〰', 2], ['✨', 3], ['🖥', 4], ['🗂', 5]];
  return (
    <div class="disclosure">
      <p class="muted">{tr('disc_entry_sub')}</p>
      <p>{tr('disc_lead')}</p>
      <ol class="disc-steps">
        {steps.map(([marker, n]) => (
          <li key={n}>
            <span class="emoji">{marker}</span>
            <div>
              <strong>{tr(`disc_s${n}_title`)}</strong>
              <p>{tr(`disc_s${n}_body`)}</p>
              {n === 2 && <ul><li>{tr('disc_s2_cloud')}</li><li>{tr('disc_s2_byok')}</li><li>{tr('disc_s2_local')}</li></ul>}
            </div>
          </li>
        ))}
      </ol>
      <p class="muted">{tr('disc_more_on_site')}</p>
      <h4>{tr('disc_legal_title')}</h4>
      <div class="row-gap">
        <button type="button" class="link-btn" onClick={() => void open('/privacy')}>{tr('disc_legal_privacy')}</button>
        <button type="button" class="link-btn" onClick={() => void open('/terms')}>{tr('disc_legal_terms')}</button>
      </div>
      {failed !== undefined && <p class="warn">{`${tr('ext_open_failed')} `}<code>{failed}</code></p>}
      <p class="muted">{tr('disc_scope_note')}</p>
    </div>
  );
}

function InjectDisclosure(): JSX.Element {
  return (
    <div class="card">
      <strong>{tr('set_inject_clip_title')}</strong>
      <p>{tr('set_inject_clip_body')}</p>
      <p class="muted">{tr('set_inject_clip_backup')}</p>
    </div>
  );
}

// ---- the page

function SaveIndicatorView({w, phase}: {w: SettingsWiring; phase: string | undefined}): JSX.Element {
  const pending = useStore((l) => w.queue.onPending(l), () => w.queue.pending);
  const s = saveIndicator(pending, phase);
  return (
    <div class={`save-indicator ${s}`} data-state={s}>
      {s === 'saved' ? <><Icon name="check" /> <span>{tr('saved')}</span></>
        : <><Icon name="inbox" /> <span>{tr(s === 'pending_transient' ? 'saved_local' : 'dev_chan_lan_suspended')}</span></>}
      {s === 'pending_no_service' && (
        <div class="warn save-alert" role="alert">
          {tr('saved_local_no_service_hint')}{' '}
          <button type="button" class="link-btn" onClick={() => bridge.navigateMain('devices')}>{tr('set_account_goto_devices')}</button>
        </div>
      )}
    </div>
  );
}

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === 'auto' || o === 'scroll') return p;
  }
  return null;
}

export function SettingsPage({w, platform = 'linux', channel = 'lan', accountLines}: SettingsPageProps): JSX.Element {
  void activeCatalogue.value;
  const [active, setActive] = useState<SectionId>('account');
  const [cloud, setCloud] = useState<CloudStatus>(DEFAULT_CLOUD_STATUS);
  const [phase, setPhase] = useState<string | undefined>(undefined);
  const [jumpTo, setJump] = useState<{section: SectionId} | undefined>(undefined);
  const root = useRef<HTMLDivElement>(null);
  const nav = useRef<HTMLElement>(null);
  const jump = useRef<{id: SectionId; at: number; timer?: ReturnType<typeof setTimeout>} | undefined>(undefined);
  const startJump = useRef<(id: SectionId) => void>(() => {});
  const lastTop = useRef(-1);
  const offersAutostart = platform === 'windows' || platform === 'macos' || platform === 'linux';

  useEffect(() => {
    const stops: Array<() => void> = [];
    void bridge.seedThenListen(
      (onEvent) => bridge.listen('sorvane://cloud-state', (p) => {
        onEvent();
        setCloud(parseCloudStatus(p));
      }),
      () => bridge.cloudStatus(),
      setCloud,
    ).then((s) => stops.push(s));
    const readPhase = (s: unknown) => (isObject(s) && typeof s.phase === 'string' ? s.phase : undefined);
    void bridge.seedThenListen(
      (onEvent) => bridge.listen('sorvane://sidecar-state', (p) => {
        onEvent();
        setPhase(readPhase(p));
      }),
      async () => readPhase(await bridge.sidecarState()),
      setPhase,
    ).then((s) => stops.push(s));

    const container = scrollParent(root.current);
    const page = root.current;
    const bar = nav.current;
    const jumpEnds = (after: number) => {
      clearTimeout(jump.current?.timer);
      if (jump.current) jump.current.timer = setTimeout(endJump, after);
    };
    // A jump holds the tracking back until its scroll has come to rest: a smooth scroll over a long
    // page can outlast the fixed hold, and tracking its last frames would highlight the section it
    // passes through. At rest the jumped-to section stays highlighted while its heading shows, also
    // at the bottom of the page, where the last section would otherwise take over.
    const endJump = () => {
      const j = jump.current;
      jump.current = undefined;
      if (!j || !container || !bar) return;
      const head = document.querySelector(`#set-${j.id} > h3`)?.getBoundingClientRect();
      const box = container.getBoundingClientRect();
      if (head && head.top >= bar.getBoundingClientRect().bottom - 1 && head.bottom <= box.bottom) {
        lastTop.current = container.scrollTop;
        return;
      }
      track(false);
    };
    // The active section is the last one whose top has reached the bar's lower edge (plus 8 px):
    // the bar is sticky and takes two lines in some languages, so a fixed line would name the
    // section the bar covers.
    const track = (moved: boolean) => {
      if (!page || !container || !bar || page.offsetParent === null) return;
      if (jump.current) {
        if (moved) jumpEnds(Math.max(jump.current.at + CLICK_LOCK_MS - Date.now(), JUMP_REST_MS));
        return;
      }
      // A scroll event that did not move leaves the highlight as it is (a jump's at the bottom).
      if (moved && container.scrollTop === lastTop.current) return;
      lastTop.current = container.scrollTop;
      const top = container.getBoundingClientRect().top;
      const line = bar.getBoundingClientRect().bottom - top + 8;
      const tops = SECTIONS.map((s) => (document.getElementById(`set-${s.id}`)?.getBoundingClientRect().top ?? 0) - top);
      const i = activeSectionAt(tops, container.scrollTop, container.clientHeight, container.scrollHeight, line);
      setActive(SECTIONS[i]!.id);
    };
    startJump.current = (id: SectionId) => {
      clearTimeout(jump.current?.timer);
      jump.current = {id, at: Date.now()};
      jumpEnds(CLICK_LOCK_MS);
    };
    const onScroll = () => track(true);
    container?.addEventListener('scroll', onScroll, {passive: true});
    track(false);
    // The bar's height sets how far below the top a jump puts a section (its scroll margin); and
    // the page coming back into view (it is only hidden while another page shows) tracks again,
    // so the highlight matches where the content area now stands.
    let shown = page !== null && page.offsetParent !== null;
    const sizes = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(() => {
      if (page && bar && container) {
        const stuckAt = (parseFloat(getComputedStyle(bar).top) || 0) + (parseFloat(getComputedStyle(container).paddingTop) || 0);
        page.style.setProperty('--set-bar-h', `${Math.ceil(bar.offsetHeight + Math.max(0, stuckAt))}px`);
      }
      const now = page !== null && page.offsetParent !== null;
      if (now && !shown && !jump.current) track(false);
      shown = now;
    });
    if (page) sizes?.observe(page);
    if (bar) sizes?.observe(bar);
    const onJump = (e: Event) => {
      const d = (e as CustomEvent).detail;
      if (isObject(d) && (d.section === 'stt' || d.section === 'llm')) setJump({section: d.section});
    };
    window.addEventListener('sorvane:settings-section', onJump);
    return () => {
      stops.forEach((s) => s());
      container?.removeEventListener('scroll', onScroll);
      sizes?.disconnect();
      clearTimeout(jump.current?.timer);
      window.removeEventListener('sorvane:settings-section', onJump);
    };
  }, []);

  const go = (id: SectionId) => {
    setActive(id);
    startJump.current(id);
    document.getElementById(`set-${id}`)?.scrollIntoView?.({behavior: 'smooth', block: 'start'});
  };
  useEffect(() => {
    if (jumpTo) go(jumpTo.section);
  }, [jumpTo]);

  return (
    <div class="settings-page" ref={root}>
      <header class="settings-head">
        <div>
          <h2>{tr('settings_title')}</h2>
          <p class="muted">{tr('settings_savehint')}</p>
        </div>
        <SaveIndicatorView w={w} phase={phase} />
      </header>
      <nav class="settings-nav" ref={nav} aria-label={tr('settings_title')}>
        {SECTIONS.map((s) => (
          <button type="button" key={s.id} data-section={s.id} class={active === s.id ? 'set-nav-item active' : 'set-nav-item'}
                  aria-current={active === s.id ? 'true' : undefined} onClick={() => go(s.id)}>{tr(s.label)}</button>
        ))}
      </nav>
      <AccountSection cloud={cloud} channel={channel} accountLines={accountLines} />
      <Section id="stt" title={tr('stt_title')}><SttSettings w={w} /></Section>
      <Section id="llm" title={tr('llm_title')}><LlmSettings w={w} /></Section>
      <PrefsSection w={w} platform={platform} autostart={offersAutostart} />
      <AboutSection w={w} />
      <Section id="privacy" title={tr('disc_title')}><DataFlowDisclosure /></Section>
      <Section id="inject" title={tr('set_inject_title')}><InjectDisclosure /></Section>
    </div>
  );
}
