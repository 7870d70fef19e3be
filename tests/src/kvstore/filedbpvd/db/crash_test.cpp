// Crash safety: a commit stopped at each of its writes and syncs (or with a
// torn write), with unsynced writes kept or lost, reopens to exactly the
// state before or after it. And a child process killed while committing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <iostream>
#include <random>

#include "tests/support/error_assert.h"
#include "tests/support/kvdb_helpers.h"

using namespace kvdb;
using namespace testsupport;

namespace {

struct FaultPlan {
  long failAt = -1;  // index of the operation that fails; -1: none
  bool tear = false; // a failing write first writes part of its bytes
  long ops = 0;      // operations seen
  bool crashed = false;
  // Old contents of every write since the last successful sync.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> unsynced;
};

class FaultFile : public IFile {
 public:
  FaultFile(std::unique_ptr<IFile> in, FaultPlan* plan) : in_(std::move(in)), plan_(plan) {}
  int Fd() const override { return in_->Fd(); }
  const std::string& Path() const override { return in_->Path(); }
  Error PRead(void* b, size_t n, uint64_t off, size_t* got) override { return in_->PRead(b, n, off, got); }
  Error Size(uint64_t* s) override { return in_->Size(s); }

  Error PWrite(const void* buf, size_t n, uint64_t off) override {
    if (Error e = step()) {
      if (plan_->tear && plan_->ops - 1 == plan_->failAt) {
        remember(n, off);
        EXPECT_OK(in_->PWrite(buf, std::min<size_t>(n / 2, 48), off));
      }
      return e;
    }
    remember(n, off);
    return in_->PWrite(buf, n, off);
  }
  Error DataSync() override { return sync([&] { return in_->DataSync(); }); }
  Error Sync() override { return sync([&] { return in_->Sync(); }); }
  Error Truncate(uint64_t size) override {
    if (Error e = step()) return e;
    return in_->Truncate(size);
  }

 private:
  Error step() {
    long i = plan_->ops++;
    if (plan_->crashed || i == plan_->failAt) {
      plan_->crashed = true;
      return Error::New("injected fault");
    }
    return {};
  }
  template <class F>
  Error sync(F f) {
    if (Error e = step()) return e;
    Error e = f();
    if (!e) plan_->unsynced.clear();
    return e;
  }
  void remember(size_t n, uint64_t off) {
    std::vector<uint8_t> old(n, 0);
    size_t got = 0;
    EXPECT_OK(in_->PRead(old.data(), n, off, &got));
    old.resize(got);  // bytes past the end were zero (the file only grows)
    plan_->unsynced.emplace_back(off, std::move(old));
  }
  std::unique_ptr<IFile> in_;
  FaultPlan* plan_;
};

Options withPlan(FaultPlan* plan) {
  Options o;
  o.wrapFile = [plan](std::unique_ptr<IFile> f) -> std::unique_ptr<IFile> {
    return std::make_unique<FaultFile>(std::move(f), plan);
  };
  return o;
}

// The change under test: puts with small, large and overflowing values,
// deletes, a new bucket and a dropped one, enough to grow the file.
Error change(Tx& tx, Model* m) {
  auto [b, err] = tx.CreateBucketIfNotExists("data");
  if (err) return err;
  for (int i = 0; i < 300; i++) {
    std::string k = "key" + std::to_string(i * 7 % 1000);
    std::string v(static_cast<size_t>(i % 5 == 0 ? 5000 : 60 + i), static_cast<char>('a' + i % 26));
    if (Error e = b->Put(k, v)) return e;
    (*m)["data"][k] = v;
  }
  for (int i = 0; i < 1000; i += 3) {
    std::string k = "key" + std::to_string(i);
    if (Error e = b->Delete(k)) return e;
    (*m)["data"].erase(k);
  }
  if (Error e = tx.DeleteBucket("old")) return e;
  m->erase("old");
  auto [nb, nerr] = tx.CreateBucket("new");
  if (nerr) return nerr;
  (*m)["new"]["x"] = "y";
  return nb->Put("x", "y");
}

void copyFile(const std::string& from, const std::string& to) { WriteAll(to, ReadAll(from)); }

}  // namespace

TEST(Crash, EveryWriteAndSyncOfACommit) {
  TempDir d;
  const std::string base = d.File("base.db");
  Model before;
  {
    auto db = MustOpen(base);
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      auto [b, e1] = tx.CreateBucket("data");
      auto [o, e2] = tx.CreateBucket("old");
      if (e1 || e2) return e1 ? e1 : e2;
      for (int i = 0; i < 800; i++) {
        std::string k = "key" + std::to_string(i);
        if (Error e = b->Put(k, std::string(100, 'z'))) return e;
        before["data"][k] = std::string(100, 'z');
      }
      before["old"]["o"] = "p";
      return o->Put("o", "p");
    }));
  }
  Model after = before;
  // A dry run counts the operations of the commit.
  long total;
  {
    const std::string f = d.File("dry.db");
    copyFile(base, f);
    FaultPlan plan;
    auto db = MustOpen(f, withPlan(&plan));
    plan.ops = 0;
    ASSERT_FALSE(db->Update([&](Tx& tx) { return change(tx, &after); }));
    total = plan.ops;
    Model got;
    ASSERT_FALSE(Dump(*db, &got));
    ASSERT_EQ(got, after);
  }
  ASSERT_GE(total, 5);  // pages, data sync, (resize), meta, data sync

  int sawBefore = 0, sawAfter = 0;
  for (long k = 0; k < total; k++) {
    for (int variant = 0; variant < 4; variant++) {
      const bool tear = variant & 1, lose = variant & 2;
      SCOPED_TRACE("operation " + std::to_string(k) + (tear ? " torn" : "") + (lose ? " unsynced lost" : ""));
      const std::string f = d.File("c.db");
      copyFile(base, f);
      FaultPlan plan;
      {
        auto db = MustOpen(f, withPlan(&plan));
        plan.ops = 0;
        plan.failAt = k;
        plan.tear = tear;
        Model scratch;
        Error e = db->Update([&](Tx& tx) { return change(tx, &scratch); });
        ASSERT_TRUE(e) << "the injected fault must surface";
        // The process keeps serving the previous state.
        Model got;
        ASSERT_FALSE(Dump(*db, &got));
        ASSERT_EQ(got, before);
      }
      if (lose) {
        // Writes that no sync covered may never have reached the disk.
        int fd = open(f.c_str(), O_WRONLY);
        for (auto it = plan.unsynced.rbegin(); it != plan.unsynced.rend(); ++it)
          ASSERT_EQ(pwrite(fd, it->second.data(), it->second.size(), static_cast<off_t>(it->first)),
                    static_cast<ssize_t>(it->second.size()));
        close(fd);
      }
      auto db = MustOpen(f);
      ASSERT_TRUE(db);
      Model got;
      ASSERT_FALSE(Dump(*db, &got));
      if (got == before) {
        sawBefore++;
      } else {
        ASSERT_EQ(got, after) << "neither the old nor the new state";
        sawAfter++;
      }
      CheckReport rep = CheckDB(*db);
      ASSERT_TRUE(rep.ok()) << Join(rep.problems);
      // And the reopened file takes further commits.
      ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("more").second; }));
      ASSERT_TRUE(CheckDB(*db).ok());
    }
  }
  EXPECT_GT(sawBefore, 0);
  EXPECT_GT(sawAfter, 0);  // a failed final sync after a complete meta write
  std::cout << total << " operations, " << total * 4 << " cuts: " << sawBefore << " reopened before, " << sawAfter
            << " after\n";
}

TEST(Crash, NoCommitAfterAFailedMetaWrite) {
  TempDir d;
  const std::string f = d.File("m.db");
  { auto db = MustOpen(f); }
  // Find the meta write: the second-to-last operation of a commit.
  FaultPlan plan;
  auto db = MustOpen(f, withPlan(&plan));
  plan.ops = 0;
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("a").second; }));  // grows the file
  plan.ops = 0;
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("a2").second; }));
  long metaWrite = plan.ops - 2;
  plan.ops = 0;
  plan.failAt = metaWrite;
  EXPECT_TRUE(db->Update([](Tx& tx) { return tx.CreateBucket("b").second; }));
  plan.failAt = -1;
  plan.crashed = false;
  // The meta slot may name pages the rollback gave back: refuse to go on.
  Error e = db->Update([](Tx& tx) { return tx.CreateBucket("c").second; });
  EXPECT_EQ(e.Message(), "injected fault");
  // Reading still works.
  EXPECT_FALSE(db->View([](Tx& tx) { return tx.GetBucket("a") ? Error() : Error::New("missing"); }));
}

TEST(Crash, KilledChildWhileCommitting) {
  TempDir d;
  const std::string f = d.File("k.db");
  std::mt19937 rng(7);
  // The state after commit n: key "n" = n, plus keys of the last 50 rounds.
  auto expected = [](long n) {
    Model m;
    if (n == 0) return m;
    auto& b = m["b"];
    b["n"] = std::to_string(n);
    for (long i = std::max(1L, n - 49); i <= n; i++) b["r" + std::to_string(i)] = std::string(size_t(i % 3000), 'v');
    return m;
  };
  long last = 0;
  for (int round = 0; round < 40; round++) {
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pfd[0]);
      auto [db, err] = DB::Open(f);
      if (err) _exit(3);
      for (long n = last + 1;; n++) {
        Error e = db->Update([&](Tx& tx) {
          auto [b, e1] = tx.CreateBucketIfNotExists("b");
          if (e1) return e1;
          if (Error e2 = b->Put("n", std::to_string(n))) return e2;
          if (Error e3 = b->Put("r" + std::to_string(n), std::string(size_t(n % 3000), 'v'))) return e3;
          if (n > 50) return b->Delete("r" + std::to_string(n - 50));
          return Error();
        });
        if (e) _exit(4);
        if (write(pfd[1], &n, sizeof n) != sizeof n) _exit(5);
      }
    }
    close(pfd[1]);
    usleep(5000 + rng() % 60000);
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    long reported = last, n;
    while (read(pfd[0], &n, sizeof n) == sizeof n) reported = n;
    close(pfd[0]);

    auto db = MustOpen(f);
    ASSERT_TRUE(db);
    Model got;
    ASSERT_FALSE(Dump(*db, &got));
    long now = got.empty() ? 0 : std::stol(got["b"]["n"]);
    ASSERT_TRUE(now == reported || now == reported + 1) << "reported " << reported << " found " << now;
    ASSERT_EQ(got, expected(now));
    CheckReport rep = CheckDB(*db);
    ASSERT_TRUE(rep.ok()) << Join(rep.problems);
    last = now;
  }
  EXPECT_GT(last, 15);
}

TEST(Crash, ResizeFaultsNameTheirStep) {
  struct Case {
    long failAt;  // a growing commit resizes, then syncs, before any write
    const char* want;
  };
  const std::vector<Case> cases = {{0, "file resize error: injected fault"}, {1, "file sync error: injected fault"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir d;
    const std::string f = d.File("g.db");
    FaultPlan plan;
    auto db = MustOpen(f, withPlan(&plan));
    const uint64_t sizeBefore = db->GetStats().fileSize;
    plan.ops = 0;
    plan.failAt = c.failAt;
    Error e = db->Update([](Tx& tx) { return tx.CreateBucket("a").second; });
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(db->GetStats().txid, 1u) << "the state stays the previous one";
    plan.crashed = false;
    plan.failAt = -1;
    EXPECT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("a").second; }));
    EXPECT_GT(db->GetStats().fileSize, sizeBefore);
  }
}

// What a commit does to the file, in order: resize and full sync when it
// grows, the new pages in ascending order, a data sync, the meta in page
// txid % 2, a data sync.
TEST(Crash, CommitWritesAndSyncsInOrder) {
  struct Log : IFile {
    std::unique_ptr<IFile> in;
    std::vector<std::string>* ops;
    uint32_t P;
    int Fd() const override { return in->Fd(); }
    const std::string& Path() const override { return in->Path(); }
    Error PRead(void* b, size_t n, uint64_t off, size_t* got) override { return in->PRead(b, n, off, got); }
    Error Size(uint64_t* s) override { return in->Size(s); }
    Error PWrite(const void* b, size_t n, uint64_t off) override {
      ops->push_back("write " + std::to_string(off / P));
      return in->PWrite(b, n, off);
    }
    Error DataSync() override { ops->push_back("datasync"); return in->DataSync(); }
    Error Sync() override { ops->push_back("sync"); return in->Sync(); }
    Error Truncate(uint64_t size) override { ops->push_back("resize"); return in->Truncate(size); }
  };
  TempDir d;
  const std::string f = d.File("o.db");
  std::vector<std::string> ops;
  const uint32_t P = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  Options o;
  o.wrapFile = [&](std::unique_ptr<IFile> in) -> std::unique_ptr<IFile> {
    auto l = std::make_unique<Log>();
    l->in = std::move(in);
    l->ops = &ops;
    l->P = P;
    return l;
  };
  auto db = MustOpen(f, o);
  // A growing commit, one that reuses pages, one with a run of pages.
  const std::vector<std::function<Error(Tx&)>> steps = {
      [](Tx& tx) { return tx.CreateBucket("a").second; },
      [](Tx& tx) { return tx.GetBucket("a")->Put("k", "v"); },
      [](Tx& tx) { return tx.GetBucket("a")->Put("k", std::string(9000, 'x')); },
  };
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE("commit " + std::to_string(i));
    ops.clear();
    const uint64_t sizeBefore = db->GetStats().fileSize;
    ASSERT_FALSE(db->Update(steps[i]));
    const txid_t txid = db->GetStats().txid;
    const bool grew = db->GetStats().fileSize != sizeBefore;
    if (i < 2) {
      EXPECT_EQ(grew, i == 0);
    }
    ASSERT_GE(ops.size(), 4u);
    size_t at = 0;
    if (grew) {
      ASSERT_EQ(ops[0], "resize");
      ASSERT_EQ(ops[1], "sync");
      at = 2;
    }
    long last = 1;
    for (; at < ops.size() - 3; at++) {
      ASSERT_EQ(ops[at].rfind("write ", 0), 0u) << ops[at];
      long page = std::stol(ops[at].substr(6));
      EXPECT_GT(page, last) << "pages go out in ascending order";
      last = page;
    }
    EXPECT_EQ(ops[ops.size() - 3], "datasync");
    EXPECT_EQ(ops[ops.size() - 2], "write " + std::to_string(txid % 2));
    EXPECT_EQ(ops[ops.size() - 1], "datasync");
  }
}
