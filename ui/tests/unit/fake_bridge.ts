// A stand-in for the window shell's bridge object, of the same shape: invoke answers from a table
// (a function may throw to reject), listen and emit go through one in-page bus.
import type {BridgeEvent, ShellBridge} from '../../src/bridge/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements ShellBridge {
  label = 'main';
  calls: Array<{name: string; args: Record<string, unknown>}> = [];
  handlers: Record<string, Handler> = {};
  private listeners = new Map<string, Set<(e: BridgeEvent) => void>>();

  async invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({name, args});
    const h = this.handlers[name];
    if (!h) throw `Command ${name} not found`;
    return await h(args);
  }
  listen(name: string, cb: (e: BridgeEvent) => void): () => void {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(cb);
    return () => this.listeners.get(name)!.delete(cb);
  }
  async emit(name: string, payload?: unknown): Promise<unknown> {
    this.dispatch(name, payload);
    return null;
  }
  dispatch(name: string, payload: unknown): void {
    for (const cb of [...(this.listeners.get(name) ?? [])]) cb({event: name, payload});
  }
  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }
  callsOf(name: string) {
    return this.calls.filter((c) => c.name === name);
  }
}

export function installBridge(): FakeBridge {
  const b = new FakeBridge();
  (window as unknown as {__SORVANE__?: ShellBridge}).__SORVANE__ = b;
  return b;
}

export function removeBridge(): void {
  delete (window as unknown as {__SORVANE__?: ShellBridge}).__SORVANE__;
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
