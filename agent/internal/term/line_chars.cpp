#include "agent/internal/term/line_chars.h"

#include <algorithm>

namespace quenlor::term {
namespace {

// Blanks that one character written into them turns into stored characters:
// writing a row of characters over blanks then costs one piece per this many.
constexpr size_t kMaterialize = 16;

}  // namespace

LineChars::LineChars(const std::u32string& text) {
  if (text.empty()) return;
  store_ = text;
  root_ = NewNode(false, 0, text.size());
}

size_t LineChars::size() const { return Total(root_); }

void LineChars::Pull(uint32_t t) {
  Node& n = nodes_[t];
  n.total = n.len + Total(n.left) + Total(n.right);
}

uint32_t LineChars::NewNode(bool blank, size_t off, size_t len) {
  // Priorities from a fixed xorshift sequence: the shape is random enough to
  // stay balanced, and the same input always builds the same tree.
  seed_ ^= seed_ << 13;
  seed_ ^= seed_ >> 17;
  seed_ ^= seed_ << 5;
  uint32_t t;
  if (!free_.empty()) {
    t = free_.back();
    free_.pop_back();
    nodes_[t] = Node{};
  } else {
    t = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& n = nodes_[t];
  n.prio = seed_;
  n.blank = blank;
  n.off = off;
  n.len = n.total = len;
  return t;
}

template <typename Char>
void LineChars::Store(const Char* chars, size_t n) {
  const size_t off = store_.size();
  store_.resize(off + n);
  char32_t* to = store_.data() + off;
  for (size_t i = 0; i < n; ++i) to[i] = static_cast<char32_t>(chars[i]);
}

template <typename Char>
uint32_t LineChars::NewTextFrom(const Char* chars, size_t n) {
  const size_t off = store_.size();
  Store(chars, n);
  return NewNode(false, off, n);
}

uint32_t LineChars::NewText(const char32_t* chars, size_t n) { return NewTextFrom(chars, n); }

void LineChars::Free(uint32_t t) {
  if (t == kNil) return;
  Free(nodes_[t].left);
  Free(nodes_[t].right);
  free_.push_back(t);
}

void LineChars::Split(uint32_t t, size_t k, uint32_t& a, uint32_t& b) {
  if (t == kNil) {
    a = b = kNil;
    return;
  }
  const size_t ls = Total(nodes_[t].left);
  const size_t len = nodes_[t].len;
  if (k <= ls) {
    uint32_t rest;
    Split(nodes_[t].left, k, a, rest);
    nodes_[t].left = rest;
    Pull(t);
    b = t;
  } else if (k >= ls + len) {
    uint32_t first;
    Split(nodes_[t].right, k - ls - len, first, b);
    nodes_[t].right = first;
    Pull(t);
    a = t;
  } else {
    // The cut falls inside this piece: its tail becomes a piece of its own.
    const size_t o = k - ls;
    const uint32_t tail = NewNode(nodes_[t].blank, nodes_[t].blank ? 0 : nodes_[t].off + o, len - o);
    nodes_[t].len = o;
    const uint32_t right = nodes_[t].right;
    nodes_[t].right = kNil;
    Pull(t);
    a = t;
    b = Merge(tail, right);
  }
}

uint32_t LineChars::Merge(uint32_t a, uint32_t b) {
  if (a == kNil) return b;
  if (b == kNil) return a;
  if (nodes_[a].prio > nodes_[b].prio) {
    const uint32_t m = Merge(nodes_[a].right, b);
    nodes_[a].right = m;
    Pull(a);
    return a;
  }
  const uint32_t m = Merge(a, nodes_[b].left);
  nodes_[b].left = m;
  Pull(b);
  return b;
}

uint32_t LineChars::Find(size_t i, size_t& start) const {
  uint32_t t = root_;
  size_t base = 0;
  for (;;) {
    const Node& n = nodes_[t];
    const size_t ls = Total(n.left);
    if (i < ls) {
      t = n.left;
    } else if (i < ls + n.len) {
      start = base + ls;
      return t;
    } else {
      base += ls + n.len;
      i -= ls + n.len;
      t = n.right;
    }
  }
}

char32_t LineChars::At(size_t i) const {
  size_t start = 0;
  const Node& n = nodes_[Find(i, start)];
  return n.blank ? U' ' : store_[n.off + (i - start)];
}

std::u32string LineChars::Str() const {
  std::u32string out;
  AppendTo(out);
  return out;
}

void LineChars::AppendTo(std::u32string& out) const {
  if (root_ == kNil) return;
  out.reserve(out.size() + size());
  // In order, without recursion (the tree is balanced only in expectation);
  // nodes without a left subtree never go on the stack, so a line of one
  // piece allocates nothing here.
  std::vector<uint32_t> stack;
  uint32_t t = root_;
  for (;;) {
    while (t != kNil && nodes_[t].left != kNil) {
      stack.push_back(t);
      t = nodes_[t].left;
    }
    if (t == kNil) {
      if (stack.empty()) break;
      t = stack.back();
      stack.pop_back();
    }
    const Node& n = nodes_[t];
    if (n.blank) {
      out.append(n.len, U' ');
    } else {
      out.append(store_, n.off, n.len);
    }
    t = n.right;
  }
}

bool LineChars::GrowLast(uint32_t t, bool blank, size_t n) {
  if (t == kNil) return false;
  uint32_t last = t;
  while (nodes_[last].right != kNil) last = nodes_[last].right;
  const Node& l = nodes_[last];
  if (l.blank != blank || (!blank && l.off + l.len != store_.size())) return false;
  for (uint32_t x = t; x != kNil; x = nodes_[x].right) nodes_[x].total += n;
  nodes_[last].len += n;
  return true;
}

void LineChars::Replace(size_t at, size_t n, uint32_t piece) {
  uint32_t a, rest, gone, c;
  Split(root_, at, a, rest);
  Split(rest, n, gone, c);
  Free(gone);
  root_ = Merge(Merge(a, piece), c);
}

template <typename Text>
void LineChars::WriteText(size_t at, const Text& text) {
  const size_t n = text.size();
  at = std::min(at, size());
  size_t i = 0;
  while (i < n) {
    const size_t pos = at + i;
    if (pos >= size()) {
      // The rest goes at the end, usually onto the last piece.
      const size_t m = n - i;
      if (GrowLast(root_, false, m)) {
        Store(text.data() + i, m);
      } else {
        root_ = Merge(root_, NewTextFrom(text.data() + i, m));
      }
      return;
    }
    size_t start = 0;
    const uint32_t p = Find(pos, start);
    const size_t o = pos - start;
    const size_t k = std::min(n - i, nodes_[p].len - o);
    if (!nodes_[p].blank) {
      char32_t* to = store_.data() + nodes_[p].off + o;
      const auto* from = text.data() + i;
      for (size_t j = 0; j < k; ++j) to[j] = static_cast<char32_t>(from[j]);
      i += k;
    } else if (k >= kMaterialize) {
      Replace(pos, k, NewTextFrom(text.data() + i, k));
      i += k;
    } else {
      Materialize(pos, p, start);  // the next round writes in place
    }
  }
}

void LineChars::Write(size_t at, std::u32string_view text) { WriteText(at, text); }

void LineChars::WriteASCII(size_t at, std::string_view text) { WriteText(at, text); }

void LineChars::Materialize(size_t i, uint32_t piece, size_t start) {
  const size_t len = nodes_[piece].len;
  if (len <= kMaterialize) {
    // Small enough to turn into characters where it is.
    nodes_[piece].blank = false;
    nodes_[piece].off = store_.size();
    store_.append(len, U' ');
    return;
  }
  const size_t from = start + (i - start) / kMaterialize * kMaterialize;
  const size_t to = std::min(start + len, from + kMaterialize);
  const std::u32string blanks(to - from, U' ');
  Replace(from, to - from, NewText(blanks.data(), blanks.size()));
}

void LineChars::InsertBlanks(size_t at, size_t n) {
  if (n == 0) return;
  at = std::min(at, size());
  uint32_t a, b;
  Split(root_, at, a, b);
  // Blanks next to blanks join them, so that inserting again and again at one
  // place keeps one piece.
  if (!GrowLast(a, true, n)) {
    uint32_t first = b;
    while (first != kNil && nodes_[first].left != kNil) first = nodes_[first].left;
    if (first != kNil && nodes_[first].blank) {
      for (uint32_t x = b; x != kNil; x = nodes_[x].left) nodes_[x].total += n;
      nodes_[first].len += n;
    } else {
      b = Merge(NewNode(true, 0, n), b);
    }
  }
  root_ = Merge(a, b);
}

void LineChars::Erase(size_t at, size_t n) {
  if (at >= size()) return;
  n = std::min(n, size() - at);
  if (n == 0) return;
  Replace(at, n, kNil);
}

void LineChars::Blank(size_t at, size_t n) {
  if (at >= size()) return;
  n = std::min(n, size() - at);
  if (n == 0) return;
  Replace(at, n, kNil);
  InsertBlanks(at, n);
}

void LineChars::Truncate(size_t n) {
  if (n >= size()) return;
  if (n == 0) return Clear();
  uint32_t a, b;
  Split(root_, n, a, b);
  Free(b);
  root_ = a;
}

void LineChars::Clear() {
  nodes_.clear();
  free_.clear();
  store_.clear();
  root_ = kNil;
}

}  // namespace quenlor::term
