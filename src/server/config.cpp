#include "src/server/config.h"

#include <vector>

#include "src/server/config_tree.h"
#include "stratum/cfg.h"

namespace server {

std::shared_ptr<Config> NewConfig() { return std::make_shared<Config>(); }

std::shared_ptr<Config> DefaultConfigTree() {
  auto c = NewConfig();
  c->Fs = std::make_shared<FSConfig>(FSConfig{".", 128, 60});
  c->Secrets = std::make_shared<server::Secrets>(server::Secrets{""});
  c->Server = std::make_shared<ServerCfg>(ServerCfg{
      false, "0.0.0.0", 8888, 2000, 86400000, 512});
  c->Users = std::make_shared<UsersCfg>(UsersCfg{true, "", "", 604800, false, true});
  return c;
}

std::string DefaultConfig() {
  auto c = DefaultConfigTree();
  return stratum::ToJSON(*c);
}

std::pair<std::shared_ptr<stratum::ICfg>, errors::Error> LoadConfig(const Options& opts) {
  auto cfg = stratum::New(NewConfig());
  std::vector<std::shared_ptr<stratum::CfgProvider>> sources{stratum::JSONStr(DefaultConfig())};
  for (const std::string& path : opts.Configs) sources.push_back(stratum::JSON(path));
  if (auto [store, err] = cfg->Load(sources); err) return {nullptr, err};

  // Command-line overrides go straight into the store, after the last walk:
  // an option that was not given (or given empty or 0) changes nothing, and
  // debug mode can only be switched on.
  if (!opts.Host.empty()) cfg->SetString("Server.Host", opts.Host);
  if (opts.Port != 0) cfg->SetInt("Server.Port", opts.Port);
  if (opts.Debug) cfg->SetBool("Server.Debug", true);
  return {cfg, {}};
}

}  // namespace server
