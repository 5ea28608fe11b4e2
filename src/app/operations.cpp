/*
 * Turns a named call with JSON arguments into a typed call on the App. A table maps each name to a
 * closure built from a member pointer, whose signature decides how many arguments are expected and
 * which converter each one goes through. The closure checks the count, converts every argument,
 * runs the method only if all fit, and wraps its return value as a CallResult. Adding an operation
 * takes a table entry, plus a converter when it uses a new parameter type.
 */
#include "app/operations.hpp"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "app/app.hpp"

namespace tamso {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Invoker = std::function<CallResult(App&, std::string_view name, const Json& arguments)>;

CallResult failure(std::string text) { return {.ok = false, .value = nullptr, .error = std::move(text)}; }

// How a JSON argument becomes the parameter type an operation declares.
template <typename Param>
struct Argument;

// The stored type owns its characters, so the view passed to the method stays valid until the call
// returns.
template <>
struct Argument<std::string_view> {
  using Stored = std::string;
  static constexpr std::string_view kType = "text";
  static std::optional<Stored> from(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }
};

template <>
struct Argument<bool> {
  using Stored = bool;
  static constexpr std::string_view kType = "boolean";
  static std::optional<Stored> from(const Json& value) {
    // There is no coercion: 1 or "true" is refused rather than read as true.
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
  }
};

// The page asks for a folder with true and for a file with false.
template <>
struct Argument<MappingTarget> {
  using Stored = MappingTarget;
  static constexpr std::string_view kType = "boolean";
  static std::optional<Stored> from(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>() ? MappingTarget::kFolder : MappingTarget::kFile;
  }
};

template <>
struct Argument<const ProjectOptions&> {
  using Stored = ProjectOptions;
  static constexpr std::string_view kType = "ProjectOptions object";
  // Inside the object the stored file's lenient reading applies: letter case of keys is free
  // and a member of the wrong type keeps its default.
  static std::optional<Stored> from(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // The replace handler substitutes invalid UTF-8; the default strict one would throw here.
    return decodeProjectOptions(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
};

// How an operation's result reaches the page.
template <typename R>
CallResult answer(R&& result) {
  // The ordered JSON type keeps object members in the order they were written.
  return {.value = OrderedJson(std::forward<R>(result))};
}

template <typename T>
CallResult answer(Reply<T>&& reply) {
  // An error whose text is empty does not fail the call: the value is still returned.
  if (reply.error && !reply.error->text().empty()) return failure(std::move(reply.error->text()));
  return answer(std::move(reply.value));
}

template <typename T>
CallResult answer(Result<T>&& result) {
  // An error with an empty text falls through and counts as success, giving null for void and a
  // default-constructed T otherwise.
  if (!result && !result.error().text().empty()) return failure(std::move(result.error().text()));
  if constexpr (std::is_void_v<T>) {
    return {.value = nullptr};
  } else {
    return answer(result ? std::move(*result) : T{});
  }
}

std::string arityText(std::string_view name, size_t count) {
  return "error.generic: " + std::string(name) + " takes " + std::to_string(count) +
         (count == 1 ? " argument" : " arguments");
}

// The caller must already have checked that the arguments are an array of matching size, because
// indexing a const JSON array past its end is undefined.
template <typename R, typename... Params, size_t... Index>
CallResult invoke(App& app, R (App::*method)(Params...), std::string_view name, const Json& arguments,
                  std::index_sequence<Index...>) {
  // Everything is converted before the method runs, so a bad last argument leaves no partial
  // effect. The tuple also owns the values that the method's views and references point to.
  std::tuple<std::optional<typename Argument<Params>::Stored>...> converted{
      Argument<Params>::from(arguments[Index])...};
  const std::array<bool, sizeof...(Params)> fits{std::get<Index>(converted).has_value()...};
  const std::array<std::string_view, sizeof...(Params)> types{Argument<Params>::kType...};
  // The first misfit is reported, counted from 1: index 1 reads as "argument 2". Without
  // parameters the loop does not run.
  for (size_t index = 0; index < fits.size(); ++index) {
    if (!fits[index])
      return failure("error.generic: argument " + std::to_string(index + 1) + " of " + std::string(name) +
                     " must be a " + std::string(types[index]));
  }
  if constexpr (std::is_void_v<R>) {
    (app.*method)(*std::get<Index>(converted)...);
    return {.value = nullptr};
  } else {
    return answer((app.*method)(*std::get<Index>(converted)...));
  }
}

// Parameter types are deduced from the member pointer, so changing a method's signature changes
// its checks too. A const method does not match this form.
template <typename R, typename... Params>
Invoker invoker(R (App::*method)(Params...)) {
  return [method](App& app, std::string_view name, const Json& arguments) {
    // Even an operation without parameters needs an empty array; null is refused.
    if (!arguments.is_array() || arguments.size() != sizeof...(Params))
      return failure(arityText(name, sizeof...(Params)));
    return invoke(app, method, name, arguments, std::index_sequence_for<Params...>{});
  };
}

// The transparent comparator lets a string view be looked up without building a string.
const std::map<std::string, Invoker, std::less<>>& operations() {
  static const std::map<std::string, Invoker, std::less<>> table = {
      {"GetState", invoker(&App::GetState)},
      {"StartFolder", invoker(&App::StartFolder)},
      {"ChooseFolder", invoker(&App::ChooseFolder)},
      {"ToggleServer", invoker(&App::ToggleServer)},
      {"RefreshNetworks", invoker(&App::RefreshNetworks)},
      {"OpenPreview", invoker(&App::OpenPreview)},
      {"CopyURL", invoker(&App::CopyURL)},
      {"StartConfigured", invoker(&App::StartConfigured)},
      {"ChooseConfigured", invoker(&App::ChooseConfigured)},
      {"GetProjectOptions", invoker(&App::GetProjectOptions)},
      {"GetLogs", invoker(&App::GetLogs)},
      {"ChooseMappingTarget", invoker(&App::ChooseMappingTarget)},
      {"GetLanguage", invoker(&App::GetLanguage)},
      {"SetLanguage", invoker(&App::SetLanguage)},
      {"QuitApp", invoker(&App::QuitApp)},
      {"InspectFolder", invoker(&App::InspectFolder)},
      {"PickFolder", invoker(&App::PickFolder)},
      {"InspectProjectFolder", invoker(&App::InspectProjectFolder)},
      {"StartEntry", invoker(&App::StartEntry)},
      {"CheckForUpdates", invoker(&App::CheckForUpdates)},
      {"OpenUpdatePage", invoker(&App::OpenUpdatePage)},
      {"SetHttpsOnNetwork", invoker(&App::SetHttpsOnNetwork)},
      {"RemoveLocalCa", invoker(&App::RemoveLocalCa)},
      {"CheckPhoneConnection", invoker(&App::CheckPhoneConnection)},
  };
  return table;
}

}  // namespace

CallResult callOperation(App& app, std::string_view operation, const nlohmann::json& arguments) {
  auto found = operations().find(operation);
  if (found == operations().end()) return failure("error.generic: no operation " + std::string(operation));
  return found->second(app, operation, arguments);
}

}  // namespace tamso
