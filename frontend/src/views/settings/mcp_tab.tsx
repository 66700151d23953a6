// MCP: connect AI tools to this library, and the snippets for doing it by hand.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../errors';
import type { LibraryController } from '../../library/controller';
import {
  bridgeSnippet,
  connectInfoFromReply,
  pickableTools,
  pickerLabel,
  shownTools,
  toolsFromReply,
  workingSnippets,
  type AiTool,
} from '../../settings/mcp_snippets';
import { CommandButton, Section, useCommand } from './controls';

async function copyText(controller: LibraryController, text: string, label: string) {
  try {
    if (!navigator.clipboard?.writeText) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    controller.toast(`${label} copied`);
  } catch {
    // Without the clipboard the text itself is shown, to copy by hand.
    controller.toast(text);
  }
}

function Snippet({ title, text, label, controller }: {
  title: string;
  text: string;
  label: string;
  controller: LibraryController;
}) {
  return (
    <div class="qo-snippet">
      <div class="qo-set-inline">
        <span class="qo-set-label qo-set-grow">{title}</span>
        <button type="button" class="qo-button qo-button-small" onClick={() => void copyText(controller, text, label)}>
          Copy
        </button>
      </div>
      <pre class="qo-snippet-text">{text}</pre>
    </div>
  );
}

export function ToolConnections({ controller }: { controller: LibraryController }) {
  const tools = useCommand(controller, 'list_tools');
  const info = useCommand(controller, 'connect_info');
  const [picked, setPicked] = useState<ReadonlySet<string>>(new Set());
  const [connected, setConnected] = useState<ReadonlySet<string>>(new Set());
  const list = toolsFromReply(tools.value);
  const bridge = bridgeSnippet(connectInfoFromReply(info.value));
  useEffect(() => {
    if (tools.error) controller.toast(`Couldn't check for installed tools: ${tools.error}`);
  }, [tools.error, controller]);
  useEffect(() => {
    if (info.error) controller.toast(`Couldn't load connect info: ${info.error}`);
  }, [info.error, controller]);

  const connect = async (tool: AiTool) => {
    try {
      await controller.call('connect_tool', { tool: tool.id });
      setConnected(new Set([...connected, tool.id]));
      tools.reload();
    } catch (error) {
      controller.toast(`Couldn't write the config: ${errorText(error)}`);
    }
  };
  const pick = (id: string) => {
    const tool = list.find((t) => t.id === id);
    if (!tool) return;
    setPicked(new Set([...picked, id]));
    if (tool.auto) void connect(tool);
  };

  return (
    <div class="qo-tools">
      <ul class="qo-set-list" aria-label="Connected tools">
        {shownTools(list, picked).map((tool) => (
          <li key={tool.id} class="qo-set-row" data-tool={tool.id} data-state={tool.state}>
            <span class="qo-set-grow">
              {tool.name}
              <span class="qo-muted"> · {tool.state}</span>
            </span>
            {connected.has(tool.id) ? (
              <span class="qo-muted">Connected. Restart the tool.</span>
            ) : tool.auto ? (
              <CommandButton needs={['connect_tool']} label={tool.state === 'connected' ? 'Connect again' : 'Connect'} small onClick={() => void connect(tool)} />
            ) : (
              <button type="button" class="qo-button qo-button-small" onClick={() => void copyText(controller, bridge, 'Config')}>
                Copy config
              </button>
            )}
          </li>
        ))}
      </ul>
      <label class="qo-set-field">
        <span class="qo-set-label">Connect another tool</span>
        <select class="qo-set-input" value="" onChange={(e) => pick((e.target as HTMLSelectElement).value)}>
          <option value="">Choose a tool…</option>
          {pickableTools(list, picked).map((tool) => (
            <option key={tool.id} value={tool.id}>
              {pickerLabel(tool)}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}

export function McpTab({ controller }: { controller: LibraryController }) {
  const loaded = useCommand(controller, 'connect_info');
  const info = connectInfoFromReply(loaded.value);
  return (
    <>
      <Section title="Connect a tool" intro="AI tools reach your library through quorvane's MCP endpoint on this computer.">
        <ToolConnections controller={controller} />
      </Section>
      <Section title="Snippets">
        {loaded.error && <p class="qo-inline-error">Couldn't load connect info: {loaded.error}</p>}
        {loaded.value !== null && info.httpPort === 0 && (
          <p class="qo-muted">quorvane's MCP endpoint isn't running, so no tool can reach it now. Quit and reopen quorvane to start it again.</p>
        )}
        {loaded.value !== null &&
          workingSnippets(info).map((snippet) => (
            <Snippet key={snippet.key} title={snippet.title} text={snippet.text} label={snippet.label} controller={controller} />
          ))}
      </Section>
    </>
  );
}
