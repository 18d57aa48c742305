// The update card of the About section: `UpdateBlock` shows a state it is given; `UpdateCard`
// binds it to the main window's update store.
import type {JSX} from 'preact';
import {useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {localeStore} from '../i18n/catalogue';
import {tr} from '../ui/i18n';
import {
  actionOf, downloadPercent, failureKey, headlineOf, lastUpdateOf, type BusyKind, type SnapshotState, type UpdateState,
  type UpdateStore,
} from './update_store';
import {useStore} from './wiring';

const mb = (bytes: number) => `${(bytes / 1048576).toFixed(1)} MB`;
const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;

/** The last successful check as a medium date with a short time in the UI language, or "never". */
export function lastCheckText(stamp: string | null, locale: string = localeStore.locale): string {
  if (stamp === null || !ISO.test(stamp)) return tr('upd_last_check_never');
  const at = new Date(stamp);
  if (Number.isNaN(at.getTime())) return tr('upd_last_check_never');
  try {
    return new Intl.DateTimeFormat(locale, {dateStyle: 'medium', timeStyle: 'short'}).format(at);
  } catch {
    return at.toISOString();
  }
}

export interface UpdateBlockProps {
  s: UpdateState;
  snapshot: SnapshotState;
  busy: BusyKind;
  openFailed?: string;
  onCheck(): void;
  onDownload(): void;
  onApply(): void;
  onDismiss(): void;
  onOpenPage(): void;
  onToggleAuto(value: boolean): void;
}

export function UpdateBlock(p: UpdateBlockProps): JSX.Element {
  const {s, busy} = p;
  const checkButton = (
    <button type="button" class="btn upd-check" disabled={busy !== ''} onClick={p.onCheck}>
      {busy === 'checking' ? tr('upd_checking') : tr('upd_check_now')}
    </button>
  );
  let body: JSX.Element;
  if (p.snapshot === 'pending') body = <p class="muted upd-loading">{tr('upd_loading')}</p>;
  else if (p.snapshot === 'unanswered') body = <><p class="warn upd-unavailable">{tr('upd_state_unavailable')}</p>{checkButton}</>;
  else if (s.form === 'dev') body = <p class="muted upd-dev">{tr('upd_dev_note')}</p>;
  else {
    const h = headlineOf(s);
    const action = actionOf(s, h);
    const pct = downloadPercent(s);
    const last = lastUpdateOf(s);
    const failKey = s.failure ? failureKey(s.failure.tag) : undefined;
    body = (
      <>
        {last && (
          <div class={last.kind === 'done' ? 'upd-last ok' : 'upd-last warn'}>
            {last.kind === 'done'
              ? <span>{`${tr('upd_done')} ${last.to}`}</span>
              : <span>{`${tr('upd_pending_failed')}（${last.to}） `}{last.rolledBack ? tr('upd_pending_rolled_back') : ''}</span>}
            <button type="button" class="link-btn upd-dismiss" onClick={p.onDismiss}>{tr('upd_dismiss')}</button>
          </div>
        )}
        <div class="upd-current">
          <span>{tr('upd_current')}</span> <span class="upd-version">{s.current_version}</span>
          {h.kind === 'available' && <span class="upd-headline">{` ● ${tr('upd_available')} ${s.latest}`}</span>}
          {h.kind === 'manual_only' && <span class="upd-headline">{` ● ${tr('upd_available')} ${s.latest} — ${tr(h.reasonKey)}`}</span>}
          {h.kind === 'up_to_date' && <span class="upd-headline ok">{` ✓ ${tr('upd_up_to_date')}`}</span>}
        </div>
        {busy === 'checking' && <div class="upd-checking"><span class="spinner" /> {tr('upd_checking')}</div>}
        {(busy === 'downloading' || pct !== undefined) && (
          <div class="upd-downloading">
            <span class="spinner" /> {tr('upd_downloading')} {pct !== undefined && <span class="upd-percent">{`${pct}%`}</span>}
            {` ${mb(s.download.received)} / ${mb(s.download.total)}`}
            <div class="bar"><div class="bar-fill" style={{width: `${pct ?? 0}%`}} /></div>
          </div>
        )}
        {s.failure && (
          <div class={s.failure.blocking ? 'upd-failure blocking' : 'upd-failure'}>
            <div class="upd-failure-text">{failKey ? tr(failKey) : s.failure.tag}</div>
            {s.failure.detail !== '' && <div class="muted upd-failure-detail">{s.failure.detail}</div>}
          </div>
        )}
        <div class="muted upd-last-check">{`${tr('upd_last_check')}：${lastCheckText(s.last_success_check)}`}</div>
        {s.verified_sha256 && <div class="ok upd-verified">{`✓ ${tr('upd_verified')}`}</div>}
        <div class="upd-buttons">
          {s.notes_url && <button type="button" class="btn upd-notes" onClick={p.onOpenPage}>{tr('upd_notes')}</button>}
          {action === 'download' && (
            <button type="button" class="btn primary upd-download" disabled={busy !== ''} onClick={p.onDownload}>
              {tr('upd_download')}{s.verified_size !== null ? ` (${mb(s.verified_size)})` : ''}
            </button>
          )}
          {action === 'install_msi' && <button type="button" class="btn primary upd-install" disabled={busy !== ''} onClick={p.onApply}>{tr('upd_install_msi')}</button>}
          {action === 'install_portable' && <button type="button" class="btn primary upd-install" disabled={busy !== ''} onClick={p.onApply}>{tr('upd_install_portable')}</button>}
          {action === 'open_page' && <button type="button" class="btn upd-open" onClick={p.onOpenPage}>{tr('upd_open_page')}</button>}
        </div>
        {p.openFailed !== undefined && <div class="warn upd-open-failed">{`${tr('ext_open_failed')} `}<code>{p.openFailed}</code></div>}
        {action === 'install_msi' && <p class="muted">{tr('upd_msi_hint')}</p>}
        {action === 'install_portable' && <p class="muted">{tr('upd_portable_hint')}</p>}
        <label class="upd-auto">
          <input type="checkbox" checked={s.auto_check} onChange={(e) => p.onToggleAuto((e.target as HTMLInputElement).checked)} />
          {tr('upd_auto')}
        </label>
        {!s.auto_check && <p class="muted">{tr('upd_auto_off_note')}</p>}
        {checkButton}
      </>
    );
  }
  return (
    <div class="card update-card" id="sv-update-card">
      <h4>{tr('upd_section')}</h4>
      {body}
    </div>
  );
}

export function UpdateCard({store}: {store: UpdateStore}): JSX.Element {
  const v = useStore((l) => store.subscribe(l), () => store.view);
  const [openFailed, setOpenFailed] = useState<string | undefined>(undefined);
  const openPage = async () => {
    const url = v.s.notes_url;
    if (!url) return;
    const r = await bridge.reasoned('open_external_url', {url});
    setOpenFailed(r.ok ? undefined : url);
  };
  return (
    <UpdateBlock s={v.s} snapshot={v.snapshot} busy={v.busy} openFailed={openFailed}
                 onCheck={() => void store.check()} onDownload={() => void store.download()}
                 onApply={() => void store.apply()} onDismiss={() => void store.dismiss()}
                 onOpenPage={() => void openPage()} onToggleAuto={(value) => void store.setAutoCheck(value)} />
  );
}

/** Whether the settings navigation entry carries the update dot. */
export function updateDotShows(s: UpdateState): boolean {
  const h = headlineOf(s).kind;
  return h === 'available' || h === 'manual_only';
}

export function UpdateDot({store}: {store: UpdateStore}): JSX.Element | null {
  const v = useStore((l) => store.subscribe(l), () => store.view);
  return updateDotShows(v.s) ? <span class="nav-dot" title={tr('upd_available')} aria-label={tr('upd_available')} /> : null;
}
