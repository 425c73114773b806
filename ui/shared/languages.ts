// The dictation languages (the recogniser's table order, Cantonese last), the automatic entry and the search over them.

export interface Language {
  code: string;
  nativeName: string;
  englishName: string;
}

export const LANGUAGES: readonly Language[] = [
  { code: 'en', nativeName: 'English', englishName: 'English' },
  { code: 'zh', nativeName: '中文', englishName: 'Chinese' },
  { code: 'de', nativeName: 'Deutsch', englishName: 'German' },
  { code: 'es', nativeName: 'Español', englishName: 'Spanish' },
  { code: 'ru', nativeName: 'Русский', englishName: 'Russian' },
  { code: 'ko', nativeName: '한국어', englishName: 'Korean' },
  { code: 'fr', nativeName: 'Français', englishName: 'French' },
  { code: 'ja', nativeName: '日本語', englishName: 'Japanese' },
  { code: 'pt', nativeName: 'Português', englishName: 'Portuguese' },
  { code: 'tr', nativeName: 'Türkçe', englishName: 'Turkish' },
  { code: 'pl', nativeName: 'Polski', englishName: 'Polish' },
  { code: 'ca', nativeName: 'Català', englishName: 'Catalan' },
  { code: 'nl', nativeName: 'Nederlands', englishName: 'Dutch' },
  { code: 'ar', nativeName: 'العربية', englishName: 'Arabic' },
  { code: 'sv', nativeName: 'Svenska', englishName: 'Swedish' },
  { code: 'it', nativeName: 'Italiano', englishName: 'Italian' },
  { code: 'id', nativeName: 'Bahasa Indonesia', englishName: 'Indonesian' },
  { code: 'hi', nativeName: 'हिन्दी', englishName: 'Hindi' },
  { code: 'fi', nativeName: 'Suomi', englishName: 'Finnish' },
  { code: 'vi', nativeName: 'Tiếng Việt', englishName: 'Vietnamese' },
  { code: 'he', nativeName: 'עברית', englishName: 'Hebrew' },
  { code: 'uk', nativeName: 'Українська', englishName: 'Ukrainian' },
  { code: 'el', nativeName: 'Ελληνικά', englishName: 'Greek' },
  { code: 'ms', nativeName: 'Bahasa Melayu', englishName: 'Malay' },
  { code: 'cs', nativeName: 'Čeština', englishName: 'Czech' },
  { code: 'ro', nativeName: 'Română', englishName: 'Romanian' },
  { code: 'da', nativeName: 'Dansk', englishName: 'Danish' },
  { code: 'hu', nativeName: 'Magyar', englishName: 'Hungarian' },
  { code: 'ta', nativeName: 'தமிழ்', englishName: 'Tamil' },
  { code: 'no', nativeName: 'Norsk', englishName: 'Norwegian' },
  { code: 'th', nativeName: 'ไทย', englishName: 'Thai' },
  { code: 'ur', nativeName: 'اردو', englishName: 'Urdu' },
  { code: 'hr', nativeName: 'Hrvatski', englishName: 'Croatian' },
  { code: 'bg', nativeName: 'Български', englishName: 'Bulgarian' },
  { code: 'lt', nativeName: 'Lietuvių', englishName: 'Lithuanian' },
  { code: 'la', nativeName: 'Latina', englishName: 'Latin' },
  { code: 'mi', nativeName: 'te reo Māori', englishName: 'Maori' },
  { code: 'ml', nativeName: 'മലയാളം', englishName: 'Malayalam' },
  { code: 'cy', nativeName: 'Cymraeg', englishName: 'Welsh' },
  { code: 'sk', nativeName: 'Slovenčina', englishName: 'Slovak' },
  { code: 'te', nativeName: 'తెలుగు', englishName: 'Telugu' },
  { code: 'fa', nativeName: 'فارسی', englishName: 'Persian' },
  { code: 'lv', nativeName: 'Latviešu', englishName: 'Latvian' },
  { code: 'bn', nativeName: 'বাংলা', englishName: 'Bengali' },
  { code: 'sr', nativeName: 'Српски', englishName: 'Serbian' },
  { code: 'az', nativeName: 'Azərbaycanca', englishName: 'Azerbaijani' },
  { code: 'sl', nativeName: 'Slovenščina', englishName: 'Slovenian' },
  { code: 'kn', nativeName: 'ಕನ್ನಡ', englishName: 'Kannada' },
  { code: 'et', nativeName: 'Eesti', englishName: 'Estonian' },
  { code: 'mk', nativeName: 'Македонски', englishName: 'Macedonian' },
  { code: 'br', nativeName: 'Brezhoneg', englishName: 'Breton' },
  { code: 'eu', nativeName: 'Euskara', englishName: 'Basque' },
  { code: 'is', nativeName: 'Íslenska', englishName: 'Icelandic' },
  { code: 'hy', nativeName: 'Հայերեն', englishName: 'Armenian' },
  { code: 'ne', nativeName: 'नेपाली', englishName: 'Nepali' },
  { code: 'mn', nativeName: 'Монгол', englishName: 'Mongolian' },
  { code: 'bs', nativeName: 'Bosanski', englishName: 'Bosnian' },
  { code: 'kk', nativeName: 'Қазақ тілі', englishName: 'Kazakh' },
  { code: 'sq', nativeName: 'Shqip', englishName: 'Albanian' },
  { code: 'sw', nativeName: 'Kiswahili', englishName: 'Swahili' },
  { code: 'gl', nativeName: 'Galego', englishName: 'Galician' },
  { code: 'mr', nativeName: 'मराठी', englishName: 'Marathi' },
  { code: 'pa', nativeName: 'ਪੰਜਾਬੀ', englishName: 'Punjabi' },
  { code: 'si', nativeName: 'සිංහල', englishName: 'Sinhala' },
  { code: 'km', nativeName: 'ខ្មែរ', englishName: 'Khmer' },
  { code: 'sn', nativeName: 'chiShona', englishName: 'Shona' },
  { code: 'yo', nativeName: 'Yorùbá', englishName: 'Yoruba' },
  { code: 'so', nativeName: 'Soomaali', englishName: 'Somali' },
  { code: 'af', nativeName: 'Afrikaans', englishName: 'Afrikaans' },
  { code: 'oc', nativeName: 'Occitan', englishName: 'Occitan' },
  { code: 'ka', nativeName: 'ქართული', englishName: 'Georgian' },
  { code: 'be', nativeName: 'Беларуская', englishName: 'Belarusian' },
  { code: 'tg', nativeName: 'Тоҷикӣ', englishName: 'Tajik' },
  { code: 'sd', nativeName: 'سنڌي', englishName: 'Sindhi' },
  { code: 'gu', nativeName: 'ગુજરાતી', englishName: 'Gujarati' },
  { code: 'am', nativeName: 'አማርኛ', englishName: 'Amharic' },
  { code: 'yi', nativeName: 'ייִדיש', englishName: 'Yiddish' },
  { code: 'lo', nativeName: 'ລາວ', englishName: 'Lao' },
  { code: 'uz', nativeName: 'Oʻzbekcha', englishName: 'Uzbek' },
  { code: 'fo', nativeName: 'Føroyskt', englishName: 'Faroese' },
  { code: 'ht', nativeName: 'Kreyòl ayisyen', englishName: 'Haitian Creole' },
  { code: 'ps', nativeName: 'پښتو', englishName: 'Pashto' },
  { code: 'tk', nativeName: 'Türkmençe', englishName: 'Turkmen' },
  { code: 'nn', nativeName: 'Norsk nynorsk', englishName: 'Nynorsk' },
  { code: 'mt', nativeName: 'Malti', englishName: 'Maltese' },
  { code: 'sa', nativeName: 'संस्कृतम्', englishName: 'Sanskrit' },
  { code: 'lb', nativeName: 'Lëtzebuergesch', englishName: 'Luxembourgish' },
  { code: 'my', nativeName: 'မြန်မာ', englishName: 'Myanmar' },
  { code: 'bo', nativeName: 'བོད་སྐད་', englishName: 'Tibetan' },
  { code: 'tl', nativeName: 'Tagalog', englishName: 'Tagalog' },
  { code: 'mg', nativeName: 'Malagasy', englishName: 'Malagasy' },
  { code: 'as', nativeName: 'অসমীয়া', englishName: 'Assamese' },
  { code: 'tt', nativeName: 'Татарча', englishName: 'Tatar' },
  { code: 'haw', nativeName: 'ʻŌlelo Hawaiʻi', englishName: 'Hawaiian' },
  { code: 'ln', nativeName: 'Lingála', englishName: 'Lingala' },
  { code: 'ha', nativeName: 'Hausa', englishName: 'Hausa' },
  { code: 'ba', nativeName: 'Башҡортса', englishName: 'Bashkir' },
  { code: 'jw', nativeName: 'Basa Jawa', englishName: 'Javanese' },
  { code: 'su', nativeName: 'Basa Sunda', englishName: 'Sundanese' },
  { code: 'yue', nativeName: '粵語', englishName: 'Cantonese' },
];

/** Stored as null: no fixed language. */
export const AUTO_LANGUAGE: Language = {
  code: '',
  nativeName: 'Auto-detect',
  englishName: 'Automatic language detection',
};

/** Trimmed, decomposed, without diacritics, lower-cased: "  Français " and "francais" meet. */
export function normalizeSearch(text: string): string {
  return text.trim().normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase();
}

export function languageSearchKey(language: Language): string {
  return normalizeSearch(`${language.nativeName} ${language.englishName} ${language.code}`);
}

/** The options of a picker: the supported rows in table order, or the automatic entry and every row. */
export function languageOptions(supportedCodes?: readonly string[]): Language[] {
  if (supportedCodes) return LANGUAGES.filter((language) => supportedCodes.includes(language.code));
  return [AUTO_LANGUAGE, ...LANGUAGES];
}

export function filterLanguages(options: readonly Language[], query: string): Language[] {
  const needle = normalizeSearch(query);
  if (!needle) return [...options];
  return options.filter((language) => languageSearchKey(language).includes(needle));
}

/** English · en, or the English name alone for the automatic entry. */
export function languageDetail(language: Language): string {
  return language.code ? `${language.englishName} · ${language.code}` : language.englishName;
}
