// The engine beside LMDB on the same disk, in one run: one-key commits
// against the floor of two data syncs, random point reads, a bulk load, and
// anonymous memory during a read pass over a large file.
#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/kvstore/filedbpvd/db/db.h"

using namespace kvdb;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads the process's anonymous resident memory from procfs, which reports it in kB. atol skips
// the blanks after the eight-character label; -1 means the line was not found.
long rssAnonKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

void die(const char* what, int rc) {
  std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
  std::exit(1);
}
void die(const char* what, const errors::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  std::exit(1);
}

std::string key(long i) {
  char b[32];
  // Nine zero-padded digits make byte order equal numeric order: 42 becomes key000000042, which
  // sorts before key000000100.
  std::snprintf(b, sizeof b, "key%09ld", i);
  return b;
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const std::string& dir, size_t mapSize) {
    int rc = mdb_env_create(&env);
    if (rc) die("mdb_env_create", rc);
    // The map size is the ceiling on LMDB's file, and named databases need a nonzero maxdbs; both
    // are set before the environment is opened.
    mdb_env_set_mapsize(env, mapSize);
    mdb_env_set_maxdbs(env, 4);
    if ((rc = mdb_env_open(env, dir.c_str(), 0, 0600))) die("mdb_env_open", rc);
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // MDB_CREATE needs a write transaction. Once that commits, dbi stays valid for later
    // transactions, so put and the reads use it without opening it again.
    if ((rc = mdb_dbi_open(txn, "b", MDB_CREATE, &dbi))) die("mdb_dbi_open", rc);
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }
  void put(MDB_txn* txn, const std::string& k, const std::string& v) {
    // MDB_val has no const variant; mdb_put copies key and value into the map and leaves the
    // caller's bytes alone.
    MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), const_cast<char*>(v.data())};
    if (int rc = mdb_put(txn, dbi, &mk, &mv, 0)) die("mdb_put", rc);
  }
};

std::unique_ptr<DB> openOurs(const std::string& path) {
  auto [db, err] = DB::Open(path);
  if (err) die("open", err);
  // db is a structured binding, which a return statement does not move from by itself, so the move
  // is spelled out.
  return std::move(db);
}

void load(DB& db, const std::vector<long>& order, size_t vlen) {
  std::string v(vlen, 'v');
  Error e = db.Update([&](Tx& tx) {
    // Creating the bucket on demand lets the same function fill a fresh file and later add to it.
    auto [b, err] = tx.CreateBucketIfNotExists("b");
    if (err) return err;
    for (long i : order)
      if (Error pe = b->Put(key(i), v)) return pe;
    return Error();
  });
  if (e) die("load", e);
}

void loadLmdb(Lmdb& l, const std::vector<long>& order, size_t vlen) {
  std::string v(vlen, 'v');
  MDB_txn* txn;
  mdb_txn_begin(l.env, nullptr, 0, &txn);
  for (long i : order) l.put(txn, key(i), v);
  if (int rc = mdb_txn_commit(txn)) die("commit", rc);
}

void ratio(const char* what, double ours, double theirs, const char* unit) {
  std::printf("%-34s ours %10.2f %-6s lmdb %10.2f %-6s ratio ours/lmdb %.2f\n", what, ours, unit, theirs, unit,
              ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string ours = dir + "/ours.db", theirs = dir + "/lmdb";
  // Leftovers of an earlier run would change the figures. LMDB is opened here without
  // MDB_NOSUBDIR, so its path must be an existing directory, while ours is a single file.
  std::system(("rm -rf '" + ours + "' '" + theirs + "' && mkdir -p '" + theirs + "'").c_str());
  const long N = 100000;
  std::vector<long> order(N);
  for (long i = 0; i < N; i++) order[size_t(i)] = i;
  // A fixed seed gives both engines, and repeated runs, the same insertion order.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));

  // The floor: two data syncs after one page write each.
  double floorMs;
  {
    std::string f = dir + "/floor.bin";
    int fd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<char> page(4096, 'x');
    if (pwrite(fd, page.data(), page.size(), 0) < 0) return 1;
    fdatasync(fd);
    const int reps = 200;
    auto t = Clock::now();
    for (int i = 0; i < reps; i++) {
      // Writing at 8192 and then at 0 gives each sync one dirty page. The first pass grows the
      // file from 4096 to 12288 bytes; the other 199 overwrite what is there.
      if (pwrite(fd, page.data(), page.size(), 8192) < 0) return 1;
      fdatasync(fd);
      if (pwrite(fd, page.data(), page.size(), 0) < 0) return 1;
      fdatasync(fd);
    }
    floorMs = secondsSince(t) * 1000 / reps;
    close(fd);
    unlink(f.c_str());
  }

  auto db = openOurs(ours);
  Lmdb lm(theirs, size_t{4} << 30);

  // Bulk load of 100,000 keys in one transaction, random order.
  auto t = Clock::now();
  load(*db, order, 100);
  double bulkOurs = secondsSince(t);
  t = Clock::now();
  loadLmdb(lm, order, 100);
  double bulkLmdb = secondsSince(t);

  // One-key commits.
  const int commits = 200;
  t = Clock::now();
  for (int i = 0; i < commits; i++) {
    // These keys start with "one" and so sort after the "key..." entries of the bulk load; the
    // LMDB loop below commits the same ones.
    Error e = db->Update([&](Tx& tx) { return tx.GetBucket("b")->Put("one" + std::to_string(i), "value"); });
    if (e) die("commit", e);
  }
  double commitOurs = secondsSince(t) * 1000 / commits;
  t = Clock::now();
  for (int i = 0; i < commits; i++) {
    MDB_txn* txn;
    mdb_txn_begin(lm.env, nullptr, 0, &txn);
    lm.put(txn, "one" + std::to_string(i), "value");
    if (int rc = mdb_txn_commit(txn)) die("commit", rc);
  }
  double commitLmdb = secondsSince(t) * 1000 / commits;

  // Random point reads, 1000 per read transaction.
  const long reads = 1000000;
  std::mt19937_64 rng(2);
  // Keys are built before the clock starts. Rounding to whole thousands matches the loops, which
  // take probe[r] to probe[r + 999] per transaction.
  std::vector<std::string> probe(size_t(reads / 1000 * 1000));
  for (auto& p : probe) p = key(long(rng() % N));
  size_t hits = 0;
  t = Clock::now();
  for (long r = 0; r < reads; r += 1000) {
    db->View([&](Tx& tx) {
      Bucket* b = tx.GetBucket("b");
      std::string_view v;
      // Get's result counts as 0 or 1, and the LMDB loop adds to the same counter, so a full score
      // for both is 2,000,000.
      for (long i = r; i < r + 1000; i++) hits += b->Get(probe[size_t(i)], &v);
      return Error();
    });
  }
  double readOurs = secondsSince(t) * 1e9 / reads;
  t = Clock::now();
  for (long r = 0; r < reads; r += 1000) {
    MDB_txn* txn;
    mdb_txn_begin(lm.env, nullptr, MDB_RDONLY, &txn);
    for (long i = r; i < r + 1000; i++) {
      MDB_val k{probe[size_t(i)].size(), probe[size_t(i)].data()}, v;
      hits += mdb_get(txn, lm.dbi, &k, &v) == 0;
    }
    // A read-only transaction has nothing to commit; aborting it ends the snapshot.
    mdb_txn_abort(txn);
  }
  double readLmdb = secondsSince(t) * 1e9 / reads;
  if (hits != size_t(2 * reads)) std::fprintf(stderr, "warning: %zu of %ld reads hit\n", hits, 2 * reads);

  // A large file (about 400 MB of values, in 20 commits), then one read
  // pass over it.
  const long bigN = 200000;
  std::vector<long> bigOrder(bigN);
  // Numbers start at N, so these keys, 100000 to 299999, do not overwrite the bulk-loaded ones and
  // arrive in ascending order.
  for (long i = 0; i < bigN; i++) bigOrder[size_t(i)] = N + i;
  for (long part = 0; part < 20; part++) {
    // Twenty equal slices of 10,000 keys: part 3 covers positions 30000 to 39999. At 2000 bytes a
    // value, each commit carries 20 MB.
    std::vector<long> slice(bigOrder.begin() + part * bigN / 20, bigOrder.begin() + (part + 1) * bigN / 20);
    load(*db, slice, 2000);
    loadLmdb(lm, slice, 2000);
  }
  long baseOurs = rssAnonKiB(), peakOurs = baseOurs;
  size_t bytes = 0;
  db->View([&](Tx& tx) {
    long n = 0;
    return tx.GetBucket("b")->ForEach([&](std::string_view, std::string_view v, bool) {
      // Only the length is used; the value's bytes are not read, here or in the LMDB pass.
      bytes += v.size();
      // Sampling is sparse because each sample opens and parses a procfs file. The bucket holds
      // 100,000 + 200 + 200,000 entries, so there are 30 samples.
      if (++n % 10000 == 0) peakOurs = std::max(peakOurs, rssAnonKiB());
      return Error();
    });
  });
  // Taken after our pass, so memory still held from it belongs to the baseline and not to LMDB's
  // growth.
  long baseLmdb = rssAnonKiB(), peakLmdb = baseLmdb;
  {
    MDB_txn* txn;
    MDB_cursor* c;
    mdb_txn_begin(lm.env, nullptr, MDB_RDONLY, &txn);
    mdb_cursor_open(txn, lm.dbi, &c);
    MDB_val k, v;
    long n = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      bytes += v.mv_size;
      if (++n % 10000 == 0) peakLmdb = std::max(peakLmdb, rssAnonKiB());
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
  }

  std::printf("floor: two fdatasyncs %.3f ms\n", floorMs);
  ratio("one-key commit", commitOurs, commitLmdb, "ms");
  std::printf("%-34s ours %.2fx the floor, lmdb %.2fx the floor\n", "one-key commit vs floor", commitOurs / floorMs,
              commitLmdb / floorMs);
  ratio("random point read (100k keys)", readOurs, readLmdb, "ns");
  ratio("bulk load 100k keys, one tx", bulkOurs * 1000, bulkLmdb * 1000, "ms");
  std::printf("%-34s ours %+ld KiB, lmdb %+ld KiB\n", "RssAnon growth during read pass", peakOurs - baseOurs,
              peakLmdb - baseLmdb);
  // bytes sums the values of both passes: twice 410,001,000 bytes, shown as 782 after the shift by
  // 20.
  std::printf("(read pass covered %zu MB; RssAnon before: ours %ld KiB, lmdb %ld KiB)\n", bytes >> 20, baseOurs,
              baseLmdb);
  std::system(("rm -rf '" + ours + "' '" + theirs + "'").c_str());
  return 0;
}
