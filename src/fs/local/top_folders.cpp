#include "src/fs/local/top_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

namespace fs::local {

int64_t TopFolders::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         skew_ns_.load(std::memory_order_relaxed);
}

bool TopFolders::stillLeadsTo(std::string_view name, const Dir& d) const {
  std::string full = root_;
  full.push_back('/');
  full.append(name);
  struct stat st;
  // By its name, links followed, as it is opened. A held folder keeps its
  // inode in use, so a new folder by that name never has the same one.
  return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == d.dev && st.st_ino == d.ino;
}

TopFolders::Held TopFolders::reopen(std::string_view name) {
  std::string full = root_;
  full.push_back('/');
  full.append(name);
  auto d = std::make_shared<Dir>();
  d->fd.Reset(::open(full.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  int err = !d->fd ? errno : ::fstat(d->fd.Get(), &st) != 0 ? errno : 0;
  const int64_t now = nowNs();
  std::unique_lock lk(mu_);
  size_t at = 0;
  while (at < slots_.size() && slots_[at]->name != name) ++at;
  if (err != 0) {
    if (at < slots_.size()) slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(at));
    return Held{nullptr, err};
  }
  d->dev = st.st_dev;
  d->ino = st.st_ino;
  std::shared_ptr<const Dir> dir = std::move(d);
  if (at == slots_.size()) {
    if (slots_.size() >= kMaxSlots) return Held{std::move(dir), 0};
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->name = std::string(name);
  }
  slots_[at]->dir = dir;
  slots_[at]->checked.store(now, std::memory_order_relaxed);
  return Held{std::move(dir), 0};
}

TopFolders::Held TopFolders::Get(std::string_view name, bool now_check) {
  const int64_t now = nowNs();
  const int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(kRecheck).count();
  Held held;
  {
    std::shared_lock lk(mu_);
    for (const auto& s : slots_) {
      if (s->name != name) continue;
      int64_t last = s->checked.load(std::memory_order_relaxed);
      // Within the interval, or another lookup is looking at the name
      // right now: the folder held serves.
      if (!now_check && (now - last < every || !s->checked.compare_exchange_strong(last, now))) {
        return Held{s->dir, 0};
      }
      held.dir = s->dir;
      break;
    }
  }
  if (held.dir && stillLeadsTo(name, *held.dir)) return held;
  return reopen(name);
}

TopFolders::Held TopFolders::Recheck(std::string_view name, const Held& was) {
  if (was.dir && stillLeadsTo(name, *was.dir)) return Held{};
  Held now = reopen(name);
  // Someone else may have reopened it meanwhile: the same folder again is
  // no news.
  if (now.err == 0 && was.dir && now.dir->dev == was.dir->dev && now.dir->ino == was.dir->ino) return Held{};
  return now;
}

void TopFolders::Forget() {
  std::unique_lock lk(mu_);
  slots_.clear();
}

}  // namespace fs::local
