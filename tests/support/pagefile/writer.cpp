#include "tests/support/pagefile/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "tests/support/pagefile/bytes.h"

namespace testsupport::pagefile {

namespace {

struct WEntry {
  std::string key, value;
  uint32_t flags = 0;
};

class Writer {
 public:
  explicit Writer(const WriteOptions& o) : o_(o), P_(o.pageSize) {}

  std::string Run(const Content& content) {
    next_ = 2 + o_.freePages;
    for (uint64_t k = 0; k < o_.freePages; k++) free_.push_back(2 + k);
    std::vector<WEntry> top;
    for (auto& [name, entries] : content) {
      std::vector<WEntry> es;
      size_t bytes = 16;
      for (auto& [k, v] : entries) {
        es.push_back({k, v, 0});
        bytes += 16 + k.size() + v.size();
      }
      std::string value;
      if (bytes <= P_ / 4) {
        value = InlineBucketValue(entries);
      } else {
        value.assign(16, '\0');
        put64(value, 0, writeTree(es));
      }
      top.push_back({name, value, kBucketValue});
    }
    uint64_t root = writeTree(top);
    // The free list: its own size depends only on the number of ids.
    uint64_t n = o_.freePages + o_.trailingFreePages;
    bool longForm = n >= 0xFFFF;
    size_t size = (longForm ? 24 : 16) + 8 * n;
    uint64_t flPages = size / P_ + 1;
    uint64_t flId = next_;
    next_ += flPages;
    for (uint64_t k = 0; k < o_.trailingFreePages; k++) free_.push_back(next_ + k);
    next_ += o_.trailingFreePages;
    std::string fl(flPages * P_, '\0');
    put64(fl, 0, flId);
    put16(fl, 8, kFreelist);
    put16(fl, 10, longForm ? 0xFFFF : static_cast<uint16_t>(n));
    put32(fl, 12, static_cast<uint32_t>(flPages - 1));
    size_t at = 16;
    if (longForm) {
      put64(fl, 16, n);
      at = 24;
    }
    for (uint64_t id : free_) {
      put64(fl, at, id);
      at += 8;
    }
    runs_[flId] = std::move(fl);

    uint64_t hwm = next_;
    std::string file(std::max<uint64_t>(hwm * P_, o_.fileSize), '\0');
    for (int i = 0; i < 2; i++) {
      uint64_t txid = o_.txid % 2 == static_cast<uint64_t>(i) ? o_.txid : o_.txid - 1;
      MetaRec m;
      m.pageSize = P_;
      m.root = root;
      m.freelist = flId;
      m.hwm = hwm;
      m.txid = txid;
      std::string rec = EncodeMeta(m, !o_.zeroChecksum);
      put64(file, i * P_, static_cast<uint64_t>(i));
      put16(file, i * P_ + 8, kMetaFlag);
      file.replace(i * P_ + 16, 64, rec);
    }
    for (auto& [id, bytes] : runs_) file.replace(id * P_, bytes.size(), bytes);
    return file;
  }

 private:
  static size_t leafSize(const std::vector<WEntry>& es, size_t from, size_t to) {
    size_t s = 16;
    for (size_t i = from; i < to; i++) s += 16 + es[i].key.size() + es[i].value.size();
    return s;
  }

  uint64_t writeNode(const std::vector<WEntry>& es, size_t from, size_t to, bool leaf,
                     const std::vector<uint64_t>* children) {
    size_t size = 16;
    for (size_t i = from; i < to; i++) size += 16 + es[i].key.size() + (leaf ? es[i].value.size() : 0);
    uint64_t pages = size / P_ + 1;
    uint64_t id = next_;
    next_ += pages;
    std::string b(pages * P_, '\0');
    put64(b, 0, id);
    put16(b, 8, leaf ? kLeaf : kBranch);
    put16(b, 10, static_cast<uint16_t>(to - from));
    put32(b, 12, static_cast<uint32_t>(pages - 1));
    size_t data = 16 + 16 * (to - from);
    for (size_t i = from; i < to; i++) {
      size_t e = 16 + 16 * (i - from);
      const WEntry& w = es[i];
      if (leaf) {
        put32(b, e, w.flags);
        put32(b, e + 4, static_cast<uint32_t>(data - e));
        put32(b, e + 8, static_cast<uint32_t>(w.key.size()));
        put32(b, e + 12, static_cast<uint32_t>(w.value.size()));
      } else {
        put32(b, e, static_cast<uint32_t>(data - e));
        put32(b, e + 4, static_cast<uint32_t>(w.key.size()));
        put64(b, e + 8, (*children)[i]);
      }
      b.replace(data, w.key.size(), w.key);
      data += w.key.size();
      if (leaf) {
        b.replace(data, w.value.size(), w.value);
        data += w.value.size();
      }
    }
    runs_[id] = std::move(b);
    return id;
  }

  uint64_t writeTree(const std::vector<WEntry>& es) {
    size_t fill = o_.leafFill ? o_.leafFill : P_;
    std::vector<WEntry> level;  // first key of each child, value unused
    std::vector<uint64_t> ids;
    size_t i = 0;
    do {
      size_t j = i + 1;
      if (es.empty()) j = 0;
      while (j < es.size() && j - i < 65534 && leafSize(es, i, j + 1) <= fill) j++;
      ids.push_back(writeNode(es, i, j, true, nullptr));
      level.push_back({es.empty() ? std::string() : es[i].key, "", 0});
      i = j;
    } while (i < es.size());
    while (ids.size() > 1) {
      std::vector<WEntry> up;
      std::vector<uint64_t> upIds;
      size_t fan = o_.branchFanout ? o_.branchFanout : 65534;
      for (size_t a = 0; a < level.size();) {
        size_t b = a, size = 16;
        while (b < level.size() && b - a < fan && (b == a || size + 16 + level[b].key.size() <= P_)) {
          size += 16 + level[b].key.size();
          b++;
        }
        upIds.push_back(writeNode(level, a, b, false, &ids));
        up.push_back({level[a].key, "", 0});
        a = b;
      }
      // writeNode indexes children by element position in `level`.
      level = std::move(up);
      ids = std::move(upIds);
    }
    return ids.front();
  }

  WriteOptions o_;
  uint32_t P_;
  uint64_t next_ = 2;
  std::vector<uint64_t> free_;
  std::map<uint64_t, std::string> runs_;
};

}  // namespace

std::string Write(const Content& content, const WriteOptions& opts) { return Writer(opts).Run(content); }

std::string InitialFile(uint32_t P) {
  std::string f(4ull * P, '\0');
  for (int i = 0; i < 2; i++) {
    MetaRec m;
    m.pageSize = P;
    m.root = 3;
    m.freelist = 2;
    m.hwm = 4;
    m.txid = static_cast<uint64_t>(i);
    put64(f, i * P, static_cast<uint64_t>(i));
    put16(f, i * P + 8, kMetaFlag);
    f.replace(i * P + 16, 64, EncodeMeta(m));
  }
  put64(f, 2ull * P, 2);
  put16(f, 2ull * P + 8, kFreelist);
  put64(f, 3ull * P, 3);
  put16(f, 3ull * P + 8, kLeaf);
  return f;
}

std::string InlineBucketValue(const Entries& e) {
  size_t size = 32;
  for (auto& [k, v] : e) size += 16 + k.size() + v.size();
  std::string s(size, '\0');
  put16(s, 24, kLeaf);
  put16(s, 26, static_cast<uint16_t>(e.size()));
  size_t el = 32, data = 32 + 16 * e.size();
  for (auto& [k, v] : e) {
    put32(s, el + 4, static_cast<uint32_t>(data - el));
    put32(s, el + 8, static_cast<uint32_t>(k.size()));
    put32(s, el + 12, static_cast<uint32_t>(v.size()));
    s.replace(data, k.size(), k);
    s.replace(data + k.size(), v.size(), v);
    data += k.size() + v.size();
    el += 16;
  }
  return s;
}

bool SaveSparse(const std::string& path, const std::string& bytes, uint32_t P) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  static const std::string zero(65536, '\0');
  for (size_t off = 0; ok && off < bytes.size(); off += P) {
    size_t n = std::min<size_t>(P, bytes.size() - off);
    if (n <= zero.size() && std::memcmp(bytes.data() + off, zero.data(), n) == 0) continue;
    ok = ::pwrite(fd, bytes.data() + off, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace testsupport::pagefile
