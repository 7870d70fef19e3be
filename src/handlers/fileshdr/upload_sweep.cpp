#include "src/handlers/fileshdr/upload_sweep.h"

#include <sys/stat.h>

#include <set>
#include <string_view>

#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/fileshdr/upload_mgr.h"

namespace fileshdr {

namespace {

using errors::Error;

// The names getTmpPath gives: 40 lowercase hexadecimal digits. Anything
// else in the upload folder was not made by an upload and stays.
bool isTmpName(std::string_view name) {
  if (name.size() != 40) return false;
  for (char ch : name) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// One record's repair; the problems go to `problems`.
void sweepRecord(fs::ISimpleFS& fs, UploadMgr& mgr, const std::string& user, const std::string& tmp_path,
                 const std::string& text, std::vector<Error>& problems) {
  auto [st, serr] = fs.Stat(tmp_path);
  if (serr) {
    if (!serr.IsNotExist()) {
      problems.push_back(serr);
      return;
    }
    if (Error err = mgr.DelInfo(user, tmp_path)) problems.push_back(err);
    return;
  }
  UploadInfo info;
  if (Error err = DecodeUploadInfo(text, info)) {
    problems.push_back(Error::Wrap("upload record " + UploadNS(user) + " " + tmp_path, err));
    return;
  }
  if (st.size < info.Uploaded) {
    if (Error err = mgr.SetInfo(user, tmp_path, st.size)) {
      problems.push_back(err);
      return;
    }
  }
  if (Error err = fs.MkdirAll(FileHandlers::TargetDir(info.RealFilePath))) problems.push_back(err);
}

}  // namespace

std::vector<Error> SweepUploads(kvstore::IKVStore& kv, fs::ISimpleFS& fs,
                                const std::vector<std::string>& namespaces) {
  std::vector<Error> problems;
  UploadMgr mgr(&kv);
  const std::string prefix = std::string(uploadsPrefix) + "/";

  // Every temporary path a record names, whoever's record it is: two users
  // uploading to one client path share the file.
  std::set<std::string> named;
  bool all_listed = true;
  for (const std::string& ns : namespaces) {
    if (ns.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string user = ns.substr(prefix.size());
    auto [records, lerr] = kv.ListStringsIn(ns);
    if (lerr) {
      problems.push_back(Error::Wrap("upload records " + ns, lerr));
      all_listed = false;
      continue;
    }
    for (const auto& [tmp_path, text] : records) {
      named.insert(tmp_path);
      sweepRecord(fs, mgr, user, tmp_path, text, problems);
    }
  }
  if (!all_listed) return problems;

  auto [entries, derr] = fs.ListDir(UploadDir);
  if (derr) {
    if (!derr.IsNotExist()) problems.push_back(derr);
    return problems;
  }
  for (const fs::FileInfo& e : entries) {
    if (!S_ISREG(e.mode) || !isTmpName(e.name)) continue;
    const std::string tmp_path = std::string(UploadDir) + "/" + e.name;
    if (named.count(tmp_path)) continue;
    if (Error err = fs.Remove(tmp_path)) problems.push_back(err);
  }
  return problems;
}

}  // namespace fileshdr
