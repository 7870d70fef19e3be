/*
 * Walks one bucket's tree in key order, keeping on a stack the path from the root to the current
 * leaf, with the element chosen at each level. Each public positioning call clears the stack,
 * pushes the root and descends; Next carries on from the path that is there. A level is a mapped
 * page or, once changed by the write transaction, a node in memory, and both kinds can mix in one
 * path. Damage found on the way is recorded in the transaction, after which the calls return
 * false. LeafNode and LeafBounds read the path that a search left behind.
 */
#include "src/kvstore/filedbpvd/db/cursor.h"

#include <algorithm>

#include "src/kvstore/filedbpvd/db/bucket.h"
#include "src/kvstore/filedbpvd/db/db.h"
#include "src/kvstore/filedbpvd/db/node.h"
#include "src/kvstore/filedbpvd/db/tx.h"

namespace kvdb {

namespace {
// Ends the descent when damaged branch pages point back to one another, which would otherwise loop
// without end.
constexpr size_t kMaxDepth = 64;
}

size_t Cursor::Ref::count() const { return node ? node->inodes.size() : page.count(); }
bool Cursor::Ref::isLeaf() const { return node ? node->isLeaf : page.isLeaf(); }

bool Cursor::failed() const { return static_cast<bool>(b_->tx()->Err()); }

// Pushes the page or node of pgid. A page read from the file must hold keys
// inside the range its parent gives it; anything else is damage.
bool Cursor::push(pgid_t pgid, std::string_view lo, bool hasLo, std::string_view hi, bool hasHi, bool isRoot,
                  pgid_t boundsFrom, const KeyHead* hiHead) {
  Tx* tx = b_->tx();
  if (stack_.size() >= kMaxDepth) {
    tx->Fail(Error::Wrap("tree too deep", ErrCorrupt));
    return false;
  }
  Ref r;
  r.pgid = pgid;
  r.hi = hi;
  r.hiHeadKnown = hiHead != nullptr;
  if (hiHead) r.hiHead = *hiHead;
  r.hasHi = hasHi;
  b_->pageNode(pgid, isRoot, &r.page, &r.node);
  if (failed()) return false;
  // Nodes are exempt, since a put may have added a key below the first element's key in the
  // parent. Empty pages have no key 0 to read. Only the first and last key are compared, which
  // covers the page as long as its keys are sorted.
  if (!r.node && r.page.count() > 0 && !(boundsFrom && tx->map_->RangeChecked(pgid, boundsFrom))) {
    std::string_view first = r.page.key(0), last = r.page.key(r.page.count() - 1);
    // The upper bound is exclusive: under [c, f) a page ending in e passes and one ending in f is
    // damage, because f belongs to the next child.
    if ((hasLo && first < lo) || (hasHi && !(last < hi))) {
      tx->Fail(Error::Wrap("page " + std::to_string(pgid) + " holds keys outside its range", ErrCorrupt));
      return false;
    }
    if (boundsFrom) tx->map_->MarkRangeChecked(pgid, boundsFrom);
  }
  // hiHead may point into the entry below, so it is copied into r before this call, which can move
  // the entries to the heap.
  stack_.push_back(r);
  return true;
}

// Descends from the top of the stack's current branch element to its child.
bool Cursor::pushChild() {
  Ref& top = stack_.back();
  size_t i = top.index;
  pgid_t child;
  std::string_view lo, hi = top.hi;
  const KeyHead* hiHead = top.hiHeadKnown ? &top.hiHead : nullptr;
  bool hasHi = top.hasHi;
  pgid_t boundsFrom = 0;  // a page of the file whose keys alone bound the child
  if (top.node) {
    child = top.node->inodes[i].pgid;
    lo = top.node->inodes[i].key();
    // The next element's key bounds the child from above; the last child inherits this level's own
    // bound. With keys b, f, m under a bound of t, child 1 gets [f, m) and child 2 gets [m, t).
    if (i + 1 < top.node->inodes.size()) {
      hi = top.node->inodes[i + 1].key();
      hiHead = &top.node->inodes[i + 1].head;
      hasHi = true;
    }
  } else {
    child = top.page.branchChild(i);
    lo = top.page.branchKey(i);
    if (i + 1 < top.page.count()) {
      hi = top.page.branchKey(i + 1);
      hiHead = nullptr;
      hasHi = true;
    }
    // The check can be remembered when both bounds are this page's own
    // keys: its bytes are fixed until a commit rewrites it.
    if (!hasHi || i + 1 < top.page.count()) boundsFrom = top.pgid;
  }
  return push(child, lo, true, hi, hasHi, false, boundsFrom, hiHead);
}

// Goes to the leftmost leaf below the element already chosen at the top of the stack, so the
// caller must set that index first.
bool Cursor::first() {
  for (;;) {
    if (stack_.back().isLeaf()) return true;
    if (!pushChild()) return false;
    stack_.back().index = 0;
  }
}

// Climbs to the deepest level that has an element left, steps there and goes down to the leftmost
// leaf. At the end the leaf's index is put past its last entry, so current() finds nothing and a
// further call fails again.
bool Cursor::next() {
  for (;;) {
    int i;
    for (i = static_cast<int>(stack_.size()) - 1; i >= 0; i--) {
      Ref& r = stack_[static_cast<size_t>(i)];
      // The count is unsigned, so an empty level must be ruled out before subtracting 1.
      if (r.count() > 0 && r.index < r.count() - 1) {
        r.index++;
        break;
      }
    }
    if (i < 0) {
      if (!stack_.empty()) stack_.back().index = stack_.back().count();
      return false;
    }
    stack_.resize(static_cast<size_t>(i) + 1);
    if (!first()) return false;
    // An empty leaf has no entry to stop on, so the climb starts again from it.
    if (stack_.back().count() == 0) continue;
    return true;
  }
}

bool Cursor::search(std::string_view key, bool* found) {
  const KeyProbe probe(key);
  for (;;) {
    Ref& top = stack_.back();
    size_t n = top.count();
    size_t idx;
    bool exact;
    if (top.node) {
      idx = LowerBound(top.node->inodes, probe, &exact);
    } else {
      const PageRef& pg = top.page;
      // The element table in one go rather than one dependent miss a probe.
      const uint8_t* table = pg.data + kPageHeaderSize;
      for (size_t off = 0; off < n * kElementSize; off += 64) __builtin_prefetch(table + off);
      size_t lo = 0, hi = n;
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (KeyLess(pg.key(mid), key)) lo = mid + 1; else hi = mid;
      }
      idx = lo;
      exact = idx < n && top.page.key(idx) == key;
    }
    if (top.isLeaf()) {
      top.index = idx;
      *found = exact;
      return true;
    }
    // A branch element covers keys from its own up to the next one's, so an inexact hit steps
    // back. With b, f, m, a search for h finds index 2 and takes 1 (f); a search for a stays at 0.
    if (!exact && idx > 0) idx--;
    top.index = idx;
    if (!pushChild()) return false;
  }
}

bool Cursor::current(std::string_view* key, std::string_view* value, uint32_t* flags) {
  if (failed() || stack_.empty()) return false;
  Ref& r = stack_.back();
  if (r.index >= r.count()) return false;
  if (r.node) {
    const Inode& in = r.node->inodes[r.index];
    *key = in.key();
    *value = in.value();
    *flags = in.flags;
  } else {
    *key = r.page.leafKey(r.index);
    *value = r.page.leafValue(r.index);
    *flags = r.page.leafFlags(r.index);
  }
  return true;
}

bool Cursor::First(std::string_view* key, std::string_view* value, uint32_t* flags) {
  stack_.clear();
  if (failed() || !push(b_->root_, {}, false, {}, false, true)) return false;
  stack_.back().index = 0;
  if (!first()) return false;
  if (stack_.back().count() == 0 && !next()) return false;
  return current(key, value, flags);
}

bool Cursor::Next(std::string_view* key, std::string_view* value, uint32_t* flags) {
  if (failed() || stack_.empty() || !next()) return false;
  return current(key, value, flags);
}

bool Cursor::Seek(std::string_view seek, std::string_view* key, std::string_view* value, uint32_t* flags) {
  stack_.clear();
  bool exact;
  if (failed() || !push(b_->root_, {}, false, {}, false, true)) return false;
  if (!search(seek, &exact)) return false;
  Ref& top = stack_.back();
  // The key can fall after this leaf's last entry and before the next leaf's first. With leaves b,
  // d and m, p, seeking h ends at index 2 of the first leaf, and next() moves on to m.
  if (top.index >= top.count() && !next()) return false;
  return current(key, value, flags);
}

bool Cursor::SeekExact(std::string_view seek, uint32_t* flags) {
  stack_.clear();
  bool exact = false;
  if (failed() || !push(b_->root_, {}, false, {}, false, true)) return false;
  // A miss leaves the path in place, so LeafNode and LeafBounds can still be used for a put of the
  // key.
  if (!search(seek, &exact) || !exact) return false;
  Ref& top = stack_.back();
  *flags = top.node ? top.node->inodes[top.index].flags : top.page.leafFlags(top.index);
  return true;
}

// Needs a path on the stack. When the leaf is still a page, it starts from the root's node and
// follows the recorded indexes down, turning each level into a node.
Node* Cursor::LeafNode() {
  if (!stack_.empty() && stack_.back().node && stack_.back().isLeaf()) return stack_.back().node;
  Node* n = stack_[0].node;
  if (!n) n = b_->node(stack_[0].pgid, nullptr, {});
  for (size_t i = 0; i + 1 < stack_.size(); i++) {
    if (n->isLeaf) break;  // damaged input only; Tx::Err is set
    if (stack_[i].index >= n->inodes.size()) break;
    n = n->ChildAt(stack_[i].index);
  }
  return n;
}

void Cursor::LeafBounds(std::string_view* lo, KeyHead* loHead, bool* hasLo, std::string_view* hi, KeyHead* hiHead,
                        bool* hasHi) {
  *hasLo = *hasHi = false;
  if (stack_.empty()) return;
  *hi = stack_.back().hi;
  *hiHead = stack_.back().hiHeadKnown ? stack_.back().hiHead : KeyHead::Of(*hi);
  *hasHi = stack_.back().hasHi;
  // A branch routes keys >= its element's key there, except that its first
  // element takes everything below as well: the deepest level not on its
  // first element gives the lower bound.
  for (size_t i = stack_.size() - 1; i-- > 0;) {
    Ref& r = stack_[i];
    // With the root at its second element m and the branch below at its first, the lower bound is
    // the root's m. If each level is at its first element, there is none.
    if (r.index == 0) continue;
    if (r.node) {
      *lo = r.node->inodes[r.index].key();
      *loHead = r.node->inodes[r.index].head;
    } else {
      *lo = r.page.branchKey(r.index);
      *loHead = KeyHead::Of(*lo);
    }
    *hasLo = true;
    return;
  }
}

}  // namespace kvdb
