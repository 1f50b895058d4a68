// The Settings view: a dispatcher over the store's settingsSection. Plain sections are drawn in the
// settings page; the underscore keys show a whole other view in the content area.
import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from 'react';
import type { ViewId } from '../state/types';
import { useWorkspace } from '../state/useWorkspace';
import { HOSTABLE_VIEWS } from './hostedViews';
import { AboutSection } from './settings/AboutSection';
import { AccountSection } from './settings/AccountSection';
import { ConnectorsSection } from './settings/ConnectorsSection';
import { EmailSection } from './settings/EmailSection';
import { KnowledgeSection } from './settings/KnowledgeSection';
import { MemorySection } from './settings/MemorySection';
import { AppearanceSection, ShortcutsSection, SystemSection } from './settings/SimpleSections';
import { ViewFrame } from './ViewFrame';
import './settings/settings.css';

export const SECTION_TITLES: Record<string, string> = {
  account: 'Account',
  appearance: 'Appearance',
  shortcuts: 'Shortcuts',
  connectors: 'Connectors',
  knowledge: 'Knowledge Base',
  memory: 'Memory',
  email: 'Email',
  system: 'System',
  about: 'About',
};

// The sections that show another view, by the view they show.
export const HOSTED_VIEWS: Record<string, ViewId | 'skills'> = {
  _invite: 'invite',
  _skills: 'skills',
  _learning: 'learning',
  _creator: 'creator',
  _billing: 'billing',
  _content: 'content',
};

const SECTIONS: Record<string, ComponentType> = {
  account: AccountSection,
  appearance: AppearanceSection,
  shortcuts: ShortcutsSection,
  connectors: ConnectorsSection,
  knowledge: KnowledgeSection,
  memory: MemorySection,
  email: EmailSection,
  system: SystemSection,
  about: AboutSection,
};

const SkillsView = lazy(() => import('./SkillsView'));

export default function SettingsView() {
  const section = useWorkspace((s) => s.settingsSection);
  const hosted = HOSTED_VIEWS[section];
  if (hosted) {
    const View: LazyExoticComponent<ComponentType> | ComponentType | undefined = hosted === 'skills' ? SkillsView : HOSTABLE_VIEWS[hosted];
    return View ? (
      <Suspense fallback={null}>
        <View />
      </Suspense>
    ) : null;
  }
  const Section = SECTIONS[section];
  return (
    <ViewFrame icon="⚙" title={SECTION_TITLES[section] ?? 'Settings'} subtitle="Account, appearance, features and advanced settings">
      <div className="settings-page" data-section={section}>
        {Section && <Section />}
      </div>
    </ViewFrame>
  );
}
