// How a full cache of open files makes room: expired entries first, then
// those idle longest, each synced before it is closed; an entry in use is
// never closed for room, and only a cache of entries all in use refuses.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/fs/local/fs.h"
#include "tests/support/temp_dir.h"

namespace stdfs = std::filesystem;
using errors::Error;
using fs::local::NewLocalFS;
using testsupport::TempDir;

namespace {

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

std::set<std::string> cachedOf(fs::local::LocalFS& lfs, const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) {
    if (lfs.IsCached(n)) out.insert(n);
  }
  return out;
}

int countFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A page whose first touch stops the toucher until Release: a read or write
// that copies through it stays inside its system call, and so keeps its
// cache entry in use, for as long as the test wants. Needs userfaultfd.
class StallingPage {
 public:
  StallingPage() {
    size_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    uffd_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (uffd_ < 0) {
      why_ = std::string("userfaultfd: ") + std::strerror(errno);
      return;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    if (::ioctl(uffd_, UFFDIO_API, &api) != 0) {
      why_ = std::string("UFFDIO_API: ") + std::strerror(errno);
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      why_ = std::string("mmap: ") + std::strerror(errno);
      return;
    }
    page_ = static_cast<char*>(p);
    uffdio_register reg{};
    reg.range = {reinterpret_cast<unsigned long>(page_), size_};
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0) why_ = std::string("UFFDIO_REGISTER: ") + std::strerror(errno);
  }
  ~StallingPage() {
    Release('\0');
    if (page_ != nullptr) ::munmap(page_, size_);
    if (uffd_ >= 0) ::close(uffd_);
  }
  StallingPage(const StallingPage&) = delete;
  StallingPage& operator=(const StallingPage&) = delete;

  // "" when usable, else why not.
  const std::string& Unusable() const { return why_; }
  char* Data() const { return page_; }
  // Whether something touched the page (and now waits) within the time.
  bool WaitTouched(int timeout_ms) {
    pollfd pf{uffd_, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) != 1) return false;
    uffd_msg msg;
    return ::read(uffd_, &msg, sizeof msg) == static_cast<ssize_t>(sizeof msg) && msg.event == UFFD_EVENT_PAGEFAULT;
  }
  // Fills the page with `fill` and lets the toucher go on.
  void Release(char fill) {
    if (released_ || !why_.empty()) return;
    released_ = true;
    std::vector<char> src(size_, fill);
    uffdio_copy cp{};
    cp.dst = reinterpret_cast<unsigned long>(page_);
    cp.src = reinterpret_cast<unsigned long>(src.data());
    cp.len = size_;
    (void)::ioctl(uffd_, UFFDIO_COPY, &cp);
  }

 private:
  size_t size_ = 0;
  int uffd_ = -1;
  char* page_ = nullptr;
  bool released_ = false;
  std::string why_;
};

// A call on a thread of its own that stalls on a page; the page is let go
// and the thread joined at the latest when this ends.
class StalledCall {
 public:
  template <typename F>
  StalledCall(StallingPage& page, F f) : page_(page), t_(std::move(f)) {}
  ~StalledCall() { Finish('\0'); }
  void Finish(char fill) {
    page_.Release(fill);
    if (t_.joinable()) t_.join();
  }

 private:
  StallingPage& page_;
  std::thread t_;
};

}  // namespace

// Each step names what the cache holds after it. Uses order the entries;
// the age since opening (the lifetime, 60 s here) plays no part.
TEST(LocalFSEviction, TheEntryIdleLongestMakesRoom) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 2, 60);  // holds 3
  struct Step {
    const char* op;
    const char* path;
    std::set<std::string> cached;
  };
  const Step steps[] = {
      {"create", "a", {"a"}},
      {"create", "b", {"a", "b"}},
      {"create", "c", {"a", "b", "c"}},
      {"write", "a", {"a", "b", "c"}},  // a hit: a is now the latest used
      {"create", "d", {"a", "c", "d"}},  // b was idle longest
      {"read", "c", {"a", "c", "d"}},
      {"write", "b", {"b", "c", "d"}},  // b opened again; a was idle longest
      {"create", "e", {"b", "c", "e"}},
      {"read", "e", {"b", "c", "e"}},
      {"write", "a", {"a", "b", "e"}},
  };
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  int64_t written = 0;
  for (const auto& s : steps) {
    const std::string what = std::string(s.op) + " " + s.path;
    if (std::strcmp(s.op, "create") == 0) {
      ASSERT_FALSE(lfs->Create(s.path)) << what;
    } else if (std::strcmp(s.op, "write") == 0) {
      // Each write lands at its offset, through a cached or a reopened handle.
      auto [n, err] = lfs->WriteAt(s.path, "w", 1, written++);
      ASSERT_FALSE(err) << what << ": " << err.Message();
    } else {
      char buf[4];
      auto [n, err] = lfs->ReadAt(s.path, buf, sizeof buf, 0);
      ASSERT_TRUE(!err || err.Is(errors::ErrEOF)) << what << ": " << err.Message();
    }
    EXPECT_EQ(cachedOf(*lfs, names), s.cached) << "after " << what;
    EXPECT_EQ(lfs->CachedCount(), s.cached.size()) << "after " << what;
  }
  EXPECT_EQ(readAll(d / "a"), std::string("w\0w", 3));
  EXPECT_EQ(readAll(d / "b"), std::string("\0w", 2));
}

// Many threads over more files than the cache holds, never more of them at
// once than it holds: every read and write succeeds, and the cache's
// descriptors stay within the limit.
TEST(LocalFSEviction, ConcurrentUseOfMoreFilesThanTheCacheHolds) {
  TempDir d;
  constexpr int kLimit = 4;  // holds 5
  constexpr int kThreads = 4;
  constexpr int kFiles = 32;
  constexpr int kLen = 64;
  for (int i = 0; i < kFiles; ++i) writeFile(d / ("f" + std::to_string(i)), std::string(kLen, '.'));
  const int fds0 = countFds();
  auto lfs = NewLocalFS(d.Path(), 0660, kLimit, 60);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < 400; ++k) {
        const int f = (k * 7 + t * 13) % kFiles;
        const std::string name = "f" + std::to_string(f);
        // Byte t*16 + k%16 of file f belongs to thread t alone.
        const int64_t off = t * 16 + k % 16;
        const char mark = static_cast<char>('A' + t);
        auto [n, err] = lfs->WriteAt(name, &mark, 1, off);
        if (err) {
          ADD_FAILURE() << "write " << name << ": " << err.Message();
          failures++;
          continue;
        }
        char back = 0;
        auto [rn, rerr] = lfs->ReadAt(name, &back, 1, off);
        if (rerr || back != mark) {
          ADD_FAILURE() << "read " << name << ": " << rerr.Message() << " got " << back;
          failures++;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(lfs->CachedCount(), size_t{kLimit + 1});
  EXPECT_LE(countFds(), fds0 + kLimit + 1);
  for (int i = 0; i < kFiles; ++i) {
    const std::string got = readAll(d / ("f" + std::to_string(i)));
    ASSERT_EQ(got.size(), size_t{kLen}) << i;
    for (int j = 0; j < kLen; ++j) {
      const bool owned = j < kThreads * 16;
      ASSERT_TRUE(got[j] == '.' || (owned && got[j] == 'A' + j / 16)) << "file " << i << " byte " << j;
    }
  }
}

// Entries held by a read or write that is under way are passed over, even
// when idle longest by their last use; when every entry is in use, a miss
// fails with "too many opened files" and changes nothing.
TEST(LocalFSEviction, EntriesInUseAreNeverClosedForRoom) {
  StallingPage wpage, rpage;
  if (!wpage.Unusable().empty()) GTEST_SKIP() << wpage.Unusable();
  if (!rpage.Unusable().empty()) GTEST_SKIP() << rpage.Unusable();
  TempDir d;
  writeFile(d / "other", "other");
  auto lfs = NewLocalFS(d.Path(), 0660, 1, 60);  // holds 2
  ASSERT_FALSE(lfs->Create("busy"));
  ASSERT_FALSE(lfs->Create("idle"));

  // A write to "busy" stalls inside its system call, holding the entry.
  Error werr;
  StalledCall writer(wpage, [&] { werr = lfs->WriteAt("busy", wpage.Data(), 100, 0).second; });
  ASSERT_TRUE(wpage.WaitTouched(10000)) << "the write never reached its buffer";
  ASSERT_FALSE(lfs->Create("new1"));
  EXPECT_TRUE(lfs->IsCached("busy")) << "in use: never closed for room";
  EXPECT_FALSE(lfs->IsCached("idle"));

  // A read of "new1" stalls too: now every entry is in use.
  ASSERT_FALSE(lfs->WriteAt("new1", "new1 data", 9, 0).second);
  Error rerr;
  size_t rn = 0;
  StalledCall reader(rpage, [&] { std::tie(rn, rerr) = lfs->ReadAt("new1", rpage.Data(), 9, 0); });
  ASSERT_TRUE(rpage.WaitTouched(10000)) << "the read never reached its buffer";
  char buf[8];
  const std::vector<std::pair<const char*, Error>> refused = {
      {"Create", lfs->Create("new2")},
      {"ReadAt", lfs->ReadAt("other", buf, sizeof buf, 0).second},
      {"WriteAt", lfs->WriteAt("other", "x", 1, 0).second},
  };
  for (const auto& [op, err] : refused) {
    EXPECT_TRUE(err.Is(fs::local::ErrTooManyOpens)) << op << ": " << err.Message();
    EXPECT_EQ(err.Message(), "too many opened files") << op;
  }
  EXPECT_FALSE(stdfs::exists(d / "new2"));
  EXPECT_EQ(readAll(d / "other"), "other");
  EXPECT_EQ(lfs->CachedCount(), 2u);
  // A hit needs no room.
  auto [sn, serr] = lfs->ReadAt("new1", buf, 4, 0);
  EXPECT_FALSE(serr) << serr.Message();

  // The read ends: its entry is idle again and gives way.
  reader.Finish('\0');
  EXPECT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(std::string(rpage.Data(), rn), "new1 data");
  ASSERT_FALSE(lfs->Create("new2"));
  EXPECT_TRUE(lfs->IsCached("busy"));
  EXPECT_FALSE(lfs->IsCached("new1"));

  writer.Finish('w');
  EXPECT_FALSE(werr) << werr.Message();
  EXPECT_EQ(readAll(d / "busy"), std::string(100, 'w'));
}

// A file whose sync fails: /dev/null bound over a file of the root (needs
// root), so that it is an ordinary name inside the root.
class LocalFSEvictionSync : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0 && ::fsync(fd) != 0) sync_errno_ = errno;
    if (fd >= 0) ::close(fd);
    if (sync_errno_ == 0) GTEST_SKIP() << "/dev/null can be synced here";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind /dev/null";
    writeFile(d / "nosync", "");
    if (::mount("/dev/null", (d / "nosync").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2((d / "nosync").c_str(), MNT_DETACH);
  }
  std::string syncError() const { return "sync " + (d / "nosync") + ": " + std::strerror(sync_errno_); }

  TempDir d;
  int sync_errno_ = 0;

 private:
  bool mounted_ = false;
};

// Room is made by syncing before closing: the file whose sync fails stays
// open and cached and the next idle entry goes instead; when no other can
// go, the sync's error is what the caller gets.
TEST_F(LocalFSEvictionSync, AFileWhoseSyncFailsStaysCached) {
  char buf[4];
  auto lfs = NewLocalFS(d.Path(), 0660, 1, 60);  // holds 2
  ASSERT_TRUE(lfs->ReadAt("nosync", buf, sizeof buf, 0).second.Is(errors::ErrEOF));
  ASSERT_FALSE(lfs->Create("a"));
  ASSERT_FALSE(lfs->WriteAt("a", "kept", 4, 0).second);
  // "nosync" is idle longest, but its sync fails: "a" is synced and closed.
  ASSERT_FALSE(lfs->Create("b"));
  EXPECT_TRUE(lfs->IsCached("nosync"));
  EXPECT_FALSE(lfs->IsCached("a"));
  EXPECT_EQ(readAll(d / "a"), "kept");

  auto one = NewLocalFS(d.Path(), 0660, 0, 60);  // holds 1
  ASSERT_TRUE(one->ReadAt("nosync", buf, sizeof buf, 0).second.Is(errors::ErrEOF));
  const std::vector<std::pair<const char*, Error>> failed = {
      {"Create", one->Create("new")},
      {"WriteAt", one->WriteAt("b", "x", 1, 0).second},
  };
  for (const auto& [op, err] : failed) {
    EXPECT_EQ(err.Message(), "too many opens and fail to clean: " + syncError()) << op;
    EXPECT_EQ(err.Errno(), sync_errno_) << op;
  }
  EXPECT_FALSE(stdfs::exists(d / "new"));
  EXPECT_EQ(readAll(d / "b"), "");
  EXPECT_TRUE(one->IsCached("nosync"));
  auto [n, rerr] = one->ReadAt("nosync", buf, sizeof buf, 0);
  EXPECT_TRUE(rerr.Is(errors::ErrEOF)) << "the kept handle is still open: " << rerr.Message();
  EXPECT_EQ(one->Close().Message(), syncError()) << "and still to be reported";
}
