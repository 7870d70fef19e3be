// Shared bits of the database engine's tests: a file's raw bytes, opening,
// dumping and checking a database (header only; link ferrydock_kvdb).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "src/kvstore/filedbpvd/db/check.h"
#include "src/kvstore/filedbpvd/db/db.h"
#include "tests/support/error_assert.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// What a file holds: bucket -> key -> value.
using Model = std::map<std::string, std::map<std::string, std::string>>;

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::unique_ptr<kvdb::DB> MustOpen(const std::string& path, kvdb::Options o = {}) {
  auto [db, err] = kvdb::DB::Open(path, std::move(o));
  EXPECT_OK(err);
  return std::move(db);
}

// Everything the file holds, as bucket -> key -> value (top level only).
inline errors::Error Dump(kvdb::DB& db, Model* out) {
  out->clear();
  return db.View([&](kvdb::Tx& tx) {
    return tx.Root().ForEach([&](std::string_view name, std::string_view, bool isBucket) {
      if (!isBucket) return errors::Error::New("plain value at the top level");
      auto& m = (*out)[std::string(name)];
      kvdb::Bucket* b = tx.GetBucket(name);
      if (!b) return tx.Err() ? tx.Err() : errors::Error::New("bucket vanished");
      return b->ForEach([&](std::string_view k, std::string_view v, bool sub) {
        if (!sub) m[std::string(k)] = std::string(v);
        return errors::Error();
      });
    });
  });
}

inline kvdb::CheckReport CheckDB(kvdb::DB& db) {
  kvdb::CheckReport r;
  errors::Error e = db.View([&](kvdb::Tx& tx) {
    r = kvdb::Check(tx);
    return errors::Error();
  });
  if (e) r.problems.push_back(e.Message());
  return r;
}

inline std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += x + "\n";
  return s;
}

}  // namespace testsupport
