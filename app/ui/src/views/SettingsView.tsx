import { useEffect, useState } from 'react';
import { appVersion } from '../platform/app';
import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import { SETTINGS_GROUPS } from '../frame/views';
import { NotYetHere, ViewFrame } from './ViewFrame';

export default function SettingsView() {
  const section = useWorkspace((s) => s.settingsSection);
  const label = SETTINGS_GROUPS.flatMap((g) => g.sections).find((s) => s.id === section)?.label ?? 'Settings';
  const [version, setVersion] = useState('');
  useEffect(() => {
    appVersion().then(setVersion);
  }, []);
  return (
    <ViewFrame icon="⚙" title="Settings" subtitle={label}>
      {section === 'about' ? (
        <div className="about">
          <p>Orvanta</p>
          <p className="muted">Version {version}</p>
        </div>
      ) : (
        <NotYetHere what={`The ${label} settings page`} />
      )}
      <button className="link small" onClick={() => getStore().getState().setView('workspace')}>
        Back to chats
      </button>
    </ViewFrame>
  );
}
