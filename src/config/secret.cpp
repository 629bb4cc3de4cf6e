#include "config/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/file_io.h"

namespace snstock::config {

namespace fs = std::filesystem;

std::string soapCredential(std::string_view env) {
  if (env.empty() || env.find('/') != std::string_view::npos || env.find('\0') != std::string_view::npos)
    return std::string();
  return fmt::format("soap-pass.{}", env);
}

Error readSecretFile(const fs::path& path, std::string_view key, std::string& out) {
  out.clear();
  std::error_code ec;
  const fs::path shown = fs::absolute(path, ec);
  const std::string name = ec ? path.string() : shown.lexically_normal().string();
  auto failed = [&](int e) {
    return Error::of(fmt::format("cannot read the password file {} ({}): {}", name, key,
                                 platform::errnoText(e)));
  };
  // O_NONBLOCK: a FIFO with no writer must not hold a run.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode))
    return Error::of(fmt::format("cannot read the password file {} ({}): not a regular file", name, key));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxSecretBytes)
      return Error::of(fmt::format("cannot read the password file {} ({}): larger than {} bytes", name,
                                   key, kMaxSecretBytes));
  }
  if (!content.empty() && content.back() == '\n') {
    content.pop_back();
    if (!content.empty() && content.back() == '\r') content.pop_back();
  }
  out = std::move(content);
  return Error();
}

std::optional<fs::path> credentialPath(std::string_view name) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (!dir || !*dir || name.empty()) return std::nullopt;
  fs::path p = fs::path(dir) / std::string(name);
  // One that cannot even be looked at (a folder the service may not enter)
  // is returned too: reading it then says why.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec ? ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory : !fs::exists(st))
    return std::nullopt;
  return p;
}

Error resolveSecret(std::string_view writtenKey, const std::string& written, std::string_view fileKey,
                    const std::string& file, std::string_view credential, std::string& out,
                    SecretSource* source) {
  SecretSource local;
  SecretSource& src = source ? *source : local;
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
    src = {SecretSource::Kind::File, file};
    return readSecretFile(file, fileKey, out);
  }
  if (std::optional<fs::path> p = credentialPath(credential)) {
    src = {SecretSource::Kind::Credential, *p};
    return readSecretFile(*p, fmt::format("credential {}", credential), out);
  }
  return Error();
}

}  // namespace snstock::config
