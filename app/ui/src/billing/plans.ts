// Plans, packs and the shapes of the billing history: the fixed plan table, the pricing overrides
// and the rows' labels (the pay plan of a plan key goes with the payment call, in api/billing.ts).

export interface PlanMeta {
  key: string;
  name: string;
  price: number;
  credits: number;
  tagline: string;
}

// The display order is the table's order.
export const PLAN_META: PlanMeta[] = [
  { key: 'free', name: 'Free', price: 0, credits: 0, tagline: '3 free Deep chats/day + daily check-in' },
  { key: 'basic_en', name: 'Basic', price: 9.9, credits: 15, tagline: '$15 credits/mo — everyday driver' },
  { key: 'plus_en', name: 'Plus', price: 29.9, credits: 50, tagline: '$50 credits/mo — for daily builders' },
  { key: 'pro_en', name: 'Pro', price: 59.9, credits: 120, tagline: '$120 credits/mo — power users' },
  { key: 'ultra_en', name: 'Ultra', price: 99.9, credits: 250, tagline: '$250 credits/mo — best value 2.5×' },
];

export const planMeta = (key: string): PlanMeta | undefined => PLAN_META.find((p) => p.key === key);

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) ? Number(v) : null);
export const money2 = (n: number) => n.toFixed(2);

export interface PlanCard extends PlanMeta {
  current: boolean;
  recommended: boolean;
  includes: string;
  button: { label: string; disabled: boolean };
}

// The plan cards in table order: the vendor's memberships override price and credits (cents).
export function planCards(memberships: Record<string, unknown>[], currentPlan: string | null | undefined): PlanCard[] {
  const current = currentPlan || 'free';
  return PLAN_META.map((meta) => {
    const m = memberships.find((x) => x.id === meta.key);
    const price = num(m?.price) ?? meta.price;
    const creditCents = num(m?.credits);
    const credits = creditCents !== null ? creditCents / 100 : meta.credits;
    const isCurrent = meta.key === current;
    const includes = meta.key === 'free' ? meta.tagline : `Includes $${credits} credits · ${meta.tagline}`;
    const button = isCurrent
      ? { label: 'Current plan', disabled: true }
      : meta.key === 'free'
        ? { label: 'Free', disabled: true }
        : { label: `Choose ${meta.name}`, disabled: false };
    return { ...meta, price, credits, current: isCurrent, recommended: meta.key === 'plus_en' && !isCurrent, includes, button };
  });
}

export interface PackView {
  id: string;
  name: string;
  price: number;
  credited: number;
  bonus: number | null;
}

// A top-up pack: its price (`price`, else `amount` in cents), the credited amount and the bonus
// (whole units) when the credits exceed the price.
export function packView(p: Record<string, unknown>): PackView {
  const price = num(p.price) ?? (num(p.amount) ?? 0) / 100;
  const credited = (num(p.credits) ?? 0) / 100;
  return {
    id: String(p.id ?? ''),
    name: typeof p.name === 'string' ? p.name : String(p.id ?? ''),
    price,
    credited,
    bonus: credited > price ? Math.round(credited - price) : null,
  };
}

// The plan's display name (a unified key such as "plus" names its desktop plan), or the key when
// the table lacks it.
export const planName = (key: string) => (planMeta(key) ?? planMeta(`${key}_en`))?.name ?? key;

export const TXN_GROUPS: Record<'charge' | 'grant' | 'refund', string[]> = {
  charge: ['ai_chat', 'llm_cost', 'llm_failed', 'subscription', 'tool_overage'],
  grant: ['register_bonus', 'weekly_login', 'referral_bonus', 'referral_milestone'],
  refund: ['refund', 'video_refund'],
};
export type TxnFilter = 'all' | keyof typeof TXN_GROUPS;

// The `type` query of a filter: only when the group has exactly one type.
export function txnTypeQuery(filter: TxnFilter): string | undefined {
  if (filter === 'all') return undefined;
  const g = TXN_GROUPS[filter];
  return g.length === 1 ? g[0] : undefined;
}

// A loaded page of transactions under a filter: a group keeps only its types and counts them.
export function filterTransactions(filter: TxnFilter, page: { data: Record<string, unknown>[]; total: number }): { rows: Record<string, unknown>[]; total: number } {
  if (filter === 'all') return { rows: page.data, total: page.total };
  const g = TXN_GROUPS[filter];
  const rows = page.data.filter((t) => g.includes(String(t.type)));
  return { rows, total: rows.length };
}

// The amount of a transaction: "+" when `amount` is above 0, "-" when `amount_yuan` is below 0.
export function txnAmount(t: Record<string, unknown>): { text: string; tone: 'income' | 'spend' | 'zero' } {
  const amount = num(t.amount) ?? 0;
  const yuan = num(t.amount_yuan) ?? 0;
  const sign = amount > 0 ? '+' : yuan < 0 ? '-' : '';
  const tone = amount > 0 ? 'income' : amount === 0 && yuan === 0 ? 'zero' : 'spend';
  return { text: `${sign}$${money2(Math.abs(yuan))}`, tone };
}

export const ORDER_STATUS: Record<string, string> = { paid: 'Paid', pending: 'Pending', failed: 'Failed', expired: 'Expired' };
export const PROVIDERS: Record<string, string> = { wechat: 'WeChat Pay', alipay: 'Alipay' };
export const HIRE_STATUS: Record<string, string> = { active: 'Active', expired: 'Expired' };
export const EARNING_SOURCES: Record<string, string> = {
  ugc_share: 'Creator share',
  rebate: 'Invite rebate',
  subscription: 'Referral share',
  borrow: 'Borrow share',
  consult: 'Consulting share',
};
export const EARNING_STATUS: Record<string, string> = { settled: 'Settled', pending: 'Pending' };
export const labelOf = (table: Record<string, string>, key: unknown) => (Object.hasOwn(table, String(key)) ? table[String(key)] : String(key ?? ''));

const DAY = 86_400_000;

// " · Expires in {d}d" for an active hire ending within 0 to 3 whole days (rounded up).
export function hireExpiryNote(h: Record<string, unknown>, now: number): string | null {
  if (h.status !== 'active' || h.expires_at == null || h.expires_at === '') return null;
  const end = typeof h.expires_at === 'number' ? h.expires_at : Date.parse(String(h.expires_at));
  if (!Number.isFinite(end)) return null;
  const d = Math.ceil((end - now) / DAY);
  return d >= 0 && d <= 3 ? ` · Expires in ${d}d` : null;
}

// The earning's line: "{period} · Net ${net}" with " (tax ${tax})" when the tax is above 0.
export function earningLine(e: Record<string, unknown>): string {
  const tax = num(e.tax_yuan) ?? 0;
  return `${String(e.period ?? '')} · Net $${money2(num(e.net_yuan) ?? 0)}${tax > 0 ? ` (tax $${money2(tax)})` : ''}`;
}

// The balance a user has, in units: (plan allowance + top-up credits) / 100.
export function availableBalance(user: { subscription_balance?: unknown; token_balance?: unknown } | null | undefined): number {
  return ((num(user?.subscription_balance) ?? 0) + (num(user?.token_balance) ?? 0)) / 100;
}

// en-US time with a 24-hour clock, and the locale's short date.
export function fmtTime(v: unknown): string {
  const t = typeof v === 'number' ? v : Date.parse(String(v ?? ''));
  if (!Number.isFinite(t)) return '';
  return new Date(t).toLocaleString('en-US', { hour12: false, year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}
export function fmtDate(v: unknown): string {
  const t = typeof v === 'number' ? v : Date.parse(String(v ?? ''));
  if (!Number.isFinite(t)) return '';
  return new Date(t).toLocaleDateString('en-US');
}
