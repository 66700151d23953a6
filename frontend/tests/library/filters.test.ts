import { describe, expect, it } from 'vitest';
import { applyFilters, dateRange, NO_FILTERS, participants, typeCounts, type TypeFilter } from '../../src/library/filters';
import { sourceLabel, speakerNames } from '../../src/library/types';
import { makeItem } from './fake_back_end';

const items = [
  makeItem(1, { source: 'capture' }),
  makeItem(2, { source: 'camera' }),
  makeItem(3, { source: 'audio', kind: 'audio' }),
  makeItem(4, { source: 'capture-recovered' }),
  makeItem(5, { source: 'shared', sharerName: 'Ada' }),
  makeItem(6, { source: 'url-light' }),
  makeItem(7, { source: 'import', kind: 'audio' }),
];

describe('type filter', () => {
  it.each<[TypeFilter, string[]]>([
    ['all', ['m001', 'm002', 'm003', 'm004', 'm005', 'm006', 'm007']],
    ['screen', ['m001', 'm004']],
    ['camera', ['m002']],
    ['audio', ['m003', 'm007']],
    ['recovered', ['m004']],
    ['shared', ['m005']],
    ['link', ['m006']],
  ])('%s', (type, ids) => {
    expect(applyFilters(items, { ...NO_FILTERS, type }).map((i) => i.id)).toEqual(ids);
    expect(typeCounts(items)[type]).toBe(ids.length);
  });
});

describe('date filter', () => {
  // Local noon on 2024-05-10.
  const now = new Date(2024, 4, 10, 12, 0, 0).getTime();
  const at = (d: Date) => {
    const pad = (n: number) => String(n).padStart(2, '0');
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:00`;
  };
  const dated = [
    makeItem(1, { createdAt: at(new Date(2024, 4, 10, 0, 30)) }), // today, early
    makeItem(2, { createdAt: at(new Date(2024, 4, 9, 23, 59)) }), // yesterday, late
    makeItem(3, { createdAt: at(new Date(2024, 4, 4, 12, 30)) }), // 5.98 days ago
    makeItem(4, { createdAt: at(new Date(2024, 4, 1, 9, 0)) }), // 9 days ago
  ];
  it.each([
    ['today', {}, ['m001']],
    ['yesterday', {}, ['m002']],
    ['week', {}, ['m001', 'm002', 'm003']],
    ['custom', { from: '2024-05-01', to: '2024-05-04' }, ['m003', 'm004']],
    ['custom', { from: '2024-05-09', to: '' }, ['m001', 'm002']],
    ['any', {}, ['m001', 'm002', 'm003', 'm004']],
  ] as const)('%s %j', (date, range, ids) => {
    expect(applyFilters(dated, { ...NO_FILTERS, date, ...range }, now).map((i) => i.id)).toEqual(ids);
  });

  it('an unreadable custom day leaves that end open', () => {
    expect(dateRange({ date: 'custom', from: 'soon', to: '' }, now)).toEqual([-Infinity, Infinity]);
  });
});

describe('tags and participants', () => {
  const people = [
    makeItem(1, { tagIds: ['a', 'b'], speakerNamesJson: JSON.stringify({ 0: 'Ada', 1: ' Grace ' }) }),
    makeItem(2, { tagIds: ['a'], speakerNamesJson: JSON.stringify({ 1: 'ada', 0: 'Linus' }) }),
    makeItem(3, { speakerNamesJson: '{not json' }),
  ];
  it('needs every chosen tag and every chosen participant, names matched without case', () => {
    expect(applyFilters(people, { ...NO_FILTERS, tags: ['a'] }).map((i) => i.id)).toEqual(['m001', 'm002']);
    expect(applyFilters(people, { ...NO_FILTERS, tags: ['a', 'b'] }).map((i) => i.id)).toEqual(['m001']);
    expect(applyFilters(people, { ...NO_FILTERS, participants: ['ADA'] }).map((i) => i.id)).toEqual(['m001', 'm002']);
    expect(applyFilters(people, { ...NO_FILTERS, participants: ['Ada', 'Linus'] }).map((i) => i.id)).toEqual(['m002']);
  });

  it('lists each participant once, trimmed, in speaker order per item', () => {
    expect(speakerNames(people[1])).toEqual(['Linus', 'ada']);
    expect(speakerNames(people[2])).toEqual([]);
    expect(participants(people)).toEqual(['Ada', 'Grace', 'Linus']);
  });
});

describe('source label', () => {
  it.each([
    [{ source: 'capture', sharerName: null }, 'Screen recording'],
    [{ source: 'camera-recovered', sharerName: null }, 'Recovered recording'],
    [{ source: 'import', sharerName: null }, 'Imported'],
    [{ source: 'edit', sharerName: null }, 'Rendered edit'],
    [{ source: 'shared', sharerName: 'Ada' }, 'Shared by Ada'],
  ])('%j → %s', (item, label) => {
    expect(sourceLabel(item)).toBe(label);
  });
});
