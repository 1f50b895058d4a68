// What the detail dialog's buttons do: take an official agent for free, hire, or try an agent.
// Each answers whether the dialog closes; messages go to the toasts.
import { getAuthToken } from '../api/auth';
import { hireMarketAgent, startTrial, type MarketAgent } from '../api/market';
import type { MarketAgentRecord } from '../org/employees';
import { shownName } from './format';

export interface MarketStore {
  addMarketAgent(m: MarketAgentRecord, options?: { trialing?: boolean }): Promise<void>;
  setActiveAgent(id: string): void;
  setLoginOpen(open: boolean): void;
}

export interface Notify {
  success(text: string): void;
  error(text: string): void;
  info(text: string): void;
}

export const NETWORK_ERROR = 'Network error, please try again later';
export const TRIALS_USED_UP = 'Free trials used up — hire to keep using';

// The record the roster keeps: the shown item with its detail merged in.
function record(agent: MarketAgent): MarketAgentRecord {
  return { ...agent, name: typeof agent.name === 'string' && agent.name ? agent.name : shownName(agent) };
}

const failure = (e: unknown) => (e instanceof Error && e.message) || NETWORK_ERROR;

// Official agents and agents already hired join as hired employees without a vendor call.
export async function takeAgent(store: MarketStore, agent: MarketAgent): Promise<boolean> {
  await store.addMarketAgent(record(agent), { trialing: false });
  store.setActiveAgent(agent.agent_id);
  return true;
}

export async function hireAgent(store: MarketStore, notify: Notify, agent: MarketAgent): Promise<boolean> {
  if (!getAuthToken()) {
    store.setLoginOpen(true);
    return false;
  }
  try {
    const r = await hireMarketAgent(agent.agent_id, 'balance');
    if (!r.ok) {
      notify.error(r.error || NETWORK_ERROR);
      return false;
    }
    if (r.orderNo !== undefined) {
      notify.info('Payment order created — scan the code to pay');
      return false;
    }
    await store.addMarketAgent(record(agent), { trialing: false });
    notify.success(`${shownName(agent)} joined — it's one of your employees now`);
    store.setActiveAgent(agent.agent_id);
    return true;
  } catch (e) {
    notify.error(failure(e));
    return false;
  }
}

export async function trialAgent(store: MarketStore, notify: Notify, agent: MarketAgent): Promise<boolean> {
  if (!getAuthToken()) {
    store.setLoginOpen(true);
    return false;
  }
  try {
    const r = await startTrial(agent.agent_id);
    if (r.trial_granted) {
      await store.addMarketAgent(record(agent), { trialing: true });
      notify.success(`${shownName(agent)} added on trial (${r.used ?? 0}/${r.total ?? 0} used)`);
      store.setActiveAgent(agent.agent_id);
      return true;
    }
    if (r.need_hire) notify.info(TRIALS_USED_UP);
    else notify.error((typeof r.error === 'string' && r.error) || 'Trial failed');
    return false;
  } catch (e) {
    notify.error(failure(e));
    return false;
  }
}
