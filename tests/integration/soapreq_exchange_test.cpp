// The exchange against an HTTP server on loopback: what goes on the wire,
// what is archived, and every failure row with its message and archive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "soap/soap.h"
#include "soapreq_fixture.h"

namespace snstock::soaptest {
namespace {

namespace fs = std::filesystem;

TEST_F(ExchangeTest, PostsTheDocumentAndArchivesTheAnswer) {
  const std::string body = serialAnswer({"0101", "0102", " 0103 "});
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/xml");
  });
  configure(fmt::format("http://127.0.0.1:{}/sn/api", server.port()), "svc", kPassword);

  SoapResult r = request(0, 3, "01234567890128");
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.serials, (std::vector<std::string>{"0101", "0102", " 0103 "}));
  EXPECT_EQ(r.archivePath, kArchive);
  EXPECT_EQ(testing::readFile(kArchive), body);

  const Seen seen = server.seen();
  const std::string document = applyXml(0, 3, "01234567890128");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/sn/api");
  EXPECT_EQ(seen.body, document);
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(document.size()));
  EXPECT_EQ(seen.header("User-Agent"), "gowsdl/0.1");
  EXPECT_EQ(seen.header("Authorization"), "Basic c3ZjOnBhNTUtdzByZCE=");  // svc:pa55-w0rd!
  EXPECT_FALSE(seen.has("Content-Type"));
  EXPECT_FALSE(seen.has("Expect"));
  EXPECT_FALSE(seen.has("SOAPAction"));

  // The document is logged in full first; the archive message is the last.
  const auto start = out_.find(filled("APLY_SOAP_START", document));
  const auto file = out_.find(filled("APLY_SOAP_FILE", kArchive));
  ASSERT_NE(start, std::string::npos) << out_;
  ASSERT_NE(file, std::string::npos) << out_;
  EXPECT_LT(start, file);
  EXPECT_EQ(out_.find("码申请", file + 1), std::string::npos) << out_;
}

TEST_F(ExchangeTest, EmptyCredentialsAreStillSent) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(serialAnswer({}), "text/xml");
  });
  configure(fmt::format("http://127.0.0.1:{}/", server.port()), "", "");
  SoapResult r = request(1, 5, "1234567");
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_TRUE(r.serials.empty());
  EXPECT_EQ(server.seen().header("Authorization"), "Basic Og==");
  EXPECT_NE(server.seen().body.find("<Value>1234567|0</Value>"), std::string::npos);
}

TEST_F(ExchangeTest, AnswersAreArchivedWhateverTheirStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
    std::string key;
    std::string value;
  } cases[] = {
      {"fault with status 500",
       500,
       "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body><S:Fault>"
       "<detail><tl:Fault xmlns:tl=\"urn:tracelink\"><Code>500</Code><Reason>busy</Reason>"
       "<Detail>retry</Detail></tl:Fault></detail></S:Fault></S:Body></S:Envelope>",
       "500;busy;retry", "APLY_SOAPPARSE_READERR", "500;busy;retry"},
      {"401 with an empty body", 401, "",
       "HTTP 401: the service refused the credentials (check SoapUser and SoapPass); "
       "the answer is empty",
       "APLY_SOAPPARSE_READERR",
       "HTTP 401: the service refused the credentials (check SoapUser and SoapPass); "
       "the answer is empty"},
      {"gateway error page", 502, "<html><body>Bad Gateway</body></html>",
       "HTTP 502; the answer cannot be read: XML PARSE ERROR", "APLY_SOAPPARSE_READERR",
       "HTTP 502; the answer cannot be read: XML PARSE ERROR"},
      {"503 with a broken body", 503, "<a><b></a>", "HTTP 503; the answer cannot be read: line 1:",
       "APLY_SOAPPARSE_READERR", "HTTP 503; the answer cannot be read: line 1:"},
      {"404 with a service answer lacking its parts", 404,
       "<ns2:r xmlns:ns2=\"urn:tracelink:soap\"/>",
       "HTTP 404: no service at the configured SoapUrl; the answer cannot be read: "
       "XML PARSE ERROR: the service's answer holds no SNResponse",
       "APLY_SOAPPARSE_READERR",
       "HTTP 404: no service at the configured SoapUrl; the answer cannot be read: "
       "XML PARSE ERROR: the service's answer holds no SNResponse"},
      // A 2xx answer that cannot be read stays the reader's own failure.
      {"200 with an empty body", 200, "", "XML PARSE ERROR", "APLY_SOAPPARSE_XMLERROR", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("doc");
    TestServer server([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.body = c.body;
    });
    configure(fmt::format("http://127.0.0.1:{}/", server.port()));
    SoapResult r = request(0, 10, "01234567890128");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.text().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(r.serials.empty());
    EXPECT_EQ(r.archivePath, "");
    ASSERT_TRUE(fs::exists(kArchive));
    EXPECT_EQ(testing::readFile(kArchive), c.body);
    // "请求成功" only for a 2xx answer.
    const bool success = c.status / 100 == 2;
    EXPECT_EQ(logged(out_, "APLY_SOAP_FILE", kArchive), success) << out_;
    EXPECT_EQ(out_.find(fmt::format("码申请:服务器返回HTTP状态{},写入本地文件成功,文件名:{}", c.status,
                                    kArchive)) != std::string::npos,
              !success) << out_;
    // Refused credentials are a kind of their own: the run asks no more.
    EXPECT_EQ(r.error.kind() == ErrorKind::Refused, c.status == 401);
    EXPECT_NE(out_.find(filled(c.key, c.value)), std::string::npos) << out_;
    // One reader message per answer: the status does not add a second.
    const std::string other = c.key == "APLY_SOAPPARSE_READERR" ? "APLY_SOAPPARSE_XMLERROR"
                                                                : "APLY_SOAPPARSE_READERR";
    EXPECT_EQ(out_.find(filled(other)), std::string::npos) << out_;
  }
}

// A socket that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ExchangeTest, FailedExchangesLogTheClientErrorAndArchiveNothing) {
  const std::string big(5000, 'x');
  TestServer sized([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  TestServer chunked([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 5; ++i) sink.write(big.data(), 1000);
      sink.done();
      return true;
    });
  });
  SilentListener silent;
  const int refused = testing::freePort();
  const std::string limits = "SoapTimeout = 1\nSoapConnectTimeout = 1\nSoapMaxAnswerBytes = 4096\n";

  struct Case {
    const char* name;
    std::string config;  // whole file; empty: the test environment with `url`
    std::string url;
    std::string errorPart;
  } cases[] = {
      {"no environment configured", "[apply.info]\nSender = \"x\"\n", "", "URL"},
      {"refused connection", "", fmt::format("http://127.0.0.1:{}/", refused), "onnect"},
      {"credentials in the URL are not shown",
       "", fmt::format("http://svc:{}@127.0.0.1:{}/", kPassword, refused), "onnect"},
      {"unsupported scheme", "", "ftp://127.0.0.1/", "ftp"},
      {"server never answers", "", fmt::format("http://127.0.0.1:{}/", silent.port()),
       "timed out"},
      {"answer larger than the bound", "", fmt::format("http://127.0.0.1:{}/", sized.port()),
       "larger than 4096"},
      {"chunked answer larger than the bound", "",
       fmt::format("http://127.0.0.1:{}/", chunked.port()), "larger than 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config.empty()) {
      configure(c.url, "svc", kPassword, limits);
    } else {
      writeConfig(c.config);
    }
    SoapResult r = request(0, 1, "01234567890128");
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error.text().find(c.errorPart), std::string::npos) << r.error.text();
    EXPECT_TRUE(r.serials.empty());
    EXPECT_EQ(r.archivePath, "");
    EXPECT_TRUE(logged(out_, "APLY_SOAP_START", applyXml(0, 1, "01234567890128"))) << out_;
    EXPECT_TRUE(logged(out_, "APLY_SOAP_REQERR", r.error.text())) << out_;
    EXPECT_FALSE(fs::exists("doc"));
  }
}

TEST_F(ExchangeTest, ArchiveThatCannotBeWrittenFailsTheCall) {
  TestServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(serialAnswer({"1"}), "text/xml");
  });
  configure(fmt::format("http://127.0.0.1:{}/", server.port()));
  testing::writeFile("doc", "a file where the folder should be");

  SoapResult r = request(0, 1, "01234567890128");
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.error.text().empty());
  EXPECT_TRUE(r.serials.empty());
  EXPECT_EQ(r.archivePath, "");
  EXPECT_TRUE(logged(out_, "APLY_SOAP_REQWRTERR", r.error.text())) << out_;
  EXPECT_EQ(out_.find(filled("APLY_SOAP_FILE", "")), std::string::npos) << out_;
}

TEST_F(ExchangeTest, AnswersWithinOneSecondGetFilesOfTheirOwn) {
  int n = 0;
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(serialAnswer({std::to_string(++n)}), "text/xml");
  });
  configure(fmt::format("http://127.0.0.1:{}/", server.port()));

  const std::string paths[] = {kArchive, "doc/request/202106/20210630235959-1.xml",
                               "doc/request/202106/20210630235959-2.xml"};
  for (int i = 0; i < 3; ++i) {
    SoapResult r = request(0, 1, "01234567890128");
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.archivePath, paths[i]);
    EXPECT_EQ(r.serials, std::vector<std::string>{std::to_string(i + 1)});
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::readFile(paths[i]), serialAnswer({std::to_string(i + 1)}));
  }
}

}  // namespace
}  // namespace snstock::soaptest
