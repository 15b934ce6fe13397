// The speech text normaliser, under node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  intWords, normalize, ordinalWords, splitIdentifier, yearWords,
} from '../normalize.mjs';

// A sentence as its words and marks separated by spaces; sentences joined by " | ".
function said(text, maxWords) {
  return normalize(text, maxWords).map((s) => s.map((t) => t.v).join(' ')).join(' | ');
}

// A sentence as its runs of words (counted) and its marks: "30 , | 20".
function shape(text, maxWords) {
  return normalize(text, maxWords).map((sentence) => {
    const parts = [];
    for (const t of sentence) {
      if (t.t === 'p') parts.push(t.v);
      else if (typeof parts[parts.length - 1] === 'number') parts[parts.length - 1]++;
      else parts.push(1);
    }
    return parts.join(' ');
  }).join(' | ');
}

const words = (n) => Array(n).fill('word').join(' ');

function table(cases, run) {
  for (const [input, want, ...rest] of cases) {
    const label = typeof input === 'string' ? JSON.stringify(input) : String(input);
    assert.equal(run(input, ...rest), want, `input ${label}`);
  }
}

test('a sentence is a list of word and mark tokens', () => {
  assert.deepEqual(normalize('Hello, world'), [
    [{ t: 'w', v: 'Hello' }, { t: 'p', v: ',' }, { t: 'w', v: 'world' }],
  ]);
  assert.deepEqual(normalize('Done. Next!'), [
    [{ t: 'w', v: 'Done' }, { t: 'p', v: '.' }],
    [{ t: 'w', v: 'Next' }, { t: 'p', v: '!' }],
  ]);
  assert.deepEqual(normalize(''), []);
});

test('Markdown and typography are cleaned up before splitting', () => {
  table([
    ['```js\nconsole.log("hi")\n```', ''],
    ['~~~\nplain fence\n~~~', ''],
    ['Before\n```sh\nrm -rf /tmp/x\n```', 'Before ,'],
    ['Run this:\n```sh\nnpm test\n```\nThen restart.', 'Run this . Then restart .'],
    ['Unclosed:\n```\ncode that never ends\nmore', 'Unclosed :'],
    ['A ```` fence ``` inside\n````\nstill code\n```\n````\nafter', 'A fence inside . | after'],
    ['Call `fetchData()` now', 'Call fetch Data now'],
    ['Return `Promise`s', 'Return Promises'],
    ['Use ``a ` b`` here', 'Use a b here'],
    ['A lone ` tick', 'A lone tick'],
    ['**bold** and __under__ and *it* and ~~gone~~', 'bold and under and it and gone'],
    ['# Title\n- one\n* two\n  • three\n  # Sub', 'Title , one , two , three , Sub'],
    ['Issue # 5 and a-b', 'Issue number five and a b'],
    ['Read [the guide](https://example.com/docs/intro) first', 'Read the guide first'],
    ['[x] done and [a](b c)', 'x done and a b c'],
    ['“Don’t”, she said', "Don't , she said"],
    ['fast - cheap -- good --verbose', 'fast — cheap — good — verbose'],
    ['Wait... what', 'Wait … what'],
    ['a -> b → c => d', 'a to b to c to d'],
    ['one\ntwo\n\nthree\n \n\nfour', 'one , two . | three . | four'],
    ['one\r\ntwo\rthree', 'one , two , three'],
  ], said);
});

test('pieces lose their brackets, quotes and punctuation; lone symbols are named', () => {
  table([
    ['("Hello")', 'Hello'],
    ['"Really?" she asked.', 'Really ? | she asked .'],
    ['(done.)', 'done .'],
    ["the users' files", 'the users files'],
    ['& + = @ % ~ # < >', 'and plus equals at percent about number less than more than'],
    ['(&) [+]', 'and plus'],
    ['a | b ^^ c 🎉 d', 'a b c d'],
    ['a :: b', 'a : b'],
    ['left — right … end', 'left — right … end'],
    ['x <= y', 'x y'],
  ], said);
});

test('a mark after a mark is merged, and only a new sentence end ends a sentence', () => {
  table([
    ['Hello,, world', 'Hello , world'],
    ['Wait,. Next', 'Wait . Next'],
    ['Stop!!! Go', 'Stop ! | Go'],
    ['Really?! Yes', 'Really ? | Yes'],
    ['a — , b', 'a — b'],
    ['a: ; . b', 'a . b'],
    ['. , Hello', 'Hello'],
    ['!!! ... ,', ''],
  ], said);
});

test('long sentences are cut at a mark after 40 words or closed at 60', () => {
  table([
    [words(45), '45'],
    [words(60), '60 ,'],
    [words(61), '60 , | 1'],
    [`${words(130)}`, '60 , | 60 , | 10'],
    [`${words(30)}, ${words(20)}`, '30 , | 20'],
    [`${words(40)}, ${words(5)}`, '40 , | 5'],
    [`${words(35)}; ${words(10)}.`, '35 ; | 10 .'],
    [`${words(8)}, ${words(40)}`, '8 , | 40'],
    [`${words(7)}, ${words(40)}`, '7 , 40'],
    [`${words(7)}, ${words(60)}`, '7 , 53 , | 7'],
    [`${words(30)}: . ${words(20)}`, '30 . 20'],
    [`${words(12)}, ${words(5)}`, '12 , | 5', 10],
  ], shape);
});

test('each kind of core is spoken in words', () => {
  table([
    // web addresses
    ['https://github.com/org/repo', 'a link'],
    ['See www.example.org.', 'See a link .'],
    ['<HTTP://X.COM/a>', 'a link'],
    // e-mail
    ['jane.doe@example.com', 'jane dot doe at example dot com'],
    ['@maintainer', 'maintainer'],
    // paths
    ['src/lib/myFile.ts', 'my File dot ts'],
    ['/usr/local/bin/', 'bin'],
    ['~/.bashrc', 'dot bashrc'],
    ['1/2', 'one two'],
    // dollars
    ['$3.50', 'three dollars and fifty cents'],
    ['$1', 'one dollar'],
    ['$1,250', 'one thousand two hundred fifty dollars'],
    ['$5.00', 'five dollars'],
    ['$0.01', 'zero dollars and one cent'],
    ['$2.5', 'two dollars and fifty cents'],
    ['$0.125', 'zero point one two five dollars'],
    ['$HOME', 'HOME'],
    // percent
    ['50%', 'fifty percent'],
    ['12.5%', 'twelve point five percent'],
    ['-3%', 'minus three percent'],
    // ordinals
    ['1st 2nd 3rd 4th', 'first second third fourth'],
    ['11th 12th 21st 40th 100th', 'eleventh twelfth twenty first fortieth one hundredth'],
    // versions
    ['v1.2.3', 'version one point two point three'],
    ['1.10.0', 'one point ten point zero'],
    ['V2.0.1.4', 'version two point zero point one point four'],
    ['v2', 'version two'],
    ['v1.5', 'version one point five'],
    // clock times
    ['10:05', 'ten oh five'],
    ['10:00', "ten o'clock"],
    ['9:45', 'nine forty five'],
    ['09:30', 'nine thirty'],
    ['24:00', 'twenty four oh oh'],
    // ranges
    ['1-5', 'one to five'],
    ['10–20', 'ten to twenty'],
    ['2.5-3', 'two point five to three'],
    // years
    ['2024', 'twenty twenty four'],
    ['1999', 'nineteen ninety nine'],
    ['1905', 'nineteen oh five'],
    ['1900', 'nineteen hundred'],
    ['2000', 'two thousand'],
    ['2007', 'two thousand seven'],
    ['2010', 'twenty ten'],
    ['1100', 'eleven hundred'],
    ['1099', 'one thousand ninety nine'],
    ['2100', 'two thousand one hundred'],
    // plain numbers
    ['1,234,567', 'one million two hundred thirty four thousand five hundred sixty seven'],
    ['3.14', 'three point one four'],
    ['-7', 'minus seven'],
    ['0.05', 'zero point zero five'],
    ['.5', 'point five'],
    ['1,23', 'one twenty three'],
    // numbers with units
    ['100ms', 'one hundred milliseconds'],
    ['1s 30s', 'one second thirty seconds'],
    ['512KB 2GB 4tb 1.5MB', 'five hundred twelve kilobytes two gigabytes four terabytes one point five megabytes'],
    ['16px', 'sixteen pixels'],
    ['10k 3x', 'ten thousand three times'],
    ['5min 64bit', 'five min sixty four bit'],
    // dotted names
    ['package.json', 'package dot json'],
    ['os.path.join', 'os dot path dot join'],
    ['.env', 'dot env'],
    ['index.d.ts', 'index dot d dot ts'],
    // code names
    ['parseHTTPResponse', 'parse HTTP Response'],
    ['XMLHttpRequest', 'XML Http Request'],
    ['snake_case_name', 'snake case name'],
    ['kebab-case', 'kebab case'],
    ['utf8 base64Encode', 'utf eight base sixty four Encode'],
    ['URLs getIDsFor', 'URLs get IDs For'],
    ['__init__.py', 'init dot py'],
    ['std::vector<int>', 'std vector int'],
    ["don't", "don't"],
    ['café', 'café'],
  ], said);
});

test('number words', () => {
  table([
    [0, 'zero'],
    [7, 'seven'],
    [13, 'thirteen'],
    [20, 'twenty'],
    [42, 'forty two'],
    [100, 'one hundred'],
    [101, 'one hundred one'],
    [110, 'one hundred ten'],
    [1001, 'one thousand one'],
    [1000000, 'one million'],
    [2000000005, 'two billion five'],
    [1000000000000, 'one trillion'],
    [999999999999999, 'nine hundred ninety nine trillion nine hundred ninety nine billion '
      + 'nine hundred ninety nine million nine hundred ninety nine thousand nine hundred ninety nine'],
    [-5, 'minus five'],
    ['-1,000', 'minus one thousand'],
    ['007', 'oh oh seven'],
    ['1234567890123456', 'one two three four five six seven eight nine oh one two three four five six'],
    [12n, 'twelve'],
    ['twelve', ''],
    [NaN, ''],
  ], intWords);
  table([
    [2024, 'twenty twenty four'],
    [1905, 'nineteen oh five'],
    [1900, 'nineteen hundred'],
    [2009, 'two thousand nine'],
    [1099, 'one thousand ninety nine'],
  ], yearWords);
  table([
    [1, 'first'], [2, 'second'], [3, 'third'], [5, 'fifth'], [8, 'eighth'], [9, 'ninth'],
    [12, 'twelfth'], [20, 'twentieth'], [23, 'twenty third'], [1000000, 'one millionth'],
  ], ordinalWords);
  table([
    ['3.05', 'three point zero five'],
    ['-0.5', 'minus zero point five'],
    ['0', 'zero'],
    ['0042', 'oh oh four two'],
    ['12345678901234567.5', 'one two three four five six seven eight nine oh one two three four five six seven point five'],
  ], said);
});

test('code names split into words', () => {
  const cases = [
    ['camelCase', ['camel', 'Case']],
    ['HTTPServer', ['HTTP', 'Server']],
    ['v2beta', ['v', 'two', 'beta']],
    ['MAX_RETRY_COUNT', ['MAX', 'RETRY', 'COUNT']],
    ['a1b22', ['a', 'one', 'b', 'twenty', 'two']],
    ['x--y__z', ['x', 'y', 'z']],
    ['___', []],
  ];
  for (const [name, want] of cases) assert.deepEqual(splitIdentifier(name), want, name);
});

test('a reply mixing Markdown, code and numbers reads as sentences', () => {
  const reply = [
    '## Fix',
    '',
    'I updated `src/app/config.ts` (see **line 42**) and bumped it to v2.1.0.',
    'Tests: 3 of 4 pass -- the last needs 5s.',
    '',
    '```ts',
    'export const x = 1;',
    '```',
  ].join('\n');
  assert.equal(said(reply), 'Fix . | I updated config dot ts see line forty two and bumped it to '
    + 'version two point one point zero . | Tests : three of four pass — the last needs five seconds .');
});

test('any outside text is accepted and gives well-formed sentences', () => {
  const big = 200000;
  const inputs = [
    '['.repeat(big), '[a]('.repeat(big / 4), '`'.repeat(big), '```\n'.repeat(big / 4),
    Array.from({ length: 2000 }, (_, i) => '`'.repeat((i % 40) + 1)).join('x'),
    'a@'.repeat(big / 2), 'a.'.repeat(big / 2), '9'.repeat(big), `${'1,'.repeat(big / 2)}1`,
    '-'.repeat(big), '\n \n'.repeat(big / 3), 'a/'.repeat(big / 2), `$${'1,000'.repeat(big / 5)}`,
    `${'a'.repeat(big)}@${'b.'.repeat(big / 2)}`, `${'A'.repeat(big)}b`, 'aB1_'.repeat(big / 4),
    '\0'.repeat(big), '\uD800a\uDC00b'.repeat(big / 4), ' - '.repeat(big / 3), '1-'.repeat(big / 2),
    `v${'1.'.repeat(big / 2)}1`, `${'1'.repeat(big)}ms`, `<${'<'.repeat(big)}>`,
    'mixed \u202e\u200b\ufeff text\u0085with\u2028odd\u00a0spaces',
  ];
  for (const input of inputs) {
    const sentences = normalize(input);
    for (const s of sentences) {
      assert.ok(s.length && s[0].t === 'w', 'a sentence begins with a word');
      assert.ok(s.filter((t) => t.t === 'w').length <= 60, 'at most 60 words');
      for (const t of s) {
        assert.ok((t.t === 'w' || t.t === 'p') && typeof t.v === 'string' && t.v !== '', JSON.stringify(t));
      }
    }
  }
  const odd = [null, undefined, 5, {}, [], Symbol('s'), { toString() { throw new Error('no'); } }, NaN, 1e21];
  for (const value of odd) {
    assert.ok(Array.isArray(normalize(value)));
    assert.equal(typeof intWords(value), 'string');
    assert.equal(typeof yearWords(value), 'string');
    assert.equal(typeof ordinalWords(value), 'string');
    assert.ok(Array.isArray(splitIdentifier(value)));
  }
  assert.equal(said(5), 'five');
  assert.equal(said(null), '');
  assert.equal(shape(words(45), 'many'), '45');
});
