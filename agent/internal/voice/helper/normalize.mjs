// The speech worker's text normaliser: turns a coding assistant's reply (Markdown,
// code names, paths, numbers, versions) into sentences of plain words and
// punctuation that the pronouncer can say.
//
// normalize(text, maxWords) returns a list of sentences; a sentence is a list of
// tokens, {t: 'w', v: word} or {t: 'p', v: mark}. The text comes from outside:
// every step is a single pass (or a regular expression without nested choices),
// so any input costs linear time, and nothing here throws.

const ONES = [
  'zero', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten',
  'eleven', 'twelve', 'thirteen', 'fourteen', 'fifteen', 'sixteen', 'seventeen', 'eighteen',
  'nineteen',
];
const TENS = ['', '', 'twenty', 'thirty', 'forty', 'fifty', 'sixty', 'seventy', 'eighty', 'ninety'];
const SCALES = ['', 'thousand', 'million', 'billion', 'trillion'];
// Digit by digit, zero is said "oh".
const DIGIT_NAMES = ['oh', ...ONES.slice(1, 10)];
// Whole numbers up to the trillions are said in words; longer ones digit by digit.
const MAX_WORDED_DIGITS = 15;

const ORDINAL_OF = {
  zero: 'zeroth', one: 'first', two: 'second', three: 'third', five: 'fifth', eight: 'eighth',
  nine: 'ninth', twelve: 'twelfth',
};

// A core that is nothing but one of these symbols is said as its name.
const SYMBOL_NAMES = new Map([
  ['&', ['and']], ['+', ['plus']], ['=', ['equals']], ['@', ['at']], ['%', ['percent']],
  ['~', ['about']], ['#', ['number']], ['<', ['less', 'than']], ['>', ['more', 'than']],
]);

// Unit names after a number: [one, many].
const UNITS = {
  ms: ['millisecond', 'milliseconds'], s: ['second', 'seconds'], kb: ['kilobyte', 'kilobytes'],
  mb: ['megabyte', 'megabytes'], gb: ['gigabyte', 'gigabytes'], tb: ['terabyte', 'terabytes'],
  px: ['pixel', 'pixels'], k: ['thousand', 'thousand'], x: ['times', 'times'],
};

const OPENERS = new Set(['(', '[', '{', '"', "'", '`', '«', '‹']);
const TRAILERS = new Set([
  ')', ']', '}', '"', "'", '`', '»', '›', ',', '.', '!', '?', ';', ':', '—', '…',
]);
const MARKS = new Set([',', '.', '!', '?', ';', ':', '—', '…']);
const ENDS = new Set(['.', '!', '?']);

const DEFAULT_MAX_WORDS = 40;
// A cut at punctuation needs at least this many words before it.
const MIN_WORDS_BEFORE_CUT = 8;
// Expansion recurses into parts (e-mail halves, path parts, dotted parts); this
// bounds it whatever the input.
const MAX_DEPTH = 4;

const RE_LETTER = /\p{L}/u;
const RE_LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const RE_UPPER = /[\p{Lu}\p{Lt}]/u;
const RE_LOWER = /\p{Ll}/u;
const RE_WORD_CHAR = /[\p{L}\p{M}']/u;
const RE_MARK = /\p{M}/u;
const RE_DIGITS = /^\d+$/;
const RE_GROUPED = /^\d{1,3}(?:,\d{3})+$/;
const RE_WEB = /^(?:(?:https?|wss?|ftp):\/\/|www\.)/i;
const RE_EMAIL_LOCAL = /^[A-Za-z0-9._%+'-]+$/;
const RE_EMAIL_DOMAIN = /^[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+$/;
const RE_DOLLARS = /^\$(\d{1,3}(?:,\d{3})+|\d+)(?:\.(\d+))?$/;
const RE_ORDINAL = /^(\d{1,3}(?:,\d{3})+|\d+)(?:st|nd|rd|th)$/i;
const RE_VERSION = /^(v?)(\d+(?:\.\d+){2,})$/i;
const RE_V_NUMBER = /^v(\d+(?:\.\d+)?)$/i;
const RE_CLOCK = /^([01]?\d|2[0-3]):([0-5]\d)$/;
const RE_RANGE = /^(\d[\d,.]*)[-–](\d[\d,.]*)$/;
const RE_YEAR = /^\d{4}$/;
const RE_UNIT_LETTERS = /^[A-Za-z]+$/;

function toText(value) {
  if (typeof value === 'string') return value;
  if (value === null || value === undefined) return '';
  try {
    return String(value);
  } catch {
    return '';
  }
}

// Appends without spreading, which overflows the stack for long lists.
function append(out, items) {
  for (const item of items) out.push(item);
  return out;
}

// ---- Number words -------------------------------------------------------------

function belowThousand(n, out) {
  const hundreds = Math.floor(n / 100);
  const rest = n % 100;
  if (hundreds) out.push(ONES[hundreds], 'hundred');
  if (rest >= 20) {
    out.push(TENS[Math.floor(rest / 10)]);
    if (rest % 10) out.push(ONES[rest % 10]);
  } else if (rest) {
    out.push(ONES[rest]);
  }
}

// Words of a string of ASCII digits: in words up to the trillions, digit by digit
// (zero as "oh") when it has a leading zero or more than 15 digits.
function digitsWords(digits) {
  const out = [];
  if (digits.length > MAX_WORDED_DIGITS || (digits.length > 1 && digits[0] === '0')) {
    for (const d of digits) out.push(DIGIT_NAMES[d.charCodeAt(0) - 48]);
    return out;
  }
  const value = Number(digits);
  if (value === 0) return ['zero'];
  const groups = [];
  for (let end = digits.length; end > 0; end -= 3) {
    groups.unshift(Number(digits.slice(Math.max(0, end - 3), end)));
  }
  groups.forEach((group, i) => {
    if (!group) return;
    belowThousand(group, out);
    const scale = SCALES[groups.length - 1 - i];
    if (scale) out.push(scale);
  });
  return out;
}

// Splits an integer given as a number, bigint or text ("-1,234") into its sign and
// digits; null when it is not one.
function integerParts(n) {
  let text;
  if (typeof n === 'number') {
    if (!Number.isFinite(n)) return null;
    const whole = Math.trunc(n);
    text = Number.isSafeInteger(whole) ? String(whole) : BigInt(whole).toString();
  } else {
    text = toText(n).trim();
  }
  let negative = false;
  if (text[0] === '-' || text[0] === '−') {
    negative = true;
    text = text.slice(1);
  }
  if (RE_GROUPED.test(text)) text = text.replace(/,/g, '');
  else if (!RE_DIGITS.test(text)) return null;
  return { negative, digits: text };
}

function intWordList(n) {
  const parts = integerParts(n);
  if (!parts) return [];
  const out = digitsWords(parts.digits);
  if (parts.negative) out.unshift('minus');
  return out;
}

/// Words of a whole number ("minus" before negatives); a number written with a
/// leading zero or more than 15 digits is said digit by digit. Empty for what is
/// not an integer.
export function intWords(n) {
  return intWordList(n).join(' ');
}

function yearWordList(n) {
  const parts = integerParts(n);
  if (!parts || parts.negative || parts.digits.length !== 4) return intWordList(n);
  const year = Number(parts.digits);
  if (year < 1100 || year > 2099 || (year >= 2000 && year <= 2009)) return intWordList(n);
  const out = digitsWords(String(Math.floor(year / 100)));
  const rest = year % 100;
  if (rest === 0) out.push('hundred');
  else if (rest < 10) out.push('oh', ONES[rest]);
  else append(out, digitsWords(String(rest)));
  return out;
}

/// Words of a year from 1100 to 2099 ("nineteen oh five", "twenty twenty four",
/// "nineteen hundred"; 2000 to 2009 as plain numbers); other numbers as intWords.
export function yearWords(n) {
  return yearWordList(n).join(' ');
}

function ordinalWordList(n) {
  const out = intWordList(n);
  if (!out.length) return out;
  const last = out[out.length - 1];
  if (ORDINAL_OF[last]) out[out.length - 1] = ORDINAL_OF[last];
  else if (last.endsWith('y')) out[out.length - 1] = `${last.slice(0, -1)}ieth`;
  else out[out.length - 1] = `${last}th`;
  return out;
}

/// Ordinal words of a whole number ("twenty first", "one hundredth").
export function ordinalWords(n) {
  return ordinalWordList(n).join(' ');
}

// Words of a number written with optional sign, thousands commas and decimals
// ("-1,234.05"); null when the text is not such a number.
function numberWords(text, allowSign = true) {
  let i = 0;
  let negative = false;
  if (allowSign && (text[0] === '-' || text[0] === '−')) {
    negative = true;
    i = 1;
  }
  const dot = text.indexOf('.', i);
  const whole = dot < 0 ? text.slice(i) : text.slice(i, dot);
  const fraction = dot < 0 ? null : text.slice(dot + 1);
  if (fraction !== null && !RE_DIGITS.test(fraction)) return null;
  let digits;
  if (whole === '') {
    if (fraction === null) return null;
    digits = '';
  } else if (RE_DIGITS.test(whole)) {
    digits = whole;
  } else if (RE_GROUPED.test(whole)) {
    digits = whole.replace(/,/g, '');
  } else {
    return null;
  }
  const out = negative ? ['minus'] : [];
  if (digits) append(out, digitsWords(digits));
  if (fraction !== null) {
    out.push('point');
    for (const d of fraction) out.push(ONES[d.charCodeAt(0) - 48]);
  }
  return out;
}

// ---- Code names ---------------------------------------------------------------

/// The words of a code name: split at lower-to-upper case changes, before the last
/// capital of a run that begins a capitalised word ("HTTPServer"), at letter-digit
/// changes and at "_", "-" and every other symbol. Digit pieces become number
/// words; letter pieces keep their letters and apostrophes.
export function splitIdentifier(name) {
  const chars = Array.from(toText(name));
  const pieces = [];
  let cur = '';
  let kind = ''; // 'a' letters, 'd' digits
  let upperRun = 0; // capitals at the end of cur
  let lastUpper = ''; // the last of them
  let prevLower = false;
  const flush = () => {
    if (cur) pieces.push({ kind, text: cur });
    cur = '';
    kind = '';
    upperRun = 0;
    prevLower = false;
  };
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c >= '0' && c <= '9') {
      if (kind !== 'd') flush();
      kind = 'd';
      cur += c;
      continue;
    }
    if (!RE_WORD_CHAR.test(c)) {
      flush();
      continue;
    }
    if (kind === 'd') flush();
    kind = 'a';
    if (RE_UPPER.test(c)) {
      if (prevLower) {
        flush();
        kind = 'a';
      }
      cur += c;
      upperRun++;
      lastUpper = c;
      prevLower = false;
      continue;
    }
    if (RE_LOWER.test(c)) {
      // "HTTPServer": the run's last capital starts the next word; a lone
      // plural "s" after capitals ("URLs") stays with them.
      const plural = c === 's' && !(i + 1 < chars.length && RE_LOWER.test(chars[i + 1]));
      if (upperRun >= 2 && !plural) {
        cur = cur.slice(0, cur.length - lastUpper.length);
        flush();
        kind = 'a';
        cur = lastUpper;
      }
      cur += c;
      upperRun = 0;
      prevLower = true;
      continue;
    }
    // Uncased letters, marks and apostrophes join the piece.
    cur += c;
    if (!RE_MARK.test(c)) {
      upperRun = 0;
      prevLower = false;
    }
  }
  flush();
  const words = [];
  for (const piece of pieces) {
    if (piece.kind === 'd') append(words, digitsWords(piece.text));
    else if (RE_LETTER.test(piece.text)) words.push(piece.text);
  }
  return words;
}

// ---- Expansion of a core ------------------------------------------------------

function emailWords(core, depth) {
  const at = core.indexOf('@');
  if (at <= 0 || core.indexOf('@', at + 1) >= 0) return null;
  const local = core.slice(0, at);
  const domain = core.slice(at + 1);
  if (!RE_EMAIL_LOCAL.test(local) || !RE_EMAIL_DOMAIN.test(domain)) return null;
  const out = expand(local, depth + 1);
  out.push('at');
  return append(out, expand(domain, depth + 1));
}

function pathWords(core, depth) {
  if (!core.includes('/') || !RE_LETTER.test(core)) return null;
  const parts = core.split('/');
  for (let i = parts.length - 1; i >= 0; i--) {
    if (parts[i]) return expand(parts[i], depth + 1);
  }
  return [];
}

function dollarWords(core) {
  const m = RE_DOLLARS.exec(core);
  if (!m) return null;
  const [, whole, cents] = m;
  if (cents !== undefined && cents.length > 2) {
    return append(numberWords(`${whole}.${cents}`), ['dollars']);
  }
  const out = numberWords(whole);
  out.push(whole === '1' ? 'dollar' : 'dollars');
  const centValue = cents === undefined ? 0 : Number(cents.padEnd(2, '0'));
  if (centValue) {
    out.push('and');
    append(out, digitsWords(String(centValue)));
    out.push(centValue === 1 ? 'cent' : 'cents');
  }
  return out;
}

function percentWords(core) {
  if (!core.endsWith('%')) return null;
  const words = numberWords(core.slice(0, -1));
  return words && append(words, ['percent']);
}

function ordinalCoreWords(core) {
  const m = RE_ORDINAL.exec(core);
  return m ? ordinalWordList(m[1]) : null;
}

function versionWords(core) {
  const m = RE_VERSION.exec(core);
  if (!m) return null;
  const out = m[1] ? ['version'] : [];
  m[2].split('.').forEach((part, i) => {
    if (i) out.push('point');
    append(out, digitsWords(part));
  });
  return out;
}

function vNumberWords(core) {
  const m = RE_V_NUMBER.exec(core);
  return m ? append(['version'], numberWords(m[1], false)) : null;
}

function clockWords(core) {
  const m = RE_CLOCK.exec(core);
  if (!m) return null;
  const out = digitsWords(String(Number(m[1])));
  const minutes = Number(m[2]);
  if (minutes === 0) out.push("o'clock");
  else if (minutes < 10) out.push('oh', ONES[minutes]);
  else append(out, digitsWords(String(minutes)));
  return out;
}

function rangeWords(core) {
  const m = RE_RANGE.exec(core);
  if (!m) return null;
  const from = numberWords(m[1], false);
  const to = numberWords(m[2], false);
  if (!from || !to) return null;
  from.push('to');
  return append(from, to);
}

function yearCoreWords(core) {
  if (!RE_YEAR.test(core)) return null;
  const year = Number(core);
  return year >= 1100 && year <= 2099 ? yearWordList(core) : null;
}

function unitWords(core, depth) {
  let i = 0;
  while (i < core.length && !RE_LETTER.test(core[i])) i++;
  if (i === 0 || i === core.length) return null;
  const letters = core.slice(i);
  if (!RE_UNIT_LETTERS.test(letters)) return null;
  const number = core.slice(0, i);
  const out = numberWords(number);
  if (!out) return null;
  const unit = UNITS[letters.toLowerCase()];
  if (unit) {
    out.push(number === '1' ? unit[0] : unit[1]);
    return out;
  }
  return append(out, expand(letters, depth + 1));
}

function dottedWords(core, depth) {
  if (!core.includes('.') || !RE_LETTER.test(core)) return null;
  const out = [];
  let dot = false;
  core.split('.').forEach((part, i) => {
    if (i) dot = true;
    if (!part) return;
    const words = expand(part, depth + 1);
    if (!words.length) return;
    // A leading dot is said too (".env" is "dot env").
    if (dot) out.push('dot');
    dot = false;
    append(out, words);
  });
  return out;
}

// The words of a core (a piece without its surrounding brackets and punctuation),
// by the first rule that applies.
function expand(core, depth) {
  if (depth > MAX_DEPTH) return splitIdentifier(core);
  if (RE_WEB.test(core)) return ['a', 'link'];
  return (
    emailWords(core, depth) ??
    pathWords(core, depth) ??
    dollarWords(core) ??
    percentWords(core) ??
    ordinalCoreWords(core) ??
    versionWords(core) ??
    vNumberWords(core) ??
    clockWords(core) ??
    rangeWords(core) ??
    yearCoreWords(core) ??
    numberWords(core) ??
    unitWords(core, depth) ??
    dottedWords(core, depth) ??
    splitIdentifier(core)
  );
}

// ---- Clean-up -----------------------------------------------------------------

// Fenced code blocks (``` or ~~~ at the start of a line, up to a closing fence of
// the same kind and at least the same length, or to the end) become a space.
function dropFences(text) {
  const out = [];
  let fence = null;
  for (const line of text.split('\n')) {
    const m = /^[ \t]*(`{3,}|~{3,})/.exec(line);
    if (fence) {
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length &&
          line.slice(m[0].length).trim() === '') {
        fence = null;
      }
      continue;
    }
    if (m && !(m[1][0] === '`' && line.slice(m[0].length).includes('`'))) {
      fence = m[1];
      out.push(' ');
      continue;
    }
    out.push(line);
  }
  return out.join('\n');
}

// Inline code keeps its content: a run of backticks pairs with the next run of the
// same length; a run without a partner stays as it is.
function unwrapInlineCode(text) {
  const runs = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '`') continue;
    let j = i;
    while (j < text.length && text[j] === '`') j++;
    runs.push({ start: i, len: j - i });
    i = j - 1;
  }
  if (!runs.length) return text;
  const byLength = new Map();
  runs.forEach((run, k) => {
    if (!byLength.has(run.len)) byLength.set(run.len, { list: [], next: 0 });
    byLength.get(run.len).list.push(k);
  });
  let out = '';
  let pos = 0;
  for (let k = 0; k < runs.length; k++) {
    const run = runs[k];
    const same = byLength.get(run.len);
    while (same.next < same.list.length && same.list[same.next] <= k) same.next++;
    if (same.next >= same.list.length) continue;
    const partnerIndex = same.list[same.next];
    const partner = runs[partnerIndex];
    out += text.slice(pos, run.start) + text.slice(run.start + run.len, partner.start);
    pos = partner.start + partner.len;
    k = partnerIndex;
  }
  return out + text.slice(pos);
}

// A Markdown link [text](target) keeps its text. The text holds no brackets and the
// target no white space or brackets, so each character is looked at a bounded
// number of times.
function unwrapLinks(text) {
  let out = '';
  let pos = 0;
  let i = text.indexOf('[');
  while (i >= 0) {
    let j = i + 1;
    while (j < text.length && text[j] !== ']' && text[j] !== '[' && text[j] !== '\n') j++;
    if (text[j] === '[') {
      i = j;
      continue;
    }
    if (text[j] === ']' && text[j + 1] === '(') {
      let k = j + 2;
      while (k < text.length && !/[\s()[\]]/.test(text[k])) k++;
      if (text[k] === ')') {
        out += text.slice(pos, i) + text.slice(i + 1, j);
        pos = k + 1;
        i = text.indexOf('[', pos);
        continue;
      }
    }
    i = text.indexOf('[', i + 1);
  }
  return out + text.slice(pos);
}

function cleanUp(text) {
  let s = text
    .replace(/\r\n?|[\u2028\u2029]/g, '\n')
    .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g, ' ');
  s = dropFences(s);
  s = unwrapInlineCode(s);
  s = s.replace(/\*+/g, ' ').replace(/__/g, ' ').replace(/~~/g, ' ');
  s = s.replace(/^[ \t]*#{1,6}(?=[ \t]|$)/gm, '').replace(/^[ \t]*[-•](?=[ \t])/gm, '');
  s = unwrapLinks(s);
  s = s.replace(/[‘’‚‛]/g, "'").replace(/[“”„‟]/g, '"');
  s = s.replace(/-{2,}/g, ' — ').replace(/(?<=\s)-(?=\s)/g, '—');
  s = s.replace(/\.\.\./g, '…');
  s = s.replace(/->|→|=>/g, ' to ');
  s = s.replace(/\n(?:[^\S\n]*\n)+/g, ' . ').replace(/\n/g, ' , ');
  return s;
}

// ---- Sentences ----------------------------------------------------------------

class Sentences {
  constructor(maxWords) {
    this.maxWords = maxWords;
    this.hardWords = maxWords + Math.floor(maxWords / 2);
    this.done = [];
    this.open = [];
    this.words = 0;
  }

  word(v) {
    this.open.push({ t: 'w', v });
    this.words++;
    if (this.words >= this.maxWords) this.cutLong();
  }

  mark(m) {
    const last = this.open[this.open.length - 1];
    if (last && last.t === 'p') {
      if (ENDS.has(m)) last.v = m;
      return;
    }
    this.open.push({ t: 'p', v: m });
    if (ENDS.has(m)) this.finish();
  }

  // At the word limit, cut after the last mark other than "." when enough words
  // lie before it (the word just added lies after it); at the hard limit, close
  // with a comma.
  cutLong() {
    let at = -1;
    let before = 0;
    for (let i = this.open.length - 1; i >= 0; i--) {
      const token = this.open[i];
      if (token.t === 'p' && token.v !== '.') {
        at = i;
        break;
      }
    }
    if (at >= 0) {
      for (let i = 0; i < at; i++) if (this.open[i].t === 'w') before++;
    }
    if (at >= 0 && before >= MIN_WORDS_BEFORE_CUT) {
      const rest = this.open.slice(at + 1);
      this.open = this.open.slice(0, at + 1);
      this.finish();
      this.open = rest;
      this.words = rest.filter((t) => t.t === 'w').length;
      return;
    }
    if (this.words >= this.hardWords) {
      this.open.push({ t: 'p', v: ',' });
      this.finish();
    }
  }

  finish() {
    let first = 0;
    while (first < this.open.length && this.open[first].t === 'p') first++;
    const sentence = this.open.slice(first);
    if (sentence.length) this.done.push(sentence);
    this.open = [];
    this.words = 0;
  }

  piece(piece) {
    if (piece === '—' || piece === '…') {
      this.mark(piece);
      return;
    }
    let start = 0;
    let end = piece.length;
    while (start < end && OPENERS.has(piece[start])) start++;
    while (end > start && TRAILERS.has(piece[end - 1])) end--;
    let core = piece.slice(start, end);
    const tail = piece.slice(end);
    if (core.length > 2 && core[0] === '<' && core[core.length - 1] === '>') core = core.slice(1, -1);
    if (core) {
      const named = core.length <= 2 && SYMBOL_NAMES.get(core);
      if (named) for (const w of named) this.word(w);
      else if (RE_LETTER_OR_DIGIT.test(core)) for (const w of expand(core, 0)) this.word(w);
    }
    for (const c of tail) if (MARKS.has(c)) this.mark(c);
  }
}

/// Splits reply text into sentences of words and punctuation marks. A sentence is
/// cut at a mark after maxWords words (default 40) where it can be, and closed with
/// a comma at one and a half times that.
export function normalize(text, maxWords = DEFAULT_MAX_WORDS) {
  let limit = typeof maxWords === 'number' ? Math.floor(maxWords) : DEFAULT_MAX_WORDS;
  if (!Number.isFinite(limit) || limit < 1) limit = DEFAULT_MAX_WORDS;
  const sentences = new Sentences(limit);
  for (const piece of cleanUp(toText(text)).split(/\s+/)) {
    if (piece) sentences.piece(piece);
  }
  sentences.finish();
  return sentences.done;
}
