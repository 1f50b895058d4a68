// Whether a failed chat turn may be retried automatically.
const NEVER = [
  '权限', '欠费', '余额不足', '401', '402', '403', '429', '取消', '已达预算上限',
  'rejected', 'forbidden', 'permission denied', 'insufficient balance', 'budget cap reached', 'budget limit reached',
];
const TRANSIENT = ['网络错误', '超时', 'network error', 'timeout', 'failed to fetch'];

export function isRetriable(errorText: string | null | undefined, hadOutput: boolean): boolean {
  const text = (errorText ?? '').toLowerCase();
  if (text && NEVER.some((w) => text.includes(w.toLowerCase()))) return false;
  if (!text && !hadOutput) return true;
  if (!text) return false;
  return TRANSIENT.some((w) => text.includes(w)) || /(^|\D)5\d\d(\D|$)/.test(text);
}
