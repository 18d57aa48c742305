// The page's export plan against the core's archive writer: the plan of
// a fixed timeline (texts in several scripts, pictures of three types, two rows sharing one
// picture) is kept in tests/fixtures/portable/export_plan.json; this test checks the page still
// builds exactly that plan, and the gtest PortableCrossLayer writes the fixture's lines, README and
// pictures with the core's writer and checks the file's size is the plan's `bytes`.
// SORVANE_UPDATE_GOLDEN=1 rewrites the fixture from the page's plan.
import {createHash} from 'node:crypto';
import {readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {expect, it} from 'vitest';
import {EN} from '../../src/i18n/en';
import {memoryStorage} from '../../src/storage';
import {buildExportPlan, PreservedFields, readmeText, type PictureFacts} from '../../src/timeline/jnl';
import {normalizeRow, type StoredRow} from '../../src/timeline/rows';

const root = join(import.meta.dirname, '..', '..', '..');
const images = join(root, 'tests', 'fixtures', 'images');
const fixture = join(root, 'tests', 'fixtures', 'portable', 'export_plan.json');
const tr = (key: string) => (EN as Record<string, string>)[key] ?? key;

const row = (id: string, at: string, extra: Record<string, unknown>): StoredRow =>
  normalizeRow({id, created_at: at, status: 'injected', ...extra}, 'lan')!;

it('the plan of the fixed timeline is the fixture the core\'s writer is checked against', () => {
  const rows = [
    row('req:1', '2026-06-01T08:00:00.000Z', {output_text: 'héllo wörld — naïve café', source_text: 'hello world'}),
    row('req:2', '2026-06-01T09:00:00.000Z', {output_text: '你好，世界。今日は 🌏🎉', mode: 'translate', duration_ms: 2300}),
    row('req:3', '2026-06-01T10:00:00.000Z', {output_text: 'a picture', entry_type: 'image', full_image: true,
      thumb_b64: 'iVBORw0KGgo='}),
    row('req:4', '2026-06-01T11:00:00.000Z', {output_text: 'the same picture again', entry_type: 'image', full_image: true}),
    row('req:5', '2026-06-01T12:00:00.000Z', {output_text: 'a photo', entry_type: 'image', full_image: true}),
    row('req:6', '2026-06-01T13:00:00.000Z', {output_text: 'a web picture', entry_type: 'image', full_image: true}),
    row('ctl:1', '2026-06-01T14:00:00.000Z', {entry_type: 'control', control_kind: 'enter'}),
  ];
  const files: Record<string, string> = {'req:3': 'alpha.png', 'req:4': 'alpha.png', 'req:5': 'photo.jpg', 'req:6': 'pic.webp'};
  const pictures = new Map<string, PictureFacts>();
  const digests = new Map<string, string>();
  for (const [id, file] of Object.entries(files)) {
    const bytes = readFileSync(join(images, file));
    pictures.set(id, {bytes: bytes.length, ext: file.slice(file.lastIndexOf('.') + 1)});
    digests.set(id, createHash('sha256').update(bytes).digest('hex').slice(0, 16));
  }
  const plan = buildExportPlan({rows, pictures, digests, includePictures: true, version: '0.3.119', device: 'Büro-PC',
    now: Date.UTC(2026, 5, 2, 7, 30, 0, 123), truncatedBefore: '2026-05-01T00:00:00.000Z',
    preserved: new PreservedFields(memoryStorage()), readme: (h) => readmeText(tr, h)});
  const got = {pictures: files, lines: plan.lines, readme: plan.readme, attachments: plan.attachments, bytes: plan.bytes};
  if (process.env.SORVANE_UPDATE_GOLDEN === '1') writeFileSync(fixture, `${JSON.stringify(got, null, 1)}\n`);
  expect(got).toEqual(JSON.parse(readFileSync(fixture, 'utf8')));
  expect(plan.attachments.map((a) => a.name.slice(-4))).toEqual(['.png', '.png', '.jpg', 'webp']);
  expect(new Set(plan.attachments.map((a) => a.name)).size).toBe(3);
});
