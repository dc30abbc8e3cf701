// The loopback TLS server itself, seen from libcurl as a download client would see it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/tls_server.hpp"

namespace {

// Outcome of one request: curl's transfer result, the HTTP status (left at 0 when no response line
// was read), and every body byte received before the transfer ended.
struct Fetch {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Runs one blocking GET against the server. When trust is set, the server's CA PEM is handed over
// as an in-memory blob with CURL_BLOB_COPY, so curl keeps its own copy and the const_cast data is
// never written. Without it, curl verifies against its default CA store, which rejects this
// server's certificate.
Fetch get(const support::TlsServer& server, const std::string& path, bool trust = true) {
  Fetch f;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, server.url(path).c_str());
  curl_blob blob{const_cast<char*>(server.ca_pem().data()), server.ca_pem().size(), CURL_BLOB_COPY};
  if (trust) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  // The unary plus turns the captureless lambda into a plain function pointer, the form curl's
  // varargs setopt needs. curl passes size as 1, so n is the byte count. Returning n reports every
  // byte consumed, and a smaller return would abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, n);
    return n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  f.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(c);
  return f;
}

TEST(TlsServer, ServesScriptedDownloadsAndRecordsRequests) {
  support::TlsServer server;
  // 3 << 20 is 3145728 bytes, about 192 full 16 KiB TLS records, so the reply spans many writes.
  std::string big(3 << 20, 'x');
  server.script([&](const support::HttpRequest& r) {
    support::HttpReply reply;
    if (r.target == "/missing") reply.status = 404;
    if (r.target == "/big") {
      reply.body = big;
      reply.headers = {{"Content-Type", "video/mp4"}};
      reply.write_pause = std::chrono::milliseconds(1);
    }
    if (r.target == "/cut") {
      reply.body = big;
      // The assertions below expect the client to receive exactly 1000 body bytes and then a
      // transfer error.
      reply.drop_after_written = 1000;
    }
    return reply;
  });
  auto ok = get(server, "/big");
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, big);
  EXPECT_EQ(get(server, "/missing").status, 404);
  auto cut = get(server, "/cut");
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_EQ(cut.body.size(), 1000u);
  // An untrusted client refuses the certificate.
  EXPECT_EQ(get(server, "/big", false).code, CURLE_PEER_FAILED_VERIFICATION);

  // Three HTTP requests arrive: /big, /missing and /cut. The untrusted attempt fails during the
  // handshake, before any request is sent. The lookup with "HOST" expects header names to match
  // regardless of case.
  ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(5)));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/big");
  EXPECT_EQ(reqs[0].header("HOST"), "127.0.0.1:" + std::to_string(server.port()));
}

}  // namespace
