// The timeline's data view: the summary line, the statistics, a place for the export and import
// panel, and the folding clear card.
import type {ComponentChildren, JSX} from 'preact';
import {useEffect, useMemo, useRef, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {durationLabel} from '../readers';
import {Icon} from '../ui/icons';
import {activeCatalogue, tr} from '../ui/i18n';
import {buildInventory, formatBytes, formatCount, fullPictureIds, pictureSetKey, readPictureSizes, type Inventory,
  type PictureSize} from './inventory';
import type {StoredRow} from './rows';
import type {ClearKind, RetentionWindow, TimelineStore} from './store';
import {useStoreVersion} from './context';
import {useDialog} from '../ui/dialog';

/** Picture sizes of the rows whose full picture the core holds; a failed command counts as none. */
export async function pictureSizes(rows: StoredRow[]): Promise<Map<string, PictureSize>> {
  const ids = fullPictureIds(rows);
  if (ids.length === 0) return new Map();
  return readPictureSizes(await bridge.quiet('portable_picture_sizes', {ids}));
}

/**
 * The picture sizes of the given rows. They are asked when the component comes and again only when
 * the set of rows holding a full picture changes; until the answer lands the last one serves, so a
 * picture that has just come counts 0 bytes for that moment.
 */
function usePictureSizes(rows: StoredRow[]): Map<string, PictureSize> {
  const key = pictureSetKey(fullPictureIds(rows));
  const [sizes, setSizes] = useState<Map<string, PictureSize>>(() => new Map());
  useEffect(() => {
    let live = true;
    void pictureSizes(rows).then((s) => {
      if (live) setSizes(s);
    });
    return () => {
      live = false;
    };
  }, [key]);
  return sizes;
}

/** Follows the store: every change of the rows is counted at once, in the language shown. */
export function TimelineStats({store, phones}: {store: TimelineStore; phones: Map<string, string>}): JSX.Element {
  const version = useStoreVersion(store);
  const rows = useMemo(() => store.allRows(), [store, version]);
  const sizes = usePictureSizes(rows);
  const inv = useMemo(() => buildInventory(rows, sizes, phones), [rows, sizes, phones]);

  if (inv.count === 0) {
    return (
      <div class="tl-stats card">
        <h3 title={tr('st_hint')}>{tr('st_title')}</h3>
        <p class="muted">{tr('st_empty')}</p>
      </div>
    );
  }
  const cells: Array<[string, string, string?]> = [
    [tr('st_rows'), formatCount(inv.count)],
    [`${tr('st_transcripts')} / ${tr('st_images')}`, `${formatCount(inv.transcripts)} / ${formatCount(inv.images)}`],
    [tr('st_words'), formatCount(inv.words)],
  ];
  if (inv.withDuration > 0) cells.push([tr('st_duration'), durationLabel(inv.durationMs)]);
  // The sizes on disk are estimates: the qualifier goes with the figure itself ("about 1.2 KB",
  // "約1.2 KB"); the catalogue text carries the blank after it where the language writes one.
  const approx = tr('st_approx');
  cells.push([tr('st_text_size'), `${approx}${formatBytes(inv.textBytes)}`]);
  if (inv.withPicture > 0) {
    const missing = inv.images - inv.withPicture;
    cells.push([tr('st_picture_size'), `${approx}${formatBytes(inv.pictureBytes)}`,
      missing > 0 ? tr('st_missing_pictures', {n: missing}) : undefined]);
  }
  const withoutDuration = inv.count - inv.withDuration;
  return (
    <div class="tl-stats card">
      <h3 title={tr('st_hint')}>{tr('st_title')}</h3>
      <div class="tl-stat-cells">
        {cells.map(([label, value, tip]) => (
          <div class="tl-stat" key={label} title={tip}><span class="muted">{label}</span><strong>{value}</strong></div>
        ))}
      </div>
      {inv.withDuration > 0 && withoutDuration > 0 && <p class="muted">{tr('st_duration_missing', {n: withoutDuration})}</p>}
      {inv.withDuration === 0 && <p class="muted">{tr('st_duration_none')}</p>}
      {inv.groups.length > 1 && (
        <table class="tl-by-phone">
          <caption>{tr('st_by_mobile')}</caption>
          <tbody>
            {inv.groups.map((g) => (
              <tr key={`${g.kind}:${g.name}`}>
                <td title={g.kind === 'other' ? tr('st_other_tip') : g.kind === 'early' ? tr('st_early_tip') : undefined}>
                  {g.kind === 'named' ? g.name : g.kind === 'other' ? tr('st_other', {n: g.phones}) : tr('st_early')}
                </td>
                <td>{`${formatCount(g.count)} ${tr('st_unit_rows')}`}</td>
                <td>{`${formatCount(g.words)} ${tr('st_unit_words')}`}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

const KINDS: Array<[ClearKind, string]> = [['text', 'cl_kind_text'], ['images', 'cl_kind_images'], ['both', 'cl_kind_both']];
const WINDOWS: RetentionWindow[] = ['week', 'month', 'quarter', 'halfYear', 'year', 'all'];

export function TimelineClear({store}: {store: TimelineStore}): JSX.Element {
  const version = useStoreVersion(store);
  const [kind, setKind] = useState<ClearKind>('text');
  const [span, setSpan] = useState<RetentionWindow>('month');
  const [confirmOpen, setConfirmOpen] = useState(false);
  const confirmBox = useDialog<HTMLDivElement>(confirmOpen, () => setConfirmOpen(false), {modal: false});
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<number | null>(null);
  const doneTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // The preview follows the rows as well: a dictation may land in the range while the card is open.
  const previewed = useMemo(() => store.previewClear(kind, span), [store, kind, span, version]);
  const previewSizes = usePictureSizes(previewed);
  const preview = useMemo(() => {
    const inv = buildInventory(previewed, previewSizes);
    return {rows: previewed.length, bytes: inv.textBytes + inv.pictureBytes};
  }, [previewed, previewSizes]);
  useEffect(() => () => {
    if (doneTimer.current !== undefined) clearTimeout(doneTimer.current);
  }, []);

  const previewText = preview.rows === 0
    ? tr('cl_nothing')
    : tr('cl_preview', {n: preview.rows}) + (preview.bytes > 0 ? tr('cl_frees', {b: formatBytes(preview.bytes)}) : '');
  const confirm = () => {
    if (busy) return;
    setBusy(true);
    const result = store.clear(kind, span);
    bridge.pageLog('timeline', `clear: kind=${kind} window=${span} removed=${result.removed} pictures=${result.picturesDropped}`);
    setConfirmOpen(false);
    setDone(result.removed);
    if (doneTimer.current !== undefined) clearTimeout(doneTimer.current);
    doneTimer.current = setTimeout(() => setDone(null), 4000);
    setBusy(false);
  };
  const {text: ct, images: ci} = store.retention().cutoffs;
  let clearedLine = '';
  if (ct !== null && ci !== null && ct.slice(0, 10) === ci.slice(0, 10)) {
    clearedLine = tr('cl_cleared_both', {t: ct.slice(0, 10)});
  } else {
    const parts: string[] = [];
    if (ct !== null) parts.push(tr('cl_cleared_text', {t: ct.slice(0, 10)}));
    if (ci !== null) parts.push(tr('cl_cleared_images', {t: ci.slice(0, 10)}));
    clearedLine = parts.join(' ');
  }
  const kindLabel = tr(KINDS.find(([k]) => k === kind)![1]);
  return (
    <div class="tl-clear">
      <p class="tl-warn">{tr('cl_irreversible')}</p>
      <div class="tl-filters">
        {KINDS.map(([k, key]) => (
          <button type="button" key={k} class={kind === k ? 'chip active' : 'chip'} data-kind={k} onClick={() => setKind(k)}>{tr(key)}</button>
        ))}
      </div>
      <div class="tl-filters">
        {WINDOWS.map((w) => (
          <button type="button" key={w} class={span === w ? 'chip active' : 'chip'} data-window={w} onClick={() => setSpan(w)}>{tr(`cl_win_${w}`)}</button>
        ))}
      </div>
      <p class="tl-clear-preview">{previewText}</p>
      <button type="button" class="btn danger tl-clear-btn" disabled={preview.rows === 0 || busy} onClick={() => setConfirmOpen(true)}>{tr('cl_btn')}</button>
      {confirmOpen && (
        <div class="tl-clear-confirm" role="dialog" ref={confirmBox} tabIndex={-1}>
          <strong>{tr('cl_confirm_title')}</strong>
          <p>{`${kindLabel} · ${tr(`cl_win_${span}`)} — ${previewText}`}</p>
          <p class="tl-warn">{tr('cl_irreversible')}</p>
          <button type="button" class="btn" onClick={() => setConfirmOpen(false)}>{tr('cl_confirm_cancel')}</button>
          <button type="button" class="btn danger tl-clear-ok" disabled={busy} onClick={confirm}>{tr('cl_confirm_ok')}</button>
        </div>
      )}
      {done !== null && (
        <div class="tl-batch ok">
          <span>{tr('cl_done', {n: done})}</span>
          <button type="button" class="icon-btn" title={tr('tl_fail_dismiss')} aria-label={tr('tl_fail_dismiss')} onClick={() => setDone(null)}><Icon name="x" /></button>
        </div>
      )}
      {clearedLine !== '' && <p class="muted tl-cleared">{clearedLine}</p>}
    </div>
  );
}

export function dataSummary(inv: Inventory): string {
  if (inv.count === 0) return tr('tl_data_hint');
  let s = `${formatCount(inv.count)} ${tr('st_unit_rows')} · ${formatCount(inv.words)} ${tr('st_unit_words')}`;
  if (inv.withDuration > 0) s += ` · ${durationLabel(inv.durationMs)}`;
  if (inv.earliest !== null && inv.latest !== null) s += ` · ${inv.earliest.slice(0, 10)}${tr('st_range_to')}${inv.latest.slice(0, 10)}`;
  return s;
}

/** `children` holds the export and import panel. */
export function TimelineDataPanel({store, phones, children}: {store: TimelineStore; phones: Map<string, string>; children?: ComponentChildren}): JSX.Element {
  const version = useStoreVersion(store);
  // The catalogue is a dependency like the rows: the summary is text, and a language switch
  // must reach it at once, not with the next change of rows.
  const catalogue = activeCatalogue.value;
  const summary = useMemo(() => dataSummary(buildInventory(store.allRows(), new Map(), phones)), [version, phones, catalogue]);
  const [open, setOpen] = useState(false);
  return (
    <div class="tl-data">
      <p class="tl-summary">{summary}</p>
      <TimelineStats store={store} phones={phones} />
      {children}
      <div class="card tl-clear-card">
        <button type="button" class="tl-clear-head" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span><strong>{tr('cl_title')}</strong><span class="muted">{tr('cl_entry_hint')}</span></span>
          <span class={open ? 'chev open' : 'chev'}><Icon name="chev" /></span>
        </button>
        {/* The statistics and the export panel follow the store's own notice of a clear. */}
        {open && <TimelineClear store={store} />}
      </div>
    </div>
  );
}
