#include "src/zip/crc_worker.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace zip {

namespace {

const Error errShortFile = Error::New("zip: file ended early");
const Error errNotNeeded = Error::New("zip: CRC not computed for this range");

constexpr size_t kBuf = 256 * 1024;
// How much of one file is read between two looks at the pace and at stop.
constexpr int64_t kChunk = 1 << 20;

}  // namespace

struct CrcWorker::Job {
  size_t entry = 0;
  std::unique_ptr<io::ReadSeekCloser> r;
  int64_t off = 0;
  uLong crc = 0;
  void Close() {
    if (r) (void)r->Close();  // read-only: nothing to lose
    r.reset();
  }
};

CrcWorker::CrcWorker(const Layout& layout, const FileSource& files, int64_t start, int64_t end)
    : layout_(layout), files_(files), progress_(start) {
  const size_t n = layout.Count();
  crc_.assign(n, 0);
  state_.assign(n, 0);
  const bool central = start < layout.EndOffset() && end > layout.CentralOffset();
  for (size_t i = 0; i < n; i++) {
    if (!layout.EntryAt(i).HasBody()) continue;
    const int64_t d0 = layout.DescriptorOffset(i);
    const int64_t d1 = i + 1 < n ? layout.HeaderOffset(i + 1) : layout.CentralOffset();
    if (d0 < end && d1 > start) {
      paced_.push_back(i);
    } else if (central) {
      unpaced_.push_back(i);
    } else {
      continue;
    }
    state_[i] = 1;
  }
  if (!paced_.empty() || !unpaced_.empty()) thread_ = std::thread([this] { run(); });
}

CrcWorker::~CrcWorker() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CrcWorker::Progress(int64_t pos) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pos <= progress_) return;
  progress_ = pos;
  if (waiting_) cv_.notify_all();
}

std::pair<uint32_t, Error> CrcWorker::Crc(size_t entry) {
  std::unique_lock<std::mutex> lk(mu_);
  if (entry >= state_.size() || state_[entry] == 0) return {0, errNotNeeded};
  cv_.wait(lk, [&] { return state_[entry] == 2 || err_; });
  if (state_[entry] == 2) return {crc_[entry], Error()};
  return {0, err_};
}

std::pair<bool, Error> CrcWorker::step(Job& job, char* buf, size_t cap) {
  const Entry& e = layout_.EntryAt(job.entry);
  if (!job.r) {
    auto [r, err] = files_.Open(e);
    if (err) return {false, err};
    job.r = std::move(r);
    job.off = 0;
    job.crc = crc32(0L, Z_NULL, 0);
  }
  const int64_t stop = std::min(e.size, job.off + kChunk);
  while (job.off < stop) {
    const size_t want = size_t(std::min<int64_t>(int64_t(cap), stop - job.off));
    auto [k, err] = job.r->Read(buf, want);
    if (k > 0) {
      job.crc = crc32(job.crc, reinterpret_cast<const Bytef*>(buf), uInt(k));
      job.off += int64_t(k);
    }
    if (err && job.off < stop) return {false, err.Is(errors::ErrEOF) ? Error::Wrap(e.name, errShortFile) : err};
  }
  if (job.off < e.size) return {false, Error()};
  job.Close();
  return {true, Error()};
}

void CrcWorker::run() {
  std::unique_ptr<char[]> buf(new char[kBuf]);
  Job paced, unpaced;
  size_t pi = 0, ui = 0;
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (stop_) break;
        bool allowed = false;
        if (pi < paced_.size()) {
          const size_t e = paced_[pi];
          allowed = layout_.BodyOffset(e) + (paced.r ? paced.off : 0) <= progress_ + kLookahead;
        }
        if (allowed) {
          job = &paced;
          job->entry = paced_[pi];
        } else if (ui < unpaced_.size()) {
          job = &unpaced;
          job->entry = unpaced_[ui];
        } else if (pi < paced_.size()) {
          waiting_ = true;
          cv_.wait(lk);
          waiting_ = false;
          continue;
        }
        break;
      }
      if (job == nullptr) break;  // stopped, or everything done
    }
    auto [finished, err] = step(*job, buf.get(), kBuf);
    std::lock_guard<std::mutex> lk(mu_);
    if (err) {
      err_ = err;
      cv_.notify_all();
      break;
    }
    if (finished) {
      crc_[job->entry] = uint32_t(job->crc);
      state_[job->entry] = 2;
      (job == &paced ? pi : ui)++;
      cv_.notify_all();
    }
  }
  paced.Close();
  unpaced.Close();
}

}  // namespace zip
