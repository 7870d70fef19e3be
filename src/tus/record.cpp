#include "src/tus/record.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <tuple>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tus {

namespace {

Error field(const boost::json::object& o, const char* name, std::string& out) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return Error::New(std::string("tus record: member ") + name);
  out = std::string(v->get_string());
  return Error();
}

Error field(const boost::json::object& o, const char* name, int64_t& out) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_int64()) return Error::New(std::string("tus record: member ") + name);
  out = v->get_int64();
  return Error();
}

}  // namespace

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
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error::New("tus record: " + ec.message());
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return Error::New("tus record: not an object");
  Record r;
  for (Error err : {field(*o, "user", r.user), field(*o, "path", r.path), field(*o, "metadata", r.metadata),
                    field(*o, "size", r.size), field(*o, "offset", r.offset), field(*o, "expires", r.expires)}) {
    if (err) return err;
  }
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
