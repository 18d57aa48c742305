// The main window's one timeline store and the paired phones' names, handed to the timeline page
// (which takes no properties) by the page's start-up.
import {useEffect, useState} from 'preact/hooks';
import type {TimelineStore} from './store';
import {createMainTimelineStore} from './wiring';

export interface TimelineContext {
  store: TimelineStore;
  /** Pairing id → the phone's name, as the page knows them now. */
  phones: () => Map<string, string>;
  /** Subscribes to changes of the phones' names; answers the stop function. */
  onPhones: (listener: () => void) => () => void;
}

let current: TimelineContext | undefined;

export function provideTimeline(context: TimelineContext): void {
  current = context;
}

/** The provided context; a page started without one gets a store of its own with no phones. */
export function timelineContext(): TimelineContext {
  if (!current) current = {store: createMainTimelineStore(), phones: () => new Map(), onPhones: () => () => {}};
  return current;
}

/** A counter that moves on every notification of the store, for components that show its state. */
export function useStoreVersion(store: TimelineStore): number {
  const [version, setVersion] = useState(0);
  useEffect(() => store.subscribe(() => setVersion((v) => v + 1)), [store]);
  return version;
}
