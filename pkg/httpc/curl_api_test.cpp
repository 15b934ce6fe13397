#include "pkg/httpc/curl_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpc/httpc.h"
#include "testsupport/standin.h"

namespace quenlor::httpc {
namespace {

using testsupport::StandIn;

bool CurlInProcess() {
  void* h = dlopen(kCurlLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(CurlAPI, ResolvesEveryFunction) {
  auto api = OpenCurl(kCurlLibrary);
  ASSERT_TRUE(api) << api.error().message();
  const void* fns[] = {
      reinterpret_cast<const void*>(api->global_init),     reinterpret_cast<const void*>(api->easy_init),
      reinterpret_cast<const void*>(api->easy_cleanup),    reinterpret_cast<const void*>(api->easy_setopt),
      reinterpret_cast<const void*>(api->easy_getinfo),    reinterpret_cast<const void*>(api->easy_strerror),
      reinterpret_cast<const void*>(api->multi_init),      reinterpret_cast<const void*>(api->multi_cleanup),
      reinterpret_cast<const void*>(api->multi_add_handle), reinterpret_cast<const void*>(api->multi_remove_handle),
      reinterpret_cast<const void*>(api->multi_perform),   reinterpret_cast<const void*>(api->multi_poll),
      reinterpret_cast<const void*>(api->multi_wakeup),    reinterpret_cast<const void*>(api->multi_info_read),
      reinterpret_cast<const void*>(api->multi_strerror),  reinterpret_cast<const void*>(api->slist_append),
      reinterpret_cast<const void*>(api->slist_free_all),  reinterpret_cast<const void*>(api->share_init),
      reinterpret_cast<const void*>(api->share_setopt),    reinterpret_cast<const void*>(api->share_cleanup),
      reinterpret_cast<const void*>(api->mime_init),       reinterpret_cast<const void*>(api->mime_free),
      reinterpret_cast<const void*>(api->mime_addpart),    reinterpret_cast<const void*>(api->mime_name),
      reinterpret_cast<const void*>(api->mime_data),       reinterpret_cast<const void*>(api->mime_data_cb),
      reinterpret_cast<const void*>(api->mime_headers),
      // This machine's libcurl.so.4 is the OpenSSL build.
      reinterpret_cast<const void*>(api->pem_read_x509),   reinterpret_cast<const void*>(api->x509_free),
      reinterpret_cast<const void*>(api->x509_store_add_cert), reinterpret_cast<const void*>(api->ssl_ctx_get_cert_store),
  };
  static_assert(sizeof(fns) == offsetof(CurlAPI, has_openssl), "a function of CurlAPI is not checked here");
  for (const void* f : fns) EXPECT_NE(f, nullptr);
  EXPECT_TRUE(api->has_openssl);
  EXPECT_STREQ(api->easy_strerror(CURLE_OK), "No error");
}

TEST(CurlAPI, ExplainsWhyLibcurlIsUnusable) {
  struct Case {
    const char* library;
    std::string want_prefix;
    std::string want_detail;  // from dlerror
  } cases[] = {
      {"libquenlor-absent.so.9", "HTTP support isn't available: libquenlor-absent.so.9 can't be loaded: ",
       "libquenlor-absent.so.9"},
      // A library that loads but isn't libcurl.
      {"libm.so.6", "HTTP support isn't available: libm.so.6 can't be used: ", "curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto api = OpenCurl(c.library);
    ASSERT_FALSE(api);
    const std::string& msg = api.error().message();
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.want_detail, c.want_prefix.size()), std::string::npos) << msg;
  }
}

TEST(CurlAPI, OpenSSLPartIsOptional) {
  // The GnuTLS build of libcurl, when this machine has it.
  auto api = OpenCurl("libcurl-gnutls.so.4");
  if (!api) GTEST_SKIP() << api.error().message();
  EXPECT_FALSE(api->has_openssl);
  EXPECT_EQ(api->pem_read_x509, nullptr);
  EXPECT_EQ(api->ssl_ctx_get_cert_store, nullptr);
  EXPECT_NE(api->easy_init, nullptr);
}

TEST(CurlAPI, LoadsOnceForAllThreads) {
  std::vector<const CurlAPI*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&got, i] {
      auto api = LoadCurl();
      if (api) got[i] = *api;
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const CurlAPI* p : got) EXPECT_EQ(p, got[0]);
}

// Runs in a fresh process (the threadsafe death-test style re-executes this
// test alone), so nothing else has loaded libcurl yet.
TEST(CurlAPI, NotLoadedUntilTheFirstRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          bool at_start = CurlInProcess();
          Client client;
          bool with_client = CurlInProcess();
          StandIn server;
          server.Route("GET", "/ping", [](const StandIn::Request&) { return StandIn::Reply(200, "pong"); });
          auto r = client.Do({.url = server.URL() + "/ping"});
          bool after_request = CurlInProcess();
          std::fprintf(stderr, "at_start=%d with_client=%d after_request=%d answer=%s\n", at_start, with_client,
                       after_request, r ? r->body.c_str() : r.error().what());
        }  // the stand-in's folder goes before the exit, which runs no destructors of this scope
        std::exit(0);
      },
      testing::ExitedWithCode(0), "at_start=0 with_client=0 after_request=1 answer=pong");
}

}  // namespace
}  // namespace quenlor::httpc
