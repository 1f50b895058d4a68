// How the market shows creator-supplied agents: cleaned texts, names, prices, ratings, categories
// and the listing's filter.
import type { MarketAgent } from '../api/market';
import { categoryInfo, categoryOf, CATEGORIES } from '../org/catalogue';
import { cutChars } from '../state/text';

// A creator text may be a pasted prompt file: line-number prefixes ("  12 | "), bracketed section
// markers and front matter are taken apart before it is shown.
const LINE_NUMBER = /[ \t]*\d+[ \t]*\|/g;
const MARKER = /\[(?:ROLE|PERSONA|TASKS|OUTPUT|INPUT|TARGETING|EXTRACTION|ADAPTATION)\]/g;
const NAME_LINE = /^[ \t]*name:[ \t]*(.*)$/im;
const KEY_PREFIX = /^[ \t]*(?:name|description|role|category|id):[ \t]*/gim;
const BARE_KEY = /^[A-Za-z_][\w-]*:$/;

const stripQuotes = (s: string) => s.replace(/^['"]+|['"]+$/g, '');

export function cleanMarketText(input: unknown, max?: number): string {
  if (typeof input !== 'string' || !input) return '';
  let t = input.replace(LINE_NUMBER, '\n').replace(/^\n/, '').trim();
  t = t.replace(MARKER, '').trim();
  const name = NAME_LINE.exec(t);
  if (name) {
    const value = stripQuotes(name[1].trim()).trim();
    if (value && value !== '---') return value;
  }
  t = t.replace(/---/g, '').replace(KEY_PREFIX, '').replace(/: >/g, '').trim();
  const line = t
    .split('\n')
    .map((l) => l.trim())
    .find((l) => [...l].length > 1 && !BARE_KEY.test(l));
  const out = line ?? t;
  if (max !== undefined && [...out].length > max) return `${cutChars(out, max)}…`;
  return out;
}

export const OFFICIAL_TIER = 99;
export const isOfficial = (a: Pick<MarketAgent, 'verified_tier'>): boolean => Number(a.verified_tier) === OFFICIAL_TIER;

export const OFFICIAL_DESCRIPTION = 'Official curated agent';

export function shownDescription(a: Pick<MarketAgent, 'description'>): string {
  return cleanMarketText(a.description, 60) || OFFICIAL_DESCRIPTION;
}

export function categoryLabel(category: unknown): string {
  return categoryInfo(categoryOf(typeof category === 'string' ? category : '')).label;
}

const GENERATED_ID = /^(?:official-|role_|user_|agent_)/i;
const FRONT_MATTER = /\d+[ \t]*\||^[ \t]*---[ \t]*$|^[ \t]*name:/im;

export function shownName(a: Pick<MarketAgent, 'profession' | 'name' | 'category'>): string {
  const profession = cleanMarketText(a.profession, 18);
  if (profession) return profession;
  let name = typeof a.name === 'string' ? a.name.trim() : '';
  if (FRONT_MATTER.test(name)) name = cleanMarketText(name, 18);
  if (name && !GENERATED_ID.test(name)) return name;
  return categoryLabel(a.category);
}

// The monthly price in hundredths; official agents cost nothing.
export function priceFen(a: Pick<MarketAgent, 'verified_tier' | 'consult_price' | 'price_final'>): number {
  if (isOfficial(a)) return 0;
  const n = (v: unknown) => {
    const x = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN;
    return Number.isFinite(x) && x > 0 ? x : 0;
  };
  return n(a.consult_price) || n(a.price_final) || 0;
}

// "$9.9", "$10" or "Free"; paid prices are monthly.
export function priceText(a: Pick<MarketAgent, 'verified_tier' | 'consult_price' | 'price_final'>): { text: string; monthly: boolean } {
  const fen = priceFen(a);
  if (fen <= 0) return { text: 'Free', monthly: false };
  const dollars = fen % 100 === 0 ? String(fen / 100) : (fen / 100).toFixed(1);
  return { text: `$${dollars}`, monthly: true };
}

export function ratingText(v: unknown): string {
  const x = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN;
  return Number.isFinite(x) ? x.toFixed(1) : '4.0';
}

export const money = (fen: number): string => (fen / 100).toFixed(2);

export const textList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
export const count = (v: unknown): number => {
  const x = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN;
  return Number.isFinite(x) ? x : 0;
};

export interface WorkSampleView {
  type: string;
  title: string;
  summary: string;
}

export function distillSamples(v: unknown): WorkSampleView[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object')
    .map((s) => ({ type: String(s.type ?? ''), title: String(s.title ?? ''), summary: String(s.summary ?? '') }));
}

// The emoji shown for each category's icon name.
const CATEGORY_EMOJI: Readonly<Record<string, string>> = {
  'shopping-bag': '🛍️', globe: '🌍', megaphone: '📣', palette: '🎨', code: '💻', 'bar-chart-3': '📊',
  scale: '⚖️', briefcase: '💼', factory: '🏭', 'graduation-cap': '🎓', sparkles: '✨',
};

export function categoryEmoji(category: unknown): string {
  return CATEGORY_EMOJI[categoryInfo(categoryOf(typeof category === 'string' ? category : '')).icon] ?? '✨';
}

export const ALL_CHIP = 'all';
export const MARKET_CHIPS: ReadonlyArray<{ key: string; label: string }> = [
  { key: ALL_CHIP, label: 'All' },
  ...CATEGORIES.map((c) => ({ key: c.key, label: c.label })),
];

// Whether an item shows under the chosen chip and search text.
export function matchesListing(a: MarketAgent, chip: string, search: string): boolean {
  if (chip !== ALL_CHIP && categoryOf(typeof a.category === 'string' ? a.category : '') !== chip) return false;
  const q = search.trim();
  if (!q) return true;
  const lower = q.toLowerCase();
  const fields = [a.name, a.profession, a.display_name, a.description].filter((x): x is string => typeof x === 'string');
  if (fields.some((f) => f.toLowerCase().includes(lower))) return true;
  return typeof a.category === 'string' && a.category.includes(q);
}

export function formatUsDate(v: string | number | null | undefined): string {
  if (v === null || v === undefined || v === '') return '';
  const d = new Date(typeof v === 'string' && /^\d+$/.test(v) ? Number(v) : v);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString('en-US');
}
