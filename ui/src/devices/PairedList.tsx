// The paired phones of both channels, grouped by handset, with disconnect and unpair.
import type {JSX} from 'preact';
import {useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {dateTimeLabel} from '../readers';
import {Icon} from '../ui/icons';
import {tr} from '../ui/i18n';
import {rowKey, type ListedRow, type PairedView, type PhoneGroup} from './paired';

const PRESENCE_KEY = {online: 'dev_paired_online', offline: 'dev_paired_offline', unknown: 'dev_paired_unknown'} as const;
const CHANNEL_BADGE = {lan: 'LAN', cloud: 'CLOUD'} as const;

/** Relative last-seen text: just now, minutes, hours, yesterday, else the date and time. */
export function lastSeenLabel(iso: string | undefined, now: number): string {
  if (iso === undefined) return tr('dev_paired_never');
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return tr('dev_paired_never');
  const age = now - at;
  if (age < 60_000) return tr('dev_time_just_now');
  if (age < 3_600_000) return tr('dev_time_minutes_ago', {n: Math.floor(age / 60_000)});
  if (age < 86_400_000) return tr('dev_time_hours_ago', {n: Math.floor(age / 3_600_000)});
  const d = new Date(at), today = new Date(now);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (d.getFullYear() === yesterday.getFullYear() && d.getMonth() === yesterday.getMonth() && d.getDate() === yesterday.getDate()) {
    return tr('dev_time_yesterday');
  }
  return dateTimeLabel(iso) ?? iso;
}

export interface PairedListProps {
  /** undefined while loading, null after a failure. */
  view: PairedView | null | undefined;
  reload: () => Promise<void> | void;
  flashKey?: string;
}

export function PairedList({view, reload, flashKey}: PairedListProps): JSX.Element {
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState<string | undefined>(undefined);
  const [failedRow, setFailedRow] = useState<string | undefined>(undefined);
  const [retrying, setRetrying] = useState(false);
  const now = Date.now();

  const act = async (row: ListedRow, revoke: boolean) => {
    const key = rowKey(row);
    if (busy || (revoke && confirming !== key)) return;
    setBusy(true);
    setFailedRow(undefined);
    const done = await bridge.release(row.pairing_id, revoke, row.channel);
    setBusy(false);
    if (done) {
      setConfirming(undefined);
      await reload();
    } else {
      setFailedRow(key);
    }
  };

  const head = (
    <h3 class="section-title">
      {tr('dev_paired')}
      {view && view.groups.length > 0 && (
        <span class="muted small"> {`${tr('dev_paired_count')} ${view.groups.length} ${tr('dev_paired_unit')} · ` +
          `${view.groups.filter((g) => g.online).length} ${tr('dev_mobiles_online')}`}</span>
      )}
    </h3>
  );
  if (view === undefined) return <section class="paired">{head}<p class="muted">{tr('dev_paired_loading')}</p></section>;
  if (view === null) {
    return (
      <section class="paired">
        {head}
        <p class="warn">{tr('dev_paired_failed')}</p>
        <button type="button" class="btn" disabled={retrying} onClick={async () => {
          setRetrying(true);
          await reload();
          setRetrying(false);
        }}>{tr('dev_paired_retry')}</button>
      </section>
    );
  }

  const groupEntry = (g: PhoneGroup) => {
    const mixed = new Set(g.rows.map((r) => r.presence)).size > 1;
    const firstOfPresence = g.rows.find((r) => r.presence === g.presence);
    const tip = g.presence === 'unknown' ? tr('dev_paired_unknown_tip', {t: firstOfPresence?.asOf ? dateTimeLabel(firstOfPresence.asOf) ?? '—' : '—'})
      : tr('dev_paired_online_tip');
    return (
      <li class="phone-group" key={g.key} data-presence={g.presence}>
        <div class="phone-head">
          <span class={`dot dot-${g.presence === 'online' ? 'green' : 'grey'}`} />
          <Icon name="phone" />
          <span class="phone-name">{g.name}</span>
          <span class={`chip chip-${g.presence}`} title={tip}>{tr(PRESENCE_KEY[g.presence])}</span>
          {g.multi && <span class="muted small" title={tr('dev_group_hint')}>{`${g.rows.length} ${tr('dev_group_pairings')}`}</span>}
        </div>
        {g.rows.map((r) => {
          const key = rowKey(r);
          const seen = lastSeenLabel(r.last_seen_at, now);
          const seenTip = r.last_seen_at !== undefined
            ? `${dateTimeLabel(r.last_seen_at) ?? r.last_seen_at}\n${tr('dev_paired_last_seen_tip')}` : tr('dev_paired_last_seen_tip');
          return (
            <div class={`pairing-line${flashKey === key ? ' flash' : ''}`} key={key} data-key={key}>
              <span class={`badge badge-${r.channel}`}>{CHANNEL_BADGE[r.channel]}</span>
              {r.client === 'web' && <span class="badge soft">{tr('dev_client_web')}</span>}
              {mixed && <span class={`chip chip-${r.presence}`}>{tr(PRESENCE_KEY[r.presence])}</span>}
              <span class="muted small" title={seenTip}>
                {`${tr('dev_paired_at')} ${dateTimeLabel(r.paired_at) ?? '—'} · ${tr('dev_paired_last_seen')} ${seen}`}
              </span>
              <span class="actions">
                {r.online && (
                  <button type="button" class="small-btn release" title={tr('dev_release_hint')} disabled={busy}
                          onClick={() => void act(r, false)}>{tr('dev_release')}</button>
                )}
                {confirming === key ? (
                  <span class="confirm">
                    {tr('dev_revoke_confirm')}{' '}
                    <button type="button" class="small-btn" onClick={() => setConfirming(undefined)}>{tr('dev_release_cancel')}</button>
                    <button type="button" class="small-btn danger revoke-do" disabled={busy} onClick={() => void act(r, true)}>{tr('dev_revoke_do')}</button>
                  </span>
                ) : (
                  <button type="button" class="small-btn revoke" disabled={busy || r.presence === 'unknown'}
                          title={tr(r.presence === 'unknown' ? 'dev_revoke_unreachable' : 'dev_revoke_hint')}
                          onClick={() => setConfirming(key)}>{tr('dev_revoke')}</button>
                )}
              </span>
              {failedRow === key && <span class="warn small">{tr('dev_release_failed')}</span>}
            </div>
          );
        })}
      </li>
    );
  };

  return (
    <section class="paired">
      {head}
      {view.groups.length === 0 ? <p class="muted">{tr('dev_paired_empty')}</p> : <ul class="phone-groups">{view.groups.map(groupEntry)}</ul>}
      {view.unlisted.length > 0 && (
        <p class="muted small">{view.unlisted.map((ch) => tr('dev_paired_unlisted', {ch: tr(ch === 'lan' ? 'dev_chan_lan' : 'dev_chan_cloud')})).join(' ')}</p>
      )}
    </section>
  );
}
