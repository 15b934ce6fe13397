// The pronouncer against a small lexicon in the voice's own format: which
// rule resolves a word and what it says, endings, compounds, the letter-to-
// sound rules, sentence assembly and the coding-word table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { G2P, lettersOf, spell } from '../g2p.mjs';
import { TECH_WORDS } from '../tech-words.mjs';

const LEXICON = readFileSync(new URL('./lexicon-us-en.txt', import.meta.url), 'utf8');
const SYMBOLS = new Set([...'bdfhjklmnpstvwzɡŋɹʃʒðθʤʧɾʔəiuɑɔɛɜɪʊʌæᵻᵊɐAIOWYˈˌ']);
const w = (v) => ({ t: 'w', v });
const p = (v) => ({ t: 'p', v });

function onlySymbols(ph) {
  return [...ph].every((c) => SYMBOLS.has(c));
}

const count = (s, c) => [...s].filter((x) => x === c).length;

test('the lexicon: spaces inside phonemes go, the first line wins, look-up ignores case', () => {
  const g = new G2P(LEXICON);
  assert.deepEqual(g.explain('hello'), { ph: 'həlˈO', rule: 'lexicon' });
  assert.deepEqual(g.explain('Data'), { ph: 'dˈAɾə', rule: 'lexicon' });  // the second "data" line loses
  const odd = new G2P('\r\nzed z ˈ ɛ d\r\n\n   \nzed z ˈ i\nlonely\n');
  assert.equal(odd.explain('zed').ph, 'zˈɛd');
  assert.equal(odd.explain('lonely').rule, 'rules');  // a line without phonemes is no entry
  const ready = new G2P(new Map([['zed', 'zˈi']]));
  assert.deepEqual(ready.explain('Zed'), { ph: 'zˈi', rule: 'lexicon' });
});

test('each resolution rule, in order', () => {
  const g = new G2P(LEXICON, { hello: 'hˈWdi' });
  const cases = [
    // the tech table, by the lower-case word, before everything else
    ['kubectl', 'tech', 'kˈubkˌʌɾəl'],
    ['Quenlor', 'tech', 'kwˈɛnlɔɹ'],
    ['JSON', 'tech', 'ʤˈAsən'],
    ['hello', 'tech', 'hˈWdi'],  // the extra table overrides the lexicon too
    // short all-capital words, said letter by letter
    ['API', 'capitals', 'ˌApˌiˈI'],
    ['IDE', 'capitals', 'ˌIdˌiˈi'],  // three letters: spelled although the lexicon has "ide"
    ['AJAX', 'capitals', 'ˌAʤˌAˌAˈɛks'],  // four letters, a vowel, but not in the lexicon
    ['BRRR', 'capitals', 'bˌiˌɑɹˌɑɹˈɑɹ'],  // four letters in the lexicon, but no vowel
    ["CPU's", 'capitals', 'sˌipˌijˈuz'],
    ['URLs', 'capitals', 'jˌuˌɑɹˈɛlz'],
    ['NASA', 'lexicon', 'nˈæsə'],  // four letters with a vowel, in the lexicon
    ['HTTPS', 'no-vowels', 'ˌAʧtˌitˌipˌiˈɛs'],  // five capitals: not this rule
    // the lexicon
    ['Hour', 'lexicon', 'ˈWəɹ'],
    // short words without vowel letters
    ['npm', 'no-vowels', 'ˌɛnpˌiˈɛm'],
    ['crwth', 'no-vowels', 'sˌiˌɑɹdˌʌbəljutˌiˈAʧ'],
    ['bcdfghj', 'rules', 'bkdfʤ'],  // seven letters is too long to spell
    // word parts
    ['coded', 'ending', 'kˈOdᵻd'],  // stem + e
    ['stopping', 'ending', 'stˈɑpɪŋ'],  // doubled consonant undone
    ['proxies', 'ending', 'pɹˈɑksiz'],  // y for ies
    ['copied', 'ending', 'kˈɑpid'],  // y for ied
    ["user's", 'ending', 'jˈuzəɹz'],
    ['nginxes', 'ending', 'ˈɛnʤɪnˌɛksᵻz'],  // a stem from the tech table
    ['codebases', 'ending', 'kˈOdbˌAsᵻz'],  // an unknown stem that is a compound
    ['untracked', 'ending', 'ˌʌntɹˈækt'],  // an unknown stem with a prefix
    ['containerize', 'ending', 'kəntˈAnəɹˌIz'],
    ['unmerge', 'prefix', 'ˌʌnmˈɜɹʤ'],
    ['autosave', 'prefix', 'ˌɔɾOsˈAv'],
    // compounds
    ['codebase', 'compound', 'kˈOdbˌAs'],
    // the letter-to-sound rules
    ['zorblat', 'rules', 'zˈɔɹblət'],
    // nothing to say
    ['', 'none', ''],
    ["''", 'none', ''],
    ['42', 'none', ''],
    ['日本', 'none', ''],
  ];
  for (const [word, rule, ph] of cases) {
    assert.deepEqual(g.explain(word), { ph, rule }, word);
  }
});

test('a spelled word keeps its primary stress on the last letter only', () => {
  const g = new G2P(LEXICON);
  for (const word of ['OK', 'API', 'HTML', 'npm', 'tsx', 'pwd', 'xyzzy'.replace(/y/g, 'w')]) {
    const { ph, rule } = g.explain(word);
    assert.ok(rule === 'capitals' || rule === 'no-vowels', word);
    const letters = word.toLowerCase();
    const last = lettersOf(letters.at(-1));
    assert.equal(count(ph, 'ˈ'), 1, word);
    assert.ok(ph.endsWith(last), `${word}: ${ph}`);
    assert.equal(count(ph, 'ˌ'), letters.length - 1, word);
  }
  assert.equal(lettersOf('w'), 'dˈʌbəlju');
  assert.equal(lettersOf('Wx!'), 'dˌʌbəljuˈɛks');
  assert.equal(lettersOf('—'), '');
});

test('plural and past endings agree with the sound before them', () => {
  const g = new G2P(LEXICON);
  const cases = [
    // after a hissing sound
    ['boxes', 'bˈɑksᵻz'], ['pushes', 'pˈʊʃᵻz'], ['watches', 'wˈɑʧᵻz'], ['merges', 'mˈɜɹʤᵻz'],
    ['caches', 'kˈæʃᵻz'],
    // after a voiceless sound
    ['tests', 'tˈɛsts'], ['jumps', 'ʤˈʌmps'], ['laughs', 'lˈæfs'], ['pushed', 'pˈʊʃt'],
    ['fixed', 'fˈɪkst'], ['stopped', 'stˈɑpt'], ['parsed', 'pˈɑɹst'],
    // after t or d
    ['tested', 'tˈɛstᵻd'], ['loaded', 'lˈOdᵻd'], ['committed', 'kəmˈɪtᵻd'],
    // after a voiced sound
    ['loads', 'lˈOdz'], ['runs', 'ɹˈʌnz'], ['plays', 'plˈAz'], ['logs', 'lˈɔɡz'], ['played', 'plˈAd'],
    ['merged', 'mˈɜɹʤd'], ['planned', 'plˈænd'],
  ];
  for (const [word, ph] of cases) assert.deepEqual(g.explain(word), { ph, rule: 'ending' }, word);
});

test('the other endings add their own sound to the dictionary stem', () => {
  const g = new G2P(LEXICON);
  const cases = [
    ['coding', 'kˈOdɪŋ'], ['builder', 'bˈɪldəɹ'], ['fastest', 'fˈæstᵻst'], ['quickly', 'kwˈɪkli'],
    ['darkness', 'dˈɑɹknəs'], ['stateless', 'stˈAtləs'], ['helpful', 'hˈɛlpfəl'],
    ['readable', 'ɹˈidəbəl'], ['deployment', 'dəplˈYmənt'], ['reddish', 'ɹˈɛdɪʃ'],
    ['computers', 'kəmpjˈuɾəɹz'],  // the longer stem wins: computer + s, not compute + ers
  ];
  for (const [word, ph] of cases) assert.deepEqual(g.explain(word), { ph, rule: 'ending' }, word);
});

test('compounds: the cheapest split of known pieces, later pieces lowered to secondary stress', () => {
  const g = new G2P(LEXICON);
  const cases = [
    ['filepath', 'fˈIlpˌæθ'],
    ['checkout', 'ʧˈɛkˌWt'],  // check + out, three letters
    ['wingspan', 'wˈɪŋspˌæn'],  // wing + span (cost 20) beats wings + pan (22)
    ['webfilepath', 'wˈɛbfˌIlpˌæθ'],  // three pieces when two do not fit
    ['upset', 'ˈʌpsˌɛt'],  // a listed two-letter piece
    ['inbox', 'ɪnbˈɑks'],  // an unstressed first piece leaves the stress to the next
  ];
  for (const [word, ph] of cases) assert.deepEqual(g.explain(word), { ph, rule: 'compound' }, word);
  // "ab" is a known word but no listed two-letter piece; four letters are too few.
  assert.equal(g.explain('abtest').rule, 'rules');
  assert.equal(g.explain('upgo').rule, 'rules');
});

test('letter-to-sound rules with stress and reduction', () => {
  const cases = [
    ['nation', 'nˈAʃən'],  // -ation
    ['phase', 'fˈAz'],  // ph; a long vowel before one consonant and a final e
    ['cell', 'sˈɛl'],  // c before e; the doubled l is silent
    ['cycle', 'sˈIkəl'],  // c before y; a final le
    ['cake', 'kˈAk'], ['bike', 'bˈIk'], ['mute', 'mjˈut'],
    ['hat', 'hˈæt'], ['pit', 'pˈɪt'], ['hot', 'hˈɑt'], ['cut', 'kˈʌt'],  // short vowels
    ['soda', 'sˈOdə'],  // open first syllable, open final a
    ['basic', 'bˈAzɪk'],
    ['hissed', 'hˈɪst'], ['hopped', 'hˈɑpt'], ['wanted', 'wˈɑntᵻd'], ['bagged', 'bˈæɡd'],  // -ed
    ['electric', 'ilˈɛktɹɪk'],  // -ic draws the stress
    ['nationality', 'nAʃənˈælᵻti'],  // -ity
    ['biology', 'bIˈɑləʤi'],  // -ology
    ['configuration', 'kənfɪɡʊɹˈAʃən'],  // -tion; the prefix vowel reduced
    ['connect', 'kənˈɛkt'], ['convert', 'kənvˈɜɹt'], ['become', 'bᵻkˈOm'],  // unstressed prefixes
    ['docker', 'dˈɑkəɹ'], ['kernel', 'kˈɜɹnəl'], ['python', 'pˈIθən'],  // reduced after the stress
    ['iterator', 'ˈItəɹAtəɹ'], ['library', 'lˈɪbɹɛɹi'],
    ['knight', 'nˈIt'], ['write', 'ɹˈIt'], ['thumb', 'θˈʌm'], ['ghost', 'ɡˈɑst'],  // silent letters
    ['function', 'fˈʌŋkʃən'], ['quality', 'kwˈɑlᵻti'], ['walked', 'wˈɔkt'], ['sync', 'sˈɪŋk'],
    ['places', 'plˈAsᵻz'], ['files', 'fˈIlz'], ['makes', 'mˈAks'],
  ];
  for (const [word, ph] of cases) assert.equal(spell(word), ph, word);
  assert.equal(spell('Naïve'), spell('naive'));
});

test('every rule-made word uses the voice symbols with one primary stress at most', () => {
  const words = LEXICON.split('\n').map((l) => l.split(' ')[0]).filter(Boolean);
  const endings = ['', 'ing', 'ed', 'es', 'tion', 'ically', 'ness', 'ure', 'ough'];
  for (const base of words) {
    for (const e of endings) {
      const ph = spell(base + e);
      assert.ok(onlySymbols(ph), `${base + e}: ${ph}`);
      assert.ok(count(ph, 'ˈ') <= 1, `${base + e}: ${ph}`);
    }
  }
});

test('sentences: the and a, punctuation attached to the word before it', () => {
  const g = new G2P(LEXICON);
  const cases = [
    [[w('Hello'), p(','), w('world'), p('.')], 'həlˈO, wˈɜɹld. '],
    [[w('the'), w('hour')], 'ði ˈWəɹ'],
    [[w('The'), w('apple')], 'ði ˈæpəl'],
    [[w('the'), w('API')], 'ði ˌApˌiˈI'],
    [[w('the'), w('user')], 'ðə jˈuzəɹ'],  // a vowel letter, but a consonant sound
    [[w('the'), w('URL')], 'ðə jˌuˌɑɹˈɛl'],
    [[w('the'), p('—'), w('apple')], 'ðə— ˈæpəl'],  // no word follows directly
    [[w('see'), w('the')], 'sˈi ðə'],
    [[w('a'), w('box')], 'ɐ bˈɑks'],
    [[w('A'), w('box')], 'ɐ bˈɑks'],  // the lexicon's a; the lone-a rule is for lower case only
    [[w('plan'), w('A')], 'plˈæn ɐ'],
    [[p('…'), w('ok'), p('!'), p('?')], '… ˌOkˈA!? '],
    [[w('—'), w('box')], 'bˈɑks'],  // a word with nothing to say leaves no gap
  ];
  for (const [tokens, ph] of cases) assert.equal(g.sentence(tokens), ph, JSON.stringify(tokens));
  // The lone a is only the lower-case word; with a lexicon that says otherwise:
  const other = new G2P(new Map([['a', 'ˈA']]));
  assert.equal(other.sentence([w('a')]), 'ɐ');
  assert.equal(other.sentence([w('A')]), 'ˈA');
});

test('a word is resolved once and then served from the cache', () => {
  const lex = new Map([['zed', 'zˈɛd']]);
  const g = new G2P(lex);
  assert.equal(g.explain('zed').ph, 'zˈɛd');
  lex.set('zed', 'zˈi');
  assert.equal(g.explain('zed').ph, 'zˈɛd');
  assert.equal(g.sentence([w('zed')]), 'zˈɛd');
  assert.equal(new G2P(lex).explain('zed').ph, 'zˈi');  // a new pronouncer reads afresh
});

test('odd input never throws', () => {
  for (const lex of [undefined, null, 42, '', {}, [], 'x', new Map()]) {
    const g = new G2P(lex, 'not a table');
    assert.equal(typeof g.explain('word').ph, 'string');
  }
  const g = new G2P(LEXICON);
  const long = 'ab'.repeat(5000);
  const tokens = [null, 7, 'w', {}, { t: 'w' }, { t: 'p' }, { t: 'w', v: {} }, { t: 'w', v: null },
    { t: 'x', v: 'box' }, w(long), w('😀'), w("'"), w('ÆSIR'), p(''), w('box')];
  assert.equal(typeof g.sentence(tokens), 'string');
  assert.ok(g.sentence(tokens).endsWith('bˈɑks'));
  for (const bad of [undefined, null, 3, {}, [], long, '\u0000', 'a\u0301']) {
    assert.equal(typeof g.explain(bad).ph, 'string');
    assert.equal(typeof spell(bad), 'string');
    assert.equal(typeof lettersOf(bad), 'string');
  }
  assert.equal(g.sentence(undefined), '');
  assert.equal(g.sentence('box'), '');
});

test('the coding-word table: 88 lower-case words in the voice symbols, none spelled out', () => {
  const entries = Object.entries(TECH_WORDS);
  assert.equal(entries.length, 88);
  for (const key of ['quenlor', 'kubectl', 'localhost', 'json', 'nginx', 'xcode', 'stdin', 'worktree']) {
    assert.ok(key in TECH_WORDS, key);
  }
  for (const [word, ph] of entries) {
    assert.match(word, /^[a-z]+$/);
    assert.ok(onlySymbols(ph), `${word}: ${ph}`);
    assert.equal(count(ph, 'ˈ'), 1, word);
    assert.notEqual(ph, lettersOf(word), word);
    // Rules 2 and 4 spell such words already; the table need not hold them.
    assert.ok(word.length > 6 || /[aeiouy]/.test(word), word);
  }
});
