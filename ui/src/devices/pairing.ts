// What the devices page and the pairing dialog derive from a pairing view: the LAN addresses a
// phone may use (with the one the user chose), the endpoint with that address, the loopback test,
// the QR payloads with their reason, the addresses shown, the code's remaining lifetime and the
// PCID grouping. Pure functions; nothing here touches the page.
import type {PairingView} from '../readers';

export const LAN_HOST_STORAGE_KEY = 'sorvane.pairing.lan_host';
/** The product web site that serves the pairing landing page and the sign-in page. */
export const SERVICE_WEB_ORIGIN = 'https://sorvane.com';
/** The UI languages the web landing page knows. */
export const WEB_LANGS = ['en', 'zh-cn', 'zh-tw', 'ja', 'ko', 'fr', 'es', 'de', 'ru'] as const;

export interface LanCandidate {
  address: string;
  nonStandard: boolean;
}

/** 10/8, 192.168/16 and 172.16/12, judged by the text's start as the devices page shows it. */
export function isStandardPrivate(address: string): boolean {
  if (address.startsWith('10.') || address.startsWith('192.168.')) return true;
  const m = /^172\.(\d{1,3})\./.exec(address);
  return m !== null && Number(m[1]) >= 16 && Number(m[1]) <= 31;
}

export function lanCandidates(list: readonly string[] | undefined): LanCandidate[] {
  return (list ?? []).map((address) => ({address, nonStandard: !isStandardPrivate(address)}));
}

/** The stored host when it is still a candidate, else the first candidate, else none. */
export function chosenLanHost(candidates: readonly LanCandidate[], stored: string | undefined): string | undefined {
  if (stored !== undefined && candidates.some((c) => c.address === stored)) return stored;
  return candidates[0]?.address;
}

const HAS_SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

export function parseEndpoint(endpoint: string): URL | undefined {
  const text = endpoint.trim();
  try {
    return new URL(HAS_SCHEME.test(text) ? text : `http://${text}`);
  } catch {
    return undefined;
  }
}

/** The endpoint's host without IPv6 brackets, lower-case; "" when it does not parse. */
export function endpointHost(endpoint: string): string {
  const url = parseEndpoint(endpoint);
  return url ? url.hostname.replace(/^\[|\]$/g, '').toLowerCase() : '';
}

/** The endpoint with its host replaced; an endpoint that does not parse is answered unchanged. */
export function withHost(endpoint: string, host: string | undefined): string {
  if (host === undefined || host === '') return endpoint;
  const url = parseEndpoint(endpoint);
  if (!url) return endpoint;
  try {
    url.hostname = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  } catch {
    return endpoint;
  }
  return url.toString().replace(/\/$/, '');
}

export function isLoopbackEndpoint(endpoint: string | undefined): boolean {
  const host = endpointHost(endpoint ?? '');
  return host === '' || host === 'localhost' || host === '::1' || host === '0.0.0.0' || host === '::' ||
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

/** The pairing view with the chosen LAN host in its endpoint (and LAN endpoint). */
export function infoWithHost(info: PairingView, host: string | undefined): PairingView {
  if (host === undefined) return info;
  const out = {...info, endpoint: withHost(info.endpoint, host)};
  if (info.lan_endpoint !== undefined && info.lan_endpoint !== '') out.lan_endpoint = withHost(info.lan_endpoint, host);
  return out;
}

// ---- QR payloads

export type QrReason = 'pending' | 'disconnected' | 'no-code' | 'loopback' | 'ok';
export interface PairingQr {
  code: string | null;
  qrPayload: string | null;
  qrPayloadHttps: string | null;
  qrSuppressed: boolean;
  reason: QrReason;
  pcid: string | null;
}

/** "ws://" and "wss://" stay, "https://" becomes "wss://", "http://" "ws://", else "ws://" in front. */
export function socketAddress(endpoint: string): string {
  const e = endpoint.trim();
  const lower = e.toLowerCase();
  if (lower.startsWith('ws://') || lower.startsWith('wss://')) return e;
  if (lower.startsWith('https://')) return `wss://${e.slice(8)}`;
  if (lower.startsWith('http://')) return `ws://${e.slice(7)}`;
  return `ws://${e}`;
}

/** A value that may stand in a comma list or a query: trimmed, non-empty, no ",", "&" or blank. */
function plainValue(x: string | undefined): string | undefined {
  if (x === undefined) return undefined;
  const v = x.trim();
  return v !== '' && !/[,&\s]/.test(v) ? v : undefined;
}

/** Up to 5 candidates for the QR's alt list: trimmed, no "," or "&", not the endpoint's host, no repeats. */
export function altCandidates(candidates: readonly string[] | undefined, endpoint: string): string[] {
  const host = endpointHost(endpoint);
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of candidates ?? []) {
    const c = raw.trim();
    const key = c.toLowerCase();
    if (c === '' || c.includes(',') || c.includes('&') || key === host || seen.has(key)) continue;
    seen.add(key);
    out.push(c);
    if (out.length === 5) break;
  }
  return out;
}

export interface PairingLinkParams {
  endpoint: string;
  code: string;
  channel: 'standalone' | 'saas';
  alt?: string;
  fp?: string;
  pcid?: string;
  lang?: string;
}

export function pairingLinkParams(info: PairingView, channel: 'lan' | 'cloud', uiLang: string): PairingLinkParams {
  const params: PairingLinkParams = {
    endpoint: socketAddress(info.endpoint),
    code: info.short_code ?? '',
    channel: channel === 'lan' ? 'standalone' : 'saas',
  };
  if (channel === 'lan') {
    const alt = altCandidates(info.lan_candidates, info.endpoint);
    if (alt.length > 0) params.alt = alt.join(',');
    const fp = plainValue(info.lan_tls_fp);
    if (fp !== undefined) params.fp = fp;
  } else {
    const pcid = plainValue(info.pcid);
    if (pcid !== undefined) params.pcid = pcid;
  }
  const lang = plainValue(uiLang.toLowerCase());
  if (lang !== undefined && (WEB_LANGS as readonly string[]).includes(lang)) params.lang = lang;
  return params;
}

// The phone's app reads the app link as written, so its values go in as they are (alt, fp and pcid
// were already kept free of "," and "&"). The web link passes through a browser first: its
// endpoint, which carries "/" and ":", is URL-encoded; the other values are plain.
function optionalParams(p: PairingLinkParams): string {
  let tail = '';
  if (p.alt !== undefined) tail += `&alt=${p.alt}`;
  if (p.fp !== undefined) tail += `&fp=${p.fp}`;
  if (p.pcid !== undefined) tail += `&pcid=${p.pcid}`;
  return tail;
}

export function appLink(p: PairingLinkParams): string {
  return `sorvane://pair?endpoint=${p.endpoint}&code=${p.code}&channel=${p.channel}${optionalParams(p)}`;
}

export function webLink(p: PairingLinkParams, origin: string = SERVICE_WEB_ORIGIN): string {
  let link = `${origin}/go/pair?endpoint=${encodeURIComponent(p.endpoint)}&code=${p.code}&channel=${p.channel}`;
  link += optionalParams(p);
  if (p.lang !== undefined) link += `&lang=${p.lang}`;
  return `${link}&v=1`;
}

export function derivePairingQr(info: PairingView, channel: 'lan' | 'cloud', uiLang: string,
                                origin: string = SERVICE_WEB_ORIGIN): PairingQr {
  const pcid = channel === 'cloud' ? info.pcid ?? null : null;
  const none = (reason: QrReason, code: string | null): PairingQr =>
    ({code, qrPayload: null, qrPayloadHttps: null, qrSuppressed: true, reason, pcid});
  if (info.channel !== undefined && info.channel !== channel) return none('pending', null);
  if (!info.connected) return none('disconnected', info.short_code);
  if (info.short_code === null || info.short_code === '') return none('no-code', null);
  if (isLoopbackEndpoint(info.endpoint)) return none('loopback', info.short_code);
  const params = pairingLinkParams(info, channel, uiLang);
  return {code: info.short_code, qrPayload: appLink(params), qrPayloadHttps: webLink(params, origin),
    qrSuppressed: false, reason: 'ok', pcid};
}

export interface ShownAddresses {
  primary?: string;
  others: string[];
  dropped: string[];
}

/** The lan dialog's address fold: the QR's host, the other candidates, and those left out of the QR. */
export function shownAddresses(info: PairingView): ShownAddresses {
  const host = endpointHost(info.endpoint);
  const alt = new Set(altCandidates(info.lan_candidates, info.endpoint).map((a) => a.toLowerCase()));
  const seen = new Set<string>([host]);
  const others: string[] = [];
  for (const raw of info.lan_candidates ?? []) {
    const c = raw.trim();
    if (c === '' || seen.has(c.toLowerCase())) continue;
    seen.add(c.toLowerCase());
    others.push(c);
  }
  return {primary: host === '' ? undefined : host, others, dropped: others.filter((o) => !alt.has(o.toLowerCase()))};
}

// ---- code lifetime and PCID

export function codeDeadline(info: PairingView, arrivedAt: number): number | undefined {
  return info.expires_in_ms === undefined ? undefined : arrivedAt + info.expires_in_ms;
}

export function remainingMs(deadline: number | undefined, now: number): number | undefined {
  return deadline === undefined ? undefined : Math.max(0, deadline - now);
}

/** Minutes, a colon and two-digit seconds; a started second counts as a whole one. */
export function remainingLabel(ms: number): string {
  const s = Math.ceil(Math.max(0, ms) / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** A nine-digit PCID in three groups of three; any other value unchanged. */
export function groupPcid(pcid: string): string {
  return /^\d{9}$/.test(pcid) ? `${pcid.slice(0, 3)} ${pcid.slice(3, 6)} ${pcid.slice(6)}` : pcid;
}
