// The Skills screen (Settings → Skills): the work directory's library with its health, the built-in
// skills, the vendor's catalogue with the imports, and the ways to create a skill.
import { useState } from 'react';
import { useWorkspace } from '../state/useWorkspace';
import { BuiltinTab } from './skills/BuiltinTab';
import { CreateTab } from './skills/CreateTab';
import { DiscoverTab } from './skills/DiscoverTab';
import { MySkillsTab } from './skills/MySkillsTab';
import { ViewFrame } from './ViewFrame';
import './skills/skills.css';

type Tab = 'mine' | 'builtin' | 'discover' | 'create';

const TABS: { id: Tab; label: string }[] = [
  { id: 'mine', label: 'My skills' },
  { id: 'builtin', label: 'Built-in' },
  { id: 'discover', label: 'Discover' },
  { id: 'create', label: 'Create' },
];

export default function SkillsView() {
  const workDir = useWorkspace((s) => s.workDir) ?? null;
  const [tab, setTab] = useState<Tab>('mine');
  return (
    <ViewFrame icon="🧰" title="Skills" subtitle="Give your AI employees professional skills — import, install, or create your own capability library">
      <div className="skills-screen">
        <div className="skills-tabs" role="tablist">
          {TABS.map((t) => (
            <button key={t.id} type="button" role="tab" data-tab={t.id} aria-selected={tab === t.id} className={tab === t.id ? 'active' : ''} onClick={() => setTab(t.id)}>
              {t.label}
            </button>
          ))}
        </div>
        {tab === 'mine' && <MySkillsTab workDir={workDir} />}
        {tab === 'builtin' && <BuiltinTab workDir={workDir} />}
        {tab === 'discover' && <DiscoverTab workDir={workDir} />}
        {tab === 'create' && <CreateTab workDir={workDir} onCreated={() => setTab('mine')} />}
      </div>
    </ViewFrame>
  );
}
