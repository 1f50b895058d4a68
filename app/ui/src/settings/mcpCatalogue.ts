// The recommended outside tool servers, each added in one click as an editor row.
import type { ServerEntry } from './mcpServers';

export type DependencyKind = 'none' | 'node' | 'python' | 'uv' | 'paid_api';

export const DEPENDENCY_BADGES: Record<DependencyKind, string> = {
  none: 'No dependency',
  node: 'Requires Node',
  python: 'Requires Python',
  uv: 'Requires uv',
  paid_api: 'Paid API',
};

export interface CatalogueEntry {
  key: string;
  label: string;
  description: string;
  category: string;
  dependency: DependencyKind;
  licence: string;
  needsKey: boolean;
  // Where the key comes from (the key field's placeholder).
  keyHint?: string;
  build(key: string): ServerEntry;
}

const bearer = (key: string, placeholder: string) => ({ Authorization: `Bearer ${key || placeholder}` });

// "id,secret": each part trimmed, a missing or empty part takes its placeholder.
export function splitKeyPair(key: string, idPlaceholder: string, secretPlaceholder: string): [string, string] {
  const parts = key.split(',').map((p) => p.trim());
  return [parts[0] || idPlaceholder, parts[1] || secretPlaceholder];
}

const local = (command: string[], environment?: Record<string, string>): ServerEntry => ({ type: 'local', command, ...(environment ? { environment } : {}) });
const remote = (url: string, headers: Record<string, string>): ServerEntry => ({ type: 'remote', url, headers });

export const MCP_CATALOGUE: CatalogueEntry[] = [
  {
    key: 'playwright', label: 'Playwright Browser Control', category: 'Data Collection', dependency: 'node', licence: 'Apache-2.0', needsKey: false,
    description: 'Drive a real browser: open pages, click, fill forms and take screenshots',
    build: () => local(['npx', '-y', '@playwright/mcp@latest']),
  },
  {
    key: 'crawl4ai', label: 'Crawl4AI Web Extraction', category: 'Data Collection', dependency: 'uv', licence: 'Apache-2.0', needsKey: false,
    description: 'Turn web pages into clean Markdown for research and data collection',
    build: () => local(['uvx', 'crawl4ai-mcp']),
  },
  {
    key: 'akshare', label: 'AKShare Financial Database', category: 'Financial Data', dependency: 'uv', licence: 'MIT', needsKey: false,
    description: 'Stock, fund, futures and macro data from public sources',
    build: () => local(['uvx', 'mcp-server-akshare']),
  },
  {
    key: 'tushare', label: 'Tushare Financial Data', category: 'Financial Data', dependency: 'none', licence: 'Tushare Terms of Service', needsKey: true,
    description: 'Market quotes, financial statements and company data from Tushare',
    keyHint: 'Tushare MCP key (tushare.pro → personal centre → API token)',
    build: (key) => remote('https://api.tushare.pro/mcp', bearer(key, 'YOUR_TUSHARE_MCP_KEY')),
  },
  {
    key: 'keepa', label: 'Keepa Amazon Price History', category: 'E-commerce Data', dependency: 'paid_api', licence: 'Keepa Terms of Service', needsKey: true,
    description: 'Amazon product price and sales-rank history for pricing decisions',
    keyHint: 'Keepa API key (keepa.com → Data → API access)',
    build: (key) => local(['uvx', '--from', 'git+https://github.com/cosjef/keepa_MCP', 'keepa-mcp'], { KEEPA_API_KEY: key || 'YOUR_KEEPA_API_KEY' }),
  },
  {
    key: 'github', label: 'GitHub Repositories', category: 'Developer Tools', dependency: 'none', licence: 'MIT', needsKey: true,
    description: 'Read repositories, issues and pull requests',
    keyHint: 'GitHub personal access token (Settings → Developer settings → Tokens)',
    build: (key) => remote('https://api.githubcopilot.com/mcp/', bearer(key, 'YOUR_GITHUB_TOKEN')),
  },
  {
    key: 'postgres', label: 'PostgreSQL Database', category: 'Developer Tools', dependency: 'uv', licence: 'MIT (official modelcontextprotocol/servers)', needsKey: true,
    description: 'Query a PostgreSQL database in plain language',
    keyHint: 'Connection string, e.g. postgresql://user:password@localhost:5432/db',
    build: (key) => local(['uvx', 'mcp-server-postgres'], { DATABASE_URI: key || 'postgresql://user:password@localhost:5432/db' }),
  },
  {
    key: 'sqlite', label: 'SQLite Database', category: 'Developer Tools', dependency: 'uv', licence: 'MIT (official modelcontextprotocol/servers)', needsKey: true,
    description: 'Query and analyse a local SQLite file',
    keyHint: 'Path of the database file, e.g. /home/you/data.db',
    build: (key) => local(['uvx', 'mcp-server-sqlite', '--db-path', key || '/home/you/data.db']),
  },
  {
    key: 'mongodb', label: 'MongoDB Database', category: 'Developer Tools', dependency: 'uv', licence: 'Apache-2.0 (official mongodb-js/mongodb-mcp-server)', needsKey: true,
    description: 'Query MongoDB collections and aggregate documents',
    keyHint: 'Connection string, e.g. mongodb://localhost:27017',
    build: (key) => local(['npx', '-y', 'mongodb-mcp-server'], { MONGODB_URI: key || 'mongodb://localhost:27017' }),
  },
  {
    key: 'feishu', label: 'Lark (Docs/Messages/Calendar)', category: 'Productivity', dependency: 'none', licence: 'MIT (official larksuite/lark-openapi-mcp)', needsKey: true,
    description: 'Read and write Lark documents, send messages, manage calendars',
    keyHint: 'App ID,App Secret (Lark open platform → your app → credentials)',
    build: (key) => {
      const [id, secret] = splitKeyPair(key, 'YOUR_APP_ID', 'YOUR_APP_SECRET');
      return local(['npx', '-y', '@larksuiteoapi/lark-mcp', 'mcp'], { LARK_APP_ID: id, LARK_APP_SECRET: secret });
    },
  },
  {
    key: 'dingtalk', label: 'DingTalk (Messages/Contacts/Approvals)', category: 'Productivity', dependency: 'none', licence: 'MIT (official open-dingtalk/dingtalk-mcp)', needsKey: true,
    description: 'Send DingTalk messages, look up contacts and handle approvals',
    keyHint: 'AppKey,AppSecret (DingTalk developer console → your app)',
    build: (key) => {
      const [id, secret] = splitKeyPair(key, 'YOUR_APP_KEY', 'YOUR_APP_SECRET');
      return local(['npx', '-y', 'dingtalk-mcp@latest'], { DINGTALK_APP_KEY: id, DINGTALK_APP_SECRET: secret });
    },
  },
  {
    key: 'wps', label: 'WPS 365 (Docs/Sheets/Slides)', category: 'Productivity', dependency: 'none', licence: 'WPS Terms of Service', needsKey: true,
    description: 'Create and edit WPS documents, sheets and slides',
    keyHint: 'AK,SK (WPS 365 open platform → application keys)',
    build: (key) => {
      const [ak, sk] = splitKeyPair(key, 'YOUR_AK', 'YOUR_SK');
      return remote('https://mcp.wps.cn/mcp', { 'X-AK': ak, 'X-SK': sk });
    },
  },
  {
    key: 'zapier', label: 'Zapier (Connects 9000+ Apps)', category: 'Productivity', dependency: 'none', licence: 'Zapier Terms of Service', needsKey: true,
    description: 'Trigger actions in thousands of apps through your Zapier account',
    keyHint: 'Zapier MCP token (mcp.zapier.com → your server → connect)',
    build: (key) => remote('https://mcp.zapier.com/api/mcp/mcp', bearer(key, 'YOUR_ZAPIER_TOKEN')),
  },
  {
    key: 'notion', label: 'Notion (Knowledge Base/Docs)', category: 'Productivity', dependency: 'none', licence: 'Notion Terms of Service', needsKey: true,
    description: 'Search, read and update pages in your Notion workspace',
    keyHint: 'Notion integration token (notion.so/my-integrations)',
    build: (key) => remote('https://mcp.notion.com/mcp', bearer(key, 'YOUR_NOTION_TOKEN')),
  },
  {
    key: 'linear', label: 'Linear (Project/Task Management)', category: 'Productivity', dependency: 'none', licence: 'Linear Terms of Service', needsKey: true,
    description: 'Create and update Linear issues and projects',
    keyHint: 'Linear API key (Linear → Settings → API)',
    build: (key) => remote('https://mcp.linear.app/sse', bearer(key, 'YOUR_LINEAR_TOKEN')),
  },
  {
    key: 'atlassian', label: 'Jira / Confluence', category: 'Productivity', dependency: 'none', licence: 'Atlassian Terms of Service', needsKey: true,
    description: 'Work with Jira issues and Confluence pages',
    keyHint: 'Atlassian API token (id.atlassian.com → Security → API tokens)',
    build: (key) => remote('https://mcp.atlassian.com/v1/sse', bearer(key, 'YOUR_ATLASSIAN_TOKEN')),
  },
  {
    key: 'figma', label: 'Figma (Two-way Design Access)', category: 'Productivity', dependency: 'none', licence: 'Figma Terms of Service', needsKey: true,
    description: 'Read designs and write changes back to Figma files',
    keyHint: 'Figma personal access token (Figma → Settings → Security)',
    build: (key) => remote('https://mcp.figma.com/mcp', bearer(key, 'YOUR_FIGMA_TOKEN')),
  },
];
