#include <string>

#include "platform/firewall.hpp"

namespace tamso {

// Windows Defender Firewall keeps its rules where only an administrator may read them as a
// whole, and `netsh` answers in the user's language, so its words cannot be judged either: the
// finding is that it could not be read, with the command an administrator's prompt runs to let
// phones of the private network reach the preview's ports. Only the port numbers go into it.
std::vector<FirewallFinding> findFirewalls(const PreviewPorts& ports, std::string_view /*adapter*/) {
  const std::string command =
      "netsh advfirewall firewall add rule name=\"Tamso Server preview\" dir=in action=allow protocol=TCP localport=" +
      std::to_string(ports.first) + "-" + std::to_string(ports.last) + " profile=private remoteip=localsubnet";
  return {{.name = "Windows Defender Firewall", .verdict = FirewallVerdict::kUnreadable, .command = command}};
}

}  // namespace tamso
