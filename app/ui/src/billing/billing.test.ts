// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { payPlanOf } from '../api/billing';
import { availableBalance, earningLine, filterTransactions, hireExpiryNote, packView, planCards, PLAN_META, txnAmount, txnTypeQuery } from './plans';

describe('plans', () => {
  it.each([
    ['basic_en', 'plan_basic'], ['basic', 'plan_basic'], ['plus_en', 'plan_plus'], ['plus', 'plan_plus'],
    ['pro_en', 'plan_pro'], ['pro', 'plan_pro'], ['ultra_en', 'plan_ultra'], ['ultra', 'plan_ultra'],
  ])('pay plan of %s is %s', (key, pay) => expect(payPlanOf(key)).toBe(pay));

  it.each(['free', '', 'enterprise', 'toString', '__proto__'])('"%s" is refused', (key) => {
    expect(() => payPlanOf(key)).toThrow(`Unsupported plan: ${key}`);
  });

  it('keeps the table order and texts', () => {
    expect(PLAN_META.map((p) => p.key)).toEqual(['free', 'basic_en', 'plus_en', 'pro_en', 'ultra_en']);
    const cards = planCards([], null);
    expect(cards[0]).toMatchObject({ current: true, includes: '3 free Deep chats/day + daily check-in', button: { label: 'Current plan', disabled: true } });
    expect(cards[1].includes).toBe('Includes $15 credits · $15 credits/mo — everyday driver');
    expect(cards[2].recommended).toBe(true);
  });

  it('a Plus user: Current on Plus, no Recommended, the others choosable', () => {
    const cards = planCards([], 'plus_en');
    const plus = cards.find((c) => c.key === 'plus_en')!;
    expect(plus).toMatchObject({ current: true, recommended: false, button: { label: 'Current plan', disabled: true } });
    expect(cards.some((c) => c.recommended)).toBe(false);
    for (const k of ['basic_en', 'pro_en', 'ultra_en']) expect(cards.find((c) => c.key === k)!.button.disabled).toBe(false);
    expect(cards.find((c) => c.key === 'free')!.button).toEqual({ label: 'Free', disabled: true });
    expect(cards.find((c) => c.key === 'pro_en')!.button.label).toBe('Choose Pro');
  });

  it('a membership overrides price and credits (cents)', () => {
    const pro = planCards([{ id: 'pro_en', credits: 15000, price: 49 }], 'free').find((c) => c.key === 'pro_en')!;
    expect(pro.includes).toBe('Includes $150 credits · $120 credits/mo — power users');
    expect(pro.price).toBe(49);
  });

  it.each([
    ['credits above the price', { id: 'p', name: 'P', price: 10, credits: 1200 }, { price: 10, credited: 12, bonus: 2 }],
    ['equal: no bonus', { id: 'p', name: 'P', price: 10, credits: 1000 }, { price: 10, credited: 10, bonus: null }],
    ['amount in cents when no price', { id: 'p', amount: 500, credits: 560 }, { price: 5, credited: 5.6, bonus: 1 }],
  ])('pack: %s', (_n, pack, want) => expect(packView(pack)).toMatchObject(want));
});

describe('history rows', () => {
  const DAY = 86_400_000;
  const now = Date.UTC(2026, 0, 10);
  it.each([
    ['active, 2 days left', { status: 'active', expires_at: new Date(now + 2 * DAY - 1000).toISOString() }, ' · Expires in 2d'],
    ['active, 5 days left', { status: 'active', expires_at: new Date(now + 5 * DAY).toISOString() }, null],
    ['expired', { status: 'expired', expires_at: new Date(now + DAY).toISOString() }, null],
    ['active, ended', { status: 'active', expires_at: new Date(now - 2 * DAY).toISOString() }, null],
    ['no end', { status: 'active' }, null],
  ])('hire: %s', (_n, hire, note) => expect(hireExpiryNote(hire, now)).toBe(note));

  it.each([
    [{ amount: 500, amount_yuan: 5 }, '+$5.00', 'income'],
    [{ amount: -10, amount_yuan: -0.1 }, '-$0.10', 'spend'],
    [{ amount: 0, amount_yuan: 0 }, '$0.00', 'zero'],
  ])('amount %j', (t, text, tone) => expect(txnAmount(t)).toEqual({ text, tone }));

  it('filters: a group keeps its own types and counts them; a one-type group sends its type', () => {
    const page = { data: [{ type: 'ai_chat' }, { type: 'register_bonus' }, { type: 'llm_cost' }, { type: 'refund' }], total: 90 };
    expect(filterTransactions('all', page).total).toBe(90);
    expect(filterTransactions('charge', page)).toEqual({ rows: [{ type: 'ai_chat' }, { type: 'llm_cost' }], total: 2 });
    expect(txnTypeQuery('charge')).toBeUndefined();
    expect(txnTypeQuery('all')).toBeUndefined();
    expect(txnTypeQuery('refund')).toBeUndefined();
  });

  it('earning line and balance', () => {
    expect(earningLine({ period: '2026-01', net_yuan: 8, tax_yuan: 2 })).toBe('2026-01 · Net $8.00 (tax $2.00)');
    expect(earningLine({ period: '2026-01', net_yuan: 8, tax_yuan: 0 })).toBe('2026-01 · Net $8.00');
    expect(availableBalance({ subscription_balance: 1500, token_balance: 250 })).toBe(17.5);
    expect(availableBalance(null)).toBe(0);
  });
});
