// One client connection: login, then batches, RPCs and transaction requests
// run on its own SQLite connection.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <map>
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

  bool handshake();
  void onBatch(const tds::Message& m);
  void onRpc(const tds::Message& m);
  void onTransactionManager(const tds::Message& m);
  void resetConnection(bool keepTransaction);

  // Statements.
  void runBatch(const std::string& text, Ctx& ctx);
  void runNodes(const std::vector<sql::Node>& nodes, Ctx& ctx);
  void runSimple(const std::vector<sql::Tok>& toks, Ctx& ctx);
  void runTranslated(const sql::Translation& tr, Ctx& ctx);
  void runSet(const std::vector<sql::Tok>& toks, Ctx& ctx);
  void runDeclare(const std::vector<sql::Tok>& toks, Ctx& ctx);
  void runExecuteSql(const std::vector<sql::Tok>& toks, Ctx& ctx);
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
  tds::Response out_;
  sqlite3* db_ = nullptr;
  uint32_t tdsVersion_ = tds::kTds74;
  std::string user_ = "sa";
  std::string database_ = "master";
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
  int32_t nextHandle_ = 1;

};

}  // namespace standin
