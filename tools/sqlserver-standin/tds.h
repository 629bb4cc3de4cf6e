// The TDS wire: packets, the reading of client messages and the writing of
// response tokens ([MS-TDS] 2.2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util.h"

typedef struct ssl_st SSL;

namespace standin::tds {

// The connection's byte stream: the socket itself, or TLS over it once the
// PRELOGIN exchange has set it up (for the whole session, or for the login
// alone).
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  int fd() const { return fd_; }
  // Reads at least one and up to n bytes; 0 at a clean end of the stream.
  // Throws ProtocolError.
  size_t read(uint8_t* p, size_t n);
  void write(const uint8_t* p, size_t n);
  // From now on TLS (the session takes `ssl`, whose handshake is done).
  void startTls(SSL* ssl);
  // Back to the plain socket, without a closing alert: what a client that
  // encrypted only its login expects.
  void stopTls();
  bool tls() const { return ssl_ != nullptr; }
  // The next byte, when one can be read without waiting: -1 when none is
  // there yet, -2 when the stream has ended.
  int peekNow();

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// Packet types (2.2.3.1.1).
enum PacketType : uint8_t {
  kSqlBatch = 0x01,
  kRpc = 0x03,
  kReply = 0x04,
  kAttention = 0x06,
  kBulkLoad = 0x07,
  kTransactionManager = 0x0E,
  kLogin7 = 0x10,
  kSspi = 0x11,
  kPrelogin = 0x12,
};

// TDS versions as LOGIN7 and LOGINACK carry them.
constexpr uint32_t kTds71 = 0x71000001;
constexpr uint32_t kTds72 = 0x72090002;
constexpr uint32_t kTds73A = 0x730A0003;
constexpr uint32_t kTds73B = 0x730B0003;
constexpr uint32_t kTds74 = 0x74000004;

// Largest message the stand-in accepts; a larger one closes the connection.
constexpr size_t kMaxMessage = 32u << 20;

// One client message: its packets joined.
struct Message {
  uint8_t type = 0;
  uint8_t status = 0;  // of the first packet (reset-connection bits)
  std::vector<uint8_t> data;
};

// Reads one message; false when the peer closed the connection cleanly before a
// packet began. Throws ProtocolError on a malformed or oversized message.
bool readMessage(Channel& ch, Message& msg);

// Bounds-checked reading of a message.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<uint8_t>& v) : p_(v.data()), n_(v.size()) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return n_ - pos_; }
  bool atEnd() const { return pos_ >= n_; }
  void seek(size_t pos);
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  uint8_t peek() const;
  const uint8_t* bytes(size_t n);
  void skip(size_t n) { bytes(n); }
  // Characters of UTF-16LE text.
  std::string utf16(size_t chars);
  std::string bVarchar() { return utf16(u8()); }
  std::string usVarchar() { return utf16(u16()); }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// A parameter of an RPC request.
struct RpcParam {
  std::string name;  // with its @, may be empty
  uint8_t status = 0;
  uint8_t type = 0;
  Value value;
  std::string typeName;  // T-SQL type as it arrived, for logs and declarations
};

// Reads one parameter (name, status flags, TYPE_INFO, value).
RpcParam readParam(Reader& r);

// Skips ALL_HEADERS at the start of a batch, RPC or transaction manager request
// when the client's TDS version has them; returns the transaction descriptor.
uint64_t readAllHeaders(Reader& r, uint32_t tdsVersion);

// The LOGIN7 fields the stand-in uses.
struct Login {
  uint32_t tdsVersion = 0;
  uint32_t packetSize = 0;
  std::string hostName, userName, password, appName, serverName, library, language, database;
};
Login parseLogin7(const std::vector<uint8_t>& data);

// Types of result columns.
enum class ColType { Int, Bit, Float, Numeric, NVarChar, VarChar, VarBinary, DateTime, DateTime2, Date, Time };

struct Column {
  std::string name;
  ColType type = ColType::Int;
  uint8_t size = 4;        // Int: 1, 2, 4, 8; Float: 4, 8
  uint8_t precision = 18;  // Numeric
  uint8_t scale = 0;       // Numeric, DateTime2, Time
  uint32_t maxLength = 0;  // characters (NVarChar) or bytes; kMax for MAX
  bool nullable = true;
  bool identity = false;
  bool decimal = false;    // Numeric: DECIMALN rather than NUMERICN on the wire
  static constexpr uint32_t kMax = 0xFFFFFFFF;
  bool isMax() const { return maxLength == kMax; }
};

// The response being written: tokens are collected and sent in packets of
// the negotiated size as they fill up.
class Response {
 public:
  Response(Channel* ch, size_t packetSize) : ch_(ch), packetSize_(packetSize) {}
  void setPacketSize(size_t n) { packetSize_ = n; }
  uint32_t tdsVersion = kTds74;

  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(const void* p, size_t n);
  void bVarchar(std::string_view utf8);   // length in characters as one byte
  void usVarchar(std::string_view utf8);  // length in characters as two bytes

  // Tokens.
  void envChange(uint8_t type, std::string_view newValue, std::string_view oldValue);
  void envChangeBytes(uint8_t type, const std::vector<uint8_t>& newValue,
                      const std::vector<uint8_t>& oldValue);
  void message(bool error, int32_t number, uint8_t state, uint8_t severity, std::string_view text,
               std::string_view server, std::string_view proc, int32_t line);
  void loginAck(uint32_t tdsVersion, std::string_view progName);
  void done(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t rowCount);
  void returnStatus(int32_t v);
  void returnValueInt(uint16_t ordinal, std::string_view name, int32_t v);
  void colMetadata(const std::vector<Column>& cols);
  void returnValue(uint16_t ordinal, std::string_view name, const Column& c, const Value& v);
  void row(const std::vector<Column>& cols, const std::vector<Value>& values);

  // Sends what is left as the last packet of the message.
  void finish();

  // ch null: no client, nothing is sent.
  static void writePacket(Channel* ch, uint8_t type, uint8_t status, const uint8_t* p, size_t n,
                          uint8_t packetId);

 private:
  void flushFull();
  void typeInfo(const Column& c);
  void value(const Column& c, const Value& v);
  Channel* ch_;  // null: no client (the init file)
  size_t packetSize_;
  std::vector<uint8_t> buf_;
  uint8_t packetId_ = 1;
};

// Token types.
enum Token : uint8_t {
  kColMetadata = 0x81,
  kError = 0xAA,
  kInfo = 0xAB,
  kReturnValue = 0xAC,
  kLoginAck = 0xAD,
  kRow = 0xD1,
  kReturnStatus = 0x79,
  kEnvChange = 0xE3,
  kDone = 0xFD,
  kDoneProc = 0xFE,
  kDoneInProc = 0xFF,
};

// DONE status bits.
enum DoneStatus : uint16_t {
  kDoneFinal = 0x00,
  kDoneMore = 0x01,
  kDoneError = 0x02,
  kDoneInXact = 0x04,
  kDoneCount = 0x10,
  kDoneAttn = 0x20,
  kDoneSrvError = 0x100,
};

// The collation sent with character types: Latin1_General, case-insensitive
// (SQL_Latin1_General_CP1_CI_AS), code page 1252.
extern const uint8_t kCollation[5];

}  // namespace standin::tds
