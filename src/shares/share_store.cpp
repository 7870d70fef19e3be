#include "src/shares/share_store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "src/base64/base64.h"
#include "src/json/record.h"

namespace shares {

const Error ErrShareNotFound = Error::New("share link not found");
const Error ErrShareTooLong = Error::New("share link record too long: shorten its path or note");
const Error ErrUsedUp = Error::New("this link has been used up");
const Error ErrTooManyBytes = Error::New("this link takes no more bytes");
const Error ErrTooManyFiles = Error::New("this link takes no more files");

namespace {

// The store's longest text, as the server builds it.
constexpr size_t kMaxRecordLen = 1024;

constexpr std::string_view kDownloads = "downloads";
constexpr std::string_view kUploadedBytes = "uploadedBytes";
constexpr std::string_view kUploadedFiles = "uploadedFiles";
constexpr std::string_view kLastAccess = "lastAccess";

Error bad(const std::string& why) { return Error::New("share record: " + why); }

}  // namespace

std::string EncodeShare(const Share& s) {
  boost::json::object o;
  o["path"] = s.path;
  o["kind"] = s.kind;
  o["pwdHash"] = s.pwdHash;
  o["note"] = s.note;
  o["createdAt"] = s.createdAt;
  o["expiresAt"] = s.expiresAt;
  o["maxDownloads"] = s.maxDownloads;
  o["maxBytes"] = s.maxBytes;
  o["maxFiles"] = s.maxFiles;
  return boost::json::serialize(o);
}

Error DecodeShare(std::string_view text, Share& out) {
  json::RecordReader in(text, "share record");
  in.Text("path", out.path).Text("kind", out.kind).Text("pwdHash", out.pwdHash).Text("note", out.note);
  in.Int("createdAt", out.createdAt).Int("expiresAt", out.expiresAt).Int("maxDownloads", out.maxDownloads);
  in.Int("maxBytes", out.maxBytes).Int("maxFiles", out.maxFiles);
  if (in.Err()) return in.Err();
  if (out.kind != KindDownload && out.kind != KindUpload) return bad("unknown kind " + out.kind);
  return Error();
}

std::pair<std::string, Error> NewShareID() {
  unsigned char rnd[IdBytes];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return {"", Error::New("fail to read random bytes")};
  return {base64::RawURLEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)), Error()};
}

std::pair<std::unique_ptr<ShareStore>, Error> ShareStore::New(kvstore::IKVStore* kv) {
  // The namespaces are made by the first link: a server whose links were
  // never used keeps the database it had without them.
  return {std::make_unique<ShareStore>(kv), Error()};
}

int64_t ShareStore::count(const std::string& id, std::string_view name) {
  return kv_->GetInt64In(CountsNs, id + "/" + std::string(name)).first;  // absent: 0
}

Error ShareStore::setCount(const std::string& id, std::string_view name, int64_t v) {
  const std::string key = id + "/" + std::string(name);
  Error err = kv_->SetInt64In(CountsNs, key, v);
  if (!err.Is(kvstore::ErrBucketNotFound)) return err;
  if (Error aerr = kv_->AddNamespace(CountsNs)) return aerr;
  return kv_->SetInt64In(CountsNs, key, v);
}

void ShareStore::readCounts(Share& s) {
  s.downloads = count(s.id, kDownloads);
  s.uploadedBytes = count(s.id, kUploadedBytes);
  s.uploadedFiles = count(s.id, kUploadedFiles);
  s.lastAccess = count(s.id, kLastAccess);
}

Error ShareStore::Add(Share& s) {
  auto [id, err] = NewShareID();
  if (err) return err;
  const std::string text = EncodeShare(s);
  if (text.size() > kMaxRecordLen) return ErrShareTooLong;
  s.id = id;
  return kvstore::SetStringInMade(*kv_, SharesNs, id, text);
}

std::pair<Share, Error> ShareStore::Get(const std::string& id) {
  // Ids are made here: anything else cannot be one, whatever the store
  // would make of a long or empty key.
  if (id.empty() || id.size() > 64) return {Share{}, ErrShareNotFound};
  auto [text, found] = kv_->GetStringIn(SharesNs, id);
  if (!found) return {Share{}, ErrShareNotFound};
  Share s;
  if (Error err = DecodeShare(text, s)) return {Share{}, err};
  s.id = id;
  readCounts(s);
  return {s, Error()};
}

std::pair<std::vector<Share>, Error> ShareStore::List() {
  auto [records, err] = kvstore::ListStringsInMade(*kv_, SharesNs);
  if (err) return {{}, err};
  std::vector<Share> out;
  for (const auto& [id, text] : records) {
    Share s;
    if (DecodeShare(text, s)) continue;
    s.id = id;
    readCounts(s);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const Share& a, const Share& b) { return a.createdAt > b.createdAt; });
  return {std::move(out), Error()};
}

Error ShareStore::Revoke(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  if (id.empty() || !kv_->GetStringIn(SharesNs, id).second) return ErrShareNotFound;
  // The record first: from then on the link is unknown, whatever happens
  // to its counts.
  if (Error err = kv_->DelStringIn(SharesNs, id)) return err;
  for (std::string_view name : {kDownloads, kUploadedBytes, kUploadedFiles, kLastAccess}) {
    Error err = kv_->DelInt64In(CountsNs, id + "/" + std::string(name));
    if (err && !err.Is(kvstore::ErrBucketNotFound)) return err;  // no counts yet: nothing to delete
  }
  return Error();
}

Error ShareStore::CountDownload(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  auto [s, err] = Get(id);
  if (err) return err;
  if (s.UsedUp()) return ErrUsedUp;
  return setCount(id, kDownloads, s.downloads + 1);
}

Error ShareStore::ReserveUpload(const std::string& id, int64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  auto [s, err] = Get(id);
  if (err) return err;
  if (s.maxFiles > 0 && s.uploadedFiles >= s.maxFiles) return ErrTooManyFiles;
  int64_t total = 0;
  if (__builtin_add_overflow(s.uploadedBytes, bytes, &total) || (s.maxBytes > 0 && total > s.maxBytes)) {
    return ErrTooManyBytes;
  }
  if (Error e = setCount(id, kUploadedBytes, total)) return e;
  return setCount(id, kUploadedFiles, s.uploadedFiles + 1);
}

Error ShareStore::ReleaseUpload(const std::string& id, int64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = setCount(id, kUploadedBytes, std::max<int64_t>(0, count(id, kUploadedBytes) - bytes))) return e;
  return setCount(id, kUploadedFiles, std::max<int64_t>(0, count(id, kUploadedFiles) - 1));
}

Error ShareStore::Touch(const std::string& id, int64_t now) { return setCount(id, kLastAccess, now); }

std::string FormatTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::pair<int64_t, Error> ParseTime(std::string_view s) {
  auto fail = [&s] { return std::pair<int64_t, Error>{0, Error::New("invalid time: " + std::string(s))}; };
  auto digits = [&s](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) ||
      s[16] != ':' || !digits(17, 2, sec)) {
    return fail();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || h > 23 || m > 59 || sec > 60) return fail();
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return fail();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return fail();
    }
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return fail();
  }
  if (i != s.size()) return fail();
  // Days from the civil date (Howard Hinnant's algorithm).
  const int y = M <= 2 ? Y - 1 : Y;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t(era) * 146097 + int64_t(doe) - 719468;
  return {days * 86400 + h * 3600 + m * 60 + std::min(sec, 59) - offset, Error()};
}

}  // namespace shares
