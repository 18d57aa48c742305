// The synced settings of the main window: applied and stored locally at once, queued to the
// server, and refreshed from `settings_list` without overwriting a key that is still on its way.
import {isObject} from '../readers';
import type {PageStorage} from '../storage';
import {BUILTIN_LOCAL_PRESET, llmPreset, sttPreset} from './presets';
import type {SettingsQueue} from './queue';

export const ROUTES_STORAGE_KEY = 'sorvane.ui.stt.routings';
export const LLM_STORAGE_KEY = 'sorvane.ui.llm.config';

export interface Route {
  language: string;
  engine_id: string;
  endpoint?: string;
  api_key?: string;
  model?: string;
}

export interface LlmConfig {
  preset_id: string;
  protocol: string;
  endpoint: string;
  api_key: string;
  model: string;
}

export interface SyncedState {
  routings: Route[];
  llmCapabilityUsable: boolean;
  llmModelRejected: boolean;
  llm: LlmConfig;
}

const builtinEngine = () => sttPreset(BUILTIN_LOCAL_PRESET)!.engine;

export function normaliseRoutes(value: unknown): Route[] {
  if (!Array.isArray(value)) return [];
  const routes: Route[] = [];
  for (const e of value) {
    if (!isObject(e)) continue;
    const r: Route = {
      language: typeof e.language === 'string' ? e.language : 'zh-CN',
      engine_id: typeof e.engine_id === 'string' ? e.engine_id : 'funasr',
    };
    for (const f of ['endpoint', 'api_key', 'model'] as const) if (typeof e[f] === 'string') r[f] = e[f] as string;
    routes.push(r);
  }
  return orderRoutes(routes);
}

/** Every specific language first, in order, then the "*" routes. */
export function orderRoutes(routes: Route[]): Route[] {
  return [...routes.filter((r) => r.language !== '*'), ...routes.filter((r) => r.language === '*')];
}

function emptyLlm(): LlmConfig {
  return {preset_id: '', protocol: 'openai-compatible', endpoint: '', api_key: '', model: ''};
}

export function loadSyncedState(storage: PageStorage): SyncedState {
  let routings: Route[] | undefined;
  const r = storage.get(ROUTES_STORAGE_KEY);
  if (r !== undefined) {
    try {
      const parsed = JSON.parse(r);
      if (Array.isArray(parsed)) routings = normaliseRoutes(parsed);
    } catch {
      routings = undefined;
    }
  }
  let llm = emptyLlm();
  const l = storage.get(LLM_STORAGE_KEY);
  if (l !== undefined) {
    try {
      const parsed: unknown = JSON.parse(l);
      if (isObject(parsed)) {
        for (const f of ['preset_id', 'protocol', 'endpoint', 'api_key', 'model'] as const) {
          if (typeof parsed[f] === 'string') llm[f] = parsed[f] as string;
        }
      }
    } catch {
      llm = emptyLlm();
    }
  }
  return {
    routings: routings ?? [{language: 'zh', engine_id: builtinEngine()}],
    llmCapabilityUsable: true,
    llmModelRejected: false,
    llm,
  };
}

const copyRoutes = (routes: Route[]) => routes.map((r) => ({...r}));
const llmWire = (c: LlmConfig) => ({protocol: c.protocol, endpoint: c.endpoint, api_key: c.api_key, model: c.model});

export class SyncedSettings {
  state: SyncedState;
  private listeners = new Set<(s: SyncedState) => void>();

  constructor(private readonly storage: PageStorage, private readonly queue: SettingsQueue) {
    this.state = loadSyncedState(storage);
  }

  subscribe(l: (s: SyncedState) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private changed(): void {
    this.state = {...this.state};
    for (const l of [...this.listeners]) l(this.state);
  }

  private routesChanged(routes: Route[]): void {
    this.state.routings = orderRoutes(routes);
    this.storage.set(ROUTES_STORAGE_KEY, JSON.stringify(this.state.routings));
    this.queue.setSttRoutings(copyRoutes(this.state.routings));
    this.changed();
  }

  setRoutePreset(index: number, presetId: string): void {
    const routes = copyRoutes(this.state.routings);
    if (!routes[index]) return;
    const p = sttPreset(presetId);
    const next: Route = {language: routes[index].language, engine_id: p ? p.engine : 'funasr'};
    if (p) for (const f of ['endpoint', 'model', 'api_key'] as const) if (p[f] !== undefined) next[f] = p[f];
    routes[index] = next;
    this.routesChanged(routes);
  }
  addRoute(): void {
    this.routesChanged([...copyRoutes(this.state.routings), {language: 'en', engine_id: builtinEngine()}]);
  }
  removeRoute(index: number): void {
    this.routesChanged(copyRoutes(this.state.routings).filter((_, i) => i !== index));
  }
  setRouteField(index: number, field: keyof Route, value: string): void {
    const routes = copyRoutes(this.state.routings);
    if (!routes[index]) return;
    routes[index] = {...routes[index], [field]: value};
    this.routesChanged(routes);
  }

  private llmChanged(llm: LlmConfig): void {
    this.state.llm = llm;
    this.storage.set(LLM_STORAGE_KEY, JSON.stringify(llm));
    this.queue.setLlmConfig(llmWire(llm));
    this.changed();
  }
  chooseLlmPreset(id: string): void {
    const p = llmPreset(id);
    this.llmChanged({
      preset_id: id,
      protocol: p?.protocol || 'openai-compatible',
      endpoint: p?.endpoint ?? '',
      api_key: p?.api_key ?? '',
      model: p?.model ?? '',
    });
  }
  setLlmField(field: 'protocol' | 'endpoint' | 'api_key' | 'model', value: string): void {
    this.llmChanged({...this.state.llm, [field]: value, preset_id: 'custom'});
  }

  /** Applies the server's list; keys with a local change on its way are left alone. */
  applyReadBack(list: unknown): void {
    if (!Array.isArray(list)) return;
    let touched = false;
    for (const entry of list) {
      if (!isObject(entry)) continue;
      this.queue.observeStamp(entry.updated_at);
      const key = entry.key;
      if (typeof key !== 'string' || this.queue.isKeyPending(key)) continue;
      const value = entry.value;
      if (key === 'stt.routings' && Array.isArray(value)) {
        this.state.routings = orderRoutes(value.filter(isObject).map((r) => ({...(r as unknown as Route)})));
        this.storage.set(ROUTES_STORAGE_KEY, JSON.stringify(this.state.routings));
        touched = true;
      } else if (key === 'capability.llm' && isObject(value) && typeof value.usable === 'boolean') {
        this.state.llmCapabilityUsable = value.usable;
        this.state.llmModelRejected = value.rejected === true;
        touched = true;
      } else if (key === 'llm.config' && isObject(value)) {
        const llm = {...this.state.llm};
        for (const f of ['protocol', 'endpoint', 'api_key', 'model'] as const) {
          if (typeof value[f] === 'string') llm[f] = value[f] as string;
        }
        this.state.llm = llm;
        this.storage.set(LLM_STORAGE_KEY, JSON.stringify(llm));
        touched = true;
      }
    }
    if (touched) this.changed();
  }
}
