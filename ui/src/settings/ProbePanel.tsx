// The result rows of one section's connection probe, worded from the active catalogue at each
// render. Server texts are rendered as text only.
import type {JSX} from 'preact';
import {activeCatalogue, tr} from '../ui/i18n';
import {probeRow, type ProbeRunner} from './probes';
import {useStore} from './wiring';

export function ProbePanel({runner}: {runner: ProbeRunner}): JSX.Element | null {
  const s = useStore((l) => runner.subscribe(l), () => runner.state);
  if (!s.running && s.rows.length === 0) return null;
  void activeCatalogue.value;
  const rows = s.rows.map((o) => probeRow(o));
  return (
    <div class="probe-panel" aria-live="polite">
      {s.running && <div class="probe-running muted">{tr('probe_running')}</div>}
      {rows.map((row, i) => (
        <div key={i} class={row.ok ? 'probe-row ok' : 'probe-row bad'}>
          <div class="probe-head">
            <span class={row.ok ? 'probe-mark ok' : 'probe-mark bad'}>{row.ok ? '✓' : '✗'}</span>
            <span class="probe-label">{row.label}</span>
            <span class={row.ok ? 'probe-headline' : 'probe-headline bad'}>{row.headline}</span>
            <span class="muted">{`${tr('probe_latency')} ${row.latency}`}{row.byok !== '' ? ` · ${row.byok}` : ''}</span>
          </div>
          <div class="probe-line"><span class="muted">{tr('probe_model')}</span> {row.model}</div>
          <div class="probe-line">
            <span class="muted">{tr('probe_sample')}</span>{' '}
            {row.sampleIsNote ? <span class="probe-note">{row.sample}</span> : <code class="probe-sample">{row.sample}</code>}
          </div>
          {row.detail !== '' && (
            <div class="probe-detail">
              <button type="button" class="link-btn" aria-expanded={s.expanded === i} onClick={() => runner.toggle(i)}>
                {`${tr('probe_detail')} ${s.expanded === i ? '▾' : '▸'}`}
              </button>
              {s.expanded === i && <pre class="probe-detail-text">{row.detail}</pre>}
            </div>
          )}
        </div>
      ))}
      <div class="probe-hint muted">{tr('probe_hint')}</div>
    </div>
  );
}
