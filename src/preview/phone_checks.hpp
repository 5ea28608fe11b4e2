#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/firewall.hpp"
#include "platform/network_interfaces.hpp"
#include "preview/server_state.hpp"

namespace tamso {

enum class CheckStatus { kOk, kWarning, kUnknown };

// One finding of "My phone can't connect", for the page to put into words: a message key with
// its values, and what to do about it.
struct PhoneCheck {
  std::string key;
  std::vector<std::pair<std::string, std::string>> values;  // placeholder name, text
  CheckStatus status = CheckStatus::kUnknown;
  std::string fix;      // message key of the advice; empty when there is nothing to do
  std::string command;  // a command for a terminal, or empty

  friend bool operator==(const PhoneCheck&, const PhoneCheck&) = default;
};

// {"key", "values" (an object), "status" ("ok", "warning", "unknown"), "fix", "command"}.
void to_json(nlohmann::ordered_json& json, const PhoneCheck& check);

// What the PC can see of the way from a phone to `url`, one of the running `state`'s networks:
// whether its address is still on a connected adapter and the server answers there (on its https
// twin too, while there is one), what kind of adapter that is, whether the default route leaves
// through a tunnel, what the host firewalls do with `ports`, and whether any device reached the
// preview yet. A check that cannot run says so.
[[nodiscard]] std::vector<PhoneCheck> checkPhoneConnection(const ServerState& state, std::string_view url,
                                                           std::span<const NetworkInterface> interfaces,
                                                           const PreviewPorts& ports);

}  // namespace tamso
