#pragma once

#include <optional>
#include <string_view>

#include "platform/firewall.hpp"

namespace tamso {

// What nftables does with a new TCP connection from a phone, coming in over `adapter` to the
// preview's listening ports, as the input-hook chains of `nft -j list ruleset` (the `listing`)
// tell; none when no chain for IPv4 filters anything.
[[nodiscard]] std::optional<FirewallFinding> judgeNftRuleset(std::string_view listing, const PreviewPorts& ports,
                                                             std::string_view adapter);

// Rules that could not be read: they are shown, since nftables' tables are the user's own.
[[nodiscard]] FirewallFinding nftablesUnreadable();

}  // namespace tamso
