// The export and import panel of the timeline's data view: what an export would hold,
// the include-pictures choice with its size estimate, the export through the save dialog and the
// core's archive writer, the import through the open dialog, the record file module and the
// picture restore, and the outcome of each, line by line.
import type {JSX} from 'preact';
import {useEffect, useMemo, useRef, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {APP_VERSION} from '../settings/page_model';
import {pageStorage, type PageStorage} from '../storage';
import {Icon} from '../ui/icons';
import {tr} from '../ui/i18n';
import {formatBytes, formatCount, fullPictureIds, pictureSetKey} from './inventory';
import {buildExportPlan, exportFileName, isPartialImport, mergeImport, PreservedFields, readmeText, type ExportPlan,
  type ImportReport, type PictureFacts} from './jnl';
import {fileRefusalText, readArchive, readDigests, readExportSummary, readPath, readRestore, readSizes,
  refusedLineText, replyErrorText, reportItems, validateReply, ZIP_FILTER_LABEL} from './portability';
import type {StoredRow} from './rows';
import type {TimelineStore} from './store';

type Busy = 'idle' | 'export' | 'import';

export interface DataPortabilityProps {
  store: TimelineStore;
  storage?: PageStorage;
  clock?: () => number;
  version?: string;
}

const trText = (key: string) => tr(key);

interface ReplyError {
  error: string;
  detail: string;
}

export function DataPortability({store, storage, clock = Date.now, version = APP_VERSION}: DataPortabilityProps): JSX.Element {
  const preserved = useMemo(() => new PreservedFields(storage ?? pageStorage()), []);
  const [rows, setRows] = useState<StoredRow[]>([]);
  const [pictures, setPictures] = useState<Map<string, PictureFacts>>(new Map());
  const [device, setDevice] = useState<string | null>(null);
  const [includePictures, setIncludePictures] = useState(true);
  const [plan, setPlan] = useState<ExportPlan | null>(null);
  const [busy, setBusyState] = useState<Busy>('idle');
  const [savedPath, setSavedPath] = useState<string | null>(null);
  // Failures are kept as the core's words and put into text at each render, so that a language
  // switch reaches them too.
  const [exportError, setExportError] = useState<ReplyError | null>(null);
  const [report, setReport] = useState<ImportReport | null>(null);
  const [importError, setImportError] = useState<ReplyError | null>(null);
  const [refusedNames, setRefusedNames] = useState<string[]>([]);
  const [restored, setRestored] = useState({landed: 0, failed: 0});
  // The state as the next click sees it: set at once, where a state update lands only at the next
  // render (two clicks in one frame would both pass a check of the state).
  const busyNow = useRef<Busy>('idle');
  const asking = useRef(false);
  const live = useRef(true);
  // Rows that changed while an action ran: the panel counts them again once it is idle.
  const stale = useRef(false);
  const refreshes = useRef(0);
  // The picture sizes are asked again only when the set of rows holding a full picture changes:
  // a text row that comes, goes or changes reuses the answer (or the question still under way).
  const sizes = useRef<{key: string; answer: Promise<Map<string, PictureFacts>>} | null>(null);
  const latest = useRef({rows, pictures, device, includePictures, plan});
  latest.current = {rows, pictures, device, includePictures, plan};

  const setBusy = (b: Busy) => {
    busyNow.current = b;
    if (live.current) setBusyState(b);
  };
  // The end of an action, or of its file dialog: count the rows that changed meanwhile.
  const catchUp = () => {
    if (stale.current && live.current && busyNow.current === 'idle' && !asking.current) void refresh(latest.current.device);
  };

  const plan_ = (r: StoredRow[], pics: Map<string, PictureFacts>, dev: string | null, include: boolean,
                 digests: Map<string, string>, now: number): ExportPlan =>
    buildExportPlan({rows: r, pictures: pics, digests, includePictures: include, version, device: dev, now,
      truncatedBefore: store.retention().cutoff, preserved, readme: (h) => readmeText(trText, h)});

  const picturesOf = (r: StoredRow[], ask: boolean): Promise<Map<string, PictureFacts>> => {
    const ids = fullPictureIds(r);
    const key = pictureSetKey(ids);
    if (ask || sizes.current === null || sizes.current.key !== key) {
      const answer = ids.length > 0
        ? bridge.quiet('portable_picture_sizes', {ids}).then(readSizes)
        : Promise.resolve(new Map<string, PictureFacts>());
      sizes.current = {key, answer};
    }
    return sizes.current.answer;
  };

  /** `askPictures` asks the sizes even for the same pictures (an import may have restored their files). */
  const refresh = async (dev: string | null, askPictures = false) => {
    stale.current = false;
    const turn = ++refreshes.current;
    const r = store.allRows();
    const pics = await picturesOf(r, askPictures);
    // A later refresh has newer rows: this one's answer would put older figures back.
    if (!live.current || turn !== refreshes.current) return;
    setRows(r);
    setPictures(pics);
    setPlan(plan_(r, pics, dev, latest.current.includePictures, new Map(), clock()));
  };

  useEffect(() => {
    live.current = true;
    void (async () => {
      const answer = await bridge.quiet('pairing_code', {});
      const name = typeof answer === 'object' && answer !== null && typeof (answer as {pc_name?: unknown}).pc_name === 'string'
        ? (answer as {pc_name: string}).pc_name : '';
      const dev = name !== '' ? name : null;
      if (!live.current) return;
      setDevice(dev);
      await refresh(dev);
    })();
    // Rows that arrive or go while the panel is shown are counted too (refreshing only at
    // creation and after an import would leave these figures behind the summary above the panel).
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = store.subscribe(() => {
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = undefined;
        if (!live.current) return;
        if (busyNow.current === 'idle' && !asking.current) void refresh(latest.current.device);
        else stale.current = true;
      }, 200);
    });
    return () => {
      live.current = false;
      stop();
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  const toggleInclude = () => {
    const include = !includePictures;
    setIncludePictures(include);
    setPlan(plan_(rows, pictures, device, include, new Map(), clock()));
  };

  const doExport = async () => {
    if (busyNow.current !== 'idle' || asking.current || latest.current.plan === null) return;
    setSavedPath(null);
    setExportError(null);
    const now = clock();
    asking.current = true;
    let path: string | null;
    try {
      path = readPath(await bridge.quiet('portable_pick_save',
        {title: tr('pd_export_title'), filter: ZIP_FILTER_LABEL, suggested: exportFileName(now)}));
    } finally {
      asking.current = false;
    }
    if (path === null) {
      catchUp();
      return;
    }
    setBusy('export');
    try {
      const {rows: r, device: dev, includePictures: include} = latest.current;
      let pics = latest.current.pictures;
      const digests = new Map<string, string>();
      if (include && pics.size > 0) {
        const answer = readDigests(await bridge.quiet('portable_picture_digests', {ids: [...pics.keys()]}));
        pics = new Map(pics);
        for (const d of answer) {
          pics.set(d.id, {bytes: d.bytes, ext: d.ext});
          digests.set(d.id, d.sha16);
        }
        if (live.current) setPictures(pics);
      }
      const p = plan_(r, pics, dev, include, digests, now);
      if (live.current) setPlan(p);
      const reply = validateReply(await bridge.quiet('portable_export',
        {path, lines: p.lines, readme: p.readme, attachments: p.attachments}), readExportSummary);
      if (reply.ok) {
        if (live.current) setSavedPath(reply.value.path);
        bridge.pageLog('portable', `export ok: ${reply.value.records} records, ${reply.value.attachments} pictures, ` +
          `${reply.value.bytes} bytes`);
      } else if (live.current) {
        setExportError({error: reply.error, detail: reply.detail});
      }
    } finally {
      setBusy('idle');
      catchUp();
    }
  };

  const doImport = async () => {
    if (busyNow.current !== 'idle' || asking.current) return;
    setReport(null);
    setImportError(null);
    setRefusedNames([]);
    setRestored({landed: 0, failed: 0});
    asking.current = true;
    let path: string | null;
    try {
      path = readPath(await bridge.quiet('portable_pick_open', {title: tr('pd_import_title'), filter: ZIP_FILTER_LABEL}));
    } finally {
      asking.current = false;
    }
    if (path === null) {
      catchUp();
      return;
    }
    setBusy('import');
    try {
      const reply = validateReply(await bridge.quiet('portable_read_archive', {path}), readArchive);
      if (!reply.ok) {
        if (live.current) setImportError({error: reply.error, detail: reply.detail});
        return;
      }
      if (live.current) setRefusedNames(reply.value.refused_names);
      const r = mergeImport({lines: reply.value.lines, archiveAttachments: new Set(reply.value.attachments), target: store,
        preserved});
      if (live.current) setReport(r);
      if (r.restore.length > 0) {
        const counts = readRestore(await bridge.quiet('portable_restore_pictures', {path, items: r.restore}), r.restore);
        if (live.current) setRestored(counts);
      }
      bridge.pageLog('portable', `import: +${r.added} =${r.skipped} refused=${r.refused.length} evicted=${r.evicted}`);
      await refresh(latest.current.device, r.restore.length > 0);
    } finally {
      setBusy('idle');
      catchUp();
    }
  };

  const inv = plan?.inventory;
  const failed = (label: string, text: string) => (
    <p class="pd-error" role="alert"><strong>{tr(label).trimEnd()}</strong>{' '}<span>{text}</span></p>
  );
  return (
    <div class="card pd-panel">
      <h3 title={tr('pd_export_hint')}>{tr('pd_export_title')}</h3>
      <p class="tl-warn pd-plain">{tr('pd_plain_warning')}</p>
      {inv !== undefined && inv.count > 0 ? (
        <>
          <p class="pd-inventory">
            {`${formatCount(inv.count)} ${tr('pd_unit_rows')} · ${formatBytes(inv.textBytes)}` +
              (inv.withPicture > 0 ? ` · ${formatCount(inv.withPicture)} / ${formatBytes(inv.pictureBytes)}` : '')}
          </p>
          <button type="button" class={includePictures ? 'pd-include on' : 'pd-include'} role="checkbox"
                  aria-checked={includePictures} onClick={toggleInclude}>
            <span class="pd-check">{includePictures && <Icon name="check" />}</span>
            <span class="pd-include-text">
              <strong>{tr('pd_include_pictures')}</strong>
              <span class="muted">{tr('pd_include_pictures_hint')}</span>
              <span class="pd-estimate">{`${tr('pd_estimate')}${formatBytes(plan!.bytes)}`}</span>
            </span>
          </button>
          <div>
            <button type="button" class="btn primary pd-export-btn" title={tr('pd_pick_hint')} disabled={busy !== 'idle'}
                    onClick={() => void doExport()}>
              {tr(busy === 'export' ? 'pd_exporting' : 'pd_export_btn')}
            </button>
          </div>
        </>
      ) : (
        <p class="muted pd-export-empty">{tr('pd_export_empty')}</p>
      )}
      {savedPath !== null && <p class="pd-done"><span>{tr('pd_export_done')}</span><code class="pd-path">{savedPath}</code></p>}
      {exportError !== null && failed('pd_export_failed', replyErrorText(trText, exportError.error, exportError.detail))}

      <hr class="pd-sep" />
      <h3 title={tr('pd_import_hint')}>{tr('pd_import_title')}</h3>
      <div>
        <button type="button" class="btn pd-import-btn" title={tr('pd_import_hint')} disabled={busy !== 'idle'}
                onClick={() => void doImport()}>
          {tr(busy === 'import' ? 'pd_importing' : 'pd_import_btn')}
        </button>
      </div>
      {importError !== null && failed('pd_import_failed', replyErrorText(trText, importError.error, importError.detail))}
      {report !== null && report.fileRefusal !== null && failed('pd_import_failed', fileRefusalText(trText, report.fileRefusal))}
      {report !== null && report.fileRefusal === null && (
        <div class="pd-report">
          <p class={isPartialImport(report) ? 'pd-outcome partial' : 'pd-outcome'}>
            {tr(isPartialImport(report) ? 'pd_import_partial' : 'pd_import_done')}
          </p>
          <ul class="pd-counts">
            {reportItems(trText, report, restored.landed, restored.failed).map((t) => <li key={t}>{t}</li>)}
          </ul>
          {report.refused.length > 0 && (
            <div class="pd-refused">
              <p>{`${formatCount(report.refused.length)} ${tr('pd_unit_rows')} ${tr('pd_r_refused')}`}</p>
              <ul>
                {report.refused.slice(0, 10).map((r) => <li key={r.line}>{refusedLineText(trText, r)}</li>)}
              </ul>
            </div>
          )}
        </div>
      )}
      {refusedNames.length > 0 && (
        <p class="pd-refused-names">{`${tr('pd_r_refused_names')}${refusedNames.slice(0, 5).join(', ')}`}</p>
      )}
    </div>
  );
}
