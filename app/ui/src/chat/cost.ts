// What a local turn cost: the vendor's report, the answer's figures, the balances and the ledger.
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { toast } from '../state/toast';
import { apiBase } from '../platform/vendor';
import { saveCostEntry } from '../state/sessions';
import type { WorkspaceStore } from '../state/store';

export interface CostReport {
  agent_id: string;
  depth: string;
  cost: number;
  task_status: 'success';
}

// POST /billing/report-cost; the reply's JSON or null (never throws).
export async function reportCost(body: CostReport): Promise<Record<string, unknown> | null> {
  try {
    const r = await httpFetch(`${apiBase()}/billing/report-cost`, {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body),
    });
    if (!r.ok) return null;
    const j = (await r.json()) as unknown;
    return j && typeof j === 'object' ? (j as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export interface RoundResult {
  cost: number;
  tokens: number;
  chargedFen?: unknown;
  balances?: { subscription_balance?: unknown; token_balance?: unknown };
  owedFen?: unknown;
}

export function roundResultFrom(cost: number, tokens: number, reply: Record<string, unknown> | null): RoundResult {
  if (!reply) return { cost, tokens };
  const balances = (reply.balances ?? {}) as RoundResult['balances'];
  return { cost, tokens, chargedFen: reply.charged_fen, balances, owedFen: reply.owed_fen };
}

const money = (fen: number) => (fen / 100).toFixed(2);

// Writes a round's figures: the answer's cost and tokens, balances, warnings, the ledger.
export function applyRoundResult(
  store: WorkspaceStore,
  args: { taskId: string; agentId: string; depth: string; assistantMessageId?: string },
  result: RoundResult,
): void {
  store.setState((s) => ({
    tasks: s.tasks.map((t) => {
      if (t.id !== args.taskId) return t;
      let i = t.messages.length - 1;
      while (i >= 0 && t.messages[i].role !== 'assistant') i--;
      if (i < 0) return t;
      const messages = t.messages.slice();
      messages[i] = { ...messages[i], localCost: result.cost, localTokens: result.tokens };
      return { ...t, messages };
    }),
  }));
  const b = result.balances;
  const sub = typeof b?.subscription_balance === 'number' ? b.subscription_balance : null;
  const tok = typeof b?.token_balance === 'number' ? b.token_balance : null;
  const user = store.getState().user;
  if (user && (sub !== null || tok !== null)) {
    store.setState({ user: { ...user, ...(sub !== null ? { subscription_balance: sub } : {}), ...(tok !== null ? { token_balance: tok } : {}) } });
  }
  if (typeof result.owedFen === 'number' && result.owedFen > 0) {
    toast.error(`Account in arrears by $${money(result.owedFen)} — please top up soon`);
  } else if (b) {
    const total = (sub ?? 0) + (tok ?? 0);
    if (total > 0 && total < 100) toast.info(`Balance is only $${money(total)} — about to run out`);
  }
  if (typeof result.chargedFen === 'number') {
    const at = Date.now();
    void saveCostEntry({
      id: `${args.taskId}_${at}`,
      taskId: args.taskId,
      agentId: args.agentId,
      depth: args.depth,
      chargedFen: result.chargedFen,
      cost: result.cost,
      tokens: result.tokens,
      at,
    });
  }
}
