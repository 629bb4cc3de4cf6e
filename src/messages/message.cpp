// The message catalogue and logMsg. The catalogue is fixed in the program;
// its texts are the service's words to the operator, kept byte for byte.
#include "messages/message.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace snstock {

namespace {

constexpr auto kCatalogue = std::to_array<std::pair<std::string_view, const char*>>({
    {"APLY_GPROD_ERR", "码申请:获取产品信息失败;%s"},
    {"APLY_GPROD_EMPTY", "码申请:没有查询到符合申请要求的产品数据"},
    {"APLY_GPROD_INFO", "码申请:开始处理申请;产品代码:%s"},
    {"APLY_GPROD_CUS", "码申请:查询产品COMPANY信息失败;公司ID:%d,原因:%s"},
    {"APLY_GPROD_CUSEMP", "码申请:查询产品COMPANY信息失败;公司ID:%d,原因:没有查到记录"},
    {"APLY_PRODPARSE_ERR", "码申请:解析产品数据失败;产品:%s,原因:%s"},
    {"APLY_RESCODE_START", "码申请:开始处理GTIN信息;RESCODE:%s"},
    {"APLY_FREE_ERR", "码申请:查询条码可用量失败;GTIN:%s,原因:%s"},
    {"APLY_CHECK_FREEMORE", "码申请:条码可用量大于阈值;GTIN/SSCC:%s,可用量:%d,阈值:%d"},
    {"APLY_SOAP_START", "码申请:开始请求，请求内容:%s"},
    {"APLY_SOAP_REQERR", "码申请:请求错误，错误:%s"},
    {"APLY_SOAP_REQWRTERR", "码申请:请求成功,写入本地文件失败,错误:%s"},
    {"APLY_SOAP_FILE", "码申请:请求成功,写入本地文件成功,文件名:%s"},
    // An answer whose HTTP status was not 2xx, archived all the same.
    {"APLY_SOAP_FILE_STATUS", "码申请:服务器返回HTTP状态%d,写入本地文件成功,文件名:%s"},
    // The run asks for nothing more: refused credentials, no room for the
    // answer, an answer kept elsewhere, the run lock lost, any other stop.
    {"APLY_SOAP_AUTHERR", "码申请:服务器拒绝登录凭据,本次不再申请,请检查SoapUser和SoapPass;原因:%s"},
    {"APLY_SOAP_NOROOM", "码申请:应答无法保存,本次不再申请;原因:%s"},
    {"APLY_SOAP_KEPT", "码申请:应答已另存,下次运行时恢复写入,文件名:%s"},
    {"APLY_LOCK_LOST", "码申请:数据库申请锁已丢失,本次不再申请;原因:%s"},
    {"APLY_RUN_STOP", "码申请:本次不再申请,下次运行先恢复;原因:%s"},
    // A stop from outside: what it waits for (at most so many seconds), and
    // how it ended after so many milliseconds.
    {"APLY_STOP_WAIT", "码申请:收到停止请求,不再开始新的申请;等待:%s,最长%d秒"},
    {"APLY_STOP_END", "码申请:停止完成,用时%d毫秒;结果:%s"},
    // The configuration file as the running service finds it: a file that
    // no longer reads (the last one read stays in force), keys of [apply]
    // it does not know, a key a run needs and does not find or cannot use.
    {"APLY_CONF_KEPT", "码申请:配置文件无法读取,继续使用上次成功读取的配置;原因:%s"},
    {"APLY_CONF_UNKNOWN", "码申请:配置中有未知的键,已忽略;%s"},
    {"APLY_CONF_NOKEY", "码申请:缺少配置项或其值不可用,不申请;配置项:%s,原因:%s"},
    {"APLY_SOAP_READXML", "码申请:读取服务器返回XML,读取内容:%s"},
    {"APLY_SOAPPARSE_READERR", "码申请:XML字符串或者文件读取失败,错误:%s"},
    {"APLY_SOAPPARSE_SERERR", "码申请:服务器返回错误,错误:%s"},
    {"APLY_SOAPPARSE_XMLERROR", "码申请:XML无法解析"},
    {"APLY_INSERT_START", "码申请:开始写入,RESCODE:%s,数量:%d"},
    {"APLY_INSERT_ERROR", "码申请:写入失败,RESCODE:%s,原因:%s"},
    {"APLY_INSERT_SUCCESS", "码申请:写入成功,RESCODE:%s,数量:%d"},
    // A journaled answer stored after a fault; one moved aside for good.
    {"APLY_RECOVER_SUCCESS", "码申请:恢复写入成功,文件名:%s,数量:%d"},
    {"APLY_RECOVER_FAILED", "码申请:应答无法写入,已移至failed目录,文件名:%s,原因:%s"},
    // Another instance holds the run lock; the lock could not be asked for.
    {"APLY_LOCK_BUSY", "码申请:另一个实例正在为此数据库申请条码,本次不申请;锁:%s"},
    {"APLY_LOCK_ERR", "码申请:获取数据库申请锁失败,本次不申请;原因:%s"},
    // apply.mode = "forecast": a code's threshold from its own consumption;
    // the consumption history could not be read or written.
    {"APLY_FORECAST_THRESHOLD", "码申请:按消耗预测的阈值;GTIN/SSCC:%s,阈值:%d,配置阈值:%d"},
    {"APLY_HISTORY_ERR", "码申请:消耗记录无法使用;原因:%s"},
    // Every request that may have made the service issue numbers is
    // accounted for: sent and unanswered, answered short, refused by the
    // database, or held back while the database cannot keep what comes.
    {"APLY_SOAP_NOANSWER", "码申请:请求已发出但没有可用的应答,条码可能已发放,本次不再申请;原因:%s"},
    {"APLY_SOAP_SHORT", "码申请:应答的条码少于申请数量;RESCODE:%s,申请:%d,收到:%d"},
    {"APLY_STORE_REFUSED", "码申请:数据库拒绝写入批次,本次不再申请,下次运行先测试写入;原因:%s"},
    {"APLY_STORE_PROBE_ERR", "码申请:数据库测试写入失败,本次不申请;原因:%s"},
    {"APLY_STORE_PROBE_OK", "码申请:数据库测试写入成功,恢复申请;GTIN/SSCC:%s"},
    {"APLY_STORE_WAIT", "码申请:数据库多次拒绝写入,暂不申请;原因:%s"},
    {"APLY_STORE_RESUMED", "码申请:数据库恢复写入;此前拒绝的批次数:%d"},
    {"APLY_PENDING_HOLD", "码申请:有应答尚未写入数据库,本次不申请;原因:%s"},
    // An answer checked against its request: more numbers than asked for,
    // numbers the service had issued to another batch before.
    {"APLY_SOAP_EXCESS", "码申请:应答的条码多于申请数量;RESCODE:%s,申请:%d,收到:%d"},
    {"APLY_INSERT_OVERLAP", "码申请:应答中有条码已写入其他批次,只写入新的条码;RESCODE:%s,已有:%d,批次ID:%d,新写入:%d,文件名:%s"},
    {"UPD_ORDER_ERROR", "查询待上传订单信息失败:错误原因:%s"},
});

// The same catalogue in English, for `[logger] language = "en"`: the same
// keys in the same order, the same placeholders in the same order.
constexpr std::array<std::pair<std::string_view, const char*>, kCatalogue.size()> kEnglish{{
    {"APLY_GPROD_ERR", "product query failed; %s"},
    {"APLY_GPROD_EMPTY", "no product qualifies for a request"},
    {"APLY_GPROD_INFO", "starting on a product; product code: %s"},
    {"APLY_GPROD_CUS", "product's company query failed; company id: %d, reason: %s"},
    {"APLY_GPROD_CUSEMP", "product's company query failed; company id: %d, reason: no such record"},
    {"APLY_PRODPARSE_ERR", "product data could not be parsed; product: %s, reason: %s"},
    {"APLY_RESCODE_START", "starting on a GTIN; RESCODE: %s"},
    {"APLY_FREE_ERR", "free serial number query failed; GTIN: %s, reason: %s"},
    {"APLY_CHECK_FREEMORE", "free serial numbers above the threshold; GTIN/SSCC: %s, free: %d, threshold: %d"},
    {"APLY_SOAP_START", "sending a request; request: %s"},
    {"APLY_SOAP_REQERR", "request failed; error: %s"},
    {"APLY_SOAP_REQWRTERR", "request answered, writing the local file failed; error: %s"},
    {"APLY_SOAP_FILE", "request answered, local file written; file: %s"},
    {"APLY_SOAP_FILE_STATUS", "the server answered HTTP status %d, local file written; file: %s"},
    {"APLY_SOAP_AUTHERR",
     "the server refused the credentials, no further request in this run, check SoapUser and SoapPass; reason: %s"},
    {"APLY_SOAP_NOROOM", "the answer could not be kept, no further request in this run; reason: %s"},
    {"APLY_SOAP_KEPT", "the answer was kept elsewhere, the next run stores it; file: %s"},
    {"APLY_LOCK_LOST", "the database run lock was lost, no further request in this run; reason: %s"},
    {"APLY_RUN_STOP", "no further request in this run, the next run recovers first; reason: %s"},
    {"APLY_STOP_WAIT", "a stop was asked, no new request starts; waiting for: %s, at most %d seconds"},
    {"APLY_STOP_END", "stop complete after %d milliseconds; outcome: %s"},
    {"APLY_CONF_KEPT", "the configuration file cannot be read, the configuration last read stays in force; reason: %s"},
    {"APLY_CONF_UNKNOWN", "the configuration has keys the service does not know, they are ignored; %s"},
    {"APLY_CONF_NOKEY", "a configuration key the run needs is missing or not usable, nothing is requested for it; key: %s, reason: %s"},
    {"APLY_SOAP_READXML", "reading the XML the server returned; content: %s"},
    {"APLY_SOAPPARSE_READERR", "the XML text or file could not be read; error: %s"},
    {"APLY_SOAPPARSE_SERERR", "the server returned an error; error: %s"},
    {"APLY_SOAPPARSE_XMLERROR", "the XML could not be parsed"},
    {"APLY_INSERT_START", "storing; RESCODE: %s, count: %d"},
    {"APLY_INSERT_ERROR", "storing failed; RESCODE: %s, reason: %s"},
    {"APLY_INSERT_SUCCESS", "stored; RESCODE: %s, count: %d"},
    {"APLY_RECOVER_SUCCESS", "recovered and stored; file: %s, count: %d"},
    {"APLY_RECOVER_FAILED", "the answer cannot be stored, moved to the failed folder; file: %s, reason: %s"},
    {"APLY_LOCK_BUSY", "another instance is requesting serial numbers for this database, none requested in this run; lock: %s"},
    {"APLY_LOCK_ERR", "the database run lock could not be taken, none requested in this run; reason: %s"},
    {"APLY_FORECAST_THRESHOLD",
     "threshold forecast from consumption; GTIN/SSCC: %s, threshold: %d, configured threshold: %d"},
    {"APLY_HISTORY_ERR", "the consumption history cannot be used; reason: %s"},
    {"APLY_SOAP_NOANSWER",
     "the request went out and no usable answer came back, serial numbers may have been issued; no further "
     "request in this run; reason: %s"},
    {"APLY_SOAP_SHORT", "the answer holds fewer serial numbers than asked for; RESCODE: %s, asked: %d, received: %d"},
    {"APLY_STORE_REFUSED",
     "the database refused the batch, no further request in this run; the next runs test a write first; reason: %s"},
    {"APLY_STORE_PROBE_ERR", "the database's test write failed, nothing requested in this run; reason: %s"},
    {"APLY_STORE_PROBE_OK", "the database's test write passed, requesting again; GTIN/SSCC: %s"},
    {"APLY_STORE_WAIT", "the database refused batches again, no request for now; reason: %s"},
    {"APLY_STORE_RESUMED", "the database stores batches again; batches refused before: %d"},
    {"APLY_PENDING_HOLD", "answers wait that are not stored, nothing requested in this run; reason: %s"},
    {"APLY_SOAP_EXCESS", "the answer holds more serial numbers than asked for; RESCODE: %s, asked: %d, received: %d"},
    {"APLY_INSERT_OVERLAP",
     "numbers of the answer are stored with another batch already, only the new ones are stored; RESCODE: %s, "
     "already stored: %d, batch id: %d, stored now: %d, file: %s"},
    {"UPD_ORDER_ERROR", "query of the orders waiting for upload failed: reason: %s"},
}};

// The English text of `key`, or nullptr.
const char* englishText(std::string_view key) {
  for (const auto& [k, text] : kEnglish)
    if (k == key) return text;
  return nullptr;
}

std::atomic<int64_t> gErrorEntries{0};
std::atomic<EntryCounter> gEntryCounter{nullptr};

// The whole word, exactly as written: "ERR" or "error" are info.
log::Level levelOf(std::string_view severity) {
  if (severity == "err") return log::Level::Error;
  if (severity == "noti") return log::Level::Notice;
  if (severity == "warn") return log::Level::Warning;
  return log::Level::Info;
}

// A text from outside (a product master's value, a server's answer, an
// error text) goes into the entry with its control characters escaped
// ("\n" as \n), so that it can neither end the entry nor forge another.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
}

// `raw`: the value is the service's own multi-line text, shown as it is.
// `last`: nothing of the text follows the value, so a line feed that ends it
// ends the entry, as the entry's own end would (a stack trace then follows
// directly): that one stays.
void appendArg(std::string& out, const LogArg& arg, bool raw, bool last) {
  if (const auto* s = std::get_if<std::string_view>(&arg)) {
    if (raw) {
      out.append(*s);
    } else if (last && s->ends_with('\n')) {
      appendEscaped(out, s->substr(0, s->size() - 1));
      out.push_back('\n');
    } else {
      appendEscaped(out, *s);
    }
    return;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, std::get<int64_t>(arg)).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// A message buffer that outgrew this keeps its memory only until the next
// entry of its thread.
constexpr size_t kKeptCapacity = 64 * 1024;

// printf-style filling of %s and %d into `out`; the arguments themselves are
// copied as they are, never scanned for placeholders. The text between
// placeholders goes in whole.
void fill(std::string& out, std::string_view text, std::span<const LogArg> args, bool raw) {
  if (out.capacity() > kKeptCapacity) std::string().swap(out);
  out.clear();
  size_t next = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto* pct = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (pct == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      break;
    }
    out.append(p, static_cast<size_t>(pct - p));
    if (pct + 1 == end) {  // a '%' that ends the text stays
      out.push_back('%');
      break;
    }
    const char verb = pct[1];
    if (verb == '%') {
      out.push_back('%');
      p = pct + 2;
    } else if (verb == 's' || verb == 'd') {
      if (next < args.size()) {
        appendArg(out, args[next++], raw, pct + 2 == end);
      } else {
        out.append("%!");
        out.push_back(verb);
        out.append("(MISSING)");
      }
      p = pct + 2;
    } else {
      out.push_back('%');  // the character after it is copied as text
      p = pct + 1;
    }
  }
}

}  // namespace

const char* catalogueText(std::string_view key) {
  if (key.empty()) return nullptr;
  // Length and last letter first: the keys share their beginnings.
  for (const auto& [k, text] : kCatalogue) {
    if (k.size() == key.size() && k.back() == key.back() && k == key) return text;
  }
  return nullptr;
}

void setEntryCounter(EntryCounter counter) { gEntryCounter.store(counter); }

std::vector<CatalogueEntry> catalogueEntries() {
  std::vector<CatalogueEntry> out;
  out.reserve(kCatalogue.size());
  for (const auto& [key, text] : kCatalogue) out.push_back({key, text, englishText(key)});
  return out;
}

int64_t errorEntryCount() { return gErrorEntries.load(std::memory_order_relaxed); }

void logMsgArgs(const MsgKey& key, std::string_view severity, std::span<const LogArg> args) {
  const char* text = catalogueText(key.key);
  if (text == nullptr) return;  // unknown key: nothing written, nothing said
  auto logger = log::defaultLoggerShared();  // may throw log::SetupError
  const log::Level level = levelOf(severity);
  if (level == log::Level::Error) gErrorEntries.fetch_add(1, std::memory_order_relaxed);
  if (const EntryCounter count = gEntryCounter.load()) count(key.key, level);
  if (!logger->enabled(level)) return;
  // Filled in a buffer of this thread that keeps its memory from entry to
  // entry; the logger is done with the text when it returns.
  thread_local std::string message;
  // The request document is the service's own, laid out on several lines;
  // the values in it are escaped where it is built (soap/apply_xml.cpp).
  const bool raw = key.key == "APLY_SOAP_START";
  if (logger->english()) {
    // "[KEY] text": the key the glossary and the metrics' labels name.
    const char* english = englishText(key.key);
    fill(message, english != nullptr ? english : text, args, raw);
    message.insert(0, "[" + std::string(key.key) + "] ");
  } else {
    fill(message, text, args, raw);
  }
  logger->writeCatalogueEntry(level, message, key.loc);
}

}  // namespace snstock
