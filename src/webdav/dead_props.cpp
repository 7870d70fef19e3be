#include "src/webdav/dead_props.h"

#include <boost/json.hpp>

#include "src/webdav/paths.h"

namespace webdav {

namespace {
constexpr const char* kBucket = "webdavProps";
}

std::string DeadProps::keyOf(const std::string& path, const Name& name) {
  boost::json::array a{boost::json::string(path), boost::json::string(name.first),
                       boost::json::string(name.second)};
  return boost::json::serialize(a);
}

std::pair<std::unique_ptr<DeadProps>, Error> DeadProps::Open(kvstore::IKVStore* kv) {
  // The bucket is made with the first property: a server no client set
  // one on has none.
  auto [all, err] = kv->ListStringsIn(kBucket);
  if (err && !err.Is(kvstore::ErrBucketNotFound)) return {nullptr, err};
  std::unique_ptr<DeadProps> d(new DeadProps(kv));
  d->bucket_ready_ = !err;
  for (const auto& [k, v] : all) {
    boost::system::error_code ec;
    boost::json::value j = boost::json::parse(k, ec);
    if (ec || !j.is_array() || j.as_array().size() != 3) continue;
    const auto& a = j.as_array();
    if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string()) continue;
    d->props_[std::string(a[0].as_string())][{std::string(a[1].as_string()), std::string(a[2].as_string())}] = v;
  }
  return {std::move(d), Error()};
}

DeadProps::Set DeadProps::Get(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = props_.find(path);
  return it == props_.end() ? Set{} : it->second;
}

Error DeadProps::ensureBucket() {
  if (bucket_ready_) return Error();
  if (Error err = kv_->AddNamespace(kBucket)) return err;
  bucket_ready_ = true;
  return Error();
}

Error DeadProps::Put(const std::string& path, const Name& name, const std::string& xml) {
  std::lock_guard lk(mu_);
  if (Error err = ensureBucket()) return err;
  if (Error err = kv_->SetStringIn(kBucket, keyOf(path, name), xml)) return err;
  props_[path][name] = xml;
  return Error();
}

Error DeadProps::Remove(const std::string& path, const Name& name) {
  std::lock_guard lk(mu_);
  if (!bucket_ready_) return Error();  // nothing was ever set
  if (Error err = kv_->DelStringIn(kBucket, keyOf(path, name))) return err;
  auto it = props_.find(path);
  if (it != props_.end()) {
    it->second.erase(name);
    if (it->second.empty()) props_.erase(it);
  }
  return Error();
}

std::map<std::string, DeadProps::Set> DeadProps::subtree(const std::string& root) const {
  std::map<std::string, Set> out;
  for (auto it = props_.lower_bound(root); it != props_.end(); ++it) {
    if (!paths::IsInside(it->first, root)) {
      // Sorted order puts "/a/b" before "/a b" and "/a-": keep looking while
      // the prefix matches.
      if (!it->first.starts_with(root)) break;
      continue;
    }
    out.emplace(it->first, it->second);
  }
  return out;
}

Error DeadProps::dropLocked(const std::string& root) {
  for (const auto& [p, set] : subtree(root)) {
    for (const auto& [name, v] : set) {
      if (Error err = kv_->DelStringIn(kBucket, keyOf(p, name))) return err;
    }
    props_.erase(p);
  }
  return Error();
}

Error DeadProps::Drop(const std::string& path) {
  std::lock_guard lk(mu_);
  return dropLocked(path);
}

Error DeadProps::Copy(const std::string& from, const std::string& to, bool deep) {
  std::lock_guard lk(mu_);
  std::map<std::string, Set> src;
  if (deep) {
    src = subtree(from);
  } else if (auto it = props_.find(from); it != props_.end()) {
    src.emplace(from, it->second);
  }
  if (Error err = dropLocked(to)) return err;
  if (!src.empty()) {
    if (Error err = ensureBucket()) return err;
  }
  for (const auto& [p, set] : src) {
    const std::string np = to + p.substr(from == "/" ? 0 : from.size());
    for (const auto& [name, v] : set) {
      if (Error err = kv_->SetStringIn(kBucket, keyOf(np, name), v)) return err;
      props_[np][name] = v;
    }
  }
  return Error();
}

Error DeadProps::Move(const std::string& from, const std::string& to) {
  if (Error err = Copy(from, to, true)) return err;
  return Drop(from);
}

}  // namespace webdav
