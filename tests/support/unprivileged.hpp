#pragma once

#include <functional>
#include <string>

namespace tamso::test {

// Runs `body` in a forked child and returns the text it returned. When this process is root,
// the child first drops to the unprivileged user and group 65534, for whom permission bits
// apply; root passes over them. Call it only while this process has a single thread.
std::string asUnprivileged(const std::function<std::string()>& body);

}  // namespace tamso::test
