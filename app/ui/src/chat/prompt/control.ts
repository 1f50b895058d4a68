// The discipline for requests that drive the browser or the desktop.

const CONTROL_REQUEST = new RegExp([
  '浏览器',
  '打开(?:网页|网站|后台|页面|应用|软件)',
  '桌面接管',
  'computer.?use',
  '操控[\\s\\S]*(?:应用|软件|窗口|ERP|微信|系统|桌面)',
  '自动[\\s\\S]*(?:点击|填表|输入|发布)',
  '帮[\\s\\S]*(?:截图|填表|发布到|发到微信)',
  '界面[\\s\\S]*(?:操作|自动化)',
].join('|'), 'i');

export function isControlRequest(text: string): boolean {
  return CONTROL_REQUEST.test(text);
}

export const controlDiscipline = [
  '[Control Discipline · Observe-Act-Verify] Before every click or input, fetch the latest state of the page or window and make sure the locator points at exactly one element; after acting, re-check with the smallest look that proves the action took effect.',
  "[Stop Criteria · No Exhaustion] After one failed focused attempt, switch strategy; after a second failure, report what you tried and stop. Don't guess URL variants, and don't repeat clicks or screenshots that bring no new information.",
  '[Recovery by Error Type] Light time-out: wait 2 s and retry once. Element not found: take a fresh snapshot and rebuild the locator. Stale handle: locate the element again. All bindings lost: enumerate windows and tabs again. Permission denied: stop and hand back to the user. Three or more repeated time-outs: stop and report that the target has likely crashed.',
  '[Confirmation Matrix · Confirm at the Moment of Action] Transfers, password changes and account deletion are handed back to the user to do. Deleting data, changing permissions, sending external messages and entering credentials are confirmed at the moment they happen. Logins and uploads the user already approved need no further confirmation. Paging, searching and screenshots never need it.',
  '[Invisibility] Keep internal terms (the browser protocol, selectors, element handles) out of your replies; describe what you do in plain words.',
  '[Credential Isolation] Passwords and verification codes are typed by the user in the browser; never read, record or relay them.',
].join('\n');
