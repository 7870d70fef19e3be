#include "src/zip/collect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

namespace zip {

const Error ErrNoEntries = Error::New("no entries to zip");
const Error ErrNotOneFolder = Error::New("entries to zip must be in one folder");

namespace {

// The folder part of a path ("" for none) and its last element.
std::pair<std::string, std::string> split(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {"", p};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

Entry entryOf(const fs::FileInfo& info, std::string name, std::string fsPath) {
  Entry e;
  e.isDir = info.is_dir;
  e.name = std::move(name);
  if (e.isDir) {
    e.name += "/";
  } else {
    e.fsPath = std::move(fsPath);
    e.size = info.size;
  }
  if (info.mod_sec != 0 || info.mod_nsec != 0) {
    e.modSec = info.mod_sec;
    e.modNsec = info.mod_nsec;
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info.mod_time.time_since_epoch()).count();
    e.modSec = ns / 1000000000;
    e.modNsec = ns % 1000000000;
    if (e.modNsec < 0) {
      e.modSec--;
      e.modNsec += 1000000000;
    }
  }
  return e;
}

// Only files and folders go in: a link is listed as a link (never
// followed), and a FIFO or device has no bytes to lay out.
bool wanted(const fs::FileInfo& info) { return info.is_dir || S_ISREG(info.mode); }

// Appends the contents of folder `dir` (ISimpleFS path), named below
// `prefix` ("" or ending in "/"), depth first, each folder before its own
// contents. An explicit stack: deep trees do not grow the call stack.
Error walk(fs::ISimpleFS& fsys, const std::string& dir, const std::string& prefix, std::vector<Entry>& out) {
  struct Frame {
    std::string dir, prefix;
    std::vector<fs::FileInfo> infos;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto push = [&](const std::string& d, const std::string& p) -> Error {
    auto [infos, err] = fsys.ListDir(d);
    if (err) return err;
    stack.push_back(Frame{d, p, std::move(infos), 0});
    return Error();
  };
  if (Error err = push(dir, prefix)) return err;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.infos.size()) {
      stack.pop_back();
      continue;
    }
    const fs::FileInfo& info = f.infos[f.next++];
    if (!wanted(info)) continue;
    const std::string path = f.dir + "/" + info.name;
    out.push_back(entryOf(info, f.prefix + info.name, path));
    if (info.is_dir) {
      const std::string sub = out.back().name;  // f may move when the stack grows
      if (Error err = push(path, sub)) return err;
    }
  }
  return Error();
}

}  // namespace

std::pair<std::vector<Entry>, Error> CollectEntries(fs::ISimpleFS& fsys, const std::vector<std::string>& fsPaths) {
  if (fsPaths.empty()) return {{}, ErrNoEntries};
  std::vector<Entry> out;
  const auto [folder, first] = split(fsPaths.front());
  if (folder.empty()) {
    if (fsPaths.size() != 1) return {{}, ErrNotOneFolder};
    if (Error err = walk(fsys, fsPaths.front(), "", out)) return {{}, err};
    return {std::move(out), Error()};
  }
  std::vector<std::string> names;
  for (const std::string& p : fsPaths) {
    auto [dir, name] = split(p);
    if (dir != folder || name.empty()) return {{}, ErrNotOneFolder};
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // The folder's listing describes each entry as it is (a link as a link),
  // where Stat would follow it.
  auto [infos, err] = fsys.ListDir(folder);
  if (err) return {{}, err};
  std::map<std::string, const fs::FileInfo*> byName;
  for (const fs::FileInfo& info : infos) byName.emplace(info.name, &info);
  for (const std::string& name : names) {
    auto it = byName.find(name);
    if (it == byName.end()) return {{}, Error::Sys("stat", folder + "/" + name, ENOENT)};
    const fs::FileInfo& info = *it->second;
    if (!wanted(info)) continue;
    const std::string path = folder + "/" + name;
    out.push_back(entryOf(info, name, path));
    if (info.is_dir) {
      if (Error werr = walk(fsys, path, name + "/", out)) return {{}, werr};
    }
  }
  return {std::move(out), Error()};
}

}  // namespace zip
