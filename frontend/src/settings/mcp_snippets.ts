// What the MCP tab offers to copy: how other programs reach this library, filled from
// connect_info.

export interface ConnectInfo {
  mcpBinPath: string;
  mcpBinAvailable: boolean;
  dbPath: string;
  mediaRoot: string;
  httpPort: number;
  hearthsidePort: number;
  hearthsideBuilt: boolean;
}

export function connectInfoFromReply(reply: unknown): ConnectInfo {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const port = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isInteger(value) ? value : fallback);
  return {
    mcpBinPath: text(r.mcpBinPath),
    mcpBinAvailable: r.mcpBinAvailable === true,
    dbPath: text(r.dbPath),
    mediaRoot: text(r.mediaRoot),
    // 0: the endpoint is not listening (another program may hold its port).
    httpPort: port(r.httpPort, 0),
    hearthsidePort: port(r.hearthsidePort, 4319),
    hearthsideBuilt: r.hearthsideBuilt === true,
  };
}

// The bridge for tools that speak only stdio, pinned to the version the back end writes into
// the tools it connects itself: an unpinned "npx -y" would run whatever the registry serves today.
export const MCP_BRIDGE_PACKAGE = 'mcp-remote@0.15.1';

export function mcpEndpoint(info: ConnectInfo): string {
  return `http://127.0.0.1:${info.httpPort}/mcp`;
}

export function companionEndpoint(info: ConnectInfo): string {
  return `http://127.0.0.1:${info.hearthsidePort}/_hearthside/mcp`;
}

export function stdioSnippet(info: ConnectInfo): string {
  const server = { command: info.mcpBinPath, env: { QUORVANE_DB: info.dbPath, QUORVANE_MEDIA_ROOT: info.mediaRoot } };
  return JSON.stringify({ mcpServers: { quorvane: server } }, null, 2);
}

export function appHttpCommand(info: ConnectInfo): string {
  return `claude mcp add --transport http quorvane-app ${mcpEndpoint(info)}`;
}

export function companionHttpCommand(info: ConnectInfo): string {
  return `claude mcp add --transport http quorvane-hearthside ${companionEndpoint(info)}`;
}

export interface SnippetSpec {
  key: 'stdio' | 'app' | 'companion' | 'bridge';
  title: string;
  text: string;
  label: string;
}

// Only what works on this computer: the stdio server once it is built, the companion once it
// is built, and the HTTP snippets only while the endpoint listens (on the port it really has).
export function workingSnippets(info: ConnectInfo): SnippetSpec[] {
  const shown: SnippetSpec[] = [];
  if (info.mcpBinAvailable && info.mcpBinPath !== '') {
    shown.push({ key: 'stdio', title: 'Library server over stdio', text: stdioSnippet(info), label: 'JSON' });
  }
  if (info.httpPort > 0) {
    shown.push({ key: 'app', title: 'The running app over HTTP', text: appHttpCommand(info), label: 'Command' });
  }
  if (info.hearthsideBuilt) {
    shown.push({ key: 'companion', title: 'The companion over HTTP', text: companionHttpCommand(info), label: 'Command' });
  }
  if (info.httpPort > 0) {
    shown.push({ key: 'bridge', title: 'Other tools (through the mcp-remote bridge)', text: bridgeSnippet(info), label: 'Config' });
  }
  return shown;
}

export function bridgeSnippet(info: ConnectInfo): string {
  const server = { command: 'npx', args: ['-y', MCP_BRIDGE_PACKAGE, mcpEndpoint(info), '--allow-http'] };
  return JSON.stringify({ mcpServers: { quorvane: server } }, null, 2);
}

export type ToolState = 'missing' | 'installed' | 'connected';

export interface AiTool {
  id: string;
  name: string;
  state: ToolState;
  auto: boolean;
}

export function toolsFromReply(reply: unknown): AiTool[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((t) => t && typeof t === 'object' && typeof t.id === 'string')
    .map((t) => ({
      id: t.id as string,
      name: typeof t.name === 'string' ? t.name : t.id,
      state: t.state === 'connected' || t.state === 'installed' ? t.state : 'missing',
      auto: t.auto === true,
    }));
}

// The list shows the connected tools and those picked during this visit; the picker the rest.
export function shownTools(tools: readonly AiTool[], picked: ReadonlySet<string>): AiTool[] {
  return tools.filter((tool) => tool.state === 'connected' || picked.has(tool.id));
}

export function pickableTools(tools: readonly AiTool[], picked: ReadonlySet<string>): AiTool[] {
  return tools.filter((tool) => tool.state !== 'connected' && !picked.has(tool.id));
}

export function pickerLabel(tool: AiTool): string {
  return tool.state === 'installed' ? `${tool.name} — installed` : tool.name;
}
