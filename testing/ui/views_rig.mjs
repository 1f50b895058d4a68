// The account views in Chromium (billing, invite, artifacts, creator, video): the interface over
// the rig's bridge, its HTTP plugin forwarded to the stand-in vendor (chosen requests can be made
// to fail as network errors), the clipboard recorded, and the page clock when asked.
import { openInterface } from './chat_rig.mjs';
import { httpPlugin } from './rig.mjs';

export const XSS = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';
export const pwned = (page) => page.evaluate(() => window.__pwned === 1);

// Opens the interface signed in (unless `signedIn` is false) with `user` as the stored account,
// on `view`. `failUrl(url)` makes matching requests fail as the plugin's network errors.
export async function openView(rig, { view, section = null, user = null, signedIn = true, scenario = null, clock = false, failUrl = () => false, answers = {}, init = '', clipboardFails = false } = {}) {
  const { vendor } = rig;
  if (scenario) await fetch(`${vendor.origin}/__scenario`, { method: 'POST', body: JSON.stringify(scenario) });
  const http = httpPlugin();
  const failing = new Set();
  const persisted = user ? `localStorage.setItem('qv-workspace', JSON.stringify({ state: { user: ${JSON.stringify(user)} }, version: 0 }));` : '';
  const opened = await openInterface(rig, {
    answers: {
      ...http,
      'plugin:http|fetch': (a) => {
        const rid = http['plugin:http|fetch'](a);
        if (failUrl(a.clientConfig.url)) failing.add(rid);
        return rid;
      },
      'plugin:http|fetch_send': (a) => {
        if (failing.has(a.rid)) throw 'error sending request: connection refused';
        return http['plugin:http|fetch_send'](a);
      },
      get_default_workdir: '/tmp/orv-rig-work',
      ...answers,
    },
    init: `
    window.__QV_E2E__ = true;
    window.__ORV_VENDOR_ORIGIN__ = ${JSON.stringify(vendor.origin)};
    if (!sessionStorage.getItem('rig-started')) {
      sessionStorage.setItem('rig-started', '1');
      ${signedIn ? "localStorage.setItem('qv-token', 'tok-views');" : "localStorage.removeItem('qv-token');"}
      ${persisted}
    }
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { ${clipboardFails ? "throw new Error('denied');" : ''} window.__copied.push(t); }, readText: async () => '' } });
    ${init}`,
    clock,
  });
  const { page } = opened;
  // The start-up refresh of the account answers from the stand-in; the test's account stays.
  if (user) await page.evaluate((u) => window.__store.getState().patch({ user: u }), user);
  await page.evaluate(([v, s]) => {
    const st = window.__store.getState();
    if (s) st.setSettingsSection(s);
    st.setView(v);
  }, [view, section]);
  return opened;
}

export const toastTexts = (page) => page.locator('.toast').allTextContents();
export async function waitToast(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 30_000 });
}

// The vendor requests to a path (the query kept apart).
export async function requestsTo(vendor, method, path) {
  return (await vendor.requests()).filter((r) => r.method === method && r.path === path);
}

// Waits until fn answers something truthy (the chat rig's waiter).
export { waitFor as until } from './chat_rig.mjs';

export const user = (over = {}) => ({ id: 'u1', email: 'me@example.com', name: 'Me', plan: 'free', token_balance: 250, subscription_balance: 1500, subscription_expires_at: null, orvanta_uid: null, ...over });
