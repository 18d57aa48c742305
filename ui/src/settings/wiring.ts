// The main window's settings objects, made once at start and handed to the settings page and the
// setup cards: the synced settings and their queue, the model manager and the update store.
import {useEffect, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import type {Theme} from '../shell/theme';
import type {PageStorage} from '../storage';
import {ModelClient, ModelManager} from './models';
import type {SettingsQueue} from './queue';
import type {SyncedSettings} from './synced';
import {UpdateStore} from './update_store';

export interface SettingsWiring {
  storage: PageStorage;
  synced: SyncedSettings;
  queue: SettingsQueue;
  models: ModelManager;
  updates: UpdateStore;
  theme?: Theme;
}

/** The model manager of a main window: the local server's endpoint comes from `sidecar_state`. */
export function newModelManager(): ModelManager {
  return new ModelManager(new ModelClient(bridge.sidecarEndpoint), {
    listenPhase: (cb) => bridge.listen('sorvane://sidecar-state', cb),
    readPhase: () => bridge.sidecarState(),
    visible: () => document.visibilityState === 'visible',
    onWake: (cb) => {
      document.addEventListener('visibilitychange', cb);
      window.addEventListener('focus', cb);
      return () => {
        document.removeEventListener('visibilitychange', cb);
        window.removeEventListener('focus', cb);
      };
    },
  });
}

export function newUpdateStore(): UpdateStore {
  return new UpdateStore({invoke: (c, a) => bridge.invokeRaw(c, a), listen: bridge.listen}, bridge.CANONICAL_CLOUD_ENDPOINT);
}

export function makeSettingsWiring(storage: PageStorage, synced: SyncedSettings, queue: SettingsQueue,
                                   theme?: Theme): SettingsWiring {
  return {storage, synced, queue, models: newModelManager(), updates: newUpdateStore(), theme};
}

/** A store's current value, re-rendering on each of its notifications. */
export function useStore<T>(subscribe: (l: (v: T) => void) => () => void, get: () => T): T {
  const [value, setValue] = useState<T>(get);
  useEffect(() => {
    setValue(get());
    return subscribe(setValue);
  }, []);
  return value;
}
