#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/require.hpp"

namespace tamso::test {

// Runs a program (found on PATH) with its output going to the test's; its exit status, or -1.
int run(std::vector<std::string> argv);

// A network namespace of our own (which needs root and iproute2), deleted with its interfaces
// at scope exit. `tag` tells apart several in one test.
class Namespace {
 public:
  explicit Namespace(std::string_view tag = "");
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // "ip -n <name> <arguments>"; whether it succeeded.
  [[nodiscard]] bool ip(std::vector<std::string> arguments) const;
  // A TCP socket made inside the namespace and connected to `address`:`port` from there; -1 on
  // failure. The calling thread stays in its own namespace.
  [[nodiscard]] int connect(std::string_view address, int port) const;
  // Joins the namespace to this machine by a veth pair, as a phone on the same network: this
  // machine's end gets `hostAddress`, the namespace's end ("eth0") `peerAddress` (each with its
  // prefix, "10.213.7.1/30"). Whether it succeeded; the pair goes with the namespace.
  [[nodiscard]] bool linkToHost(std::string_view hostAddress, std::string_view peerAddress) const;

 private:
  std::string name_;
  bool created_;
};

// Skips the test where no namespace can be made, except under CI, which must be able to.
#define TAMSO_REQUIRE_NAMESPACE(space) \
  TAMSO_REQUIRE((space).created(), "cannot create a network namespace here (needs root and iproute2)")

}  // namespace tamso::test
