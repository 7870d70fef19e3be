// The configuration tree: four sections held by reference, each setting one
// schema line (field name for the dotted key, JSON member name, marks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stratum/schema.h"

namespace server {

struct FSConfig {
  std::string Root;
  int64_t OpensLimit = 0;  // size limit of the cache of open files
  int64_t OpenTTL = 0;     // seconds a cached open file stays open

  static std::vector<stratum::Field> Schema() {
    using stratum::F;
    return {
        F("Root", &FSConfig::Root, {{"json", "root"}}),
        F("OpensLimit", &FSConfig::OpensLimit, {{"json", "opensLimit"}}),
        F("OpenTTL", &FSConfig::OpenTTL, {{"json", "openTTL"}}),
    };
  }
};

struct Secrets {
  std::string TokenSecret;  // environment only: TOKENSECRET

  static std::vector<stratum::Field> Schema() {
    using stratum::F;
    return {
        F("TokenSecret", &Secrets::TokenSecret, {{"json", "tokenSecret"}, {"cfg", "env"}}),
    };
  }
};

struct ServerCfg {
  bool Debug = false;
  std::string Host;
  int64_t Port = 0;
  int64_t ReadTimeout = 0;   // milliseconds
  int64_t WriteTimeout = 0;  // milliseconds
  int64_t MaxHeaderBytes = 0;

  static std::vector<stratum::Field> Schema() {
    using stratum::F;
    return {
        F("Debug", &ServerCfg::Debug, {{"json", "debug"}}),
        F("Host", &ServerCfg::Host, {{"json", "host"}}),
        F("Port", &ServerCfg::Port, {{"json", "port"}}),
        F("ReadTimeout", &ServerCfg::ReadTimeout, {{"json", "readTimeout"}}),
        F("WriteTimeout", &ServerCfg::WriteTimeout, {{"json", "writeTimeout"}}),
        F("MaxHeaderBytes", &ServerCfg::MaxHeaderBytes, {{"json", "maxHeaderBytes"}}),
    };
  }
};

struct UsersCfg {
  bool EnableAuth = false;
  std::string DefaultAdmin;     // environment only: DEFAULTADMIN
  std::string DefaultAdminPwd;  // environment only: DEFAULTADMINPWD
  int64_t CookieTTL = 0;        // seconds
  bool CookieSecure = false;
  bool CookieHttpOnly = false;

  static std::vector<stratum::Field> Schema() {
    using stratum::F;
    return {
        F("EnableAuth", &UsersCfg::EnableAuth, {{"json", "enableAuth"}}),
        F("DefaultAdmin", &UsersCfg::DefaultAdmin, {{"json", "defaultAdmin"}, {"cfg", "env"}}),
        F("DefaultAdminPwd", &UsersCfg::DefaultAdminPwd,
          {{"json", "defaultAdminPwd"}, {"cfg", "env"}}),
        F("CookieTTL", &UsersCfg::CookieTTL, {{"json", "cookieTTL"}}),
        F("CookieSecure", &UsersCfg::CookieSecure, {{"json", "cookieSecure"}}),
        F("CookieHttpOnly", &UsersCfg::CookieHttpOnly, {{"json", "cookieHttpOnly"}}),
    };
  }
};

struct Config {
  std::shared_ptr<FSConfig> Fs;
  std::shared_ptr<server::Secrets> Secrets;
  std::shared_ptr<ServerCfg> Server;
  std::shared_ptr<UsersCfg> Users;

  static std::vector<stratum::Field> Schema() {
    using stratum::F;
    return {
        F("Fs", &Config::Fs, {{"json", "fs"}}),
        F("Secrets", &Config::Secrets, {{"json", "secrets"}}),
        F("Server", &Config::Server, {{"json", "server"}}),
        F("Users", &Config::Users, {{"json", "users"}}),
    };
  }
};

// A tree with all four sections absent.
std::shared_ptr<Config> NewConfig();

// The tree of built-in defaults, all sections present.
std::shared_ptr<Config> DefaultConfigTree();

}  // namespace server
