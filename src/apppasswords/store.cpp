#include "src/apppasswords/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "src/base/clean_path.h"
#include "src/handlers/singleuserhdr/handlers.h"
#include "src/json/utf8.h"
#include "src/json/record.h"

namespace apppasswords {

const Error ErrEmptyName = Error::New("name can not be empty");
const Error ErrNameTooLong = Error::New("name can not be longer than 64 bytes");
const Error ErrFolderTooLong = Error::New("folder can not be longer than 256 bytes");
const Error ErrControlChar = Error::New("name and folder can not contain control characters");
const Error ErrNotUTF8 = Error::New("name and folder must be UTF-8 text");
const Error ErrTooMany = Error::New("too many app passwords");
const Error ErrNotFound = Error::New("app password not found");

namespace {

const Error ErrNoRandom = Error::New("fail to read random bytes");

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// 30 letters of the generated passwords' alphabet (150 bits) in groups of
// five joined by "-": easy to read out and to type into a file manager.
std::pair<std::string, Error> newSecret() {
  constexpr int kLetters = 30, kGroup = 5;
  unsigned char rnd[kLetters];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return {"", ErrNoRandom};
  std::string out;
  for (int i = 0; i < kLetters; ++i) {
    if (i > 0 && i % kGroup == 0) out.push_back('-');
    // 256 is a multiple of 32: the low five bits are uniform.
    out.push_back(singleuserhdr::PwdAlphabet[rnd[i] & 31]);
  }
  OPENSSL_cleanse(rnd, sizeof rnd);
  return {out, {}};
}

std::pair<std::string, Error> newId() {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return {"", ErrNoRandom};
  return {hex(rnd, sizeof rnd), {}};
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string encode(const AppPassword& r) {
  boost::json::object o;
  o["name"] = r.name;
  o["readOnly"] = r.readOnly;
  o["folder"] = r.folder;
  o["created"] = r.created;
  o["lastUsed"] = r.lastUsed;
  o["digest"] = r.digest;
  return boost::json::serialize(o);
}

std::optional<AppPassword> decode(const std::string& id, const std::string& text) {
  AppPassword r;
  r.id = id;
  json::RecordReader in(text, "app password record");
  in.Text("name", r.name).Bool("readOnly", r.readOnly).Text("folder", r.folder);
  in.Int("created", r.created).Int("lastUsed", r.lastUsed).Text("digest", r.digest);
  if (in.Err() || r.digest.size() != 64) return std::nullopt;
  return r;
}

}  // namespace

std::string SecretDigest(std::string_view secret) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(secret.data(), secret.size(), d, &len, EVP_sha256(), nullptr) != 1) {
    // Without a digest no secret can be matched: an empty text matches no
    // record (every record's digest has 64 digits).
    return "";
  }
  return hex(d, len);
}

std::pair<std::shared_ptr<Store>, Error> Store::Open(std::shared_ptr<depidx::Deps> deps) {
  kvstore::IKVStore* kv = deps->KV();
  auto [records, err] = kvstore::ListStringsInMade(*kv, AppPasswordsNs);
  if (err) return {nullptr, err};
  auto store = std::make_shared<Store>(std::move(deps));
  for (const auto& [id, text] : records) {
    std::optional<AppPassword> rec = decode(id, text);
    if (!rec) continue;
    store->idByDigest_[rec->digest] = id;
    const int64_t used = rec->lastUsed;
    store->byId_[id] = Held{std::move(*rec), used};
  }
  return {store, {}};
}

Error Store::write(const AppPassword& rec) {
  return kvstore::SetStringInMade(*deps_->KV(), AppPasswordsNs, rec.id, encode(rec));
}

std::pair<Created, Error> Store::Create(std::string_view name, bool readOnly, std::string_view folder, int64_t now) {
  if (name.empty()) return {{}, ErrEmptyName};
  if (name.size() > kMaxNameBytes) return {{}, ErrNameTooLong};
  if (hasControl(name) || hasControl(folder)) return {{}, ErrControlChar};
  // The record's reader would refuse it at the next start.
  if (json::ValidUpTo(name, 0) != name.size() || json::ValidUpTo(folder, 0) != folder.size()) {
    return {{}, ErrNotUTF8};
  }
  std::string cleaned = base::CleanPath("/" + std::string(folder));
  if (cleaned.size() > kMaxFolderBytes) return {{}, ErrFolderTooLong};
  Created out;
  auto [secret, serr] = newSecret();
  if (serr) return {{}, serr};
  auto [id, ierr] = newId();
  if (ierr) return {{}, ierr};
  out.secret = std::move(secret);
  AppPassword& r = out.record;
  r.id = std::move(id);
  r.name = std::string(name);
  r.readOnly = readOnly;
  r.folder = std::move(cleaned);
  r.created = now;
  r.digest = SecretDigest(out.secret);
  if (r.digest.empty()) return {{}, Error::New("fail to digest the secret")};

  std::lock_guard<std::mutex> lock(mu_);
  if (byId_.size() >= kMaxAppPasswords) return {{}, ErrTooMany};
  // 64 random bits: a clash is next to impossible, but would overwrite.
  if (byId_.count(r.id) != 0) return {{}, Error::New("app password id clash, try again")};
  if (Error err = write(r)) return {{}, err};
  idByDigest_[r.digest] = r.id;
  byId_[r.id] = Held{r, 0};
  return {std::move(out), {}};
}

std::vector<AppPassword> Store::List() const {
  std::vector<AppPassword> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.reserve(byId_.size());
    for (const auto& [id, held] : byId_) out.push_back(held.rec);
  }
  std::stable_sort(out.begin(), out.end(), [](const AppPassword& a, const AppPassword& b) {
    return a.created != b.created ? a.created < b.created : a.id < b.id;
  });
  return out;
}

Error Store::Revoke(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) return ErrNotFound;
  if (Error err = deps_->KV()->DelStringIn(AppPasswordsNs, id)) return err;
  idByDigest_.erase(it->second.rec.digest);
  byId_.erase(it);
  return {};
}

std::optional<AppPassword> Store::FindBySecret(std::string_view secret) const {
  const std::string digest = SecretDigest(secret);
  if (digest.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // The map's search compares the digest byte by byte, which tells an
  // observer nothing about a secret: equal digests need the secret itself.
  auto it = idByDigest_.find(digest);
  if (it == idByDigest_.end()) return std::nullopt;
  auto rec = byId_.find(it->second);
  if (rec == byId_.end()) return std::nullopt;
  return rec->second.rec;
}

std::optional<AppPassword> Store::Get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second.rec;
}

void Store::Touch(const std::string& id, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  Held& h = it->second;
  if (now > h.rec.lastUsed) h.rec.lastUsed = now;
  if (h.rec.lastUsed - h.writtenLastUse < kLastUseWriteSec) return;
  // Under the lock, so that a revocation cannot be undone by this write.
  if (write(h.rec)) return;  // kept in memory; the next use tries again
  h.writtenLastUse = h.rec.lastUsed;
}

}  // namespace apppasswords
