// Store keeps the app passwords: secrets the administrator hands to
// WebDAV clients (file managers, rclone, sync tools) instead of the account
// password, each with a name, read-only or read-write rights and
// optionally one folder it is limited to. The secret is shown once, when it
// is made; only its SHA-256 digest is kept (a secret of 150 random bits
// needs no slow hash). Revocation removes the record, and a secret checked
// after Revoke returned is refused.
//
// Records live in the key-value store's namespace "apppasswords" (id ->
// JSON text), made with the first app password so that a database that
// never had one is left as it was, and, for lookups on every request, in
// memory. The time of last
// use is kept in memory and written at most once a minute per record, so
// that a sync of thousands of files does not cost thousands of writes.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/depidx/deps.h"

namespace apppasswords {

using errors::Error;

inline constexpr const char* AppPasswordsNs = "apppasswords";
// A name is for the administrator's eyes; a folder is a client path. Both
// at their longest, every byte escaped, still fit one record of the store.
inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxFolderBytes = 256;
inline constexpr size_t kMaxAppPasswords = 100;
// The last use is written back at most this often per record.
inline constexpr int64_t kLastUseWriteSec = 60;

extern const Error ErrEmptyName;      // "name can not be empty"
extern const Error ErrNameTooLong;    // "name can not be longer than 64 bytes"
extern const Error ErrFolderTooLong;  // "folder can not be longer than 256 bytes"
extern const Error ErrControlChar;    // "name and folder can not contain control characters"
extern const Error ErrNotUTF8;        // "name and folder must be UTF-8 text"
extern const Error ErrTooMany;        // "too many app passwords"
extern const Error ErrNotFound;       // "app password not found"

// One app password as kept (never the secret itself).
struct AppPassword {
  std::string id;      // 16 hexadecimal digits, not secret
  std::string name;
  bool readOnly = false;
  std::string folder = "/";  // a cleaned client path; "/" is everything
  int64_t created = 0;       // Unix seconds
  int64_t lastUsed = 0;      // Unix seconds, 0: never
  std::string digest;        // hex SHA-256 of the secret
};

// What Create made: the record and the secret, which exists nowhere else.
struct Created {
  AppPassword record;
  std::string secret;
};

// The hex SHA-256 of a secret.
std::string SecretDigest(std::string_view secret);

class Store {
 public:
  // Reads the records of the key-value store of `deps` into memory; a
  // record that does not decode is passed over (and left in the store).
  // Errors: the store's (ListStringsIn; an absent namespace is none).
  static std::pair<std::shared_ptr<Store>, Error> Open(std::shared_ptr<depidx::Deps> deps);

  // Makes an app password; `folder` "" means "/", otherwise it is cleaned
  // as a client path (and then limited in length). Errors: ErrEmptyName,
  // ErrNameTooLong, ErrFolderTooLong, ErrControlChar, ErrNotUTF8,
  // ErrTooMany; "fail to read random bytes"; the store's.
  std::pair<Created, Error> Create(std::string_view name, bool readOnly, std::string_view folder, int64_t now);
  // Every record, oldest first.
  std::vector<AppPassword> List() const;
  // Removes a record. Errors: ErrNotFound; the store's (the record stays).
  Error Revoke(const std::string& id);
  // The record whose secret this is.
  std::optional<AppPassword> FindBySecret(std::string_view secret) const;
  // The record with this id, while it is not revoked.
  std::optional<AppPassword> Get(const std::string& id) const;
  // Notes a use at `now`; writes it back when the last write is older
  // than kLastUseWriteSec. A failed write is left for the next use.
  void Touch(const std::string& id, int64_t now);

  explicit Store(std::shared_ptr<depidx::Deps> deps) : deps_(std::move(deps)) {}

 private:
  struct Held {
    AppPassword rec;
    int64_t writtenLastUse = 0;  // the last use as the store has it
  };
  Error write(const AppPassword& rec);

  std::shared_ptr<depidx::Deps> deps_;  // its key-value store
  mutable std::mutex mu_;
  std::map<std::string, Held> byId_;
  std::map<std::string, std::string, std::less<>> idByDigest_;
};

}  // namespace apppasswords
