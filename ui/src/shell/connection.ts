// The main window's connection state, kept from the core's events for the whole life of the
// window, and the bridge wiring that feeds it.
import * as bridge from '../bridge/bridge';
import {isObject, finiteOr, readPairedAnswer} from '../readers';

export interface Frame {
  connected: boolean;
  registered: boolean;
  room_uuid: string | null;
  mobiles: number;
  reason: string;
  channel?: string;
  primary?: boolean;
  [member: string]: unknown;
}

export const initialPrimary = (): Frame => ({connected: false, registered: false, room_uuid: null, mobiles: 0, reason: 'init'});

export class ConnectionState {
  primary: Frame = initialPrimary();
  channels: {lan?: Frame; cloud?: Frame} = {};
  offline = false;
  frames = 0;
  lastConnected = false;
  lastMobiles = 0;
  phoneNames = new Map<string, string>();
  deviceUids = new Map<string, string>();
  private listeners = new Set<() => void>();

  get channel(): 'lan' | 'cloud' {
    return this.primary.channel === 'cloud' ? 'cloud' : 'lan';
  }
  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  notify(): void {
    for (const l of [...this.listeners]) l();
  }

  /** Keeps a frame as its channel's; one that is not marked non-primary also becomes the primary. */
  keep(frame: Record<string, unknown>): {becameConnected: boolean; mobilesChanged: boolean} {
    const ch = frame.channel === 'cloud' ? 'cloud' : 'lan';
    this.channels[ch] = {...initialPrimary(), ...this.channels[ch], ...frame} as Frame;
    let becameConnected = false, mobilesChanged = false;
    if (frame.primary !== false) {
      this.primary = {...this.primary, ...frame} as Frame;
      const connected = this.primary.connected === true;
      const mobiles = finiteOr(this.primary.mobiles, 0);
      becameConnected = connected && !this.lastConnected;
      mobilesChanged = mobiles !== this.lastMobiles;
      this.lastConnected = connected;
      this.lastMobiles = mobiles;
    }
    return {becameConnected, mobilesChanged};
  }

  goOffline(): void {
    const down = {connected: false, registered: false, mobiles: 0, reason: 'manual-offline'};
    for (const ch of ['lan', 'cloud'] as const) if (this.channels[ch]) this.channels[ch] = {...this.channels[ch]!, ...down};
    this.primary = {...this.primary, ...down};
    this.lastConnected = false;
    this.lastMobiles = 0;
  }
}

const fmt = (x: unknown) => (x === undefined ? '(absent)' : String(x));

export async function refreshPhoneNames(state: ConnectionState): Promise<void> {
  const answer = readPairedAnswer(await bridge.quiet('list_paired_mobiles'));
  if (!answer) return;
  for (const row of answer.rows) {
    state.phoneNames.set(row.pairing_id, row.mobile_name);
    if (row.device_uid !== undefined) state.deviceUids.set(row.pairing_id, row.device_uid);
  }
  state.notify();
}

/** Wires the connection, offline and snapshot feeds; answers the function that unwires them. */
export async function wireBridge(state: ConnectionState, hooks: {timeline?: () => () => void} = {}): Promise<() => void> {
  const log = (text: string) => bridge.pageLog('bridge', text);
  const stops: Array<() => void> = [];
  log('initBridge: wiring…');

  stops.push(bridge.listen('sorvane://connection', (payload) => {
    if (!isObject(payload)) return;
    state.frames++;
    log(`CONNECTION ← ui (channel=${fmt(payload.channel)} connected=${fmt(payload.connected)} ` +
        `registered=${fmt(payload.registered)} mobiles=${fmt(payload.mobiles)} primary=${fmt(payload.primary)})`);
    const {becameConnected, mobilesChanged} = state.keep(payload);
    state.notify();
    if (becameConnected || mobilesChanged) void refreshPhoneNames(state);
  }));

  const applyOffline = (offline: boolean) => {
    state.offline = offline;
    if (offline) state.goOffline();
    state.notify();
  };
  stops.push(await bridge.seedThenListen(
    (onEvent) => bridge.listen('sorvane://offline-state', (payload) => {
      onEvent();
      const offline = isObject(payload) && payload.offline === true;
      log(`OFFLINE_STATE ← ui (offline=${offline})`);
      applyOffline(offline);
    }),
    () => bridge.offlineState(),
    applyOffline,
  ));

  if (bridge.hasBridge()) {
    const seenBefore = state.frames;
    try {
      const list = await bridge.connectionSnapshot();
      if (state.frames !== seenBefore) {
        log('snapshot seed discarded — a live CONNECTION frame arrived while it was in flight');
      } else {
        const items: string[] = [];
        for (const entry of list) {
          if (!isObject(entry)) continue;
          state.keep(entry);
          items.push(`${entry.channel === 'cloud' ? 'cloud' : 'lan'}=${entry.connected === true}`);
        }
        log('seeded from snapshot: ' + (items.length === 0 ? '(no resident channel)' : items.join(' ')));
        state.notify();
      }
    } catch (e) {
      log('snapshot seed FAILED: ' + bridge.errorText(e));
    }
  }

  if (hooks.timeline) stops.push(hooks.timeline());
  void refreshPhoneNames(state);
  return () => stops.forEach((s) => s());
}
