// Deps holds the dependencies built once at start-up and shared read-only
// by every handler.
#pragma once

#include <memory>

#include "src/cryptoutil/token.h"
#include "src/fs/fs.h"
#include "src/kvstore/kvstore_interface.h"

namespace depidx {

// Owns each dependency through a shared_ptr that a setter moves in, while the getters lend raw
// pointers, valid only as long as some owner remains. Nothing here locks, so finish the setters
// before other threads read.
class Deps {
 public:
  void SetFS(std::shared_ptr<fs::ISimpleFS> f) { fs_ = std::move(f); }
  void SetToken(std::shared_ptr<cryptoutil::ITokenEncDec> t) { token_ = std::move(t); }
  void SetKV(std::shared_ptr<kvstore::IKVStore> kv) { kv_ = std::move(kv); }

  // Null until SetFS has stored something; Token and KV behave alike.
  fs::ISimpleFS* FS() const { return fs_.get(); }
  cryptoutil::ITokenEncDec* Token() const { return token_.get(); }
  kvstore::IKVStore* KV() const { return kv_.get(); }

 private:
  std::shared_ptr<fs::ISimpleFS> fs_;
  std::shared_ptr<cryptoutil::ITokenEncDec> token_;
  std::shared_ptr<kvstore::IKVStore> kv_;
};

inline std::shared_ptr<Deps> NewDeps() { return std::make_shared<Deps>(); }

}  // namespace depidx
