#pragma once

#include <optional>
#include <string_view>

#include "platform/firewall.hpp"

namespace tamso {

// What nftables does with a TCP connection from a phone on `phones` to the preview's listening
// ports, as the input-hook chains of `nft -j list ruleset` (the `listing`) tell; none when no
// chain for IPv4 filters anything.
[[nodiscard]] std::optional<FirewallFinding> judgeNftRuleset(std::string_view listing, const PreviewPorts& ports,
                                                             const PhoneSide& phones);

// Rules that could not be read: they are shown, since nftables' tables are the user's own.
[[nodiscard]] FirewallFinding nftablesUnreadable();

}  // namespace tamso
