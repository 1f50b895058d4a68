import { useEffect, useState } from 'react';
import { planName } from '../../billing/plans';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { Panel, Row } from './parts';
import { doLogout } from './seams';

const money = (cents: number) => `$${(cents / 100).toFixed(2)}`;

export function AccountSection() {
  const user = useWorkspace((s) => s.user);
  const nickname = useWorkspace((s) => s.userNickname);
  const [draft, setDraft] = useState(nickname);
  useEffect(() => setDraft(nickname), [nickname]);
  const st = getStore().getState;
  if (!user) {
    return (
      <Panel>
        <p>Sign in to your Orvanta account to unlock plans, quotas and cross-device sync.</p>
        <button className="primary" onClick={() => st().setLoginOpen(true)}>
          {' Sign in'}
        </button>
      </Panel>
    );
  }
  const initial = (user.name || user.email || 'U').slice(0, 1).toUpperCase();
  return (
    <Panel>
      <div className="account-card">
        <span className="avatar big">{initial}</span>
        <div>
          <div className="account-name">{user.name || user.email}</div>
          {user.email && <div className="muted">{user.email}</div>}
        </div>
        {user.plan && <span className="badge">{planName(user.plan)}</span>}
      </div>
      {typeof user.subscription_balance === 'number' && user.subscription_balance > 0 && (
        <Row label="Plan allowance" note="Valid 30 days, resets on expiry">
          <span data-amount="plan">{money(user.subscription_balance)}</span>
        </Row>
      )}
      {typeof user.token_balance === 'number' && (
        <Row label="Top-up credits" note="Never expires">
          <span data-amount="credits">{money(user.token_balance)}</span>
        </Row>
      )}
      <label className="field-label" htmlFor="nickname">How the AI addresses you</label>
      <input
        id="nickname"
        placeholder="boss"
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={() => {
          st().setUserNickname(draft);
          setDraft(st().userNickname);
        }}
        onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()}
      />
      <p className="muted small">
        Defaults to "boss". You can also just tell the AI in chat what to call you. The change takes effect from your next message.
      </p>
      <button onClick={() => doLogout(getStore())}>Sign out</button>
    </Panel>
  );
}
