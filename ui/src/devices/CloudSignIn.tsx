// Connecting this computer to the cloud (browser sign-in or a pasted Cloud Key) and the account
// lines shown once a key is set, with the card source that reads the account.
import type {JSX} from 'preact';
import {useEffect, useRef, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {localeStore} from '../i18n/catalogue';
import {isCloudKeyShape, isObject, parseCloudStatus, type CloudStatus} from '../readers';
import {activeCatalogue, tr} from '../ui/i18n';
import {accountCard, accountOf, pageCopy, readAccount, resendOutcome, signInErrorKey, signInPageUrl, type AccountCard,
  type AccountRead, type LastLive, type ResendOutcome} from './cloud_account';

export const SIGNIN_POLL_MS = 600;

export function SignInWaiting({minutes, onCancel}: {minutes: number; onCancel: () => void}): JSX.Element {
  return (
    <div class="signin-waiting">
      <p>{tr('cloud_signin_waiting')}</p>
      <button type="button" class="btn" onClick={onCancel}>{tr('cloud_signin_cancel')}</button>
      <p class="muted small">{tr('cloud_signin_waiting_hint', {min: minutes})}</p>
    </div>
  );
}

export function CloudSignInGuide({endpoint, onSaved}: {endpoint: string; onSaved: (s: CloudStatus) => void}): JSX.Element {
  const [field, setField] = useState(endpoint || bridge.CANONICAL_CLOUD_ENDPOINT);
  const typing = useRef(false);
  const [key, setKey] = useState('');
  const [malformed, setMalformed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [starting, setStarting] = useState(false);
  const [waiting, setWaiting] = useState<number | undefined>(undefined);
  // The key of the failure's text, so that the text follows a language switch.
  const [error, setError] = useState<string | undefined>(undefined);
  const poll = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const waitingRef = useRef(false);

  useEffect(() => {
    if (!typing.current) setField(endpoint || bridge.CANONICAL_CLOUD_ENDPOINT);
  }, [endpoint]);

  const stopPolling = () => {
    if (poll.current !== undefined) clearInterval(poll.current);
    poll.current = undefined;
    waitingRef.current = false;
    setWaiting(undefined);
  };
  // Leaving the guide cancels a sign-in that still waits. The guide also goes because a sign-in
  // just stored its key (the cloud state came first): that attempt is done, not cancelled, and
  // its saved step still runs.
  const saved = useRef(onSaved);
  saved.current = onSaved;
  useEffect(() => () => {
    const was = waitingRef.current;
    stopPolling();
    if (!was) return;
    void (async () => {
      const a = await bridge.quiet('cloud_browser_signin_poll');
      if (isObject(a) && a.phase === 'done') saved.current(parseCloudStatus(a.cloud));
      else void bridge.quiet('cloud_browser_signin_cancel');
    })();
  }, []);

  const endpointValue = () => field.trim() || bridge.CANONICAL_CLOUD_ENDPOINT;

  const begin = async () => {
    if (starting || waitingRef.current) return;
    setError(undefined);
    setStarting(true);
    const r = await bridge.withData('cloud_browser_signin_begin', {endpoint: endpointValue(), page: pageCopy(localeStore.locale)});
    setStarting(false);
    const d = r.ok ? r.data : undefined;
    if (!r.ok || !isObject(d) || typeof d.port !== 'number' || typeof d.state !== 'string') {
      setError(signInErrorKey(r.ok ? undefined : r.reason));
      return;
    }
    const minutes = Math.round((typeof d.window_ms === 'number' ? d.window_ms : 0) / 60_000);
    const opened = await bridge.reasoned('open_external_url', {url: signInPageUrl(d.port, d.state)});
    if (!opened.ok) {
      void bridge.quiet('cloud_browser_signin_cancel');
      setError('cloud_signin_browser_failed');
      return;
    }
    waitingRef.current = true;
    setWaiting(minutes);
    let inFlight = false;
    poll.current = setInterval(async () => {
      if (inFlight) return;
      inFlight = true;
      const a = await bridge.quiet('cloud_browser_signin_poll');
      inFlight = false;
      if (!waitingRef.current) return;
      const phase = isObject(a) ? a.phase : 'idle';
      if (phase === 'waiting' || phase === 'exchanging') return;
      stopPolling();
      if (phase === 'done') onSaved(parseCloudStatus(isObject(a) ? a.cloud : undefined));
      else if (phase === 'failed') setError(signInErrorKey(isObject(a) ? a.reason : undefined));
    }, SIGNIN_POLL_MS);
  };

  const cancel = () => {
    stopPolling();
    void bridge.quiet('cloud_browser_signin_cancel');
  };

  const save = async () => {
    if (saving) return;
    const k = key.trim();
    // A blank field (Enter before anything was typed) is not a malformed key: nothing to save.
    if (k === '') return;
    if (!isCloudKeyShape(k)) {
      setMalformed(true);
      return;
    }
    setSaving(true);
    const status = await bridge.cloudSaveKey(k, endpointValue());
    setSaving(false);
    setKey('');
    onSaved(status);
  };

  return (
    <div class="signin-guide">
      {waiting !== undefined ? <SignInWaiting minutes={waiting} onCancel={cancel} /> : (
        <>
          <button type="button" class="btn primary" id="cloud-signin-browser" disabled={starting} onClick={() => void begin()}>
            {tr('cloud_signin_browser')}
          </button>
          <p class="muted small">{tr('cloud_signin_browser_hint')}</p>
        </>
      )}
      {error !== undefined && <p class="loud signin-error">{tr(error)}</p>}
      <label class="field">
        <span>{tr('cloud_endpoint_label')}</span>
        <input type="text" value={field} placeholder={bridge.CANONICAL_CLOUD_ENDPOINT}
               onFocus={() => { typing.current = true; }} onBlur={() => { typing.current = false; }}
               onInput={(e) => setField((e.target as HTMLInputElement).value)} />
        <span class="muted small">{tr('cloud_endpoint_hint')}</span>
      </label>
      <label class="field">
        <span>{tr('cloud_key_label')}</span>
        <input type="password" id="cloud-key" value={key} placeholder={tr('cloud_key_ph')} autocomplete="off"
               onPaste={(e) => {
                 const el = e.target as HTMLInputElement;
                 const pasted = e.clipboardData?.getData('text') ?? '';
                 const next = el.value.slice(0, el.selectionStart ?? el.value.length) + pasted +
                   el.value.slice(el.selectionEnd ?? el.value.length);
                 setMalformed(next.trim() !== '' && !isCloudKeyShape(next));
               }}
               onInput={(e) => {
                 setKey((e.target as HTMLInputElement).value);
                 if (e.inputType !== 'insertFromPaste') setMalformed(false);
               }}
               onKeyDown={(e) => e.key === 'Enter' && void save()} />
      </label>
      {malformed && <p class="loud">{tr('cloud_err_malformed')}</p>}
      <button type="button" class="btn" disabled={saving || key.trim() === ''} onClick={() => void save()}>
        {tr(saving ? 'saving' : 'cloud_key_save')}
      </button>
    </div>
  );
}

export function VerificationResend({onRecheck}: {onRecheck: () => void}): JSX.Element {
  const [busy, setBusy] = useState(false);
  // What the last resend answered, worded at each render so that it follows a language switch.
  const [said, setSaid] = useState<ResendOutcome | undefined>(undefined);
  const go = async () => {
    setBusy(true);
    const out = resendOutcome(await bridge.quiet('cloud_verification_resend'));
    setBusy(false);
    setSaid(out);
    if (out.recheck) onRecheck();
  };
  return (
    <div class="verify-resend">
      <button type="button" class="btn" disabled={busy} onClick={() => void go()}>
        {tr(busy ? 'cloud_verify_resend_sending' : 'cloud_verify_resend')}
      </button>
      {said?.key !== undefined && <p class={said.ok ? 'muted small' : 'warn small'}>{tr(said.key, said.values)}</p>}
    </div>
  );
}

// The last live account outlives the devices page within the main window.
let lastLiveAccount: LastLive | undefined;
const PAYER_AGE_MS = 15_000;

/** The account card source: reads the account when a key appears and on refresh. */
export function useAccountCard(status: CloudStatus): {card: AccountCard; refresh: () => void} {
  const [read, setRead] = useState<AccountRead | undefined>(undefined);
  const [loading, setLoading] = useState(false);
  const [, setTick] = useState(0);
  const payer = useRef<{payer: string; guest: boolean; at: number} | undefined>(undefined);

  const refresh = async () => {
    if (!status.key_set) {
      setRead(undefined);
      return;
    }
    setLoading(true);
    const a = await bridge.accountFetch(readAccount);
    const r = 'me' in a ? a : readAccount(undefined);
    const acct = accountOf(r);
    if (acct) lastLiveAccount = {account: acct, at: r.fetched_at ?? Math.floor(Date.now() / 1000)};
    else if (r.outcome === 'ok') bridge.pageLog('cloud', 'account read → ok but the summary carried no plan (card: unexpected answer)');
    setRead(r);
    setLoading(false);
  };

  useEffect(() => {
    if (status.key_set) void refresh();
    else {
      setRead(undefined);
      lastLiveAccount = undefined;
    }
  }, [status.key_set]);

  useEffect(() => {
    const stop = bridge.listen('sorvane://billing-budget', (p) => {
      if (!isObject(p) || !['self', 'far_end', 'trial'].includes(p.payer as string)) return;
      const guest = (p.guest_speaker === true || p.signed_in_speaker === true) && p.payer === 'self';
      payer.current = {payer: p.payer as string, guest, at: Date.now()};
      setTick((n) => n + 1);
    });
    const ageing = setInterval(() => setTick((n) => n + 1), 7_500);
    return () => {
      stop();
      clearInterval(ageing);
    };
  }, []);

  // The card's texts are worded here, from the read kept as it came: reading the catalogue makes
  // the host draw the card again in a newly chosen language.
  void activeCatalogue.value;
  const now = Date.now();
  const fresh = payer.current !== undefined && now - payer.current.at <= PAYER_AGE_MS;
  const card = accountCard({status, read, lastLive: lastLiveAccount, loading, now,
    farEndPays: fresh && payer.current!.payer === 'far_end', guestSpends: fresh && payer.current!.guest});
  return {card, refresh: () => void refresh()};
}

export function CloudAccountLines({card, onRetry}: {card: AccountCard; onRetry: () => void}): JSX.Element {
  const showSeparator = card.identity !== undefined || card.planBadge !== undefined || card.minutes !== undefined ||
    card.context !== undefined || card.subExpires !== undefined || card.subStateKey !== undefined;
  return (
    <div class="account-lines" data-phase={card.phase}>
      {card.loud !== undefined && <p class="loud account-loud">{card.loud}</p>}
      {card.identity !== undefined && <div class="acct-row"><span class="muted">{tr('cloud_account')}</span> <span class="acct-identity">{card.identity}</span></div>}
      {card.planBadge !== undefined && (
        <div class="acct-row"><span class="muted">{tr('cloud_plan')}</span> <span class="badge">{card.planBadge}</span>
          {card.sourceKey !== undefined && <span class="badge soft">{tr(card.sourceKey)}</span>}</div>
      )}
      {(card.minutes !== undefined || card.context !== undefined) && (
        <div class="acct-usage">
          <span class="muted">{tr('cloud_usage')}</span>
          <div class="gauge">
            {card.minutes && <span class={`bar bar-min${card.minutes.over ? ' over' : ''}`} style={{width: `${card.minutes.width}%`}} />}
            {card.context && <span class={`bar bar-ctx${card.context.over ? ' over' : ''}`} style={{width: `${card.context.width}%`}} />}
            <span class="tick" />
          </div>
          {card.minutes && <div class="small">{card.minutes.label}</div>}
          {card.context && <div class="small">{card.context.label}</div>}
          {card.resetLine !== undefined && <div class="muted small">{card.resetLine}</div>}
        </div>
      )}
      {card.payerNote !== undefined && <p class="muted small payer-note">{card.payerNote}</p>}
      {card.subExpires !== undefined && <div class="acct-row"><span class="muted">{tr('cloud_sub_expires')}</span> {card.subExpires}</div>}
      {card.subStateKey !== undefined && <div class="warn small">{tr(card.subStateKey)}</div>}
      {showSeparator && <hr />}
      {card.keyLifetime !== undefined && (
        <div class="acct-row" title={tr('cloud_key_expires_tip')}><span class="muted">{tr('cloud_key_expires')}</span> {card.keyLifetime}</div>
      )}
      {card.statusLine !== undefined && <div class={card.phase === 'live' ? 'muted small' : 'small'}>{card.statusLine}</div>}
      {card.retry && <button type="button" class="link" onClick={onRetry}>{tr('cloud_acct_retry')}</button>}
      {card.phase === 'unverified' && <VerificationResend onRecheck={onRetry} />}
    </div>
  );
}

/** The account lines with their own card source, for a page that shows them without the devices card. */
export function AccountLinesFor({status}: {status: CloudStatus}): JSX.Element {
  const account = useAccountCard(status);
  return <CloudAccountLines card={account.card} onRetry={account.refresh} />;
}
