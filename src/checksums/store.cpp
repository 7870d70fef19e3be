#include "src/checksums/store.h"

#include <chrono>
#include <memory>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "src/checksums/hasher.h"
#include "src/json/record.h"

namespace checksums {

const Error ErrIsDir = Error::New("not a file");
const Error ErrChanged = Error::New("file changed while it was hashed");

namespace {

bool below(const std::string& key, const std::string& path) {
  return key.size() > path.size() && key.compare(0, path.size(), path) == 0 && key[path.size()] == '/';
}

bool sameStat(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.size == b.size && ModTimeOf(a) == ModTimeOf(b);
}

}  // namespace

std::pair<int64_t, int64_t> ModTimeOf(const fs::FileInfo& info) {
  if (info.mod_sec != 0 || info.mod_nsec != 0) return {info.mod_sec, info.mod_nsec};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info.mod_time.time_since_epoch()).count();
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return {sec, nsec};
}

bool Record::Matches(const fs::FileInfo& info) const {
  return !info.is_dir && info.size == size && ModTimeOf(info) == std::make_pair(mod_sec, mod_nsec);
}

std::string EncodeRecord(const Record& r) {
  boost::json::object o;
  o["sha256"] = r.sha256;
  o["size"] = r.size;
  o["modSec"] = r.mod_sec;
  o["modNsec"] = r.mod_nsec;
  return boost::json::serialize(o);
}

Error DecodeRecord(const std::string& text, Record& out) {
  Record r;
  json::RecordReader in(text, "checksum record");
  in.Text("sha256", r.sha256).Int("size", r.size).Int("modSec", r.mod_sec).Int("modNsec", r.mod_nsec);
  if (in.Err()) return in.Err();
  out = std::move(r);
  return Error();
}

// The bucket is made by the first record, so a server that stored no
// digest keeps its database as it was.
Error Store::Put(const std::string& path, const Record& r) {
  return kvstore::SetStringInMade(*kv_, kBucket, path, EncodeRecord(r));
}

std::pair<Record, bool> Store::Get(const std::string& path) {
  auto [text, found] = kv_->GetStringIn(kBucket, path);
  Record r;
  if (!found || DecodeRecord(text, r)) return {Record(), false};
  return {r, true};
}

Error Store::Move(const std::string& old_path, const std::string& new_path) {
  if (old_path == new_path) return Error();
  auto [all, err] = kvstore::ListStringsInMade(*kv_, kBucket);
  if (err) return err;
  // Stale records where the moved entries land would otherwise outlive
  // them (a record of a file deleted outside the server).
  for (const auto& [key, text] : all) {
    if ((key == new_path || below(key, new_path)) && !(key == old_path || below(key, old_path))) {
      if (Error derr = kv_->DelStringIn(kBucket, key)) return derr;
    }
  }
  for (const auto& [key, text] : all) {
    if (key != old_path && !below(key, old_path)) continue;
    const std::string moved = new_path + key.substr(old_path.size());
    if (Error serr = kv_->SetStringIn(kBucket, moved, text)) return serr;
    if (Error derr = kv_->DelStringIn(kBucket, key)) return derr;
  }
  return Error();
}

Error Store::Drop(const std::string& path) {
  auto [all, err] = kvstore::ListStringsInMade(*kv_, kBucket);
  if (err) return err;
  for (const auto& [key, text] : all) {
    if (key != path && !below(key, path)) continue;
    if (Error derr = kv_->DelStringIn(kBucket, key)) return derr;
  }
  return Error();
}

Error Store::PutFinished(fs::ISimpleFS& fsys, const std::string& path,
                         const std::optional<std::string>& sha256_hex) {
  if (!sha256_hex) {
    auto [r, err] = Compute(fsys, path);
    if (err) return err;
    return Put(path, r);
  }
  auto [info, serr] = fsys.Stat(path);
  if (serr) return serr;
  Record r;
  r.sha256 = *sha256_hex;
  r.size = info.size;
  std::tie(r.mod_sec, r.mod_nsec) = ModTimeOf(info);
  return Put(path, r);
}

std::pair<Record, Error> Store::Lookup(fs::ISimpleFS& fsys, const std::string& path) {
  auto [info, serr] = fsys.Stat(path);
  if (serr) return {Record(), serr};
  if (info.is_dir) return {Record(), ErrIsDir};
  auto [stored, found] = Get(path);
  if (found && stored.Matches(info)) return {stored, Error()};
  auto [r, cerr] = Compute(fsys, path);
  if (cerr) return {Record(), cerr};
  if (Error perr = Put(path, r)) return {Record(), perr};
  return {r, Error()};
}

std::pair<Record, Error> Compute(fs::ISimpleFS& fsys, const std::string& path) {
  constexpr int kTries = 3;
  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto [before, serr] = fsys.Stat(path);
    if (serr) return {Record(), serr};
    if (before.is_dir) return {Record(), ErrIsDir};
    auto [reader, rerr] = fsys.GetFileReader(path);
    if (rerr) return {Record(), rerr};
    if (!buf) buf.reset(new char[kBuf]);
    Hasher h;
    Error readErr;
    for (;;) {
      auto [n, err] = reader->Read(buf.get(), kBuf);
      h.Update(buf.get(), n);
      if (err) {
        if (!err.Is(errors::ErrEOF)) readErr = err;
        break;
      }
      if (n == 0) break;
    }
    // A failed close of a read-only handle loses nothing.
    (void)reader->Close();
    if (readErr) return {Record(), readErr};
    auto [after, aerr] = fsys.Stat(path);
    if (aerr) return {Record(), aerr};
    if (!sameStat(before, after)) continue;
    Record r;
    r.sha256 = h.FinalHex();
    r.size = after.size;
    std::tie(r.mod_sec, r.mod_nsec) = ModTimeOf(after);
    return {r, Error()};
  }
  return {Record(), ErrChanged};
}

}  // namespace checksums
