// The cloud account as the devices page shows it: the account read, the account taken from it,
// the card computed from the status, the read and the last live account, the browser sign-in's
// error texts and page copy, and the verification resend's outcome texts. Pure.
import {isObject, nonEmptyText, keyExpiryLabel, restrictionReasonText, type CloudStatus} from '../readers';
import {t} from '../i18n/catalogue';
import {SERVICE_WEB_ORIGIN} from './pairing';

export const READ_OUTCOMES = ['ok', 'no_key', 'no_endpoint', 'unauthorized', 'restricted', 'unverified', 'unreachable',
  'bad_response'] as const;
export type ReadOutcome = (typeof READ_OUTCOMES)[number] | 'no_bridge';

export interface AccountRead {
  outcome: ReadOutcome;
  fetched_at: number | null;
  detail: string | null;
  me: unknown;
  summary: unknown;
}

export function readAccount(answer: unknown): AccountRead {
  if (!isObject(answer)) return {outcome: 'no_bridge', fetched_at: null, detail: null, me: null, summary: null};
  const outcome = (READ_OUTCOMES as readonly string[]).includes(answer.outcome as string)
    ? (answer.outcome as ReadOutcome) : 'bad_response';
  const at = answer.fetched_at;
  return {outcome, fetched_at: typeof at === 'number' && Number.isFinite(at) ? at : null,
    detail: nonEmptyText(answer.detail) ?? null, me: answer.me, summary: answer.summary};
}

export interface Account {
  email: string | null;
  plan: string;
  source: 'permanent_free' | 'paddle' | 'mock' | 'none';
  quota_exempt: boolean;
  sub_state?: 'pending' | 'active' | 'canceled' | 'expired' | 'past_due' | 'paused';
  sub_expires_at?: string;
  used_min?: number;
  limit_min?: number;
  used_tokens?: number;
  limit_tokens?: number;
  resets_at?: number;
  pc_limit?: number;
  mobile_limit?: number;
  continuous_minutes?: number;
}

const numOf = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : undefined);
const at = (o: unknown, ...path: string[]): unknown =>
  path.reduce<unknown>((cur, k) => (isObject(cur) ? cur[k] : undefined), o);

/** "YYYY-MM-DD" as UTC midnight in milliseconds; none for anything else or an impossible date. */
export function calendarDateMs(x: unknown): number | undefined {
  if (typeof x !== 'string') return undefined;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(x);
  if (!m) return undefined;
  const ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const d = new Date(ms);
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3])
    ? ms : undefined;
}

export function accountOf(read: AccountRead): Account | undefined {
  if (read.outcome !== 'ok') return undefined;
  const plan = at(read.summary, 'plan');
  if (!isObject(plan)) return undefined;
  const source = plan.source === 'permanent_free' || plan.source === 'paddle' || plan.source === 'mock' ? plan.source : 'none';
  const states = ['pending', 'active', 'canceled', 'expired', 'past_due', 'paused'];
  const acct: Account = {
    email: nonEmptyText(at(read.me, 'user', 'email')) ?? null,
    plan: typeof plan.plan === 'string' ? plan.plan : '',
    source,
    quota_exempt: plan.quota_exempt === true,
  };
  if (states.includes(plan.state as string)) acct.sub_state = plan.state as Account['sub_state'];
  if (typeof plan.expires_at === 'string') acct.sub_expires_at = plan.expires_at;
  const fill = (k: 'used_min' | 'limit_min' | 'used_tokens' | 'limit_tokens' | 'pc_limit' | 'mobile_limit' | 'continuous_minutes',
    v: unknown) => {
    const n = numOf(v);
    if (n !== undefined) acct[k] = n;
  };
  fill('used_min', at(read.summary, 'quota', 'stt', 'used_min'));
  fill('limit_min', at(read.summary, 'quota', 'stt', 'limit_min'));
  fill('used_tokens', at(read.summary, 'quota', 'llm', 'used'));
  fill('limit_tokens', at(read.summary, 'quota', 'llm', 'limit'));
  fill('pc_limit', at(read.summary, 'devices', 'pc_limit'));
  fill('mobile_limit', at(read.summary, 'devices', 'mobile_limit'));
  fill('continuous_minutes', at(read.summary, 'continuous_minutes'));
  const resets = calendarDateMs(at(read.summary, 'quota', 'period', 'end'));
  if (resets !== undefined) acct.resets_at = resets;
  return acct;
}

/** The part before the last "@": 5 or more characters keep their first 3 and last one. */
export function maskEmail(email: string): string {
  const cut = email.lastIndexOf('@');
  const local = [...(cut < 0 ? email : email.slice(0, cut))];
  const rest = cut < 0 ? '' : email.slice(cut);
  const shown = local.length >= 5 ? `${local.slice(0, 3).join('')}***${local[local.length - 1]}` : `${local[0] ?? ''}***`;
  return shown + rest;
}

/** A bar's width in per cent of the shared track (two bars fill it at most), and whether it is over. */
export function gaugeBar(used: number, limit: number): {width: number; over: boolean} {
  const width = limit > 0 ? Math.min(used / limit, 1) * 50 : used > 0 ? 50 : 0;
  return {width: Math.round(width * 100) / 100, over: used >= limit};
}

export type Phase = 'signed_out' | 'restricted' | 'expired' | 'loading' | 'unverified' | 'unknown' | 'stale' | 'live';

export interface LastLive {
  account: Account;
  at: number; // seconds
}

export interface CardInput {
  status: CloudStatus;
  read?: AccountRead;
  lastLive?: LastLive;
  loading: boolean;
  now: number; // ms
  farEndPays?: boolean;
  guestSpends?: boolean;
}

export interface AccountCard {
  phase: Phase;
  account?: Account;
  identity?: string;
  planBadge?: string;
  sourceKey?: string;
  minutes?: {width: number; over: boolean; label: string};
  context?: {width: number; over: boolean; label: string};
  resetLine?: string;
  subExpires?: string;
  subStateKey?: string;
  keyLifetime?: string;
  statusLine?: string;
  retry: boolean;
  loud?: string;
  payerNote?: string;
}

const two = (n: number) => String(n).padStart(2, '0');
const hhmm = (secs: number) => {
  const d = new Date(secs * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
};
const localStamp = (d: Date) =>
  `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
const dayNumber = (d: Date) => Math.floor(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000);
const unexpected = (r?: AccountRead) => r !== undefined && (r.outcome === 'bad_response' || (r.outcome === 'ok' && !accountOf(r)));

function round1(n: number): string {
  const r = Math.round(n * 10) / 10;
  return Number.isInteger(r) ? String(r) : r.toFixed(1);
}

export function accountCard(input: CardInput): AccountCard {
  const {status, read, lastLive, loading, now} = input;
  if (!status.key_set) return {phase: 'signed_out', retry: false};
  const live = read ? accountOf(read) : undefined;
  let phase: Phase;
  if (read?.outcome === 'restricted') phase = 'restricted';
  else if (read?.outcome === 'unauthorized') phase = 'expired';
  else if (loading) phase = 'loading';
  else if (read?.outcome === 'unverified') phase = 'unverified';
  else if (live) phase = 'live';
  else phase = lastLive ? 'stale' : 'unknown';
  const card: AccountCard = {phase, retry: ['live', 'stale', 'unknown', 'unverified'].includes(phase)};
  const hidden = phase === 'expired' || phase === 'restricted' || phase === 'unknown' || phase === 'unverified';
  const account = hidden ? undefined : live ?? lastLive?.account;
  if (account) {
    card.account = account;
    card.identity = account.email === null ? t('cloud_acct_no_email') : maskEmail(account.email);
    if (account.plan !== '') card.planBadge = account.plan.toUpperCase();
    if (account.source !== 'none') card.sourceKey = `cloud_src_${account.source}`;
    if (account.used_min !== undefined && account.limit_min !== undefined) {
      const values = {used: Math.round(account.used_min), limit: Math.round(account.limit_min)};
      card.minutes = {...gaugeBar(account.used_min, account.limit_min),
        label: t(account.quota_exempt ? 'cloud_usage_minutes_exempt' : 'cloud_usage_minutes', values)};
    }
    if (account.used_tokens !== undefined && account.limit_tokens !== undefined) {
      card.context = {...gaugeBar(account.used_tokens, account.limit_tokens),
        label: t('cloud_usage_context', {used: round1(account.used_tokens / 1e6), limit: round1(account.limit_tokens / 1e6)})};
    }
    if (account.resets_at !== undefined) {
      const reset = new Date(account.resets_at);
      const days = dayNumber(reset) - dayNumber(new Date(now));
      if (days >= 0) {
        const relative = days === 0 ? t('cloud_usage_reset_today') : days === 1 ? t('cloud_usage_reset_tomorrow')
          : t('cloud_usage_reset_in_days', {days});
        card.resetLine = t('cloud_usage_reset', {at: localStamp(reset), relative});
      }
    }
    if (account.source === 'paddle' || account.source === 'mock') {
      const exp = account.sub_expires_at !== undefined ? new Date(account.sub_expires_at) : undefined;
      if (exp && !Number.isNaN(exp.getTime())) card.subExpires = localStamp(exp);
      if (account.sub_state === 'canceled' || account.sub_state === 'past_due' || account.sub_state === 'paused') {
        card.subStateKey = `cloud_sub_${account.sub_state}`;
      }
    }
    if (input.farEndPays) card.payerNote = t('cloud_usage_paid_by_peer');
    else if (input.guestSpends) card.payerNote = t('cloud_usage_spent_by_other');
  }
  card.keyLifetime = keyExpiryLabel(status.expires_at, now);
  const odd = unexpected(read);
  switch (phase) {
    case 'loading': card.statusLine = t('cloud_acct_loading'); break;
    case 'live': {
      const secs = read?.fetched_at ?? lastLive?.at;
      if (secs !== undefined && secs !== null) card.statusLine = t('cloud_acct_live', {t: hhmm(secs)});
      break;
    }
    case 'stale':
      card.statusLine = lastLive
        ? t(odd ? 'cloud_acct_stale_unexpected' : 'cloud_acct_stale', {t: hhmm(lastLive.at)})
        : t(odd ? 'cloud_acct_unexpected' : 'cloud_acct_unknown');
      break;
    case 'unknown': card.statusLine = t(odd ? 'cloud_acct_unexpected' : 'cloud_acct_unknown'); break;
    case 'unverified': card.statusLine = t('cloud_acct_unverified'); break;
    default: break;
  }
  if (phase === 'expired') card.loud = t('cloud_err_expired');
  if (phase === 'restricted') {
    const reason = restrictionReasonText(read?.detail);
    card.loud = t('cloud_err_restricted') + (reason !== undefined ? `\n${reason}` : read?.detail ? `（${read.detail}）` : '');
  }
  return card;
}

// ---- browser sign-in

const SIGNIN_ERRORS: Record<string, string> = {
  TIMEOUT: 'cloud_signin_err_timeout',
  STATE_MISMATCH: 'cloud_signin_err_state',
  REFUSED: 'cloud_signin_err_refused',
  UNREACHABLE: 'cloud_signin_err_unreachable',
  LISTEN: 'cloud_signin_err_listen',
  BAD_ENDPOINT: 'cloud_signin_err_endpoint',
};

export function signInErrorKey(reason: unknown): string {
  return typeof reason === 'string' && Object.prototype.hasOwnProperty.call(SIGNIN_ERRORS, reason)
    ? SIGNIN_ERRORS[reason] : 'cloud_signin_err_refused';
}

export function signInPageUrl(port: number, state: string, origin: string = SERVICE_WEB_ORIGIN): string {
  return `${origin}/signin?flow=desktop&port=${port}&state=${encodeURIComponent(state)}`;
}

export function pageCopy(lang: string, origin: string = SERVICE_WEB_ORIGIN): Record<string, string> {
  return {
    lang,
    ok_title: t('cloud_signin_page_ok_title'),
    ok_body: t('cloud_signin_page_ok_body'),
    fail_title: t('cloud_signin_page_fail_title'),
    fail_body: t('cloud_signin_page_fail_body'),
    ok_close: t('cloud_signin_page_close'),
    ok_console: t('cloud_signin_page_console'),
    ok_closed: t('cloud_signin_page_closed'),
    console_origin: origin,
  };
}

// ---- verification resend

/** The resend's outcome as the key of its text (with the text's values), worded when shown. */
export interface ResendOutcome {
  key?: string;
  values?: Record<string, number>;
  ok: boolean;
  recheck: boolean;
}

export function resendOutcome(answer: unknown): ResendOutcome {
  const known = ['sent', 'already_verified', 'cooldown', 'rate_limited', 'no_email', 'send_failed', 'unauthorized',
    'bad_response', 'unreachable', 'no_answer', 'no_key', 'no_endpoint'];
  const raw = isObject(answer) ? answer.outcome : undefined;
  const outcome = typeof raw === 'string' && known.includes(raw) ? raw : 'bad_response';
  const retry = isObject(answer) && typeof answer.retry_after_ms === 'number' && answer.retry_after_ms >= 0
    ? answer.retry_after_ms : undefined;
  const warn = (key: string, values?: Record<string, number>): ResendOutcome => ({key, values, ok: false, recheck: false});
  switch (outcome) {
    case 'sent': return {key: 'cloud_verify_resend_sent', ok: true, recheck: false};
    case 'already_verified': return {ok: true, recheck: true};
    case 'cooldown':
      return retry !== undefined ? warn('cloud_verify_resend_cooldown', {s: Math.max(1, Math.ceil(retry / 1000))})
        : warn('cloud_verify_resend_limited');
    case 'rate_limited': return warn('cloud_verify_resend_limited');
    case 'no_email': return warn('cloud_acct_no_email');
    case 'send_failed': return warn('cloud_verify_resend_failed');
    case 'unauthorized': return warn('cloud_err_expired');
    case 'unreachable': return warn('cloud_verify_resend_unreachable');
    case 'no_answer': return warn('cloud_verify_resend_no_answer');
    default: return warn('cloud_verify_resend_unexpected');
  }
}
