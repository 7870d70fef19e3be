// kvdb_check FILE: checks a database file's consistency and prints each
// problem, with per-bucket key counts; exit status 1 when any were found.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "src/kvstore/filedbpvd/db/check.h"
#include "src/kvstore/filedbpvd/db/db.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  // Opening creates or initialises a missing or empty file; a checker must
  // not write, so those are refused first.
  struct stat st {};
  if (stat(argv[1], &st) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    std::fprintf(stderr, "%s: not a database file\n", argv[1]);
    return 2;
  }
  auto [db, err] = kvdb::DB::Open(argv[1]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }
  kvdb::CheckReport r;
  errors::Error e = db->View([&](kvdb::Tx& tx) {
    r = kvdb::Check(tx);
    return errors::Error();
  });
  if (e) r.problems.push_back(e.Message());
  for (auto& [name, n] : r.keysPerBucket) std::printf("%s\t%zu\n", name.c_str(), n);
  std::printf("pages in use %zu, free %zu\n", r.reachablePages, r.freePages);
  for (auto& p : r.problems) std::fprintf(stderr, "%s\n", p.c_str());
  return r.ok() ? 0 : 1;
}
