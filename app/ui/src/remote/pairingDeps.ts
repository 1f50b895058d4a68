// The pairing calls of this page: the service through the page's fetch, the machine's name and
// MAC from the back end, the bridge's start and stop.
import { invoke, isShell } from '../platform/bridge';
import { vendorOrigin, vendorRoot } from '../platform/vendor';
import { storage } from '../platform/storage';
import { connectRemoteBridge, pageFetch, stopRemoteBridge, trackMetric } from './index';
import type { PairingDeps } from './pairing';

const fromShell = async (cmd: string): Promise<string | null> => {
  if (!isShell()) return null;
  const v = await invoke<unknown>(cmd);
  return typeof v === 'string' && v ? v : null;
};

export const pairingDeps: PairingDeps = {
  fetch: pageFetch,
  base: () => vendorRoot(),
  vendorOrigin: () => vendorOrigin(),
  storage,
  hostname: () => fromShell('get_hostname').catch(() => null),
  macAddress: () => fromShell('get_mac_address').catch(() => null),
  platform: () => (typeof navigator !== 'undefined' ? navigator.platform || null : null),
  connectBridge: connectRemoteBridge,
  stopBridge: stopRemoteBridge,
  track: (event, props) => trackMetric(event, props),
  digest: async (text) => new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))),
  randomBytes: (n) => crypto.getRandomValues(new Uint8Array(n)),
  now: () => Date.now(),
};
