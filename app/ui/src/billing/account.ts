// Reloads the signed-in account and its balances (after a payment or a top-up). Never throws.
import { accountSummary, fetchMe } from '../api/account';
import { getStore } from '../state/store';

export async function refreshAccount(): Promise<void> {
  try {
    const me = await fetchMe();
    if (me) getStore().getState().patch({ user: accountSummary(me) });
  } catch (e) {
    console.warn('[billing] account refresh failed:', e);
  }
}
