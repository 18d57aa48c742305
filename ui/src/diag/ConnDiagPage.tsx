// The diagnostics page: the current channel's verdict, the lan endpoint and this machine's
// identifier, both channels and the local service, a one-shot test of the speech routes and the
// language model through the local server, and the focus probe that shows what the program sees in
// the window in front. It changes nothing; it is created on each visit and dropped on leaving.
import type {JSX} from 'preact';
import {useEffect, useRef, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {CHANNEL_LABEL_KEYS, DEFAULT_CLOUD_STATUS, SOCKET_LABEL_KEYS, connectionFaultKey, parseCloudStatus, summarizeConnection,
  type CloudStatus} from '../readers';
import type {FetchFn} from '../settings/models';
import {ProbeRunner} from '../settings/probes';
import type {SyncedSettings, SyncedState} from '../settings/synced';
import {useStore} from '../settings/wiring';
import type {ConnectionState} from '../shell/connection';
import {Icon} from '../ui/icons';
import {tr} from '../ui/i18n';
import {channelRowLook, channelRows, diagProbeRow, FaultMemory, focusVerdictDot, FocusProbe, hex, probeRowLook,
  readSidecarStatus, runDiagProbes, sidecarPhaseNamed, sidecarPhaseText, type DiagProbe, type FocusDiagnostic,
  type FocusProbeDeps, type SidecarStatus} from './diag';
import './diag.css';

export interface ConnDiagPageProps {
  connection: ConnectionState;
  synced?: Pick<SyncedSettings, 'state'>;
  /** Stand-ins for the tests: the probes' fetch and the focus probe's timers. */
  fetchFn?: FetchFn;
  focusDeps?: Partial<FocusProbeDeps>;
}

const NOTHING_SYNCED: Pick<SyncedState, 'routings' | 'llm'> = {
  routings: [],
  llm: {preset_id: '', protocol: 'openai-compatible', endpoint: '', api_key: '', model: ''},
};

interface LanInfo {
  endpoint: string;
  machineUid: string;
}

const lanInfo = async (): Promise<LanInfo> => {
  const view = await bridge.pairingInfo('lan');
  return {endpoint: view.endpoint, machineUid: view.machine_uid ?? ''};
};

function ChannelBadge({channel}: {channel: 'lan' | 'cloud'}): JSX.Element {
  // lan: three arcs over a dot; cloud: a cloud outline.
  const d = channel === 'lan'
    ? 'M3 9a13 13 0 0 1 18 0M6 12.5a8.5 8.5 0 0 1 12 0M9 16a4 4 0 0 1 6 0M12 19.5v.1'
    : 'M7 18h10a4 4 0 0 0 .6-8A6 6 0 0 0 6 9.5 4.3 4.3 0 0 0 7 18z';
  return (
    <span class={`chan-badge ${CHANNEL_LABEL_KEYS[channel]}`}>
      <svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"
           stroke-linejoin="round" aria-hidden="true"><path d={d} /></svg>
      <span>{tr(CHANNEL_LABEL_KEYS[channel])}</span>
    </span>
  );
}

function Row({id, label, children, loud}: {id: string; label: string; children: preact.ComponentChildren; loud?: boolean}): JSX.Element {
  return (
    <div class="diag-row" id={id}>
      <span class="diag-key muted">{label}</span>
      <span class={loud ? 'diag-value loud' : 'diag-value'}>{children}</span>
    </div>
  );
}

function FocusResult({d}: {d: FocusDiagnostic}): JSX.Element {
  return (
    <div class="diag-focus-result" id="diag-focus-result" data-verdict={d.verdict}>
      <Row id="diag-focus-verdict" label="verdict">
        <span class={`dot dot-${focusVerdictDot(d)}`} /> {d.verdict}
        {d.would_refuse !== null && <span class="loud"> · {d.would_refuse}</span>}
      </Row>
      <Row id="diag-focus-title" label="foreground_title">{d.foreground_title}</Row>
      <Row id="diag-focus-process" label="foreground_process">{d.foreground_process}</Row>
      <Row id="diag-focus-windows" label="foreground_hwnd">
        <code>{`${hex(d.foreground_hwnd)} focus=${hex(d.focus_hwnd)} caret=${hex(d.caret_hwnd)} ` +
          `gui_ok=${d.gui_info_ok} focus_is_fg=${d.focus_is_foreground}`}</code>
      </Row>
    </div>
  );
}

function FocusProbeCard({probe}: {probe: FocusProbe}): JSX.Element {
  const s = useStore((l) => probe.subscribe(l), () => probe.state);
  const busy = s.phase === 'counting' || s.phase === 'reading';
  return (
    <div class="card diag-focus">
      <p class="muted">
        {tr('diag_probe_hint_1a')} <b>{tr('diag_probe_hint_1b')}</b> {tr('diag_probe_hint_1c')}<br />
        {tr('diag_probe_hint_2a')} <b>{tr('diag_probe_hint_2b')}</b>
      </p>
      {s.phase === 'counting' && (
        <div class="diag-countdown" id="diag-focus-countdown"><span class="dot dot-orange" /> {tr('diag_probe_countdown')} · {s.left}</div>
      )}
      {s.phase === 'reading' && <div class="diag-countdown"><span class="dot dot-orange" /> {tr('probe_running')}</div>}
      {s.phase === 'failed' && <div class="loud" id="diag-focus-failed">{tr('diag_probe_failed')}{s.reason}</div>}
      {s.phase === 'done' && <FocusResult d={s.result} />}
      <button type="button" class="btn small" id="diag-focus-start" disabled={busy} onClick={() => probe.start()}>
        {tr('diag_probe_start')}
      </button>
    </div>
  );
}

export function ConnDiagPage({connection, synced, fetchFn, focusDeps}: ConnDiagPageProps): JSX.Element {
  const [cloud, setCloud] = useState<CloudStatus>(DEFAULT_CLOUD_STATUS);
  const [sidecar, setSidecar] = useState<SidecarStatus | undefined>(undefined);
  const [lan, setLan] = useState<LanInfo>({endpoint: '', machineUid: ''});
  const [, setTick] = useState(0);
  const [runner] = useState(() => new ProbeRunner<DiagProbe>());
  const [focus] = useState(() => new FocusProbe({read: () => bridge.withData('focus_diagnostic'), ...focusDeps}));
  const faults = useRef(new FaultMemory());
  const probes = useStore((l) => runner.subscribe(l), () => runner.state);

  const run = () => {
    const s = synced?.state ?? NOTHING_SYNCED;
    void runner.run(() => runDiagProbes(s.routings, s.llm, {endpoint: bridge.sidecarEndpoint, fetchFn}));
  };

  useEffect(() => {
    let live = true;
    const stops: Array<() => void> = [];
    const keep = (stop: () => void) => (live ? stops.push(stop) : stop());
    keep(connection.subscribe(() => setTick((n) => n + 1)));
    void bridge.seedThenListen(
      (onEvent) => bridge.listen('sorvane://sidecar-state', (p) => {
        onEvent();
        if (live) setSidecar(readSidecarStatus(p));
      }),
      async () => readSidecarStatus(await bridge.sidecarState()),
      (s) => live && setSidecar(s),
    ).then(keep);
    void bridge.seedThenListen(
      (onEvent) => bridge.listen('sorvane://cloud-state', (p) => {
        onEvent();
        if (!live) return;
        setCloud(parseCloudStatus(p));
        void (async () => {
          const c = await bridge.cloudStatus();
          const s = readSidecarStatus(await bridge.sidecarState());
          const l = await lanInfo();
          if (!live) return;
          setCloud(c);
          setSidecar(s);
          setLan(l);
        })();
      }),
      () => bridge.cloudStatus(),
      (c) => live && setCloud(c),
    ).then(keep);
    void lanInfo().then((l) => live && setLan(l));
    run();
    return () => {
      live = false;
      stops.forEach((s) => s());
      runner.reset();
      focus.dispose();
    };
  }, []);

  const primary = connection.primary;
  const channel = connection.channel;
  const summaryInput = {
    connected: primary.connected === true,
    registered: primary.registered === true,
    channel,
    sidecarPhase: sidecar?.phase,
    cloud,
  };
  const verdict = summarizeConnection(summaryInput);
  const lastFault = faults.current.note(connectionFaultKey(summaryInput));
  const mobiles = typeof primary.mobiles === 'number' && Number.isFinite(primary.mobiles) ? primary.mobiles : 0;
  const failed = sidecar?.phase === 'failed';

  return (
    <section class="page diag-page" id="page-diag">
      <h2>{tr('cap_diag')}</h2>
      <div class="card diag-verdict" id="diag-verdict" data-dot={verdict.dot}>
        <div class="verdict-head">
          <span class={`dot big dot-${verdict.dot}`} />
          <div>
            <div class="verdict-label"><b>{verdict.label}</b></div>
            <div class="muted verdict-channel">{tr(CHANNEL_LABEL_KEYS[channel])}</div>
          </div>
        </div>
        {lan.endpoint !== '' && <Row id="diag-endpoint" label={tr('diag_endpoint')}>{lan.endpoint}</Row>}
        <Row id="diag-socket" label={tr(SOCKET_LABEL_KEYS[channel])}>{tr(primary.connected === true ? 'cap_socket_ok' : 'cap_socket_down')}</Row>
        <Row id="diag-registered" label={tr('diag_registered')}>
          {tr(primary.registered === true ? 'diag_registered_yes' : 'diag_registered_no')}
        </Row>
        <Row id="diag-mobiles" label={tr('diag_mobiles')}>{String(mobiles)}</Row>
        <Row id="diag-machine-uid" label={tr('diag_machine_uid')}>
          {lan.machineUid !== '' ? lan.machineUid : tr('diag_machine_uid_unknown')}
        </Row>
        {lastFault !== undefined && <Row id="diag-loud" label={tr('diag_loud')} loud>{tr(lastFault)}</Row>}
      </div>

      <h3>{tr('diag_channels')}</h3>
      <div class="card diag-channels">
        {channelRows(connection.channels).map((row) => {
          const look = channelRowLook(row);
          return (
            <div class="diag-line" id={`diag-ch-${row.channel}`} key={row.channel} data-dot={look.dot}>
              <span class={`dot dot-${look.dot}`} />
              <ChannelBadge channel={row.channel} />
              <span class="diag-value">{tr(look.key)}</span>
            </div>
          );
        })}
        <div class="diag-line" id="diag-sidecar" data-phase={sidecar?.phase ?? ''}>
          <Icon name="gear" />
          {/* A phase's own label names the service already; a raw phase or none needs the title. */}
          {!sidecarPhaseNamed(sidecar) && <span>{tr('sidecar_title')}</span>}
          <span class={failed ? 'diag-value loud' : 'diag-value'}>{sidecarPhaseText(sidecar)}</span>
        </div>
        {failed && sidecar?.detail !== undefined && <pre class="diag-detail" id="diag-sidecar-detail">{sidecar.detail}</pre>}
      </div>

      <h3>{tr('diag_engines')}</h3>
      <div class="card diag-engines">
        {probes.running && probes.rows.length === 0 && (
          <div class="diag-line diag-probe-running"><span class="dot dot-orange" /> {tr('probe_running')}</div>
        )}
        {probes.rows.map((p, i) => {
          const row = diagProbeRow(p);
          const look = probeRowLook(row);
          return (
            <div class="diag-line diag-probe-row" key={i} data-dot={look.dot}>
              <span class={`dot dot-${look.dot}`} />
              <span class="diag-probe-label">{row.label}</span>
              <span class={look.loud ? 'diag-value loud' : 'diag-value'}>{look.value}</span>
            </div>
          );
        })}
        <div class="diag-actions">
          <button type="button" class="btn small" id="diag-test" disabled={probes.running} onClick={run}>
            {tr(probes.running ? 'probe_running' : 'test_conn')}
          </button>
          <span class="muted diag-hint">{tr('probe_hint')}</span>
        </div>
      </div>

      <h3>{tr('diag_focus_probe')}</h3>
      <FocusProbeCard probe={focus} />
    </section>
  );
}
