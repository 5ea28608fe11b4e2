#pragma once

#include <string>
#include <vector>

namespace tamso {

// The addresses ("0.0.0.0:3000", "[::]:3000") on which the processes of `processGroup` listen
// for TCP connections, loopback addresses left out: where other machines can reach them.
[[nodiscard]] std::vector<std::string> publicListeners(int processGroup);

}  // namespace tamso
