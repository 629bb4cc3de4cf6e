// Soapreq: one batch from the serial-number service. Writes and logs the
// request document, posts it to the configured environment, archives the
// answer and reads its serial numbers.
//
// The settings are read at every call, so a changed environment, URL or
// credential takes effect with the next batch. Besides the URL and the
// credentials, each environment may set (read at every call, defaults in
// brackets):
//   SoapConnectTimeout  seconds to establish the connection [30]
//   SoapTimeout         seconds for the whole exchange [300]
//   SoapMaxAnswerBytes  largest answer read into memory [67108864]
//   SoapCaFile          CA bundle for a service behind a private CA [system]
//   SoapPassFile        a file holding the password, instead of SoapPass
//   SoapAllowPlainHttp  true: an http:// SoapUrl to a host other than
//                       loopback may carry the credentials [false: refused]
// Reaching a limit is a failed exchange. The URL and the password are never
// logged: a URL may carry credentials of its own.

#include <fmt/format.h>

#include <atomic>


#include "config/reader.h"
#include "config/secret.h"
#include "soap/archive.h"
#include "soap/http_post.h"
#include "soap/plain_http.h"
#include "soap/soap.h"
#include "log/logger.h"
#include "messages/message.h"
#include "platform/clock.h"

namespace snstock {

namespace {

constexpr int32_t kDefaultConnectTimeout = 30;
constexpr int32_t kDefaultTimeout = 300;
constexpr int32_t kDefaultMaxAnswerBytes = 64 * 1024 * 1024;

int32_t positiveOr(int32_t v, int32_t fallback) { return v > 0 ? v : fallback; }

// Once per process: the first request of a service that was allowed to
// send its credentials over plain HTTP says so.
void warnPlainHttpOnce(const std::string& text) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  try {
    log::defaultLogger().write(log::Level::Warning, text);
  } catch (...) {
    // A logger that cannot be set up is reported by the run itself.
  }
}

}  // namespace

soap::PostSettings soap::settingsFromConfig() {
  const std::string env = config::readText("apply.info.ENVIRONMENT");
  auto key = [&env](std::string_view name) { return fmt::format("apply.{}.{}", env, name); };
  soap::PostSettings s;
  s.url = config::readText(key("SoapUrl"));
  s.user = config::readText(key("SoapUser"));
  s.error = config::resolveSecret(key("SoapPass"), config::readText(key("SoapPass")), key("SoapPassFile"),
                                  config::readText(key("SoapPassFile")), config::soapCredential(env),
                                  s.password);
  s.connectTimeoutSeconds =
      positiveOr(config::readInt(key("SoapConnectTimeout")), kDefaultConnectTimeout);
  s.timeoutSeconds = positiveOr(config::readInt(key("SoapTimeout")), kDefaultTimeout);
  s.maxAnswerBytes = static_cast<size_t>(
      positiveOr(config::readInt(key("SoapMaxAnswerBytes")), kDefaultMaxAnswerBytes));
  s.caFile = config::readText(key("SoapCaFile"));
  s.section = fmt::format("[apply.{}]", env);
  if (const std::string host = soap::plainHttpHost(s.url); !host.empty() && !s.error) {
    if (!soap::saysYes(config::readText(key(soap::kAllowPlainHttpKey))))
      s.error = Error::of(soap::plainHttpRefusal(host, s.section));
    else
      warnPlainHttpOnce(soap::plainHttpWarning(host, s.section));
  }
  return s;
}

namespace {

SoapResult failed(Error e) { return SoapResult{{}, {}, std::move(e), 0, {}}; }

// What an archived answer without serial numbers means for the numbers of
// its request. The service's own refusals (an exception answer, a SOAP
// fault, refused credentials, a gateway that could not reach it) say that
// nothing was issued. A gateway that gave up waiting (504), or a success
// that is none of the service's answers, leave it open: the service may
// have issued the numbers.
ErrorKind answerFailureKind(const CheckResult& read, int32_t status) {
  if (read.error.kind() == ErrorKind::Refused) return ErrorKind::Refused;
  if (status == 504 || (soap::isSuccess(status) && read.unreadable)) return ErrorKind::Unanswered;
  return ErrorKind::Permanent;
}

}  // namespace

SoapResult Soapreq(int32_t type, int32_t batchSize, std::string_view resCode,
                   const ArchivedHook& onArchived) {
  const std::string document = applyXml(type, batchSize, resCode);
  logMsg("APLY_SOAP_START", "noti", document);

  const soap::PostSettings settings = soap::settingsFromConfig();
  std::string answer;
  int32_t status = 0;
  if (Error e = soap::postDocument(settings, document, answer, status)) {
    logMsg("APLY_SOAP_REQERR", "err", e.text());
    return failed(std::move(e));
  }

  // One clock reading, after the whole answer has been read.
  // The journal hears the name the answer takes, never that of an answer of
  // the same second already there (a run killed a moment ago).
  const platform::LocalTime when = platform::clock().localNow();
  soap::ArchiveResult archived = soap::writeArchive(answer, when, onArchived);
  if (archived.error) {
    logMsg("APLY_SOAP_REQWRTERR", "err", archived.error.text());
    SoapResult r = failed(Error::of(archived.error.text(), ErrorKind::LocalWrite));
    r.httpStatus = status;
    r.unarchived = std::move(answer);
    return r;
  }
  // "请求成功" only where the service said so.
  if (soap::isSuccess(status)) {
    logMsg("APLY_SOAP_FILE", "info", archived.path);
  } else {
    logMsg("APLY_SOAP_FILE_STATUS", "warn", status, archived.path);
  }

  CheckResult read = soap::checkAnswer(answer, status);
  if (read.error) {
    SoapResult r = failed(Error::of(read.error.text(), answerFailureKind(read, status)));
    r.httpStatus = status;
    return r;
  }
  return SoapResult{std::move(read.serials), std::move(archived.path), Error(), status, {}};
}

}  // namespace snstock
