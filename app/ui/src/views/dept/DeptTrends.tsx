// The Trends tab: daily spend, the spend share ring and the efficiency bars, drawn with ECharts
// (this module and the library load when the tab first opens).
import { BarChart, LineChart, PieChart } from 'echarts/charts';
import { GridComponent, TooltipComponent } from 'echarts/components';
import * as echarts from 'echarts/core';
import { CanvasRenderer } from 'echarts/renderers';
import { useEffect, useRef, useState } from 'react';
import { dailyCostSeries, deptCostShare, deptEfficiency, type DeptMetrics } from '../../org/deptOps';
import type { CostEntry } from '../../state/sessions';

echarts.use([LineChart, PieChart, BarChart, GridComponent, TooltipComponent, CanvasRenderer]);

const RANGES: [number, string][] = [[7, '近7天'], [30, '近30天'], [90, '近90天']];
const escapeHtml = (s: string) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const amount = (fen: number) => Math.round(fen) / 10 / 10;

// Spend per day as a line; up to 30 days every day is labelled, beyond that ⌊days ÷ 10⌋ labels
// are skipped after each shown one.
export function lineOption(ledger: readonly CostEntry[], days: number, now = Date.now()): echarts.EChartsCoreOption {
  const series = dailyCostSeries(ledger, days, () => now);
  return {
    animation: false,
    grid: { left: 48, right: 16, top: 16, bottom: 28 },
    tooltip: {
      trigger: 'axis',
      formatter: (params: unknown) => {
        const p = (Array.isArray(params) ? params[0] : params) as { dataIndex: number };
        const d = series[p.dataIndex];
        return d ? `${d.date}<br/>消费：$${amount(d.costFen).toFixed(1)}<br/>任务：${d.taskCount}` : '';
      },
    },
    xAxis: { type: 'category', data: series.map((d) => d.date.slice(5)), axisLabel: { interval: days <= 30 ? 0 : Math.floor(days / 10) } },
    yAxis: { type: 'value', axisLabel: { formatter: (v: number) => `$${v}` } },
    series: [{ type: 'line', smooth: true, data: series.map((d) => amount(d.costFen)), areaStyle: { opacity: 0.15 } }],
  };
}

function useChart(option: echarts.EChartsCoreOption | null) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || !option) return;
    const chart = echarts.init(el, undefined, { renderer: 'canvas' });
    chart.setOption(option);
    const ro = new ResizeObserver(() => chart.resize());
    ro.observe(el);
    return () => {
      ro.disconnect();
      chart.dispose();
    };
  }, [option]);
  return ref;
}

function Chart({ title, option, empty, name }: { title: string; option: echarts.EChartsCoreOption | null; empty: string; name: string }) {
  const ref = useChart(option);
  return (
    <div className="dept-chart" data-chart={name}>
      <h3>{title}</h3>
      {option ? <div ref={ref} className="dept-chart-canvas" /> : <p className="muted small dept-chart-empty">{empty}</p>}
    </div>
  );
}

export default function DeptTrends({ metrics, ledger }: { metrics: DeptMetrics[]; ledger: CostEntry[] }) {
  const [days, setDays] = useState(30);
  const [line, setLine] = useState<echarts.EChartsCoreOption>(() => lineOption(ledger, 30));
  useEffect(() => setLine(lineOption(ledger, days)), [ledger, days]);
  const share = deptCostShare(metrics);
  const eff = deptEfficiency(metrics);
  const [ring] = useState<echarts.EChartsCoreOption | null>(() =>
    share.length === 0
      ? null
      : {
          animation: false,
          tooltip: { trigger: 'item', formatter: (p: { name: string; value: number; percent: number }) => `${escapeHtml(p.name)}: $${amount(p.value).toFixed(1)} (${p.percent}%)` },
          series: [{ type: 'pie', radius: ['45%', '70%'], data: share.map((s) => ({ name: s.name, value: s.value })), label: { formatter: '{b}' } }],
        },
  );
  const [bars] = useState<echarts.EChartsCoreOption | null>(() =>
    eff.length === 0
      ? null
      : {
          animation: false,
          grid: { left: 48, right: 16, top: 16, bottom: 28 },
          tooltip: { trigger: 'axis', formatter: (ps: { name: string; value: number }[]) => (ps[0] ? `${escapeHtml(ps[0].name)}: ${ps[0].value} 件/百元` : '') },
          xAxis: { type: 'category', data: eff.map((e) => e.name) },
          yAxis: { type: 'value' },
          series: [{ type: 'bar', barMaxWidth: 40, data: eff.map((e) => e.value) }],
        },
  );
  return (
    <div className="dept-trends">
      <div className="org-tabs">
        {RANGES.map(([d, label]) => (
          <button key={d} type="button" className={days === d ? 'active' : ''} onClick={() => setDays(d)}>{label}</button>
        ))}
      </div>
      <Chart name="spend" title="消费趋势" option={line} empty="" />
      <div className="dept-chart-row">
        <Chart name="share" title="部门消费占比" option={ring} empty="暂无消费数据" />
        <Chart name="efficiency" title="部门性价比（件/百元）" option={bars} empty="暂无性价比数据" />
      </div>
    </div>
  );
}
