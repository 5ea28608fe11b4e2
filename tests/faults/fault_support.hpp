#pragma once

#include <dirent.h>

#include "http/listener.hpp"
#include "locale/catalogs.hpp"
#include "preview/server_manager.hpp"

namespace tamso::test {

inline const Catalogs& catalogs() {
  static const Catalogs loaded = *loadCatalogs();
  return loaded;
}

// A port range of our own, so that the tests do not depend on 8080 being free, and no LAN
// addresses, whose QR codes are beside the point here.
inline ServerManagerSetup faultSetup(BackendStarter starter = {}) {
  ServerManagerSetup setup;
  auto free = http::listenIPv4(0);
  setup.firstPort = free->port;
  setup.lastPort = free->port + 20;
  setup.startBackend = std::move(starter);
  setup.networks = [](int, std::string_view) { return std::vector<NetworkURL>{}; };
  return setup;
}

// Descriptors this process holds now.
inline int openDescriptors() {
  int count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  while (::readdir(listing)) ++count;
  ::closedir(listing);
  return count;
}

}  // namespace tamso::test
