#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tamso {

class App;
struct CallResult;

// The calling convention every shell shares: the operation named `operation` runs with the
// elements of the JSON array `arguments`, each converted to its declared type. An unknown name,
// or a wrong count or type of arguments, is refused with an "error.generic" text that says what
// was expected; nothing is run then. A result becomes JSON, or, when the operation's last result
// is a non-empty error, the call fails with that error's text alone.
CallResult callOperation(App& app, std::string_view operation, const nlohmann::json& arguments);

}  // namespace tamso
