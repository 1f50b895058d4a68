// Each view's code loads when it is first shown (the chat is part of the entry chunk).
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { ViewId } from '../state/types';

export const LAZY_VIEWS: Partial<Record<ViewId, LazyExoticComponent<ComponentType>>> = {
  projects: lazy(() => import('./ProjectsView')),
  automation: lazy(() => import('./AutomationView')),
  content: lazy(() => import('./MyContentView')),
  billing: lazy(() => import('./BillingView')),
  settings: lazy(() => import('./SettingsView')),
  roster: lazy(() => import('./RosterView')),
  org: lazy(() => import('./OrgChartView')),
  dept: lazy(() => import('./DeptOpsView')),
  market: lazy(() => import('./MarketView')),
  invite: lazy(() => import('./InviteView')),
  creator: lazy(() => import('./CreatorCenterView')),
  learning: lazy(() => import('./LearningView')),
};
