/*
 * Turns a state snapshot into one flat JSON object; ordered_json keeps insertion order, so the
 * order of the assignments is the order of the keys.
 */
#include "preview/server_state.hpp"

#include <nlohmann/json.hpp>

namespace tamso {

void to_json(nlohmann::ordered_json& json, const ServerState& state) {
  // Replaces whatever the caller's value held, so no earlier key survives or keeps its old place.
  json = nlohmann::ordered_json::object();
  json["revision"] = state.revision;
  json["running"] = state.running;
  json["folder"] = state.folder;
  json["folderName"] = state.folderName;
  json["port"] = state.port;
  json["localUrl"] = state.localUrl;
  json["networks"] = state.networks;  // an empty list is still an array
  json["warning"] = state.warning;
  json["error"] = state.error;
  json["mode"] = state.mode;
  json["logPath"] = state.logPath;
  json["diagnostics"] = state.diagnostics;
  json["devices"] = state.devices;
  json["https"] = state.https;
  // Written without a condition, like the other keys: with TLS off the page gets 0 here, not a
  // missing key.
  json["httpsPort"] = state.httpsPort;
  json["localHttpsUrl"] = state.localHttpsUrl;
  json["caFingerprint"] = state.caFingerprint;
}

}  // namespace tamso
