#include "replenish/store_batch.h"

#include <fmt/format.h>

#include <unordered_set>

namespace snstock {

namespace {

// Byte offset of code point `n` (0-based) in UTF-8 text, and the number of
// code points; a serial number's positions count characters, not bytes.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view fromCodePoint(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(i);
      ++seen;
    }
  }
  return {};
}

// The first serial number that the answer holds a second time, if any.
const std::string* repeated(const std::vector<std::string>& serials) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(serials.size());
  for (const std::string& code : serials)
    if (!seen.insert(code).second) return &code;
  return nullptr;
}

}  // namespace

Error storeBatch(db::Tx& tx, const db::Record& product, std::string_view resCode,
                 const Rescode& rule, const std::vector<std::string>& serials,
                 std::string_view archivePath, [[maybe_unused]] int32_t batchSize) {
  // A number handed out twice cannot be trusted once: nothing of the answer
  // is stored, and the operator is pointed at the archived answer.
  if (const std::string* code = repeated(serials))
    return Error::permanent(fmt::format(
        "the answer holds serial number {} more than once (archive file {}): the batch is not stored",
        *code, archivePath));

  // Added up as bigint: an int sum fails on the server (error 8115) once
  // the numbers recorded pass 2^31.
  db::Row block = tx.getOne("select sum(cast(amount as bigint))/50000 as dataID from sn_record");
  if (block.error) return block.error;
  const int32_t dataID = block["dataID"].readInt();

  const int32_t received = static_cast<int32_t>(serials.size());
  // The insert and the select travel as one batch, so SCOPE_IDENTITY() is
  // the identity this very insert created.
  db::Row inserted = tx.getOne(
      "INSERT INTO sn_record(dataID,plantId,resCode,typeFlag,amount,freeAmount,SNFile) "
      "VALUES(?,?,?,?,?,?,?);SELECT insertID =  SCOPE_IDENTITY()",
      {db::Param(db::Param::List{dataID, product["plantId"].readInt(), std::string(resCode),
                                 rule.Type, received, received, std::string(archivePath)})});
  if (inserted.error) return inserted.error;
  const int32_t insertID = inserted["insertID"].readInt();
  if (insertID == 0) return Error::of("sn_record:Insert error");

  // SSCC numbers (type 1) keep "1" and everything from the 11th character;
  // SGTIN numbers everything from the 19th.
  const bool sscc = rule.Type == 1;
  const size_t start = sscc ? 10 : 18;
  db::RowSet codes{{"code", "snCode"}, {}};
  codes.rows.reserve(serials.size());
  for (const std::string& code : serials) {
    const size_t length = codePoints(code);
    if (length < start)
      return Error::permanent(fmt::format(
          "serial number too short: snCode starts at character {}, serial number has {} characters",
          start, length));
    std::string snCode = sscc ? "1" : "";
    snCode += fromCodePoint(code, start);
    codes.rows.push_back({code, std::move(snCode)});
  }
  // The rows go in as few statements as the server takes, not one round
  // trip per number; the batch's shared values are bound once per statement.
  auto [changed, err] = tx.insertRows(
      "sn_code", {{"dataID", dataID}, {"resCode", std::string(resCode)}, {"fileID", insertID}},
      codes);
  (void)changed;
  if (err) return err;
  return {};
}

}  // namespace snstock
