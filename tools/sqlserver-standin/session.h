// One client connection: login, then batches, RPCs and transaction requests
// run on its own SQLite connection.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "server.h"
#include "tds.h"
#include "sqlite_env.h"
#include "translate.h"

namespace standin {

class Session {
 public:
  // fd < 0: no client (the init file).
  Session(Server& server, int fd, uint16_t spid);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the client until it disconnects.
  void run();
  // Runs T-SQL batches (split at GO) with no client; false with the first error.
  bool runScript(const std::string& text, std::string& error);

 private:
  struct Ctx {
    bool rpc = false;
    std::map<std::string, Value> vars;
    Value scopeIdentity;
    bool aborted = false;
    bool returned = false;
    bool anyError = false;
    bool pending = false;
    uint16_t pendingStatus = 0, pendingCmd = 0;
    uint64_t pendingCount = 0;
  };
  struct Prepared {
    std::string statement;
    std::string declaration;
  };
  // A batch text read into statements, and the translation of each plain
  // statement once it ran: a statement sent again (the same multi-row insert
  // for every thousand rows, the same query for every product) is not read
  // and translated again. Both depend on the text alone.
  struct Parsed {
    std::vector<sql::Node> nodes;
    std::unordered_map<const std::vector<sql::Tok>*, sql::Translation> translations;
  };
  std::shared_ptr<Parsed> parsed(const std::string& text);
  struct Kept;
  // A prepared statement for one use: kept for the next (reset) when `keep`
  // and the text is met again, finalized otherwise.
  class CachedStmt {
   public:
    CachedStmt(Session& s, const std::string& sqlText, bool keep);
    ~CachedStmt();
    CachedStmt(const CachedStmt&) = delete;
    CachedStmt& operator=(const CachedStmt&) = delete;
    sqlite3_stmt* get() const { return st_; }

   private:
    sqlite3_stmt* st_ = nullptr;
    Kept* kept_ = nullptr;  // its entry in the cache, when kept
  };

  bool handshake();
  void onBatch(const tds::Message& m);
  void onRpc(const tds::Message& m);
  void onTransactionManager(const tds::Message& m);
  void resetConnection(bool keepTransaction);

  // Statements.
  void runBatch(const std::string& text, Ctx& ctx);
  // The nodes stay where they are while they run: translations are kept by
  // the address of their tokens.
  void runNodes(std::span<const sql::Node> nodes, Ctx& ctx);
  void runSimple(const std::vector<sql::Tok>& toks, Ctx& ctx);
  void runTranslated(const sql::Translation& tr, Ctx& ctx);
  void runSet(const std::vector<sql::Tok>& toks, Ctx& ctx);
  void runDeclare(const std::vector<sql::Tok>& toks, Ctx& ctx);
  void runExecuteSql(const std::vector<sql::Tok>& toks, Ctx& ctx);
  // sp_getapplock / sp_releaseapplock: arguments by name (with @) or by
  // position; gives the procedure's return code.
  struct ProcArg {
    std::string name;
    Value value;
  };
  int32_t runAppLockProc(const std::string& proc, const std::vector<ProcArg>& args, Ctx& ctx);
  // The key of an application lock of this session's database.
  std::string appLockKey(const std::string& principal, std::string resource) const;
  // APPLOCK_MODE(principal, resource, owner) as an SQL function.
  static void fnAppLockMode(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  void createSchema(const std::vector<sql::Tok>& toks);
  Value evaluate(const std::vector<sql::Tok>& toks, size_t b, size_t e, Ctx& ctx);
  bool condition(const std::vector<sql::Tok>& toks, Ctx& ctx);
  sqlite3_stmt* prepare(const std::string& sql);
  void bind(sqlite3_stmt* st, const std::vector<std::string>& params, Ctx& ctx);
  void execPlain(const std::string& sql);  // no parameters, no result
  void sendResults(sqlite3_stmt* st, const sql::Translation& tr, Ctx& ctx);
  [[noreturn]] void fail(int rc, const std::string& sqliteSql);

  // Transactions.
  void beginTransaction(Ctx* ctx);
  void commitTransaction(Ctx* ctx);
  void rollbackTransaction(Ctx* ctx);
  void ensureSqliteTransaction();
  void sqliteRollback();
  std::vector<uint8_t> descriptorBytes(uint64_t d) const;

  // Response tokens.
  void beforeToken(Ctx& ctx);
  void statementDone(Ctx& ctx, uint16_t status, uint16_t cmd, uint64_t count);
  void sendError(Ctx& ctx, const SqlError& e);
  void sendInfo(Ctx& ctx, int number, const std::string& text);
  void finishBatch(Ctx& ctx);

  void log(const std::string& line);
  // An attention (or the end of the connection) waiting on the socket.
  bool attentionPending();
  static int onProgress(void* self);
  static int onBusy(void* self, int count);
  void openDatabase();

  Server& server_;
  int fd_;
  uint16_t spid_;
  tds::Channel chan_;
  tds::Response out_;
  sqlite3* db_ = nullptr;
  uint32_t tdsVersion_ = tds::kTds74;
  std::string user_ = "sa";
  std::string database_ = "master";
  std::string login_database_ = "master";  // the database named at login
  std::string scriptError_;
  Catalog catalog_;

  bool cancelled_ = false;        // an attention stopped the request being run
  bool attentionAnswered_ = false;  // … and was answered: its packet needs no reply
  bool transactionLost_ = false;  // SQLite rolled the whole transaction back
  std::chrono::steady_clock::time_point busySince_;

  int trancount_ = 0;
  bool sqliteTxn_ = false;
  uint64_t descriptor_ = 0;
  bool nocount_ = false;
  bool implicitTransactions_ = false;
  bool xactAbort_ = false;
  std::string identityInsertTable_;  // SET IDENTITY_INSERT … ON
  Value identity_;
  int64_t rowcount_ = 0;
  int lastError_ = 0;
  std::map<std::string, int64_t> identityHigh_;  // identities given out in the open transaction
  std::map<int32_t, Prepared> prepared_;
  // The batches read lately, the most recent first; bounded in count and size.
  std::list<std::pair<std::string, std::shared_ptr<Parsed>>> parsedOrder_;
  std::unordered_map<std::string_view, decltype(parsedOrder_)::iterator> parsedByText_;
  size_t parsedBytes_ = 0;
  Parsed* running_ = nullptr;  // the batch whose statements run now
  // Prepared statements kept, the most recently used first; one in use is
  // neither handed out twice nor dropped.
  struct Kept {
    std::string text;
    sqlite3_stmt* st;
    bool busy;
  };
  std::list<Kept> stmtOrder_;
  std::unordered_map<std::string_view, decltype(stmtOrder_)::iterator> stmtByText_;
  std::string lastDeclaration_;  // the last RPC's parameter declaration, read
  std::vector<std::string> lastDeclaredNames_, lastDeclaredTypes_;
  int32_t nextHandle_ = 1;
  uint64_t lockSession_ = 0;  // this connection as an owner of application locks

};

}  // namespace standin
