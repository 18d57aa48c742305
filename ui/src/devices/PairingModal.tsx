// The pairing dialog: the QR codes, the code with its lifetime, the PCID and the addresses of the
// chosen channel; it refreshes an expired code by itself. Every outside value is shown as text.
import type {JSX} from 'preact';
import {useEffect, useMemo, useRef, useState} from 'preact/hooks';
import QRCode from 'qrcode';
import * as bridge from '../bridge/bridge';
import {localeStore} from '../i18n/catalogue';
import {cloudFaultText, type CloudStatus, type PairingView} from '../readers';
import {useDialog} from '../ui/dialog';
import {Icon} from '../ui/icons';
import {tr} from '../ui/i18n';
import {CloudSignInGuide} from './CloudSignIn';
import {codeDeadline, derivePairingQr, groupPcid, remainingLabel, remainingMs, shownAddresses} from './pairing';

export interface PairingModalProps {
  open: boolean;
  info: PairingView;
  /** When the info arrived (ms), for the code's deadline. */
  infoAt: number;
  channel: 'lan' | 'cloud';
  cloud: CloudStatus;
  success: boolean;
  onClose: () => void;
  onReload: () => void;
  onChannel: (channel: 'lan' | 'cloud') => void;
  onCloudSaved: (status: CloudStatus) => void;
}

/** The dialog's cloud problem: a rejected or expired key, no key, or no endpoint. */
export function dialogCloudProblem(cloud: CloudStatus): string | undefined {
  if (cloud.readiness === 'rejected' || cloud.readiness === 'key_expired') return cloudFaultText(cloud) ?? tr('cloud_err_refused');
  if (cloud.readiness === 'no_key' || !cloud.key_set) return tr('dev_chan_cloud_no_key');
  if (cloud.readiness === 'no_endpoint' || cloud.endpoint === '') return tr('cloud_err_no_endpoint');
  return undefined;
}

// Drawn with a whole number of pixels per module, at least twice the shown width, and shown at
// that width: a width that does not divide by the module count would give modules of unequal
// size, which a camera may misread on a small code.
async function render(payload: string | null, width: number): Promise<string | null> {
  if (payload === null) return null;
  const modules = QRCode.create(payload, {errorCorrectionLevel: 'M'}).modules.size + 2;
  const scale = Math.max(1, Math.ceil((2 * width) / modules));
  return QRCode.toDataURL(payload, {scale, margin: 1, errorCorrectionLevel: 'M'});
}

export function PairingModal(props: PairingModalProps): JSX.Element | null {
  const {open, info, channel, cloud} = props;
  const qr = useMemo(() => derivePairingQr(info, channel, localeStore.locale), [info, channel, localeStore.locale]);
  const problem = channel === 'cloud' ? dialogCloudProblem(cloud) : undefined;
  const [now, setNow] = useState(Date.now());
  const [refreshing, setRefreshing] = useState(false);
  const [failed, setFailed] = useState(false);
  const [tried, setTried] = useState(false);
  const [webImg, setWebImg] = useState<string | null>(null);
  const [appImg, setAppImg] = useState<string | null>(null);
  const [webFailed, setWebFailed] = useState(false);
  const [showLegacy, setShowLegacy] = useState(false);
  const [addrOpen, setAddrOpen] = useState(false);
  const [copied, setCopied] = useState<'ok' | 'failed' | undefined>(undefined);
  const busy = useRef(false);

  const deadline = useMemo(() => codeDeadline(info, props.infoAt), [info, props.infoAt]);
  const remaining = remainingMs(deadline, now);
  const expired = remaining === 0;
  const canRefresh = problem === undefined && qr.reason !== 'pending' && info.connected;
  const addresses = channel === 'lan' ? shownAddresses(info) : {others: [], dropped: []};

  const refresh = async () => {
    if (busy.current) return;
    busy.current = true;
    setRefreshing(true);
    setFailed(false);
    const code = await bridge.refreshCode(channel);
    busy.current = false;
    setRefreshing(false);
    if (code !== undefined && code !== null) props.onReload();
    else setFailed(true);
  };

  // Opening starts afresh.
  useEffect(() => {
    if (!open) return;
    setFailed(false);
    setCopied(undefined);
    setAddrOpen(false);
    setTried(false);
    setShowLegacy(false);
  }, [open]);

  useEffect(() => {
    if (qr.reason !== 'no-code') setTried(false);
  }, [qr.reason]);

  // The one-second clock, and the automatic refreshes.
  useEffect(() => {
    if (!open) return;
    const tick = () => {
      const at = Date.now();
      setNow(at);
    };
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [open]);
  useEffect(() => {
    if (!open || !canRefresh || busy.current || failed) return;
    if (expired) void refresh();
    else if (qr.reason === 'no-code' && !tried) {
      setTried(true);
      void refresh();
    }
  }, [open, now, canRefresh, expired, qr.reason, tried, failed]);

  useEffect(() => {
    let live = true;
    setWebFailed(false);
    render(qr.qrPayloadHttps, 216).then((url) => live && setWebImg(url), () => {
      if (!live) return;
      setWebImg(null);
      setWebFailed(true);
    });
    render(qr.qrPayload, 96).then((url) => live && setAppImg(url), () => live && setAppImg(null));
    return () => {
      live = false;
    };
  }, [qr.qrPayloadHttps, qr.qrPayload]);

  // Runs after the reset above when the dialog opens, so a dialog opened on a loopback endpoint,
  // a failed QR or dropped addresses shows the addresses at once.
  useEffect(() => {
    if (open && (qr.reason === 'loopback' || webFailed || addresses.dropped.length > 0)) setAddrOpen(true);
  }, [open, qr.reason, webFailed, addresses.dropped.length]);

  const box = useDialog<HTMLDivElement>(open, props.onClose);

  if (!open) return null;

  const copyPcid = async () => {
    try {
      await navigator.clipboard.writeText(qr.pcid ?? '');
      setCopied('ok');
      setTimeout(() => setCopied(undefined), 1600);
    } catch {
      setCopied('failed');
    }
  };
  const pickTab = (ch: 'lan' | 'cloud') => {
    if (ch === channel) return;
    setFailed(false);
    props.onChannel(ch);
  };

  let body: JSX.Element;
  if (channel === 'cloud' && problem !== undefined) {
    body = (
      <div class="pair-body">
        <p class="loud">{problem}</p>
        {!cloud.key_set && <CloudSignInGuide endpoint={cloud.endpoint} onSaved={props.onCloudSaved} />}
      </div>
    );
  } else if (qr.reason === 'pending') {
    body = <div class="pair-body"><p class="muted">{tr('pair_switching')}</p></div>;
  } else if (qr.reason === 'disconnected') {
    body = <div class="pair-body"><p class="loud">{tr(channel === 'cloud' ? 'cloud_pair_offline' : 'pair_disconnected')}</p></div>;
  } else {
    body = (
      <div class="pair-body">
        {webImg !== null && <img class="qr qr-web" alt="" width={216} height={216} src={webImg} data-payload={qr.qrPayloadHttps ?? ''} />}
        {webImg !== null && channel === 'lan' && <p class="muted small">{tr('pair_lan_no_web')}</p>}
        {appImg !== null && (
          <button type="button" class="link" id="legacy-qr-toggle" onClick={() => setShowLegacy(!showLegacy)}>
            {tr(showLegacy ? 'pair_legacy_qr_hide' : 'pair_legacy_qr_label')}
          </button>
        )}
        {appImg !== null && showLegacy && <img class="qr qr-app" alt="" width={96} height={96} src={appImg} data-payload={qr.qrPayload ?? ''} />}
        {qr.reason === 'loopback' && <p class="warn">{tr('pair_loopback')}</p>}
        {webFailed && <p class="warn">{tr('pair_qr_render_failed')}</p>}
        {qr.pcid !== null && (
          <div class="pair-pcid">
            <span class="muted">{tr('pair_pcid_label')}</span> <strong class="pcid">{groupPcid(qr.pcid)}</strong>{' '}
            <button type="button" class="small-btn" onClick={() => void copyPcid()}>
              {tr(copied === 'ok' ? 'pair_pcid_copied' : copied === 'failed' ? 'pair_pcid_copy_failed' : 'pair_pcid_copy')}
            </button>
            <p class="muted small">{tr('pair_pcid_hint')}</p>
          </div>
        )}
        <p class="pair-code-line">
          {tr('pair_code_inline')}{' '}
          {qr.code !== null ? <strong class="pair-code">{qr.code}</strong> : <span class="muted">{tr('pair_no_code')}</span>}
        </p>
        {channel === 'cloud' && <p class="muted small">{tr('cloud_pair_hint')}</p>}
        <p class="muted small pair-ttl">
          {expired && !failed ? tr('pair_expired_refreshing')
            : remaining !== undefined ? `${tr('pair_expires_in')} ${remainingLabel(remaining)}` : tr('pair_ttl')}
        </p>
        {failed && <p class="warn pair-refresh-failed">{tr('pair_refresh_failed')}</p>}
        {(addresses.primary !== undefined || addresses.others.length > 0) && (
          <div class="pair-addr">
            <button type="button" class="link" onClick={() => setAddrOpen(!addrOpen)}>
              {addrOpen ? '▾' : '▸'} {tr('pair_addr_toggle')}
            </button>
            {addrOpen && (
              <div class="pair-addr-list">
                <div class="muted">{tr('pair_addr_title')}</div>
                {addresses.primary !== undefined && <div>{addresses.primary} · {tr('pair_addr_in_qr')}</div>}
                {addresses.others.length > 0 && <div class="muted">{tr('pair_addr_others')}</div>}
                {addresses.others.map((a) => <div key={a}>{a}</div>)}
                {addresses.dropped.length > 0 && <div class="muted">{tr('pair_addr_dropped')} {addresses.dropped.join('、')}</div>}
              </div>
            )}
          </div>
        )}
      </div>
    );
  }

  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="modal pairing-modal" role="dialog" aria-modal="true" aria-label={tr('pair_title')} ref={box} tabIndex={-1}>
        <div class="modal-head">
          <h3>{tr('pair_title')}</h3>
          <button type="button" class="icon-btn" aria-label={tr('pair_close')} onClick={props.onClose}><Icon name="x" /></button>
        </div>
        {props.success ? (
          <div class="pair-success"><Icon name="check" /> {tr('pair_success')}</div>
        ) : (
          <>
            <p class="muted small">{tr(channel === 'cloud' ? 'pair_cloud_app_or_browser' : 'pair_need_app')}</p>
            <div class="tabs" role="tablist">
              {(['lan', 'cloud'] as const).map((ch) => {
                const blocked = ch === 'cloud' ? dialogCloudProblem(cloud) : undefined;
                return (
                  <button type="button" role="tab" key={ch} data-channel={ch} aria-selected={ch === channel}
                          class={`tab${ch === channel ? ' active' : ''}${blocked ? ' blocked' : ''}`} title={blocked}
                          onClick={() => pickTab(ch)}>
                    <span class={`badge badge-${ch}`}>{ch === 'lan' ? 'LAN' : 'CLOUD'}</span> {tr(ch === 'lan' ? 'dev_chan_lan' : 'dev_chan_cloud')}
                  </button>
                );
              })}
            </div>
            {body}
            <div class="modal-foot">
              <button type="button" class="btn" id="pair-refresh" disabled={refreshing || !canRefresh} onClick={() => void refresh()}>
                {tr('pair_refresh')}
              </button>
              <button type="button" class="btn primary" onClick={props.onClose}>{tr('pair_close')}</button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
