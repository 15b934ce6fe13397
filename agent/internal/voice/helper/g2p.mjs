// The pronouncer: turns the words of a sentence into the phoneme string that
// the synthesis voice speaks. A word is looked up in the coding-word table
// and the voice's own dictionary first; words missing from both are built
// from known parts (endings, prefixes, compounds) or, failing that, from
// letter-to-sound rules with a stress guess. Phonemes are single code points
// of the voice's US symbol set: A I O W Y are the diphthongs, "ˈ" and "ˌ"
// mark primary and secondary stress right before their vowel.
//
// Plain ES module without dependencies; nothing here throws on odd input.
import { TECH_WORDS } from './tech-words.mjs';

const PRIMARY = 'ˈ';
const SECONDARY = 'ˌ';
const VOWEL_SOUNDS = new Set([...'aeiouæɑɐɒɔəɛɜɪʊʌᵻᵊɚAIOWY']);
// Vowels that never carry the stress of a word built by the rules.
const WEAK_SOUNDS = new Set([...'əᵻᵊɐ']);
const HISSING = new Set([...'szʃʒʧʤ']);
const VOICELESS = new Set([...'ptkfθsʃʧ']);
const MAX_CACHE = 20000;
// Longer "words" (hashes, base64 runs) skip the compound search, and the
// letter-to-sound rules read only this many letters of them.
const MAX_COMPOUND_LETTERS = 40;
const MAX_RULE_LETTERS = 48;

const LETTER_NAMES = {
  a: 'ˈA', b: 'bˈi', c: 'sˈi', d: 'dˈi', e: 'ˈi', f: 'ˈɛf', g: 'ʤˈi', h: 'ˈAʧ', i: 'ˈI',
  j: 'ʤˈA', k: 'kˈA', l: 'ˈɛl', m: 'ˈɛm', n: 'ˈɛn', o: 'ˈO', p: 'pˈi', q: 'kjˈu', r: 'ˈɑɹ',
  s: 'ˈɛs', t: 'tˈi', u: 'jˈu', v: 'vˈi', w: 'dˈʌbəlju', x: 'ˈɛks', y: 'wˈI', z: 'zˈi',
};

// Endings of word parts: the ending, then either the sound it adds or how
// its sound agrees with the stem ('plural', 'past'), and the stem forms
// tried: 'e' (stem + e), 'same', 'undouble' (runn -> run), 'y' (cop -> copy).
const ENDINGS = [
  ['ments', 'mənts', ['same']],
  ['ness', 'nəs', ['same']],
  ['less', 'ləs', ['same']],
  ['able', 'əbəl', ['e', 'same', 'undouble']],
  ['ment', 'mənt', ['same']],
  ['ized', 'ˌIzd', ['same', 'e']],
  ['ies', 'plural', ['y']],
  ['ied', 'past', ['y']],
  ['ing', 'ɪŋ', ['e', 'same', 'undouble']],
  ['ers', 'əɹz', ['e', 'same', 'undouble']],
  ['est', 'ᵻst', ['e', 'same', 'undouble']],
  ['ful', 'fəl', ['same']],
  ['ize', 'ˌIz', ['same']],
  ['ish', 'ɪʃ', ['e', 'same', 'undouble']],
  ["'s", 'plural', ['same']],
  ['es', 'plural', ['e', 'same']],
  ['ed', 'past', ['e', 'same', 'undouble']],
  ['er', 'əɹ', ['e', 'same', 'undouble']],
  ['ly', 'li', ['same']],
  ['s', 'plural', ['same']],
];

// Prefixes before a known word, each with its own (secondary) stress.
const PREFIXES = [
  ['multi', 'mˌʌlti'], ['micro', 'mˌIkɹO'], ['under', 'ˌʌndəɹ'], ['anti', 'ˌænti'], ['auto', 'ˌɔɾO'],
  ['over', 'ˌOvəɹ'], ['self', 'sˌɛlf'], ['non', 'nˌɑn'], ['pre', 'pɹˌi'], ['dis', 'dˌɪs'],
  ['mis', 'mˌɪs'], ['sub', 'sˌʌb'], ['out', 'ˌWt'], ['un', 'ˌʌn'], ['re', 'ɹˌi'], ['de', 'dˌi'],
  ['co', 'kˌO'],
];

// Two-letter words that may be a piece of a compound.
const SHORT_PIECES = new Set(['up', 'in', 'on', 'at', 'to', 'go', 'do', 'by', 'no', 'so', 'be', 'we',
  'me', 'my', 'it', 'is', 'as', 'or', 'of', 'ok', 'id', 'ai', 'ui', 'io']);

// Letter-to-sound rules: [letter group, phonemes, left context, right
// context]. A context is a small pattern over the letters next to the group:
// '#' the word's edge, 'V' a vowel letter (a e i o u y), 'C' a consonant
// letter, 'E' one of e i y, '*' any run of letters, '[..]' a letter class,
// other letters stand for themselves, '|' separates alternatives. The
// phoneme 'D' is the past ending, said after the sound before it. Groups are
// tried longest first, then in table order; single vowels that no rule takes
// follow the vowel rules in vowelSound, and consonant letters that no rule
// takes say their plain sound.
const RULES = [
  // Endings and other long groups.
  ['ation', 'Aʃən'], ['ator', 'Atəɹ', 'V*C', '#|s#'], ['ought', 'ɔt'], ['tious', 'ʃəs'], ['cious', 'ʃəs'],
  ['ange', 'Anʤ', '', '#|s#|d#'], ['eigh', 'A'], ['augh', 'ɔ'], ['ough', 'O', '', '#'], ['ough', 'ʌf'],
  ['tion', 'ʃən'], ['sion', 'ʒən', 'V'], ['sion', 'ʃən'], ['cial', 'ʃəl'], ['tial', 'ʃəl'], ['cian', 'ʃən'],
  ['tian', 'ʃən'], ['ious', 'iəs'], ['ture', 'ʧəɹ'], ['sure', 'ʒəɹ', 'V'], ['sure', 'ʃʊɹ'],
  ['able', 'əbəl', 'V*C', '#|s#'], ['ible', 'əbəl', 'V*C', '#|s#'], ['ique', 'ik', '', '#|s#'],
  ['ages', 'ɪʤᵻz', 'V*C', '#'], ['age', 'ɪʤ', 'V*C', '#'], ['ive', 'ɪv', 'V*C', '#|s#'],
  ['ary', 'ɛɹi', 'V*C', '#'], ['ory', 'əɹi', 'V*C', '#'], ['ery', 'əɹi', 'V*C', '#'], ['ity', 'ᵻti', 'V*C', '#'],
  ['ify', 'ᵻfI', 'V*C', '#'], ['ogy', 'əʤi', 'V*C', '#'], ['ism', 'ɪzəm', 'V*C', '#|s#'],
  ['ing', 'ɪŋ', 'V*C', '#|s#'], ['ian', 'iən', 'C', '#|s#'], ['ous', 'əs', 'V*C', '#'],
  ['ic', 'ɪk', 'V*C', '#|s#|al'], ['ia', 'iə', 'C', '#|s#|bl|l'], ['ed', 'D', 'V*', '#'],
  ['es', 'ᵻz', 'V*[sxzcg]|V*[cs]h', '#'], ['le', 'əl', 'V*C', '#|s#|d#'],
  // Vowels before r.
  ['ere', 'ɪɹ', '', '#'], ['are', 'ɛɹ', '', '#|s#'], ['ire', 'Iəɹ', '', '#|s#'], ['ore', 'ɔɹ', '', '#|s#'],
  ['ure', 'jʊɹ', 'C', '#|s#'], ['air', 'ɛɹ'], ['ear', 'ɪɹ', '', '#|s#'], ['eer', 'ɪɹ'],
  ['our', 'ɔɹ', '', '[cs]'], ['our', 'Wəɹ'], ['arr', 'ɛɹ'], ['err', 'ɛɹ'],
  ['or', 'əɹ', 'VC|VCC', '#|s#'], ['or', 'ɜɹ', 'w', 'C|#'], ['ar', 'ɔɹ', 'w'], ['ar', 'ɛɹ', '', 'V'],
  ['er', 'ɛɹ', '', 'V'], ['ir', 'Iɹ', '', 'V'], ['ur', 'ʊɹ', '', 'V'],
  ['ar', 'ɑɹ'], ['er', 'ɜɹ'], ['ir', 'ɜɹ'], ['ur', 'ɜɹ'], ['or', 'ɔɹ'],
  // Vowel pairs.
  ['igh', 'I'], ['ee', 'i'], ['ea', 'ɛ', '', 'd'], ['ea', 'i'], ['ei', 'A'], ['ey', 'i', 'V*C', '#'],
  ['ie', 'I', '#C', '#|s#|d#'], ['ie', 'Iə', '', 'nt|nce|t#|ty'], ['ie', 'i'], ['ai', 'A'], ['ay', 'A'],
  ['au', 'ɔ'], ['aw', 'ɔ'], ['oa', 'O'], ['oo', 'ʊ', '', 'k'], ['oo', 'u'], ['ou', 'W'],
  ['ow', 'O', '', '#|s#'], ['ow', 'W'], ['oi', 'Y'], ['oy', 'Y'], ['ue', 'u', '', '#|s#'], ['ui', 'u'],
  ['ew', 'ju'],
  // Consonant groups.
  ['tch', 'ʧ'], ['dge', 'ʤ'], ['sch', 'sk'], ['que', 'k', 'V*', '#'], ['gue', 'ɡ', 'V', '#'],
  ['wh', 'w'], ['wr', 'ɹ', '#'], ['kn', 'n', '#'], ['gn', 'n', '#'], ['mb', 'm', '', '#'], ['ph', 'f'],
  ['sh', 'ʃ'], ['th', 'ð', 'V', 'er'], ['th', 'θ'], ['ch', 'ʧ'], ['ck', 'k'], ['cc', 'ks', '', 'E'],
  ['sc', 's', '', 'E'], ['ng', 'nʤ', '', 'e|ine|y'], ['ng', 'ŋ'], ['nc', 'ŋk', '', 't|#'], ['nk', 'ŋk'],
  ['qu', 'kw'], ['gu', 'ɡ', '', 'V'], ['gh', 'ɡ', '#'], ['gh', ''], ['ge', 'ʤ', 'V*C', '#'],
  // Single letters in context.
  ['alk', 'ɔk'], ['a', 'ɔ', '', 'll|lt'], ['a', 'ɑ', 'qu', 'C'], ['a', 'ɑ', 'w|wh', 'CC|C#'],
  ['o', 'O', '', 'ld|lt'], ['i', 'I', '', 'nd#|nds#|ld'], ['y', 'j', '#', 'V'], ['c', 's', '', 'E'],
  ['g', 'ʤ', '', 'E'], ['x', 'z', '#'], ['s', 'z', 'V', 'V'],
  ['s', 'z', 'V*[bdglmnrvw]e?|V*[aeiouy]e|V*[oy]|V*w', '#'], ['h', '', 'V', 'C|#'],
];

const PLAIN_CONSONANTS = {
  b: 'b', c: 'k', d: 'd', f: 'f', g: 'ɡ', h: 'h', j: 'ʤ', k: 'k', l: 'l', m: 'm', n: 'n', p: 'p', q: 'k',
  r: 'ɹ', s: 's', t: 't', v: 'v', w: 'w', x: 'ks', z: 'z',
};

// Endings that draw the stress onto the vowel before them, and endings that
// take it themselves.
const STRESS_BEFORE = ['ically', 'graphy', 'metry', 'cious', 'tious', 'cient', 'tient', 'ities',
  'ical', 'tion', 'sion', 'cian', 'tian', 'cial', 'tial', 'ious', 'eous', 'logy', 'nomy', 'ity', 'ify',
  'ics', 'ial', 'ian', 'ium', 'ual', 'ic', 'ia'];
const STRESS_ON = ['ography', 'ometry', 'ology', 'esque', 'ette', 'ique', 'eer', 'ese', 'oon', 'ee'];
// Unstressed prefixes: a word starting so is stressed on what follows.
const UNSTRESSED_PREFIXES = ['con', 'com', 'dis', 'mis', 'be', 're', 'de', 'ex'];

const CONSONANT_LETTERS = 'bcdfghjklmnpqrstvwxz';

function compileContext(ctx, left) {
  if (!ctx) return null;
  const alts = ctx.split('|').map((alt) => {
    let re = '';
    for (let k = 0; k < alt.length; k++) {
      const c = alt[k];
      if (c === '#') re += left ? '^' : '$';
      else if (c === 'V') re += '[aeiouy]';
      else if (c === 'C') re += `[${CONSONANT_LETTERS}]`;
      else if (c === 'E') re += '[eiy]';
      else if (c === '*') re += '[a-z]*';
      else if (c === '[') {
        const end = alt.indexOf(']', k);
        re += alt.slice(k, end + 1);
        k = end;
      } else re += c;
    }
    return re;
  });
  const body = `(?:${alts.join('|')})`;
  return left ? new RegExp(`${body}$`) : new RegExp(`^${body}`);
}

// Rules by first letter, longest group first, table order kept otherwise.
const RULES_BY_LETTER = (() => {
  const by = new Map();
  RULES.map((r, order) => ({ group: r[0], ph: r[1], left: compileContext(r[2], true),
    right: compileContext(r[3], false), order }))
    .sort((a, b) => b.group.length - a.group.length || a.order - b.order)
    .forEach((r) => {
      if (!by.has(r.group[0])) by.set(r.group[0], []);
      by.get(r.group[0]).push(r);
    });
  return by;
})();

const isVowelLetter = (c) => c === 'a' || c === 'e' || c === 'i' || c === 'o' || c === 'u' || c === 'y';

/// Lower-case a-z letters of a word, accents dropped.
function foldLetters(word) {
  return String(word).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase().replace(/[^a-z]/g, '');
}

/// The last sound of a phoneme string, stress marks skipped.
function lastSound(ph) {
  for (let k = ph.length - 1; k >= 0; k--) {
    if (ph[k] !== PRIMARY && ph[k] !== SECONDARY) return ph[k];
  }
  return '';
}

function firstSound(ph) {
  for (const c of ph) if (c !== PRIMARY && c !== SECONDARY) return c;
  return '';
}

function pluralAfter(ph) {
  const s = lastSound(ph);
  if (HISSING.has(s)) return 'ᵻz';
  return VOICELESS.has(s) ? 's' : 'z';
}

function pastAfter(ph) {
  const s = lastSound(ph);
  if (s === 't' || s === 'd') return 'ᵻd';
  return VOICELESS.has(s) ? 't' : 'd';
}

const lowerStress = (ph) => ph.replaceAll(PRIMARY, SECONDARY);

/// Phonemes of the letters of word said one by one; every letter but the
/// last has its stress lowered.
export function lettersOf(word) {
  const letters = foldLetters(cleanWord(word));
  let out = '';
  for (let k = 0; k < letters.length; k++) {
    const name = LETTER_NAMES[letters[k]];
    out += k === letters.length - 1 ? name : lowerStress(name);
  }
  return out;
}

/// The sound of a single vowel letter at i that no rule took.
function vowelSound(w, i, nucleiBefore) {
  const v = w[i];
  const n = w.length;
  const vowelBefore = nucleiBefore > 0;
  // Silent final e, also before a final s.
  if (v === 'e' && vowelBefore && (i === n - 1 || (i === n - 2 && w[n - 1] === 's'))) return '';
  if (i === n - 1) {
    switch (v) {
      case 'a': return vowelBefore ? 'ə' : 'ɑ';
      case 'e': return 'i';
      case 'i': return vowelBefore ? 'i' : 'I';
      case 'o': return 'O';
      case 'u': return 'u';
      default: return vowelBefore ? 'i' : 'I';
    }
  }
  // The consonants up to the next vowel letter; a digraph counts once, and
  // x and v close the syllable as two would.
  let j = i + 1;
  let consonants = 0;
  while (j < n && !isVowelLetter(w[j])) {
    const pair = w.slice(j, j + 2);
    if (pair === 'ch' || pair === 'sh' || pair === 'th' || pair === 'ph') {
      consonants += 1;
      j += 2;
    } else {
      consonants += w[j] === 'x' || w[j] === 'v' ? 2 : 1;
      j += 1;
    }
  }
  // A consonant before a final le keeps the syllable open (table, title).
  if (consonants === 2 && /^le[sd]?$/.test(w.slice(j - 1)) && w[j - 2] !== 'l') consonants = 1;
  const magicE = consonants === 1 && w[j] === 'e' &&
    (j === n - 1 || (j === n - 2 && (w[n - 1] === 's' || w[n - 1] === 'd')));
  const hiatus = consonants === 0 && j < n;
  const openFirst = !vowelBefore && consonants === 1 && j < n;
  if (magicE || hiatus || openFirst) return longVowel(w, i);
  return { a: 'æ', e: 'ɛ', i: 'ɪ', o: 'ɑ', u: 'ʌ', y: 'ɪ' }[v];
}

function longVowel(w, i) {
  switch (w[i]) {
    case 'a': return 'A';
    case 'e': return 'i';
    case 'o': return 'O';
    case 'u': {
      const before = w.slice(Math.max(0, i - 2), i);
      return /(?:[tdnlrszj]|ch)$/.test(before) ? 'u' : 'ju';
    }
    default: return 'I';
  }
}

/// Phonemes of a word from the letter-to-sound rules alone (a-z letters of
/// word, lower case), with the stress placed and unstressed vowels reduced.
function rulesOf(word) {
  const w = word.slice(0, MAX_RULE_LETTERS);
  const n = w.length;
  const syms = [];  // {s: symbol, at: letter index of its group}
  const starts = new Set();
  let nuclei = 0;
  let i = 0;
  while (i < n) {
    starts.add(i);
    let ph = null;
    let len = 1;
    for (const r of RULES_BY_LETTER.get(w[i]) || []) {
      if (r.group.length > 1 && !w.startsWith(r.group, i)) continue;
      if (r.left && !r.left.test(w.slice(0, i))) continue;
      if (r.right && !r.right.test(w.slice(i + r.group.length))) continue;
      ph = r.ph;
      len = r.group.length;
      break;
    }
    if (ph === null && !isVowelLetter(w[i])) ph = PLAIN_CONSONANTS[w[i]];
    if (ph === null) ph = vowelSound(w, i, nuclei);
    // A doubled consonant after a single-letter consonant rule is silent.
    else if (len === 1 && !isVowelLetter(w[i]) && w[i + 1] === w[i]) len = 2;
    if (ph === 'D') {
      const prev = syms.length ? syms[syms.length - 1].s : '';
      ph = pastAfter(prev);
    }
    for (const s of ph) {
      syms.push({ s, at: i });
      if (VOWEL_SOUNDS.has(s)) nuclei++;
    }
    i += len;
  }
  return placeStress(w, syms, starts);
}

function placeStress(w, syms, starts) {
  const nuclei = [];
  syms.forEach((x, k) => { if (VOWEL_SOUNDS.has(x.s)) nuclei.push(k); });
  if (!nuclei.length) return syms.map((x) => x.s).join('');
  const strong = nuclei.filter((k) => !WEAK_SOUNDS.has(syms[k].s));
  let target = -1;
  // An unstressed prefix ending where a letter group ends (a doubled
  // consonant after it counts as its own: con-nect).
  const prefix = UNSTRESSED_PREFIXES.find((p) => w.startsWith(p) &&
    (starts.has(p.length) || (w[p.length] === w[p.length - 1] && starts.has(p.length - 1))));
  const prefixLen = prefix ? prefix.length - (starts.has(prefix.length) ? 0 : 1) : 0;
  if (strong.length === 0) target = nuclei[0];
  else if (strong.length === 1) target = strong[0];
  else {
    target = stressByEnding(w, syms, strong);
    if (target < 0 && prefix && strong.some((k) => syms[k].at < prefixLen)) {
      const after = strong.find((k) => syms[k].at >= prefixLen);
      if (after !== undefined) target = after;
    }
    if (target < 0) target = strong[0];
  }
  const prefixEnd = prefix && syms[target].at >= prefixLen ? prefixLen : 0;
  let out = '';
  syms.forEach((x, k) => {
    let s = x.s;
    if (k === target) out += PRIMARY;
    else if (VOWEL_SOUNDS.has(s)) s = reduce(s, syms.slice(k + 1).map((y) => y.s).join(''), k > target, x.at < prefixEnd);
    out += s;
  });
  return out;
}

function stressByEnding(w, syms, strong) {
  for (const e of STRESS_ON) {
    if (w.length > e.length + 1 && w.endsWith(e)) {
      const at = w.length - e.length;
      const k = strong.find((x) => syms[x].at >= at);
      if (k !== undefined) return k;
    }
  }
  for (const e of STRESS_BEFORE) {
    if (w.length > e.length && w.endsWith(e)) {
      const at = w.length - e.length;
      const before = strong.filter((x) => syms[x].at < at);
      if (before.length) return before[before.length - 1];
    }
  }
  return -1;
}

/// An unstressed vowel (after it: the rest of the word's sounds): the
/// r-coloured one is always reduced, short vowels after the stress too
/// (though not the ɔ of ɔɹ, nor the ɛ of a final ɛɹi), and the vowel of an
/// unstressed prefix.
function reduce(s, after, afterStress, inPrefix) {
  if (s === 'ɜ') return 'ə';
  if (inPrefix) return s === 'i' || s === 'ɛ' ? 'ᵻ' : s === 'ɪ' ? 'ɪ' : 'ə';
  if (!afterStress) return s;
  if (s === 'æ' || s === 'ʌ' || s === 'ɑ') return 'ə';
  if (s === 'ɛ' && after !== 'ɹi') return 'ə';
  if (s === 'ɔ' && after[0] !== 'ɹ') return 'ə';
  return s;
}

/// Phonemes of word from the letter-to-sound rules alone.
export function spell(word) {
  const w = foldLetters(cleanWord(word));
  return w ? rulesOf(w) : '';
}

function toLexicon(lexicon) {
  if (lexicon instanceof Map) return lexicon;
  const map = new Map();
  if (lexicon && typeof lexicon === 'object') {
    for (const [k, v] of Object.entries(lexicon)) map.set(String(k).toLowerCase(), String(v));
    return map;
  }
  if (typeof lexicon !== 'string') return map;
  let start = 0;
  while (start < lexicon.length) {
    let end = lexicon.indexOf('\n', start);
    if (end < 0) end = lexicon.length;
    const line = lexicon.slice(start, end);
    start = end + 1;
    const m = /^\s*(\S+)\s+(.*?)\s*$/.exec(line);
    if (!m) continue;
    const word = m[1].toLowerCase();
    if (map.has(word)) continue;
    const ph = m[2].replace(/\s+/g, '');
    if (ph) map.set(word, ph);
  }
  return map;
}

export class G2P {
  /// lexicon: the text of the voice's lexicon ("word phonemes" a line), or a
  /// ready Map from lower-case word to phonemes (used as given). extra: an
  /// optional object word -> phonemes that overrides the coding-word table.
  constructor(lexicon, extra) {
    this.lexicon = toLexicon(lexicon);
    this.tech = new Map(Object.entries(TECH_WORDS));
    if (extra && typeof extra === 'object') {
      for (const [k, v] of Object.entries(extra)) this.tech.set(String(k).toLowerCase(), String(v));
    }
    this.cache = new Map();
  }

  /// The phoneme string of one sentence's tokens ({t: 'w'|'p', v}).
  sentence(tokens) {
    if (!Array.isArray(tokens)) return '';
    let out = '';
    for (let k = 0; k < tokens.length; k++) {
      const tok = tokens[k];
      if (!tok || typeof tok !== 'object') continue;
      const v = typeof tok.v === 'string' ? tok.v : '';
      if (tok.t === 'p') {
        if (v) out = out.trimEnd() + v + ' ';
        continue;
      }
      if (tok.t !== 'w') continue;
      const ph = this.wordAt(tokens, k, v);
      if (!ph) continue;
      if (out && !out.endsWith(' ')) out += ' ';
      out += ph;
    }
    return out;
  }

  /// A word's phonemes and the rule that gave them: 'tech', 'capitals',
  /// 'lexicon', 'no-vowels', 'ending', 'prefix', 'compound', 'rules', or
  /// 'none' for a word with nothing to say.
  explain(word) {
    const r = this.resolve(cleanWord(word));
    return { ph: r.ph, rule: r.rule };
  }

  wordAt(tokens, k, v) {
    const w = cleanWord(v);
    if (w === 'a') return 'ɐ';
    if (w.toLowerCase() === 'the') {
      const next = tokens[k + 1];
      const ph = next && next.t === 'w' ? this.resolve(cleanWord(next.v)).ph : '';
      return ph && VOWEL_SOUNDS.has(firstSound(ph)) ? 'ði' : 'ðə';
    }
    return this.resolve(w).ph;
  }

  resolve(w) {
    let r = this.cache.get(w);
    if (r) return r;
    try {
      r = this.find(w);
    } catch {
      r = { ph: spell(w), rule: 'rules' };
    }
    if (this.cache.size >= MAX_CACHE) this.cache.clear();
    this.cache.set(w, r);
    return r;
  }

  known(w) {
    return this.tech.get(w) ?? this.lexicon.get(w);
  }

  find(w) {
    if (!/[^']/.test(w)) return { ph: '', rule: 'none' };
    const lower = w.toLowerCase();
    const tech = this.tech.get(lower);
    if (tech !== undefined) return { ph: tech, rule: 'tech' };
    const caps = this.capitals(w);
    if (caps) return { ph: caps, rule: 'capitals' };
    const lex = this.lexicon.get(lower);
    if (lex !== undefined) return { ph: lex, rule: 'lexicon' };
    // Quotes written with apostrophes around a word.
    const trimmed = w.replace(/^'+|'+$/g, '');
    if (trimmed !== w && !/'s$/i.test(w)) return this.resolve(trimmed);
    const letters = foldLetters(lower);
    if (!letters) return { ph: '', rule: 'none' };
    if (letters.length <= 6 && !/[aeiouy]/.test(letters)) return { ph: lettersOf(letters), rule: 'no-vowels' };
    const parts = this.parts(lower, 0);
    if (parts) return parts;
    const comp = this.compound(lower);
    if (comp) return { ph: comp, rule: 'compound' };
    return { ph: rulesOf(letters), rule: 'rules' };
  }

  /// Rule of short all-capital words (API, CPU's, URLs): their letters.
  capitals(w) {
    let core = w;
    let suffix = false;
    if (/^[A-Z]+'[Ss]$/.test(w)) core = w.slice(0, -2), suffix = true;
    else if (/^[A-Z]{2,4}s$/.test(w)) core = w.slice(0, -1), suffix = true;
    if (!/^[A-Z]{2,4}$/.test(core)) return '';
    if (core.length === 4 && /[AEIOUY]/.test(core) && this.lexicon.has(core.toLowerCase())) return '';
    const ph = lettersOf(core);
    return suffix ? ph + pluralAfter(ph) : ph;
  }

  /// A word made of a stem and an ending, or of a prefix and a known word;
  /// depth 1 is the second level, which takes known stems only. Of the stems
  /// that fit, the longest wins (users: user + s, not us + ers).
  parts(w, depth) {
    const candidates = [];
    for (const [ending, sound, forms] of ENDINGS) {
      if (w.length - ending.length < 2 || !w.endsWith(ending)) continue;
      for (const stem of stemForms(w.slice(0, -ending.length), forms)) candidates.push({ stem, sound });
    }
    candidates.sort((a, b) => b.stem.length - a.stem.length);
    for (const { stem, sound } of candidates) {
      const ph = this.known(stem);
      if (ph !== undefined) return { ph: withEnding(ph, sound), rule: 'ending' };
    }
    if (depth === 0) {
      for (const { stem, sound } of candidates) {
        if (stem.length < 3) continue;
        const ph = this.compound(stem) || this.parts(stem, 1)?.ph;
        if (ph) return { ph: withEnding(ph, sound), rule: 'ending' };
      }
    }
    for (const [prefix, ph] of PREFIXES) {
      if (w.length - prefix.length < 3 || !w.startsWith(prefix)) continue;
      const rest = this.known(w.slice(prefix.length));
      if (rest !== undefined) return { ph: ph + rest, rule: 'prefix' };
    }
    return null;
  }

  /// The cheapest split of w into 2 or 3 known pieces, later pieces' primary
  /// stress lowered; '' when there is none.
  compound(w) {
    if (w.length < 5 || w.length > MAX_COMPOUND_LETTERS || w.includes("'")) return '';
    const n = w.length;
    const piece = (a, b) => {
      const len = b - a;
      if (len < 2 || (len === 2 && !SHORT_PIECES.has(w.slice(a, b)))) return null;
      const ph = this.known(w.slice(a, b));
      if (ph === undefined) return null;
      return { ph, cost: 10 + (len === 2 ? 6 : len === 3 ? 2 : 0) };
    };
    let best = null;
    // Two pieces always cost less than three, so three are tried only when
    // two do not fit; ties go to the longer first piece.
    for (let i = n - 2; i >= 2; i--) {
      const a = piece(0, i);
      const b = a && piece(i, n);
      if (b && (!best || a.cost + b.cost < best.cost)) best = { cost: a.cost + b.cost, phs: [a.ph, b.ph] };
    }
    if (!best) {
      for (let i = n - 4; i >= 2; i--) {
        const a = piece(0, i);
        if (!a) continue;
        for (let j = n - 2; j >= i + 2; j--) {
          const b = piece(i, j);
          const c = b && piece(j, n);
          const cost = c && a.cost + b.cost + c.cost;
          if (c && (!best || cost < best.cost)) best = { cost, phs: [a.ph, b.ph, c.ph] };
        }
      }
    }
    if (!best) return '';
    let stressed = false;
    return best.phs.map((ph) => {
      if (stressed) return lowerStress(ph);
      if (ph.includes(PRIMARY)) stressed = true;
      return ph;
    }).join('');
  }
}

/// A word reduced to its letters and apostrophes.
function cleanWord(word) {
  const text = typeof word === 'string' ? word : typeof word === 'number' ? String(word) : '';
  return text.replace(/’/g, "'").replace(/[^\p{L}']/gu, '');
}

function stemForms(stem, forms) {
  const out = [];
  for (const f of forms) {
    if (f === 'same') out.push(stem);
    else if (f === 'e') out.push(stem + 'e');
    else if (f === 'y') out.push(stem + 'y');
    else if (f === 'undouble' && stem.length >= 3 && stem.at(-1) === stem.at(-2) &&
      CONSONANT_LETTERS.includes(stem.at(-1))) out.push(stem.slice(0, -1));
  }
  return out;
}

function withEnding(ph, sound) {
  if (sound === 'plural') return ph + pluralAfter(ph);
  if (sound === 'past') return ph + pastAfter(ph);
  return ph + sound;
}
