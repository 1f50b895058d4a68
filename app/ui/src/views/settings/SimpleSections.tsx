// Appearance, Shortcuts and System.
import { useEffect, useState } from 'react';
import { useTheme } from '../../frame/ThemeProvider';
import { toast } from '../../state/toast';
import { invoke } from '../../platform/bridge';
import { errorMessage } from '../../platform/log';
import { getStore } from '../../state/store';
import { useWorkspace } from '../../state/useWorkspace';
import { Panel, Row, Switch } from './parts';
import { onUnpair } from './seams';
import { WorkspaceSwitcher } from './WorkspaceSwitcher';

export function AppearanceSection() {
  const { theme, toggle } = useTheme();
  return (
    <Panel>
      <Row label="Theme" note="Dark / light switch">
        <button onClick={toggle}>{theme === 'dark' ? '🌙 Dark' : '☀️ Light'}</button>
      </Row>
      <Row label="Work directory" note="Root folder the AI reads/writes; defaults to Documents/Orvanta">
        <WorkspaceSwitcher />
      </Row>
    </Panel>
  );
}

export const SHORTCUTS: [string, string][] = [
  ['Ctrl + N', 'New task'],
  ['Ctrl + B', 'Toggle sidebar'],
  ['Ctrl + \\', 'Toggle context panel'],
  ['Ctrl + 1–5', 'Switch view (1 Chats 2 Projects 3 Scheduled 4 Artifacts 5 Billing)'],
  ['Ctrl + ,', 'Open settings'],
  ['Enter', 'Send message'],
  ['Shift + Enter', 'New line'],
  ['Esc', 'Stop generation'],
];

export function ShortcutsSection() {
  return (
    <Panel>
      <table className="shortcuts">
        <tbody>
          {SHORTCUTS.map(([keys, action]) => (
            <tr key={keys}>
              <td>
                <kbd>{keys}</kbd>
              </td>
              <td>{action}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Panel>
  );
}

export function SystemSection() {
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [keepAwake, setKeepAwake] = useState(false);
  const paired = useWorkspace((s) => s.devicePaired);
  useEffect(() => {
    let live = true;
    invoke<boolean>('get_autostart').then(
      (v) => live && setAutostart(v === true),
      () => live && setAutostart(false),
    );
    return () => {
      live = false;
    };
  }, []);
  const changeAutostart = async (enabled: boolean) => {
    const before = autostart;
    setAutostart(enabled);
    try {
      await invoke('set_autostart', { enabled });
      toast.success(enabled ? 'Launch at login enabled' : 'Launch at login disabled');
    } catch (e) {
      setAutostart(before);
      toast.error(`Failed: ${errorMessage(e)}`);
    }
  };
  const changeKeepAwake = async (enabled: boolean) => {
    const before = keepAwake;
    setKeepAwake(enabled);
    try {
      await invoke('set_keep_awake_enabled', { enabled });
    } catch (e) {
      setKeepAwake(before);
      toast.error(`Failed: ${errorMessage(e)}`);
    }
  };
  const st = getStore().getState;
  return (
    <Panel>
      <Row label="Launch at login" note="Start Orvanta automatically at login so your AI employees are always on standby">
        {autostart === null ? <span className="muted">…</span> : <Switch label="Launch at login" on={autostart} onChange={changeAutostart} />}
      </Row>
      <Row label="Prevent sleep" note="Prevents system sleep while remote tasks run (Windows only)">
        <Switch label="Prevent sleep" on={keepAwake} onChange={changeKeepAwake} />
      </Row>
      <Row label="Phone pairing" note="Bind the mobile app to control this computer remotely">
        {paired ? (
          <>
            <span className="badge ok">{' Paired'}</span>
            <button onClick={() => onUnpair(getStore())}>Unbind</button>
          </>
        ) : (
          <button onClick={() => st().setPairingOpen(true)}>{' Bind'}</button>
        )}
      </Row>
    </Panel>
  );
}
