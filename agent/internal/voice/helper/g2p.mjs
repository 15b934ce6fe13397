// Placeholder until the pronouncer lands: every word said by its letters.
export class G2P {
  constructor(lexicon, extra = {}) { this.lexicon = lexicon; this.extra = extra; }
  sentence(tokens) { return tokens.map((t) => (t.t === 'w' ? t.v.toLowerCase().replace(/[^a-z']/g, '') : t.v)).join(' '); }
  explain(word) { return { ph: this.sentence([{ t: 'w', v: word }]), rule: 'placeholder' }; }
}
