// ferrydock's database engine beside LMDB, on the same keys and values, in
// one run, with the files of both in one directory (so on one disk):
//
//   1. one-key durable commit, against the floor of two data syncs and LMDB
//   2. bulk load of many keys in one transaction, random and sequential order
//   3. random point reads, one read transaction each and many per transaction
//   4. anonymous resident memory during a full read pass over a large file
//
// Usage: bench_kvdb DIR. Sizes, from the environment (defaults in brackets):
//   KVBENCH_COMMITS [2000] commits per side, in KVBENCH_COMMIT_ROUNDS [10]
//   KVBENCH_KEYS [100000] keys of KVBENCH_VALUE [100] bytes, for loads and reads
//   KVBENCH_LOAD_ROUNDS [3]; each load runs in a child capped at
//     KVBENCH_LOAD_MEM_MIB [3072] (plus the mapping) and KVBENCH_LOAD_TIMEOUT [60] s
//   KVBENCH_READS [500000] lookups per style; KVBENCH_READS_PER_TX [1000];
//     the read files are built in transactions of KVBENCH_READ_BATCH [1000]
//   KVBENCH_BIG_COUNT [100000] values of KVBENCH_BIG_VALUE [10240] bytes, in
//     transactions of KVBENCH_BIG_BATCH [1000], for the memory test
//   KVBENCH_ONLY: a comma list of commit, load, reads, rss (default all)
//
// One file of about 1,000 lines on purpose: each test is written twice, once
// per engine, side by side, so that a reader can see both do the same work.
#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "src/kvstore/filedbpvd/db/bucket.h"
#include "src/kvstore/filedbpvd/db/cursor.h"
#include "src/kvstore/filedbpvd/db/db.h"
#include "src/kvstore/filedbpvd/db/tx.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBucket = "bench";

// Leaves through std::exit, which does not run the destructors of local objects, so an engine's
// files stay in DIR. The engine constructors remove such leftovers before they open anything.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_kvdb: %s\n", what.c_str());
  std::exit(1);
}

void check(const errors::Error& e, const char* what) {
  if (e) die(std::string(what) + ": " + e.Message());
}

void checkMdb(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(std::string(what) + ": " + mdb_strerror(rc));
}

// An unset or empty variable gives the default. Trailing characters are refused, so "10k" ends the
// run, and so is zero, since these sizes serve as divisors and loop steps.
size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end || n == 0) die(std::string("bad value for ") + name + ": " + v);
  return static_cast<size_t>(n);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its argument by value because it sorts it. An even count averages the middle two: {1, 2,
// 3, 10} gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank without interpolating: for 200 samples and p = 0.9, 0.9 * 199 + 0.5
  // = 179.6, so index 179 is returned.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Keys sort in the order of their number, so "sequential" is ascending i.
std::string keyOf(const char* prefix, uint64_t i) {
  char buf[32];
  // The number is padded to whatever the prefix leaves of 16 characters: "k" and 42 give
  // k000000000000042. The fixed length is what makes byte order follow the number.
  std::snprintf(buf, sizeof buf, "%s%0*" PRIu64, prefix, static_cast<int>(16 - std::strlen(prefix)), i);
  return std::string(buf, 16);
}

// Keys made before the clock starts.
std::vector<std::string> keyTable(const char* prefix, size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; i++) out.push_back(keyOf(prefix, i));
  return out;
}

// Values are windows into one block of random bytes, so they cost nothing
// to make and still differ from key to key.
class ValuePool {
 public:
  // The extra 1 MiB matches the modulus in Get: the largest offset is 2^20 - 1, so a window of up
  // to maxValue bytes ends inside the block. Asking Get for more than maxValue would run past it.
  explicit ValuePool(size_t maxValue) : bytes_(maxValue + (1 << 20)) {
    // The constant seed gives repeated runs the same bytes, and child processes made by fork
    // inherit the block as it stands.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= bytes_.size(); i += 8) {
      uint64_t r = rng();
      std::memcpy(&bytes_[i], &r, 8);
    }
  }
  std::string_view Get(uint64_t i, size_t size) const {
    // The stride is odd, so 2^20 consecutive numbers get 2^20 different offsets. Number 1 starts
    // at 4099; number 256 gives 1049344, which wraps to 768. The returned view points into the
    // pool, which must outlive it.
    size_t off = static_cast<size_t>((i * 4099) % (1 << 20));
    return {bytes_.data() + off, size};
  }

 private:
  std::vector<char> bytes_;
};

struct Rss {
  long anonKiB = 0, fileKiB = 0;
};

// A line that is absent leaves its field at 0. Both labels are eight characters long, hence the
// shared offset.
Rss readRss() {
  Rss r;
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("RssAnon:", 0) == 0) r.anonKiB = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.rfind("RssFile:", 0) == 0) r.fileKiB = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return r;
}

uint64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Reads every byte of a value, so each of its pages is faulted in.
inline uint64_t touch(std::string_view v) {
  // Starting from the length makes it part of the sum. Words are added modulo 2^64 and the tail
  // byte by byte: 100 bytes are 12 words and 4 single bytes. Equal contents give equal sums, which
  // the tests use to compare the engines.
  uint64_t sum = v.size();
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    sum += w;
  }
  for (; i < v.size(); i++) sum += static_cast<unsigned char>(v[i]);
  return sum;
}

// A store to a volatile cannot be dropped, so the compiler has to compute the sums, and with them
// the reads being timed.
volatile uint64_t g_sink;

// ---------------------------------------------------------------- ferrydock

// What the engine asks of the file, counted; syncs can be skipped to see
// what a commit costs apart from waiting for the disk.
struct FileCounters {
  uint64_t writes = 0, bytes = 0, dataSyncs = 0, syncs = 0;
  bool skipSyncs = false;
  // When set, each data sync's time in microseconds, in the order made:
  // a commit makes two, after its pages and after its meta.
  std::vector<double>* syncTimes = nullptr;
};

class CountingFile : public kvdb::IFile {
 public:
  // Takes ownership of the wrapped file but only borrows the counters, which must outlive it.
  // Calls go on to the real file; writes and syncs are counted on the way, before their outcome is
  // known.
  CountingFile(std::unique_ptr<kvdb::IFile> f, FileCounters* c) : f_(std::move(f)), c_(c) {}
  int Fd() const override { return f_->Fd(); }
  const std::string& Path() const override { return f_->Path(); }
  errors::Error PWrite(const void* buf, size_t n, uint64_t off) override {
    c_->writes++;
    c_->bytes += n;
    return f_->PWrite(buf, n, off);
  }
  errors::Error PRead(void* buf, size_t n, uint64_t off, size_t* got) override { return f_->PRead(buf, n, off, got); }
  errors::Error DataSync() override {
    c_->dataSyncs++;
    // A skipped sync is still counted and reports success, but returns before the clock is read,
    // so it adds no entry to syncTimes.
    if (c_->skipSyncs) return {};
    auto t0 = Clock::now();
    errors::Error e = f_->DataSync();
    if (c_->syncTimes) c_->syncTimes->push_back(seconds(Clock::now() - t0) * 1e6);
    return e;
  }
  errors::Error Sync() override {
    c_->syncs++;
    return c_->skipSyncs ? errors::Error() : f_->Sync();
  }
  errors::Error Truncate(uint64_t size) override { return f_->Truncate(size); }
  errors::Error Size(uint64_t* size) override { return f_->Size(size); }

 private:
  std::unique_ptr<kvdb::IFile> f_;
  FileCounters* c_;
};

class Ours {
 public:
  explicit Ours(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    kvdb::Options opts;
    // The lambda and the wrappers it makes keep the address of counters_, so an Ours must stay
    // where it was built. Its declared destructor and unique_ptr member rule out both copying and
    // moving.
    opts.wrapFile = [this](std::unique_ptr<kvdb::IFile> f) -> std::unique_ptr<kvdb::IFile> {
      return std::make_unique<CountingFile>(std::move(f), &counters_);
    };
    auto [db, err] = kvdb::DB::Open(path_, opts);
    check(err, "kvdb open");
    db_ = std::move(db);
  }
  FileCounters& Counters() { return counters_; }
  kvdb::Stats GetStats() { return db_->GetStats(); }
  ~Ours() {
    // Closes the database before its file is unlinked, and while counters_ is still alive for the
    // file wrapper that points at it.
    db_.reset();
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

  void CreateBucket() {
    check(db_->Update([](kvdb::Tx& tx) { return tx.CreateBucket(kBucket).second; }), "kvdb create bucket");
  }

  // One read-write transaction, one key, durable commit.
  void PutOne(std::string_view k, std::string_view v) {
    // The bucket is looked up anew because it comes from this transaction. Begin, lookup, put and
    // commit all fall inside the caller's timing.
    auto [tx, err] = db_->Begin(true);
    check(err, "kvdb begin");
    kvdb::Bucket* b = tx->GetBucket(kBucket);
    if (!b) die("kvdb: bucket missing");
    check(b->Put(k, v), "kvdb put");
    check(tx->Commit(), "kvdb commit");
  }

  // All pairs in one transaction, the bucket made in it when fresh.
  void Load(const std::vector<uint64_t>& order, const std::vector<std::string>& key,
            const std::function<std::string_view(uint64_t)>& value, bool create) {
    auto [tx, err] = db_->Begin(true);
    check(err, "kvdb begin");
    // CreateBucket hands back a bucket and an error; here only the pointer is tested, by the same
    // null check that serves GetBucket.
    kvdb::Bucket* b = create ? tx->CreateBucket(kBucket).first : tx->GetBucket(kBucket);
    if (!b) die("kvdb: bucket missing");
    // order holds indices into key, and value(i) supplies the matching bytes, so one key table
    // serves any insertion order or subset.
    for (uint64_t i : order) check(b->Put(key[i], value(i)), "kvdb put");
    check(tx->Commit(), "kvdb commit");
  }

  // Each lookup in its own read transaction.
  uint64_t GetEach(const std::vector<std::string>& keys) {
    uint64_t sum = 0;
    for (const std::string& k : keys) {
      auto [tx, err] = db_->Begin(false);
      check(err, "kvdb begin");
      kvdb::Bucket* b = tx->GetBucket(kBucket);
      std::string_view v;
      if (!b || !b->Get(k, &v)) die("kvdb: key missing: " + k);
      sum += touch(v);
      check(tx->Rollback(), "kvdb rollback");
    }
    return sum;
  }

  // `perTx` lookups per read transaction.
  uint64_t GetBatched(const std::vector<std::string>& keys, size_t perTx) {
    uint64_t sum = 0;
    for (size_t at = 0; at < keys.size(); at += perTx) {
      auto [tx, err] = db_->Begin(false);
      check(err, "kvdb begin");
      kvdb::Bucket* b = tx->GetBucket(kBucket);
      if (!b) die("kvdb: bucket missing");
      for (size_t i = at; i < std::min(keys.size(), at + perTx); i++) {
        std::string_view v;
        if (!b->Get(keys[i], &v)) die("kvdb: key missing: " + keys[i]);
        sum += touch(v);
      }
      check(tx->Rollback(), "kvdb rollback");
    }
    return sum;
  }

  // A cursor over the whole bucket; calls sample every `every` entries.
  uint64_t Scan(size_t every, const std::function<void()>& sample, size_t* entries) {
    auto [tx, err] = db_->Begin(false);
    check(err, "kvdb begin");
    kvdb::Bucket* b = tx->GetBucket(kBucket);
    if (!b) die("kvdb: bucket missing");
    kvdb::Cursor c = b->NewCursor();
    std::string_view k, v;
    uint32_t flags = 0;
    uint64_t sum = 0;
    size_t n = 0;
    for (bool ok = c.First(&k, &v, &flags); ok; ok = c.Next(&k, &v, &flags)) {
      sum += touch(v);
      if (++n % every == 0) sample();
    }
    check(tx->Err(), "kvdb scan");
    sample();
    check(tx->Rollback(), "kvdb rollback");
    *entries = n;
    return sum;
  }

 private:
  std::string path_;
  FileCounters counters_;
  std::unique_ptr<kvdb::DB> db_;
};

// --------------------------------------------------------------------- LMDB

class Lmdb {
 public:
  // Starts from an empty file as Ours does. The map size is a hard ceiling on the data file, so
  // callers work it out from the data they will store.
  Lmdb(std::string path, size_t mapSize) : path_(std::move(path)) {
    removeFiles();
    checkMdb(mdb_env_create(&env_), "mdb_env_create");
    checkMdb(mdb_env_set_mapsize(env_, mapSize), "mdb_env_set_mapsize");
    // Without this LMDB offers only its unnamed database, and opening kBucket by name would fail.
    checkMdb(mdb_env_set_maxdbs(env_, 4), "mdb_env_set_maxdbs");
    // Default durability: data sync, then a synced meta write.
    checkMdb(mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR, 0600), "mdb_env_open");
  }
  ~Lmdb() {
    mdb_env_close(env_);
    removeFiles();
  }
  const std::string& Path() const { return path_; }
  // With MDB_NOSYNC set, commits no longer flush to disk. It is the counterpart of skipSyncs in
  // our counters and can be switched while the environment is open.
  void SkipSyncs(bool on) { checkMdb(mdb_env_set_flags(env_, MDB_NOSYNC, on ? 1 : 0), "mdb_env_set_flags"); }

  void CreateBucket() {
    MDB_txn* txn;
    checkMdb(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    // Stores the handle in dbi_, which remains valid after the commit. PutOne, the reads and Load
    // without create rely on it, so this or a creating Load must come first.
    checkMdb(mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi_), "mdb_dbi_open");
    checkMdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void PutOne(std::string_view k, std::string_view v) {
    MDB_txn* txn;
    checkMdb(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), const_cast<char*>(v.data())};
    checkMdb(mdb_put(txn, dbi_, &mk, &mv, 0), "mdb_put");
    checkMdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void Load(const std::vector<uint64_t>& order, const std::vector<std::string>& key,
            const std::function<std::string_view(uint64_t)>& value, bool create) {
    MDB_txn* txn;
    checkMdb(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    if (create) checkMdb(mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi_), "mdb_dbi_open");
    for (uint64_t i : order) {
      const std::string& k = key[i];
      std::string_view v = value(i);
      MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), const_cast<char*>(v.data())};
      checkMdb(mdb_put(txn, dbi_, &mk, &mv, 0), "mdb_put");
    }
    checkMdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  uint64_t GetEach(const std::vector<std::string>& keys) {
    uint64_t sum = 0;
    for (const std::string& k : keys) {
      MDB_txn* txn;
      checkMdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
      MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv;
      // A missing key comes back as MDB_NOTFOUND, which checkMdb turns into an exit, matching what
      // Ours does on a miss.
      checkMdb(mdb_get(txn, dbi_, &mk, &mv), "mdb_get");
      // mv points into LMDB's map and is valid only until the transaction ends, so the bytes are
      // summed before the abort.
      sum += touch({static_cast<const char*>(mv.mv_data), mv.mv_size});
      mdb_txn_abort(txn);
    }
    return sum;
  }

  uint64_t GetBatched(const std::vector<std::string>& keys, size_t perTx) {
    uint64_t sum = 0;
    for (size_t at = 0; at < keys.size(); at += perTx) {
      MDB_txn* txn;
      checkMdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
      for (size_t i = at; i < std::min(keys.size(), at + perTx); i++) {
        MDB_val mk{keys[i].size(), const_cast<char*>(keys[i].data())}, mv;
        checkMdb(mdb_get(txn, dbi_, &mk, &mv), "mdb_get");
        sum += touch({static_cast<const char*>(mv.mv_data), mv.mv_size});
      }
      mdb_txn_abort(txn);
    }
    return sum;
  }

  uint64_t Scan(size_t every, const std::function<void()>& sample, size_t* entries) {
    MDB_txn* txn;
    checkMdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    MDB_cursor* cur;
    checkMdb(mdb_cursor_open(txn, dbi_, &cur), "mdb_cursor_open");
    MDB_val k, v;
    uint64_t sum = 0;
    size_t n = 0;
    int rc;
    for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      sum += touch({static_cast<const char*>(v.mv_data), v.mv_size});
      if (++n % every == 0) sample();
    }
    // MDB_NOTFOUND is how a cursor reports the end of the data; other codes are failures and end
    // the run.
    if (rc != MDB_NOTFOUND) checkMdb(rc, "mdb_cursor_get");
    sample();
    // In a read-only transaction the cursor is not freed with the transaction, so it is closed
    // explicitly, and before the abort.
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    *entries = n;
    return sum;
  }

 private:
  void removeFiles() {
    ::unlink(path_.c_str());
    ::unlink((path_ + "-lock").c_str());
  }
  std::string path_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ------------------------------------------------------------- the report

struct Row {
  // Cells are finished text, so a row can hold "-" or "failed" where a test has no number to show.
  std::string test, ours, peer, ratio, goal;
};
// Filled by the tests in the order they run and printed together at the end by printRows.
std::vector<Row> g_rows;

std::string fmt(const char* f, double v) {
  // Holds 63 characters and cuts off longer text. The format must take exactly one double.
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Ratio ours/peer; `higherBetter` says which side of the goal counts as met.
void addRow(const std::string& test, const std::string& ours, const std::string& peer, double ratio,
            double goal, bool higherBetter) {
  std::string g;
  // A goal of 0 marks a row that only informs, and its last column stays empty. A ratio of 1.10
  // against 1.15 with lower better reads "<= 1.15x  met"; 0.75 against 0.8 with higher better
  // reads ">= 0.80x  MISSED".
  if (goal > 0) {
    bool met = higherBetter ? ratio >= goal : ratio <= goal;
    g = (higherBetter ? ">= " : "<= ") + fmt("%.2fx", goal) + (met ? "  met" : "  MISSED");
  }
  g_rows.push_back({test, ours, peer, fmt("%.2fx", ratio), g});
}

void printRows() {
  // Starts from the lengths of the headings "test", "ferrydock", "peer" and "ratio", so columns
  // never get narrower than their titles. The goal column comes last and needs no width.
  size_t w[4] = {4, 9, 4, 5};
  for (const Row& r : g_rows) {
    w[0] = std::max(w[0], r.test.size());
    w[1] = std::max(w[1], r.ours.size());
    w[2] = std::max(w[2], r.peer.size());
    w[3] = std::max(w[3], r.ratio.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e) {
    std::printf("%-*s  %*s  %*s  %*s  %s\n", int(w[0]), a.c_str(), int(w[1]), b.c_str(), int(w[2]), c.c_str(),
                int(w[3]), d.c_str(), e.c_str());
  };
  line("test", "ferrydock", "peer", "ratio", "goal");
  for (const Row& r : g_rows) line(r.test, r.ours, r.peer, r.ratio, r.goal);
}

// -------------------------------------------------------------- the tests

struct Config {
  std::string dir;
  size_t commits, commitRounds, keys, valueSize, reads, readsPerTx, readBatch, loadRounds, loadMemMiB, loadTimeoutS;
  size_t bigCount, bigValue, bigBatch;
};

// The floor: what two data syncs of one page each cost on this disk.
// With more than one page before the first sync, they go to every other
// page, scattered as a commit's pages are (or, contiguous, in one write of
// adjacent pages); the second sync is for page 0.
class SyncFloor {
 public:
  SyncFloor(std::string path, size_t pagesFirst = 1, bool contiguous = false)
      : path_(std::move(path)),
        pagesFirst_(pagesFirst),
        contiguous_(contiguous),
        page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE)) * (contiguous ? pagesFirst : 1), 'f') {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) die("open " + path_);
    // Allocated and synced up front, so the timed syncs carry no size change.
    std::vector<char> zero((2 * pagesFirst_ + 2) * static_cast<size_t>(::sysconf(_SC_PAGESIZE)), 0);
    // Scattered writes reach page 2 * pagesFirst_ and adjacent ones page pagesFirst_ + 1, both
    // within the 2 * pagesFirst_ + 2 pages laid down here. For three pages that is 8 pages, with
    // page 6 the highest used.
    if (::pwrite(fd_, zero.data(), zero.size(), 0) != static_cast<ssize_t>(zero.size()) || ::fsync(fd_) != 0)
      die("prepare " + path_);
  }
  ~SyncFloor() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void Step(uint64_t n) {
    // Changes the buffer from one step to the next, so the pages written differ from those on
    // disk.
    page_[0] = static_cast<char>(n);
    if (contiguous_) {
      // Starting at page 2 leaves page 1 as a gap, so this run does not touch page 0, which is
      // written after the first sync.
      write(2, page_.size());
    } else {
      // One page goes to page 1, right beside page 0; three go to pages 2, 4 and 6, with a gap
      // between neighbours.
      for (size_t i = 0; i < pagesFirst_; i++) write(pagesFirst_ == 1 ? 1 : 2 * (i + 1));
    }
    if (::fdatasync(fd_) != 0) die("fdatasync");
    write(0);
    if (::fdatasync(fd_) != 0) die("fdatasync");
  }

 private:
  void write(size_t pageNo, size_t len = 0) {
    const size_t P = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // A length of 0 stands for one page. Only the adjacent layout passes its own, which is the
    // size of the whole buffer.
    if (len == 0) len = P;
    auto off = static_cast<off_t>(pageNo * P);
    if (::pwrite(fd_, page_.data(), len, off) != static_cast<ssize_t>(len)) die("pwrite");
  }
  std::string path_;
  size_t pagesFirst_;
  bool contiguous_;
  std::vector<char> page_;
  int fd_ = -1;
};

void benchCommit(const Config& c, const ValuePool& pool) {
  std::printf("[1/4] one-key commits: %zu per side in %zu interleaved rounds\n", c.commits, c.commitRounds);
  std::fflush(stdout);
  const size_t P = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  SyncFloor floor(c.dir + "/floor.dat");
  Ours ours(c.dir + "/commit.kvdb");
  Lmdb lmdb(c.dir + "/commit.mdb", size_t{1} << 30);
  ours.CreateBucket();
  lmdb.CreateBucket();
  // An existing bucket with some data, as the server's buckets have.
  std::vector<uint64_t> pre(1000);
  std::iota(pre.begin(), pre.end(), 0);
  const std::vector<std::string> key = keyTable("p", pre.size());
  auto val = [&](uint64_t i) { return pool.Get(i, c.valueSize); };
  // The loaded keys begin with "p" and the timed ones with "c", so the commits add new keys in
  // front of the existing ones and overwrite none of them.
  ours.Load(pre, key, val, false);
  lmdb.Load(pre, key, val, false);

  uint64_t next = 0;
  // Warm-up: files reach their steady size and free lists fill. The last
  // commits tell how many pages ours writes before its first sync.
  FileCounters& fc = ours.Counters();
  FileCounters mark;
  for (int i = 0; i < 60; i++, next++) {
    // A copy of the counters halfway through: the differences taken below cover the last 30
    // commits and leave out the first 30.
    if (i == 30) mark = fc;
    floor.Step(next);
    ours.PutOne(keyOf("c", next), pool.Get(next, c.valueSize));
    lmdb.PutOne(keyOf("c", next), pool.Get(next, c.valueSize));
  }
  // Bytes written become pages per commit: 614400 bytes over 30 commits at a 4096-byte page are 5
  // pages. Taking off one meta page leaves 4 for the two floors made next.
  const double warmPages = double(fc.bytes - mark.bytes) / double(P) / 30.0;
  const size_t dataPages = std::max<size_t>(1, static_cast<size_t>(warmPages - 1 + 0.5));  // less the meta
  SyncFloor floorN(c.dir + "/floor-n.dat", dataPages);
  SyncFloor floorC(c.dir + "/floor-c.dat", dataPages, true);

  // Integer division, so a remainder is dropped: 2005 commits in 10 rounds run as 200 per round.
  // With fewer commits than rounds, each round still makes one.
  const size_t perRound = std::max<size_t>(1, c.commits / c.commitRounds);
  // c.commitRounds rounds of perRound commits a side, each timed into
  // times[side] (microseconds): step(side, n, key, value) makes commit n. The
  // order rotates, so no side always runs right after another; endRound
  // runs after each round.
  auto rounds = [&](size_t sides, std::vector<double>* times, auto step, auto endRound) {
    for (size_t r = 0; r < c.commitRounds; r++) {
      for (size_t s = 0; s < sides; s++) {
        // With five sides, round 0 runs 0 1 2 3 4 and round 1 runs 1 2 3 4 0.
        size_t side = (r + s) % sides;
        for (size_t i = 0; i < perRound; i++) {
          // next moves on only when the round is over, so the sides of a round work through the
          // same numbers, and both engines get the same keys and values.
          uint64_t n = next + i;
          std::string k = keyOf("c", n);
          std::string_view v = pool.Get(n, c.valueSize);
          // The key is built above this line to keep formatting out of the timed span.
          auto t0 = Clock::now();
          step(side, n, k, v);
          times[side].push_back(seconds(Clock::now() - t0) * 1e6);
        }
      }
      endRound();
      next += perRound;
    }
  };

  // floor, floor with our page count, ours, LMDB, the same pages adjacent
  std::vector<double> t[5];
  std::vector<double> roundRatio[3];  // per round: ours/floor, LMDB/floor, ours/LMDB
  std::vector<double> syncTimes;
  // Restarts the differences at the first timed commit, which leaves out the loads and the
  // warm-up.
  mark = fc;
  fc.syncTimes = &syncTimes;
  rounds(
      5, t,
      [&](size_t side, uint64_t n, const std::string& k, std::string_view v) {
        switch (side) {
          case 0: floor.Step(n); break;
          case 1: floorN.Step(n); break;
          case 2: ours.PutOne(k, v); break;
          case 3: lmdb.PutOne(k, v); break;
          default: floorC.Step(n); break;
        }
      },
      [&] {
        // The disk's speed drifts with the load on the machine; the sides of
        // one round ran within a moment of each other.
        auto last = [&](int side) {
          // Samples are appended as they are taken, so the last perRound of a side are those of
          // the round that just ended.
          return median(std::vector<double>(t[side].end() - long(perRound), t[side].end()));
        };
        roundRatio[0].push_back(last(2) / last(0));
        roundRatio[1].push_back(last(3) / last(0));
        roundRatio[2].push_back(last(2) / last(3));
      });
  // syncTimes is declared after ours and so destroyed first; clearing the pointer keeps later
  // syncs, including those of closing the database, from writing to a dead vector.
  fc.syncTimes = nullptr;
  std::vector<double> pageSyncs, metaSyncs;
  // Splitting the times into pairs holds only if there were exactly two data syncs per commit:
  // 2000 commits must give 4000 entries. Otherwise both lists stay empty and their line is not
  // printed.
  if (fc.dataSyncs - mark.dataSyncs == 2 * t[2].size() && syncTimes.size() == 2 * t[2].size()) {
    for (size_t i = 0; i < syncTimes.size(); i += 2) {
      pageSyncs.push_back(syncTimes[i]);
      metaSyncs.push_back(syncTimes[i + 1]);
    }
  }
  const double measured = double(t[2].size());
  const double pages = double(fc.bytes - mark.bytes) / double(P) / measured;
  const double writes = double(fc.writes - mark.writes) / measured;
  const double dsyncs = double(fc.dataSyncs - mark.dataSyncs) / measured;
  const double fsyncs = double(fc.syncs - mark.syncs) / measured;

  // The same commits with the syncs skipped: the engines' own cost.
  std::vector<double> q[2];
  // Each engine has its own switch, and both must be on before the rounds start or the two sides
  // would not be comparable. next carries on from the timed rounds, so these commits insert new
  // keys too.
  fc.skipSyncs = true;
  lmdb.SkipSyncs(true);
  rounds(
      2, q,
      [&](size_t side, uint64_t, const std::string& k, std::string_view v) {
        if (side == 0) ours.PutOne(k, v);
        else lmdb.PutOne(k, v);
      },
      [] {});
  fc.skipSyncs = false;
  lmdb.SkipSyncs(false);

  auto show = [](const std::vector<double>& v) {
    return fmt("%.0f us", median(v)) + fmt(" (mean %.0f", mean(v)) + fmt(", p90 %.0f", percentile(v, 0.9)) +
           fmt(", p99 %.0f)", percentile(v, 0.99));
  };
  std::printf("      floor, 2 x (pwrite 1 page + fdatasync):  %s\n", show(t[0]).c_str());
  std::printf("      floor, %zu pages + fdatasync, 1 + fdatasync: %s\n", dataPages, show(t[1]).c_str());
  std::printf("      the same, the %zu pages adjacent, 1 write:   %s\n", dataPages, show(t[4]).c_str());
  std::printf("      ferrydock commit:                        %s\n", show(t[2]).c_str());
  std::printf("      LMDB commit:                             %s\n", show(t[3]).c_str());
  std::printf("      ferrydock per commit: %.1f pages in %.1f writes, %.1f fdatasync, %.2f fsync\n", pages, writes,
              dsyncs, fsyncs);
  if (!pageSyncs.empty())
    std::printf("      ferrydock fdatasync after the pages: %.0f us, after the meta: %.0f us (medians)\n", median(pageSyncs),
                median(metaSyncs));
  std::printf("      syncs skipped: ferrydock %s, LMDB %s\n", show(q[0]).c_str(), show(q[1]).c_str());
  // Of the commit rows, only this one and its per-round form carry a goal, at most 1.15 times the
  // floor. The others pass 0 and just report.
  addRow("one-key commit vs 2-sync floor (median)", fmt("%.0f us", median(t[2])), fmt("%.0f us", median(t[0])),
         median(t[2]) / median(t[0]), 1.15, false);
  addRow("one-key commit vs 2-sync floor (median of rounds)", "-", "-", median(roundRatio[0]), 1.15, false);
  addRow("one-key commit vs LMDB (median)", fmt("%.0f us", median(t[2])), fmt("%.0f us", median(t[3])),
         median(t[2]) / median(t[3]), 0, false);
  addRow("one-key commit vs LMDB (median of rounds)", "-", "-", median(roundRatio[2]), 0, false);
  addRow("LMDB one-key commit vs 2-sync floor (median)", "-", fmt("%.0f us", median(t[3])),
         median(t[3]) / median(t[0]), 0, false);
  addRow("LMDB one-key commit vs 2-sync floor (median of rounds)", "-", "-", median(roundRatio[1]), 0, false);
  addRow("one-key commit vs floor of " + std::to_string(dataPages) + "+1 pages (median)", fmt("%.0f us", median(t[2])),
         fmt("%.0f us", median(t[1])), median(t[2]) / median(t[1]), 0, false);
  addRow("floor: " + std::to_string(dataPages) + "+1 pages adjacent vs scattered (median)", fmt("%.0f us", median(t[4])),
         fmt("%.0f us", median(t[1])), median(t[4]) / median(t[1]), 0, false);
  addRow("one-key commit, syncs skipped, vs LMDB (median)", fmt("%.1f us", median(q[0])),
         fmt("%.1f us", median(q[1])), median(q[0]) / median(q[1]), 0, false);
}

// What a measurement run in a child process gave.
struct Isolated {
  // When ok is false, value means nothing and why holds the reason. maxRssKiB is filled in for
  // failed runs as well.
  bool ok = false;
  double value = 0;
  long maxRssKiB = 0;
  std::string why;
};

// Runs fn in a child process under an address-space cap and a time limit,
// so an engine that blows up fails its row instead of the machine or the run.
Isolated runIsolated(const std::function<double()>& fn, size_t limitBytes, int timeoutS) {
  Isolated out;
  // Text still buffered at the fork would exist in both processes, and a child that ends through
  // die() would flush its copy and print it a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    // RLIMIT_AS counts mapped address space and not just touched memory, so the limit passed in
    // has to include the room LMDB reserves for its map.
    struct rlimit rl{limitBytes, limitBytes};
    ::setrlimit(RLIMIT_AS, &rl);
    double v = 0;
    // The exit code tells the parent what happened: 3 is a failed allocation, 4 a result that
    // could not be sent, and 1 comes from die().
    try {
      v = fn();
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "bench_kvdb: out of memory\n");
      ::_exit(3);
    }
    if (::write(fds[1], &v, sizeof v) != sizeof v) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent no longer holds the write end, so a child that dies without sending a result closes
  // the pipe. poll then returns at once and read gets 0 bytes, without waiting out the time limit.
  struct pollfd pfd{fds[0], POLLIN, 0};
  int pr;
  // Zero from poll means the time ran out. A signal to the parent only repeats the wait, with the
  // full timeout again.
  do pr = ::poll(&pfd, 1, timeoutS * 1000); while (pr < 0 && errno == EINTR);
  bool timedOut = pr == 0;
  if (timedOut) ::kill(pid, SIGKILL);
  double v = 0;
  bool got = !timedOut && ::read(fds[0], &v, sizeof v) == sizeof v;
  ::close(fds[0]);
  int status = 0;
  struct rusage ru{};
  // Reaps the child, whether finished or just killed, and returns the resource usage of that one
  // child; Linux gives ru_maxrss in KiB.
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  out.maxRssKiB = ru.ru_maxrss;
  // Tested first because a child killed for being late also ends by signal, and would otherwise be
  // reported as killed by signal 9.
  if (timedOut) {
    out.why = "over " + std::to_string(timeoutS) + " s";
  } else if (got && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    out.ok = true;
    out.value = v;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    out.why = "out of memory, address space capped at " + std::to_string(limitBytes >> 20) + " MiB";
  } else if (WIFSIGNALED(status)) {
    out.why = std::string("killed by signal ") + std::to_string(WTERMSIG(status));
  } else {
    out.why = "exit " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

void benchLoad(const Config& c, const ValuePool& pool) {
  const std::vector<std::string> key = keyTable("k", c.keys);
  auto val = [&](uint64_t i) { return pool.Get(i, c.valueSize); };
  // Eight times the raw data with 64 bytes of overhead per pair, but at least 1 GiB. The defaults
  // give 8 * 100000 * 164 = 131,200,000 bytes, so the minimum applies.
  const size_t mapSize = std::max<size_t>(size_t{1} << 30, 8 * c.keys * (c.valueSize + 64));

  std::printf("[2/4] bulk load: %zu keys (16 B) x %zu B values in one transaction, %zu rounds per order,\n"
              "      each load in a child process capped at %zu MiB and %zu s\n",
              c.keys, c.valueSize, c.loadRounds, c.loadMemMiB, c.loadTimeoutS);
  // One load per side and order; the peer's rate and both peak RSS figures.
  auto loads = [&](size_t keys, size_t rounds, const std::string& label) {
    std::vector<uint64_t> seq(keys);
    std::iota(seq.begin(), seq.end(), 0);
    std::vector<uint64_t> rnd = seq;
    // The fixed seed gives both sides and all rounds the same random order.
    std::shuffle(rnd.begin(), rnd.end(), std::mt19937_64(7));
    bool allOk = true;
    for (int order = 0; order < 2; order++) {
      const auto& ord = order == 0 ? rnd : seq;
      std::vector<double> rOurs, rLmdb;
      long rssOurs = 0, rssLmdb = 0;
      std::string failed;
      for (size_t r = 0; r < rounds; r++) {
        for (int s = 0; s < 2; s++) {
          // The engines take turns going first: ours in even rounds, LMDB in odd ones.
          bool oursSide = ((r + s) % 2) == 0;
          if (oursSide && !failed.empty()) continue;  // a failed load fails again
          // The child builds its own engine and so starts without the heap of earlier loads. The
          // files are unlinked again by the parent afterwards, since a killed child runs no
          // destructors.
          Isolated res = runIsolated(
              [&]() -> double {
                auto t0 = Clock::now();
                if (oursSide) {
                  Ours o(c.dir + "/load.kvdb");
                  // Restarted after the constructor, so creating and opening the file is not part
                  // of the rate. Bucket creation and the commit are.
                  t0 = Clock::now();
                  o.Load(ord, key, val, true);
                  return double(keys) / seconds(Clock::now() - t0);
                }
                Lmdb l(c.dir + "/load.mdb", mapSize);
                t0 = Clock::now();
                l.Load(ord, key, val, true);
                return double(keys) / seconds(Clock::now() - t0);
              },
              (c.loadMemMiB << 20) + mapSize, static_cast<int>(c.loadTimeoutS));
          ::unlink((c.dir + "/load.kvdb").c_str());
          ::unlink((c.dir + "/load.mdb").c_str());
          ::unlink((c.dir + "/load.mdb-lock").c_str());
          long& rss = oursSide ? rssOurs : rssLmdb;
          // Keeps the highest peak over the rounds, failed ones included, so the memory line still
          // says something when a load did not finish.
          rss = std::max(rss, res.maxRssKiB);
          if (!res.ok) {
            // LMDB is the yardstick: without its rate there is no ratio, so its failure ends the
            // run, while ours only marks the row as missed.
            if (!oursSide) die("LMDB bulk load failed: " + res.why);
            failed = res.why;
            continue;
          }
          (oursSide ? rOurs : rLmdb).push_back(res.value);
        }
      }
      const char* name = order == 0 ? "random" : "sequential";
      std::printf("      %zu keys, %s order: peak RSS ferrydock %.0f MiB, LMDB %.0f MiB%s%s\n", keys, name,
                  double(rssOurs) / 1024, double(rssLmdb) / 1024, failed.empty() ? "" : "; ferrydock failed: ",
                  failed.c_str());
      double ml = median(rLmdb);
      std::string test = "bulk load, " + std::string(name) + " order" + label + " (keys/s)";
      if (!failed.empty()) {
        allOk = false;
        // Pushed by hand because addRow needs a ratio, and a failed load has none.
        g_rows.push_back({test, "failed", fmt("%.0f", ml), "-", ">= 0.80x  MISSED (" + failed + ")"});
        continue;
      }
      double mo = median(rOurs);
      addRow(test, fmt("%.0f", mo), fmt("%.0f", ml), mo / ml, 0.8, true);
    }
    return allOk;
  };
  // The lower bound keeps the retry at 2000 keys or more. The smaller run reuses the same key
  // table, of which it needs only the first tenth.
  if (!loads(c.keys, c.loadRounds, "") && c.keys >= 20000) {
    // Where the full size fails, a tenth of it still gives a ratio.
    std::printf("      again with %zu keys, since the full size failed\n", c.keys / 10);
    loads(c.keys / 10, c.loadRounds, ", " + std::to_string(c.keys / 10) + " keys");
  }
}

void benchReads(const Config& c, const ValuePool& pool) {
  const std::vector<std::string> key = keyTable("k", c.keys);
  auto val = [&](uint64_t i) { return pool.Get(i, c.valueSize); };
  const size_t mapSize = std::max<size_t>(size_t{1} << 30, 8 * c.keys * (c.valueSize + 64));

  std::printf("[3/4] random point reads: %zu lookups per style over %zu keys, warm\n", c.reads, c.keys);
  std::fflush(stdout);
  Ours o(c.dir + "/reads.kvdb");
  Lmdb l(c.dir + "/reads.mdb", mapSize);
  o.CreateBucket();
  l.CreateBucket();
  {
    // Random order, in transactions of readBatch keys: the same contents
    // a bulk load gives, without leaning on one huge transaction.
    std::vector<uint64_t> rnd(c.keys), batch;
    std::iota(rnd.begin(), rnd.end(), 0);
    std::shuffle(rnd.begin(), rnd.end(), std::mt19937_64(7));
    for (size_t at = 0; at < rnd.size(); at += c.readBatch) {
      // Copies the next stretch of the shuffled numbers, cut at the end of the list. Both engines
      // load it before the next batch, so they see the same transactions.
      batch.assign(rnd.begin() + long(at), rnd.begin() + long(std::min(rnd.size(), at + c.readBatch)));
      o.Load(batch, key, val, false);
      l.Load(batch, key, val, false);
    }
  }
  std::printf("      built in transactions of %zu keys; files: ferrydock %.1f MiB (%.1f MiB below its high-water "
              "mark), LMDB %.1f MiB\n",
              c.readBatch, double(fileSize(o.Path())) / (1 << 20),
              double(o.GetStats().hwm) * double(::sysconf(_SC_PAGESIZE)) / (1 << 20),
              double(fileSize(l.Path())) / (1 << 20));
  std::vector<std::string> keys;
  std::mt19937_64 rng(11);
  // Drawn with repetition from a fixed seed, so a key may come up more than once. The list is
  // shared by both engines and by the two read styles.
  for (size_t i = 0; i < c.reads; i++) keys.push_back(key[rng() % c.keys]);
  // Warm: every page of both files resident and mapped.
  std::vector<std::string> all;
  for (uint64_t i = 0; i < c.keys; i++) all.push_back(key[i]);
  // This pass does two jobs: it brings the data into memory before timing, and its sum must match
  // LMDB's, so a difference in contents stops the test before any rate is reported.
  uint64_t want = o.GetBatched(all, all.size());
  if (l.GetBatched(all, all.size()) != want) die("the engines hold different values");

  for (int style = 0; style < 2; style++) {
    std::vector<double> rOurs, rLmdb;
    for (int r = 0; r < 3; r++) {
      for (int s = 0; s < 2; s++) {
        // As in the loads, the engine that goes first alternates over the three laps, and the
        // medians are what get reported.
        bool oursSide = ((r + s) % 2) == 0;
        auto t0 = Clock::now();
        uint64_t sum;
        if (style == 0) sum = oursSide ? o.GetEach(keys) : l.GetEach(keys);
        else sum = oursSide ? o.GetBatched(keys, c.readsPerTx) : l.GetBatched(keys, c.readsPerTx);
        double rate = static_cast<double>(keys.size()) / seconds(Clock::now() - t0);
        g_sink = sum;
        (oursSide ? rOurs : rLmdb).push_back(rate);
      }
    }
    double mo = median(rOurs), ml = median(rLmdb);
    std::string name = style == 0 ? "point reads, 1 per read tx (reads/s)"
                                  : "point reads, " + std::to_string(c.readsPerTx) + " per read tx (reads/s)";
    addRow(name, fmt("%.0f", mo), fmt("%.0f", ml), mo / ml, 0.8, true);
  }
}

void benchRss(const Config& c, const ValuePool& pool) {
  const double gib = double(c.bigCount) * double(c.bigValue) / double(1 << 30);
  std::printf("[4/4] resident memory: %zu x %zu B values (%.2f GiB) in transactions of %zu, then a full cursor pass\n",
              c.bigCount, c.bigValue, gib, c.bigBatch);
  std::fflush(stdout);
  const std::vector<std::string> key = keyTable("b", c.bigCount);
  auto val = [&](uint64_t i) { return pool.Get(i, c.bigValue); };
  // Three times the data with 4096 bytes of overhead per value, but at least 4 GiB. The defaults
  // give 3 * 100000 * 14336 = 4,300,800,000 bytes, just above that minimum.
  const size_t mapSize = std::max<size_t>(size_t{4} << 30, 3 * c.bigCount * (c.bigValue + 4096));

  struct Result {
    double buildS, scanS, rescanS;
    uint64_t file, sum;
    size_t entries;
    long faults;  // minor page faults during the pass
    Rss before, peak, after;
  };
  // A generic lambda, so Ours and Lmdb need no common base class, only the same CreateBucket,
  // Load, Path and Scan. Both engines pass through identical steps: build, baseline, sampled pass,
  // repeat pass.
  auto run = [&](auto& engine) {
    Result r{};
    std::vector<uint64_t> batch;
    auto t0 = Clock::now();
    engine.CreateBucket();
    for (uint64_t at = 0; at < c.bigCount; at += c.bigBatch) {
      batch.clear();
      // Ascending numbers, so the keys arrive in sort order; the last batch stops at bigCount.
      for (uint64_t i = at; i < std::min<uint64_t>(c.bigCount, at + c.bigBatch); i++) batch.push_back(i);
      engine.Load(batch, key, val, false);
    }
    r.buildS = seconds(Clock::now() - t0);
    r.file = fileSize(engine.Path());
    malloc_trim(0);  // the baseline without the writers' freed buffers
    r.before = readRss();
    r.peak = r.before;
    auto sample = [&] {
      Rss now = readRss();
      // The two maxima are kept apart and may come from different moments of the pass.
      r.peak.anonKiB = std::max(r.peak.anonKiB, now.anonKiB);
      r.peak.fileKiB = std::max(r.peak.fileKiB, now.fileKiB);
    };
    struct rusage ru0{}, ru1{};
    ::getrusage(RUSAGE_SELF, &ru0);
    t0 = Clock::now();
    // A sample every 1000 entries plus the final one inside Scan: 100,000 entries make 101. The
    // cost of sampling is part of scanS and its faults part of r.faults.
    r.sum = engine.Scan(1000, sample, &r.entries);
    r.scanS = seconds(Clock::now() - t0);
    ::getrusage(RUSAGE_SELF, &ru1);
    r.faults = ru1.ru_minflt - ru0.ru_minflt;
    // Once more, with every page mapped: the engine's own cost of a pass.
    size_t again = 0;
    t0 = Clock::now();
    // Passes an empty sample function, so this time holds no procfs reads.
    g_sink = engine.Scan(1000, [] {}, &again);
    r.rescanS = seconds(Clock::now() - t0);
    r.after = readRss();
    return r;
  };
  Result ro, rl;
  {
    // The block ends our engine before LMDB is opened, so its mapping and file are gone when the
    // second baseline is read.
    Ours o(c.dir + "/big.kvdb");
    ro = run(o);
  }
  // Hands freed heap back to the kernel, so leftovers of our run do not inflate LMDB's starting
  // figure.
  malloc_trim(0);
  {
    Lmdb l(c.dir + "/big.mdb", mapSize);
    rl = run(l);
  }
  // Both passes must have seen the full count and the same sum before their times and memory are
  // compared.
  if (ro.entries != c.bigCount || rl.entries != c.bigCount) die("scan missed entries");
  if (ro.sum != rl.sum) die("the engines hold different large values");
  auto mib = [](long kib) { return double(kib) / 1024; };
  for (int s = 0; s < 2; s++) {
    const Result& r = s == 0 ? ro : rl;
    std::printf("      %-9s file %.0f MiB, built in %.1f s; pass %.2f s (%.2f GiB/s): RssAnon %.1f -> max %.1f MiB "
                "(+%.1f), RssFile %.0f -> max %.0f MiB, %ld minor faults; pass again %.2f s\n",
                s == 0 ? "ferrydock" : "LMDB", double(r.file) / (1 << 20), r.buildS, r.scanS, gib / r.scanS,
                mib(r.before.anonKiB), mib(r.peak.anonKiB), mib(r.peak.anonKiB - r.before.anonKiB),
                mib(r.before.fileKiB), mib(r.peak.fileKiB), r.faults, r.rescanS);
  }
  addRow("full pass: RssAnon growth (MiB)", fmt("%+.1f", mib(ro.peak.anonKiB - ro.before.anonKiB)),
         fmt("%+.1f", mib(rl.peak.anonKiB - rl.before.anonKiB)), 0, 0, false);
  // Growth can be close to zero, which makes a quotient meaningless, so the placeholder 0 passed
  // to addRow is replaced by a dash. The goal is absolute: less than 16 * 1024 KiB of growth.
  g_rows.back().ratio = "-";
  g_rows.back().goal = ro.peak.anonKiB - ro.before.anonKiB < 16 * 1024 ? "flat (< 16 MiB)  met" : "flat  MISSED";
  addRow("full pass: RssFile max (MiB)", fmt("%.0f", mib(ro.peak.fileKiB)), fmt("%.0f", mib(rl.peak.fileKiB)),
         double(ro.peak.fileKiB) / double(rl.peak.fileKiB), 0, false);
  // Both rates divide the same gib by a time, so ours over LMDB equals LMDB's time over ours: 10 s
  // against 8 s gives 0.80x.
  addRow("full pass rate (GiB/s)", fmt("%.2f", gib / ro.scanS), fmt("%.2f", gib / rl.scanS), rl.scanS / ro.scanS, 0,
         true);
  addRow("second full pass, all mapped (GiB/s)", fmt("%.2f", gib / ro.rescanS), fmt("%.2f", gib / rl.rescanS),
         rl.rescanS / ro.rescanS, 0, true);
  // The floor of 1 avoids dividing by zero when LMDB's pass took no minor fault.
  addRow("full pass: minor page faults", std::to_string(ro.faults), std::to_string(rl.faults),
         double(ro.faults) / double(std::max(1L, rl.faults)), 0, false);
  addRow("large-value build rate (MiB/s, durable)", fmt("%.0f", gib * 1024 / ro.buildS),
         fmt("%.0f", gib * 1024 / rl.buildS), rl.buildS / ro.buildS, 0, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: bench_kvdb DIR");
  Config c;
  c.dir = argv[1];
  c.commits = envSize("KVBENCH_COMMITS", 2000);
  c.commitRounds = envSize("KVBENCH_COMMIT_ROUNDS", 10);
  c.keys = envSize("KVBENCH_KEYS", 100000);
  c.valueSize = envSize("KVBENCH_VALUE", 100);
  c.reads = envSize("KVBENCH_READS", 500000);
  c.readsPerTx = envSize("KVBENCH_READS_PER_TX", 1000);
  c.readBatch = envSize("KVBENCH_READ_BATCH", 1000);
  c.loadRounds = envSize("KVBENCH_LOAD_ROUNDS", 3);
  c.loadMemMiB = envSize("KVBENCH_LOAD_MEM_MIB", 3072);
  c.loadTimeoutS = envSize("KVBENCH_LOAD_TIMEOUT", 60);
  c.bigCount = envSize("KVBENCH_BIG_COUNT", 100000);
  c.bigValue = envSize("KVBENCH_BIG_VALUE", 10240);
  c.bigBatch = envSize("KVBENCH_BIG_BATCH", 1000);

  std::printf("ferrydock kvdb vs %s; %u cores; files in %s\n", mdb_version(nullptr, nullptr, nullptr),
              std::thread::hardware_concurrency(), c.dir.c_str());
  // Sized for the larger of the two value sizes, so one pool serves all the tests.
  ValuePool pool(std::max(c.valueSize, c.bigValue));
  auto t0 = Clock::now();
  // KVBENCH_ONLY=commit,load,reads,rss runs a part of the set.
  const char* only = std::getenv("KVBENCH_ONLY");
  // Looks for the name anywhere in the variable, so the separator does not matter. An unset or
  // empty variable runs all four tests.
  auto want = [&](const char* part) { return !only || !*only || std::strstr(only, part) != nullptr; };
  if (want("commit")) benchCommit(c, pool);
  if (want("load")) benchLoad(c, pool);
  if (want("reads")) benchReads(c, pool);
  if (want("rss")) benchRss(c, pool);
  std::printf("\nratio = ferrydock / peer (times for commits, rates otherwise: above 1 is faster); %.0f s in all\n",
              seconds(Clock::now() - t0));
  printRows();
  return 0;
}
