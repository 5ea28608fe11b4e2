#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tamso {

// The last 32 KiB of the session's "runtime.log", then of its "apache-error.log", byte for
// byte; a log that cannot be opened contributes nothing. Never fails.
[[nodiscard]] std::string tailLogs(const std::filesystem::path& folder);

// Whether log text reports an error in an .htaccess file (Apache's "<path>/.htaccess: ..." form).
[[nodiscard]] bool apacheConfigError(std::string_view text);

}  // namespace tamso
