// The capsule: a strip beside the caret that shows who is connected, what is heard, and what was
// typed or refused, with the last few rows for copying and re-injecting. Every outside text
// (transcripts, names, window titles, reasons) is rendered as text only.
import type {JSX} from 'preact';
import {useEffect, useLayoutEffect, useRef, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {CapsuleController, type CapsuleView} from '../capsule/controller';
import {COPY_MARK_MS, REINJECT_MARK_MS, levelBarHeights, reinjectNonce, type RecentRow} from '../capsule/machines';
import {isReinjectOutcome, requestReinject} from '../capsule/reinject_request';
import {fx, reasonText} from '../i18n/catalogue';
import {CHANNEL_LABEL_KEYS, MODE_BADGES, SOCKET_LABEL_KEYS, durationLabel, hasDistinctSource, summarizeConnection} from '../readers';
import {pageStorage} from '../storage';
import {Icon} from './icons';
import {tr} from './i18n';
import '../capsule/capsule.css';

function engineText(v: CapsuleView): string {
  if (!v.engineKnown) return tr('cap_stt_unknown');
  if (v.engineSilent) return '';
  switch (v.engineStatus) {
    case 'ready': return tr('cap_stt_ready');
    case 'reconnecting': {
      const r = v.engineRetry;
      if (r?.n !== undefined && r.max !== undefined) return tr('cap_stt_reconnecting_n_of', {n: r.n, max: r.max});
      if (r?.n !== undefined) return tr('cap_stt_reconnecting_n', {n: r.n});
      return tr('cap_stt_reconnecting');
    }
    case 'loading': return tr('cap_stt_loading');
    default: return tr('cap_stt_failed');
  }
}

function engineDot(v: CapsuleView): string {
  if (!v.engineKnown || v.engineSilent) return 'grey';
  if (v.engineStatus === 'ready') return 'green';
  if (v.engineStatus === 'reconnecting' || v.engineStatus === 'loading') return 'yellow';
  return 'red';
}

function ChannelChip({channel}: {channel: 'lan' | 'cloud'}): JSX.Element {
  return <span class={`chip ${channel}`}>{tr(CHANNEL_LABEL_KEYS[channel])}</span>;
}

// A mark keeps the key of its tooltip, so the tooltip reads in the language shown.
type Mark = {tone: 'ok' | 'warn' | 'error'; icon: string; tipKey?: string};

function reinjectTip(m: {status?: string; errorCode?: string; reason?: string} | undefined): string {
  if (!m) return tr('op_reinject');
  if (m.status === 'injected') return tr('st_injected');
  if (m.status === 'cached' && m.errorCode === 'INJECT_SUBMISSION_UNCERTAIN') return tr('st_uncertain');
  if (m.status === 'cached') return tr('st_cached');
  if (m.status === 'failed') return tr('st_failed');
  if (m.status === 'noted') return tr('st_noted');
  if (m.reason === 'nothing-typed') return tr('op_reinject_nothing');
  return tr('op_reinject_failed');
}

function RecentList({c, v}: {c: CapsuleController; v: CapsuleView}): JSX.Element {
  const [copyMarks, setCopyMarks] = useState<Record<string, Mark>>({});
  const [reMarks, setReMarks] = useState<Record<string, Mark & {status?: string; errorCode?: string; reason?: string}>>({});
  const [shown, setShown] = useState<Record<string, boolean>>({});
  const busy = useRef(new Set<string>());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const markLater = (key: string, clear: () => void, ms: number) => {
    const old = timers.current.get(key);
    if (old !== undefined) clearTimeout(old);
    timers.current.set(key, setTimeout(clear, ms));
  };

  const copy = async (row: RecentRow) => {
    const r = row.entryType === 'image'
      ? await bridge.copyPicture(row.id, row.thumb ?? null)
      : await bridge.capsule.copyText(row.text);
    const mark: Mark = r.ok ? {tone: 'ok', icon: 'check'} : {tone: 'error', icon: 'x', tipKey: 'op_copy_failed'};
    if (!r.ok) c.log(`copy row ${row.id} FAILED: ${r.reason}`);
    setCopyMarks((m) => ({...m, [row.id]: mark}));
    markLater(`copy:${row.id}`, () => setCopyMarks((m) => {
      const n = {...m};
      delete n[row.id];
      return n;
    }), COPY_MARK_MS);
  };

  const reinject = async (row: RecentRow) => {
    if (busy.current.has(row.id)) return;
    busy.current.add(row.id);
    let reply: unknown;
    try {
      reply = await requestReinject(row.id, row.channel, reinjectNonce(row.id, Date.now()));
    } finally {
      busy.current.delete(row.id);
    }
    let mark: Mark & {status?: string; errorCode?: string; reason?: string};
    if (reply === 'not-sent') mark = {tone: 'error', icon: 'x', reason: 'not-sent'};
    else if (!isReinjectOutcome(reply)) mark = {tone: 'error', icon: 'x', reason: 'timeout'};
    else if (reply.ran && reply.status === 'injected') mark = {tone: 'ok', icon: 'check', status: 'injected'};
    else if (reply.ran) mark = {tone: 'warn', icon: 'alert', status: reply.status, errorCode: reply.errorCode};
    else mark = {tone: 'error', icon: 'x', reason: reply.reason};
    if (mark.tone !== 'ok') {
      c.log(`re-inject row ${row.id} (${row.channel}) → tone=${mark.tone} status=${mark.status ?? '-'} reason=${mark.reason ?? '-'}`);
    }
    setReMarks((m) => ({...m, [row.id]: mark}));
    markLater(`re:${row.id}`, () => setReMarks((m) => {
      const n = {...m};
      delete n[row.id];
      return n;
    }), REINJECT_MARK_MS);
  };

  return (
    <ul class="capsule-recent">
      {v.recent.map((row) => {
        const isImage = row.entryType === 'image';
        const copyable = isImage ? row.fullImage || row.thumb !== undefined : row.text.trim() !== '';
        const reinjectable = isImage ? row.fullImage : row.text.trim() !== '';
        const sender = (row.mobileId !== undefined ? v.mobileNames[row.mobileId] : undefined) ?? row.deviceLabel;
        const cm = copyMarks[row.id];
        const rm = reMarks[row.id];
        const source = hasDistinctSource({source: row.source, face: row.text});
        return (
          <li key={row.id} class="capsule-row">
            <div class="capsule-row-line">
              {isImage ? (
                <button class="capsule-thumb" title={tr('cap_image_open')} onClick={() => {
                  bridge.navigateMain('timeline');
                  bridge.showMain();
                  c.log('image row → main window timeline');
                }}>
                  {row.thumb !== undefined ? <img src={`data:image/png;base64,${row.thumb}`} width={26} height={26} alt="" />
                    : <Icon name="image" />}
                </button>
              ) : row.mode !== undefined ? (
                <span class={`badge ${MODE_BADGES[row.mode].cls}`}><Icon name={MODE_BADGES[row.mode].icon} />
                  {tr(MODE_BADGES[row.mode].labelKey)}</span>
              ) : null}
              {row.time !== undefined && <span class="capsule-time">{row.time}</span>}
              {sender !== undefined && <span class="capsule-sender" title={tr('tl_sender_tip')}>{sender}</span>}
              <span class="capsule-row-text" title={row.text}>{row.text}</span>
              {row.status === 'cached' && row.cachedCause === 'INJECT_SUBMISSION_UNCERTAIN' &&
                <span class="capsule-uncertain">{tr('st_uncertain')}</span>}
              {source && (
                <button class="link" onClick={() => setShown((s) => ({...s, [row.id]: !s[row.id]}))}>
                  {tr(shown[row.id] ? 'tl_hide_source' : 'tl_show_source')}
                </button>
              )}
              {copyable && (
                <button class={`icon-btn ${cm ? cm.tone : ''}`} title={tr(cm?.tipKey ?? 'op_copy')} onClick={() => void copy(row)}>
                  <Icon name={cm ? cm.icon : 'copy'} />
                </button>
              )}
              {reinjectable && (
                <button class={`icon-btn ${rm ? rm.tone : ''}`} title={reinjectTip(rm)} onClick={() => void reinject(row)}>
                  <Icon name={rm ? rm.icon : 'reinject'} />
                </button>
              )}
            </div>
            {source && shown[row.id] && <div class="capsule-source">{tr('tl_source_label')}{row.source}</div>}
          </li>
        );
      })}
    </ul>
  );
}

function LiveText({v}: {v: CapsuleView}): JSX.Element {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [v.finalText, v.interim]);
  return (
    <div class="capsule-live" ref={box}>
      <span class="capsule-final">{v.finalText}</span>
      <span class="capsule-interim">{v.interim}</span>
    </div>
  );
}

function Speaking({v}: {v: CapsuleView}): JSX.Element {
  return (
    <div class="capsule-speaking">
      <LiveText v={v} />
      <div class="capsule-meter" aria-hidden="true">
        {levelBarHeights(v.level).map((h, i) => <span key={i} style={{height: `${h}px`}} />)}
      </div>
      <div class="capsule-status">
        <Icon name="clock" /><span>{tr('cap_delivering')}</span>
        <Icon name={v.locked ? 'lock' : 'target'} /><span>{tr(v.locked ? 'cap_locked' : 'cap_target_none')}</span>
        {v.speakElapsedMs !== undefined && <span class="capsule-meta">{fx().sessionMeta(durationLabel(v.speakElapsedMs), v.segs)}</span>}
      </div>
    </div>
  );
}

function Drawer({v}: {v: CapsuleView}): JSX.Element {
  const summary = summarizeConnection({connected: v.connected, registered: v.registered, channel: v.channel,
    sidecarPhase: v.sidecarPhase, cloud: v.cloud});
  const endpoint = v.channel === 'cloud' ? v.cloud.endpoint : v.sidecarEndpoint;
  return (
    <div class="capsule-drawer">
      <h3>{tr('cap_diag')}</h3>
      <div><span class={`dot dot-${summary.dot}`} /> {summary.label} <ChannelChip channel={v.channel} /></div>
      {endpoint !== '' && <div>{tr('diag_endpoint')}: {endpoint}</div>}
      <div class="capsule-socket">{tr(SOCKET_LABEL_KEYS[v.channel])}: {tr(v.connected ? 'cap_socket_ok' : 'cap_socket_down')} · {tr(v.registered ? 'diag_registered_yes' : 'diag_registered_no')}</div>
      <div>{tr('cap_phone_present')}: {tr(v.phonePresent ? 'cap_online' : 'cap_offline')} · {v.mobiles}</div>
      <div>{tr('cap_stt_label')}: {v.engineProvider} <span class={`dot dot-${engineDot(v)}`} /> {engineText(v)}</div>
      {v.lastLoudReason !== undefined && <div class="capsule-loud">{tr('diag_loud')}: {tr(v.lastLoudReason)}</div>}
    </div>
  );
}

export function CapsuleCard({c, v}: {c: CapsuleController; v: CapsuleView}): JSX.Element {
  if (v.form === 'just_injected' && v.injected) {
    const m = v.injected.metrics;
    return (
      <div class="capsule-card capsule-ok" data-form="just_injected">
        <Icon name="check" />
        <span>{tr(v.injected.confirmed ? 'cap_injected' : 'cap_delivered')} {tr('to')} {v.injected.target || v.target}</span>
        {m && <span class="capsule-sub">{m.chars} {tr('cap_chars')} · {m.seconds.toFixed(1)} {tr('cap_secs')}</span>}
      </div>
    );
  }
  if (v.form === 'inject_failed' && v.injectFailed) {
    const f = v.injectFailed;
    const amber = f.cached || f.uncertain;
    const reasonOf = (code: string | undefined) => (code !== undefined ? reasonText(code) : undefined);
    const sub = f.cached ? reasonOf(f.cachedCause) : reasonOf(f.reason) ?? tr('cap_reason_unknown');
    return (
      <div class={`capsule-card ${amber ? 'capsule-amber' : 'capsule-red'}`} data-form="inject_failed">
        {f.uncertain ? <span class="capsule-q">?</span> : <Icon name={f.cached ? 'inbox' : 'x'} />}
        <span>{tr(f.uncertain ? 'st_uncertain' : f.cached ? 'cap_cached' : 'cap_inject_failed')}
          {f.target !== '' && <> {tr('to')} {f.target}</>}</span>
        {sub !== undefined && <span class="capsule-sub">{sub}</span>}
      </div>
    );
  }
  const summary = summarizeConnection({connected: v.connected, registered: v.registered, channel: v.channel,
    sidecarPhase: v.sidecarPhase, cloud: v.cloud});
  const dot = v.form === 'speaking' ? 'red pulse' : summary.dot;
  const stopDrag = (e: PointerEvent) => (e.target as HTMLElement | null)?.closest?.('button, .capsule-dot') != null;
  return (
    <div class="capsule-card capsule-main" data-form={v.form}>
      <div class="capsule-head"
        onPointerDown={(e) => {
          if (stopDrag(e)) return;
          c.placement.pointerDown(e.screenX, e.screenY);
          try {
            (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
          } catch {
            // capture is only a convenience
          }
        }}
        onPointerMove={(e) => {
          const el = e.currentTarget as HTMLElement;
          c.placement.pointerMove(e.screenX, e.screenY, () => el.releasePointerCapture(e.pointerId));
        }}
        onPointerUp={() => c.placement.pointerUp()}
        onPointerCancel={() => c.placement.pointerUp()}>
        <span class={`dot capsule-dot dot-${dot}`} title={summary.detail ?? summary.label} onClick={() => c.toggleDrawer()} />
        <span class="capsule-session">{v.session ?? tr('cap_session_default')}</span>
        <ChannelChip channel={v.channel} />
        <span class="capsule-target"><Icon name={v.locked ? 'lock' : 'target'} />{v.target !== '' ? v.target : tr('cap_target_dash')}</span>
        <button class="icon-btn" title={tr('cap_settings')} onClick={() => {
          bridge.navigateMain('settings');
          bridge.showMain();
          c.log('gear → main window settings page');
        }}><Icon name="gear" /></button>
        <button class="icon-btn" disabled={v.speaking} title={tr(v.speaking ? 'cap_dismiss_busy' : 'cap_dismiss')}
          onClick={() => c.dismiss()}><Icon name="x" /></button>
      </div>
      {v.diagOpen && <Drawer v={v} />}
      {v.form === 'speaking' && <Speaking v={v} />}
      {v.form === 'idle_with_history' && <RecentList c={c} v={v} />}
    </div>
  );
}

export function CapsuleApp(): JSX.Element {
  const [c] = useState(() => new CapsuleController({
    now: () => Date.now(),
    storage: pageStorage(),
    screen: () => (typeof window !== 'undefined' ? window.screen : undefined),
  }));
  useEffect(() => {
    void c.start();
    return () => c.stop();
  }, [c]);
  return <CapsuleCard c={c} v={c.view.value} />;
}
