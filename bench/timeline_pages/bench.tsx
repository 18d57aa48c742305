// The timeline page of the main window, mounted over a store of N rows, for bench/timeline.sh:
// window.__bench.mount(n) answers the milliseconds from render to the first frame after it;
// window.__bench.search(text) answers those from the search box's input to the frame after the
// list changed. The store's bounds are lifted so that 5,000 rows stay.
import {render} from 'preact';
import {provideTimeline} from '../../ui/src/timeline/context';
import {TimelineStore} from '../../ui/src/timeline/store';
import {TimelinePage} from '../../ui/src/timeline/TimelinePage';
import {memoryStorage} from '../../ui/src/storage';
import '../../ui/src/style.css';

const WORDS = ['alpha', 'meeting', 'notes', 'kitchen', 'window', 'Zürich', '今天', 'report', 'draft', 'garden', 'river', 'stone'];
const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

function rows(n: number) {
  const t = Date.UTC(2026, 0, 1);
  return Array.from({length: n}, (_, i) => ({
    id: `req:${i}`,
    channel: i % 3 === 0 ? 'cloud' : 'lan',
    mode: ['realtime', 'translate', 'organize'][i % 3],
    status: ['injected', 'cached', 'failed', 'noted'][i % 4],
    output_text: Array.from({length: 12 + (i % 20)}, (_, k) => WORDS[(i * 7 + k) % WORDS.length]).join(' ') + ` #${i}`,
    source_text: i % 5 === 0 ? `source ${i}` : null,
    created_at: new Date(t + i * 60_000).toISOString(),
    device_label: i % 2 ? 'Pixel' : null,
    duration_ms: 1000 + i,
  }));
}

const root = document.getElementById('app')!;
const transport = {
  reInjectLocally: async () => undefined, reInjectImageLocally: async () => undefined,
  rowImage: async () => undefined, dropRowImages: () => {},
};

(window as unknown as {__bench: unknown}).__bench = {
  async mount(n: number) {
    render(null, root);
    await frame();
    const storage = memoryStorage({'sorvane.history.cache': JSON.stringify(rows(n))});
    const h0 = performance.now();
    const store = new TimelineStore(transport, storage, Date.now, {maxRows: n, maxCost: Number.MAX_SAFE_INTEGER});
    const hydrate = performance.now() - h0;
    provideTimeline({store, phones: () => new Map(), onPhones: () => () => {}});
    const t0 = performance.now();
    render(<TimelinePage />, root);
    void root.offsetHeight;
    await frame();
    return {render: performance.now() - t0, hydrate, kept: store.retention().kept};
  },
  async search(text: string) {
    const box = root.querySelector<HTMLInputElement>('.tl-search-box')!;
    const t0 = performance.now();
    box.value = text;
    box.dispatchEvent(new Event('input', {bubbles: true}));
    void root.offsetHeight;
    await frame();
    return {ms: performance.now() - t0, shown: root.querySelectorAll('.tl-card').length};
  },
};
document.documentElement.dataset.ready = 'true';
