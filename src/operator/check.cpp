/*
 * Runs a series of setup checks and writes one OK, WARN or FAIL line per finding, then a verdict
 * that becomes the exit status. runCheck drives them in order and hands each the same Findings
 * object, which prints at once and keeps the counts. Checks that need the configuration run only
 * when a tree was loaded; the archive, privacy and journal checks run either way. The database
 * check passes a result on: it collects the Levels used by active products, and the batch-size
 * check looks up a size for each. A check that meets a failure reports it and returns, so the ones
 * after it still have their say.
 */
#include "operator/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>

#include "common/convert.h"
#include "config/reader.h"
#include "consumption/forecast.h"
#include "config/secret.h"
#include "db/database.h"
#include "db/settings.h"
#include "soap/http_post.h"
#include "replenish/store_gate.h"
#include "soap/plain_http.h"
#include "operator/inspect.h"
#include "replenish/plan.h"
#include "replenish/walk.h"
#include "log/settings.h"
#include "metrics/publish.h"
#include "platform/file_access.h"
#include "platform/file_io.h"
#include "common/path.h"

namespace snstock {

namespace {

namespace fs = std::filesystem;
using Mark = Finding::Mark;

// A request the serial-number service must refuse: an envelope without a
// request in it. Only whether the answer is 401 matters; no number is asked for.
constexpr std::string_view kProbe =
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:urn=\"urn:tracelink:soap\"><soapenv:Header/><soapenv:Body/></soapenv:Envelope>";

// Keeps a reference to the stream, which must outlive the object, and stores nothing of a finding
// except its count. Lines therefore come out in the order the checks run, and the text is flushed
// only in verdict().
class Findings {
 public:
  explicit Findings(std::ostream& out) : out_(out) {}

  // The value of `mark` indexes both kWords and counts_, so Mark has to number Ok, Warn and Fail
  // as 0, 1 and 2; verdict() relies on the same order when it reads counts_[2].
  void add(Mark mark, std::string_view topic, std::string_view text) {
    static constexpr const char* kWords[] = {"OK", "WARN", "FAIL"};
    // Padding to four characters gives OK the width of WARN and FAIL, so the topics line up.
    out_ << fmt::format("{:<4} {}: {}\n", kWords[static_cast<int>(mark)], topic, text);
    ++counts_[static_cast<int>(mark)];
  }
  void ok(std::string_view topic, std::string_view text) { add(Mark::Ok, topic, text); }
  void warn(std::string_view topic, std::string_view text) { add(Mark::Warn, topic, text); }
  void fail(std::string_view topic, std::string_view text) { add(Mark::Fail, topic, text); }

  // Only failures decide: 7 OK, 2 WARN and 0 FAIL prints "verdict: OK" and returns 0, while a
  // single FAIL returns 1. It has to be called last, since findings added later would be missing
  // from the counts.
  int verdict() {
    const int failed = counts_[2];
    out_ << fmt::format("verdict: {} ({} OK, {} WARN, {} FAIL)\n", failed ? "FAIL" : "OK", counts_[0],
                        counts_[1], failed);
    out_.flush();
    return failed ? 1 : 0;
  }

 private:
  std::ostream& out_;
  int counts_[3] = {0, 0, 0};
};

const config::Value* find(const config::Value& tree, std::string_view path) { return tree.find(path); }

// An absent key and a key with empty text give the same empty string; callers that must tell them
// apart use find() instead.
std::string textAt(const config::Value& tree, std::string_view path) {
  const config::Value* v = find(tree, path);
  return v ? v->asText() : std::string();
}

// scheme://host[:port]/path of a URL: what may be shown (a URL can carry
// credentials of its own in its user part or its query).
std::string shownUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "(a URL without scheme)";
  std::string rest = url.substr(scheme + 3);
  // The query and fragment go first, so that a slash or an @ inside them cannot be mistaken for
  // the start of the path or the end of the user part.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Without a path, find gives npos; the minimum turns that into the length of the text, so the
  // whole rest counts as host.
  const size_t pathAt = std::min(rest.find('/'), rest.size());
  // Searches backwards from the start of the path, so an @ within the path stays. For
  // "u:p@host/a@b" pathAt is 8, the @ found is at 3, and "host/a@b" is left.
  if (const size_t at = rest.rfind('@', pathAt); at != std::string::npos) rest = rest.substr(at + 1);
  return url.substr(0, scheme + 3) + rest;
}

// ---- configuration --------------------------------------------------------

void checkThreshold(Findings& f, const config::Value& tree) {
  const config::Value* v = find(tree, "apply.threshold");
  if (!v) {
    f.fail("threshold",
           "apply.threshold is not set: it reads as 0, so no code is replenished unless a rule "
           "brings its own threshold");
  } else if (v->asInt() <= 0) {
    // Shows the number next to the written text because the two can differ when the value is not a
    // plain number.
    f.fail("threshold", fmt::format("apply.threshold reads as {} (written \"{}\"): only a positive "
                                    "threshold replenishes anything",
                                    v->asInt(), v->asText()));
  } else {
    f.ok("threshold", fmt::format("apply.threshold = {}", v->asInt()));
  }
  // Said only when set: without it the service works as it always has.
  if (const config::Value* mode = find(tree, "apply.mode")) {
    const std::string m = mode->asText();
    if (m == "forecast") {
      const consumption::Policy p = consumption::policyFromConfig(0, 0, 0, &tree);
      f.ok("mode", fmt::format("apply.mode = forecast: thresholds from each code's consumption, within {}..{}, "
                               "{} minutes of margin, after {} minutes of history; {} minutes without the "
                               "service bridged",
                               p.floor, p.ceiling, p.marginSeconds / 60, p.minHistorySeconds / 60,
                               p.outageSeconds / 60));
    } else if (m != "threshold") {
      // The comparison is exact, so "Forecast" ends up here as well. A written "threshold" gets no
      // line, just like an absent key.
      f.fail("mode", fmt::format("apply.mode is \"{}\": only \"threshold\" or \"forecast\"; the service works "
                                 "as with \"threshold\"",
                                 m));
    }
  }
}

// Whether the service password of `env` comes from a file or a credential.
bool passwordOutsideConfig(const config::Value& tree, const std::string& env) {
  // A non-empty SoapPassFile is enough for the first half; the file is not opened here. Either
  // source makes an empty SoapPass acceptable to checkEndpointKeys.
  return !textAt(tree, fmt::format("apply.{}.SoapPassFile", env)).empty() ||
         config::credentialPath(config::soapCredential(env));
}

void checkEndpointKeys(Findings& f, const config::Value& tree) {
  const std::string env = textAt(tree, "apply.info.ENVIRONMENT");
  if (env.empty()) {
    f.fail("endpoint", "apply.info.ENVIRONMENT is not set: no request for numbers can be sent");
    return;
  }
  auto key = [&](std::string_view name) { return fmt::format("apply.{}.{}", env, name); };
  const std::string url = textAt(tree, key("SoapUrl"));
  // Cleared by each problem below, warnings included, so that the closing OK line appears only
  // when nothing was said about the endpoint.
  bool good = true;
  if (url.empty()) {
    f.fail("endpoint", fmt::format("{} is not set: no request for numbers can be sent", key("SoapUrl")));
    good = false;
  } else if (!url.starts_with("http://") && !url.starts_with("https://")) {
    f.fail("endpoint", fmt::format("{} must begin with https:// or http://", key("SoapUrl")));
    good = false;
  } else if (const std::string host = soap::plainHttpHost(url); !host.empty()) {
    const std::string section = fmt::format("[apply.{}]", env);
    // An explicit opt-in lowers plain HTTP from a failure to a warning. Both cases go on to clear
    // `good`, so a URL that sends credentials unencrypted gets no OK line.
    if (soap::saysYes(textAt(tree, key(soap::kAllowPlainHttpKey))))
      f.warn("endpoint", soap::plainHttpWarning(host, section));
    else
      f.fail("endpoint", soap::plainHttpRefusal(host, section));
    good = false;
  }
  for (const char* name : {"SoapUser", "SoapPass"}) {
    // Wrapping the literal in a string_view compares the characters; comparing two const char*
    // would compare addresses.
    if (name == std::string_view("SoapPass") && passwordOutsideConfig(tree, env)) continue;
    if (textAt(tree, key(name)).empty()) {
      f.warn("endpoint", fmt::format("{} is empty: the service is sent empty credentials", key(name)));
      good = false;
    }
  }
  for (const char* name : {"apply.info.Sender", "apply.info.Receiver"}) {
    if (textAt(tree, name).empty()) {
      f.warn("endpoint", fmt::format("{} is empty: the request document carries an empty element", name));
      good = false;
    }
  }
  // Names the user but not the password, and passes the URL through shownUrl, since this output
  // may be copied elsewhere.
  if (good)
    f.ok("endpoint", fmt::format("environment {}: {} as user {}", env, shownUrl(url), textAt(tree, key("SoapUser"))));
}

// ---- secrets --------------------------------------------------------------

// The mode of `path` when others may read it; nullopt otherwise.
std::optional<std::string> readableByOthers(const std::string& path) {
  const std::optional<unsigned> mode = platform::modeIfOthersMayRead(path);
  if (!mode) return std::nullopt;
  // Four octal digits, as chmod takes them: 0644 is shown as "0644".
  return fmt::format("{:04o}", *mode);
}

// Passwords that others on the machine can read: written in a configuration
// file whose mode lets others read it, or in a password file that does.
void checkSecrets(Findings& f, const config::Value& tree, const fs::path& configFile) {
  // Holds the names of the keys, not their values, because the list is printed in the warning. The
  // keys are gathered before any mode is looked at, so one finding about the configuration file
  // can name them all.
  std::vector<std::string> written;                        // keys holding a password
  std::vector<std::pair<std::string, std::string>> files;  // key, password file
  if (tree.isTable())
    if (const config::Value* section = config::findLoose(tree.table(), "database"); section && section->isTable()) {
      db::Groups groups = db::parseGroups(*section);
      // Looks at the first node of the group "default"; a missing or empty group simply adds
      // nothing.
      if (auto it = groups.find("default"); it != groups.end() && !it->second.empty()) {
        const db::Node& n = it->second.front();
        if (!db::writtenPassword(n).empty()) written.push_back(n.link.empty() ? "database pass" : "database link");
        if (!n.passFile.empty()) files.emplace_back("database passFile", n.passFile);
      }
    }
  if (const config::Value* apply = find(tree, "apply"); apply && apply->isTable())
    for (const auto& [env, value] : apply->table()) {
      // `apply` mixes plain values such as threshold with one table per environment, and only
      // tables can hold a password. Each environment is looked at, not just the one in use,
      // because an unused password is exposed just the same.
      if (!value.isTable()) continue;
      const std::string pass = textAt(value, "SoapPass"), file = textAt(value, "SoapPassFile");
      if (!pass.empty()) written.push_back(fmt::format("apply.{}.SoapPass", env));
      if (!file.empty()) files.emplace_back(fmt::format("apply.{}.SoapPassFile", env), file);
    }
  bool exposed = false;
  // The mode of the configuration file matters only when a password is written in it; a file that
  // merely points to password files may be readable.
  if (!written.empty())
    if (std::optional<std::string> mode = readableByOthers(pathText(configFile))) {
      f.warn("secrets", fmt::format("{} is readable by others (mode {}) and holds a password ({}): chmod o-r it, "
                                    "or move the passwords into files or systemd credentials (passFile, "
                                    "SoapPassFile; see OPERATING.md)",
                                    pathText(configFile), *mode, fmt::join(written, ", ")));
      exposed = true;
    }
  for (const auto& [key, file] : files)
    if (std::optional<std::string> mode = readableByOthers(file)) {
      f.warn("secrets", fmt::format("the password file {} ({}) is readable by others (mode {}): chmod o-r it",
                                    file, key, *mode));
      exposed = true;
    }
  // With no password found in either place there is nothing to vouch for, so no line is written at
  // all.
  if (!exposed && (!written.empty() || !files.empty()))
    f.ok("secrets", "no password is readable by other users");
}

// ---- database -------------------------------------------------------------

struct TableNeeds {
  // Written in lower case, because checkTables looks it up among lower-cased names.
  const char* table;
  std::vector<const char*> columns;
  bool readByName;  // the run reads these columns out of "select *" rows by exact name
};

// A table added here must also be added to the IN list of the query in checkTables; otherwise its
// columns are not fetched and it is reported as not found.
const TableNeeds kTables[] = {
    {"basic_product", {"estate", "productCode", "packageRules", "companyId", "plantId"}, true},
    {"basic_company", {"id", "companyPrefix"}, true},
    {"sn_record", {"dataID", "plantId", "resCode", "typeFlag", "amount", "freeAmount", "SNFile"}, false},
    {"sn_code", {"dataID", "resCode", "fileID", "code", "snCode"}, false},
};

// Fetches the columns of all the tables in one query, groups them by table and compares each group
// with kTables. A table can produce two failures, one for missing columns and one for misspelt
// ones.
void checkTables(Findings& f, db::Database& database) {
  db::Rows cols = database.getAll(
      "SELECT TABLE_NAME AS tableName, COLUMN_NAME AS columnName FROM INFORMATION_SCHEMA.COLUMNS "
      "WHERE TABLE_NAME IN ('basic_product', 'basic_company', 'sn_record', 'sn_code')");
  if (cols.error) {
    f.fail("tables", "the columns could not be read: " + inspect::oneLine(cols.error.text()));
    return;
  }
  std::map<std::string, std::vector<std::string>> byTable;  // lower-case table name -> columns
  // Table names are folded to lower case, but column names keep their spelling, since the letter
  // case of a column is part of what is checked below.
  for (const db::Record& r : cols.rows)
    byTable[asciiLower(r["tableName"].readText())].push_back(r["columnName"].readText());

  for (const TableNeeds& t : kTables) {
    auto it = byTable.find(t.table);
    if (it == byTable.end()) {
      f.fail("tables", fmt::format("table {} not found", t.table));
      continue;
    }
    std::vector<std::string> missing, misspelt;
    for (const char* c : t.columns) {
      const auto& have = it->second;
      // An exact match settles the column. Otherwise a second search ignores letter case, to tell
      // a column that is absent from one that is only spelt differently.
      if (std::find(have.begin(), have.end(), c) != have.end()) continue;
      auto loose = std::find_if(have.begin(), have.end(), [&](const std::string& h) { return asciiLower(h) == asciiLower(c); });
      // Spelling counts only where rows are read by name: "productcode" in basic_product is
      // reported as misspelt, while "snfile" in sn_record passes without a word.
      if (loose == have.end()) missing.push_back(c);
      else if (t.readByName) misspelt.push_back(fmt::format("{} (the service reads {})", *loose, c));
    }
    if (!missing.empty())
      f.fail("tables", fmt::format("table {} lacks the column(s) {}", t.table, fmt::join(missing, ", ")));
    if (!misspelt.empty())
      f.fail("tables", fmt::format("table {}: column(s) spelt in another letter case read as empty: {}", t.table,
                                   fmt::join(misspelt, ", ")));
    if (missing.empty() && misspelt.empty())
      f.ok("tables", fmt::format("table {} has {}", t.table, fmt::join(t.columns, ", ")));
  }

  // For a table that does not exist the query would count 0 and report a missing identity column
  // on top of the missing table.
  if (byTable.contains("sn_record")) {
    db::Row identity = database.getOne(
        "SELECT COUNT(*) AS n FROM sys.columns WHERE object_id = OBJECT_ID('sn_record') AND is_identity = 1");
    // A lookup that fails proves nothing about the table, so it is a warning; only a count of 0 is
    // a failure.
    if (identity.error)
      f.warn("tables", "the identity column of sn_record could not be looked up: " +
                           inspect::oneLine(identity.error.text()));
    else if (identity["n"].readInt() == 0)
      f.fail("tables", "sn_record has no identity column: a batch's serial numbers cannot name their batch");
  }
}

// Asks the server what the login may do instead of trying it, so no row is written. All the rights
// are asked for in one SELECT, each under its own column alias, and the answers are read back by
// that alias.
void checkRights(Findings& f, db::Database& database) {
  struct Right {
    const char* column;
    const char* table;
    const char* permission;
  } rights[] = {
      {"insertRecord", "sn_record", "INSERT"},  {"insertCode", "sn_code", "INSERT"},
      {"readRecord", "sn_record", "SELECT"},    {"readProduct", "basic_product", "SELECT"},
      {"readCompany", "basic_company", "SELECT"},
  };
  std::string sql = "SELECT ";
  // The loop variable must stay a reference: the address of the first element is what suppresses
  // the leading comma, and a copy would have another address.
  for (const Right& r : rights)
    sql += fmt::format("{}HAS_PERMS_BY_NAME('{}', 'OBJECT', '{}') AS {}", &r == rights ? "" : ", ", r.table,
                       r.permission, r.column);
  db::Row row = database.getOne(sql);
  if (row.error) {
    f.warn("rights", "the login's rights could not be asked for: " + inspect::oneLine(row.error.text()));
    return;
  }
  std::vector<std::string> granted;
  for (const Right& r : rights) {
    // HAS_PERMS_BY_NAME gives 1 for granted, 0 for not granted and NULL when the object cannot be
    // resolved.
    if (row[r.column].isNull()) continue;  // no such table: said above
    if (row[r.column].readInt() == 1) granted.push_back(fmt::format("{} {}", r.permission, r.table));
    else f.fail("rights", fmt::format("the login may not {} {}", r.permission, r.table));
  }
  // A right skipped for NULL leaves `granted` short, so the OK line is withheld even when no right
  // was refused.
  if (granted.size() == std::size(rights)) f.ok("rights", "the login may " + fmt::format("{}", fmt::join(granted, ", ")));
}

// The Levels of the active products' rules, each with the products using it.
using LevelUse = std::map<int32_t, std::vector<std::string>>;

// What --check does at each step of the run's walk: it says what would stop
// a product, and notes the Levels of the rules; it reads no stock.
class CheckWalk final : public WalkVisitor {
 public:
  explicit CheckWalk(Findings& f) : f_(f) {}

  // Returns true only when there is at least one product to look at. Both early returns leave
  // count_ at 0, which keeps finish() from declaring the products fine.
  bool products(const db::Rows& products) override {
    if (products.error) {
      f_.fail("products", "the active products could not be read: " + inspect::oneLine(products.error.text()));
      return false;
    }
    if (products.rows.empty()) {
      f_.warn("products", "no product has estate 3: a run requests nothing");
      return false;
    }
    count_ = products.rows.size();
    return true;
  }

  // Reports the first obstacle only, in the order rules, company lookup, company row, so bad_
  // rises by at most one per product.
  bool productRead(const WalkProduct& p) override {
    if (p.rules.error) {
      f_.fail("products", fmt::format("product {}: packageRules do not decode: {}", p.productCode,
                                      p.rules.error.text()));
      ++bad_;
    } else if (p.company.error) {
      f_.fail("products", fmt::format("product {}: company {} could not be read: {}", p.productCode, p.companyId,
                                      inspect::oneLine(p.company.error.text())));
      ++bad_;
    } else if (!p.company.row) {
      f_.fail("products", fmt::format("product {}: company {} does not exist", p.productCode, p.companyId));
      ++bad_;
    } else {
      // Reached only by products without an obstacle, so checkBatchSizes does not ask for the
      // Levels of a product whose rules or company are already reported.
      for (const Rescode& rule : p.rules.rules) {
        auto& users = levels[rule.Level];
        // Several rules of a product can share a Level; the search keeps its code from being
        // listed twice in the batch-size message.
        if (std::find(users.begin(), users.end(), p.productCode) == users.end()) users.push_back(p.productCode);
        // This is a warning that leaves bad_ alone, so the OK line of finish() can still follow
        // it: rules decode and companies exist even without a prefix.
        if (rule.Type == 1 && p.company["companyPrefix"].readText().empty())
          f_.warn("products", fmt::format("product {}: an SSCC rule, but company {} has no companyPrefix",
                                          p.productCode, p.companyId));
      }
    }
    // False for a sound product too: the rules and the company are all this walk wants to see.
    return false;
  }

  // After the walk: all is well when no product stood out.
  void finish() {
    if (count_ > 0 && bad_ == 0)
      f_.ok("products",
            fmt::format("{} active product(s): every packageRules decodes and every company exists", count_));
  }

  // Filled by productRead during the walk and moved out by checkProducts afterwards; the object is
  // not used again after that.
  LevelUse levels;

 private:
  Findings& f_;
  size_t count_ = 0;
  int bad_ = 0;
};

// The result is an empty map when the products could not be read or there are none; the walk has
// then already said so.
LevelUse checkProducts(Findings& f, db::Database& database) {
  CheckWalk walk(f);
  walkProducts(database, walk);
  walk.finish();
  // The explicit move is needed because `levels` is a member of a local object, and returning a
  // member would otherwise copy the map.
  return std::move(walk.levels);
}

// Reports each Level without a usable size as its own failure. With Level 1 set to 500 and Level 2
// unset, there is one FAIL for Level 2 and no OK line for Level 1. An empty map yields no line.
void checkBatchSizes(Findings& f, const config::Value& tree, const LevelUse& levels) {
  std::vector<std::string> sizes;
  bool good = true;
  for (const auto& [level, products] : levels) {
    const std::string key = levelKey(level);
    const config::Value* v = find(tree, key);
    if (!v || v->asInt() <= 0) {
      f.fail("batch sizes", fmt::format("{} {} for Level {} (used by {}): those rules never request numbers", key,
                                        v ? "is not positive" : "is not set", level, fmt::join(products, ", ")));
      good = false;
    } else {
      sizes.push_back(fmt::format("Level {} = {}", level, v->asInt()));
    }
  }
  if (good && !sizes.empty()) f.ok("batch sizes", fmt::format("{}", fmt::join(sizes, ", ")));
}

// Returns the Levels in use, or nullopt when the products could not be seen.
std::optional<LevelUse> checkDatabase(Findings& f, const config::Value& tree) {
  // Every opt-out from an encrypted, verified link, whatever the login says.
  for (const std::string& w : inspect::databaseTlsWarnings(tree)) f.warn("database", w);
  Error error;
  std::unique_ptr<db::Database> database = inspect::openDatabase(tree, error);
  if (!database) {
    f.fail("database", error.text());
    return std::nullopt;
  }
  const std::string login = inspect::describeLogin(tree);
  // A harmless first statement that shows whether the login works before anything else is asked,
  // and lets the operator compare the database and login names with the intended ones.
  db::Row who = database->getOne("SELECT DB_NAME() AS dbName, SUSER_SNAME() AS loginName");
  if (who.error) {
    const std::string said = db::withoutStatement(who.error.text());
    // An unreachable server is reported without the "cannot log in" wording, which would send the
    // operator after the credentials instead of the network.
    if (who.error.kind() == ErrorKind::Unreachable) f.fail("database", said);
    else f.fail("database", fmt::format("cannot log in ({}): {}", login, said));
    // Without a login every later query would fail for the same reason. nullopt makes runCheck say
    // that the batch sizes were not checked.
    return std::nullopt;
  }
  f.ok("database", fmt::format("logged in ({}); the server names the database {} and the login {}", login,
                               who["dbName"].readText(), who["loginName"].readText()));
  checkTables(f, *database);
  checkRights(f, *database);
  return checkProducts(f, *database);
}

// ---- serial-number service --------------------------------------------------

void checkService(Findings& f) {
  // Takes no tree, unlike the checks around it: the settings come from settingsFromConfig, and
  // runCheck calls this only after the configuration has loaded.
  soap::PostSettings s = soap::settingsFromConfig();
  if (s.url.empty()) return;  // said under "endpoint"
  if (s.error) {
    f.fail("credentials", s.error.text());
    return;
  }
  // A check should not keep an operator waiting as long as a batch may.
  s.connectTimeoutSeconds = std::min<long>(s.connectTimeoutSeconds, 15);
  // The lower value wins: a limit of 120 seconds becomes 30, one of 10 stays 10. `s` is a local
  // object, so the shorter limits apply to this probe alone.
  s.timeoutSeconds = std::min<long>(s.timeoutSeconds, 30);
  const std::string where = shownUrl(s.url);
  std::string answer;
  int32_t status = 0;
  // An error here means there is no answer to judge. Otherwise the answer yields two findings, one
  // on how it travelled and one on the credentials.
  if (Error e = soap::postDocument(s, kProbe, answer, status)) {
    f.fail("service", fmt::format("{} cannot be reached: {}", where, e.text()));
    return;
  }
  if (s.url.starts_with("https://"))
    f.ok("service", fmt::format("{} answered; its TLS certificate is verified", where));
  else
    f.warn("service", fmt::format("{} answered over plain HTTP: the credentials travel unencrypted", where));
  // Only 401 and 403 count as a refusal of the user. kProbe carries no request, so an error status
  // such as 500 is to be expected and still leads to the OK line.
  if (status == 401 || status == 403)
    f.fail("credentials", fmt::format("the service refused user {} (HTTP {})", s.user, status));
  else
    f.ok("credentials", fmt::format("user {} accepted (a request without a body was answered with HTTP {})",
                                    s.user, status));
}

// ---- folders ------------------------------------------------------------------

// Whether files can be created in `dir`, or, when it does not exist yet, in
// the nearest folder above it that does (where the service would create it).
// Tries with a file of its own that it removes again.
Error writable(const fs::path& dir, std::string& how) {
  // Passing an error code selects the filesystem overloads that report errors without throwing, so
  // a path that cannot be examined becomes a finding and does not end the whole check.
  std::error_code ec;
  // Making the path absolute gives a relative name such as "archive" parent folders to climb
  // through, and normalising removes "." and ".." so that each step up is a real one.
  fs::path target = fs::absolute(dir, ec).lexically_normal();
  fs::path existing = target;
  while (!fs::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
  // The climb ends at the first thing that exists, or at the root. With a/b/c wanted and only a/b
  // present, a/b is tested; if a/b is a regular file, no folder can be made below it.
  if (!fs::is_directory(existing, ec))
    return Error::of(fmt::format("{} is in the way: it is not a folder", pathText(existing)));
  // A random name makes it unlikely that two checks running at once, or an existing file, collide
  // with the probe.
  std::random_device seed;
  const fs::path probe = existing / toPath(fmt::format(".snstock-check-{:08x}", seed()));
  // Creating a file tests what mode bits alone do not show, such as a read-only mount or a full
  // disk.
  if (const platform::FileFault fault = platform::createFile(pathText(probe), {}))
    return Error::of(fmt::format("cannot create a file in {}: {}", pathText(existing), fault.reason()));
  platform::removeFile(pathText(probe));
  how = existing == target ? fmt::format("{} is writable", pathText(target))
                           : fmt::format("{} does not exist yet and can be created in {}", pathText(target),
                                         pathText(existing));
  return Error();
}

void checkFolder(Findings& f, std::string_view topic, const fs::path& dir) {
  // writable() fills this in only on success; on failure the error carries the text.
  std::string how;
  if (Error e = writable(dir, how)) f.fail(topic, e.text());
  else f.ok(topic, how);
}

// The `default` logger's settings table of `tree`, or nullptr.
const config::Value* loggerSection(const config::Value& tree) {
  const config::Value* section = tree.isTable() ? config::findLoose(tree.table(), "logger") : nullptr;
  // A `default` table inside `logger` wins, provided it has entries. If it is absent, empty or not
  // a table, the `logger` table itself is used.
  if (section && section->isTable())
    if (const config::Value* d = config::findLoose(section->table(), "default");
        d && d->isTable() && !d->table().empty())
      section = d;
  return section && section->isTable() ? section : nullptr;
}

// The parser is handed nullptr when there is no logger table. An exception it throws becomes a
// finding here, so the checks that follow still run.
void checkLogFolder(Findings& f, const config::Value& tree) {
  log::Settings settings;
  try {
    settings = log::parseSettings(loggerSection(tree));
  } catch (const std::exception& e) {
    f.fail("log", fmt::format("the logger settings cannot be applied: {}", e.what()));
    return;
  }
  if (settings.path.empty()) {
    f.ok("log", "standard output only (no logger.path)");
    return;
  }
  checkFolder(f, "log", toPath(settings.path));
}

// ---- journal ------------------------------------------------------------------

// A database that refused batches for good: runs ask for nothing until a
// test write passes.
void checkStoreRefusal(Findings& f, const std::filesystem::path& archive) {
  const StoreRefusal r = StoreGate::read(archive);
  if (r.error) f.warn("journal", r.error.text());
  // An error has just been reported as a warning, and the refusal's other fields are then left
  // unused.
  if (!r.active() || r.error) return;
  // Filed under "database" because the cause lies there. Of all that checkJournal and this
  // function report, it is the only finding that fails the verdict.
  f.fail("database", fmt::format("it refused {} batch(es) for good, the latest: {}; runs ask for no serial numbers "
                                 "until a test write of a batch passes ({} says when it began; put the table or "
                                 "its rights right)",
                                 r.refusals, r.reason, pathText(StoreGate::file(archive))));
}

// Answers received and not stored: pending ones are stored by the next run
// (or --recover) unless something keeps failing; failed ones need a person.
// Either is worth a look, but neither says the setup is wrong.
void checkJournal(Findings& f) {
  const inspect::JournalView v = inspect::viewJournal();
  if (v.error) {
    f.warn("journal", v.error.text());
    return;
  }
  if (!v.exists) {
    f.ok("journal", fmt::format("none yet ({} and {} appear with the first answer): no answer was ever "
                                "received in this working directory",
                                pathText(v.pending), pathText(v.failed)));
    return;
  }
  // Builds the tail of the message: one broken marker among three entries gives ", 1 of them
  // unreadable", and none gives an empty string.
  auto unreadable = [](const std::vector<inspect::JournalEntry>& entries) {
    const auto n = std::count_if(entries.begin(), entries.end(),
                                 [](const inspect::JournalEntry& e) { return bool(e.marker.error); });
    return n ? fmt::format(", {} of them unreadable", n) : std::string();
  };
  // Pending and failed answers are reported separately, so both warnings can appear. The oldest
  // age is asked for only when the list has entries.
  if (!v.pendingEntries.empty())
    f.warn("journal", fmt::format("{} answer(s) received but not stored in {} (oldest {} old{}): the next run "
                                  "stores them first, --recover now; if they stay, the log says why",
                                  v.pendingEntries.size(), pathText(v.pending),
                                  inspect::ageText(inspect::oldestAge(v.pendingEntries)), unreadable(v.pendingEntries)));
  if (!v.failedEntries.empty())
    f.warn("journal", fmt::format("{} answer(s) that can never be stored as they are in {} (oldest {} old{}): "
                                  "each needs a person (read its reason)",
                                  v.failedEntries.size(), pathText(v.failed),
                                  inspect::ageText(inspect::oldestAge(v.failedEntries)), unreadable(v.failedEntries)));
  // When either list has entries, a summary line from inspect::unstored follows the warnings
  // above.
  if (v.pendingEntries.empty() && v.failedEntries.empty())
    f.ok("journal", fmt::format("nothing pending in {}, nothing failed in {}", pathText(v.pending), pathText(v.failed)));
  else
    f.warn("journal", inspect::unstored(v).text());
  checkStoreRefusal(f, v.archive);
}

// ---- who runs it, and who else may read -----------------------------------

// The account the package runs the service as.
constexpr char kServiceUser[] = "snstock";

// Run as root where the service has its own user, every file reads and
// every folder opens: the findings may hide what the service will meet.
void checkWhoRuns(Findings& f, const std::optional<fs::path>& configFile) {
  // Both conditions are needed: an ordinary account meets its own limits, and without the service
  // account the suggested sudo command could not work.
  if (!platform::runsAsAdministrator() || !platform::userExists(kServiceUser)) return;
  std::string dir;
  // The suggested command gets the folder, not the file, and as an absolute path, so it works from
  // any directory. With no configuration file found the option is left out.
  if (configFile) dir = " --config-dir " + pathText(fs::absolute(*configFile).parent_path());
  f.warn("user", fmt::format("run as {}: these findings are {}'s, who may read what the service's user {} "
                             "cannot; check as the service runs: sudo -u {} snstock --check{}",
                             platform::processUser(), platform::processUser(), kServiceUser, kServiceUser, dir));
}

// What the service writes and keeps (issued serial numbers, the log, the
// figures) is no one else's business: an existing folder or file that
// others may read is named. The service creates them 0750 and 0640.
void checkPrivacy(Findings& f, const config::Value* tree) {
  // The archive is examined even without a configuration, since its place is fixed; the log and
  // the metrics file are added only when the tree names them.
  std::vector<std::pair<std::string, fs::path>> kept{{"archive", inspect::kArchiveFolder}};
  if (tree) {
    // The exception is swallowed so that broken logger settings do not keep the archive and the
    // metrics file from being examined.
    try {
      const log::Settings s = log::parseSettings(loggerSection(*tree));
      if (!s.path.empty()) kept.emplace_back("log", toPath(s.path));
    } catch (const std::exception&) {
      // said under "log"
    }
    // The error can be dropped because readSettings carries on past a value that is not text: a
    // wrong `listen` still leaves `textfile` usable here.
    Error ignored;
    const metrics::Settings m = metrics::readSettings(*tree, ignored);
    if (!m.textfile.empty()) kept.emplace_back("metrics", toPath(m.textfile));
  }
  for (const auto& [topic, path] : kept)
    if (std::optional<std::string> mode = readableByOthers(pathText(path)))
      f.warn(topic, fmt::format("{} is readable by other users (mode {}): chmod o-rwx it", pathText(path), *mode));
}

}  // namespace

// Returns the process verdict, 0 or 1, and writes everything to `out`. The order matters in two
// places: the configuration is loaded before anything that reads it, and the database check comes
// before the batch sizes that need its Levels.
int runCheck(std::ostream& out, const std::optional<fs::path>& configDir) {
  Findings f(out);
  inspect::ConfigFile file = inspect::loadConfig(config::reader(), configDir);
  // Three outcomes are told apart: no file found, where the searched places are listed; a file
  // that does not load, where a remedy is added if there is one; and a loaded tree.
  if (!file.path) {
    f.fail("configuration", fmt::format("{}; searched: {}; name its folder with --config-dir", file.error.text(),
                                        inspect::searchedText(file)));
  } else if (!file.tree) {
    f.fail("configuration", file.error.text() + (file.fix.empty() ? "" : "; " + file.fix));
  } else {
    f.ok("configuration", fmt::format("using {}", pathText(*file.path)));
  }
  // Comes ahead of the other checks, so that the reader knows beforehand whose access rights the
  // findings reflect.
  checkWhoRuns(f, file.path);
  if (file.tree) {
    const config::Value& tree = *file.tree;
    for (const Finding& k : unknownKeyFindings(tree)) f.add(k.mark, k.topic, k.text);
    checkThreshold(f, tree);
    checkEndpointKeys(f, tree);
    // Dereferences file.path without a test, on the rule that a loaded tree has the path it was
    // loaded from.
    checkSecrets(f, tree, *file.path);
    std::optional<LevelUse> levels = checkDatabase(f, tree);
    // An empty map still counts as a result and passes quietly through checkBatchSizes; only
    // nullopt, from a database that could not be opened or logged in to, leads to the warning.
    if (levels) checkBatchSizes(f, tree, *levels);
    else f.warn("batch sizes", "not checked: the active products could not be read");
    checkService(f);
    checkLogFolder(f, tree);
    for (const Finding& m : metricsFindings(tree)) f.add(m.mark, m.topic, m.text);
  }
  checkFolder(f, "archive", inspect::kArchiveFolder);
  // The pointer is null when no configuration was loaded, and checkPrivacy then looks at the
  // archive alone.
  checkPrivacy(f, file.tree.get());
  checkJournal(f);
  return f.verdict();
}

}  // namespace snstock
