import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import type { SettingsTab } from '../../src/library/state';
import { useStore } from '../../src/library/store';
import { SettingsView } from '../../src/views/settings/settings_view';
import { SettingsBackEnd, settle } from './fake_settings_back_end';
import { mountRoot } from '../support/mount_root';

const SHARE_MARKER = '(stored in the keyring)';

function View({ controller }: { controller: LibraryController }) {
  const state = useStore(controller.store);
  return <SettingsView state={state} controller={controller} />;
}

describe('the settings forms against the back end', () => {
  const root = mountRoot();

  async function show(tab: SettingsTab, back: SettingsBackEnd) {
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    controller.store.set({ nav: 'settings', settingsTab: tab });
    await act(() => render(<View controller={controller} />, root()));
    await act(() => settle());
    return controller;
  }
  const button = (text: string) => [...root().querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;
  const type = (input: Element, text: string) => {
    (input as HTMLInputElement).value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };

  it('shows secrets only as set or not set, and sends one only when typed anew', async () => {
    let saved: Record<string, unknown> | null = null;
    const back = new SettingsBackEnd({
      get_settings: () => ({
        r2Endpoint: 'https://s3.example.net',
        r2Bucket: 'b',
        r2AccessKeyId: 'AKID',
        r2SecretAccessKey: SHARE_MARKER,
        r2PublicBaseUrl: 'https://pub.example.net',
        workerUrl: '',
        workerToken: '',
        sharerName: 'Ada',
      }),
      save_settings: (a) => {
        saved = a.settings as Record<string, unknown>;
        return null;
      },
    });
    const controller = await show('sync', back);
    expect(root().querySelector('.qo-set-status')?.textContent).toBe('Shares go straight to your own S3 storage.');
    await act(() => button('Show the storage settings').click());
    const marks = [...root().querySelectorAll('.qo-secret-mark')].map((m) => m.textContent);
    expect(marks).toEqual(['set', 'not set']);
    // The stored secret never reaches a field.
    const secrets = [...root().querySelectorAll('input[type="password"]')] as HTMLInputElement[];
    expect(secrets.map((i) => i.value)).toEqual(['', '']);
    expect(root().innerHTML).not.toContain(SHARE_MARKER);

    await act(() => type(secrets[1], 'worker-token-1'));
    await act(async () => {
      button('Save').click();
      await settle();
    });
    expect(saved).toMatchObject({ r2SecretAccessKey: SHARE_MARKER, workerToken: 'worker-token-1', sharerName: 'Ada' });
    expect(controller.state.toast?.message).toBe('Settings saved');
  });

  it('saves the dictionary and reports the terms it kept', async () => {
    const back = new SettingsBackEnd({
      whisper_dictionary: () => ['Kubernetes'],
      whisper_set_dictionary: (a) => [...new Set(a.words as string[])],
    });
    const controller = await show('dictionary', back);
    const area = root().querySelector('textarea') as HTMLTextAreaElement;
    expect(area.value).toBe('Kubernetes');
    await act(() => type(area, 'Kubernetes gRPC Kubernetes'));
    await act(async () => {
      button('Save dictionary').click();
      await settle();
    });
    expect(back.argsOf('whisper_set_dictionary')).toEqual([{ words: ['Kubernetes', 'gRPC', 'Kubernetes'] }]);
    expect(controller.state.toast?.message).toBe('Dictionary saved. Kept 2 of 3 terms (duplicates and overlong entries dropped).');
    expect(area.value).toBe('Kubernetes gRPC');
  });

  it('shows a stored quality as the nearest option and puts the old one back when a change fails', async () => {
    const back = new SettingsBackEnd({
      get_capture_quality: () => 2000,
      set_capture_quality: () => {
        throw 'disk full';
      },
      get_aec_mic: () => false,
      get_capture_exclusions: () => [],
      store_info: () => ({ media_root: '/home/u/Videos/quorvane', db_path: '/home/u/app.db' }),
    });
    const controller = await show('general', back);
    const checked = () => root().querySelector('[aria-label="Recording quality"] [aria-checked="true"]')?.textContent;
    expect(checked()).toBe('1080p');
    expect(root().textContent).toContain('Nothing excluded yet. Every window records.');
    await act(async () => {
      button('4K').click();
      await settle();
    });
    expect(back.argsOf('set_capture_quality')).toEqual([{ longEdge: 3840 }]);
    expect(checked()).toBe('1080p');
    expect(controller.state.toast?.message).toBe("Couldn't change recording quality: disk full");
  });
});
