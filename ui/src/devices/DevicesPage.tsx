// The devices page: this computer's two channels (the local network and the cloud relay), pairing
// a phone, the paired phones, renaming this computer, going offline, choosing the LAN address the
// pairing QR carries, retrying the local service, and signing in to or out of the cloud.
import type {JSX} from 'preact';
import {useEffect, useRef, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {DEFAULT_CLOUD_STATUS, isObject, parseCloudStatus, type CloudStatus, type Dot,
  type PairedRow, type PairingView} from '../readers';
import type {SyncedSettings} from '../settings/synced';
import type {ConnectionState} from '../shell/connection';
import type {PageStorage} from '../storage';
import {useDialog} from '../ui/dialog';
import {Icon} from '../ui/icons';
import {tr} from '../ui/i18n';
import {CloudAccountLines, CloudSignInGuide, useAccountCard} from './CloudSignIn';
import {PairedList} from './PairedList';
import {PairingModal} from './PairingModal';
import {mergePaired, PairingSuccessDetector, readRemembered, REMEMBERED_KEY, type PairedView} from './paired';
import {chosenLanHost, groupPcid, infoWithHost, isLoopbackEndpoint, LAN_HOST_STORAGE_KEY, lanCandidates,
  withHost} from './pairing';
import {addPhoneChannel, cloudCardStatus, groupReady, joinEpochSum, lanCardStatus, reloadKey, selfConnection,
  sidecarHealthy, sidecarLabelKey, STATE_WORD, type CardStatus} from './status';
import './devices.css';

export const PAGE_VERSION = '0.3.119';
export const SIGN_OUT_ARM_MS = 30_000;
export const LOOPBACK_POLL_MS = 3_000;

export interface SidecarStatus {
  phase: string;
  endpoint?: string;
  detail?: string;
}

const EMPTY_INFO: PairingView = {short_code: null, endpoint: '', pc_name: '', connected: false, mobiles: 0};

function readSidecar(p: unknown): SidecarStatus | undefined {
  if (!isObject(p) || typeof p.phase !== 'string') return undefined;
  const s: SidecarStatus = {phase: p.phase};
  if (typeof p.endpoint === 'string') s.endpoint = p.endpoint;
  if (typeof p.detail === 'string' && p.detail !== '') s.detail = p.detail;
  return s;
}

function ChannelCardHead({channel, dot}: {channel: 'lan' | 'cloud'; dot: Dot}): JSX.Element {
  return (
    <div class="card-head">
      <span class={`badge badge-${channel}`}>{channel === 'lan' ? 'LAN' : 'CLOUD'}</span>
      <span class="card-title">{tr(channel === 'lan' ? 'dev_chan_lan' : 'dev_chan_cloud')}</span>
      <span class={`dot dot-${dot}`} />
      <span class="state-word">{tr(STATE_WORD[dot])}</span>
    </div>
  );
}

function SidecarFailureDetail({detail}: {detail: string}): JSX.Element {
  const [open, setOpen] = useState(false);
  const [copy, setCopy] = useState<'ok' | 'failed' | undefined>(undefined);
  const doCopy = async () => {
    try {
      await navigator.clipboard.writeText(detail);
      setCopy('ok');
      setTimeout(() => setCopy(undefined), 1200);
    } catch {
      setCopy('failed');
    }
  };
  return (
    <div class="sidecar-detail">
      <button type="button" class="link" onClick={() => setOpen(!open)}>{open ? '▾' : '▸'} {tr('model_detail')}</button>
      {open && (
        <div>
          <pre class="detail-text">{detail}</pre>
          <button type="button" class="small-btn" onClick={() => void doCopy()}>
            {tr(copy === 'ok' ? 'model_copied' : copy === 'failed' ? 'op_copy_failed' : 'op_copy')}
          </button>
        </div>
      )}
    </div>
  );
}

function LanPolishNotice({synced}: {synced?: SyncedSettings}): JSX.Element | null {
  const [state, setState] = useState(synced?.state);
  useEffect(() => synced?.subscribe(setState), [synced]);
  if (!state || (state.llmCapabilityUsable && !state.llmModelRejected)) return null;
  return (
    <div class="notice">
      <span>{tr(state.llmCapabilityUsable && state.llmModelRejected ? 'dev_lan_polish_model_rejected' : 'dev_lan_polish_no_model')}</span>
      <button type="button" class="small-btn" onClick={() => bridge.jumpToSettingsSection('llm')}>{tr('llm_setup_go_llm')}</button>
    </div>
  );
}

function OfflineSwitch({connection}: {connection: ConnectionState}): JSX.Element {
  const [busy, setBusy] = useState(false);
  const offline = connection.offline;
  const flip = async () => {
    if (busy) return;
    setBusy(true);
    const answer = await bridge.offlineSet(!offline);
    if (answer !== undefined) {
      connection.offline = answer;
      if (answer) connection.goOffline();
      connection.notify();
    }
    setBusy(false);
  };
  return (
    <div class="offline-switch" title={tr('dev_offline_hint')}>
      <button type="button" role="switch" aria-checked={!offline} aria-busy={busy} class={`switch${offline ? '' : ' on'}`}
              id="offline-switch" onClick={() => void flip()}><span class="knob" /></button>
      <span class={offline ? 'warn small' : 'small'}>{tr(offline ? 'dev_offline_active' : 'dev_online_label')}</span>
    </div>
  );
}

interface SelfPcCardProps {
  pcName: string;
  sidecarPhase?: string;
  cloud: CloudStatus;
  connection: ConnectionState;
  reload: () => void;
}

function SelfPcCard({pcName, sidecarPhase, cloud, connection, reload}: SelfPcCardProps): JSX.Element {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const name = pcName || 'Sorvane PC';
  const primary = connection.primary;
  const summary = selfConnection({connected: primary.connected === true, registered: primary.registered === true,
    channel: connection.channel, sidecarPhase, cloud});
  const save = async () => {
    if (saving) return;
    const next = draft.trim();
    if (next === '' || next === pcName) {
      setEditing(false);
      return;
    }
    setSaving(true);
    setFailed(false);
    const ok = await bridge.rename(next);
    setSaving(false);
    if (ok) {
      setEditing(false);
      reload();
    } else {
      setFailed(true);
    }
  };
  return (
    <section class="card self-card">
      <h3 class="section-title">{tr('dev_self')}</h3>
      {editing ? (
        <div class="rename">
          <input type="text" id="rename-input" maxLength={80} value={draft} autoFocus
                 onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
                 onKeyDown={(e) => {
                   if (e.key === 'Enter') void save();
                   if (e.key === 'Escape') setEditing(false);
                 }} />
          <button type="button" class="btn primary" id="rename-save" disabled={saving} onClick={() => void save()}>
            {tr(saving ? 'saving' : 'dev_rename_save')}
          </button>
          <button type="button" class="btn" onClick={() => setEditing(false)}>{tr('op_cancel')}</button>
          {failed && <p class="warn small">{tr('dev_rename_failed')}</p>}
        </div>
      ) : (
        <div class="self-name">
          <strong id="pc-name">{name}</strong>
          <button type="button" class="small-btn" id="rename" title={tr('dev_rename_hint')} disabled={primary.connected !== true}
                  onClick={() => {
                    setDraft(pcName);
                    setFailed(false);
                    setEditing(true);
                  }}>{tr('dev_rename')}</button>
        </div>
      )}
      <div class="muted small">{`${tr('set_about_version')} ${PAGE_VERSION}`}</div>
      <div class="self-conn"><span class={`dot dot-${summary.dot}`} /> <span>{summary.label}</span></div>
    </section>
  );
}

export interface DevicesPageProps {
  storage: PageStorage;
  connection: ConnectionState;
  synced?: SyncedSettings;
}

export function DevicesPage({storage, connection, synced}: DevicesPageProps): JSX.Element {
  const [, setTick] = useState(0);
  const [info, setInfo] = useState<PairingView>(EMPTY_INFO);
  const [infoAt, setInfoAt] = useState(Date.now());
  const [storedHost, setStoredHost] = useState<string | undefined>(() => storage.get(LAN_HOST_STORAGE_KEY) || undefined);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogChannel, setDialogChannel] = useState<'lan' | 'cloud'>('lan');
  const [cloudPcid, setCloudPcid] = useState<string | undefined>(undefined);
  const [cloudNode, setCloudNode] = useState<string | undefined>(undefined);
  const [cloud, setCloud] = useState<CloudStatus>(DEFAULT_CLOUD_STATUS);
  const [sidecar, setSidecar] = useState<SidecarStatus | undefined>(undefined);
  const [paired, setPaired] = useState<PairedView | null | undefined>(undefined);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [serviceOpen, setServiceOpen] = useState(false);
  const [accountOpen, setAccountOpen] = useState(false);
  const [armed, setArmed] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const [success, setSuccess] = useState(false);
  const [flashKey, setFlashKey] = useState<string | undefined>(undefined);

  // The latest values for the async loaders.
  const live = useRef({cloud, cloudPcid, dialogChannel, dialogOpen});
  live.current = {cloud, cloudPcid, dialogChannel, dialogOpen};
  const rows = useRef<PairedRow[]>([]);
  const loadingPhones = useRef<Promise<void> | undefined>(undefined);
  const queuedPhones = useRef(false);
  const detector = useRef<PairingSuccessDetector>();
  if (!detector.current) {
    detector.current = new PairingSuccessDetector(() => setDialogOpen(false), (text) => bridge.pageLog('devices', text));
  }

  const candidates = lanCandidates(info.lan_candidates);
  const chosen = chosenLanHost(candidates, storedHost);
  const shownInfo = infoWithHost(info, chosen);

  const loadInfo = async (channel: 'lan' | 'cloud'): Promise<PairingView> => {
    const next = await bridge.pairingInfo(channel);
    setInfo(next);
    setInfoAt(Date.now());
    const {cloud: status, cloudPcid: pcid} = live.current;
    if (channel === 'cloud') {
      setCloudPcid(next.pcid);
      setCloudNode(next.node);
    } else if (status.key_set && pcid === undefined) {
      const c = await bridge.pairingInfo('cloud');
      setCloudPcid(c.pcid);
      setCloudNode(c.node);
    }
    if (!live.current.cloud.key_set) {
      setCloudPcid(undefined);
      setCloudNode(undefined);
    }
    return next;
  };

  const loadPhonesOnce = async () => {
    const answer = await bridge.pairedPhones();
    if (!answer) {
      setPaired(null);
      return;
    }
    const merged = mergePaired(answer, readRemembered(storage), new Date().toISOString());
    storage.set(REMEMBERED_KEY, JSON.stringify(merged.remembered));
    rows.current = answer.rows;
    setPaired(merged.view);
    detector.current!.observe(answer.rows, joinEpochSum(connection.channels));
  };
  // One load at a time; a request while one runs queues exactly one more.
  const loadPhones = (): Promise<void> => {
    if (loadingPhones.current) {
      queuedPhones.current = true;
      return loadingPhones.current;
    }
    const run = (async () => {
      do {
        queuedPhones.current = false;
        await loadPhonesOnce();
      } while (queuedPhones.current);
      loadingPhones.current = undefined;
    })();
    loadingPhones.current = run;
    return run;
  };

  // Subscriptions: connection frames, the local service and the cloud status, the detector.
  useEffect(() => {
    const stops: Array<() => void> = [];
    let lastKey = '';
    const onConnection = () => {
      setTick((n) => n + 1);
      const key = reloadKey(connection);
      if (key === lastKey) return;
      lastKey = key;
      void loadInfo(live.current.dialogChannel);
      void loadPhones();
    };
    stops.push(connection.subscribe(onConnection));
    onConnection();
    stops.push(detector.current!.subscribe(() => {
      setSuccess(detector.current!.success);
      setFlashKey(detector.current!.flashKey);
    }));
    void bridge.seedThenListen(
      (onEvent) => bridge.listen('sorvane://sidecar-state', (p) => {
        onEvent();
        const s = readSidecar(p);
        if (!s) return;
        setSidecar(s);
        if (sidecarHealthy(s.phase)) void loadInfo(live.current.dialogChannel);
      }),
      async () => readSidecar(await bridge.sidecarState()),
      setSidecar,
    ).then((s) => stops.push(s));
    void bridge.seedThenListen(
      (onEvent) => bridge.listen('sorvane://cloud-state', (p) => {
        onEvent();
        live.current.cloud = parseCloudStatus(p);
        setCloud(live.current.cloud);
        void loadInfo(live.current.dialogChannel);
      }),
      () => bridge.cloudStatus(),
      setCloud,
    ).then((s) => stops.push(s));
    return () => {
      stops.forEach((s) => s());
      detector.current!.dispose();
    };
  }, []);

  // While the dialog is closed its channel follows the primary channel (a change of the primary,
  // or the dialog closing; never while "Add phone" is opening it on another channel).
  const primaryChannel = connection.channel;
  useEffect(() => {
    if (dialogOpen) return;
    setDialogChannel(primaryChannel);
    live.current.dialogChannel = primaryChannel;
  }, [primaryChannel, dialogOpen]);

  // An open dialog showing a loopback address keeps asking until a LAN address is known.
  const loopback = isLoopbackEndpoint(shownInfo.endpoint);
  useEffect(() => {
    if (!dialogOpen || !loopback) return;
    const timer = setInterval(() => void loadInfo(live.current.dialogChannel), LOOPBACK_POLL_MS);
    return () => clearInterval(timer);
  }, [dialogOpen, loopback]);

  // The sign-out confirmation disarms by itself.
  useEffect(() => {
    if (!armed) return;
    const timer = setTimeout(() => setArmed(false), SIGN_OUT_ARM_MS);
    return () => clearTimeout(timer);
  }, [armed]);
  useEffect(() => setArmed(false), [cloud.key_set]);
  // An inline confirmation among the card's controls: Esc closes it while the focus is in it.
  const signOutBox = useDialog<HTMLDivElement>(armed, () => setArmed(false), {modal: false});

  const addPhone = async () => {
    const channel = addPhoneChannel(connection.channel, live.current.cloud);
    setDialogChannel(channel);
    live.current.dialogChannel = channel;
    const first = await loadInfo(channel);
    if (first.connected && first.short_code === null) {
      const code = await bridge.refreshCode(channel);
      if (code !== undefined && code !== null) await loadInfo(channel);
    }
    detector.current!.arm(rows.current, joinEpochSum(connection.channels));
    setDialogOpen(true);
  };
  const closeDialog = () => {
    detector.current!.disarm();
    setDialogOpen(false);
  };
  const switchChannel = (channel: 'lan' | 'cloud') => {
    setDialogChannel(channel);
    live.current.dialogChannel = channel;
    void loadInfo(channel);
  };
  const chooseHost = (host: string) => {
    setStoredHost(host === '' ? undefined : host);
    if (host === '') {
      try {
        globalThis.localStorage?.removeItem(LAN_HOST_STORAGE_KEY);
      } catch {
        // the choice stays in memory for this visit
      }
    } else {
      storage.set(LAN_HOST_STORAGE_KEY, host);
    }
  };
  const retrySidecar = async () => {
    setRetrying(true);
    const s = readSidecar(await bridge.sidecarRetry());
    if (s) setSidecar(s);
    setRetrying(false);
  };
  const signOut = async () => {
    if (!armed) return;
    setArmed(false);
    const status = await bridge.cloudClearKey();
    live.current.cloud = status;
    setCloud(status);
  };

  // ---- the LAN card
  const lanFrame = connection.channels.lan;
  const lanConnected = lanFrame?.connected === true;
  const lanEndpoint = info.lan_endpoint ? withHost(info.lan_endpoint, chosen) : undefined;
  const lanStatus = lanCardStatus({sidecarPhase: sidecar?.phase, lanConnected, lanEndpoint});
  const lanAddress = lanEndpoint !== undefined ? lanEndpoint
    : info.channel === 'lan' || (info.channel === undefined && connection.channel === 'lan') ? shownInfo.endpoint || undefined : undefined;
  const phase = sidecar?.phase;
  const failed = phase === 'failed';
  const lanLoud = lanStatus.loudKey !== undefined;
  const mobilesText = (frame: {mobiles?: unknown} | undefined) => {
    const n = typeof frame?.mobiles === 'number' ? frame.mobiles : 0;
    return n > 0 ? tr('dev_chan_ready_mobiles', {n}) : tr('dev_chan_ready_no_mobiles');
  };
  // Every phase's label names the local service itself ("Local service running", "Starting the
  // local service…"): a title in front of it would say it twice.
  const serviceLabel = tr(sidecarLabelKey(phase));
  const serviceLine = !failed && !lanLoud ? (
    <button type="button" class="link service-line" onClick={() => setServiceOpen(!serviceOpen)}>
      <span class={`dot dot-${sidecarHealthy(phase) ? 'green' : 'grey'}`} /> {serviceLabel}
    </button>
  ) : (
    <div class="service-line">
      <span class={`dot dot-${sidecarHealthy(phase) ? 'green' : failed ? 'red' : 'grey'}`} /> {serviceLabel}
      {failed && (
        <button type="button" class="small-btn" disabled={retrying} onClick={() => void retrySidecar()}>
          {tr(retrying ? 'sidecar_retrying' : 'sidecar_retry')}
        </button>
      )}
    </div>
  );
  const lanCard = (
    <section class="card channel-card" id="card-lan" data-dot={lanStatus.dot}>
      <ChannelCardHead channel="lan" dot={lanStatus.dot} />
      <p class="status-text">{tr(lanStatus.statusKey)}</p>
      {lanConnected && <p class="small mobiles-text">{mobilesText(lanFrame)}</p>}
      {lanAddress !== undefined && <p class="lan-address mono">{lanAddress}</p>}
      {candidates.length > 0 && (
        <div class="lan-picker">
          <button type="button" class="link" onClick={() => setPickerOpen(!pickerOpen)}>{tr(pickerOpen ? 'dev_fold_less' : 'dev_lan_edit')}</button>
          {pickerOpen && (
            <div class="lan-candidates">
              <div class="muted small">{tr('dev_lan_listen')}</div>
              {candidates.map((c) => (
                <button type="button" key={c.address} class={`candidate${c.address === chosen ? ' chosen' : ''}`} title={tr('dev_lan_pick')}
                        data-address={c.address} onClick={() => chooseHost(c.address)}>
                  {c.address}
                  {c.nonStandard && ` · ${tr('dev_lan_nonstandard')}`}
                  {c.address === chosen && ` · ${tr('dev_lan_in_qr')}`}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      {serviceLine}
      {(serviceOpen || failed || lanLoud) && failed && sidecar?.detail !== undefined && <SidecarFailureDetail detail={sidecar.detail} />}
      {lanLoud && <p class="loud">{tr(lanStatus.loudKey!)}</p>}
      <LanPolishNotice synced={synced} />
    </section>
  );

  // ---- the cloud card
  const cloudFrame = connection.channels.cloud;
  const cloudConnected = cloudFrame?.connected === true;
  const cloudStatus = cloudCardStatus(cloud, cloudConnected);
  const account = useAccountCard(cloud);
  const cloudLoud = cloudStatus.loudText;
  const cloudCard = (
    <section class="card channel-card" id="card-cloud" data-dot={cloudStatus.dot}>
      <ChannelCardHead channel="cloud" dot={cloudStatus.dot} />
      <p class="status-text">
        {tr(cloudStatus.statusKey)}
        {cloudConnected && cloudNode !== undefined && <span class="muted small"> · {cloudNode}</span>}
      </p>
      {cloudConnected && <p class="small mobiles-text">{mobilesText(cloudFrame)}</p>}
      {cloudConnected && cloudPcid !== undefined && (
        <p class="small"><span class="muted">{tr('pair_pcid_label')}</span> <span class="mono">{groupPcid(cloudPcid)}</span></p>
      )}
      {cloudLoud !== undefined && <p class="loud">{cloudLoud}</p>}
      {cloud.key_set && cloudLoud === undefined && (
        <button type="button" class="link" id="account-fold" onClick={() => {
          setAccountOpen(!accountOpen);
          setArmed(false);
        }}>{tr(accountOpen ? 'dev_fold_less' : 'dev_fold_more')}</button>
      )}
      {cloud.key_set && (accountOpen || cloudLoud !== undefined) && (
        <div class="account">
          <div class="chip">{`${tr('cloud_key_label')} · ${tr('cloud_key_set')}`}</div>
          <CloudAccountLines card={account.card} onRetry={account.refresh} />
          {/* The button stays while the confirmation shows under it: the focus comes back to it. */}
          <button type="button" class="btn" id="sign-out" onClick={() => setArmed(true)}>{tr('cloud_key_clear')}</button>
          {armed && (
            <div class="sign-out-confirm" role="alertdialog" aria-labelledby="sign-out-q" aria-describedby="sign-out-what"
                 ref={signOutBox} tabIndex={-1}>
              <p><strong id="sign-out-q">{tr('cloud_key_clear_q')}</strong></p>
              <p class="small" id="sign-out-what">{tr('cloud_key_clear_confirm')}</p>
              <p class="small muted">{tr('cloud_key_clear_unaffected')}</p>
              <ul class="small"><li>{tr('cloud_key_clear_keeps_records')}</li><li>{tr('cloud_key_clear_keeps_account')}</li></ul>
              <button type="button" class="btn" id="sign-out-cancel" onClick={() => setArmed(false)}>{tr('dev_release_cancel')}</button>
              <button type="button" class="btn danger" id="sign-out-do" onClick={() => void signOut()}>{tr('cloud_key_clear_do')}</button>
            </div>
          )}
        </div>
      )}
      {!cloud.key_set && <CloudSignInGuide endpoint={cloud.endpoint} onSaved={(s) => {
        live.current.cloud = s;
        setCloud(s);
      }} />}
    </section>
  );

  const cards: CardStatus[] = [lanStatus, cloudStatus];
  const ready = groupReady(cards);
  return (
    <section class="page devices-page" id="page-devices">
      <div class="page-head">
        <h2>{tr('dev_title')}</h2>
        <OfflineSwitch connection={connection} />
        <button type="button" class="btn primary" id="add-phone" onClick={() => void addPhone()}>
          <Icon name="plus" /> {tr('dev_add_phone')}
        </button>
      </div>
      <div class="group-head" title={tr('dev_chan_group_hint')}>
        <span>{tr('dev_chan_group_title')}</span> <span class="muted small">{tr('dev_chan_group_ready', ready)}</span>
      </div>
      <div class="cards">
        {lanCard}
        {cloudCard}
      </div>
      <SelfPcCard pcName={info.pc_name} sidecarPhase={phase} cloud={cloud} connection={connection}
                  reload={() => void loadInfo(live.current.dialogChannel)} />
      <PairedList view={paired} reload={loadPhones} flashKey={flashKey} />
      <PairingModal open={dialogOpen} info={shownInfo} infoAt={infoAt} channel={dialogChannel} cloud={cloud} success={success}
                    onClose={closeDialog} onReload={() => void loadInfo(live.current.dialogChannel)} onChannel={switchChannel}
                    onCloudSaved={(s) => {
                      live.current.cloud = s;
                      setCloud(s);
                    }} />
    </section>
  );
}

