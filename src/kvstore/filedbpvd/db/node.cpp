#include "src/kvstore/filedbpvd/db/node.h"

#include <algorithm>

#include "src/kvstore/filedbpvd/db/bucket.h"
#include "src/kvstore/filedbpvd/db/tx.h"

namespace kvdb {

namespace {
constexpr size_t kMinKeysPerPage = 2;
constexpr Node::SplitMode kEagerMode = Node::SplitMode::kHalves;
// A branch this long is split at once when a child split adds to it.
constexpr size_t kEagerSplitBranch = 256;

size_t lowerBound(const std::vector<Inode>& v, std::string_view key, bool* exact) {
  return LowerBound(v, KeyProbe(key), exact);
}
}  // namespace

void Node::Read(PageRef p) {
  isLeaf = p.isLeaf();
  overflow = p.overflow();
  size_t n = p.count();
  inodes.resize(n);
  for (size_t i = 0; i < n; i++) {
    Inode& in = inodes[i];
    if (isLeaf) {
      in.flags = static_cast<uint16_t>(p.leafFlags(i));
      in.setKey(p.leafKey(i));
      in.setValue(p.leafValue(i));
    } else {
      in.pgid = p.branchChild(i);
      in.setKey(p.branchKey(i));
    }
  }
}

size_t Node::Size() const {
  size_t s = kPageHeaderSize;
  for (const Inode& in : inodes) s += elemSize(in);
  return s;
}

void Node::Write(uint8_t* buf) const {
  WritePageHeader(buf, 0, isLeaf ? kLeafPage : kBranchPage, static_cast<uint16_t>(inodes.size()), 0);
  size_t n = inodes.size();
  size_t data = kPageHeaderSize + n * kElementSize;
  for (size_t i = 0; i < n; i++) {
    const Inode& in = inodes[i];
    uint8_t* e = buf + kPageHeaderSize + i * kElementSize;
    uint32_t pos = static_cast<uint32_t>(data - (kPageHeaderSize + i * kElementSize));
    if (isLeaf) {
      Store32(e + leafelem::kFlags, in.flags);
      Store32(e + leafelem::kPos, pos);
      Store32(e + leafelem::kKeySize, static_cast<uint32_t>(in.key().size()));
      Store32(e + leafelem::kValueSize, static_cast<uint32_t>(in.value().size()));
    } else {
      Store32(e + branchelem::kPos, pos);
      Store32(e + branchelem::kKeySize, static_cast<uint32_t>(in.key().size()));
      Store64(e + branchelem::kChild, in.pgid);
    }
    // An empty view may have no bytes behind it at all (a null pointer),
    // which memcpy must not be given even for a length of 0.
    if (!in.key().empty()) std::memcpy(buf + data, in.key().data(), in.key().size());
    data += in.key().size();
    if (isLeaf) {
      if (!in.value().empty()) std::memcpy(buf + data, in.value().data(), in.value().size());
      data += in.value().size();
    }
  }
}

Node* Node::Root() {
  Node* n = this;
  while (n->parent) n = n->parent;
  return n;
}

Node* Node::ChildAt(size_t i) { return bucket->node(inodes[i].pgid, this, inodes[i].key()); }

size_t Node::ChildIndex(const Node* child) const {
  bool exact;
  return lowerBound(inodes, child->key, &exact);
}

void Node::Put(std::string_view oldKey, std::string_view newKey, std::string_view value, pgid_t pg,
               uint32_t flags) {
  bool exact;
  size_t i = lowerBound(inodes, oldKey, &exact);
  if (!exact) inodes.insert(inodes.begin() + static_cast<long>(i), Inode{});
  Inode& in = inodes[i];
  in.flags = static_cast<uint16_t>(flags);
  in.setKey(newKey);
  in.setValue(value);
  in.pgid = pg;
}

size_t Node::Set(std::string_view k, std::string_view v, uint32_t flags) {
  Arena& arena = bucket->tx()->arena_;
  // The value first: it may be a view of this node's entries.
  std::string_view value = arena.Copy(v);
  bool exact;
  size_t i = lowerBound(inodes, k, &exact);
  if (!exact) {
    std::string_view key = arena.Copy(k);
    inodes.insert(inodes.begin() + static_cast<long>(i), Inode{flags, 0, key, value});
    return i;
  }
  inodes[i].flags = static_cast<uint16_t>(flags);
  inodes[i].setValue(value);
  inodes[i].pgid = 0;
  return i;
}

bool Node::HoldsBucket(std::string_view k) const {
  bool exact;
  size_t i = lowerBound(inodes, k, &exact);
  return exact && (inodes[i].flags & kBucketLeafFlag);
}

void Node::FixFirstKey() {
  Node* n = this;
  while (n->parent && !n->inodes.empty() && KeyLess(n->inodes[0].key(), n->key)) {
    Node* p = n->parent;
    bool exact;
    size_t i = lowerBound(p->inodes, n->key, &exact);
    if (!exact) break;
    bucket->dropPutLeaf();
    p->inodes[i].setKey(n->inodes[0].key());
    n->key = n->inodes[0].key();
    if (i != 0) break;
    n = p;
  }
}

void Node::Del(std::string_view k) {
  bool exact;
  size_t i = lowerBound(inodes, k, &exact);
  if (!exact) return;
  inodes.erase(inodes.begin() + static_cast<long>(i));
  unbalanced = true;
  bucket->dropPutLeaf();
}

void Node::RemoveChild(Node* n) {
  auto it = std::find(children.begin(), children.end(), n);
  if (it != children.end()) children.erase(it);
}

void Node::Free() {
  if (pgid != 0) {
    bucket->tx()->freeRun(pgid, size_t{overflow} + 1);
    pgid = 0;
  }
}

// Cuts the node into runs (at least kMinKeysPerPage entries each); the
// first run stays here. Returns this node and its new siblings; a root gets
// a new parent.
std::vector<Node*> Node::split(size_t pageSize, SplitMode mode) {
  std::vector<Node*> out{this};
  const size_t n = inodes.size();
  std::vector<size_t> cuts;
  if (mode == SplitMode::kHalves) {
    if (n >= 4 * kMinKeysPerPage) cuts.push_back(n / 2);
  } else {
    std::vector<size_t> prefix(n + 1, 0);
    for (size_t i = 0; i < n; i++) prefix[i + 1] = prefix[i] + elemSize(inodes[i]);
    size_t start = 0;
    for (;;) {
      // A node below a page takes one page; one of exactly a page, two.
      const size_t rest = kPageHeaderSize + prefix[n] - prefix[start];
      if (n - start <= kMinKeysPerPage * 2 || rest < pageSize) break;
      size_t threshold = pageSize - 1;  // kPacked: full runs, which Spill leaves whole
      if (mode == SplitMode::kPages) {
        // The rest shared evenly among as few pages as hold it.
        const size_t room = pageSize - 1 - kPageHeaderSize;
        const size_t pages = (rest - kPageHeaderSize + room - 1) / room;
        threshold = std::min(pageSize - 1, kPageHeaderSize + (rest - kPageHeaderSize) / pages);
      }
      size_t index = start, sz = kPageHeaderSize;
      for (size_t i = start; i < n - kMinKeysPerPage; i++) {
        index = i;
        size_t el = elemSize(inodes[i]);
        if (i - start >= kMinKeysPerPage && sz + el > threshold) break;
        sz += el;
      }
      if (index <= start) index = start + 1;
      cuts.push_back(index);
      start = index;
    }
  }
  if (cuts.empty()) return out;
  bucket->dropPutLeaf();
  if (!parent) {
    parent = bucket->tx()->newNode(bucket);
    parent->children.push_back(this);
  }
  cuts.push_back(n);
  for (size_t c = 0; c + 1 < cuts.size(); c++) {
    Node* next = bucket->tx()->newNode(bucket);
    next->isLeaf = isLeaf;
    next->parent = parent;
    parent->children.push_back(next);
    next->inodes.assign(inodes.begin() + static_cast<long>(cuts[c]), inodes.begin() + static_cast<long>(cuts[c + 1]));
    out.push_back(next);
  }
  inodes.resize(cuts[0]);
  inodes.shrink_to_fit();
  return out;
}

void Node::SplitNow(bool packed) {
  Tx* tx = bucket->tx();
  const bool wasRoot = parent == nullptr;
  std::vector<Node*> parts = split(tx->PageSize(), packed ? SplitMode::kPacked : kEagerMode);
  if (parts.size() == 1) return;
  if (wasRoot) {
    Node* r = parent;
    r->mapId = tx->tempId();
    bucket->nodes_[r->mapId] = r;
    bucket->rootNode_ = r;
    key = inodes[0].key();
    r->inodes.push_back(Inode{0, mapId, key, {}});
  }
  for (size_t i = 1; i < parts.size(); i++) {
    Node* s = parts[i];
    s->mapId = tx->tempId();
    bucket->nodes_[s->mapId] = s;
    s->key = s->inodes[0].key();
    parent->Put(s->key, s->key, {}, s->mapId, 0);
  }
  if (!isLeaf) {
    // Materialised children follow their entries into the new siblings.
    std::vector<Node*> kids = std::move(children);
    children.clear();
    for (Node* part : parts) {
      for (const Inode& in : part->inodes) {
        auto it = bucket->nodes_.find(in.pgid);
        if (it == bucket->nodes_.end() || it->second->parent != this) continue;
        it->second->parent = part;
        part->children.push_back(it->second);
      }
    }
    // Children not found by their entry (damaged input only) stay here.
    for (Node* k : kids)
      if (k->parent == this && std::find(children.begin(), children.end(), k) == children.end()) children.push_back(k);
  }
  // A parent that grew long splits too, so inserting into it stays cheap.
  if (parent->inodes.size() >= kEagerSplitBranch) parent->SplitNow();
}

Error Node::Spill() {
  // Marked at once: a child's spill may ask its (new) parent to spill, and
  // must not re-enter one that is under way.
  if (spilled) return {};
  spilled = true;
  Tx* tx = bucket->tx();
  const size_t P = tx->PageSize();
  std::sort(children.begin(), children.end(), [](Node* a, Node* b) {
    std::string_view ka = a->inodes.empty() ? a->key : a->inodes[0].key();
    std::string_view kb = b->inodes.empty() ? b->key : b->inodes[0].key();
    return ka < kb;
  });
  // Spilling a child may add entries (and splits) here, so walk a copy.
  std::vector<Node*> kids = children;
  for (Node* c : kids) {
    if (Error e = c->Spill()) return e;
  }
  children.clear();
  if (inodes.empty() && parent) {
    // Emptied but not merged away (damaged input): drop it from its parent.
    parent->Del(key);
    Free();
    dead = true;
    spilled = true;
    return {};
  }
  for (Node* n : split(P, SplitMode::kPages)) {
    if (n->pgid != 0) n->Free();
    Error err;
    const size_t pages = n->Size() / P + 1;
    // The image is made when the pages are written: a spilled node no
    // longer changes.
    auto [id, w] = tx->allocate(pages, &err);
    if (err) return err;
    w->node = n;
    n->pgid = id;
    n->overflow = static_cast<uint32_t>(pages - 1);
    n->spilled = true;
    if (n->parent) {
      std::string_view k = n->key.empty() ? n->inodes[0].key() : n->key;
      n->parent->Put(k, n->inodes[0].key(), {}, id, 0);
      n->key = n->inodes[0].key();
    }
  }
  if (parent && parent->pgid == 0 && !parent->spilled) {
    children.clear();
    return parent->Spill();
  }
  return {};
}

void Node::Rebalance() {
  if (!unbalanced || dead) return;
  unbalanced = false;
  bucket->dropPutLeaf();
  const size_t threshold = bucket->tx()->PageSize() / 4;
  if (Size() > threshold && inodes.size() > minKeys()) return;

  if (!parent) {
    // A root branch with one child gives way to that child.
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this, inodes[0].key());
      if (bucket->tx()->Err()) return;
      isLeaf = child->isLeaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      if (!isLeaf) {
        for (const Inode& in : inodes) {
          auto it = bucket->nodes_.find(in.pgid);
          if (it != bucket->nodes_.end()) it->second->parent = this;
        }
      }
      child->parent = nullptr;
      bucket->nodes_.erase(child->mapId);
      child->Free();
      child->dead = true;
      // The new root may itself be a branch with one child.
      unbalanced = true;
      Rebalance();
    }
    return;
  }

  if (inodes.empty()) {
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->nodes_.erase(mapId);
    Free();
    dead = true;
    parent->Rebalance();
    return;
  }

  // Merge with a sibling: the next one when this is the first child.
  if (parent->inodes.size() < 2) return;
  size_t idx = parent->ChildIndex(this);
  if (idx >= parent->inodes.size() || parent->inodes[idx].key() != key) return;
  bool useNext = idx == 0;
  Node* target = useNext ? parent->ChildAt(idx + 1) : parent->ChildAt(idx - 1);
  if (bucket->tx()->Err() || target->isLeaf != isLeaf) return;
  Node* from = useNext ? target : this;  // its entries move left into `into`
  Node* into = useNext ? this : target;
  if (!from->isLeaf) {
    for (const Inode& in : from->inodes) {
      auto it = bucket->nodes_.find(in.pgid);
      if (it != bucket->nodes_.end()) {
        Node* c = it->second;
        if (c->parent) c->parent->RemoveChild(c);
        c->parent = into;
        into->children.push_back(c);
      }
    }
  }
  into->inodes.insert(into->inodes.end(), std::make_move_iterator(from->inodes.begin()),
                      std::make_move_iterator(from->inodes.end()));
  from->inodes.clear();
  parent->Del(from->key);
  parent->RemoveChild(from);
  bucket->nodes_.erase(from->mapId);
  from->Free();
  from->dead = true;
  parent->Rebalance();
}

}  // namespace kvdb
