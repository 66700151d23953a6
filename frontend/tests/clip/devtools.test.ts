import { describe, expect, it } from 'vitest';
import { curlCommand, logFilter, NO_DEVTOOLS_FILTERS, tabEntries } from '../../src/clip/devtools';

describe('DevTools filters', () => {
  it.each([
    ['console', { ...NO_DEVTOOLS_FILTERS, level: 'error' }, { kind: 'console', level: 'error' }],
    ['console', NO_DEVTOOLS_FILTERS, { kind: 'console' }],
    ['network', { ...NO_DEVTOOLS_FILTERS, status: '4xx', host: ' api ', type: 'json' }, { kind: 'network', statusMin: 400, statusMax: 499, host: 'api', contentType: 'json' }],
    ['actions', { ...NO_DEVTOOLS_FILTERS, level: 'error' }, {}],
  ] as const)('the %s tab asks for %o', (tab, filters, expected) => {
    expect(logFilter(tab, filters)).toEqual(expected);
  });

  it('lists under Actions what is neither console, network nor a marker', () => {
    const entries = [{ kind: 'console' }, { kind: 'network' }, { kind: 'action', label: 'click' }, { kind: 'marker' }];
    expect(tabEntries('actions', entries)).toEqual([{ kind: 'action', label: 'click' }]);
  });
});

describe('Copy cURL', () => {
  it('quotes the URL, method, headers and body so none of them runs in a shell', () => {
    const command = curlCommand({
      url: "https://x.test/a?q=it's;rm -rf ~",
      method: 'post',
      requestHeaders: { 'X-Note': "$(whoami) 'quoted'", skip: 5 },
      requestBody: '{"a":"`id`"}',
    });
    expect(command).toBe(
      `curl 'https://x.test/a?q=it'\\''s;rm -rf ~' -X 'POST' -H 'X-Note: $(whoami) '\\''quoted'\\''' --data-raw '{"a":"\`id\`"}'`,
    );
  });

  it('hands a shell exactly the captured texts', async () => {
    // The node module without node's type declarations, which this package does not carry.
    const childProcess = 'node:child_process';
    const { execFileSync } = (await import(/* @vite-ignore */ childProcess)) as {
      execFileSync: (file: string, args: string[], options: { encoding: 'utf8' }) => string;
    };
    const url = "https://x.test/$(touch /tmp/qo-pwned)'\"`;&|";
    const command = curlCommand({ url, method: 'put', requestHeaders: { A: "b'c" } });
    const printed = execFileSync('/bin/sh', ['-c', command.replace(/^curl /, "printf '%s\\n' ")], { encoding: 'utf8' });
    expect(printed.split('\n').slice(0, -1)).toEqual([url, '-X', 'PUT', '-H', "A: b'c"]);
  });

  it('leaves GET implicit', () => {
    expect(curlCommand({ url: 'https://x.test/' })).toBe(`curl 'https://x.test/'`);
  });
});
