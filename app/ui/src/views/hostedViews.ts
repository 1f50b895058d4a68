// The lazily loaded views other than Settings, which Settings may host in its own frame.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { ViewId } from '../state/types';

export const HOSTABLE_VIEWS: Partial<Record<ViewId, LazyExoticComponent<ComponentType>>> = {
  projects: lazy(() => import('./ProjectsView')),
  automation: lazy(() => import('./AutomationView')),
  content: lazy(() => import('./MyContentView')),
  billing: lazy(() => import('./BillingView')),
  roster: lazy(() => import('./RosterView')),
  org: lazy(() => import('./OrgChartView')),
  dept: lazy(() => import('./DeptOpsView')),
  market: lazy(() => import('./MarketView')),
  invite: lazy(() => import('./InviteView')),
  creator: lazy(() => import('./CreatorCenterView')),
  learning: lazy(() => import('./LearningView')),
};
