// Passwords kept out of the configuration file. A password key (`pass` of
// the database, `SoapPass` of an environment) has a file form: a key naming
// a file that holds the password (`passFile`, `SoapPassFile`), and, failing
// both, a systemd credential, the file $CREDENTIALS_DIRECTORY/<name> that
// LoadCredential= or LoadCredentialEncrypted= puts there.
//
// Which one serves:
//   1. the password written in the configuration;
//   2. else the file its file key names;
//   3. else the credential, when $CREDENTIALS_DIRECTORY holds one by that name;
//   4. else no password (empty), as an absent key always read.
// A password and a file key both set is an error: the service cannot know
// which one the operator meant.
//
// A file's whole content is the password, without one trailing line feed
// (LF or CR LF), as `echo` and editors leave it. Error texts name the file
// and the system's reason, never a byte of the content.
//
// Thread-safety: plain functions; each call reads the file anew.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace snstock::config {

// The largest password file read: a secret is short, and a path naming a
// device or a huge file must not hang or swamp the service.
inline constexpr size_t kMaxSecretBytes = 64 * 1024;

// Credential names the service looks for.
inline constexpr std::string_view kDatabaseCredential = "db-pass";
// The service password of environment `env`: "soap-pass.<env>". Empty when
// `env` cannot be part of a file name (empty, or holding '/').
std::string soapCredential(std::string_view env);

// Reads the password file at `path` (relative paths from the working
// directory). `key` names the setting in the error ("passFile").
Error readSecretFile(const std::filesystem::path& path, std::string_view key, std::string& out);

// $CREDENTIALS_DIRECTORY/<name> when the variable is set and such a file
// exists (whether readable or not); nullopt otherwise.
std::optional<std::filesystem::path> credentialPath(std::string_view name);

// Where a password comes from, for the operator (never the password).
struct SecretSource {
  enum class Kind { None, Config, File, Credential } kind = Kind::None;
  std::filesystem::path file;  // File and Credential: the file read
};

// Resolves one password by the rules above. `written` is the password in
// the configuration, `fileKey`/`file` the file key's name and value,
// `writtenKey` the password key's name (for the error) and `credential` the
// credential's name (empty: none). On success `out` holds the password.
Error resolveSecret(std::string_view writtenKey, const std::string& written, std::string_view fileKey,
                    const std::string& file, std::string_view credential, std::string& out,
                    SecretSource* source = nullptr);

}  // namespace snstock::config
