// Readers of command answers and event payloads (every field checked, a default otherwise) and the
// small text formatters several pages share. Outside text stays text: nothing here builds markup.
import * as v from 'valibot';
import {t, localeStore, type LocaleStore} from './i18n/catalogue';

export type Json = unknown;

export const isObject = (x: unknown): x is Record<string, unknown> =>
  typeof x === 'object' && x !== null && !Array.isArray(x);
export const textOr = (x: unknown, d: string): string => (typeof x === 'string' ? x : d);
export const optText = (x: unknown): string | undefined => (typeof x === 'string' ? x : undefined);
export const nonEmptyText = (x: unknown): string | undefined => (typeof x === 'string' && x !== '' ? x : undefined);
export const finiteOr = (x: unknown, d: number): number => (typeof x === 'number' && Number.isFinite(x) ? x : d);
export const optFinite = (x: unknown): number | undefined =>
  typeof x === 'number' && Number.isFinite(x) ? x : undefined;

// ---- CloudStatus

export const READINESS = ['ready', 'rejected', 'no_endpoint', 'no_key', 'key_expired'] as const;
export type Readiness = (typeof READINESS)[number];

export interface CloudStatus {
  endpoint: string;
  key_set: boolean;
  key_head?: string;
  plan?: string;
  subject?: string;
  expires_at?: number;
  readiness: Readiness;
  auth_error?: string;
}

export const DEFAULT_CLOUD_STATUS: CloudStatus = Object.freeze({endpoint: '', key_set: false, readiness: 'no_key'});

const optionalText = v.fallback(v.optional(v.string()), undefined);
const CloudStatusSchema = v.object({
  endpoint: v.fallback(v.string(), ''),
  key_set: v.fallback(v.boolean(), false),
  key_head: optionalText,
  plan: optionalText,
  subject: optionalText,
  auth_error: optionalText,
  expires_at: v.fallback(v.optional(v.pipe(v.number(), v.finite())), undefined),
  readiness: v.fallback(v.picklist(READINESS), 'no_key'),
});

export function parseCloudStatus(value: unknown): CloudStatus {
  if (!isObject(value)) return {...DEFAULT_CLOUD_STATUS};
  const read = v.parse(CloudStatusSchema, value);
  const out: CloudStatus = {endpoint: read.endpoint, key_set: value.key_set === true, readiness: read.readiness};
  for (const k of ['key_head', 'plan', 'subject', 'auth_error'] as const) if (read[k] !== undefined) out[k] = read[k];
  if (read.expires_at !== undefined) out.expires_at = read.expires_at;
  return out;
}

// ---- pairing view

export interface PairingView {
  short_code: string | null;
  endpoint: string;
  pc_name: string;
  connected: boolean;
  mobiles: number;
  lan_candidates?: string[];
  lan_endpoint?: string;
  expires_in_ms?: number;
  machine_uid?: string;
  channel?: 'lan' | 'cloud';
  lan_tls_fp?: string;
  node?: string;
  pcid?: string;
}

export function readPairingView(value: unknown): PairingView {
  if (!isObject(value)) return {short_code: null, endpoint: '', pc_name: '', connected: false, mobiles: 0};
  const out: PairingView = {
    short_code: typeof value.short_code === 'string' ? value.short_code : null,
    endpoint: textOr(value.endpoint, ''),
    pc_name: textOr(value.pc_name, ''),
    connected: value.connected === true,
    mobiles: finiteOr(value.mobiles, 0),
  };
  if (Array.isArray(value.lan_candidates)) {
    out.lan_candidates = value.lan_candidates.filter((c): c is string => typeof c === 'string' && c !== '');
  }
  if (typeof value.lan_endpoint === 'string') out.lan_endpoint = value.lan_endpoint;
  const exp = optFinite(value.expires_in_ms);
  if (exp !== undefined) out.expires_in_ms = exp;
  if (value.channel === 'lan' || value.channel === 'cloud') out.channel = value.channel;
  for (const k of ['machine_uid', 'lan_tls_fp', 'node', 'pcid'] as const) {
    const s = nonEmptyText(value[k]);
    if (s !== undefined) out[k] = s;
  }
  return out;
}

// ---- paired phones

export interface PairedRow {
  pairing_id: string;
  mobile_name: string;
  paired_at: string;
  last_seen_at?: string;
  online: boolean;
  channel: 'lan' | 'cloud';
  device_uid?: string;
  client: 'web' | 'app';
}

export function readPairedRows(list: unknown): PairedRow[] | undefined {
  if (!Array.isArray(list)) return undefined;
  const rows: PairedRow[] = [];
  for (const e of list) {
    if (!isObject(e) || typeof e.pairing_id !== 'string' || e.pairing_id === '') continue;
    const row: PairedRow = {
      pairing_id: e.pairing_id,
      mobile_name: nonEmptyText(e.mobile_name) ?? t('dev_paired_default_name'),
      paired_at: textOr(e.paired_at, ''),
      online: e.online === true,
      channel: e.channel === 'cloud' ? 'cloud' : 'lan',
      client: e.client === 'web' ? 'web' : 'app',
    };
    const seen = nonEmptyText(e.last_seen_at);
    if (seen !== undefined) row.last_seen_at = seen;
    if (typeof e.device_uid === 'string' && e.device_uid.trim() !== '') row.device_uid = e.device_uid.trim();
    rows.push(row);
  }
  return rows;
}

export interface PairedAnswer {
  rows: PairedRow[];
  unreachable: Array<'lan' | 'cloud'>;
}

export function readPairedAnswer(value: unknown): PairedAnswer | undefined {
  if (!isObject(value)) return undefined;
  const rows = readPairedRows(value.rows);
  if (!rows) return undefined;
  const unreachable = Array.isArray(value.unreachable)
    ? value.unreachable.filter((c): c is 'lan' | 'cloud' => c === 'lan' || c === 'cloud')
    : [];
  return {rows, unreachable};
}

// ---- Cloud Key shape

export function isCloudKeyShape(text: unknown): boolean {
  if (typeof text !== 'string') return false;
  const parts = text.trim().split('.');
  return parts.length === 3 && parts.every((p) => /^[A-Za-z0-9_=-]+$/.test(p));
}

// ---- connection summaries

export type Dot = 'green' | 'yellow' | 'red' | 'grey';
export interface Summary {
  dot: Dot;
  label: string;
  detail?: string;
}
export interface SummaryInput {
  connected: boolean;
  registered: boolean;
  channel: 'lan' | 'cloud';
  sidecarPhase?: string;
  cloud: CloudStatus;
}

/** The catalogue key of the fault a cloud status shows, or none. */
export function cloudFaultKey(status: CloudStatus): string | undefined {
  switch (status.readiness) {
    case 'rejected':
      switch (status.auth_error) {
        case 'KEY_MALFORMED': return 'cloud_err_malformed';
        case 'AUTH_TOKEN_EXPIRED': case 'AUTH_TOKEN_INVALID': case 'auth:expired': return 'cloud_err_expired';
        case 'ACCOUNT_RESTRICTED': return 'cloud_err_restricted';
        case 'PCS_LIMIT_EXCEEDED': return 'cloud_err_pc_limit';
        case 'NODE_IS_REPLICA': return 'cloud_err_wrong_node';
        default: return 'cloud_err_refused';
      }
    case 'key_expired': return 'cloud_err_expired';
    case 'no_endpoint': return status.key_set ? 'cloud_err_no_endpoint' : undefined;
    default: return undefined;
  }
}

const worded = (key: string | undefined) => (key === undefined ? undefined : t(key));

export const cloudFaultText = (status: CloudStatus): string | undefined => worded(cloudFaultKey(status));

const lanFaultKey = (phase?: string) => (phase === 'failed' ? 'dev_chan_lan_failed' : undefined);
const lanFault = (phase?: string) => worded(lanFaultKey(phase));

/**
 * The key of the fault `summarizeConnection` gives as its detail, or none. A page that remembers
 * a fault keeps this key and words it when shown, so the fault follows a language switch.
 */
export function connectionFaultKey(input: SummaryInput): string | undefined {
  return input.channel === 'cloud' ? cloudFaultKey(input.cloud) : lanFaultKey(input.sidecarPhase);
}

export function summarizeConnection(input: SummaryInput): Summary {
  const fault = connectionFaultKey(input);
  if (fault !== undefined) return {dot: 'red', label: t('conn_fault'), detail: t(fault)};
  if (input.connected && input.registered) return {dot: 'green', label: t('conn_online')};
  if (input.connected !== input.registered) return {dot: 'yellow', label: t('conn_reconnecting')};
  return {dot: 'grey', label: t('conn_offline')};
}

export function summarizeTwoChannels(input: SummaryInput): Summary {
  const lan = lanFault(input.sidecarPhase);
  const cloud = cloudFaultText(input.cloud);
  const base = summarizeConnection(input);
  if (lan !== undefined && cloud !== undefined) return {dot: 'red', label: t('conn_fault'), detail: `${lan} · ${cloud}`};
  const other = input.channel === 'lan' ? cloud : lan;
  if (other !== undefined) {
    if (base.dot === 'green') return {dot: 'yellow', label: base.label, detail: other};
    if (base.detail === undefined) return {...base, detail: other};
  }
  return base;
}

// ---- durations and words

export function durationLabel(ms: number): string {
  const m = Number.isFinite(ms) && ms > 0 ? ms : 0;
  if (m < 1000) return `${(m / 1000).toFixed(1)}s`;
  const secs = Math.floor(m / 1000);
  if (secs < 60) return `${secs}s`;
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
}

const CJK = '\u3400-\u4DBF\u4E00-\u9FFF\uF900-\uFAFF\u3040-\u30FF\u31F0-\u31FF';
// One token per ideograph or kana, else per run of other non-blank characters.
const WORD_TOKEN = new RegExp(`[${CJK}]|[^\\s${CJK}]+`, 'gu');
const IDEOGRAPH = new RegExp(`^[${CJK}]$`, 'u');
const LETTER_OR_NUMBER = /[\p{L}\p{N}]/u;

export function wordCount(text: unknown): number {
  if (typeof text !== 'string' || text === '') return 0;
  let n = 0;
  for (const m of text.matchAll(WORD_TOKEN)) {
    if (IDEOGRAPH.test(m[0]) || LETTER_OR_NUMBER.test(m[0])) n++;
  }
  return n;
}

export function rowWordCount(row: unknown): number {
  return isObject(row) && row.entry_type === 'transcript' ? wordCount(row.output_text) : 0;
}

export function rowDuration(row: unknown): number | undefined {
  if (!isObject(row)) return undefined;
  const d = row.duration_ms;
  return typeof d === 'number' && Number.isInteger(d) && d >= 0 ? d : undefined;
}

// ---- times

const two = (n: number) => String(n).padStart(2, '0');
const hms = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
const ymdhm = (d: Date) =>
  `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function relativeTimeLabel(iso: unknown, now: number, locale: string = 'zh-CN'): string {
  if (typeof iso !== 'string') return '';
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return iso.slice(0, 19);
  const age = now - when.getTime();
  const zh = locale === 'zh-CN';
  if (age >= 0 && age < 60_000) return zh ? '刚刚' : 'Just now';
  const today = new Date(now);
  if (sameDay(when, today)) return hms(when);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(when, yesterday)) return `${zh ? '昨天' : 'Yesterday'} ${two(when.getHours())}:${two(when.getMinutes())}`;
  const md = `${two(when.getMonth() + 1)}-${two(when.getDate())} ${hms(when)}`;
  return when.getFullYear() === today.getFullYear() ? md : `${String(when.getFullYear()).padStart(4, '0')}-${md}`;
}

export function dateTimeLabel(iso: unknown): string | undefined {
  if (typeof iso !== 'string' || iso.trim() === '') return undefined;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? undefined : ymdhm(d);
}

export function secondsDateLabel(secs: unknown): string | undefined {
  if (typeof secs !== 'number' || !Number.isFinite(secs) || secs <= 0) return undefined;
  const d = new Date(secs * 1000);
  return Number.isNaN(d.getTime()) ? undefined : ymdhm(d);
}

export function keyExpiryLabel(expiresAt: unknown, now: number): string | undefined {
  if (typeof expiresAt === 'number' && Number.isFinite(expiresAt) && expiresAt * 1000 - now > 365 * 86_400_000) {
    return t('cloud_key_expires_long_lived');
  }
  return secondsDateLabel(expiresAt);
}

// ---- restriction reasons

const RESTRICTION: Record<string, Record<string, string>> = {
  en: {
    terms_violation: 'This account was used in a way that breaches the Terms of Service.',
    automated_or_bulk_use: 'This account showed automated or bulk activity beyond normal use.',
    account_security: 'This account was restricted to protect its security.',
    legal_requirement: 'This account was restricted to meet a legal or regulatory requirement.',
    other: 'This account was restricted following a review.',
  },
  zh_CN: {
    terms_violation: '此账号的使用方式违反了服务条款。',
    automated_or_bulk_use: '此账号出现了超出正常使用的自动化或批量活动。',
    account_security: '为保护账号安全，此账号已被限制。',
    legal_requirement: '为满足法律或监管要求，此账号已被限制。',
    other: '经审核，此账号已被限制。',
  },
  ja: {
    terms_violation: 'このアカウントは利用規約に違反する方法で使用されました。',
    automated_or_bulk_use: 'このアカウントで通常の利用を超える自動または大量の操作が確認されました。',
    account_security: 'アカウントの安全を守るため、このアカウントは制限されています。',
    legal_requirement: '法令または規制上の要件により、このアカウントは制限されています。',
    other: '審査の結果、このアカウントは制限されています。',
  },
  ko: {
    terms_violation: '이 계정은 서비스 약관을 위반하는 방식으로 사용되었습니다.',
    automated_or_bulk_use: '이 계정에서 정상적인 사용을 넘는 자동화 또는 대량 활동이 확인되었습니다.',
    account_security: '계정 보안을 위해 이 계정이 제한되었습니다.',
    legal_requirement: '법률 또는 규제 요건에 따라 이 계정이 제한되었습니다.',
    other: '검토 결과 이 계정이 제한되었습니다.',
  },
};

export function restrictionReasonText(code: unknown, store: LocaleStore = localeStore): string | undefined {
  if (typeof code !== 'string' || !Object.prototype.hasOwnProperty.call(RESTRICTION.en, code)) return undefined;
  const table = RESTRICTION[store.locale.replace('-', '_')] ?? RESTRICTION.en;
  return table[code] ?? RESTRICTION.en[code];
}

export function hasDistinctSource(row: {source?: unknown; face?: unknown}): boolean {
  return typeof row.source === 'string' && row.source !== '' && row.source !== row.face;
}

// ---- mode badges and channels

export const MODE_BADGES = {
  realtime: {icon: 'waveform', cls: 'b1', labelKey: 'filter_realtime'},
  translate: {icon: 'swap', cls: 'b2', labelKey: 'filter_translate'},
  organize: {icon: 'list', cls: 'b3', labelKey: 'filter_organize'},
} as const;

export const CHANNEL_LABEL_KEYS = {lan: 'dev_chan_lan', cloud: 'dev_chan_cloud'} as const;
/** The label of the row that reports a channel's own socket: the lan socket is no cloud connection. */
export const SOCKET_LABEL_KEYS = {lan: 'cap_socket_lan', cloud: 'cap_socket'} as const;
