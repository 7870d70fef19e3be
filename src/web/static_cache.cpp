#include "src/web/static_cache.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace web {

namespace {

// Everything that can make a missing name appear: entries made, moved in,
// moved out or removed, and attribute changes; the folder's own removal or
// move.
constexpr uint32_t kTreeMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;
// The folders on the way to the root: moving one of them changes what the
// root's path names.
constexpr uint32_t kAncestorMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

std::atomic<uint64_t> g_next_id{1};

// Each connection's thread remembers a few names of its own, so that a
// lookup shares nothing with other threads but the generation.
struct Slot {
  uint64_t owner = 0;
  uint64_t gen = 0;
  std::string name;
};
struct Slots {
  static constexpr size_t kCount = 16;
  Slot slot[kCount];
  size_t next = 0;
};
thread_local Slots t_slots;

std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The folders whose move would change what `root` names: for "../public"
// the working folder and "..", for "/srv/www/public" "/", "/srv" and
// "/srv/www".
std::vector<std::string> Ancestors(const std::string& root) {
  std::vector<std::string> out;
  std::string prefix;
  size_t i = 0;
  if (!root.empty() && root[0] == '/') {
    out.push_back("/");
    prefix = "";
    i = 1;
  } else {
    out.push_back(".");
  }
  for (;;) {
    size_t slash = root.find('/', i);
    if (slash == std::string::npos) break;
    std::string_view seg(root.data() + i, slash - i);
    if (!seg.empty()) {
      if (root[0] == '/' || !prefix.empty()) prefix.push_back('/');
      prefix.append(seg);
      out.push_back(prefix);
    }
    i = slash + 1;
  }
  return out;
}

}  // namespace

struct MissingNames::State {
  int root_wd = -1;
  std::unordered_set<int> ancestors;
  std::unordered_map<int, std::string> dirs;  // watched folders of the tree
};

MissingNames::MissingNames(std::string root, size_t max_dirs)
    : root_(std::move(root)), max_dirs_(max_dirs), id_(g_next_id.fetch_add(1)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  state_ = new State;
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotify_fd_ < 0 || stop_fd_ < 0) return;
  // The root must be a real folder, reached through real folders only: a
  // symbolic link can be pointed elsewhere without any event.
  for (const std::string& a : Ancestors(root_)) {
    struct stat st;
    if (::lstat(a.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    int wd = ::inotify_add_watch(inotify_fd_, a.c_str(), kAncestorMask);
    if (wd < 0) return;
    state_->ancestors.insert(wd);
  }
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!WatchTree(root_)) return;
  auto it = std::find_if(state_->dirs.begin(), state_->dirs.end(),
                         [this](const auto& d) { return d.second == root_; });
  if (it == state_->dirs.end()) return;
  state_->root_wd = it->first;
  off_.store(false, std::memory_order_release);
  watcher_ = std::thread([this] { Run(); });
}

MissingNames::~MissingNames() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
    (void)n;
    watcher_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  delete state_;
}

uint64_t MissingNames::Ticket() const {
  if (off_.load(std::memory_order_acquire)) return 0;
  uint64_t g = gen_.load(std::memory_order_acquire);
  return (g & 1) != 0 ? 0 : g;
}

bool MissingNames::KnownMissing(std::string_view name) const {
  if (off_.load(std::memory_order_acquire)) return false;
  if (name.size() > kMaxName) return false;
  // No system call here: asking the queue for waiting changes cost as much
  // as the lookup it would save. A change counts once the watcher has read
  // it, which it does as soon as it runs.
  uint64_t g = gen_.load(std::memory_order_acquire);
  if ((g & 1) != 0) return false;
  for (const Slot& s : t_slots.slot) {
    if (s.owner == id_ && s.gen == g && s.name == name) return true;
  }
  return false;
}

void MissingNames::RememberMissing(std::string_view name, uint64_t ticket) const {
  if (ticket == 0 || name.size() > kMaxName) return;
  if (gen_.load(std::memory_order_acquire) != ticket) return;
  Slots& t = t_slots;
  Slot* free = nullptr;
  for (Slot& s : t.slot) {
    if (s.owner == id_ && s.name == name) {
      s.gen = ticket;
      return;
    }
    if (free == nullptr && (s.owner == 0 || (s.owner == id_ && s.gen != ticket))) free = &s;
  }
  if (free == nullptr) {
    free = &t.slot[t.next];
    t.next = (t.next + 1) % Slots::kCount;
  }
  free->owner = id_;
  free->gen = ticket;
  free->name.assign(name.data(), name.size());
}

bool MissingNames::WatchDir(const std::string& dir) {
  if (state_->dirs.size() >= max_dirs_) return false;
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kTreeMask);
  if (wd < 0) return errno == ENOENT;  // gone again: its parent reports that
  state_->dirs[wd] = dir;
  return true;
}

// The folder `top` and everything below it. A folder is watched before it
// is read, so an entry made meanwhile is either seen here or reported.
bool MissingNames::WatchTree(const std::string& top) {
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    size_t before = state_->dirs.size();
    if (!WatchDir(dir)) return false;
    if (state_->dirs.size() == before) continue;  // vanished
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return false;
    }
    bool ok = true;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      unsigned char type = e->d_type;
      std::string child = Join(dir, e->d_name);
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(child.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_LNK) {
        ok = false;
        break;
      }
      if (type == DT_DIR) todo.push_back(std::move(child));
    }
    ::closedir(d);
    if (!ok) return false;
  }
  return true;
}

void MissingNames::TurnOff() {
  off_.store(true, std::memory_order_release);
  // No more events for a queue nobody reads; the descriptor stays open
  // while lookups may still ask it.
  for (const auto& [wd, dir] : state_->dirs) ::inotify_rm_watch(inotify_fd_, wd);
  for (int wd : state_->ancestors) ::inotify_rm_watch(inotify_fd_, wd);
  state_->dirs.clear();
  state_->ancestors.clear();
}

void MissingNames::Run() {
  // Ahead of the connection threads where the system allows it, so that a
  // change is read before the requests that follow it; otherwise as any
  // other thread.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -20);
  alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    struct pollfd p[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      TurnOff();
      return;
    }
    if ((p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    // Odd while the changes are read, so that nothing is trusted or
    // remembered until new folders are watched too.
    gen_.fetch_add(1, std::memory_order_acq_rel);
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) ok = false;
        break;
      }
      if (n == 0) break;
      for (char* at = buf; ok && at < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(at);
        at += sizeof(struct inotify_event) + ev->len;
        uint32_t m = ev->mask;
        if ((m & (IN_Q_OVERFLOW | IN_UNMOUNT)) != 0 || state_->ancestors.count(ev->wd) != 0 ||
            (ev->wd == state_->root_wd && (m & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0)) {
          ok = false;
          break;
        }
        if ((m & IN_IGNORED) != 0) {
          // A folder of the tree was removed; its parent reported it.
          state_->dirs.erase(ev->wd);
          continue;
        }
        // A folder moved keeps its watches under paths no longer true.
        if ((m & IN_MOVE_SELF) != 0 || ((m & IN_ISDIR) != 0 && (m & (IN_MOVED_FROM | IN_MOVED_TO)) != 0)) {
          ok = false;
          break;
        }
        if ((m & (IN_CREATE | IN_MOVED_TO)) == 0 || ev->len == 0) continue;
        auto dir = state_->dirs.find(ev->wd);
        if (dir == state_->dirs.end()) continue;  // a folder already removed
        std::string child = Join(dir->second, ev->name);
        if ((m & IN_ISDIR) != 0) {
          ok = WatchTree(child);
        } else {
          struct stat st;
          if (::lstat(child.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
            // A link, or a folder that replaced the entry meanwhile: its
            // own event follows, but a link cannot be watched through.
            ok = !S_ISLNK(st.st_mode);
          }
        }
      }
      if (!ok) break;
    }
    if (!ok) {
      TurnOff();  // the generation stays odd
      return;
    }
    gen_.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace web
