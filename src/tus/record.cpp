#include "src/tus/record.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <tuple>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "src/json/record.h"

namespace tus {


std::string EncodeRecord(const Record& r) {
  boost::json::object o;
  o["user"] = r.user;
  o["path"] = r.path;
  o["metadata"] = r.metadata;
  o["size"] = r.size;
  o["offset"] = r.offset;
  o["expires"] = r.expires;
  return boost::json::serialize(o);
}

Error DecodeRecord(const std::string& text, Record& out) {
  Record r;
  json::RecordReader in(text, "tus record");
  in.Text("user", r.user).Text("path", r.path).Text("metadata", r.metadata);
  in.Int("size", r.size).Int("offset", r.offset).Int("expires", r.expires);
  if (in.Err()) return in.Err();
  out = std::move(r);
  return Error();
}

std::string TmpPath(const std::string& id) { return std::string(kTmpDir) + "/" + id; }

std::string NewID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for an upload id");
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char ch : b) {
    id.push_back(hex[ch >> 4]);
    id.push_back(hex[ch & 0xF]);
  }
  return id;
}

bool IsID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char ch : id) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

Error RecordStore::Put(const std::string& id, const Record& r) {
  return kvstore::SetStringInMade(*kv_, kBucket, id, EncodeRecord(r));
}

std::tuple<Record, bool, Error> RecordStore::Get(const std::string& id) {
  auto [text, found] = kv_->GetStringIn(kBucket, id);
  if (!found) return {Record(), false, Error()};
  Record r;
  if (Error err = DecodeRecord(text, r)) return {Record(), true, err};
  return {r, true, Error()};
}

Error RecordStore::Del(const std::string& id) { return kv_->DelStringIn(kBucket, id); }

std::pair<std::map<std::string, Record>, Error> RecordStore::List() {
  auto [all, err] = kvstore::ListStringsInMade(*kv_, kBucket);
  if (err) return {{}, err};
  std::map<std::string, Record> out;
  for (const auto& [id, text] : all) {
    Record r;
    if (!DecodeRecord(text, r)) out.emplace(id, std::move(r));
  }
  return {std::move(out), Error()};
}

}  // namespace tus
