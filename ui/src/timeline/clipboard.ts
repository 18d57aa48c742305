// Copying timeline rows: the plan (what one row puts on the clipboard) and the page clipboard.
import * as bridge from '../bridge/bridge';
import type {StoredRow} from './rows';
import type {TimelineStore} from './store';

export type CopyPlan =
  | {kind: 'none'}
  | {kind: 'text'; text: string}
  | {kind: 'picture'; mime: string; bytes: Uint8Array};

export function decodeBase64(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const DATA_URL = /^data:([^;,]+);base64,(.*)$/s;

export async function planCopy(row: StoredRow, store: TimelineStore): Promise<CopyPlan> {
  if (row.entry_type === 'image') {
    if (row.full_image) {
      const url = await store.transport.rowImage(row.id);
      const m = typeof url === 'string' ? DATA_URL.exec(url) : null;
      if (m) return {kind: 'picture', mime: m[1], bytes: decodeBase64(m[2])};
    }
    if (row.thumb_b64 !== null) return {kind: 'picture', mime: 'image/png', bytes: decodeBase64(row.thumb_b64)};
    return {kind: 'none'};
  }
  if (row.entry_type === 'control') return {kind: 'none'};
  const text = store.textOf(row.id, row.channel) ?? '';
  return text === '' ? {kind: 'none'} : {kind: 'text', text};
}

export async function writeText(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error('clipboard refused');
  await navigator.clipboard.writeText(text);
}

/** Writes a plan; answers whether something was copied, or throws the failure's text. */
export async function writePlan(plan: CopyPlan, row: StoredRow): Promise<boolean> {
  if (plan.kind === 'none') return false;
  if (plan.kind === 'text') {
    await writeText(plan.text);
    return true;
  }
  if (plan.mime === 'image/png' && typeof ClipboardItem !== 'undefined' && navigator.clipboard?.write) {
    const blob = new Blob([plan.bytes as BlobPart], {type: 'image/png'});
    try {
      await navigator.clipboard.write([new ClipboardItem({'image/png': blob})]);
      return true;
    } catch {
      // The engine may refuse a picture once the click's gesture has passed (the full picture is
      // fetched from the core first): the core then puts the same picture on the clipboard.
    }
  }
  const r = await bridge.copyPicture(row.id, row.thumb_b64 ?? undefined);
  if (!r.ok) throw new Error(r.reason);
  return true;
}
