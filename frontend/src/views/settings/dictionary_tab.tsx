// Dictionary: names and terms transcription should spell as written, edited as one text.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../errors';
import type { LibraryController } from '../../library/controller';
import { dictionarySavedMessage, joinTerms, splitTerms } from '../../settings/dictionary';
import { CommandButton, Section, useCommand } from './controls';

export function DictionaryTab({ controller }: { controller: LibraryController }) {
  const loaded = useCommand(controller, 'whisper_dictionary');
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (Array.isArray(loaded.value)) setText(joinTerms(loaded.value.filter((t): t is string => typeof t === 'string')));
  }, [loaded.value]);

  const save = async () => {
    const entered = splitTerms(text);
    setSaving(true);
    try {
      const kept = await controller.call('whisper_set_dictionary', { words: entered });
      const terms = Array.isArray(kept) ? kept.filter((t): t is string => typeof t === 'string') : entered;
      setText(joinTerms(terms));
      controller.toast(dictionarySavedMessage(terms.length, entered.length));
    } catch (error) {
      controller.toast(`Couldn't save the dictionary: ${errorText(error)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Section title="Dictionary" intro="Names, products and jargon that transcripts should spell the way you do. Separate terms with spaces.">
      {loaded.error && <p class="qo-inline-error">{loaded.error}</p>}
      <textarea
        class="qo-set-input qo-set-area"
        aria-label="Dictionary terms"
        rows={6}
        spellcheck={false}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
      />
      <div class="qo-set-actions">
        <span class="qo-muted">{splitTerms(text).length} terms</span>
        <CommandButton needs={['whisper_set_dictionary']} label={saving ? 'Saving…' : 'Save dictionary'} primary busy={saving} onClick={() => void save()} />
      </div>
    </Section>
  );
}
