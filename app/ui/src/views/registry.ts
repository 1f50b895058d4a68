// Each view's code loads when it is first shown (the chat is part of the entry chunk). Settings
// hosts some of these views in its own frame (hostedViews.ts); it is itself one of them here.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { ViewId } from '../state/types';
import { HOSTABLE_VIEWS } from './hostedViews';

export const LAZY_VIEWS: Partial<Record<ViewId, LazyExoticComponent<ComponentType>>> = {
  ...HOSTABLE_VIEWS,
  settings: lazy(() => import('./SettingsView')),
};
