#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "locale/catalogs.hpp"

namespace tamso {

// What a page call answers: the operation's JSON result, or, when its last result is a
// non-empty error, only that error's text.
struct CallResult {
  bool ok = true;
  nlohmann::ordered_json value;  // when ok
  std::string error;             // when not ok
};

// The application object (contract for the shells; implemented in app.cpp):
//
//   class App {
//    public:
//     explicit App(const Catalogs& catalogs);          // NewApp
//     void startup(Shell& shell);                       // stores the shell, gives `ready`
//     bool beforeClose();                               // false: closing is never prevented
//     void shutdown();                                  // quitting, then Stop under the operation lock
//     void show();                                      // waits for `ready`; restores and presents
//     // Looks the operation up by name, converts the JSON arguments to its declared types
//     // (a wrong count or type is refused with a clear error text, never a crash), runs it.
//     CallResult call(std::string_view operation, const nlohmann::json& arguments);
//   };

}  // namespace tamso
