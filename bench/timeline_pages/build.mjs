// Builds the timeline bench page with the pages' own Vite and Preact (from ui/node_modules).
import {join, resolve} from 'node:path';
import {pathToFileURL} from 'node:url';

const here = import.meta.dirname;
const ui = resolve(here, '..', '..', 'ui');
const out = process.argv[2];
const mod = (p) => import(pathToFileURL(join(ui, 'node_modules', p)).href);
const {build} = await mod('vite/dist/node/index.js');
const {default: preact} = await mod('@preact/preset-vite/dist/esm/index.mjs');
await build({
  configFile: false,
  root: here,
  base: './',
  logLevel: 'warn',
  plugins: [preact({prerender: {enabled: false}})],
  resolve: {alias: [{find: /^preact(\/.*)?$/, replacement: join(ui, 'node_modules', 'preact') + '$1'},
    {find: /^@preact\/signals$/, replacement: join(ui, 'node_modules', '@preact', 'signals')}]},
  build: {outDir: out, emptyOutDir: true, target: ['es2022', 'chrome110']},
});
