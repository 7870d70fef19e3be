// The tus sweep: expired uploads, and what a process killed between two
// steps left behind. Creation makes the temporary file, then the record;
// the last PATCH renames the file into place, then drops the record; a
// termination removes the file, then the record. So:
//
//   record past its expiry                  -> file and record removed
//   record whose temporary file is missing  -> record dropped (finished or
//     terminated: nothing can be resumed)
//   record counting more than its file holds -> counted down to the file
//   temporary file without a record         -> file removed
//
// An upload a request is working on (busy) is left for the next sweep.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "src/tus/handlers.h"
#include "src/tus/reply.h"

namespace tus {

std::vector<Error> TusHandlers::Sweep() {
  std::vector<Error> problems;
  fs::ISimpleFS* fsys = deps_->FS();
  // The folder first: a file listed here whose record is missing below is
  // looked up once more under its busy mark, so a creation under way
  // (file made, record not yet) is never taken for an orphan.
  auto [entries, derr] = fsys->ListDir(kTmpDir);
  if (derr && !derr.IsNotExist()) problems.push_back(derr);
  auto [records, lerr] = records_.List();
  if (lerr) {
    problems.push_back(Error::Wrap("tus records", lerr));
    return problems;
  }
  const int64_t now = nowMs();
  for (auto& [id, rec] : records) {
    BusyGuard busy(busy_, id);
    if (!busy.held()) continue;
    if (rec.expires <= now) {
      if (Error err = remove(id)) problems.push_back(err);
      continue;
    }
    auto [st, serr] = fsys->Stat(TmpPath(id));
    if (serr) {
      if (!serr.IsNotExist()) {
        problems.push_back(serr);
      } else if (Error err = records_.Del(id)) {
        problems.push_back(err);
      }
      continue;
    }
    if (st.size < rec.offset) {
      rec.offset = st.size;
      if (Error err = records_.Put(id, rec)) problems.push_back(err);
    }
  }
  for (const fs::FileInfo& e : entries) {
    if (!S_ISREG(e.mode) || !IsID(e.name) || records.count(e.name)) continue;
    BusyGuard busy(busy_, e.name);
    if (!busy.held()) continue;
    auto [rec, found, gerr] = records_.Get(e.name);
    if (found || gerr) continue;
    if (Error err = fsys->Remove(TmpPath(e.name)); err && !err.IsNotExist()) problems.push_back(err);
  }
  return problems;
}

void TusHandlers::sweepLoop() {
  const auto every = std::chrono::milliseconds(std::min(kSweepEveryMs, expiry_ms_));
  std::unique_lock<std::mutex> lock(sweep_mu_);
  while (!sweep_cv_.wait_for(lock, every, [this] { return stop_; })) {
    lock.unlock();
    for (const Error& err : Sweep()) PrintSweepProblem(err);
    lock.lock();
  }
}

}  // namespace tus
