#include "src/handlers/fileshdr/upload_mgr.h"

#include <openssl/evp.h>

#include <cstdio>
#include <exception>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "src/base/equal_fold.h"
#include "src/handlers/util/util.h"
#include "src/json/read.h"
#include "src/json/write.h"
#include "src/web/context.h"
#include "src/web/context_base.h"
#include "src/web/util.h"

namespace fileshdr {

const Error ErrCreateExisting = Error::New("create upload info which already exists");
const Error ErrGreaterThanSize = Error::New("uploaded is greater than file size");
const Error ErrNotFound = Error::New("upload info not found");

namespace {

using base::EqualFoldASCII;
using json::KindName;

// Not json::bind::Assign: the record's messages name the struct field.
Error assignInt(int64_t& dst, const boost::json::value& v, std::string_view field) {
  // A null keeps the value dst already has, which is 0 for a fresh UploadInfo.
  if (v.is_null()) return Error();
  if (v.is_int64()) {
    dst = v.get_int64();
    return Error();
  }
  // The bound keeps the cast from wrapping to a negative number: 9223372036854775807 fits, one
  // more is refused. Doubles are refused too, even whole ones such as 1.0.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    dst = static_cast<int64_t>(v.get_uint64());
    return Error();
  }
  return Error::New("json: cannot unmarshal " + KindName(v) + " into Go struct field UploadInfo." +
                    std::string(field) + " of type int64");
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { json::AppendString(out, s, true); }

// Built by hand to fix the key order and spacing: path "a.txt" with size 10 and nothing received
// gives {"realFilePath":"a.txt","size":10,"uploaded":0}.
std::string EncodeUploadInfo(const UploadInfo& info) {
  std::string out = "{\"realFilePath\":";
  AppendJSONString(out, info.RealFilePath);
  out += ",\"size\":" + std::to_string(info.Size);
  out += ",\"uploaded\":" + std::to_string(info.Uploaded);
  out.push_back('}');
  return out;
}

// Fields are assigned as they are met, so an error can leave out half filled; callers pass a fresh
// record and drop it on failure. Absent keys keep their old values, and of two keys differing only
// in case, such as "size" and "Size", the later one wins.
Error DecodeUploadInfo(std::string_view text, UploadInfo& out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error::New("json: " + ec.message());
  if (v.is_null()) return Error();  // null leaves the record as it is
  if (!v.is_object()) {
    return Error::New("json: cannot unmarshal " + KindName(v) +
                      " into Go value of type fileshdr.UploadInfo");
  }
  for (const auto& kv : v.get_object()) {
    const std::string_view key = kv.key();
    if (EqualFoldASCII(key, "realFilePath")) {
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) {
        return Error::New("json: cannot unmarshal " + KindName(kv.value()) +
                          " into Go struct field UploadInfo.realFilePath of type string");
      }
      out.RealFilePath = std::string(kv.value().get_string());
    } else if (EqualFoldASCII(key, "size")) {
      if (Error err = assignInt(out.Size, kv.value(), "size")) return err;
    } else if (EqualFoldASCII(key, "uploaded")) {
      if (Error err = assignInt(out.Uploaded, kv.value(), "uploaded")) return err;
    }
  }
  return Error();
}

boost::json::value UploadInfoJSON(const UploadInfo& info) {
  boost::json::object o;
  o["realFilePath"] = info.RealFilePath;
  o["size"] = info.Size;
  o["uploaded"] = info.Uploaded;
  return o;
}

std::string UploadNS(const std::string& user) { return std::string(uploadsPrefix) + "/" + user; }

// The same path always gives the same result, so a later request finds its record again from the
// client path alone. A digest failure is thrown, not returned.
std::string getTmpPath(const std::string& file_path) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(file_path.data(), file_path.size(), md, &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    throw std::runtime_error("sha1 digest failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "uploadings/";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and a small byte keeps its leading zero.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xF]);
  }
  return out;
}

std::string lockName(const std::string& user, const std::string& tmp_path) { return user + "/" + tmp_path; }

std::unique_ptr<UploadMgr> NewUploadMgr(kvstore::IKVStore* kv) { return std::make_unique<UploadMgr>(kv); }

// The lookup and the store are separate calls: without the upload's lock, two requests could both
// find no record and both write one.
Error UploadMgr::AddInfo(const std::string& user, const std::string& file_path, const std::string& tmp_path,
                         int64_t file_size) {
  const std::string ns = UploadNS(user);
  if (Error err = kv_->AddNamespace(ns)) return err;
  auto [existing, found] = kv_->GetStringIn(ns, tmp_path);
  if (found) return ErrCreateExisting;
  // The record grows with the count: refuse now an upload whose last
  // record could not be stored, rather than fail at every late chunk.
  if (file_size > 0 && EncodeUploadInfo(UploadInfo{file_path, file_size, file_size}).size() > maxRecordLen) {
    return Error::New("can not set string value longer than " + std::to_string(maxRecordLen));
  }
  return kv_->SetStringIn(ns, tmp_path, EncodeUploadInfo(UploadInfo{file_path, file_size, 0}));
}

std::tuple<std::string, int64_t, int64_t, Error> UploadMgr::GetInfo(const std::string& user,
                                                                    const std::string& tmp_path) {
  auto [text, found] = kv_->GetStringIn(UploadNS(user), tmp_path);
  if (!found) return {"", 0, 0, ErrNotFound};
  UploadInfo info;
  if (Error err = DecodeUploadInfo(text, info)) return {"", 0, 0, err};
  return {info.RealFilePath, info.Size, info.Uploaded, Error()};
}

Error UploadMgr::SetInfo(const std::string& user, const std::string& tmp_path, int64_t new_uploaded) {
  auto [real_path, size, uploaded, err] = GetInfo(user, tmp_path);
  if (err) return err;
  // Reaching the size exactly is allowed: with size 10, a count of 10 is stored and 11 is refused,
  // leaving the old record untouched.
  if (new_uploaded > size) return ErrGreaterThanSize;
  return kv_->SetStringIn(UploadNS(user), tmp_path, EncodeUploadInfo(UploadInfo{real_path, size, new_uploaded}));
}

Error UploadMgr::DelInfo(const std::string& user, const std::string& tmp_path) {
  return kv_->DelInt64In(UploadNS(user), tmp_path);
}

std::pair<std::vector<UploadInfo>, Error> UploadMgr::ListInfo(const std::string& user) {
  auto [records, err] = kv_->ListStringsIn(UploadNS(user));
  if (err) return {{}, err};
  std::vector<UploadInfo> out;
  out.reserve(records.size());
  for (const auto& [tmp_path, text] : records) {
    UploadInfo info;
    // One unreadable record fails the whole listing, and the records decoded so far are dropped.
    if (Error derr = DecodeUploadInfo(text, info)) return {{}, derr};
    out.push_back(std::move(info));
  }
  return {std::move(out), Error()};
}

void LockedReply::Success(int c) {
  kind = Kind::Success;
  code = c;
}

// Each setter replaces the kind and code, so the last call in a section decides the reply.
void LockedReply::Fail(int c, const Error& e) {
  kind = Kind::Error;
  code = c;
  err = e;
}

void LockedReply::Record(int c, boost::json::value b) {
  kind = Kind::Record;
  code = c;
  body = std::move(b);
}

void WriteReply(web::Context& c, const LockedReply& r) {
  switch (r.kind) {
    // Nothing is written when the section set no reply.
    case LockedReply::Kind::None: return;
    case LockedReply::Kind::Success: c.JSON(util::Resp(r.code)); return;
    case LockedReply::Kind::Error: c.JSON(util::ErrResp(c, r.code, r.err)); return;
    case LockedReply::Kind::Record: c.JSON(r.code, r.body); return;
  }
}

void AutoLocker::unlock() {
  if (Error err = kv_->Unlock(key_)) {
    std::printf("%s\n", web::Escaped(err.Message()).c_str());
    std::fflush(stdout);
  }
}

void AutoLocker::Exec(const std::function<void(LockedReply&)>& section) {
  LockedReply reply;
  if (Error err = kv_->TryLock(key_)) {
    reply.Fail(500, Error::New("fail to lock the file"));
    WriteReply(c_, reply);
    return;
  }
  // From here the lock is held: every way out passes an unlock.
  bool faulted = false;
  try {
    section(reply);
  } catch (const web::BodyCut&) {
    // The body never arrived: no reply and no log line, as anywhere else;
    // only the lock is ours to release.
    unlock();
    throw;
  } catch (const std::exception& e) {
    faulted = true;
    // Lines of the log: a fault's text may quote the client's path.
    std::printf("%s\n", web::Escaped(e.what()).c_str());
    std::fflush(stdout);
  } catch (...) {
    faulted = true;
    std::printf("unknown fault in a locked upload section\n");
    std::fflush(stdout);
  }
  unlock();
  // A section cut short before its reply would otherwise go out as a bare
  // 200, a failure the client takes for success; it gets the 500 with an
  // empty body that a fault anywhere else gets.
  if (faulted && reply.kind == LockedReply::Kind::None) {
    c_.AbortWithStatus(500);
    return;
  }
  WriteReply(c_, reply);
}

}  // namespace fileshdr
