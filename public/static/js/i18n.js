// The client's words: t(key, values) looks a text up in the table of the
// browser's language (locales/<lang>.js), falling back to English. Numbers
// and dates follow the browser's language through Intl (see util.js).
// A translation is one more file in locales/ and its code in AVAILABLE.

import en from './locales/en.js';

const AVAILABLE = ['en', 'de'];
let table = en;
let lang = 'en';

/** Picks the first of the browser's languages that has a table; loads it. */
export async function loadLocale(wanted = navigator.languages?.length ? navigator.languages : [navigator.language || 'en']) {
  for (const l of wanted) {
    const base = String(l).toLowerCase().split('-')[0];
    if (!AVAILABLE.includes(base)) continue;
    if (base !== 'en') {
      try {
        const mod = await import(`./locales/${base}.js`);
        table = { ...en, ...mod.default };
      } catch {
        table = en;
        continue;
      }
    }
    lang = base;
    break;
  }
  document.documentElement.lang = lang;
  return lang;
}

export function language() {
  return lang;
}

/** The text for key with {name} places filled from values. */
export function t(key, values = {}) {
  const s = table[key] ?? en[key];
  if (s === undefined) return key;
  if (typeof s === 'function') return s(values);
  return s.replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
}
