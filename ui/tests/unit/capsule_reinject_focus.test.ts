import {afterEach, describe, expect, it, vi} from 'vitest';
import {REINJECT_WAIT_MS, requestReinject} from '../../src/capsule/reinject_request';
import {HEARTBEAT_MS, startFocusFeed} from '../../src/shell/focus_feed';
import {installBridge, removeBridge} from './fake_bridge';

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
  document.body.textContent = '';
});

describe("the capsule's re-inject request", () => {
  it('takes only the answer with its own nonce, then stops listening', async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    bridge.listen('sorvane://ui-timeline-reinject', (e) => seen.push(e.payload));
    let settled: unknown = 'pending';
    const asked = requestReinject('row-1', 'lan', 'n-1').then((a) => (settled = a));
    await Promise.resolve();
    expect(seen).toEqual([{id: 'row-1', channel: 'lan', nonce: 'n-1'}]);
    bridge.dispatch('sorvane://ui-timeline-reinject-done', {nonce: 'n-2', reply: {ran: true, status: 'failed'}});
    await Promise.resolve();
    expect(settled).toBe('pending');
    bridge.dispatch('sorvane://ui-timeline-reinject-done', {nonce: 'n-1', reply: {ran: true, status: 'injected'}});
    expect(await asked).toEqual({ran: true, status: 'injected'});
    expect(bridge.listenerCount('sorvane://ui-timeline-reinject-done')).toBe(0);
  });

  it('answers null after 8,000 ms without an answer', async () => {
    vi.useFakeTimers();
    const bridge = installBridge();
    let settled: unknown = 'pending';
    void requestReinject('row-1', 'cloud', 'n-9').then((a) => (settled = a));
    await vi.advanceTimersByTimeAsync(REINJECT_WAIT_MS - 1);
    expect(settled).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBeNull();
    expect(REINJECT_WAIT_MS).toBe(8000);
    expect(bridge.listenerCount('sorvane://ui-timeline-reinject-done')).toBe(0);
  });
});

describe('the focus report feed', () => {
  it('reports each change of an editable focus at once, and an editable one again on every heartbeat', async () => {
    vi.useFakeTimers();
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    document.body.innerHTML = '<input id="t" type="text"><input id="c" type="checkbox"><textarea id="r" readonly></textarea>';
    const reports: boolean[] = [];
    const stop = startFocusFeed((e) => reports.push(e));
    expect(reports).toEqual([false]);
    (document.getElementById('t') as HTMLInputElement).focus();
    expect(reports).toEqual([false, true]);
    vi.advanceTimersByTime(HEARTBEAT_MS);
    expect(reports).toEqual([false, true, true]);
    for (const id of ['c', 'r']) {
      (document.getElementById(id) as HTMLElement).focus();
      vi.advanceTimersByTime(0);
    }
    expect(reports).toEqual([false, true, true, false]);
    // Not editable: the heartbeat stays quiet.
    vi.advanceTimersByTime(2 * HEARTBEAT_MS);
    expect(reports).toEqual([false, true, true, false]);
    stop();
    (document.getElementById('t') as HTMLInputElement).focus();
    vi.advanceTimersByTime(2 * HEARTBEAT_MS);
    expect(reports).toEqual([false, true, true, false]);
  });
});
