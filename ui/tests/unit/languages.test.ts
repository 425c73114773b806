import { describe, expect, it } from 'vitest';
import { AUTO_LANGUAGE, LANGUAGES, filterLanguages, languageDetail, languageOptions } from '../../shared/languages';

const codes = (list: { code: string }[]) => list.map((l) => l.code);

describe('language table', () => {
  it('has 100 unique rows, English first and Cantonese last', () => {
    expect(LANGUAGES).toHaveLength(100);
    expect(new Set(codes([...LANGUAGES])).size).toBe(100);
    expect(LANGUAGES[0]).toEqual({ code: 'en', nativeName: 'English', englishName: 'English' });
    expect(LANGUAGES[99]).toEqual({ code: 'yue', nativeName: '粵語', englishName: 'Cantonese' });
  });

  it('keeps the telling rows', () => {
    const byCode = Object.fromEntries(LANGUAGES.map((l) => [l.code, [l.nativeName, l.englishName]]));
    expect(byCode.mi).toEqual(['te reo Māori', 'Maori']);
    expect(byCode.ht).toEqual(['Kreyòl ayisyen', 'Haitian Creole']);
    expect(byCode.haw).toEqual(['ʻŌlelo Hawaiʻi', 'Hawaiian']);
    expect(byCode.jw).toEqual(['Basa Jawa', 'Javanese']);
  });

  it('details', () => {
    expect(languageDetail(LANGUAGES[0])).toBe('English · en');
    expect(languageDetail(AUTO_LANGUAGE)).toBe('Automatic language detection');
  });
});

describe('language search', () => {
  const all = languageOptions();
  it.each([
    ['francais', ['fr']],
    ['portugues', ['pt']],
    ['jw', ['jw']],
    ['xyz', []],
    ['MĀORI', ['mi']],
  ])('%s finds %o', (query, expected) => expect(codes(filterLanguages(all, query))).toEqual(expected));

  it('trims the query: " EN " finds English and every row whose key holds "en"', () => {
    const found = filterLanguages(all, ' EN ');
    expect(found[0].code).toBe('en');
    expect(codes(found)).toEqual(
      codes(all.filter((l) => `${l.nativeName} ${l.englishName} ${l.code}`.toLowerCase().normalize('NFD').replace(/\p{Diacritic}/gu, '').includes('en'))),
    );
    expect(codes(found)).toEqual(expect.arrayContaining(['sl', 'hy', 'sv']));
  });

  it('an empty query shows every option, the automatic entry first', () => {
    expect(filterLanguages(all, '   ')).toHaveLength(101);
    expect(all[0]).toBe(AUTO_LANGUAGE);
  });

  it('supported codes keep table order and drop the automatic entry', () => {
    expect(codes(languageOptions(['fr', 'de']))).toEqual(['de', 'fr']);
  });
});
