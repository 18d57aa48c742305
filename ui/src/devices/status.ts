// The devices page's channel cards as data: each card's dot, status text and loud text, the state
// word, the group summary, the local service label and the reload key the page watches. Pure.
import {cloudFaultText, summarizeConnection, type CloudStatus, type Dot, type Summary, type SummaryInput} from '../readers';
import type {ConnectionState, Frame} from '../shell/connection';
import {t} from '../i18n/catalogue';
import {isLoopbackEndpoint} from './pairing';

export interface CardStatus {
  dot: Dot;
  /** Catalogue key of the status text. */
  statusKey: string;
  /** The loud text: a catalogue key (lan) or a finished text (cloud's problem). */
  loudKey?: string;
  loudText?: string;
}

export interface LanCardInput {
  sidecarPhase?: string;
  lanConnected: boolean;
  /** The info's LAN endpoint with the chosen host; undefined or "" when missing. */
  lanEndpoint?: string;
}

export function lanCardStatus(input: LanCardInput): CardStatus {
  if (input.sidecarPhase === 'failed') return {dot: 'red', statusKey: 'sidecar_failed', loudKey: 'dev_chan_lan_failed'};
  if (input.sidecarPhase === 'suspended') return {dot: 'grey', statusKey: 'dev_chan_lan_suspended'};
  if (input.lanConnected) {
    const loopback = !input.lanEndpoint || isLoopbackEndpoint(input.lanEndpoint);
    return {dot: 'green', statusKey: loopback ? 'dev_chan_lan_loopback' : 'dev_chan_lan_ready'};
  }
  return {dot: 'yellow', statusKey: 'dev_chan_connecting'};
}

export function cloudCardStatus(cloud: CloudStatus, cloudConnected: boolean): CardStatus {
  const problem = cloudFaultText(cloud);
  if (problem !== undefined) return {dot: 'red', statusKey: 'dev_chan_cloud_signed_out', loudText: problem};
  if (cloud.key_set) return cloudConnected ? {dot: 'green', statusKey: 'dev_chan_cloud_ready'} : {dot: 'yellow', statusKey: 'dev_chan_connecting'};
  return {dot: 'grey', statusKey: 'dev_chan_cloud_no_key'};
}

/**
 * The "This computer" card's connection line: a failed local service is a fault whichever channel
 * is primary (the shared summary only looks at the primary channel's own fault).
 */
export function selfConnection(input: SummaryInput): Summary {
  if (input.sidecarPhase === 'failed') return {dot: 'red', label: t('conn_fault')};
  return summarizeConnection(input);
}

export const STATE_WORD: Record<Dot, string> = {
  green: 'dev_chan_state_ready',
  yellow: 'dev_chan_connecting',
  red: 'dev_chan_state_down',
  grey: 'dev_chan_state_off',
};

export function groupReady(cards: readonly CardStatus[]): {n: number; m: number} {
  return {n: cards.filter((c) => c.dot === 'green').length, m: 2};
}

export function sidecarLabelKey(phase: string | undefined): string {
  switch (phase) {
    case 'healthy': return 'sidecar_healthy';
    case 'adopted_external': return 'sidecar_adopted';
    case 'failed': return 'sidecar_failed';
    case 'suspended': return 'dev_chan_lan_suspended';
    default: return 'sidecar_starting';
  }
}

export const sidecarHealthy = (phase: string | undefined) => phase === 'healthy' || phase === 'adopted_external';

/** The dialog's channel when adding a phone: the primary, but lan while cloud has a problem or no key. */
export function addPhoneChannel(primary: 'lan' | 'cloud', cloud: CloudStatus): 'lan' | 'cloud' {
  if (primary !== 'cloud') return 'lan';
  const blocked = cloud.readiness === 'rejected' || cloud.readiness === 'key_expired' || cloud.readiness === 'no_key' ||
    cloud.readiness === 'no_endpoint' || !cloud.key_set;
  return blocked ? 'lan' : 'cloud';
}

const num = (x: unknown, d: number) => (typeof x === 'number' && Number.isFinite(x) ? x : d);

/** "{channel}:{mobiles}@{presence_epoch}" per channel, sorted by channel name, joined by "|". */
export function rosterSignature(channels: {lan?: Partial<Frame>; cloud?: Partial<Frame>}): string {
  return (['cloud', 'lan'] as const)
    .filter((ch) => channels[ch] !== undefined)
    .map((ch) => `${ch}:${num(channels[ch]!.mobiles, 0)}@${num(channels[ch]!.presence_epoch, -1)}`)
    .join('|');
}

/** What the page watches: a change of any part reloads the pairing info and the phone list. */
export function reloadKey(connection: Pick<ConnectionState, 'primary' | 'channels'>): string {
  const p = connection.primary;
  return [p.connected === true, p.registered === true, rosterSignature(connection.channels),
    connection.channels.lan?.connected === true, connection.channels.cloud?.connected === true].join('/');
}

/** The sum of both channels' join epochs (missing ones count 0). */
export function joinEpochSum(channels: {lan?: Partial<Frame>; cloud?: Partial<Frame>}): number {
  return num(channels.lan?.join_epoch, 0) + num(channels.cloud?.join_epoch, 0);
}
