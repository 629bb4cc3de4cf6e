/*
 * Finds a password from one of three places and hands it back with a note of its origin.
 * resolveSecret chooses the place; a file or a credential then goes through readSecretFile, which
 * bounds the size, trims the line ending and words the error. credentialPath turns a name, such as
 * one built by soapCredential, into a path under the credentials folder.
 */
#include "config/secret.h"

#include <fmt/format.h>

#include "platform/file_access.h"
#include "platform/file_io.h"
#include "common/path.h"
#include "platform/process.h"

namespace snstock::config {

namespace fs = std::filesystem;

std::string soapCredential(std::string_view env) {
  // An empty result makes credentialPath answer nullopt, so such an environment goes without a
  // credential instead of naming a path in another folder.
  if (env.empty() || env.find('/') != std::string_view::npos || env.find('\0') != std::string_view::npos)
    return std::string();
  return fmt::format("soap-pass.{}", env);
}

Error readSecretFile(const fs::path& path, std::string_view key, std::string& out) {
  out.clear();
  // The absolute form serves the message alone; if it cannot be worked out, the path is shown as
  // given.
  std::error_code ec;
  const fs::path shown = fs::absolute(path, ec);
  const std::string name = pathText(ec ? path : shown.lexically_normal());
  std::string content;
  // regularOnly: a FIFO with no writer must not hold a run.
  const platform::ReadFault fault =
      platform::readWholeFile(pathText(path), content, {.maxBytes = kMaxSecretBytes, .regularOnly = true});
  if (fault) {
    const std::string fix = platform::readAccessHint(pathText(path), fault);
    return Error::of(fmt::format("cannot read the password file {} ({}): {}{}", name, key, fault.reason(),
                                 fix.empty() ? "" : "; " + fix));
  }
  // One line ending goes: "abc\r\n" gives "abc", while "abc\n\n" keeps its first line feed and a
  // lone trailing "\r" stays.
  if (!content.empty() && content.back() == '\n') {
    content.pop_back();
    if (!content.empty() && content.back() == '\r') content.pop_back();
  }
  out = std::move(content);
  return Error();
}

std::optional<fs::path> credentialPath(std::string_view name) {
  const std::optional<std::string> dir = platform::getEnv("CREDENTIALS_DIRECTORY");
  if (!dir || dir->empty() || name.empty()) return std::nullopt;
  const fs::path p = toPath(*dir) / toPath(name);
  // One that cannot even be looked at (a folder the service may not enter)
  // is returned too: reading it then says why.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  // symlink_status does not follow links, so a dangling link still counts as present and the read
  // reports it.
  if (ec ? ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory : !fs::exists(st))
    return std::nullopt;
  return p;
}

Error resolveSecret(std::string_view writtenKey, const std::string& written, std::string_view fileKey,
                    const std::string& file, std::string_view credential, std::string& out,
                    SecretSource* source) {
  SecretSource local;
  SecretSource& src = source ? *source : local;
  // Cleared before the checks, so a refused or absent password leaves no earlier value behind.
  src = {};
  out.clear();
  if (!written.empty() && !file.empty())
    return Error::of(fmt::format("both {} and {} are set: give the password one way only", writtenKey, fileKey));
  if (!written.empty()) {
    src.kind = SecretSource::Kind::Config;
    out = written;
    return Error();
  }
  if (!file.empty()) {
    src = {SecretSource::Kind::File, toPath(file)};
    return readSecretFile(src.file, fileKey, out);
  }
  if (std::optional<fs::path> p = credentialPath(credential)) {
    // The source is set before the read, so the caller learns which file was meant even when
    // reading it fails.
    src = {SecretSource::Kind::Credential, *p};
    return readSecretFile(*p, fmt::format("credential {}", credential), out);
  }
  return Error();
}

}  // namespace snstock::config
