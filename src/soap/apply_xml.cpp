// applyXml: the request document for one batch, written as a fixed text with
// its values filled in. The layout (tabs, line feeds, the "Optional:"
// comments, no declaration, no final line feed) is what the serial-number
// service has always been sent, so it is kept byte for byte.

#include <fmt/format.h>

#include <string>

#include "config/reader.h"
#include "soap/soap.h"

namespace snstock {

namespace {

// resCode comes out of the database, kept by other systems. Escaping the
// three markup characters keeps any value inside its element; ordinary codes
// (digits) come out unchanged.
std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // A control character as a reference: the same text to the
        // service, and no line break in the logged document.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        else
          out += c;
    }
  }
  return out;
}

}  // namespace

std::string applyXml(int32_t type, int32_t batchSize, std::string_view resCode) {
  const bool sscc = type == 1;
  const std::string_view encodingType = sscc ? "SSCC" : "SGTIN";
  const std::string_view keyName = sscc ? "COMPANY_PREFIX" : "GTIN";
  std::string keyValue = escapeText(resCode);
  if (sscc) keyValue += "|0";

  // Sender first, then receiver; both exactly as configured.
  const std::string sender = config::readText("apply.info.Sender");
  const std::string receiver = config::readText("apply.info.Receiver");

  return fmt::format(
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:urn=\"urn:tracelink:soap\">\n"
      "\t\t<soapenv:Header>\n"
      "\t\t</soapenv:Header>\n"
      "\t\t<soapenv:Body>\n"
      "\t\t<urn:serialNumbersRequest>\n"
      "\t\t\t<!--Optional:-->\n"
      "\t\t\t<SendingSystem>{}</SendingSystem>\n"
      "\t\t\t<!--Optional:-->\n"
      "\t\t\t<ReceivingSystem>{}</ReceivingSystem>\n"
      "\t\t\t<!--Optional:-->\n"
      "\t\t\t<IdType>GS1_SER</IdType>\n"
      "\t\t\t<!--Optional:-->\n"
      "\t\t\t<EncodingType>{}</EncodingType>\n"
      "\t\t\t<!--Optional:-->\n"
      "\t\t\t<Size>{}</Size>\n"
      "\t\t\t<!--Optional:-->\n"
      "\t\t\t<ObjectKey>\n"
      "\t\t\t\t<!--Optional:-->\n"
      "\t\t\t\t<Name>{}</Name>\n"
      "\t\t\t\t<!--Optional:-->\n"
      "\t\t\t\t<Value>{}</Value>\n"
      "\t\t\t</ObjectKey>\n"
      "\t\t\t\n"
      "\t\t</urn:serialNumbersRequest>\n"
      "\t\t</soapenv:Body>\n"
      "\t</soapenv:Envelope>",
      sender, receiver, encodingType, batchSize, keyName, keyValue);
}

}  // namespace snstock
