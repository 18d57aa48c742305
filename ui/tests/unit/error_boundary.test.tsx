import {afterEach, expect, it, vi} from 'vitest';
import {render} from 'preact';
import {ErrorBoundary} from '../../src/ui/ErrorBoundary';
import {BANNER_ID} from '../../src/shell/errors';
import {resetPageLogCounters} from '../../src/bridge/bridge';
import {flush, installBridge, removeBridge} from './fake_bridge';

afterEach(() => {
  removeBridge();
  resetPageLogCounters();
  vi.restoreAllMocks();
});

function Broken(): never {
  throw new RangeError('render went wrong');
}

it('an error thrown while rendering reaches the banner and the log with the framework context', async () => {
  const bridge = installBridge();
  bridge.handlers.append_forensic = () => null;
  vi.spyOn(console, 'error').mockImplementation(() => {});
  const root = document.createElement('div');
  document.body.appendChild(root);
  render(<div id="kept"><ErrorBoundary><Broken /></ErrorBoundary></div>, root);
  await flush();
  expect(root.querySelector('#kept')).not.toBeNull();
  expect(document.getElementById(BANNER_ID)?.textContent).toContain('RangeError: render went wrong');
  const line = bridge.callsOf('append_forensic')[0]?.args.line as string;
  expect(line).toMatch(/^fe\.ui#1 UNCAUGHT preact:.* — RangeError: render went wrong/);
});
