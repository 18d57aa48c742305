// The capsule's frame: its connection seed and the tray summon, logged under the capsule tag.
import type {JSX} from 'preact';
import {useEffect, useState} from 'preact/hooks';
import * as bridge from '../bridge/bridge';
import {isObject, finiteOr} from '../readers';
import {Icon} from './icons';
import {tr} from './i18n';

export function CapsuleApp(): JSX.Element {
  const [online, setOnline] = useState(false);
  useEffect(() => {
    const log = (text: string) => bridge.pageLog('capsule', text);
    const stops = [
      bridge.listen('sorvane://connection', (p) => {
        if (isObject(p) && p.primary !== false) setOnline(p.connected === true);
      }),
      bridge.listen('sorvane://tray-summon', () => log('tray summon → persistent (FSM re-sync)')),
    ];
    if (bridge.hasBridge()) {
      bridge.connectionSnapshot().then(
        (list) => {
          const items = list.filter(isObject).map((f) => {
            const ch = typeof f.channel === 'string' ? f.channel : '(untagged)';
            return `${ch}=${f.connected === true}/${finiteOr(f.mobiles, 0)}`;
          });
          for (const f of list) if (isObject(f) && f.primary !== false) setOnline(f.connected === true);
          log('connection seed: ' + (items.length === 0 ? '(no resident channel)' : items.join(' ')));
        },
        (e) => log('connection seed FAILED: ' + bridge.errorText(e)),
      );
    }
    return () => stops.forEach((s) => s());
  }, []);
  return (
    <div class="capsule-card">
      <Icon name="mic" />
      <span class="capsule-target">{tr('cap_target_none')}</span>
      <span class={online ? 'dot dot-green' : 'dot dot-grey'} title={tr(online ? 'cap_online' : 'cap_offline')} />
    </div>
  );
}
