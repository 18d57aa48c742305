// The bridge module: every call into the core and every event from it goes through here. Without
// the window shell's bridge object (a plain browser) each operation answers its stated default.
import {isObject, parseCloudStatus, readPairedAnswer, readPairingView, type CloudStatus, type PairedAnswer,
  type PairingView} from '../readers';

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

/** The object the window shell puts on every page of its own scheme. */
export interface ShellBridge {
  readonly label: string;
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(name: string, cb: (e: BridgeEvent) => void): (() => void) | unknown;
  emit(name: string, payload?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __SORVANE__?: ShellBridge;
  }
}

export const NO_BRIDGE_REASON =
  'The desktop bridge is unavailable: this page is not running inside the Sorvane window shell.';

/** The canonical cloud endpoint and the retired ones, both sent with `cloud_status`. */
export const CANONICAL_CLOUD_ENDPOINT = 'https://cloud.sorvane.com';
export const LEGACY_CLOUD_ENDPOINTS: readonly string[] = ['https://relay.sorvane.com'];

export function bridge(): ShellBridge | undefined {
  const b = typeof window === 'undefined' ? undefined : window.__SORVANE__;
  return b && typeof b.invoke === 'function' ? b : undefined;
}

export const hasBridge = (): boolean => bridge() !== undefined;

/** An error as the text the pages show: a text unchanged, an error's message, else its text form. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (isObject(error) && typeof error.message === 'string') return error.message;
  try {
    return String(error);
  } catch {
    return '<unrenderable error>';
  }
}

/** The raw call: rejects with the core's error text. */
export async function invokeRaw(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const b = bridge();
  if (!b) throw NO_BRIDGE_REASON;
  return b.invoke(command, args);
}

export async function quiet(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const b = bridge();
  if (!b) return undefined;
  try {
    return await b.invoke(command, args);
  } catch (e) {
    console.warn(`[sorvane] invoke ${command} failed`, e);
    return undefined;
  }
}

export type Reasoned = {ok: true} | {ok: false; reason: string};
export type WithData<T = unknown> = {ok: true; data: T} | {ok: false; reason: string};

export async function reasoned(command: string, args: Record<string, unknown> = {}): Promise<Reasoned> {
  const b = bridge();
  if (!b) return {ok: false, reason: NO_BRIDGE_REASON};
  try {
    await b.invoke(command, args);
    return {ok: true};
  } catch (e) {
    return {ok: false, reason: errorText(e)};
  }
}

export async function withData(command: string, args: Record<string, unknown> = {}): Promise<WithData> {
  const b = bridge();
  if (!b) return {ok: false, reason: NO_BRIDGE_REASON};
  try {
    return {ok: true, data: await b.invoke(command, args)};
  } catch (e) {
    return {ok: false, reason: errorText(e)};
  }
}

// ---- events

/** Listens to an event; the handler gets its payload. Answers the stop function. */
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  const stop = b.listen(event, (e: BridgeEvent) => handler(isObject(e) ? e.payload : undefined));
  return typeof stop === 'function' ? (stop as () => void) : () => {};
}

/** Emits a page event; false without the bridge or when the core refuses it. */
export async function emit(event: string, payload: unknown): Promise<boolean> {
  const b = bridge();
  if (!b) return false;
  try {
    await b.emit(event, payload);
    return true;
  } catch {
    return false;
  }
}

/**
 * Subscribes first, then reads; the read value is applied only when no event arrived meanwhile,
 * so a live event always wins over a seed that was in flight.
 */
export async function seedThenListen<T>(
  subscribe: (onEvent: () => void) => () => void,
  read: () => Promise<T | undefined>,
  apply: (value: T) => void,
): Promise<() => void> {
  let events = 0;
  const stop = subscribe(() => {
    events++;
  });
  const value = await read();
  if (events === 0 && value !== undefined) apply(value);
  return stop;
}

// ---- page log

const logCounters = new Map<string, number>();

export function pageLog(tag: string, text: string): void {
  const n = (logCounters.get(tag) ?? 0) + 1;
  logCounters.set(tag, n);
  const b = bridge();
  if (!b) return;
  b.invoke('append_forensic', {line: `fe.${tag}#${n} ${text}`}).catch(() => undefined);
}

export function resetPageLogCounters(): void {
  logCounters.clear();
}

// ---- navigation

export const MAIN_PAGES = ['devices', 'timeline', 'settings', 'diag'] as const;
export type MainPage = (typeof MAIN_PAGES)[number];
export const isMainPage = (x: unknown): x is MainPage => typeof x === 'string' && (MAIN_PAGES as readonly string[]).includes(x);

/** Emits a page event; a bridge that refuses it leaves the warning in the console. */
function announce(event: string, payload: unknown, warning: string): void {
  if (!bridge()) return;
  void emit(event, payload).then((sent) => {
    if (!sent) console.warn(warning);
  });
}

export function navigateMain(page: MainPage): void {
  window.dispatchEvent(new CustomEvent('sorvane:ui-navigate', {detail: {page}}));
  announce('sorvane://ui-navigate', {page}, '[sorvane] navigate emit failed');
}

/** Tells the capsule that the user removed a row, so it drops it from its recent list. */
export function announceRowGone(id: string, channel: string): void {
  announce('sorvane://ui-timeline-row-gone', {id, channel}, '[sorvane] timeline-row-gone emit failed');
}

/** Tells every page to re-read the language and the theme from local storage. */
export function announcePrefsSync(): void {
  announce('sorvane://ui-prefs-sync', {}, '[sorvane] prefs-sync emit failed');
}

export interface EventIo {
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  emit: (event: string, payload: unknown) => Promise<boolean>;
}

/**
 * Answers the capsule's re-inject requests with the handler's outcome; a handler that fails answers
 * null. Requests without a text id and nonce or with another channel than lan or cloud are ignored.
 */
export function serveReinject(
  handler: (id: string, channel: 'lan' | 'cloud') => unknown,
  io: EventIo = {listen, emit},
): () => void {
  return io.listen('sorvane://ui-timeline-reinject', (p) => {
    if (!isObject(p)) return;
    const {id, channel, nonce} = p;
    if (typeof id !== 'string' || id === '' || typeof nonce !== 'string' || nonce === '') return;
    if (channel !== 'lan' && channel !== 'cloud') return;
    void (async () => {
      let reply: unknown = null;
      try {
        reply = await handler(id, channel);
      } catch {
        console.warn('[sorvane] reinject serve failed');
        reply = null;
      }
      await io.emit('sorvane://ui-timeline-reinject-done', {nonce, reply});
    })();
  });
}

export function jumpToSettingsSection(section: 'stt' | 'llm'): void {
  navigateMain('settings');
  window.dispatchEvent(new CustomEvent('sorvane:settings-section', {detail: {section}}));
}

// ---- command wrappers

const exactlyTrue = async (p: Promise<unknown>) => (await p) === true;

export const settingsUpdate = (key: string, value: unknown, stamp: string) =>
  exactlyTrue(invokeOrUndefined('settings_update', {key, value, stamp}));
export const settingsList = async (): Promise<unknown[]> => {
  const a = await quiet('settings_list');
  return Array.isArray(a) ? a : [];
};
export const reInjectLocally = (text: string, id: string) => quiet('timeline_reinject', {text, id});
export const reInjectImageLocally = (id: string) => quiet('timeline_reinject_image', {id});
export const rowImage = (id: string) => quiet('timeline_image', {id});
export const dropRowImages = (ids: string[]): void => {
  void quiet('timeline_images_drop', {ids});
};
export const pairingInfo = async (channel: string): Promise<PairingView> =>
  readPairingView(await quiet('pairing_code', {channel}));
export const refreshCode = (channel: string) => quiet('refresh_pairing_code', {channel});
export const pairedPhones = async (): Promise<PairedAnswer | undefined> =>
  readPairedAnswer(await quiet('list_paired_mobiles'));
export const release = (id: string, revoke: boolean, channel: string) =>
  exactlyTrue(quiet('release_mobile', {id, revoke, channel}));
export const rename = (name: string) => exactlyTrue(quiet('pc_rename', {name}));
export const focusReport = (editable: boolean): void => {
  void quiet('self_focus_report', {editable});
};
export const sidecarState = () => quiet('sidecar_state');
export const sidecarRetry = () => quiet('sidecar_retry');
export const sidecarEndpoint = async (): Promise<string | undefined> => {
  const s = await sidecarState();
  return isObject(s) && typeof s.endpoint === 'string' ? s.endpoint : undefined;
};
export const cloudStatus = async (): Promise<CloudStatus> =>
  parseCloudStatus(await quiet('cloud_status', {canonical: CANONICAL_CLOUD_ENDPOINT, legacy: [...LEGACY_CLOUD_ENDPOINTS]}));
export const cloudSaveKey = async (key: string, endpoint: string): Promise<CloudStatus> =>
  parseCloudStatus(await quiet('cloud_save_key', {key, endpoint}));
export const cloudClearKey = async (): Promise<CloudStatus> => parseCloudStatus(await quiet('cloud_clear_key'));

/** The account commands: "no_bridge" when nothing came back, else the answer through the account card's reader. */
export type NoBridge = {outcome: 'no_bridge'};
export async function accountFetch<T>(read: (answer: unknown) => T): Promise<T | NoBridge> {
  const a = await quiet('cloud_account_fetch');
  return a === undefined || a === null ? {outcome: 'no_bridge'} : read(a);
}
export async function verificationResend<T>(read: (answer: unknown) => T): Promise<T | NoBridge> {
  const a = await quiet('cloud_verification_resend');
  return a === undefined || a === null ? {outcome: 'no_bridge'} : read(a);
}

export interface AutostartInfo {
  enabled: boolean;
  exe_path: string;
  registered_cmd?: string;
  registered_exe_exists?: boolean;
}
export type AutostartAnswer = {ok: true; info: AutostartInfo} | {ok: false; reason: string};

function readAutostart(r: WithData, shapeReason: string): AutostartAnswer {
  if (!r.ok) return r;
  const d = r.data;
  if (!isObject(d) || typeof d.enabled !== 'boolean' || typeof d.exe_path !== 'string') {
    return {ok: false, reason: shapeReason};
  }
  const info: AutostartInfo = {enabled: d.enabled, exe_path: d.exe_path};
  if (typeof d.registered_cmd === 'string') info.registered_cmd = d.registered_cmd;
  if (typeof d.registered_exe_exists === 'boolean') info.registered_exe_exists = d.registered_exe_exists;
  return {ok: true, info};
}
export const autostartState = async () =>
  readAutostart(await withData('autostart_state'), 'autostart_state_unrecognised_shape');
export const autostartSet = async (enable: boolean) =>
  readAutostart(await withData('autostart_set', {enable}), 'autostart_set_unrecognised_shape');

const offlineOf = (a: unknown) => (isObject(a) && typeof a.offline === 'boolean' ? a.offline : undefined);
export const offlineState = async () => offlineOf(await quiet('offline_state'));
export const offlineSet = async (enable: boolean) => offlineOf(await quiet('offline_set', {enable}));

export const caretRect = () => quiet('caret_rect');
export const showMain = (): void => {
  void quiet('show_main');
};
export const copyPicture = (id: string, thumb: unknown) => reasoned('capsule_copy_image', {id, thumb});
export const connectionSnapshot = async (): Promise<unknown[]> => {
  const a = await invokeRaw('connection_snapshot');
  return Array.isArray(a) ? a : [];
};
export const uiLocaleSet = (locale: string): void => {
  void quiet('ui_locale_set', {locale});
};

/** The capsule window's commands. */
export const capsule = {
  position: async (): Promise<{x: number; y: number} | undefined> => {
    const a = await quiet('capsule_position');
    return isObject(a) && typeof a.x === 'number' && typeof a.y === 'number' ? {x: a.x, y: a.y} : undefined;
  },
  startDrag: async (): Promise<boolean> => {
    const b = bridge();
    if (!b) return false;
    try {
      await b.invoke('capsule_start_drag', {});
      return true;
    } catch (e) {
      console.warn('[sorvane] capsule_start_drag failed', e);
      return false;
    }
  },
  copyText: async (text: string): Promise<Reasoned> => reasoned('capsule_copy_text', {text}),
  hide: () => quiet('capsule_hide'),
  surface: () => quiet('capsule_surface'),
  move: (x: number, y: number) => quiet('capsule_move', {x, y}),
  resize: (width: number, height: number) => quiet('capsule_resize', {width, height}),
  clickThrough: (ignore: boolean) => quiet('capsule_click_through', {ignore}),
};

/** The main window's own frame: drag, minimise, maximise or restore, close (the core hides it). */
export const windowOps = {
  minimize: () => quiet('plugin:window|minimize'),
  toggleMaximize: () => quiet('plugin:window|toggle_maximize'),
  isMaximized: async (): Promise<boolean> => (await quiet('plugin:window|is_maximized')) === true,
  startDragging: () => quiet('plugin:window|start_dragging'),
  startResizing: (edge: string) => quiet('plugin:window|start_resize_dragging', {edge}),
  close: () => quiet('plugin:window|close'),
};

async function invokeOrUndefined(command: string, args: Record<string, unknown>): Promise<unknown> {
  return quiet(command, args);
}
