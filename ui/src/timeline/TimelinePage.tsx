// The timeline page of the main window: the rows of the timeline store with search, filters,
// selection and copy, re-inject, edit, delete and picture zoom; and the data view.
import type {JSX} from 'preact';
import {useEffect, useMemo, useRef, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {fx, localeStore, reasonText} from '../i18n/catalogue';
import {CHANNEL_LABEL_KEYS, durationLabel, MODE_BADGES, relativeTimeLabel, rowDuration, rowWordCount} from '../readers';
import {useDialog} from '../ui/dialog';
import {Icon} from '../ui/icons';
import {activeCatalogue, tr} from '../ui/i18n';
import {CONTROL_KEYS, controlOutcomeText, copyability, passesFilter, statusAppearance, statusTagText, statusTooltip,
  type Filter} from './appearance';
import {planCopy, writePlan, writeText} from './clipboard';
import {timelineContext, useStoreVersion} from './context';
import {TimelineDataPanel} from './DataPanel';
import {DataPortability} from './DataPortability';
import {rowKey, type StoredRow} from './rows';
import './timeline.css';

/** Rows rendered at first and added each time the end of the list comes into view. */
export const PAGE_ROWS = 100;

const FILTERS: Array<[Filter, string]> = [
  ['all', 'filter_all'], ['realtime', 'filter_realtime'], ['translate', 'filter_translate'],
  ['organize', 'filter_organize'], ['image', 'filter_image'],
];

function ChannelIcon({channel}: {channel: 'lan' | 'cloud'}): JSX.Element {
  const d = channel === 'lan'
    ? 'M4 10a11 11 0 0 1 16 0M7 13a7 7 0 0 1 10 0M10 16a3 3 0 0 1 4 0M12 19h0'
    : 'M7 18h10a4 4 0 0 0 0-8 6 6 0 0 0-11.5 1.5A3.5 3.5 0 0 0 7 18z';
  return (
    <svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"
         stroke-linejoin="round" aria-hidden="true"><path d={d} /></svg>
  );
}

interface CardProps {
  row: StoredRow;
  now: number;
  phones: Map<string, string>;
  selecting: boolean;
  selected: boolean;
  editing: string | undefined;
  confirming: boolean;
  sourceShown: boolean;
  copied: boolean;
  zoomed: boolean;
  on: CardActions;
}

interface CardActions {
  toggleSelect(key: string): void;
  startEdit(row: StoredRow): void;
  editText(text: string): void;
  saveEdit(row: StoredRow): void;
  cancelEdit(): void;
  askDelete(row: StoredRow): void;
  confirmDelete(row: StoredRow): void;
  cancelDelete(): void;
  toggleSource(key: string): void;
  copy(row: StoredRow): void;
  reInject(row: StoredRow): void;
  zoom(row: StoredRow): void;
}

function RowCard({row, now, phones, selecting, selected, editing, confirming, sourceShown, copied, on}: CardProps): JSX.Element {
  const key = rowKey(row.channel, row.id);
  const locale = localeStore.locale;
  const look = statusAppearance(row);
  const sender = (row.mobile_id !== null ? phones.get(row.mobile_id) : undefined) ?? row.device_label ?? undefined;
  const words = rowWordCount(row);
  const duration = rowDuration(row);
  const isControl = row.entry_type === 'control';
  const isPicture = row.entry_type === 'image';
  const tip = statusTooltip(row, now, locale);
  const {copyable, tipKey} = copyability(row);
  const reinjectable = !isControl;
  const distinctSource = typeof row.source_text === 'string' && row.source_text !== '' && row.source_text !== row.output_text;
  const badge = !isControl ? MODE_BADGES[row.mode] : undefined;
  const outcome = isControl ? controlOutcomeText(row.control_outcome) : undefined;

  let body: JSX.Element;
  if (editing !== undefined) {
    body = (
      <div class="tl-edit">
        <textarea class="tl-edit-box" value={editing} onInput={(e) => on.editText((e.target as HTMLTextAreaElement).value)} />
        <div class="tl-edit-ops">
          <button type="button" class="btn primary" onClick={() => on.saveEdit(row)}>{tr('op_save')}</button>
          <button type="button" class="btn" onClick={on.cancelEdit}>{tr('op_cancel')}</button>
        </div>
      </div>
    );
  } else if (confirming) {
    body = (
      <div class="tl-confirm">
        <div class="tl-text">{row.output_text}</div>
        <span class="tl-confirm-q">{tr('tl_confirm_delete')}</span>
        <button type="button" class="btn danger" onClick={() => on.confirmDelete(row)}>{tr('tl_confirm_yes')}</button>
        <button type="button" class="btn" onClick={on.cancelDelete}>{tr('op_cancel')}</button>
      </div>
    );
  } else {
    body = (
      <div class="tl-body">
        {isPicture && row.thumb_b64 !== null && (
          // A button, so that the keyboard reaches the zoom too: Enter or Space opens it (a click
          // from the keyboard carries no click count); the mouse keeps the double click.
          <button type="button" class="tl-thumb-btn" title={tr('tl_zoom_hint')}
                  aria-label={row.output_text !== '' ? `${tr('tl_image_chip')} · ${row.output_text}` : tr('tl_image_chip')}
                  onClick={(e) => {
                    if (e.detail !== 0) return;
                    e.stopPropagation();
                    on.zoom(row);
                  }}
                  onDblClick={(e) => {
                    e.stopPropagation();
                    on.zoom(row);
                  }}>
            <img class="tl-thumb" alt="" src={`data:image/png;base64,${row.thumb_b64}`} />
          </button>
        )}
        {isControl ? (
          <div class="tl-control">
            <div>{`${tr('tl_control_chip')} · ${row.control_kind !== null ? (CONTROL_KEYS[row.control_kind] ? tr(CONTROL_KEYS[row.control_kind]) : row.control_kind) : ''}`}</div>
            {outcome !== undefined && <div class="tl-outcome">{outcome}</div>}
          </div>
        ) : (
          <div class="tl-text">{row.output_text}</div>
        )}
        {distinctSource && (
          <div class="tl-source">
            <button type="button" class="link" onClick={(e) => {
              e.stopPropagation();
              on.toggleSource(key);
            }}>{tr(sourceShown ? 'tl_hide_source' : 'tl_show_source')}</button>
            {sourceShown && <div class="tl-source-text">{tr('tl_source_label')}{row.source_text}</div>}
          </div>
        )}
      </div>
    );
  }

  const showOps = !selecting && editing === undefined && !confirming;
  return (
    <article class={`tl-card${selected ? ' selected' : ''}`} data-key={key} data-status={row.status}
             data-entry-type={row.entry_type} onClick={selecting ? () => on.toggleSelect(key) : undefined}>
      {selecting && (
        <input type="checkbox" class="tl-check" title={tr('tl_select')} checked={selected}
               onClick={(e) => e.stopPropagation()} onChange={() => on.toggleSelect(key)} />
      )}
      <div class="tl-main">
        <div class="tl-meta">
          {badge && (
            <span class={`tl-badge ${badge.cls}`}><Icon name={badge.icon} />{tr(badge.labelKey)}</span>
          )}
          <span class="tl-time">{relativeTimeLabel(row.created_at, now, locale)}</span>
          <span class="tl-sep">·</span>
          <span class={`dot tl-dot-${look.colour}`} />
          {sender !== undefined && <span class="tl-chip tl-sender" title={tr('tl_sender_tip')}>{`${sender} →`}</span>}
          <span class={`tl-status tl-status-${look.colour}`} title={tip}>{statusTagText(row, tr, reasonText)}</span>
          <span class={`tl-chip ${row.channel}`} title={tr(CHANNEL_LABEL_KEYS[row.channel])}>
            <ChannelIcon channel={row.channel} />{tr(CHANNEL_LABEL_KEYS[row.channel])}
          </span>
          {words > 0 && <span class="tl-chip">{fx().wordCount(words)}</span>}
          {duration !== undefined && <span class="tl-chip">{durationLabel(duration)}</span>}
          {isPicture && <span class="tl-chip">{tr('tl_image_chip')}</span>}
          {isControl && <span class="tl-chip">{tr('tl_control_chip')}</span>}
          {row.edited && <span class="tl-chip tl-edited"><Icon name="edit" />{tr('edited')}</span>}
        </div>
        {body}
      </div>
      {showOps && (
        <div class="tl-ops">
          {copyable && (
            <button type="button" class="icon-btn tl-op-copy" title={tr(tipKey)} aria-label={tr(tipKey)} onClick={() => on.copy(row)}>
              <Icon name={copied ? 'check' : 'copy'} />
            </button>
          )}
          {reinjectable && (
            <button type="button" class="icon-btn tl-op-reinject" title={tr(row.status === 'noted' ? 'op_makeup' : 'op_reinject')}
                    aria-label={tr(row.status === 'noted' ? 'op_makeup' : 'op_reinject')} onClick={() => on.reInject(row)}>
              <Icon name="reinject" />
            </button>
          )}
          {row.entry_type === 'transcript' && (
            <button type="button" class="icon-btn tl-op-edit" title={tr('op_edit')} aria-label={tr('op_edit')} onClick={() => on.startEdit(row)}>
              <Icon name="edit" />
            </button>
          )}
          <button type="button" class="icon-btn tl-op-delete" title={tr('op_delete')} aria-label={tr('op_delete')} onClick={() => on.askDelete(row)}>
            <Icon name="trash" />
          </button>
        </div>
      )}
    </article>
  );
}

function ZoomOverlay({row, full, onClose}: {row: StoredRow; full: string | undefined; onClose: () => void}): JSX.Element {
  const src = full ?? `data:image/png;base64,${row.thumb_b64 ?? ''}`;
  const box = useDialog<HTMLDivElement>(true, onClose);
  return (
    <div class="tl-zoom" role="dialog" aria-modal="true" ref={box} tabIndex={-1} onClick={onClose}>
      <figure onClick={(e) => e.stopPropagation()}>
        <img class={full === undefined ? 'tl-zoom-img small' : 'tl-zoom-img'} alt="" src={src} data-full={full !== undefined ? 'true' : 'false'}
             onDblClick={onClose} />
        <figcaption>{`${row.output_text} · ${tr('tl_zoom_close')}`}</figcaption>
      </figure>
    </div>
  );
}

export function TimelinePage(): JSX.Element {
  const {store, phones: phonesOf, onPhones} = useMemo(() => timelineContext(), []);
  const version = useStoreVersion(store);
  void activeCatalogue.value;
  const [phonesVersion, setPhonesVersion] = useState(0);
  useEffect(() => onPhones(() => setPhonesVersion((v) => v + 1)), [onPhones]);
  const phones = useMemo(() => phonesOf(), [phonesVersion, phonesOf]);

  const [view, setView] = useState<'rows' | 'data'>('rows');
  const [filter, setFilter] = useState<Filter>('all');
  const [searchText, setSearchText] = useState(store.query());
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<{key: string; text: string} | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [sources, setSources] = useState<Set<string>>(new Set());
  const [copiedFlash, setCopiedFlash] = useState<string | null>(null);
  const [copyError, setCopyError] = useState('');
  // The outcome line is worded at each render, so that it follows a language switch.
  const [batch, setBatch] = useState<{say: () => string; tone: 'ok' | 'warn'} | null>(null);
  const [zoomed, setZoomed] = useState<{key: string; row: StoredRow; full?: string} | null>(null);
  const [limit, setLimit] = useState(PAGE_ROWS);
  const zoomRef = useRef(zoomed);
  zoomRef.current = zoomed;
  const flashTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const sentinel = useRef<HTMLDivElement>(null);

  const query = store.query();
  const list = useMemo(() => store.entries().filter((r) => passesFilter(r, filter)), [store, version, filter]);
  const retention = store.retention();
  const failure = store.lastFailure();
  const now = Date.now();

  useEffect(() => setLimit(PAGE_ROWS), [filter, query]);
  useEffect(() => () => {
    if (flashTimer.current !== undefined) clearTimeout(flashTimer.current);
  }, []);
  useEffect(() => {
    const el = sentinel.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setLimit((l) => l + PAGE_ROWS);
    }, {rootMargin: '600px'});
    seen.observe(el);
    return () => seen.disconnect();
  }, [limit, list.length, view]);

  const toggleSelecting = () => {
    setSelecting(!selecting);
    setEditing(null);
    setConfirming(null);
    setSelected(new Set());
    setBatch(null);
  };
  const onSearch = (text: string) => {
    setSearchText(text);
    store.search(text);
  };
  const clearSearch = () => {
    setSearchText('');
    store.clearSearch();
  };

  const inList = list.filter((r) => selected.has(rowKey(r.channel, r.id)));
  const selectedPictures = inList.filter((r) => r.entry_type === 'image').length;

  const copySelected = async () => {
    const rows = [...inList].reverse();
    const texts: string[] = [];
    let pictures = 0;
    for (const r of rows) {
      if (r.entry_type === 'image') pictures++;
      else if (r.entry_type === 'transcript') texts.push(r.output_text);
    }
    const asked = inList.length;
    if (texts.length === 0) {
      setBatch({say: () => fx().nothingToCopy(asked), tone: 'warn'});
      return;
    }
    try {
      await writeText(texts.join('\n'));
      const copied = texts.length;
      setBatch({say: () => (pictures > 0 ? fx().copiedWithSkip(copied, pictures) : fx().copied(copied)), tone: 'ok'});
    } catch (e) {
      setCopyError(e instanceof Error && e.message ? e.message : 'clipboard refused');
    }
  };

  const actions: CardActions = {
    toggleSelect: (key) => {
      const next = new Set(selected);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      setSelected(next);
    },
    startEdit: (row) => {
      setConfirming(null);
      setEditing({key: rowKey(row.channel, row.id), text: row.output_text});
    },
    editText: (text) => setEditing((e) => (e ? {...e, text} : e)),
    saveEdit: (row) => {
      if (editing) store.edit(row.id, editing.text, row.channel);
      setEditing(null);
    },
    cancelEdit: () => setEditing(null),
    askDelete: (row) => {
      setEditing(null);
      setConfirming(rowKey(row.channel, row.id));
    },
    confirmDelete: (row) => {
      setConfirming(null);
      if (store.remove(row.id, row.channel)) {
        bridge.announceRowGone(row.id, row.channel);
      }
    },
    cancelDelete: () => setConfirming(null),
    toggleSource: (key) => {
      const next = new Set(sources);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      setSources(next);
    },
    copy: (row) => {
      setCopyError('');
      void (async () => {
        try {
          const plan = await planCopy(row, store);
          if (!(await writePlan(plan, row))) return;
          const key = rowKey(row.channel, row.id);
          setCopiedFlash(key);
          if (flashTimer.current !== undefined) clearTimeout(flashTimer.current);
          flashTimer.current = setTimeout(() => setCopiedFlash((k) => (k === key ? null : k)), 1200);
        } catch (e) {
          setCopyError(e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : 'clipboard refused');
        }
      })();
    },
    reInject: (row) => {
      void store.reInject(row.id, row.channel);
    },
    zoom: (row) => {
      const key = rowKey(row.channel, row.id);
      if (zoomRef.current?.key === key) {
        setZoomed(null);
        return;
      }
      setZoomed({key, row});
      if (row.full_image) {
        void store.transport.rowImage(row.id).then((url) => {
          if (typeof url === 'string' && url.startsWith('data:') && zoomRef.current?.key === key) {
            setZoomed({key, row, full: url});
          }
        });
      }
    },
  };

  const searching = query !== '';
  const header = (
    <header class="tl-header">
      <h2>{tr(view === 'rows' ? 'timeline_title' : 'tl_data_title')}</h2>
      <div class="tl-views">
        <button type="button" class={view === 'rows' ? 'chip active' : 'chip'} onClick={() => setView('rows')}>{tr('timeline_title')}</button>
        <button type="button" class={view === 'data' ? 'chip active' : 'chip'} onClick={() => setView('data')}>{tr('tl_data_title')}</button>
        {view === 'rows' && (
          <button type="button" class={selecting ? 'chip active tl-select' : 'chip tl-select'} onClick={toggleSelecting}>
            <Icon name="check" />{tr(selecting ? 'tl_select_done' : 'tl_select')}
          </button>
        )}
      </div>
    </header>
  );
  if (view === 'data') {
    return (
      <section class="page tl-page" id="page-timeline">
        {header}
        <TimelineDataPanel store={store} phones={phones}>
          <DataPortability store={store} />
        </TimelineDataPanel>
      </section>
    );
  }

  return (
    <section class="page tl-page" id="page-timeline">
      {header}
      <div class="tl-filters" role="group">
        {FILTERS.map(([id, key]) => (
          <button type="button" key={id} class={filter === id ? 'chip active' : 'chip'} data-filter={id} onClick={() => setFilter(id)}>
            {tr(key)}
          </button>
        ))}
      </div>
      <div class="tl-search">
        <Icon name="search" />
        <input type="search" class="tl-search-box" placeholder={tr('tl_search_ph')} title={tr('tl_search_hint')} value={searchText}
               onInput={(e) => onSearch((e.target as HTMLInputElement).value)}
               onKeyDown={(e) => {
                 if (e.key === 'Escape') clearSearch();
               }} />
        {searchText !== '' && (
          <button type="button" class="link tl-search-clear" onClick={clearSearch}>{tr('tl_search_clear')}</button>
        )}
      </div>
      {store.storageFailed() && <div class="tl-warn tl-store-failed" role="alert">{tr('tl_store_write_failed')}</div>}
      {selecting && (
        <div class="tl-selbar">
          <span>{fx().selCount(inList.length)}</span>
          <button type="button" class="btn" onClick={() => setSelected(new Set(list.map((r) => rowKey(r.channel, r.id))))}>{tr('tl_sel_all')}</button>
          <button type="button" class="btn" disabled={inList.length === 0} onClick={() => setSelected(new Set())}>{tr('tl_sel_none')}</button>
          {selectedPictures > 0 && <span class="muted">{fx().selImgHint(inList.length, selectedPictures)}</span>}
          <button type="button" class="btn primary tl-sel-copy" disabled={inList.length === 0} onClick={() => void copySelected()}>{tr('tl_sel_copy')}</button>
        </div>
      )}
      {batch && <div class={`tl-batch ${batch.tone}`}>{batch.say()}</div>}
      {failure && (
        <div class="tl-warn tl-fail" role="alert">
          <span>{tr('tl_fail_inject')}</span>
          <button type="button" class="icon-btn" title={tr('tl_fail_dismiss')} aria-label={tr('tl_fail_dismiss')} onClick={() => store.clearFailure()}>
            <Icon name="x" />
          </button>
        </div>
      )}
      {list.length === 0 && (
        <p class="tl-empty muted">
          {searching
            ? retention.cutoff === null
              ? tr('tl_search_none')
              : fx().searchNoneTrimmed(String(retention.kept), relativeTimeLabel(retention.cutoff, now, localeStore.locale))
            : tr('empty_timeline')}
        </p>
      )}
      <div class="tl-list">
        {list.slice(0, limit).map((row) => {
          const key = rowKey(row.channel, row.id);
          return (
            <RowCard key={key} row={row} now={now} phones={phones} selecting={selecting} selected={selected.has(key)}
                     editing={editing?.key === key ? editing.text : undefined} confirming={confirming === key}
                     sourceShown={sources.has(key)} copied={copiedFlash === key} zoomed={zoomed?.key === key} on={actions} />
          );
        })}
        {list.length > limit && <div class="tl-more" ref={sentinel} />}
      </div>
      {retention.cutoff !== null && !(searching && list.length === 0) && (
        <p class="tl-kept muted">{fx().keptNote(String(retention.kept), relativeTimeLabel(retention.cutoff, now, localeStore.locale))}</p>
      )}
      {copyError !== '' && <div class="tl-warn tl-copy-error">{`${tr('op_copy_failed')} · ${copyError}`}</div>}
      {zoomed && <ZoomOverlay row={zoomed.row} full={zoomed.full} onClose={() => setZoomed(null)} />}
    </section>
  );
}
