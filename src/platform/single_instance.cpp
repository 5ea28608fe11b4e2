/*
 * Frames a launch message as newline-ended lines closed by a lone dot.
 */
#include "platform/single_instance.hpp"

#include <filesystem>

#include "platform/path_text.hpp"

namespace tamso {
namespace {

constexpr std::string_view kEndMark = "\n.\n";

}  // namespace

std::string launchMessage(const std::vector<std::string>& arguments) {
  std::error_code ignored;
  std::string message = pathText(std::filesystem::current_path(ignored)) + "\n";
  for (const auto& argument : arguments) message += argument + "\n";
  // The last line already ended in a newline, so folder "/w" and argument "a" give "/w\na\n.\n".
  return message + std::string(kEndMark.substr(1));
}

bool wholeLaunchMessage(std::string_view message) { return message.ends_with(kEndMark); }

}  // namespace tamso
