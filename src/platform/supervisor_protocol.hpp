#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

// The protocol between the application and tamso-supervisor, which both sides compile. The
// supervisor is started ahead of time and waits on its control socket (a SOCK_SEQPACKET pair)
// for one command message, with the run time's output descriptor attached. It answers with one
// `StartReport`, then treats any further message, or the end of the stream, as the order to end
// the run time's tree.

// The command message: NUL-terminated texts, in this order: the working folder, the number of
// arguments in decimal, the arguments, then the environment's "NAME=value" entries. The
// arguments are the supervisor's options ("--user <uid>", "--groups <gid>[,<gid>]...",
// "--readable <folder>", "--writable <folder>"), then "--", the program and its arguments.
inline std::string encodeCommand(std::string_view folder, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) {
  std::string message;
  auto add = [&message](std::string_view text) {
    message += text;
    message += '\0';
  };
  add(folder);
  add(std::to_string(arguments.size()));
  for (const std::string& argument : arguments) add(argument);
  for (const std::string& entry : environment) add(entry);
  return message;
}

// A received command as pointers into its message; both lists end with a null pointer, as
// execve wants them.
struct CommandView {
  const char* folder = nullptr;
  std::vector<char*> arguments;
  std::vector<char*> environment;
};

inline std::optional<CommandView> decodeCommand(std::vector<char>& message) {
  if (message.empty() || message.back() != '\0') return std::nullopt;
  std::vector<char*> texts;
  for (size_t start = 0; start < message.size(); start += std::string_view(&message[start]).size() + 1) {
    texts.push_back(&message[start]);
  }
  if (texts.size() < 2) return std::nullopt;
  size_t count = 0;
  for (const char* digit = texts[1]; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9' || count > texts.size()) return std::nullopt;
    count = count * 10 + static_cast<size_t>(*digit - '0');
  }
  if (count > texts.size() - 2) return std::nullopt;
  CommandView command{.folder = texts[0]};
  command.arguments.assign(texts.begin() + 2, texts.begin() + 2 + static_cast<std::ptrdiff_t>(count));
  command.environment.assign(texts.begin() + 2 + static_cast<std::ptrdiff_t>(count), texts.end());
  command.arguments.push_back(nullptr);
  command.environment.push_back(nullptr);
  return command;
}

// The command's message as sendmsg and recvmsg take it: `size` bytes at `bytes`, with room for
// the one descriptor that travels with them. It points into itself, so it stays where it is made.
struct CommandMessage {
  CommandMessage(void* bytes, std::size_t size) : data{bytes, size} {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = attached.data();
    header.msg_controllen = attached.size();
  }
  CommandMessage(const CommandMessage&) = delete;
  CommandMessage& operator=(const CommandMessage&) = delete;

  iovec data;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> attached{};
  msghdr header{};
};

// What the supervisor answers once, when the run time has started or could not.
struct StartReport {
  // The run time's account could not use the folder at `value` among those given to check
  // (readable ones first, then writable ones).
  static constexpr int kNoAccess = -1;

  int status = 0;  // 0 once the program runs, kNoAccess, or the errno of a failed start
  int value = 0;   // with status 0: the run time's process id, which is also its process group
};

}  // namespace tamso
