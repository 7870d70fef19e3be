#include "src/kvstore/filedbpvd/provider.h"

#include <cstring>
#include <vector>

#include "src/base/clean_path.h"
#include "src/kvstore/filedbpvd/db/snapshot.h"

namespace filedbpvd {

using kvdb::Bucket;
using kvdb::Tx;

namespace {

constexpr size_t kMaxVarintLen = 10;
constexpr size_t kFloatLen = 64;

// Seven bits a byte, lowest first, with the high bit set on all but the last byte: 300 gives 0xAC
// 0x02.
void putUvarint(std::string* out, uint64_t x) {
  while (x >= 0x80) {
    out->push_back(static_cast<char>(static_cast<uint8_t>(x) | 0x80));
    x >>= 7;
  }
  out->push_back(static_cast<char>(x));
}

// Unsigned varint: bytes read; 0 when the input ends first; negative when
// the number does not fit 64 bits.
int uvarint(std::string_view b, uint64_t* out) {
  uint64_t x = 0;
  unsigned s = 0;
  for (size_t i = 0; i < b.size(); i++) {
    // Ten bytes have already asked for another, more than 64 bits can need.
    if (i == kMaxVarintLen) {
      *out = 0;
      return -static_cast<int>(i + 1);
    }
    uint8_t c = static_cast<uint8_t>(b[i]);
    if (c < 0x80) {
      // The tenth byte lands at bit 63, so only 0 or 1 still fits.
      if (i == kMaxVarintLen - 1 && c > 1) {
        *out = 0;
        return -static_cast<int>(i + 1);
      }
      *out = x | uint64_t{c} << s;
      return static_cast<int>(i + 1);
    }
    x |= uint64_t{c & 0x7fu} << s;
    s += 7;
  }
  *out = 0;
  return 0;
}

}  // namespace

// Zigzag keeps small negative numbers short: 3 becomes 6, and -3 becomes ~(-6) = 5, one byte each.
std::string EncodeInt64(int64_t v) {
  uint64_t ux = static_cast<uint64_t>(v) << 1;
  if (v < 0) ux = ~ux;
  std::string out;
  putUvarint(&out, ux);
  return out;
}

int DecodeInt64(std::string_view b, int64_t* v) {
  uint64_t ux;
  int n = uvarint(b, &ux);
  int64_t x = static_cast<int64_t>(ux >> 1);
  // An odd number was negative: 5 >> 1 is 2, and ~2 is -3.
  if (ux & 1) x = ~x;
  *v = n > 0 ? x : 0;
  return n;
}

// The bit pattern is copied, not converted, so the value comes back exactly. 1.0 takes 9 varint
// bytes and the remaining 55 are zeros.
std::string float64ToBytes(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  std::string out;
  putUvarint(&out, bits);
  out.resize(kFloatLen, '\0');
  return out;
}

// Input of any length is fitted to 64 bytes first; the varint ends itself, so the padding is never
// read as part of the number. A malformed varint gives 0.
double bytesToFloat64(std::string_view b) {
  std::string buf(kFloatLen, '\0');
  std::memcpy(buf.data(), b.data(), std::min(b.size(), kFloatLen));
  uint64_t bits;
  if (uvarint(buf, &bits) <= 0) bits = 0;
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

std::pair<std::shared_ptr<FileDBPvd>, Error> New(const std::string& dbPath, int64_t maxStrLen) {
  std::string dir = base::CleanPath(dbPath);
  std::string file;
  if (dir != ".") {
    file = dir;
    if (file.back() != '/') file.push_back('/');
  }
  file.append(kDBFileName);
  auto [db, err] = kvdb::DB::Open(file);
  if (err) return {nullptr, err};
  for (const char* name : kTypedBuckets) {
    Error e = db->Update([&](Tx& tx) { return tx.CreateBucketIfNotExists(name).second; });
    if (e) return {nullptr, e};
  }
  return {std::make_shared<FileDBPvd>(dbPath, std::move(db), maxStrLen), Error()};
}

Error FileDBPvd::Close() { return db_->Close(); }

std::pair<kvstore::StoreSnapshot, Error> FileDBPvd::Snapshot() {
  auto [tx, err] = db_->Begin(false);
  if (err) return {kvstore::StoreSnapshot{}, err};
  auto [snap, snapErr] = kvdb::Snapshot::New(std::move(tx));
  if (snapErr) return {kvstore::StoreSnapshot{}, snapErr};
  const uint64_t size = snap->Size();
  return {kvstore::StoreSnapshot{std::move(snap), size}, Error()};
}

Error FileDBPvd::ClearLocks() {
  return db_->Update([](Tx& tx) {
    Bucket* b = tx.GetBucket("locks");
    if (!b) return tx.Err() ? tx.Err() : ErrBucketNotFound;
    std::vector<std::string> keys;
    if (Error e = b->ForEach([&](std::string_view k, std::string_view, bool isBucket) {
          if (!isBucket) keys.emplace_back(k);
          return Error();
        }))
      return e;
    for (const std::string& k : keys)
      if (Error e = b->Delete(k)) return e;
    return Error();
  });
}

std::pair<std::vector<std::string>, Error> FileDBPvd::Namespaces() {
  std::vector<std::string> names;
  Error err = db_->View([&](Tx& tx) {
    return tx.Root().ForEach([&](std::string_view k, std::string_view, bool isBucket) {
      if (isBucket) names.emplace_back(k);
      return Error();
    });
  });
  if (err) return {{}, err};
  return {std::move(names), Error()};
}

std::pair<std::string, bool> FileDBPvd::read(std::string_view ns, std::string_view key, size_t limit, bool pad) {
  std::string out;
  bool found = false;
  Error err = db_->View([&](Tx& tx) {
    Bucket* b = tx.GetBucket(ns);
    std::string_view v;
    if (!b || !b->Get(key, &v)) return tx.Err();  // absent, or a read stopped by damage
    found = true;
    out.assign(v.substr(0, limit));
    if (pad) out.resize(limit, '\0');
    return Error();
  });
  // Reads have a found flag and no error: one that cannot be done (a closed
  // database, a damaged page) finds nothing; the writes report the cause.
  if (err) return {std::string(), false};
  return {out, found};
}

Error FileDBPvd::put(std::string_view ns, std::string_view key, std::string_view value) {
  return db_->Update([&](Tx& tx) {
    Bucket* b = tx.GetBucket(ns);
    if (!b) return tx.Err() ? tx.Err() : ErrBucketNotFound;
    return b->Put(key, value);
  });
}

Error FileDBPvd::del(std::string_view ns, std::string_view key) {
  return db_->Update([&](Tx& tx) {
    Bucket* b = tx.GetBucket(ns);
    if (!b) return tx.Err() ? tx.Err() : ErrBucketNotFound;
    return b->Delete(key);
  });
}

Error FileDBPvd::AddNamespace(const std::string& ns) {
  return db_->Update([&](Tx& tx) { return tx.CreateBucketIfNotExists(ns).second; });
}

Error FileDBPvd::DelNamespace(const std::string& ns) {
  // No bucket can have the empty name: it is as absent as any missing one.
  if (ns.empty()) return ErrBucketNotFound;
  return db_->Update([&](Tx& tx) { return tx.DeleteBucket(ns); });
}

Error FileDBPvd::DelBool(const std::string& key) { return del("bools", key); }

std::pair<bool, bool> FileDBPvd::GetBool(const std::string& key) {
  // Padding to one byte makes v[0] valid even for an empty stored value, which then reads as
  // false.
  auto [v, found] = read("bools", key, 1, true);
  if (!found) return {false, false};
  return {v[0] == 1, true};
}

Error FileDBPvd::SetBool(const std::string& key, bool val) {
  return put("bools", key, std::string(1, val ? '\x01' : '\x00'));
}

Error FileDBPvd::DelFloat(const std::string& key) { return del("floats", key); }

std::pair<double, bool> FileDBPvd::GetFloat(const std::string& key) {
  auto [v, found] = read("floats", key, kFloatLen, true);
  if (!found) return {0, false};
  return {bytesToFloat64(v), true};
}

Error FileDBPvd::SetFloat(const std::string& key, double val) { return put("floats", key, float64ToBytes(val)); }

// Int and Int64 calls share the "int64s" bucket: SetInt on a key replaces what SetInt64 stored
// there.
Error FileDBPvd::DelInt(const std::string& key) { return DelInt64In("int64s", key); }
std::pair<int64_t, bool> FileDBPvd::GetInt(const std::string& key) { return GetInt64In("int64s", key); }
Error FileDBPvd::SetInt(const std::string& key, int64_t val) { return SetInt64In("int64s", key, val); }
Error FileDBPvd::DelInt64(const std::string& key) { return DelInt64In("int64s", key); }
std::pair<int64_t, bool> FileDBPvd::GetInt64(const std::string& key) { return GetInt64In("int64s", key); }
Error FileDBPvd::SetInt64(const std::string& key, int64_t val) { return SetInt64In("int64s", key, val); }

Error FileDBPvd::DelInt64In(const std::string& ns, const std::string& key) { return del(ns, key); }

std::pair<int64_t, bool> FileDBPvd::GetInt64In(const std::string& ns, const std::string& key) {
  // Zero-filling lets a short value decode: the varint stops at its own last byte. An empty stored
  // value therefore reads as 0, found.
  auto [v, found] = read(ns, key, kMaxVarintLen, true);
  if (!found) return {0, false};
  int64_t x;
  // A number that does not fit 64 bits is reported as not found.
  if (DecodeInt64(v, &x) <= 0) return {0, false};
  return {x, true};
}

Error FileDBPvd::SetInt64In(const std::string& ns, const std::string& key, int64_t val) {
  std::string enc = EncodeInt64(val);
  return put(ns, key, enc);
}

std::pair<std::map<std::string, int64_t>, Error> FileDBPvd::ListInt64sIn(const std::string& ns) {
  std::map<std::string, int64_t> out;
  Error e = db_->View([&](Tx& tx) {
    Bucket* b = tx.GetBucket(ns);
    if (!b) return tx.Err() ? tx.Err() : ErrBucketNotFound;
    return b->ForEach([&](std::string_view k, std::string_view v, bool isBucket) {
      if (isBucket) return Error();
      int64_t x;
      if (DecodeInt64(v, &x) <= 0) return Error::New("fail to parse int64 for key (" + std::string(k) + ")");
      out[std::string(k)] = x;
      return Error();
    });
  });
  if (e) return {{}, e};
  return {std::move(out), Error()};
}

Error FileDBPvd::DelString(const std::string& key) { return DelStringIn("strings", key); }
std::pair<std::string, bool> FileDBPvd::GetString(const std::string& key) { return GetStringIn("strings", key); }
Error FileDBPvd::SetString(const std::string& key, const std::string& val) { return SetStringIn("strings", key, val); }

Error FileDBPvd::DelStringIn(const std::string& ns, const std::string& key) { return del(ns, key); }

std::pair<std::string, bool> FileDBPvd::GetStringIn(const std::string& ns, const std::string& key) {
  // A negative maximum is taken as 0, as the cast would otherwise turn it into a huge limit. A
  // value stored under a larger maximum comes back cut to the present one.
  size_t limit = maxStrLen_ > 0 ? static_cast<size_t>(maxStrLen_) : 0;
  return read(ns, key, limit, false);
}

Error FileDBPvd::SetStringIn(const std::string& ns, const std::string& key, const std::string& val) {
  // Lengths are counted in bytes and compared as signed numbers, so a negative maximum refuses
  // even an empty text.
  if (static_cast<int64_t>(val.size()) > maxStrLen_)
    return Error::New("can not set string value longer than " + std::to_string(maxStrLen_));
  return put(ns, key, val);
}

std::pair<std::map<std::string, std::string>, Error> FileDBPvd::ListStringsIn(const std::string& ns) {
  std::map<std::string, std::string> out;
  Error e = db_->View([&](Tx& tx) {
    Bucket* b = tx.GetBucket(ns);
    if (!b) return tx.Err() ? tx.Err() : ErrBucketNotFound;
    return b->ForEach([&](std::string_view k, std::string_view v, bool isBucket) {
      if (!isBucket) out[std::string(k)] = std::string(v);
      return Error();
    });
  });
  if (e) return {{}, e};
  return {std::move(out), Error()};
}

Error FileDBPvd::TryLock(const std::string& key) {
  return db_->Update([&](Tx& tx) {
    Bucket* b = tx.GetBucket("locks");
    if (!b) return tx.Err() ? tx.Err() : ErrBucketNotFound;
    std::string_view v;
    if (b->Get(key, &v)) return kvstore::ErrLocked;
    if (tx.Err()) return tx.Err();
    return b->Put(key, "");
  });
}

Error FileDBPvd::Unlock(const std::string& key) {
  return db_->Update([&](Tx& tx) {
    Bucket* b = tx.GetBucket("locks");
    if (!b) return tx.Err() ? tx.Err() : ErrBucketNotFound;
    std::string_view v;
    // A read stopped by damage is not an absent lock.
    if (!b->Get(key, &v)) return tx.Err() ? tx.Err() : kvstore::ErrNoLock;
    return b->Delete(key);
  });
}

}  // namespace filedbpvd
