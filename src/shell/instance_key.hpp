#pragma once

#include <string_view>

namespace tamso {

// Our product's fixed single-instance key; never change it, or two versions could run at once.
inline constexpr std::string_view kInstanceKey = "tamso-server-3f6c1f0e-8a52-4d7b-9c1e-5b2f7a9d4e60";

}  // namespace tamso
