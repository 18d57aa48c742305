// The capsule's re-inject request to the main window's timeline store, over the page events: one
// request event with a nonce, answered by the done event with the same nonce, or nothing in time.
import * as bridge from '../bridge/bridge';
import {isObject} from '../readers';

export type ReinjectOutcome =
  | {ran: true; status: 'injected' | 'cached' | 'failed' | 'noted'; errorCode?: string}
  | {ran: false; reason: 'no-such-row' | 'not-a-transcript' | 'nothing-typed'};

export const REINJECT_WAIT_MS = 8000;

export function isReinjectOutcome(v: unknown): v is ReinjectOutcome {
  if (!isObject(v)) return false;
  if (v.ran === true) {
    return (
      (v.status === 'injected' || v.status === 'cached' || v.status === 'failed' || v.status === 'noted') &&
      (v.errorCode === undefined || typeof v.errorCode === 'string')
    );
  }
  return v.ran === false && (v.reason === 'no-such-row' || v.reason === 'not-a-transcript' || v.reason === 'nothing-typed');
}

export async function requestReinject(
  id: string,
  channel: string,
  nonce: string,
  wait: number = REINJECT_WAIT_MS,
): Promise<unknown> {
  if (!bridge.hasBridge()) return 'not-sent';
  let stop: () => void = () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const answer = new Promise<unknown>((resolve) => {
      timer = setTimeout(() => resolve(null), wait);
      stop = bridge.listen('sorvane://ui-timeline-reinject-done', (p) => {
        if (isObject(p) && p.nonce === nonce) resolve(p.reply === undefined ? null : p.reply);
      });
    });
    if (!(await bridge.emit('sorvane://ui-timeline-reinject', {id, channel, nonce}))) throw new Error('emit refused');
    return await answer;
  } catch {
    console.warn('[sorvane] reinject request failed');
    return 'not-sent';
  } finally {
    if (timer !== undefined) clearTimeout(timer);
    stop();
  }
}
