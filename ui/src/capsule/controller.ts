// The capsule page's core: it listens to the core's events, keeps the capsule's state, and every
// 150 ms decides the window's height, click-through and visibility and drives the window through
// the capsule commands. Rendering reads `view` only.
import {signal} from '@preact/signals';
import * as bridge from '../bridge/bridge';
import {CACHED_CAUSES} from '../i18n/catalogue';
import {DEFAULT_CLOUD_STATUS, connectionFaultKey, isObject, nonEmptyText, parseCloudStatus, readPairedRows,
  type CloudStatus} from '../readers';
import type {PageStorage} from '../storage';
import {CapsuleForm, CapsuleVisibility, LatchWatchdog, RESURFACE_MS, TICK_MS, WINDOW_WIDTH, characterCount,
  focusTarget, mergeRecent, readEngineRetry, readLevel, readRecentRow, type EngineRetry, type FormState,
  type RecentRow} from './machines';
import {CapsulePlacement, type ScreenInfo} from './placement';
import {SegmentBuffer} from './transcript';

export interface Injected {
  target: string;
  metrics?: {chars: number; seconds: number};
  confirmed: boolean;
}
export interface InjectFailed {
  target: string;
  cached: boolean;
  uncertain: boolean;
  /** The result's error code (none without one); like `cachedCause`, a code that the card words
   * when drawn, so its reason reads in the language shown. */
  reason?: string;
  /** The error code when the result was buffered for one of the cached causes. */
  cachedCause?: string;
}

export interface CapsuleView {
  form: FormState;
  visible: boolean;
  speaking: boolean;
  connected: boolean;
  registered: boolean;
  mobiles: number;
  phonePresent: boolean;
  /** The shown phone's name; none shows the default text of the current language. */
  session?: string;
  channel: 'lan' | 'cloud';
  cloud: CloudStatus;
  sidecarPhase?: string;
  sidecarEndpoint: string;
  target: string;
  locked: boolean;
  interim: string;
  finalText: string;
  level: number;
  segs: number;
  speakElapsedMs?: number;
  injected?: Injected;
  injectFailed?: InjectFailed;
  diagOpen: boolean;
  recent: RecentRow[];
  mobileNames: Record<string, string>;
  engineProvider: string;
  engineStatus: string;
  engineKnown: boolean;
  engineRetry?: EngineRetry;
  engineSilent: boolean;
  /** The catalogue key of the last fault the connection summary gave; worded when drawn, so it
   * reads in the language shown. */
  lastLoudReason?: string;
}

export const EVENTS = [
  'sorvane://audio-start', 'sorvane://audio-stop', 'sorvane://audio-pause', 'sorvane://audio-resume',
  'sorvane://stt-interim', 'sorvane://stt-final', 'sorvane://stt-level', 'sorvane://stt-engine-status',
  'sorvane://inject-result', 'sorvane://focus-changed', 'sorvane://connection', 'sorvane://tray-summon',
  'sorvane://cloud-state', 'sorvane://sidecar-state', 'sorvane://history-updated', 'sorvane://history-deleted',
  'sorvane://ui-timeline-row-gone',
] as const;

export interface ControllerDeps {
  now: () => number;
  storage: PageStorage;
  screen: () => ScreenInfo | undefined;
}

const frameChannel = (f: Record<string, unknown>) => (f.channel === 'cloud' ? 'cloud' : 'lan');

export class CapsuleController {
  readonly form = new CapsuleForm();
  readonly visibility = new CapsuleVisibility();
  readonly watchdog = new LatchWatchdog();
  readonly transcript = new SegmentBuffer();
  readonly placement: CapsulePlacement;
  private s: CapsuleView = {
    form: 'idle', visible: false, speaking: false, connected: false, registered: false, mobiles: 0,
    phonePresent: false, channel: 'lan', cloud: {...DEFAULT_CLOUD_STATUS},
    sidecarEndpoint: '', target: '', locked: false, interim: '', finalText: '', level: 0, segs: 0,
    diagOpen: false, recent: [], mobileNames: {}, engineProvider: '', engineStatus: '', engineKnown: false,
    engineSilent: false,
  };
  readonly view = signal<CapsuleView>({...this.s});

  private lastPresenceEpoch = -1;
  private lastPhoneCount = -1;
  private utteranceStart = 0;
  private hadAudio = false;
  private lastHeight = -1;
  private lastClickThrough = false;
  private lastVisible = false;
  private nextSurface = 0;
  private namesRefreshing = false;
  // Channels whose live connection frame has arrived: the seed's frame for such a channel was
  // read before it and would put an older phone count back.
  private readonly liveChannels = new Set<string>();
  private stops: Array<() => void> = [];
  private tickTimer: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly deps: ControllerDeps) {
    this.placement = new CapsulePlacement(
      deps.storage,
      {
        caretRect: () => bridge.caretRect(),
        move: (x, y) => void bridge.capsule.move(x, y),
        startDrag: () => bridge.capsule.startDrag(),
        position: () => bridge.capsule.position(),
        onMoved: (h) => bridge.listen('sorvane://window-moved', () => h()),
      },
      (t) => this.log(t),
      deps.screen,
    );
  }

  log(text: string): void {
    bridge.pageLog('capsule', text);
  }

  get state(): CapsuleView {
    return this.s;
  }

  private publish(): void {
    this.view.value = {...this.s};
  }

  // ---- start and stop

  async start(): Promise<void> {
    this.placement.mount();
    const handlers: Record<(typeof EVENTS)[number], (p: unknown) => void> = {
      'sorvane://audio-start': (p) => this.onAudioStart(p),
      'sorvane://audio-stop': () => this.blankEngineRetry(),
      'sorvane://audio-pause': () => {
        this.visibility.onPhonePaused();
        this.log('audio:pause → capsule retreats (phone paused, still paired)');
      },
      'sorvane://audio-resume': () => {
        this.visibility.onPhoneResumed();
        this.log('audio:resume → capsule restored (phone foregrounded)');
      },
      'sorvane://stt-interim': (p) => this.onInterim(p),
      'sorvane://stt-final': (p) => this.onFinal(p),
      'sorvane://stt-level': (p) => {
        this.s.level = readLevel(p);
        this.watchdog.signal(this.deps.now());
      },
      'sorvane://stt-engine-status': (p) => this.onEngineStatus(p),
      'sorvane://inject-result': (p) => this.onInjectResult(p),
      'sorvane://focus-changed': (p) => {
        if (this.s.locked) return;
        const t = focusTarget(p);
        if (t !== this.s.target) this.s.target = t;
      },
      'sorvane://connection': (p) => {
        if (isObject(p)) this.liveChannels.add(frameChannel(p));
        this.onConnection(p);
      },
      'sorvane://tray-summon': () => {
        this.visibility.onTraySummon();
        this.log('tray summon → persistent (FSM re-sync)');
      },
      'sorvane://cloud-state': (p) => {
        this.s.cloud = parseCloudStatus(p);
      },
      'sorvane://sidecar-state': (p) => this.onSidecarState(p),
      'sorvane://history-updated': (p) => this.onHistoryUpdated(p),
      'sorvane://history-deleted': (p) => this.onRowGone(p),
      'sorvane://ui-timeline-row-gone': (p) => this.onRowGone(p),
    };
    for (const name of EVENTS) {
      this.stops.push(
        bridge.listen(name, (p) => {
          handlers[name](p);
          this.afterChange();
        }),
      );
    }
    // The seeds may answer late (the core can be busy connecting): the tick does not wait for them.
    this.tickTimer = setInterval(() => this.tick(), TICK_MS);
    await this.seed();
    this.tick();
  }

  private async seed(): Promise<void> {
    if (bridge.hasBridge()) {
      try {
        const list = await bridge.connectionSnapshot();
        const items = list.map((f) => {
          const ch = isObject(f) && typeof f.channel === 'string' ? f.channel : '(untagged)';
          const connected = isObject(f) && f.connected === true;
          const n = isObject(f) && typeof f.mobiles === 'number' ? f.mobiles : 0;
          return `${ch}=${connected}/${n}`;
        });
        this.log('connection seed: ' + (items.length === 0 ? '(no resident channel)' : items.join(' ')));
        for (const f of list) {
          if (!isObject(f) || !this.liveChannels.has(frameChannel(f))) this.onConnection(f);
        }
      } catch (e) {
        this.log('connection seed FAILED: ' + bridge.errorText(e));
      }
      this.s.cloud = await bridge.cloudStatus();
      const side = await bridge.sidecarState();
      if (side !== undefined) this.onSidecarState(side);
    }
  }

  stop(): void {
    for (const s of this.stops) s();
    this.stops = [];
    if (this.tickTimer !== undefined) clearInterval(this.tickTimer);
    this.placement.unmount();
  }

  // A hidden web view may run its timers late: whatever can show the capsule also runs a tick at
  // once, so showing never waits for the next timer.
  private afterChange(): void {
    this.tick();
  }

  // ---- events

  private onAudioStart(p: unknown): void {
    const now = this.deps.now();
    this.form.onSpeakingStart();
    this.visibility.onAudioStart();
    this.watchdog.start(now);
    this.transcript.reset(isObject(p) ? p.mode : undefined);
    this.republishTranscript();
    this.s.segs = 0;
    this.s.speakElapsedMs = 0;
    this.s.injected = undefined;
    this.s.injectFailed = undefined;
    this.blankEngineRetry();
    this.s.locked = true;
    this.utteranceStart = now;
    this.hadAudio = true;
  }

  private republishTranscript(): void {
    const display = this.transcript.display();
    const n = this.transcript.committedChars();
    this.s.finalText = display.slice(0, n);
    this.s.interim = display.slice(n);
  }

  private onInterim(p: unknown): void {
    if (this.s.engineStatus === 'reconnecting' || this.s.engineSilent) {
      this.s.engineStatus = 'ready';
      this.s.engineKnown = true;
    }
    this.s.engineSilent = false;
    this.s.engineRetry = undefined;
    this.form.onSpeakingStart();
    const o = isObject(p) ? p : {};
    const idx = typeof o.segment_idx === 'number' ? o.segment_idx : 0;
    this.transcript.onInterim(idx, typeof o.text === 'string' ? o.text : '');
    this.republishTranscript();
    this.watchdog.signal(this.deps.now());
  }

  private onFinal(p: unknown): void {
    const o = isObject(p) ? p : {};
    const idx = typeof o.segment_idx === 'number' ? o.segment_idx : 0;
    this.transcript.onFinal(idx, typeof o.text === 'string' ? o.text : '', o.is_segment === true);
    this.republishTranscript();
    this.s.segs += 1;
    this.watchdog.signal(this.deps.now());
  }

  private onEngineStatus(p: unknown): void {
    if (!isObject(p)) return;
    const provider = nonEmptyText(p.provider);
    if (provider !== undefined) this.s.engineProvider = provider;
    const st = p.status;
    if (st === 'loading' || st === 'ready' || st === 'reconnecting' || st === 'failed') {
      this.s.engineStatus = st;
      this.s.engineKnown = true;
      this.s.engineSilent = false;
      this.s.engineRetry = st === 'reconnecting' ? readEngineRetry(p, this.deps.now()) : undefined;
    }
  }

  private blankEngineRetry(): void {
    if (this.s.engineStatus === 'reconnecting') this.s.engineSilent = true;
    this.s.engineRetry = undefined;
  }

  private onInjectResult(p: unknown): void {
    if (!isObject(p)) return;
    const now = this.deps.now();
    const ok = p.ok === true;
    const error = typeof p.error === 'string' ? p.error : undefined;
    const rowId = typeof p.row_id === 'string' ? p.row_id : undefined;
    if (rowId !== undefined) {
      this.s.recent = this.s.recent.map((r) => {
        if (r.id !== rowId || r.channel !== p.channel) return r;
        const next = {...r, cachedCause: ok ? undefined : error};
        if (error === 'INJECT_SUBMISSION_UNCERTAIN') next.status = 'cached';
        return next;
      });
    }
    this.watchdog.stop();
    this.visibility.onSettled();
    const mode = typeof p.mode === 'string' ? p.mode : undefined;
    this.log(`settled ok=${ok} mode=${mode ?? '?'}`);
    this.s.locked = false;
    const it = isObject(p.inject_target) ? p.inject_target : {};
    const fw = isObject(p.focus_window) ? p.focus_window : {};
    const targetTitle = nonEmptyText(it.window_title) ?? (typeof p.target_window === 'string' ? p.target_window : '');
    const focusTitle = nonEmptyText(fw.window_title) ?? (typeof fw.process_name === 'string' ? fw.process_name : '');
    if (ok) {
      // The count is of what was typed: the minted row (its history event comes just before this
      // result) holds the delivered text; the display may have dropped settled segments already.
      const row = rowId !== undefined ? this.s.recent.find((r) => r.id === rowId && r.channel === p.channel) : undefined;
      const delivered = row !== undefined && row.entryType === 'transcript' ? row.text : this.transcript.heard();
      this.form.onInjected(now);
      this.s.injectFailed = undefined;
      if (targetTitle !== '') this.s.target = targetTitle;
      this.s.injected = {
        target: targetTitle,
        metrics: this.hadAudio
          ? {
              chars: characterCount(delivered),
              seconds: Math.max(0, (now - this.utteranceStart) / 1000),
            }
          : undefined,
        confirmed: p.focus_evidence === 'editable',
      };
    } else {
      this.form.onInjectFailed(now);
      this.s.injected = undefined;
      const cached = mode === 'cached';
      this.s.injectFailed = {
        target: targetTitle !== '' ? targetTitle : focusTitle,
        cached,
        uncertain: error === 'INJECT_SUBMISSION_UNCERTAIN',
        reason: error,
        cachedCause: cached && error !== undefined && CACHED_CAUSES.includes(error) ? error : undefined,
      };
    }
    this.hadAudio = false;
  }

  onConnection(f: unknown): void {
    if (!isObject(f) || f.primary === false) return;
    const channel = frameChannel(f);
    if (channel !== this.s.channel) this.s.recent = [];
    this.s.channel = channel;
    this.s.connected = f.connected === true;
    this.s.registered = f.registered === true;
    this.s.mobiles = typeof f.mobiles === 'number' && Number.isFinite(f.mobiles) ? f.mobiles : 0;
    this.s.phonePresent = this.s.mobiles > 0;
    let presenceChanged = false;
    if (typeof f.presence_epoch === 'number' && f.presence_epoch !== this.lastPresenceEpoch) {
      presenceChanged = true;
      this.lastPresenceEpoch = f.presence_epoch;
    }
    if (this.s.mobiles !== this.lastPhoneCount || presenceChanged) {
      this.lastPhoneCount = this.s.mobiles;
      void this.refreshNames();
    }
    if (presenceChanged) {
      this.log(`presence event (epoch=${this.lastPresenceEpoch}) phonePresent=${this.s.phonePresent}`);
    }
    this.visibility.onConnection(this.s.phonePresent, typeof f.room_uuid === 'string' ? f.room_uuid : undefined,
      presenceChanged);
  }

  async refreshNames(): Promise<void> {
    if (this.namesRefreshing || !bridge.hasBridge()) return;
    this.namesRefreshing = true;
    try {
      const answer = await bridge.quiet('list_paired_mobiles');
      const rows = readPairedRows(isObject(answer) ? answer.rows : undefined);
      if (!rows) return;
      const names: Record<string, string> = {};
      for (const r of rows) names[r.pairing_id] = r.mobile_name;
      this.s.mobileNames = names;
      if (!this.form.speaking) {
        const online = rows.filter((r) => r.online);
        this.s.session = online.length === 1 ? online[0].mobile_name : undefined;
      }
      this.publish();
    } finally {
      this.namesRefreshing = false;
    }
  }

  private onSidecarState(p: unknown): void {
    if (!isObject(p)) return;
    this.s.sidecarPhase = typeof p.phase === 'string' ? p.phase : undefined;
    const ep = nonEmptyText(p.endpoint);
    if (ep !== undefined) this.s.sidecarEndpoint = ep;
  }

  private onHistoryUpdated(p: unknown): void {
    if (!isObject(p) || p.item === undefined || p.channel !== this.s.channel) return;
    const row = readRecentRow(p.item, this.s.channel);
    if (!row) return;
    this.s.recent = mergeRecent(this.s.recent, row);
    if (row.mobileId !== undefined && !(row.mobileId in this.s.mobileNames)) void this.refreshNames();
  }

  private onRowGone(p: unknown): void {
    if (!isObject(p) || p.channel !== this.s.channel) return;
    const id = nonEmptyText(p.id);
    if (id !== undefined) this.s.recent = this.s.recent.filter((r) => r.id !== id);
  }

  // ---- the user

  toggleDrawer(): void {
    this.s.diagOpen = !this.s.diagOpen;
    this.tick();
  }

  dismiss(): void {
    if (this.form.speaking) {
      this.log('dismiss REFUSED — an utterance is in flight');
      return;
    }
    this.visibility.onDismiss();
    void bridge.capsule.hide();
    this.log('dismiss (× → tray, 3s suppress)');
    this.lastVisible = false;
    this.nextSurface = this.deps.now() + RESURFACE_MS;
    this.tick();
  }

  // ---- the tick

  tick(): void {
    const now = this.deps.now();
    if (this.watchdog.check(now)) {
      this.form.onSpeakingEnd();
      this.visibility.onSettled();
      this.s.locked = false;
      this.s.interim = '';
      this.log('latch-watchdog force-clear (6s signal starvation)');
    }
    if (this.s.engineRetry && now >= this.s.engineRetry.expiresAt) {
      this.blankEngineRetry();
      this.log(
        'engine reconnect cell blanked: no newer engine-status or interim before the frame deadline (progress silent)',
      );
    }
    this.s.speakElapsedMs = this.hadAudio ? Math.max(0, now - this.utteranceStart) : undefined;
    this.form.historyCount = this.s.recent.length;
    this.form.drawerOpen = this.s.diagOpen;
    this.s.form = this.form.state(now);
    this.s.visible = this.visibility.visible;
    this.s.speaking = this.form.speaking;
    const fault = connectionFaultKey({
      connected: this.s.connected, registered: this.s.registered, channel: this.s.channel,
      sidecarPhase: this.s.sidecarPhase, cloud: this.s.cloud,
    });
    if (fault !== undefined) this.s.lastLoudReason = fault;
    this.publish();

    const height = this.form.windowHeight(now);
    if (height !== this.lastHeight) {
      this.lastHeight = height;
      void bridge.capsule.resize(WINDOW_WIDTH, height);
    }
    const through = this.form.clickThrough(now);
    if (through !== this.lastClickThrough) {
      this.lastClickThrough = through;
      void bridge.capsule.clickThrough(through);
    }
    const visible = this.visibility.visible;
    if (visible !== this.lastVisible) {
      this.lastVisible = visible;
      this.nextSurface = now + RESURFACE_MS;
      if (visible) {
        void this.surface();
      } else {
        void bridge.capsule.hide();
        this.log('retreat to tray');
      }
    } else if (visible && now >= this.nextSurface) {
      this.nextSurface = now + RESURFACE_MS;
      void bridge.capsule.surface();
    }
  }

  private async surface(): Promise<void> {
    const anchor = this.placement.takeAnchor();
    if (anchor) {
      try {
        await anchor;
      } catch {
        // the caret is only a preference
      }
      if (!this.visibility.visible) {
        this.log('surface aborted — retreated while anchoring');
        return;
      }
    }
    await bridge.capsule.surface();
    this.log('surface (ambient, non-activating)');
  }
}
