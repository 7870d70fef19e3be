#include "src/kvstore/filedbpvd/db/bucket.h"

#include <algorithm>
#include <vector>

#include "src/kvstore/filedbpvd/db/db.h"
#include "src/kvstore/filedbpvd/db/node.h"
#include "src/kvstore/filedbpvd/db/tx.h"

namespace kvdb {

namespace {
// Deepest tree a sound file can hold; deeper means a loop in a damaged file.
constexpr int kMaxDepth = 64;
// A leaf this long is split before commit (keeps bulk inserts linear and
// each insert's move of the entries after it short).
constexpr size_t kEagerSplitEntries = 128;
}  // namespace

// A finished transaction reports ErrTxClosed even if it was read-only, because done_ is tested
// first.
Error Bucket::writable() const {
  if (tx_->done_) return ErrTxClosed;
  if (!tx_->writable_) return ErrTxNotWritable;
  return {};
}

std::unique_ptr<Bucket> Bucket::open(std::string_view value) {
  auto child = std::make_unique<Bucket>(tx_);
  if (value.size() < kBucketHeaderSize) {
    tx_->Fail(Error::Wrap("bucket value too short", ErrCorrupt));
    return nullptr;
  }
  // A writer's inline image must outlive the leaf entry it came from,
  // which this transaction may replace.
  if (tx_->writable_) value = tx_->arena_.Copy(value);
  const uint8_t* v = reinterpret_cast<const uint8_t*>(value.data());
  child->root_ = Load64(v + buckethdr::kRoot);
  child->sequence_ = Load64(v + buckethdr::kSequence);
  if (child->root_ == 0) {
    const uint8_t* img = v + kBucketHeaderSize;
    size_t len = value.size() - kBucketHeaderSize;
    const char* bad = ValidateNodePage(img, len);
    if (!bad && Load16(img + pagehdr::kFlags) != kLeafPage) bad = "inline bucket is not a leaf";
    if (!bad && Load32(img + pagehdr::kOverflow) != 0) bad = "inline bucket with overflow";
    if (bad) {
      tx_->Fail(Error::Wrap(std::string("inline bucket: ") + bad, ErrCorrupt));
      return nullptr;
    }
    child->inline_ = PageRef{img, len};
  } else if (child->root_ < kMetaPages) {
    tx_->Fail(Error::Wrap("bucket root names a meta page", ErrCorrupt));
    return nullptr;
  } else if (value.size() != kBucketHeaderSize) {
    // A paged bucket's value is the bare header.
    tx_->Fail(Error::Wrap("paged bucket with an inline image", ErrCorrupt));
    return nullptr;
  }
  return child;
}

// Opened buckets are cached by name, so repeated calls give the same object and spill() finds its
// changes. This bucket owns the result; DeleteBucket on the name destroys it.
Bucket* Bucket::GetBucket(std::string_view name) {
  auto it = buckets_.find(name);
  if (it != buckets_.end()) return it->second.get();
  Cursor c(this);
  std::string_view k, v;
  uint32_t flags = 0;
  // Seek can stop on a neighbouring key when name is absent, hence the comparison.
  if (!c.Seek(name, &k, &v, &flags) || k != name || !(flags & kBucketLeafFlag)) return nullptr;
  auto child = open(v);
  if (!child) return nullptr;
  Bucket* out = child.get();
  buckets_.emplace(std::string(name), std::move(child));
  return out;
}

std::pair<Bucket*, Error> Bucket::CreateBucket(std::string_view name) {
  if (Error e = writable()) return {nullptr, e};
  if (name.empty()) return {nullptr, ErrBucketNameRequired};
  if (name.size() > kMaxKeySize) return {nullptr, ErrKeyTooLarge};
  Cursor c(this);
  std::string_view k, v;
  uint32_t flags = 0;
  bool found = c.Seek(name, &k, &v, &flags) && k == name;
  if (tx_->err_) return {nullptr, tx_->err_};
  if (found) return {nullptr, (flags & kBucketLeafFlag) ? ErrBucketExists : ErrIncompatibleValue};
  // An empty bucket: header with root 0, then an empty leaf image.
  std::string value(kBucketHeaderSize + kPageHeaderSize, '\0');
  Store16(reinterpret_cast<uint8_t*>(value.data()) + kBucketHeaderSize + pagehdr::kFlags, kLeafPage);
  Node* leaf = c.LeafNode();
  if (leaf->Set(name, value, kBucketLeafFlag) == 0) leaf->FixFirstKey();
  if (tx_->err_) return {nullptr, tx_->err_};
  Bucket* b = GetBucket(name);
  if (!b) return {nullptr, tx_->err_ ? tx_->err_ : ErrCorrupt};
  return {b, {}};
}

// Only ErrBucketExists is turned into success. A plain value under the name still comes back as
// ErrIncompatibleValue.
std::pair<Bucket*, Error> Bucket::CreateBucketIfNotExists(std::string_view name) {
  auto [b, err] = CreateBucket(name);
  if (err.Is(ErrBucketExists)) {
    Bucket* got = GetBucket(name);
    if (!got) return {nullptr, tx_->err_ ? tx_->err_ : ErrCorrupt};
    return {got, {}};
  }
  return {b, err};
}

// Works from the inside out: nested buckets, then the child's own pages, then the cached object,
// and last the entry in this tree.
Error Bucket::DeleteBucket(std::string_view name) {
  dropPutLeaf();
  if (Error e = writable()) return e;
  if (name.empty()) return ErrBucketNameRequired;
  Cursor c(this);
  std::string_view k, v;
  uint32_t flags = 0;
  bool found = c.Seek(name, &k, &v, &flags) && k == name;
  if (tx_->err_) return tx_->err_;
  if (!found) return ErrBucketNotFound;
  if (!(flags & kBucketLeafFlag)) return ErrIncompatibleValue;
  Bucket* child = GetBucket(name);
  if (!child) return tx_->err_ ? tx_->err_ : ErrCorrupt;
  // Sub-buckets first, so their pages are released too.
  std::vector<std::string> subs;
  // Names are copied out first and deleted after the walk, because each deletion changes the tree
  // that the cursor is moving through.
  Error e = child->ForEach([&](std::string_view key, std::string_view, bool isBucket) {
    if (isBucket) subs.emplace_back(key);
    return Error{};
  });
  if (e) return e;
  for (const std::string& s : subs) {
    if (Error e2 = child->DeleteBucket(s)) return e2;
  }
  child->freeAll(true);
  if (tx_->err_) return tx_->err_;
  // Destroys the child, so the local pointer and others obtained from GetBucket for this name
  // dangle from here on.
  buckets_.erase(buckets_.find(name));
  // The cursor's path may have been materialised differently meanwhile.
  Cursor c2(this);
  if (!c2.Seek(name, &k, &v, &flags) || k != name) return tx_->err_ ? tx_->err_ : ErrCorrupt;
  c2.LeafNode()->Del(name);
  return tx_->err_;
}

// On false, *value is left untouched. A key that holds a sub-bucket gives the same answer as an
// absent one.
bool Bucket::Get(std::string_view key, std::string_view* value) {
  Cursor c(this);
  std::string_view k, v;
  uint32_t flags = 0;
  if (!c.Seek(key, &k, &v, &flags) || k != key || (flags & kBucketLeafFlag)) return false;
  *value = v;
  return true;
}

// Takes one of two routes to the leaf: the cached one if the key falls in its range, or a fresh
// descent that refills the cache. Both refuse to overwrite a sub-bucket.
Error Bucket::Put(std::string_view key, std::string_view value) {
  if (Error e = writable()) return e;
  if (key.empty()) return ErrKeyRequired;
  if (key.size() > kMaxKeySize) return ErrKeyTooLarge;
  if (value.size() > kMaxValueSize) return ErrValueTooLarge;
  // The top-level tree holds bucket values only; readers of the file rely on it.
  if (this == &tx_->Root()) return ErrIncompatibleValue;
  if (tx_->err_) return tx_->err_;
  Node* leaf = putLeaf_;
  const KeyHead head = KeyHead::Of(key);
  // The range includes its low bound and excludes its high one: with "g" and "m", the keys "g" and
  // "lz" use the cached leaf and "m" descends. A missing bound leaves that side open.
  if (leaf && (!putHasLo_ || CompareKeys(head, key, putLoHead_, putLo_) >= 0) &&
      (!putHasHi_ || CompareKeys(head, key, putHiHead_, putHi_) < 0)) {
    if (leaf->HoldsBucket(key)) return ErrIncompatibleValue;
  } else {
    // Cleared before the descent, since an error return after LeafBounds would otherwise leave the
    // old leaf paired with new bounds.
    putLeaf_ = nullptr;
    Cursor c(this);
    uint32_t flags = 0;
    bool found = c.SeekExact(key, &flags);
    if (tx_->err_) return tx_->err_;
    if (found && (flags & kBucketLeafFlag)) return ErrIncompatibleValue;
    c.LeafBounds(&putLo_, &putLoHead_, &putHasLo_, &putHi_, &putHiHead_, &putHasHi_);
    leaf = c.LeafNode();
    if (tx_->err_) return tx_->err_;
    putLeaf_ = leaf;
  }
  // Only a new first entry can be below the key that leads to this leaf.
  const size_t at = leaf->Set(key, value, 0);
  if (at == 0) leaf->FixFirstKey();
  // A 128th entry placed at index 127 splits the leaf at once; placed at index 50, it splits only
  // if Size() has reached a page.
  if (leaf->inodes.size() >= kEagerSplitEntries && !tx_->err_) {
    // A key that went to the end of the leaf suggests keys arriving in order;
    // otherwise the leaf is halved once it outgrows a page, so that the
    // halves still fill their pages well at commit.
    const bool inOrder = at + 1 == leaf->inodes.size();
    if (inOrder || leaf->Size() >= tx_->PageSize()) leaf->SplitNow(inOrder);
  }
  return tx_->err_;
}

// Deleting an absent key succeeds without changing a leaf; a key that holds a sub-bucket is
// refused.
Error Bucket::Delete(std::string_view key) {
  dropPutLeaf();
  if (Error e = writable()) return e;
  Cursor c(this);
  std::string_view k, v;
  uint32_t flags = 0;
  bool found = c.Seek(key, &k, &v, &flags) && k == key;
  if (tx_->err_) return tx_->err_;
  if (!found) return {};
  if (flags & kBucketLeafFlag) return ErrIncompatibleValue;
  // Del works from a private copy, as the caller's key may itself be a view into this tree.
  std::string copy(key);
  c.LeafNode()->Del(copy);
  return tx_->err_;
}

// The loop ends alike at the last entry and at a damaged page, so the final return of tx_->err_ is
// what tells them apart.
Error Bucket::ForEach(const std::function<Error(std::string_view, std::string_view, bool)>& fn) {
  Cursor c(this);
  std::string_view k, v;
  uint32_t flags = 0;
  for (bool ok = c.First(&k, &v, &flags); ok; ok = c.Next(&k, &v, &flags)) {
    if (Error e = fn(k, v, (flags & kBucketLeafFlag) != 0)) return e;
  }
  return tx_->err_;
}

// Sets either *node or *page. Nodes are looked up before stored pages, so that a reader within the
// transaction sees its own changes.
void Bucket::pageNode(pgid_t id, bool isRoot, PageRef* page, Node** node) {
  *node = nullptr;
  if (isRoot && rootNode_) {
    *node = rootNode_;
    return;
  }
  if (isRoot && root_ == 0) {
    *page = inline_;
    return;
  }
  auto it = nodes_.find(id);
  if (it != nodes_.end()) {
    *node = it->second;
    return;
  }
  *page = tx_->Page(id);
}

// Returns the node for a page, creating it on first use and linking it to its parent, or making it
// the root if there is none. Callers must therefore come down from the root, parents first.
Node* Bucket::node(pgid_t id, Node* parent, std::string_view keyInParent) {
  auto it = nodes_.find(id);
  if (it != nodes_.end()) return it->second;
  Node* n = tx_->newNode(this);
  n->parent = parent;
  n->key = keyInParent;
  if (parent) {
    parent->children.push_back(n);
  } else {
    rootNode_ = n;
  }
  PageRef p = root_ == 0 ? inline_ : tx_->Page(id);
  n->Read(p);
  // An inline root occupies no page, so its pgid is 0, while mapId keeps the id it is filed under
  // in nodes_.
  n->pgid = root_ == 0 ? 0 : id;
  n->mapId = id;
  if (root_ == 0) n->overflow = 0;
  nodes_[id] = n;
  return n;
}

// True for a changed bucket that is a single leaf without sub-buckets and takes at most a quarter
// page, header included. With 4096-byte pages, 1024 bytes pass and 1025 do not.
bool Bucket::inlineable() const {
  const Node* n = rootNode_;
  if (!n || !n->isLeaf) return false;
  size_t size = kPageHeaderSize;
  for (const Inode& in : n->inodes) {
    if (in.flags & kBucketLeafFlag) return false;
    size += kElementSize + in.key().size() + in.value().size();
    if (size > tx_->PageSize() / 4) return false;
  }
  return true;
}

// kStop merely ends the walk early. Real damage takes the same exit: out is emptied and the result
// is false.
bool Bucket::fitsOneLeaf(std::vector<Inode>* out) {
  static const Error kStop = Error::New("stop");
  const size_t limit = tx_->PageSize() / 4;
  size_t size = kPageHeaderSize;
  Error e = ForEach([&](std::string_view k, std::string_view v, bool isBucket) -> Error {
    size += kElementSize + k.size() + v.size();
    if (isBucket || size > limit) return kStop;
    out->push_back(Inode{0, 0, k, v});
    return {};
  });
  if (e) out->clear();
  return !e;
}

std::string Bucket::inlineValue() const {
  std::string out(kBucketHeaderSize + rootNode_->Size(), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  Store64(p + buckethdr::kRoot, 0);
  Store64(p + buckethdr::kSequence, sequence_);
  rootNode_->Write(p + kBucketHeaderSize);
  return out;
}

// Releases a subtree, using the changed node where one exists because its child list is newer than
// the page's. The depth limit ends the recursion if damaged pages form a loop.
void Bucket::freePages(pgid_t id, int depth) {
  if (depth > kMaxDepth) {
    tx_->Fail(Error::Wrap("tree too deep", ErrCorrupt));
    return;
  }
  auto it = nodes_.find(id);
  if (it != nodes_.end()) {
    Node* n = it->second;
    std::vector<pgid_t> kids;
    if (!n->isLeaf)
      for (const Inode& in : n->inodes) kids.push_back(in.pgid);
    // The child ids were copied beforehand, so the descent does not rely on the node after it is
    // freed.
    n->Free();
    for (pgid_t k : kids) freePages(k, depth + 1);
    return;
  }
  PageRef p = tx_->Page(id);
  if (tx_->err_) return;
  std::vector<pgid_t> kids;
  if (!p.isLeaf())
    for (size_t i = 0; i < p.count(); i++) kids.push_back(p.branchChild(i));
  // A page with overflow 2 occupies three consecutive pages, and all three are released.
  tx_->freeRun(id, size_t{p.overflow()} + 1);
  for (pgid_t k : kids) freePages(k, depth + 1);
}

// Does nothing for an inline bucket, which owns no pages. spill() passes false because it still
// tests rootNode_ afterwards to learn whether the child changed.
void Bucket::freeAll(bool dropNodes) {
  dropPutLeaf();
  if (root_ == 0) return;
  freePages(root_, 0);
  root_ = 0;
  if (dropNodes) {
    nodes_.clear();
    rootNode_ = nullptr;
  }
}

void Bucket::rebalance() {
  dropPutLeaf();
  // In id order, so that the same changes always give the same file.
  std::vector<std::pair<pgid_t, Node*>> all(nodes_.begin(), nodes_.end());
  // Ids are unique map keys, so the pointer half of a pair never decides the order.
  std::sort(all.begin(), all.end());
  for (auto& [id, n] : all) n->Rebalance();
  for (auto& [name, child] : buckets_) child->rebalance();
}

Error Bucket::spill() {
  dropPutLeaf();
  for (auto& [name, child] : buckets_) {
    std::string value;
    std::vector<Inode> flat;
    if (child->inlineable()) {
      value = child->inlineValue();
      child->freeAll(false);
    } else if (child->rootNode_ && !child->rootNode_->isLeaf && child->fitsOneLeaf(&flat)) {
      // Its contents fit one leaf although its tree has not collapsed yet:
      // stored inline, as the inline rule asks of every written bucket.
      Node leaf(child.get());
      leaf.isLeaf = true;
      leaf.inodes = std::move(flat);
      value.assign(kBucketHeaderSize + leaf.Size(), '\0');
      uint8_t* p = reinterpret_cast<uint8_t*>(value.data());
      Store64(p + buckethdr::kRoot, 0);
      Store64(p + buckethdr::kSequence, child->sequence_);
      leaf.Write(p + kBucketHeaderSize);
      child->freeAll(false);
    } else {
      if (Error e = child->spill()) return e;
      value.assign(kBucketHeaderSize, '\0');
      uint8_t* p = reinterpret_cast<uint8_t*>(value.data());
      Store64(p + buckethdr::kRoot, child->root_);
      Store64(p + buckethdr::kSequence, child->sequence_);
    }
    if (!child->rootNode_) continue;  // unchanged: keeps its stored form
    Cursor c(this);
    std::string_view k, v;
    uint32_t flags = 0;
    if (!c.Seek(name, &k, &v, &flags) || k != name || !(flags & kBucketLeafFlag)) {
      return tx_->err_ ? tx_->err_ : Error::Wrap("bucket vanished during commit", ErrCorrupt);
    }
    c.LeafNode()->Set(name, value, kBucketLeafFlag);
  }
  if (tx_->err_) return tx_->err_;
  if (!rootNode_) return {};
  if (Error e = rootNode_->Spill()) return e;
  rootNode_ = rootNode_->Root();
  root_ = rootNode_->pgid;
  return {};
}

}  // namespace kvdb
