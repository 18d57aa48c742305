// The built-in speech model card of the settings page: the packs for a speaking language, their
// state, download progress with rate and time left, and the storage folder. Everything the local
// server sends (ids, file names, sources, error messages) is rendered as text only.
import type {JSX} from 'preact';
import {useEffect, useState} from 'preact/hooks';
import {fx} from '../i18n/catalogue';
import {localeStore} from '../i18n/catalogue';
import {tr} from '../ui/i18n';
import {BASE_LANGUAGES, baseOf, languageChoices, languageLabel} from './languages';
import {
  etaText, mbAmount, mbWhole, modelInUse, packInUse, packsFor, percentOf, rateLabel, snapshotOf,
  sourceLabel, timeLeft, type CatalogEntry, type ModelManager, type ModelManagerState, type Snapshot,
} from './models';
import {useStore} from './wiring';

export const MODEL_CARD_ID = 'sorvane-local-model-card';

export function initialCardLanguage(locale: string): string {
  if (locale === 'zh-TW') return 'zh-TW';
  const base = baseOf(locale);
  return BASE_LANGUAGES.includes(base) ? base : 'en';
}

const TIER_KEY: Record<string, string> = {lite: 'model_tier_lite', recommended: 'model_tier_recommended', multilingual: 'model_tier_multilingual'};
const STATE_KEY: Record<string, string> = {
  ready: 'model_state_ready', absent: 'model_state_absent', partial: 'model_state_partial',
  downloading: 'model_state_downloading', failed: 'model_state_failed',
};
const LIC_KEY: Record<string, string> = {osi: 'model_lic_osi', 'cc-by': 'model_lic_ccby', 'funasr-model': 'model_lic_funasr'};
const STREAM_KEY: Record<string, string> = {offline: 'model_stream_offline', quasi: 'model_stream_quasi', streaming: 'model_stream_streaming'};

function statusNote(s: ModelManagerState): string | undefined {
  if (!s.status && s.sidecarPhase === 'failed') return 'model_sidecar_failed';
  if (!s.status && s.reach === 'unknown') return 'model_connecting_note';
  if (s.reach === 'unreachable') return 'model_unreachable';
  if (s.reach === 'answered_unusable') return 'model_answered_badly';
  if (!s.status) return 'model_state_unknown';
  return undefined;
}

function listText(codes: string[]): string {
  const labels = codes.map(languageLabel);
  try {
    return new Intl.ListFormat(localeStore.locale, {type: 'unit', style: 'narrow'}).format(labels);
  } catch {
    return labels.join(', ');
  }
}

function Progress({snap, samples}: {snap: Snapshot; samples: number[]}): JSX.Element {
  const p = percentOf(snap.bytes_done, snap.bytes_total);
  const eta = etaText(timeLeft(snap.bytes_done, snap.bytes_total, samples));
  const f = fx();
  const files = snap.files_total > 0 ? f.modelFiles(Math.min(snap.files_done + 1, snap.files_total), snap.files_total) : '';
  return (
    <div class="model-progress">
      <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={p}>
        <div class={p === undefined ? 'bar-fill indeterminate' : 'bar-fill'} style={p === undefined ? undefined : {width: `${p}%`}} />
      </div>
      <div class="model-progress-line">
        {p !== undefined && <span class="model-percent">{`${p}%`}</span>}
        <span>{` ${tr('model_downloaded')} ${mbAmount(snap.bytes_done)} / ${snap.bytes_total !== null ? mbAmount(snap.bytes_total) : tr('model_total_unknown')}`}</span>
        {snap.rate_bytes_per_sec !== null && <span>{` · ${rateLabel(snap.rate_bytes_per_sec)}`}</span>}
        <span class="model-eta">{` · ${'key' in eta ? tr(eta.key) : f.modelEtaMinutes(eta.minutes)}`}</span>
      </div>
      {(files !== '' || snap.current_file) && (
        <div class="muted model-file">{files}{snap.current_file ? ` ${snap.current_file}` : ''}</div>
      )}
      {snap.source && (
        <div class="muted">{`${tr('model_source')}: ${sourceLabel(snap.source)}`} <span>{tr('model_source_note')}</span></div>
      )}
      {snap.resumed_from_bytes > 0 && <div class="muted">{f.modelResumedFrom(mbAmount(snap.resumed_from_bytes))}</div>}
      <div class="muted">{tr('model_cancel_note')}</div>
    </div>
  );
}

function PackBlock({entry, lang, s, models}: {entry: CatalogEntry; lang: string; s: ModelManagerState; models: ModelManager}): JSX.Element {
  const status = s.status!;
  const snap = snapshotOf(status, entry.model_id);
  const state = snap?.state;
  const streaming = entry.streaming === 'streaming';
  const selected = status.selected_by_lang[baseOf(lang)] === entry.model_id;
  const actionRuns = s.busy !== '';
  const otherBusy = status.busy_model_id !== null && status.busy_model_id !== entry.model_id;
  const blocked = actionRuns || otherBusy;
  const tip = otherBusy ? tr('model_busy_other') : undefined;
  const isBusyDownload = status.busy_model_id === entry.model_id && state === 'downloading';
  const inUse = modelInUse(status, entry.model_id);
  const f = fx();
  const id = entry.model_id;
  const starting = s.busy === 'download' && s.busyActionModelId === id;
  let action: JSX.Element | null = null;
  // Every pack that is not streaming can be fetched, whatever its loader; only the choice of the
  // pack in use is narrower.
  if (!streaming) {
    if (state === undefined || state === 'absent') {
      action = (
        <button type="button" class="btn primary model-download" disabled={blocked} title={tip}
                onClick={() => void models.download(id)}>
          {starting ? tr('model_starting') : entry.bytes_total !== null ? f.modelDownloadSize(mbWhole(entry.bytes_total)) : tr('model_dl')}
        </button>
      );
    } else if (state === 'partial') {
      const p = snap ? percentOf(snap.bytes_done, snap.bytes_total ?? entry.bytes_total) : undefined;
      action = (
        <button type="button" class="btn primary model-download" disabled={blocked} title={tip}
                onClick={() => void models.download(id)}>
          {starting ? tr('model_starting') : p !== undefined ? f.modelResume(`${p}%`) : tr('model_resume')}
        </button>
      );
    } else if (state === 'failed') {
      action = (
        <button type="button" class="btn primary model-download" disabled={blocked} title={tip}
                onClick={() => void models.download(id)}>{starting ? tr('model_starting') : tr('model_retry')}</button>
      );
    } else if (state === 'downloading') {
      action = <button type="button" class="btn model-cancel" disabled={actionRuns} onClick={() => void models.cancel(id)}>{tr('model_cancel')}</button>;
    } else if (state === 'ready' && !selected) {
      action = (
        <button type="button" class="btn model-use" disabled={actionRuns} onClick={() => void models.download(id, baseOf(lang))}>
          {tr('model_use')}
        </button>
      );
    }
  }
  const onDisk = snap !== undefined && snap.disk_bytes > 0;
  return (
    <div class="model-pack" data-model-id={id} data-state={state ?? 'unknown'}>
      <div class="model-chips">
        <span class="chip">{tr(TIER_KEY[entry.tier] ?? 'model_state_unknown')}</span>
        {!streaming && <span class={`chip state-${state ?? 'unknown'}`}>{tr(STATE_KEY[state ?? ''] ?? 'model_state_unknown')}</span>}
        {selected && <span class="chip in-use">{tr('model_in_use')}</span>}
      </div>
      {isBusyDownload && snap && <Progress snap={snap} samples={s.rateSamples} />}
      <div class="model-actions">
        {action}
        {onDisk && (
          <button type="button" class="btn model-delete" disabled={blocked || inUse} title={tip}
                  onClick={() => void models.remove(id)}>{tr('op_delete')}</button>
        )}
        {onDisk && inUse && <span class="muted">{tr('model_delete_in_use')}</span>}
      </div>
      <div class="model-chips">
        <span class="chip">{tr(LIC_KEY[entry.license_class] ?? '')}</span>
        <span class="chip">{tr(STREAM_KEY[entry.streaming] ?? '')}</span>
        {entry.bytes_total !== null && <span class="muted">{mbAmount(entry.bytes_total)}</span>}
        {onDisk && <span class="muted">{`${tr('model_downloaded')} ${mbAmount(snap!.disk_bytes)}`}</span>}
      </div>
      {entry.attribution !== '' && <div class="muted model-attr">{entry.attribution}</div>}
      <div class="muted model-id"><code>{id}</code></div>
      {state === 'failed' && <div class="warn">{tr('model_failed_next')}</div>}
    </div>
  );
}

export function LocalModelCard({models}: {models: ModelManager}): JSX.Element {
  const s = useStore((l) => models.subscribe(l), () => models.state);
  const [lang, setLang] = useState(() => initialCardLanguage(localeStore.locale));
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [copied, setCopied] = useState<'' | 'ok' | 'failed'>('');
  const choices = languageChoices(s.status?.spoken_langs);

  const choiceCodes = choices.map((c) => c.code).join(',');
  useEffect(() => models.onJump((want) => {
    if (choiceCodes.split(',').includes(want)) setLang(want);
  }), [choiceCodes]);

  const note = statusNote(s);
  const status = s.status;
  const lookup = lang === 'zh-TW' ? 'zh' : lang;
  const packs = packsFor(status, lookup);
  const inUse = packInUse(status, lookup);
  const someListedReady = packs.some((e) => snapshotOf(status, e.model_id)?.state === 'ready');
  const packErrors = status ? status.models.filter((m) => m.error !== null) : [];
  const busyModel = status?.busy_model_id !== null && status?.busy_model_id !== undefined;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(status?.models_root?.dir ?? '');
      setCopied('ok');
    } catch {
      setCopied('failed');
    }
    setTimeout(() => setCopied(''), 1200);
  };
  return (
    <div class="card model-card" id={MODEL_CARD_ID}>
      <h4>{tr('model_title')}</h4>
      <p class="muted">{tr('model_why')}</p>
      <p class="muted">{tr('model_pick_note')}</p>
      {note && <div class="model-note" data-note={note}>{tr(note)}</div>}
      {status && (
        <>
          <label class="field">
            <span>{tr('model_lang_label')}</span>
            <select id="sv-model-lang" value={lang} onChange={(e) => setLang((e.target as HTMLSelectElement).value)}>
              {!choices.some((c) => c.code === lang) && <option value={lang}>{lang}</option>}
              {choices.map((c) => <option key={c.code} value={c.code}>{c.label}</option>)}
            </select>
          </label>
          {lang === 'zh-TW' && <p class="muted">{tr('model_lang_zhtw_note')}</p>}
          <div class="model-in-use">
            {/* The title is a label ending in its colon (and the blank its language writes after one). */}
            <span>{tr('model_in_use_title')}</span>
            {inUse ? <span class="ok">{`${tr('model_state_ready')} ${inUse.model_id}`}</span> : <span class="muted">{tr('model_in_use_none')}</span>}
          </div>
          {packs.length === 0 && <p class="muted">{tr('model_no_packs')}</p>}
          {packs.map((e) => <PackBlock key={e.model_id} entry={e} lang={lookup} s={s} models={models} />)}
          {s.clearedLangs.length > 0 && <p class="warn model-cleared">{tr('model_cleared_langs', {langs: listText(s.clearedLangs)})}</p>}
          {someListedReady && <p class="muted">{tr('model_verified')}</p>}
          <p class="muted">{tr('model_manual')}</p>
          {s.actionError !== null && <p class="warn model-action-failed">{tr('model_action_failed')}</p>}
          <details class="model-storage" open={editing}>
            <summary>{tr('model_storage_title')}</summary>
            <div>{tr('model_root_title')}</div>
            <code class="model-root">{status.models_root?.dir ?? ''}</code>
            <button type="button" class="btn small" onClick={() => void copy()}>
              {copied === 'ok' ? tr('model_copied') : copied === 'failed' ? tr('model_copy_failed') : tr('model_copy')}
            </button>
            {!editing ? (
              <button type="button" class="btn small" disabled={s.busy !== '' || busyModel} title={busyModel ? tr('model_busy_other') : undefined}
                      onClick={() => {
                        setDraft(status.models_root?.dir ?? '');
                        setEditing(true);
                      }}>{tr('model_root_change')}</button>
            ) : (
              <div class="model-root-editor">
                <input type="text" value={draft} onInput={(e) => setDraft((e.target as HTMLInputElement).value)} />
                <button type="button" class="btn small" disabled={s.busy !== ''}
                        onClick={() => void models.setRoot(draft).then((ok) => ok && setEditing(false))}>{tr('model_root_apply')}</button>
                <button type="button" class="btn small" onClick={() => setEditing(false)}>{tr('model_root_cancel')}</button>
                <button type="button" class="btn small" disabled={!status.models_root?.configured || s.busy !== ''}
                        onClick={() => void models.resetRoot().then((ok) => ok && setEditing(false))}>{tr('model_root_reset')}</button>
              </div>
            )}
            <p class="muted">{tr('model_root_note')}</p>
          </details>
        </>
      )}
      {!(s.reach === 'unknown' && !status) && (
        <button type="button" class="btn model-recheck" disabled={s.busy !== ''} onClick={() => void models.recheck()}>
          {s.busy === 'recheck' ? tr('model_checking') : tr('model_recheck')}
        </button>
      )}
      {(packErrors.length > 0 || s.actionError !== null || s.reachReason !== null) && (
        <details class="model-details">
          <summary>{tr('model_detail')}</summary>
          {packErrors.map((m) => <div key={m.model_id}>{`${m.model_id} — ${m.error!.code}: ${m.error!.message}`}</div>)}
          {s.actionError !== null && <div class="model-action-error">{s.actionError}</div>}
          {s.reachReason !== null && <div>{s.reachReason}</div>}
        </details>
      )}
    </div>
  );
}
