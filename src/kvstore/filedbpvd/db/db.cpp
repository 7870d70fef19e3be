#include "src/kvstore/filedbpvd/db/db.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kvdb {

const Error ErrTimeout = Error::New("timeout");
const Error ErrInvalid = Error::New("invalid database");
const Error ErrVersionMismatch = Error::New("version mismatch");
const Error ErrChecksum = Error::New("checksum error");
const Error ErrFileSizeTooSmall = Error::New("file size too small");
const Error ErrMmapTooLarge = Error::New("mmap too large");
const Error ErrDatabaseNotOpen = Error::New("database not open");
const Error ErrTxClosed = Error::New("tx closed");
const Error ErrTxNotWritable = Error::New("tx not writable");
const Error ErrBucketExists = Error::New("bucket already exists");
const Error ErrBucketNameRequired = Error::New("bucket name required");
const Error ErrKeyRequired = Error::New("key required");
const Error ErrKeyTooLarge = Error::New("key too large");
const Error ErrValueTooLarge = Error::New("value too large");
const Error ErrIncompatibleValue = Error::New("incompatible value");
const Error ErrCorrupt = Error::New("database file is damaged");

namespace {

constexpr uint64_t kMaxMmapStep = uint64_t{1} << 30;

// Checks a meta record; the error names the first thing wrong.
Error validateMeta(const Meta& m) {
  // The magic comes first, since the other fields mean nothing in a file of another format.
  if (m.magic != kMagic) return ErrInvalid;
  if (m.version != kVersion) return ErrVersionMismatch;
  // A stored checksum of zero counts as absent and is not compared.
  if (m.checksum != 0 && m.checksum != m.Sum()) return ErrChecksum;
  return {};
}

bool saneMeta(const Meta& m, uint32_t P) {
  return m.pageSize == P && m.root >= kMetaPages && m.freelist >= kMetaPages && m.root < m.hwm && m.freelist < m.hwm;
}

uint32_t osPageSize() { return static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)); }

// A new file: the two metas, then an empty free list and an empty root leaf.
constexpr pgid_t kNewFreelist = kMetaPages;
constexpr pgid_t kNewRoot = kMetaPages + 1;
constexpr pgid_t kNewPages = kMetaPages + 2;

}  // namespace

Mapping::~Mapping() {
  // Runs when the last shared owner lets go, which may be a transaction that outlives the DB's own
  // reference.
  if (data) ::munmap(const_cast<uint8_t*>(data), size);
}

std::pair<uint64_t, Error> MmapSize(uint64_t size, uint32_t pageSize) {
  // Takes the first power of two that fits: 40000 bytes exceed 32768 and get 65536. Above 1 GiB,
  // 1.5 GiB becomes 2 GiB.
  for (int i = 15; i <= 30; i++) {
    if (size <= (uint64_t{1} << i)) return {uint64_t{1} << i, {}};
  }
  if (size > kMaxMapSize) return {0, ErrMmapTooLarge};
  uint64_t sz = size;
  if (sz % kMaxMmapStep) sz += kMaxMmapStep - sz % kMaxMmapStep;
  if (sz % pageSize) sz = (sz / pageSize + 1) * pageSize;
  // Rounding up can pass the limit even though the requested size was within it.
  if (sz > kMaxMapSize) sz = kMaxMapSize;
  return {sz, {}};
}

std::pair<std::unique_ptr<DB>, Error> DB::Open(const std::string& path, Options opts) {
  std::unique_ptr<DB> db(new DB());
  // On failure the half-opened DB is destroyed here, and its destructor closes the file and so
  // drops the lock.
  if (Error e = db->open(path, opts)) return {nullptr, e};
  return {std::move(db), Error()};
}

DB::~DB() { (void)Close(); }  // a destructor has no one to tell; Close does not fail today

Error DB::open(const std::string& path, const Options& opts) {
  path_ = path;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys("open", path, errno);
  file_ = std::make_unique<OSFile>(fd, path);

  // Other programs that use this format lock the whole file with flock.
  auto deadline = std::chrono::steady_clock::now() + opts.lockTimeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error::Sys("flock", path, errno);
    if (std::chrono::steady_clock::now() >= deadline) return ErrTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (opts.wrapFile) file_ = opts.wrapFile(std::move(file_));

  uint64_t size = 0;
  if (Error e = file_->Size(&size)) return e;
  if (size == 0) {
    if (Error e = init()) return e;
    size = kNewPages * pageSize_;
  } else {
    uint8_t buf[4096] = {};
    size_t got = 0;
    if (Error e = file_->PRead(buf, sizeof buf, 0, &got)) return e;
    Meta m0 = Meta::Decode(buf + kPageHeaderSize);
    pageSize_ = got >= kPageHeaderSize + kMetaSize && !validateMeta(m0) ? m0.pageSize : osPageSize();
    // A page size that is no power of two in [1 KiB, 64 KiB] can only come
    // from damage; the metas are then read at the system's page size.
    if (pageSize_ < 1024 || pageSize_ > 65536 || (pageSize_ & (pageSize_ - 1))) pageSize_ = osPageSize();
  }
  fileSize_ = size;
  if (size < kMetaPages * pageSize_) return ErrFileSizeTooSmall;

  // Both metas, by positional reads, to learn the mapping size.
  Meta metas[2];
  Error errs[2];
  for (pgid_t i = 0; i < kMetaPages; i++) {
    uint8_t buf[kPageHeaderSize + kMetaSize];
    size_t got = 0;
    if (Error e = file_->PRead(buf, sizeof buf, i * pageSize_, &got)) return e;
    metas[i] = Meta::Decode(buf + kPageHeaderSize);
    errs[i] = validateMeta(metas[i]);
    if (!errs[i] && !saneMeta(metas[i], pageSize_)) errs[i] = ErrInvalid;
  }
  if (errs[0] && errs[1]) return errs[0];
  int cur = errs[0] ? 1 : errs[1] ? 0 : (metas[1].txid > metas[0].txid ? 1 : 0);
  meta_ = metas[cur];

  if (meta_.hwm > kMaxMapSize / pageSize_) return ErrMmapTooLarge;
  auto [mapSize, merr] = MmapSize(std::max<uint64_t>(size, (meta_.hwm + 1) * uint64_t{pageSize_}), pageSize_);
  if (merr) return merr;
  if (Error e = mapFile(mapSize)) return e;

  // The free list, checked like every other page.
  {
    Tx probe(this, false);
    probe.meta_ = meta_;
    probe.map_ = map_;
    probe.fileSize_ = fileSize_;
    probe.done_ = true;  // never registered
    PageRef fl;
    if (!probe.RawPage(meta_.freelist, &fl) || fl.id() != meta_.freelist)
      return Error::Wrap("free-list page out of place", ErrCorrupt);
    if (Error e = freelist_.Read(fl, meta_.hwm)) return Error::Wrap(e.Message(), ErrCorrupt);
    // The next commit releases the list's whole run, so a run longer than
    // the list needs would release pages in use elsewhere. A writer sizes
    // the list before taking its own pages out of it, which may leave the
    // run a page longer than its ids need: that much is sound.
    const uint64_t ovf = fl.overflow();
    if (ovf > (freelist_.Size() + kFreelistIdSize * (ovf + 1) + kFreelistIdSize) / pageSize_)
      return Error::Wrap("free-list run longer than its contents", ErrCorrupt);
    freelistOverflow_ = fl.overflow();
  }
  open_ = true;
  return {};
}

Error DB::init() {
  pageSize_ = osPageSize();
  const uint32_t P = pageSize_;
  std::vector<uint8_t> buf(kNewPages * P, 0);
  for (pgid_t i = 0; i < kMetaPages; i++) {
    uint8_t* p = buf.data() + i * P;
    WritePageHeader(p, i, kMetaPage, 0, 0);
    Meta m;
    m.pageSize = P;
    m.root = kNewRoot;
    m.freelist = kNewFreelist;
    m.hwm = kNewPages;
    m.txid = txid_t(i);
    m.Encode(p + kPageHeaderSize);
  }
  WritePageHeader(buf.data() + kNewFreelist * P, kNewFreelist, kFreelistPage, 0, 0);
  WritePageHeader(buf.data() + kNewRoot * P, kNewRoot, kLeafPage, 0, 0);
  if (Error e = file_->PWrite(buf.data(), buf.size(), 0)) return e;
  if (Error e = file_->DataSync()) return e;
  // The new file's name must survive a crash as well as its contents.
  std::string dir = path_.find('/') == std::string::npos ? "." : path_.substr(0, path_.rfind('/') + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error::Sys("open", dir, errno);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0 && err != EINVAL) return Error::Sys("fsync", dir, err);
  return {};
}

// The size may exceed the file's, and touching a mapped page wholly past the file's end raises
// SIGBUS. The new mapping replaces map_ only once complete; transactions keep the one they hold.
Error DB::mapFile(uint64_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file_->Fd(), 0);
  if (p == MAP_FAILED) return Error::Sys("mmap", path_, errno);
  ::madvise(p, size, MADV_RANDOM);
  auto m = std::make_shared<Mapping>();
  m->data = static_cast<const uint8_t*>(p);
  m->size = size;
  // One bit per page, rounded up to whole words: 8 pages need (8 + 63) / 64 = 1.
  m->words = static_cast<size_t>((size / pageSize_ + 63) / 64);
  m->checked = std::make_unique<std::atomic<uint64_t>[]>(m->words);
  for (size_t i = 0; i < m->words; i++) m->checked[i].store(0, std::memory_order_relaxed);
  m->pages = static_cast<size_t>(size / pageSize_);
  m->rangedUnder = std::make_unique<std::atomic<uint64_t>[]>(m->pages);
  m->generation = std::make_unique<std::atomic<uint64_t>[]>(m->pages);
  for (size_t i = 0; i < m->pages; i++) {
    m->rangedUnder[i].store(0, std::memory_order_relaxed);
    // Generations start at 1, because 0 in rangedUnder means unchecked and must not match a
    // parent. With 8 pages they are 1 to 8, and the next fresh one is 9.
    m->generation[i].store(i + 1, std::memory_order_relaxed);
  }
  m->nextGeneration.store(m->pages + 1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(mu_);
  map_ = std::move(m);
  return {};
}

Error DB::Close() {
  // Waits for an open write transaction to end, so it must not be called from inside an Update
  // callback.
  std::lock_guard<std::mutex> w(writer_);
  std::lock_guard<std::mutex> g(mu_);
  // A file without open_ is an open that failed partway, and it still has to be closed.
  if (!open_ && !file_) return {};
  open_ = false;
  map_.reset();
  file_.reset();  // closing the descriptor drops the flock
  return {};
}

std::pair<std::unique_ptr<Tx>, Error> DB::Begin(bool writable) {
  std::unique_lock<std::mutex> w;
  // Taken before mu_, so that a writer waiting its turn doesn't block readers from beginning or
  // ending.
  if (writable) w = std::unique_lock<std::mutex>(writer_);
  std::unique_ptr<Tx> tx(new Tx(this, writable));
  std::lock_guard<std::mutex> g(mu_);
  if (!open_) {
    tx->done_ = true;  // never registered
    return {nullptr, ErrDatabaseNotOpen};
  }
  // Only writers are turned away; readers can still begin on the current state.
  if (writable && broken_) {
    tx->done_ = true;
    return {nullptr, broken_};
  }
  // Meta, mapping and file size are copied under one hold of mu_, so they belong to the same
  // state.
  tx->meta_ = meta_;
  tx->map_ = map_;
  tx->fileSize_ = fileSize_;
  tx->root_.root_ = meta_.root;
  if (writable) {
    tx->meta_.txid++;
    // Pages released by commits that every open reader already sees.
    txid_t minReader = olderReaders_.empty() ? ~txid_t{0} : olderReaders_.begin()->first;
    // The map is ordered, so its first key is the oldest snapshot still read. With readers on 7
    // and a current state of 9 the limit is 7; with readers on 9 alone it is 9; with none it stays
    // at the maximum.
    if (currentReaders_ > 0) minReader = std::min(minReader, meta_.txid);
    freelist_.Release(minReader);
    // Handed over last, so that the early returns above release the lock by themselves.
    writerLock_ = std::move(w);
  } else {
    currentReaders_++;
  }
  return {std::move(tx), Error()};
}

void DB::endTx(Tx* tx) {
  if (tx->writable_) {
    // Moved to a local first, so writerLock_ is already empty when the unlock lets the next writer
    // store its own lock there.
    std::unique_lock<std::mutex> w = std::move(writerLock_);
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  // A reader whose id no longer matches was moved to olderReaders_ by publish, so its count is
  // taken off there.
  if (tx->meta_.txid == meta_.txid) {
    currentReaders_--;
    return;
  }
  auto it = olderReaders_.find(tx->meta_.txid);
  if (it != olderReaders_.end() && --it->second == 0) olderReaders_.erase(it);
}

void DB::publish(const Meta& m) {
  std::lock_guard<std::mutex> g(mu_);
  // The readers of the state that ends now keep its pages.
  if (currentReaders_ > 0) olderReaders_[meta_.txid] += currentReaders_;
  currentReaders_ = 0;
  meta_ = m;
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  auto [tx, err] = Begin(false);
  if (err) return err;
  Error e = fn(*tx);
  // Ending a read-only transaction only releases it; it fails only when fn
  // has ended it already, which loses nothing.
  (void)tx->Rollback();
  return e;
}

Error DB::Update(const std::function<Error(Tx&)>& fn) {
  auto [tx, err] = Begin(true);
  if (err) return err;
  if (Error e = fn(*tx)) {
    (void)tx->Rollback();  // fn's error is the answer; a second close of tx is harmless
    return e;
  }
  return tx->Commit();
}

Stats DB::GetStats() {
  // Like Close, this waits for the write transaction and must not be called by the thread that has
  // one open.
  std::lock_guard<std::mutex> w(writer_);
  std::lock_guard<std::mutex> g(mu_);
  Stats s;
  s.txid = meta_.txid;
  s.hwm = meta_.hwm;
  s.freePages = freelist_.FreeCount();
  s.pendingPages = freelist_.PendingCount();
  s.fileSize = fileSize_;
  s.mapSize = map_ ? map_->size : 0;
  s.openReaders = currentReaders_;
  for (auto& [t, n] : olderReaders_) s.openReaders += n;
  return s;
}

}  // namespace kvdb
