// The exchange over HTTPS with a CA made for the test, and against the
// serial-number service simulator over HTTP and HTTPS.
#include <set>

#include "soap/soap.h"
#include "sim_support.h"
#include "soapreq_fixture.h"

namespace snstock::soaptest {
namespace {

namespace fs = std::filesystem;

const std::string kRefused =
    "HTTP 401: the service refused the credentials (check SoapUser and SoapPass); "
    "the answer is empty";

class SimulatorTest : public ExchangeTest {
 protected:
  testing::TempDir certs_;
};

TEST_F(SimulatorTest, HttpsCertificatesAreVerified) {
  ASSERT_EQ(testing::makeCertificates(certs_.path()), "");
  const std::string cert = (certs_ / "server.pem").string();
  const std::string key = (certs_ / "server.key").string();
  auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls->is_valid());
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(serialAnswer({"1", "2"}), "text/xml");
  }, std::move(tls));
  const std::string url = fmt::format("https://127.0.0.1:{}/", server.port());

  // Unknown CA: a failed exchange, nothing archived.
  configure(url);
  SoapResult untrusted = request(0, 2, "01234567890128");
  ASSERT_TRUE(untrusted.error);
  EXPECT_TRUE(logged(out_, "APLY_SOAP_REQERR", untrusted.error.text())) << out_;
  EXPECT_FALSE(fs::exists("doc"));

  // The same server trusted through the configured CA bundle.
  configure(url, "svc", kPassword, "SoapCaFile = \"" + (certs_ / "ca.pem").string() + "\"\n");
  SoapResult trusted = request(0, 2, "01234567890128");
  ASSERT_FALSE(trusted.error) << trusted.error.text();
  EXPECT_EQ(trusted.serials, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(trusted.archivePath, kArchive);
}

// GS1 mod-10 check over all digits but the last.
bool checkDigitOk(const std::string& digits) {
  int sum = 0;
  int weight = 3;
  for (size_t i = digits.size() - 1; i-- > 0;) {
    sum += (digits[i] - '0') * weight;
    weight = weight == 3 ? 1 : 3;
  }
  return digits.back() - '0' == (10 - sum % 10) % 10;
}

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The simulator with this suite's password and answers of at most 500 numbers.
class Simulator {
 public:
  explicit Simulator(const fs::path& log, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--password", kPassword, "--max-size", "500"});
    child_ = testing::startSimulator(port_, log, extra);
  }
  int port() const { return port_; }
  bool ready() const { return child_ != nullptr; }
  int stop() { return child_->stop(); }

 private:
  int port_ = 0;
  std::unique_ptr<testing::Child> child_;
};

TEST_F(SimulatorTest, AnswersRealRequestsWithUniqueNumbers) {
  Simulator sim(certs_ / "sim.log");
  ASSERT_TRUE(sim.ready());
  configure(fmt::format("http://127.0.0.1:{}/", sim.port()));

  std::set<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    SoapResult sgtin = request(0, 300, "01234567890128");
    ASSERT_FALSE(sgtin.error) << sgtin.error.text();
    ASSERT_EQ(sgtin.serials.size(), 300u);
    for (const auto& s : sgtin.serials) {
      EXPECT_EQ(s.rfind("010123456789012821", 0), 0u) << s;
      EXPECT_GT(s.size(), 18u) << s;
      EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
    }
    SoapResult sscc = request(1, 200, "1234567");
    ASSERT_FALSE(sscc.error) << sscc.error.text();
    ASSERT_EQ(sscc.serials.size(), 200u);
    for (const auto& s : sscc.serials) {
      ASSERT_EQ(s.size(), 20u) << s;
      EXPECT_EQ(s.rfind("0001234567", 0), 0u) << s;  // "00", extension 0, the prefix
      EXPECT_TRUE(allDigits(s) && checkDigitOk(s.substr(2))) << s;
      EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
    }
  }

  // Above --max-size: an exception answer.
  SoapResult tooMany = request(0, 501, "01234567890128");
  ASSERT_TRUE(tooMany.error);
  EXPECT_EQ(tooMany.error.text(), "RFID-1001;Requested size 501 exceeds the maximum of 500");

  // Wrong credentials: 401 with an empty body, which says so.
  configure(fmt::format("http://127.0.0.1:{}/", sim.port()), "svc", "wrong");
  SoapResult refused = request(0, 1, "01234567890128");
  EXPECT_EQ(refused.error.text(), kRefused);
  EXPECT_TRUE(logged(out_, "APLY_SOAPPARSE_READERR", kRefused)) << out_;
  EXPECT_FALSE(logged(out_, "APLY_SOAPPARSE_XMLERROR", "")) << out_;
  EXPECT_TRUE(fs::exists(kArchive));
  EXPECT_EQ(sim.stop(), 0);

  // One line per request, without the password.
  const std::string log = testing::readFile(certs_ / "sim.log");
  EXPECT_NE(log.find("user=svc type=SGTIN code=01234567890128 size=300 serials 300"),
            std::string::npos) << log;
  EXPECT_NE(log.find("type=SSCC code=1234567|0 size=200 serials 200"), std::string::npos) << log;
  EXPECT_NE(log.find("size=501 exception RFID-1001"), std::string::npos) << log;
  EXPECT_NE(log.find("401 (credentials)"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST_F(SimulatorTest, ServesHttpsAndItsModes) {
  ASSERT_EQ(testing::makeCertificates(certs_.path()), "");
  Simulator sim(certs_ / "sim.log", {"--tls-cert", (certs_ / "server.pem").string(),
                                     "--tls-key", (certs_ / "server.key").string()});
  ASSERT_TRUE(sim.ready());
  configure(fmt::format("https://127.0.0.1:{}/", sim.port()), "svc", kPassword,
            "SoapCaFile = \"" + (certs_ / "ca.pem").string() + "\"\n");
  SoapResult r = request(0, 5, "01234567890128");
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.serials.size(), 5u);


  // The modes the end-to-end tests use to provoke each kind of answer.
  struct Mode {
    std::vector<std::string> args;
    std::string error;
  } modes[] = {
      {{"--mode", "fault"}, "500;Simulated fault;sn-service-sim"},
      {{"--mode", "exception"}, "RFID-9999;Simulated exception"},
      {{"--mode", "empty401"}, kRefused},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.args[1]);
    Simulator sim(certs_ / "modes.log", m.args);
    ASSERT_TRUE(sim.ready());
    configure(fmt::format("http://127.0.0.1:{}/", sim.port()));
    EXPECT_EQ(request(0, 5, "01234567890128").error.text(), m.error);
  }

  Simulator shortened(certs_ / "modes.log", {"--short-serial"});
  ASSERT_TRUE(shortened.ready());
  configure(fmt::format("http://127.0.0.1:{}/", shortened.port()));
  SoapResult s = request(1, 3, "1234567");
  ASSERT_FALSE(s.error) << s.error.text();
  ASSERT_EQ(s.serials.size(), 3u);
  EXPECT_EQ(s.serials[0].size(), 20u);
  EXPECT_EQ(s.serials[2].size(), 10u);
}

}  // namespace
}  // namespace snstock::soaptest
