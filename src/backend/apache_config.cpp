#include "backend/apache_config.hpp"

#include <algorithm>
#include <array>

#include "backend/runtime_layout.hpp"
#include "http/path_rules.hpp"
#include "platform/path_text.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

// Modules of the server root, in load order, after the layout's MPM. Those that the platform's
// Apache has built in are skipped by the <IfModule> guard, since loading one of them again is a
// fatal error.
constexpr std::array<std::string_view, 15> kModules = {
    "authn_core", "authz_core", "authz_host", "authz_user", "authn_file", "auth_basic", "access_compat", "mime",
    "dir",        "alias",      "rewrite",    "headers",    "env",        "setenvif",   "log_config"};

// PHP extensions in the order that loads each after those it needs (mysqlnd and pdo are
// separate modules on Linux, openssl is mostly built in, dom and the XML readers need xml). The
// second half stands for what PHP's Windows builds have built in, which code written there
// (Composer's autoloader among it) takes for granted.
constexpr std::array<std::string_view, 21> kPhpExtensions = {
    "mbstring",   "openssl",   "curl",     "mysqlnd", "mysqli",    "pdo",       "pdo_mysql",
    "pdo_sqlite", "sqlite3",   "calendar", "ctype",   "fileinfo",  "iconv",     "phar",
    "posix",      "tokenizer", "xml",      "dom",     "simplexml", "xmlreader", "xmlwriter"};

constexpr std::string_view kRegexMetacharacters = "\\.+*?()|[]{}^$";

std::string slashes(std::string_view value) {
  std::string out(value);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// Quoting of values that were checked before (the three folders) or by validation (mappings).
std::string apacheText(std::string_view text) { return '"' + slashes(text) + '"'; }
std::string apacheValue(const fs::path& path) { return apacheText(pathText(path)); }

std::string escapeRegex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (kRegexMetacharacters.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void addLines(std::string& text, std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) {
    text += line;
    text += '\n';
  }
}

void addServerBlock(std::string& text, const ApacheSite& site) {
  fs::path serverRoot = site.runtimes / "apache" / "Apache24";
  std::string port = std::to_string(site.port);
  text += "ServerRoot " + apacheValue(serverRoot) + "\n";
  text += "Listen 127.0.0.1:" + port + "\n";
  text += "ServerName 127.0.0.1:" + port + "\n";
  text += "PidFile " + apacheValue(site.session / "httpd.pid") + "\n";
  text += "ErrorLog " + apacheValue(site.session / "apache-error.log") + "\n";
  addLines(text, {"LogLevel warn", "ServerTokens Prod", "ServerSignature Off"});
  // The mutexes and the shared memory of the server live in the session, not in a system folder.
  text += "DefaultRuntimeDir " + apacheValue(site.session) + "\n";
  auto addModule = [&text](std::string_view module) {
    text.append("<IfModule !").append(module).append("_module>\nLoadModule ").append(module);
    text.append("_module modules/mod_").append(module).append(".so\n</IfModule>\n");
  };
  if (!kRuntimeLayout.apacheMpm.empty()) addModule(kRuntimeLayout.apacheMpm);
  std::ranges::for_each(kModules, addModule);
}

void addDocumentBlock(std::string& text, const ApacheSite& site) {
  fs::path serverRoot = site.runtimes / "apache" / "Apache24";
  text += "LoadModule php_module " + apacheValue(site.runtimes / "php" / kRuntimeLayout.phpModule) + "\n";
  text += "PHPIniDir " + apacheValue(site.session) + "\n";
  text += "TypesConfig " + apacheValue(serverRoot / "conf" / "mime.types") + "\n";
  text += "DocumentRoot " + apacheValue(site.project) + "\n";
  std::string index = "DirectoryIndex";
  for (std::string_view name : kDirectoryIndex) index.append(" ").append(name);
  addLines(text, {index, "Timeout 30", "KeepAlive On", "<Directory />", "AllowOverride None", "Require all denied",
                  "</Directory>"});
  // PHP learns that the client came over TLS as it does behind any TLS-ending proxy, so pages that
  // build absolute links or insist on HTTPS keep https. The proxy always sets the header itself.
  text += "SetEnvIf X-Forwarded-Proto \"^https$\" HTTPS=on\n";
  text += "<Directory " + apacheValue(site.project) + ">\n";
  addLines(text, {"Options -Indexes +FollowSymLinks", "AllowOverride All", "Require all granted", "</Directory>",
                  R"x(<FilesMatch "(?i)\.(php|phtml)$">)x", "SetHandler application/x-httpd-php", "</FilesMatch>"});
  if (site.phpHtml) {
    addLines(text, {R"x(<FilesMatch "(?i)\.html?$">)x", "SetHandler application/x-httpd-php", "</FilesMatch>"});
  }
  // Hidden names, PHP source shown as text, Python and Go code, and the secret names that the
  // static handler refuses too.
  text += R"x(<FilesMatch "(?i)(^\.|\.(phps|py|go)$|)x" + http::secretFilePattern() + ")\">\n";
  addLines(text, {"Require all denied", "</FilesMatch>"});
}

Result<void> addMapping(std::string& text, const URLMapping& mapping) {
  std::error_code error;
  fs::path target = textPath(mapping.target);
  auto status = fs::status(target, error);
  if (error) return failSystem(mapping.target, error);
  if (fs::is_directory(status)) {
    text += "Alias " + apacheText(mapping.url + "/") + " " + apacheText(pathText(target) + "/") + "\n";
    text += "<Directory " + apacheValue(target) + ">\n";
    addLines(text, {"Options -Indexes", "AllowOverride All", "Require all granted", "</Directory>"});
    return {};
  }
  text += "AliasMatch \"^" + escapeRegex(mapping.url) + "$\" " + apacheValue(target) + "\n";
  text += "<Directory " + apacheValue(target.parent_path()) + ">\n";
  addLines(text, {"AllowOverride None", "Require all denied"});
  text += "<Files " + apacheValue(target.filename()) + ">\n";
  addLines(text, {"Require all granted", "</Files>", "</Directory>"});
  return {};
}

}  // namespace

Result<std::string> apacheQuote(std::string_view value) {
  if (value.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos) {
    return fail("error.apacheConfigValue", std::string(value));
  }
  return '"' + slashes(value) + '"';
}

Result<std::string> buildApacheConfig(const ApacheSite& site) {
  for (const fs::path* folder : {&site.project, &site.runtimes, &site.session}) {
    if (auto checked = apacheQuote(pathText(*folder)); !checked) return std::unexpected(checked.error());
  }
  std::string text;
  addServerBlock(text, site);
  addDocumentBlock(text, site);
  for (const URLMapping& mapping : site.mappings) {
    if (auto added = addMapping(text, mapping); !added) return std::unexpected(added.error());
  }
  return text;
}

std::string buildPhpSettings(const fs::path& runtimes, const fs::path& session) {
  fs::path extensions = runtimes / "php" / "ext";
  std::string text;
  addLines(text, {"[PHP]", "opcache.enable=0", "opcache.enable_cli=0"});
  text += "extension_dir=" + apacheValue(extensions) + "\n";
  addLines(text, {"log_errors=On", "display_errors=Off"});
  text += "error_log=" + apacheValue(session / "apache-error.log") + "\n";
  text += "session.save_path=" + apacheValue(session) + "\n";
  text += "upload_tmp_dir=" + apacheValue(session) + "\n";
  addLines(text, {"allow_url_include=Off", "cgi.fix_pathinfo=0"});
  for (std::string_view extension : kPhpExtensions) {
    std::error_code ignored;
    std::string file = std::string(kRuntimeLayout.phpExtensionPrefix).append(extension);
    if (!fs::exists(extensions / file.append(kRuntimeLayout.phpExtensionSuffix), ignored)) continue;
    text += "extension=" + std::string(extension) + "\n";
  }
  return text;
}

}  // namespace tamso
