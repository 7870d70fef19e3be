// The engine's side of the comparisons with the independent reader and
// writer: a database's content in the reader's terms, file sizes, leaf
// sizes and random values (header only, gtest; link ferrydock_kvdb).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/kvstore/filedbpvd/db/db.h"
#include "tests/support/error_assert.h"
#include "tests/support/pagefile/format.h"

namespace testsupport::pagefile {

// Every bucket of the top level with its plain values; a plain value at
// the top level is a test failure.
inline Content EngineContent(kvdb::DB& db) {
  using errors::Error;
  Content c;
  Error e = db.View([&](kvdb::Tx& tx) {
    return tx.Root().ForEach([&](std::string_view name, std::string_view, bool isBucket) -> Error {
      if (!isBucket) {
        ADD_FAILURE() << "plain value at the top level";
        return Error();
      }
      kvdb::Bucket* b = tx.GetBucket(name);
      if (!b) return Error::New("bucket vanished");
      auto& es = c[std::string(name)];
      return b->ForEach([&](std::string_view k, std::string_view v, bool sub) -> Error {
        if (!sub) es[std::string(k)] = std::string(v);
        return Error();
      });
    });
  });
  EXPECT_OK(e);
  return c;
}

// 0 when the file is missing.
inline uint64_t FileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The bytes of a leaf holding `e`: its header and 16 bytes plus key and
// value per entry.
inline size_t LeafBytes(const Entries& e) {
  size_t s = 16;
  for (auto& [k, v] : e) s += 16 + k.size() + v.size();
  return s;
}

// Mostly short values, some up to a few pages long.
inline std::string RandomValue(std::mt19937& g) {
  unsigned r = g() % 100;
  size_t n = r < 65 ? g() % 40 : r < 90 ? 40 + g() % 400 : r < 98 ? 400 + g() % 5000 : 5000 + g() % 30000;
  std::string v(n, '\0');
  for (auto& ch : v) ch = static_cast<char>('A' + g() % 50);
  return v;
}

}  // namespace testsupport::pagefile
