/*
 * Turns the bytes of a client socket, plain or under TLS, into TDS messages and writes replies
 * back as TDS packets. readMessage joins packets from a Channel into one Message, and a Reader
 * then walks over its bytes with bounds checks, so that parseLogin7, readAllHeaders and readParam
 * throw ProtocolError on malformed input. In the other direction Response collects tokens in buf_,
 * sends full packets as they fill up, and needs finish() to send the rest. Column metadata must go
 * out before its rows, and tdsVersion must stay the same between them, as it decides the layout of
 * both.
 */
#include "tds.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace standin::tds {

// typeInfo sends these five bytes after the maximum length of the character types, where readParam
// skips the five that a client sends.
const uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// The channel owns the SSL object handed to startTls and frees it here, but it leaves the
// descriptor open, so closing that is up to the caller.
Channel::~Channel() {
  if (ssl_) SSL_free(ssl_);
}

// Returns at least one byte, or 0 at the end of the stream. A reset connection and a descriptor
// that is already closed count as the end too, so a client that vanishes between messages looks
// like one that hung up; other failures throw. Fewer than n bytes may come back, which is why
// readFull loops.
size_t Channel::read(uint8_t* p, size_t n) {
  if (!ssl_) {
    while (true) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == ECONNRESET || errno == EBADF) return 0;
      throw ProtocolError(std::string("read failed: ") + std::strerror(errno));
    }
  }
  // SSL_read takes an int, so the request is capped at 1 GiB to keep the size_t from overflowing
  // in the cast.
  int r = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (r > 0) return static_cast<size_t>(r);
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  // A peer that drops the socket without a TLS close notification can show up as a system call
  // error with errno 0; that is treated as the end of the stream.
  if (e == SSL_ERROR_SYSCALL && (errno == ECONNRESET || errno == EBADF || errno == 0)) return 0;
  char why[256] = {0};
  ERR_error_string_n(ERR_get_error(), why, sizeof why);
  // SSL_get_error also looks at the thread's error queue, so entries left behind here could make a
  // later call on this thread report a failure that is not its own.
  ERR_clear_error();
  throw ProtocolError(std::string("TLS read failed: ") + (why[0] ? why : std::strerror(errno)));
}

// Loops until all n bytes are out, because send and SSL_write may take only part of them. It
// returns only on complete success; after an exception part of a packet may already be on the
// wire, so the stream can't be carried on.
void Channel::write(const uint8_t* p, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    if (ssl_) {
      int r = SSL_write(ssl_, p + sent, static_cast<int>(std::min<size_t>(n - sent, 1 << 30)));
      if (r <= 0) {
        ERR_clear_error();
        throw ProtocolError("TLS write failed");
      }
      sent += static_cast<size_t>(r);
      continue;
    }
    // Without MSG_NOSIGNAL, writing to a socket the client has closed would raise SIGPIPE, which
    // ends the process by default; with it the call fails and becomes a ProtocolError.
    ssize_t r = ::send(fd_, p + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ProtocolError(std::string("write failed: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(r);
  }
}

// Takes ownership of ssl and frees the one held before. From here on read, write and peekNow go
// through it, so the caller must not free it.
void Channel::startTls(SSL* ssl) {
  if (ssl_) SSL_free(ssl_);
  ssl_ = ssl;
}

// Goes back to plain reads and writes on the same descriptor. SSL_free sends no closing
// notification to the peer.
void Channel::stopTls() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

// Looks at the next byte without consuming it or waiting: 0 to 255 is the byte, -1 means nothing
// can be read yet, -2 that the stream has ended or failed under TLS. A caller can so notice an
// incoming packet, whose first byte is its type, while it is still busy with a reply.
int Channel::peekNow() {
  // Bytes that OpenSSL has already decrypted no longer show up in poll, so SSL_pending is asked
  // first; with poll alone they would stay unnoticed until more data came.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return -1;
  }
  uint8_t b = 0;
  if (!ssl_) {
    ssize_t r = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return -2;
    return r == 1 ? b : -1;
  }
  // A record may have arrived only in part: look without waiting for the rest.
  const int flags = fcntl(fd_, F_GETFL);
  // SSL_peek on a blocking socket would wait for the rest of a partial record. The old flags are
  // put back right after the call, as read and write rely on the descriptor's usual mode, and
  // SSL_get_error is called before that so that fcntl can't disturb errno.
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int r = SSL_peek(ssl_, &b, 1);
  const int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  fcntl(fd_, F_SETFL, flags);
  ERR_clear_error();
  if (r > 0) return b;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
  return -2;
}

namespace {

// Reads exactly n bytes; false on a clean end of stream before the first byte.
bool readFull(Channel& ch, uint8_t* p, size_t n, bool allowEof) {
  size_t got = 0;
  while (got < n) {
    size_t r = ch.read(p + got, n - got);
    if (r == 0) {
      if (got == 0 && allowEof) return false;
      throw ProtocolError("connection closed in the middle of a packet");
    }
    got += r;
  }
  return true;
}

}  // namespace

// Fills msg with the payloads of packets up to the one marked as last, without their 8-byte
// headers. False means that the client closed the connection between messages; a close at a later
// point throws. Type and status come from the first packet.
bool readMessage(Channel& fd, Message& msg) {
  msg.data.clear();
  bool first = true;
  while (true) {
    uint8_t h[8];
    if (!readFull(fd, h, 8, first)) return false;
    // The length is big-endian, unlike the little-endian fields inside the payload, and counts the
    // header: bytes 0x01 0x10 give 272, which is 264 bytes of payload.
    size_t len = (static_cast<size_t>(h[2]) << 8) | h[3];
    if (len < 8) throw ProtocolError("packet length below the header size");
    if (first) {
      msg.type = h[0];
      msg.status = h[1];
    } else if (h[0] != msg.type) {
      // An attention may interrupt a message being sent; anything else is broken.
      if (h[0] == kAttention) {
        // What had arrived of the interrupted message is dropped and the caller sees only the
        // attention. Its payload is still read off, or the next readMessage would take those bytes
        // for a header.
        msg.type = kAttention;
        msg.data.clear();
        std::vector<uint8_t> skip(len - 8);
        if (!skip.empty()) readFull(fd, skip.data(), skip.size(), false);
        return true;
      }
      throw ProtocolError("packet type changed inside a message");
    }
    // Checked before the buffer grows, so a message that never ends can't take more memory than
    // kMaxMessage.
    if (msg.data.size() + (len - 8) > kMaxMessage) throw ProtocolError("message too large");
    size_t at = msg.data.size();
    msg.data.resize(at + len - 8);
    if (len > 8) readFull(fd, msg.data.data() + at, len - 8, false);
    first = false;
    if (h[1] & 0x01) return true;  // end of message
  }
}

// The end itself is a valid position, with nothing left to read. Keeping pos_ at or below n_ is
// what lets bytes() subtract the two without wrapping around.
void Reader::seek(size_t pos) {
  if (pos > n_) throw ProtocolError("offset beyond the message");
  pos_ = pos;
}

// The single place where the fixed-size and string reads check their bounds. The test compares n
// with what is left instead of adding it to pos_, since a huge n from the wire could overflow the
// sum. The pointer leads into the message's own buffer and is valid only as long as that is.
const uint8_t* Reader::bytes(size_t n) {
  if (n > n_ - pos_) throw ProtocolError("message shorter than its fields");
  const uint8_t* p = p_ + pos_;
  pos_ += n;
  return p;
}

uint8_t Reader::u8() { return *bytes(1); }
uint8_t Reader::peek() const {
  if (pos_ >= n_) throw ProtocolError("message shorter than its fields");
  return p_[pos_];
}
uint16_t Reader::u16() {
  auto p = bytes(2);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Reader::u32() {
  auto p = bytes(4);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Reader::u64() {
  uint64_t lo = u32();
  uint64_t hi = u32();
  return lo | (hi << 32);
}
std::string Reader::utf16(size_t chars) {
  auto p = bytes(chars * 2);
  return utf16leToUtf8(p, chars * 2);
}

// Walks the headers in front of a request and returns the transaction descriptor from the one of
// type 2, or 0 without one. Clients before TDS 7.2 don't send the block, so nothing is consumed
// for them; reading it anyway would eat the start of the request.
uint64_t readAllHeaders(Reader& r, uint32_t tdsVersion) {
  if (tdsVersion < kTds72) return 0;
  size_t start = r.pos();
  uint32_t total = r.u32();
  // The total includes its own four bytes, which have been read by now, hence the + 4 on what
  // remains.
  if (total < 4 || total > r.remaining() + 4) throw ProtocolError("bad ALL_HEADERS length");
  uint64_t descriptor = 0;
  size_t end = start + total;
  while (r.pos() < end) {
    size_t hstart = r.pos();
    uint32_t hlen = r.u32();
    // A header has at least 6 bytes, 4 of length and 2 of type; a length of 0 would otherwise keep
    // the loop in place for ever. Type 2 needs 14, as the descriptor adds 8.
    if (hlen < 6 || hstart + hlen > end) throw ProtocolError("bad header length");
    uint16_t htype = r.u16();
    if (htype == 2 && hlen >= 14) descriptor = r.u64();
    // Jumps to the end the header declares, which passes over unknown types and over what follows
    // the descriptor.
    r.seek(hstart + hlen);
  }
  return descriptor;
}

namespace {

std::string readText(const uint8_t* p, size_t n, bool unicode) {
  return unicode ? utf16leToUtf8(p, n) : cp1252ToUtf8(p, n);
}

// Reads a PLP value (2.2.5.2.3); returns false for NULL.
bool readPlp(Reader& r, std::string& out) {
  uint64_t total = r.u64();
  // The announced total is used only to recognise NULL. The end of the value is found by the chunk
  // of length 0, so a total that is unknown in advance works as well.
  if (total == 0xFFFFFFFFFFFFFFFFull) return false;
  out.clear();
  while (true) {
    uint32_t chunk = r.u32();
    if (chunk == 0) break;
    auto p = r.bytes(chunk);
    out.append(reinterpret_cast<const char*>(p), chunk);
  }
  return true;
}

int64_t readIntLe(const uint8_t* p, size_t n, bool isSigned) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(p[k]) << (8 * k);
  // Fills the upper bytes with ones for a negative value: FE FF with n = 2 gives 0xFFFE, then -2.
  // A full 8 bytes needs no filling, and shifting by 64 would be undefined. A signed read needs n
  // of at least 1.
  if (isSigned && n < 8 && (p[n - 1] & 0x80)) v |= ~0ull << (8 * n);
  return static_cast<int64_t>(v);
}

Value decimalValue(const uint8_t* p, size_t n, uint8_t scale) {
  // p[0]: sign (1 positive), then the magnitude little-endian.
  bool positive = p[0] == 1;
  unsigned __int128 mag = 0;
  // Starts at the most significant byte, the last one, and stops before the sign at p[0]: 01 39 30
  // gives 0x3039, which is 12345. The 16 magnitude bytes readParam lets through at most just fill
  // the 128 bits.
  for (size_t k = n - 1; k >= 1; --k) mag = (mag << 8) | p[k];
  if (scale == 0 && mag <= static_cast<unsigned __int128>(INT64_MAX))
    return Value::integer(positive ? static_cast<int64_t>(mag) : -static_cast<int64_t>(mag));
  // Exact text for other values, so that nothing is lost on the way to SQLite.
  std::string digits;
  unsigned __int128 m = mag;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m);
  while (digits.size() <= scale) digits.insert(digits.begin(), '0');
  // The zeros put in front guarantee a digit before the point: magnitude 5 with scale 2 becomes
  // 005 and then 0.05.
  if (scale) digits.insert(digits.end() - scale, '.');
  double d = std::strtod(digits.c_str(), nullptr);
  return Value::real(positive ? d : -d);
}

// units counts steps of 10^-scale seconds. The nanos field really counts steps of 100 ns, ten
// million to the second, so scale 3 takes four multiplications by ten.
std::string timeText(int64_t units, uint8_t scale) {
  int64_t nanos = units;
  for (int k = scale; k < 7; ++k) nanos *= 10;
  DateTime dt;
  dt.nanos = nanos;
  return formatDateTime(dt, scale, false, true);
}

// The bytes needed for a whole day at the given scale: 8,640,000 hundredths fit in 3 bytes,
// 864,000,000 steps at scale 4 fit in 4, and 864,000,000,000 at scale 7 fit in 5. Reading and
// writing both depend on it.
size_t timeBytes(uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

}  // namespace

// Reads one parameter: name, status, type byte, then a type description and a value whose layout
// hangs on that byte. The reader must end exactly behind the value, because the next parameter
// starts there. For NULL the type name is still set and p.value keeps its default. In the nullable
// types a maximum length comes before the actual one, and an actual length of 0 means NULL.
RpcParam readParam(Reader& r) {
  RpcParam p;
  p.name = r.bVarchar();
  p.status = r.u8();
  p.type = r.u8();
  switch (p.type) {
    case 0x1F:  // NULL
      p.typeName = "int";
      return p;
    case 0x30:  // INT1
      p.typeName = "tinyint";
      p.value = Value::integer(r.u8());
      return p;
    case 0x32:  // BIT
      p.typeName = "bit";
      p.value = Value::integer(r.u8() ? 1 : 0);
      return p;
    case 0x34:
      p.typeName = "smallint";
      p.value = Value::integer(static_cast<int16_t>(r.u16()));
      return p;
    case 0x38:
      p.typeName = "int";
      p.value = Value::integer(static_cast<int32_t>(r.u32()));
      return p;
    case 0x7F:
      p.typeName = "bigint";
      p.value = Value::integer(static_cast<int64_t>(r.u64()));
      return p;
    case 0x3B: {
      p.typeName = "real";
      uint32_t bits = r.u32();
      float f;
      std::memcpy(&f, &bits, 4);
      p.value = Value::real(f);
      return p;
    }
    case 0x3E: {
      p.typeName = "float";
      uint64_t bits = r.u64();
      double d;
      std::memcpy(&d, &bits, 8);
      p.value = Value::real(d);
      return p;
    }
    case 0x26: {  // INTN
      uint8_t max = r.u8();
      p.typeName = max == 1 ? "tinyint" : max == 2 ? "smallint" : max == 8 ? "bigint" : "int";
      uint8_t len = r.u8();
      if (len == 0) return p;
      if (len != 1 && len != 2 && len != 4 && len != 8) throw ProtocolError("bad INTN length");
      // A one-byte integer is a tinyint, which runs from 0 to 255, so only the longer ones get
      // their sign extended.
      p.value = Value::integer(readIntLe(r.bytes(len), len, len != 1));
      return p;
    }
    case 0x68: {  // BITN
      r.u8();
      p.typeName = "bit";
      uint8_t len = r.u8();
      if (len == 0) return p;
      p.value = Value::integer(*r.bytes(len) ? 1 : 0);
      return p;
    }
    case 0x6D: {  // FLTN
      uint8_t max = r.u8();
      p.typeName = max == 4 ? "real" : "float";
      uint8_t len = r.u8();
      if (len == 0) return p;
      if (len == 4) {
        uint32_t bits = r.u32();
        float f;
        std::memcpy(&f, &bits, 4);
        p.value = Value::real(f);
      } else if (len == 8) {
        uint64_t bits = r.u64();
        double d;
        std::memcpy(&d, &bits, 8);
        p.value = Value::real(d);
      } else {
        throw ProtocolError("bad FLTN length");
      }
      return p;
    }
    case 0x3C:
    case 0x7A:
    case 0x6E: {  // MONEY, SMALLMONEY, MONEYN
      size_t len = p.type == 0x3C ? 8 : p.type == 0x7A ? 4 : 0;
      if (p.type == 0x6E) {
        r.u8();
        len = r.u8();
        if (len == 0) {
          p.typeName = "money";
          return p;
        }
      }
      p.typeName = len == 4 ? "smallmoney" : "money";
      int64_t v;
      if (len == 4) {
        v = static_cast<int32_t>(r.u32());
      } else if (len == 8) {
        // An 8-byte money value sends its high half first, each half little-endian, so u64() would
        // swap the two. The number counts ten-thousandths: 123400 is 12.34.
        uint64_t hi = r.u32();
        uint64_t lo = r.u32();
        v = static_cast<int64_t>((hi << 32) | lo);
      } else {
        throw ProtocolError("bad MONEY length");
      }
      p.value = Value::real(static_cast<double>(v) / 10000.0);
      return p;
    }
    case 0x6A:
    case 0x6C: {  // DECIMALN, NUMERICN
      r.u8();
      uint8_t precision = r.u8();
      uint8_t scale = r.u8();
      p.typeName = std::string(p.type == 0x6A ? "decimal(" : "numeric(") + std::to_string(precision) +
                   "," + std::to_string(scale) + ")";
      uint8_t len = r.u8();
      if (len == 0) return p;
      if (len < 2 || len > 17) throw ProtocolError("bad DECIMAL length");
      p.value = decimalValue(r.bytes(len), len, scale);
      return p;
    }
    case 0x3D:
    case 0x3A:
    case 0x6F: {  // DATETIME, SMALLDATETIME, DATETIMN
      size_t len = p.type == 0x3D ? 8 : p.type == 0x3A ? 4 : 0;
      if (p.type == 0x6F) {
        r.u8();
        len = r.u8();
        if (len == 0) {
          p.typeName = "datetime";
          return p;
        }
      }
      p.typeName = len == 4 ? "smalldatetime" : "datetime";
      DateTime dt;
      // Both datetime forms count days from 1 January 1900, while DateTime uses the day count of
      // daysFromCivil; the base converts one to the other.
      int64_t base = daysFromCivil(1900, 1, 1);
      if (len == 8) {
        int32_t days = static_cast<int32_t>(r.u32());
        uint32_t ticks = r.u32();
        dt.days = base + days;
        // A tick is 1/300 of a second, or 33333.3 steps of 100 ns, so the product is rounded: 300
        // ticks make 10,000,000, one second.
        dt.nanos = static_cast<int64_t>(std::llround(ticks * (10000000.0 / 300.0)));
        p.value = Value::text(formatDateTime(dt, 3, true, true));
      } else if (len == 4) {
        uint16_t days = r.u16();
        uint16_t mins = r.u16();
        dt.days = base + days;
        // A smalldatetime counts whole minutes, and a minute has 600,000,000 steps of 100 ns.
        dt.nanos = mins * 600000000LL;
        p.value = Value::text(formatDateTime(dt, 0, true, true));
      } else {
        throw ProtocolError("bad DATETIME length");
      }
      return p;
    }
    case 0x28: {  // DATEN
      p.typeName = "date";
      uint8_t len = r.u8();
      if (len == 0) return p;
      if (len != 3) throw ProtocolError("bad DATE length");
      DateTime dt;
      dt.days = readIntLe(r.bytes(3), 3, false);
      p.value = Value::text(formatDateTime(dt, 0, true, false));
      return p;
    }
    case 0x29: {  // TIMEN
      uint8_t scale = r.u8();
      if (scale > 7) throw ProtocolError("bad TIME scale");
      p.typeName = "time(" + std::to_string(scale) + ")";
      uint8_t len = r.u8();
      if (len == 0) return p;
      if (len != timeBytes(scale)) throw ProtocolError("bad TIME length");
      p.value = Value::text(timeText(readIntLe(r.bytes(len), len, false), scale));
      return p;
    }
    case 0x2A:
    case 0x2B: {  // DATETIME2N, DATETIMEOFFSETN
      uint8_t scale = r.u8();
      if (scale > 7) throw ProtocolError("bad DATETIME2 scale");
      p.typeName = std::string(p.type == 0x2A ? "datetime2(" : "datetimeoffset(") +
                   std::to_string(scale) + ")";
      uint8_t len = r.u8();
      if (len == 0) return p;
      size_t tb = timeBytes(scale);
      // The length must be that of the time part plus 3 bytes for the date and 2 for an offset.
      // Since it is checked here, the reads from b below stay inside the value.
      if (len != tb + 3 + (p.type == 0x2B ? 2 : 0)) throw ProtocolError("bad DATETIME2 length");
      const uint8_t* b = r.bytes(len);
      int64_t units = readIntLe(b, tb, false);
      DateTime dt;
      dt.nanos = units;
      for (int k = scale; k < 7; ++k) dt.nanos *= 10;
      dt.days = readIntLe(b + tb, 3, false);
      std::string text = formatDateTime(dt, scale, true, true);
      if (p.type == 0x2B) {
        // The value is in UTC; the offset follows in minutes.
        int16_t off = static_cast<int16_t>(b[tb + 3] | (b[tb + 4] << 8));
        // Days and time are joined into one count so that the shift to local time carries over
        // midnight: 23:30 UTC with an offset of 60 becomes 00:30 on the next day, followed by
        // +01:00.
        int64_t total = dt.days * 1440LL * 60 * 10000000 + dt.nanos + off * 600000000LL;
        dt.days = total / (1440LL * 60 * 10000000);
        dt.nanos = total % (1440LL * 60 * 10000000);
        char buf[16];
        std::snprintf(buf, sizeof buf, " %c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60,
                      std::abs(off) % 60);
        text = formatDateTime(dt, scale, true, true) + buf;
      }
      p.value = Value::text(text);
      return p;
    }
    case 0x24: {  // GUID
      r.u8();
      p.typeName = "uniqueidentifier";
      uint8_t len = r.u8();
      if (len == 0) return p;
      if (len != 16) throw ProtocolError("bad GUID length");
      const uint8_t* b = r.bytes(16);
      char buf[40];
      // The first three groups are little-endian numbers and so are printed with their bytes
      // reversed; the last eight bytes keep their order.
      std::snprintf(buf, sizeof buf,
                    "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3],
                    b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                    b[14], b[15]);
      p.value = Value::text(buf);
      return p;
    }
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF:
    case 0xA5:
    case 0xAD: {  // var/fixed char, nchar, binary with 2-byte lengths
      bool unicode = p.type == 0xE7 || p.type == 0xEF;
      bool binary = p.type == 0xA5 || p.type == 0xAD;
      uint16_t max = r.u16();
      if (!binary) r.skip(5);  // collation
      const char* base = p.type == 0xA7 ? "varchar" : p.type == 0xAF ? "char" : p.type == 0xE7 ? "nvarchar"
                         : p.type == 0xEF ? "nchar" : p.type == 0xA5 ? "varbinary" : "binary";
      // A maximum of 0xFFFF marks a (max) type, whose value comes in chunks rather than behind a
      // 2-byte length.
      if (max == 0xFFFF) {
        p.typeName = std::string(base) + "(max)";
        std::string bytes;
        if (!readPlp(r, bytes)) return p;
        if (binary) p.value = Value::blob(std::move(bytes));
        else p.value = Value::text(readText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), unicode));
        return p;
      }
      // The maximum is in bytes, so a Unicode type has half as many characters: 8000 becomes
      // nvarchar(4000).
      p.typeName = std::string(base) + "(" + std::to_string(unicode ? max / 2 : max) + ")";
      uint16_t len = r.u16();
      // Here NULL is 0xFFFF, not 0, since a length of 0 is an empty string.
      if (len == 0xFFFF) return p;
      const uint8_t* b = r.bytes(len);
      if (binary) p.value = Value::blob(std::string(reinterpret_cast<const char*>(b), len));
      else p.value = Value::text(readText(b, len, unicode));
      return p;
    }
    case 0x23:
    case 0x63:
    case 0x22: {  // TEXT, NTEXT, IMAGE
      bool unicode = p.type == 0x63;
      bool binary = p.type == 0x22;
      p.typeName = unicode ? "ntext" : binary ? "image" : "text";
      r.u32();
      if (!binary) r.skip(5);
      uint32_t len = r.u32();
      if (len == 0xFFFFFFFF) return p;
      const uint8_t* b = r.bytes(len);
      if (binary) p.value = Value::blob(std::string(reinterpret_cast<const char*>(b), len));
      else p.value = Value::text(readText(b, len, unicode));
      return p;
    }
    default:
      throw ProtocolError("unsupported parameter type 0x" + std::to_string(p.type));
  }
}

// The fixed part holds pairs of offset and length, and the strings lie behind it. Fields must be
// read in the order of the pairs, since each call to field moves the reader on by one pair.
// ProtocolError is thrown if the record or a string goes beyond its bounds.
Login parseLogin7(const std::vector<uint8_t>& data) {
  Reader r(data);
  Login l;
  uint32_t length = r.u32();
  // 94 bytes of fixed fields in TDS 7.2+, 86 before; the stand-in reads the first 72.
  if (length > data.size() || length < 86) throw ProtocolError("bad LOGIN7 length");
  l.tdsVersion = r.u32();
  l.packetSize = r.u32();
  r.skip(4 + 4 + 4);  // client version, PID, connection id
  r.skip(4);          // option flags 1-3, type flags
  r.skip(4 + 4);      // time zone, LCID
  auto field = [&](bool password) {
    uint16_t off = r.u16();
    uint16_t chars = r.u16();
    if (chars == 0) return std::string();
    // Offsets count from the start of the record and lengths are in UTF-16 units, hence the
    // doubling. length is already known to be no more than data.size(), so this check covers the
    // copy below.
    if (static_cast<size_t>(off) + chars * 2u > length) throw ProtocolError("LOGIN7 field out of range");
    std::vector<uint8_t> b(data.begin() + off, data.begin() + off + chars * 2);
    if (password) {
      // Each byte: XOR 0xA5, then swap the two nibbles (2.2.6.4).
      for (auto& c : b) {
        // The byte 0xB3 becomes 0x16 after the XOR and 0x61, the letter a, after the swap.
        c ^= 0xA5;
        c = static_cast<uint8_t>((c >> 4) | (c << 4));
      }
    }
    return utf16leToUtf8(b.data(), b.size());
  };
  l.hostName = field(false);
  l.userName = field(false);
  l.password = field(true);
  l.appName = field(false);
  l.serverName = field(false);
  r.skip(4);  // extension
  l.library = field(false);
  l.language = field(false);
  l.database = field(false);
  return l;
}

void Response::u8(uint8_t v) {
  buf_.push_back(v);
  flushFull();
}
void Response::u16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v));
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  flushFull();
}
void Response::u32(uint32_t v) {
  for (int k = 0; k < 4; ++k) buf_.push_back(static_cast<uint8_t>(v >> (8 * k)));
  flushFull();
}
void Response::u64(uint64_t v) {
  for (int k = 0; k < 8; ++k) buf_.push_back(static_cast<uint8_t>(v >> (8 * k)));
  flushFull();
}
void Response::raw(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
  flushFull();
}
// The length prefix is one byte that counts UTF-16 units, so longer text is cut to 255 units, 510
// bytes, to keep prefix and data in step.
void Response::bVarchar(std::string_view s) {
  std::vector<uint8_t> tmp;
  size_t units = appendUtf16le(tmp, s);
  if (units > 255) {
    units = 255;
    tmp.resize(510);
  }
  u8(static_cast<uint8_t>(units));
  raw(tmp.data(), tmp.size());
}
// Like bVarchar with a two-byte prefix: at most 65535 units, 131070 bytes.
void Response::usVarchar(std::string_view s) {
  std::vector<uint8_t> tmp;
  size_t units = appendUtf16le(tmp, s);
  if (units > 0xFFFF) {
    units = 0xFFFF;
    tmp.resize(0x1FFFE);
  }
  u16(static_cast<uint16_t>(units));
  raw(tmp.data(), tmp.size());
}

// Puts the 8-byte header in front of the payload and sends both in one write. The length is
// big-endian and includes the header, so n + 8 must fit in 16 bits. With no channel the reply is
// dropped, while the caller's buffering goes on as usual.
void Response::writePacket(Channel* ch, uint8_t type, uint8_t status, const uint8_t* p, size_t n,
                           uint8_t packetId) {
  if (!ch) return;  // no client: the init file
  std::vector<uint8_t> pkt(8 + n);
  pkt[0] = type;
  pkt[1] = status;
  pkt[2] = static_cast<uint8_t>((n + 8) >> 8);
  pkt[3] = static_cast<uint8_t>(n + 8);
  pkt[4] = pkt[5] = 0;
  pkt[6] = packetId;
  pkt[7] = 0;
  if (n) std::memcpy(pkt.data() + 8, p, n);
  ch->write(pkt.data(), pkt.size());
}

// Sends packets while more than one payload is waiting. With packets of 4096 bytes the payload is
// 4088: at 4088 bytes nothing goes out, at 4089 one packet does and one byte stays. Tokens may
// therefore be split across packets, and a written byte can't be changed later. packetSize_ must
// be above 8.
void Response::flushFull() {
  size_t payload = packetSize_ - 8;
  // Keep at least one byte back so that the last packet is never empty.
  size_t sent = 0;
  while (buf_.size() - sent > payload) {
    writePacket(ch_, kReply, 0x00, buf_.data() + sent, payload, packetId_++);
    sent += payload;
  }
  if (sent) buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(sent));
}

// Ends the reply: the rest goes out with the end-of-message bit, without which the client would
// keep waiting. Numbering starts at 1 again for the next reply.
void Response::finish() {
  writePacket(ch_, kReply, 0x01, buf_.data(), buf_.size(), packetId_++);
  buf_.clear();
  packetId_ = 1;
}

void Response::envChange(uint8_t type, std::string_view nv, std::string_view ov) {
  std::vector<uint8_t> a, b;
  size_t na = appendUtf16le(a, nv);
  size_t nb = appendUtf16le(b, ov);
  u8(kEnvChange);
  // The length counts what follows it: type, two length bytes and both strings. Changing from an
  // empty value to master gives 1 + 1 + 12 + 1 + 0 = 15. The strings' own prefixes count UTF-16
  // units, not bytes.
  u16(static_cast<uint16_t>(1 + 1 + a.size() + 1 + b.size()));
  u8(type);
  u8(static_cast<uint8_t>(na));
  raw(a.data(), a.size());
  u8(static_cast<uint8_t>(nb));
  raw(b.data(), b.size());
}

// The same token for binary values, whose length prefixes count bytes.
void Response::envChangeBytes(uint8_t type, const std::vector<uint8_t>& nv,
                              const std::vector<uint8_t>& ov) {
  u8(kEnvChange);
  u16(static_cast<uint16_t>(1 + 1 + nv.size() + 1 + ov.size()));
  u8(type);
  u8(static_cast<uint8_t>(nv.size()));
  raw(nv.data(), nv.size());
  u8(static_cast<uint8_t>(ov.size()));
  raw(ov.data(), ov.size());
}

// Writes an error or info token. The strings are converted first because the token's length
// precedes them and may already have been sent by the time they are written.
void Response::message(bool error, int32_t number, uint8_t state, uint8_t severity,
                       std::string_view text, std::string_view server, std::string_view proc,
                       int32_t line) {
  std::vector<uint8_t> t, s, p;
  size_t nt = appendUtf16le(t, text);
  if (nt > 0xFFFF) {
    nt = 0xFFFF;
    t.resize(0x1FFFE);
  }
  size_t ns = appendUtf16le(s, server);
  size_t np = appendUtf16le(p, proc);
  size_t len = 4 + 1 + 1 + 2 + t.size() + 1 + s.size() + 1 + p.size() + 4;
  u8(error ? kError : kInfo);
  u16(static_cast<uint16_t>(len));
  u32(static_cast<uint32_t>(number));
  u8(state);
  u8(severity);
  u16(static_cast<uint16_t>(nt));
  raw(t.data(), t.size());
  u8(static_cast<uint8_t>(ns));
  raw(s.data(), s.size());
  u8(static_cast<uint8_t>(np));
  raw(p.data(), p.size());
  u32(static_cast<uint32_t>(line));
}

void Response::loginAck(uint32_t version, std::string_view progName) {
  std::vector<uint8_t> n;
  size_t nn = appendUtf16le(n, progName);
  u8(kLoginAck);
  // Interface byte, 4 bytes of protocol version, the name's length byte, the name and 4 bytes of
  // program version.
  u16(static_cast<uint16_t>(1 + 4 + 1 + n.size() + 4));
  u8(1);  // SQL_TSQL
  // The version goes out most significant byte first.
  u8(static_cast<uint8_t>(version >> 24));
  u8(static_cast<uint8_t>(version >> 16));
  u8(static_cast<uint8_t>(version >> 8));
  u8(static_cast<uint8_t>(version));
  u8(static_cast<uint8_t>(nn));
  raw(n.data(), n.size());
  // Program version 16.0.1000 (a SQL Server 2022).
  u8(16);
  u8(0);
  u8(0x03);
  u8(0xE8);
}

// The row count has 8 bytes from TDS 7.2 on and 4 before; the wrong width would shift whatever the
// client reads next.
void Response::done(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t rowCount) {
  u8(token);
  u16(status);
  u16(curCmd);
  if (tdsVersion >= kTds72) u64(rowCount);
  else u32(static_cast<uint32_t>(rowCount));
}

void Response::returnStatus(int32_t v) {
  u8(kReturnStatus);
  u32(static_cast<uint32_t>(v));
}

// A shortcut for a nullable 4-byte integer: it writes by hand the same bytes that returnValue
// would get from typeInfo and value.
void Response::returnValueInt(uint16_t ordinal, std::string_view name, int32_t v) {
  u8(kReturnValue);
  u16(ordinal);
  bVarchar(name);
  u8(0x01);  // output parameter
  if (tdsVersion >= kTds72) u32(0);  // user type
  else u16(0);
  u16(0x0001);
  u8(0x26);
  u8(4);
  u8(4);
  u32(static_cast<uint32_t>(v));
}

namespace {

// Storage size with the sign byte: 9 digits fit in 4 bytes, 19 in 8, 28 in 12 and 38 in 16, each
// plus one.
uint8_t numericBytes(uint8_t precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

bool modernDates(uint32_t v) { return v >= kTds73A; }

}  // namespace

// Describes a column's type; value() must later encode in the same form, so the test for chunked
// values, the length limits and the text fallback for dates have to be changed in both places
// together.
void Response::typeInfo(const Column& c) {
  bool plp = c.isMax() && tdsVersion >= kTds72;
  switch (c.type) {
    case ColType::Int:
      u8(0x26);
      u8(c.size);
      break;
    case ColType::Bit:
      u8(0x68);
      u8(1);
      break;
    case ColType::Float:
      u8(0x6D);
      u8(c.size);
      break;
    case ColType::Numeric:
      u8(c.decimal ? 0x6A : 0x6C);
      u8(numericBytes(c.precision));
      u8(c.precision);
      u8(c.scale);
      break;
    case ColType::NVarChar:
      u8(0xE7);
      // Lengths go out in bytes, at most 8000 here. A (max) column is announced as 0xFFFF to
      // clients that know chunked values and as 4000 characters to older ones.
      u16(plp ? 0xFFFF : static_cast<uint16_t>(std::min<uint32_t>(c.isMax() ? 4000 : c.maxLength, 4000) * 2));
      raw(kCollation, 5);
      break;
    case ColType::VarChar:
      u8(0xA7);
      u16(plp ? 0xFFFF : static_cast<uint16_t>(std::min<uint32_t>(c.isMax() ? 8000 : c.maxLength, 8000)));
      raw(kCollation, 5);
      break;
    case ColType::VarBinary:
      u8(0xA5);
      u16(plp ? 0xFFFF : static_cast<uint16_t>(std::min<uint32_t>(c.isMax() ? 8000 : c.maxLength, 8000)));
      break;
    case ColType::DateTime:
      u8(0x6F);
      u8(8);
      break;
    case ColType::DateTime2:
    case ColType::Date:
    case ColType::Time:
      if (!modernDates(tdsVersion)) {
        // Older clients get these types as text.
        u8(0xE7);
        // Room for 27 characters of two bytes, the length of a date and time with seven decimals:
        // 10 + 1 + 8 + 1 + 7.
        u16(2 * 27);
        raw(kCollation, 5);
      } else if (c.type == ColType::Date) {
        u8(0x28);
      } else {
        u8(c.type == ColType::Time ? 0x29 : 0x2A);
        u8(c.scale);
      }
      break;
  }
}

void Response::returnValue(uint16_t ordinal, std::string_view name, const Column& c, const Value& v) {
  u8(kReturnValue);
  u16(ordinal);
  bVarchar(name);
  u8(0x01);  // output parameter
  if (tdsVersion >= kTds72) u32(0);
  else u16(0);
  u16(0x0001);  // nullable
  typeInfo(c);
  value(c, v);
}

// Starts a result set. The rows after it carry no types or names, so row() must be given the same
// columns in the same order.
void Response::colMetadata(const std::vector<Column>& cols) {
  u8(kColMetadata);
  u16(static_cast<uint16_t>(cols.size()));
  for (const auto& c : cols) {
    if (tdsVersion >= kTds72) u32(0);  // user type
    else u16(0);
    uint16_t flags = 0x0008;  // updatable: unknown
    if (c.nullable) flags |= 0x0001;
    if (c.identity) flags |= 0x0010;
    u16(flags);
    typeInfo(c);
    bVarchar(c.name);
  }
}

namespace {

// Converts a stored value to an integer, cutting off decimals; false makes value() send NULL.
// Blobs and text that is no number fail.
bool toInt(const Value& v, int64_t& out) {
  switch (v.kind) {
    case Value::Kind::Int:
      out = v.i;
      return true;
    case Value::Kind::Real:
      if (!std::isfinite(v.d)) return false;
      out = static_cast<int64_t>(v.d);
      return true;
    case Value::Kind::Text: {
      char* end = nullptr;
      std::string t = trim(v.s);
      // strtoll sets errno on overflow but doesn't clear it on success, so an old error would make
      // a good number look out of range.
      errno = 0;
      long long x = std::strtoll(t.c_str(), &end, 10);
      if (end && *end == '\0' && !t.empty() && errno == 0) {
        out = x;
        return true;
      }
      // Second try, for text such as 12.7 or 1e3, which give 12 and 1000. Whole numbers are tried
      // first because a double can't hold all integers beyond 2^53.
      double d = std::strtod(t.c_str(), &end);
      if (end && *end == '\0' && !t.empty() && std::isfinite(d)) {
        out = static_cast<int64_t>(d);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool toReal(const Value& v, double& out) {
  switch (v.kind) {
    case Value::Kind::Int:
      out = static_cast<double>(v.i);
      return true;
    case Value::Kind::Real:
      out = v.d;
      return true;
    case Value::Kind::Text: {
      std::string t = trim(v.s);
      char* end = nullptr;
      double d = std::strtod(t.c_str(), &end);
      if (t.empty() || !end || *end) return false;
      out = d;
      return true;
    }
    default:
      return false;
  }
}

std::string toText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
      return std::to_string(v.i);
    case Value::Kind::Real: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", v.d);
      return buf;
    }
    default:
      return v.s;
  }
}

// A decimal value scaled to an integer: from an integer, a real or exact text.
bool toScaled(const Value& v, uint8_t scale, bool& negative, unsigned __int128& mag) {
  negative = false;
  mag = 0;
  if (v.kind == Value::Kind::Int) {
    negative = v.i < 0;
    // Negating the smallest 64-bit integer directly would overflow, so 1 is added before the
    // negation and again afterwards in 128 bits.
    mag = negative ? static_cast<unsigned __int128>(-(v.i + 1)) + 1 : static_cast<unsigned __int128>(v.i);
    for (int k = 0; k < scale; ++k) mag *= 10;
    return true;
  }
  std::string t = v.kind == Value::Kind::Real ? [&] {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", scale, v.d);
    return std::string(buf);
  }() : trim(v.s);
  if (v.kind != Value::Kind::Real && v.kind != Value::Kind::Text) return false;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  bool any = false;
  int fracDigits = -1;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.' && fracDigits < 0) {
      fracDigits = 0;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    if (fracDigits >= 0) {
      // Text is cut, not rounded: 12.345 at scale 2 gives 1234. A real has already been rounded to
      // the scale by its formatting.
      if (fracDigits >= scale) continue;  // further digits are cut off
      ++fracDigits;
    }
    mag = mag * 10 + static_cast<unsigned>(c - '0');
  }
  if (!any) {
    // Text such as 1e5 that is a number in another form.
    double d;
    if (!toReal(v, d)) return false;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", scale, d);
    return toScaled(Value::text(buf), scale, negative, mag);
  }
  // Supplies the decimals the text lacks: 12.3 at scale 2 has read 123 with one decimal and
  // becomes 1230. Without a point all of them are added.
  for (int k = std::max(fracDigits, 0); k < scale; ++k) mag *= 10;
  // A value such as -0.001 at scale 2 is cut to zero and must not go out with a minus sign.
  if (mag == 0) negative = false;
  return true;
}

}  // namespace

// Writes one value in the form typeInfo announced for c. A value that can't be converted to a
// number or date goes out as NULL rather than as an error, since the row has already been started.
void Response::value(const Column& c, const Value& v) {
  bool null = v.isNull();
  switch (c.type) {
    case ColType::Int: {
      int64_t x;
      if (null || !toInt(v, x)) {
        u8(0);
        return;
      }
      u8(c.size);
      for (int k = 0; k < c.size; ++k) buf_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * k)));
      flushFull();
      return;
    }
    case ColType::Bit: {
      int64_t x;
      if (null || !toInt(v, x)) {
        u8(0);
        return;
      }
      u8(1);
      u8(x ? 1 : 0);
      return;
    }
    case ColType::Float: {
      double d;
      if (null || !toReal(v, d)) {
        u8(0);
        return;
      }
      u8(c.size);
      if (c.size == 4) {
        float f = static_cast<float>(d);
        // The bytes leave in the host's order, which is what the protocol wants on little-endian
        // machines.
        raw(&f, 4);
      } else {
        raw(&d, 8);
      }
      return;
    }
    case ColType::Numeric: {
      bool neg;
      unsigned __int128 mag;
      if (null || !toScaled(v, c.scale, neg, mag)) {
        u8(0);
        return;
      }
      uint8_t n = numericBytes(c.precision);
      u8(n);
      u8(neg ? 0 : 1);
      // The announced size includes the sign byte, so one byte less remains for the magnitude,
      // lowest byte first.
      for (int k = 0; k < n - 1; ++k) buf_.push_back(static_cast<uint8_t>(mag >> (8 * k)));
      flushFull();
      return;
    }
    case ColType::NVarChar:
    case ColType::VarChar:
    case ColType::VarBinary: {
      bool plp = c.isMax() && tdsVersion >= kTds72;
      if (null) {
        if (plp) u64(0xFFFFFFFFFFFFFFFFull);
        else u16(0xFFFF);
        return;
      }
      std::vector<uint8_t> bytes;
      if (c.type == ColType::NVarChar) {
        appendUtf16le(bytes, toText(v));
      } else if (c.type == ColType::VarChar) {
        std::string t = utf8ToCp1252(toText(v));
        bytes.assign(t.begin(), t.end());
      } else {
        std::string t = v.kind == Value::Kind::Blob || v.kind == Value::Kind::Text ? v.s : toText(v);
        bytes.assign(t.begin(), t.end());
      }
      if (plp) {
        u64(bytes.size());
        // An empty value gets no chunk of its own, because a chunk length of 0 is the end mark
        // written below.
        if (!bytes.empty()) {
          u32(static_cast<uint32_t>(bytes.size()));
          raw(bytes.data(), bytes.size());
        }
        u32(0);
        return;
      }
      size_t max = c.type == ColType::NVarChar ? std::min<uint32_t>(c.isMax() ? 4000 : c.maxLength, 4000) * 2
                                               : std::min<uint32_t>(c.isMax() ? 8000 : c.maxLength, 8000);
      // Cuts the value to the size announced in typeInfo; a client may reject a value longer than
      // its column.
      if (bytes.size() > max) bytes.resize(max);
      u16(static_cast<uint16_t>(bytes.size()));
      raw(bytes.data(), bytes.size());
      return;
    }
    case ColType::DateTime:
    case ColType::DateTime2:
    case ColType::Date:
    case ColType::Time: {
      DateTime dt;
      bool ok = !null && (v.kind == Value::Kind::Text) && parseDateTime(v.s, dt);
      if (c.type != ColType::DateTime && !modernDates(tdsVersion)) {
        if (!ok) {
          // These columns were announced as nvarchar to older clients, so NULL and the length take
          // two bytes here, unlike in the binary date forms.
          u16(0xFFFF);
          return;
        }
        std::string t = formatDateTime(dt, c.type == ColType::Date ? 0 : c.scale, c.type != ColType::Time,
                                       c.type != ColType::Date);
        std::vector<uint8_t> bytes;
        appendUtf16le(bytes, t);
        u16(static_cast<uint16_t>(bytes.size()));
        raw(bytes.data(), bytes.size());
        return;
      }
      if (!ok) {
        u8(0);
        return;
      }
      if (c.type == ColType::DateTime) {
        int64_t days = dt.days - daysFromCivil(1900, 1, 1);
        int64_t ticks = static_cast<int64_t>(std::llround(dt.nanos * 300.0 / 10000000.0));
        // Rounding can reach a full day: 23:59:59.999 gives 25919999.7 ticks, rounded to 25920000,
        // which is midnight. It is carried into the date, as a time must stay below 24 hours.
        if (ticks >= 300LL * 86400) {
          ticks -= 300LL * 86400;
          ++days;
        }
        u8(8);
        u32(static_cast<uint32_t>(static_cast<int32_t>(days)));
        u32(static_cast<uint32_t>(ticks));
        return;
      }
      if (c.type == ColType::Date) {
        u8(3);
        for (int k = 0; k < 3; ++k) buf_.push_back(static_cast<uint8_t>(dt.days >> (8 * k)));
        flushFull();
        return;
      }
      int64_t units = dt.nanos;
      // Reduces steps of 100 ns to the column's scale by cutting: 0.1234567 seconds at scale 3
      // takes four divisions and gives 123. Cutting can't reach the next day, so no carry is
      // needed.
      for (int k = c.scale; k < 7; ++k) units /= 10;
      size_t tb = timeBytes(c.scale);
      u8(static_cast<uint8_t>(c.type == ColType::Time ? tb : tb + 3));
      for (size_t k = 0; k < tb; ++k) buf_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(units) >> (8 * k)));
      if (c.type == ColType::DateTime2)
        for (int k = 0; k < 3; ++k) buf_.push_back(static_cast<uint8_t>(dt.days >> (8 * k)));
      flushFull();
      return;
    }
  }
}

void Response::row(const std::vector<Column>& cols, const std::vector<Value>& values) {
  u8(kRow);
  // Writes one value for each column, even if values is shorter, because the client finds the next
  // token only by reading them all; surplus values are ignored.
  for (size_t k = 0; k < cols.size(); ++k) value(cols[k], k < values.size() ? values[k] : Value());
}

}  // namespace standin::tds
