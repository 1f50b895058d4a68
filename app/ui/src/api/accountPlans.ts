// The desktop plan key of a vendor-wide ("unified") plan key.
const DESKTOP_KEYS: Record<string, string> = {
  basic: 'basic_en',
  plus: 'plus_en',
  pro: 'pro_en',
  ultra: 'ultra_en',
};

export function unifiedPlanToDesktopKey(planKey: unknown): string | null {
  return typeof planKey === 'string' && Object.hasOwn(DESKTOP_KEYS, planKey) ? DESKTOP_KEYS[planKey] : null;
}
