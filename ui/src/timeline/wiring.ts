// Feeds the main window's timeline store from the core's events and serves the capsule's
// re-inject requests; writes the timeline's page log lines from the store's answers.
import * as bridge from '../bridge/bridge';
import {isObject} from '../readers';
import {pageStorage, type PageStorage} from '../storage';
import {isChannel, TimelineStore, type TimelineTransport} from './store';

/** The store's transport over the bridge's command wrappers. */
export const bridgeTransport: TimelineTransport = {
  reInjectLocally: bridge.reInjectLocally,
  reInjectImageLocally: bridge.reInjectImageLocally,
  rowImage: bridge.rowImage,
  dropRowImages: bridge.dropRowImages,
};

export function createMainTimelineStore(storage: PageStorage = pageStorage()): TimelineStore {
  return new TimelineStore(bridgeTransport, storage, Date.now);
}

const json = (x: unknown): string => JSON.stringify(x === undefined ? null : x) ?? 'null';

export interface WiringHooks {
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  emit: (event: string, payload: unknown) => Promise<boolean>;
  log: (text: string) => void;
}

const defaultHooks: WiringHooks = {
  listen: bridge.listen,
  emit: bridge.emit,
  log: (text) => bridge.pageLog('timeline', text),
};

/** Logs the start-up findings of the store once, then listens; answers the function that stops it. */
export function wireTimeline(store: TimelineStore, hooks: WiringHooks = defaultHooks): () => void {
  const {log} = hooks;
  const queued = store.windedDownQueueOps();
  if (queued !== 0) {
    log(`retired 0.2.26 change queue: ${queued} op(s) dropped — the rows already carry those edits/deletes ` +
        '(they were applied locally before queueing); what is gone is the server mirror, which no longer exists');
  }
  for (const line of store.hydrateFaults()) log(line);

  const stops: Array<() => void> = [];
  stops.push(hooks.listen('sorvane://history-updated', (p) => {
    if (!isObject(p) || !isChannel(p.channel)) {
      log('history:updated arrived with no channel stamp — dropped');
      return;
    }
    if (p.item === undefined || p.item === null) return;
    const channel = p.channel;
    const report = store.onHistoryUpdated(p.item, channel);
    const id = isObject(p.item) ? p.item.id : undefined;
    if (report === null) {
      log(`history:updated channel=${channel} id=${json(id)} produced NO ROW — the frame carried no usable id, so ` +
          'nothing could be addressed. Every row minted by socket::row_transit has one (`row minted id=…`), so ' +
          'this means the two ends drifted');
      return;
    }
    if (report.evictedOnArrival) {
      log(`row DROPPED ON ARRIVAL id=${json(report.id)} channel=${channel} — accepted, then trimmed by the stated ` +
          'bound in the same write (this PC is at MAX_ROWS/MAX_CHARS and the row is older than everything it ' +
          'holds). ⚠️ it WAS typed into the user’s window and has no record here; the bound is owner ② and is ' +
          'deliberately not overridden');
    }
    if (report.refusedFields.length > 0) {
      log(`row kept-local id=${json(report.id)} channel=${channel} refused=[${report.refusedFields.join(', ')}] ` +
          `locally_edited=${report.locallyEdited} — an inbound delivery frame disagreed with the row this PC holds ` +
          'and was NOT applied; only status (forward-only) and absent→present display fields may update an ' +
          'existing row. ⚠️ if `output_text` is in that list, the re-delivered text has no visible record here ' +
          '(a known gap, owner has not ruled on it yet — see lib/timeline-store onHistoryUpdated)');
    }
  }));
  stops.push(hooks.listen('sorvane://history-deleted', (p) => {
    if (!isObject(p) || !isChannel(p.channel)) {
      log('history:deleted arrived with no channel stamp — dropped');
      return;
    }
    if (typeof p.id === 'string' && p.id !== '') store.onHistoryDeleted(p.id, p.channel);
  }));
  stops.push(hooks.listen('sorvane://inject-result', (p) => {
    const answer = store.onInjectResult(p);
    if (answer === null) return;
    const o = isObject(p) ? p : {};
    const ids = `row_id=${json(o.row_id)} channel=${json(o.channel)} entry_id=${json(o.entry_id)} ok=${String(o.ok)}`;
    if (answer === 'unaddressable') {
      log(`inject:result NOT applied (unaddressable) ${ids} — the bridge stamps row_id + channel on every forwarded ` +
          'copy (row_transit::forward_verdict) and both halves ship in one binary ⇒ they drifted');
    } else {
      log(`inject:result NOT applied (no-such-row) ${ids} — the row is not in this store: deleted by the user, or ` +
          'dropped by the bound. The delivery itself is unaffected; what is lost is its window title');
    }
  }));
  stops.push(bridge.serveReinject((id, channel) => store.reInject(id, channel), hooks));
  return () => stops.forEach((s) => s());
}
