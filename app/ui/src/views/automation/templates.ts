// The task templates of the creation dialog.
import type { ScheduleKind } from '../../automation/estimate';

export interface TaskTemplate {
  id: string;
  icon: string;
  badge?: string;
  name: string;
  description: string;
  category: string;
  kind: ScheduleKind;
  time?: string;
  weekdays?: number[];
  intervalMinutes?: number;
  prompt: string;
}

export const TASK_TEMPLATES: readonly TaskTemplate[] = [
  {
    id: 'tpl_ec_daily_report', icon: '🌅', badge: 'Popular', name: 'Daily business report', description: 'Summarize store data every morning, flag abnormal swings',
    category: 'Operations', kind: 'daily', time: '09:00',
    prompt: "It's time for the daily business report. Read the business data files in the work directory (e.g. orders, sales, conversions, inventory), then produce a daily operations report: 1) yesterday's core metrics (GMV / orders / conversion rate / average order value); 2) day-over-day changes with anomalies flagged (sharp drops or spikes); 3) products or issues that need attention. Write the report to reports/ in the work directory, named with today's date.",
  },
  {
    id: 'tpl_ec_review_monitor', icon: '💬', name: 'Negative review monitor', description: 'Scan reviews hourly, alert on bad ones and draft a reply',
    category: 'Operations', kind: 'interval', intervalMinutes: 60,
    prompt: 'Scan the latest customer reviews (read the review data file in the work directory). If a new bad review appears (≤2 stars or negative keywords), immediately: 1) append an urgent alert to bad-review-alerts.md in the work directory; 2) draft a professional reply (empathy first, then a solution, then a contact point) and save it to a reply draft file. If there are no new bad reviews, finish quietly and do not disturb.',
  },
  {
    id: 'tpl_ec_competitor_price', icon: '🔎', name: 'Competitor price watch', description: 'Check competitor prices daily, suggest price moves',
    category: 'Operations', kind: 'daily', time: '11:00',
    prompt: "Check the prices of our key competitors (list in competitors.txt in the work directory). Compare with yesterday: 1) mark which competitors changed prices (up/down and by how much); 2) compare with our pricing and recommend whether to follow (state the minimum margin we must protect and whether it's worth matching); 3) write the result to reports/competitor-price-<date>.md.",
  },
  {
    id: 'tpl_ec_weekly_review', icon: '📋', name: 'Weekly review & plan', description: 'Recap last week every Monday, plan the next one',
    category: 'Operations', kind: 'weekly', weekdays: [1], time: '09:30',
    prompt: "Produce the weekly review. Summarize last week's business data (Mon–Sun): 1) overall performance (GMV / orders / conversion trend); 2) best sellers vs slow movers; 3) marketing ROI recap; 4) 3–5 concrete actions to focus on this week. Write it to reports/weekly-<start-date>.md and end with a 'This week's to-do' list.",
  },
];
