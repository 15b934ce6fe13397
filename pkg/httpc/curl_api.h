// libcurl's entry points, loaded from the shared library on first use rather
// than linked. libcurl pulls in some thirty libraries of its own (TLS, Kerberos,
// LDAP, SSH, ...); linking it made every start of the agent pay for binding
// them, even commands that never send a request. <curl/curl.h> and the
// OpenSSL headers are used for their types and constants only: the few
// OpenSSL functions httpc needs come from the libcrypto and libssl that
// libcurl itself loads.
#pragma once

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "pkg/base/error.h"

namespace quenlor::httpc {

/// The libcurl functions httpc uses; the types come from <curl/curl.h>, so a
/// signature can't drift from the header's. setopt and getinfo are variadic
/// as in the header.
struct CurlAPI {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_mime_init) mime_init;
  decltype(&curl_mime_free) mime_free;
  decltype(&curl_mime_addpart) mime_addpart;
  decltype(&curl_mime_name) mime_name;
  decltype(&curl_mime_data) mime_data;
  decltype(&curl_mime_data_cb) mime_data_cb;
  decltype(&curl_mime_headers) mime_headers;

  /// For adding trusted certificates in CURLOPT_SSL_CTX_FUNCTION. All null
  /// when libcurl isn't built with OpenSSL (see has_openssl).
  decltype(&PEM_read_X509) pem_read_x509;
  decltype(&X509_free) x509_free;
  decltype(&X509_STORE_add_cert) x509_store_add_cert;
  decltype(&SSL_CTX_get_cert_store) ssl_ctx_get_cert_store;
  bool has_openssl;
};

/// The shared library LoadCurl opens.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

/// libcurl, loaded and globally initialised once per process on the first
/// call; later calls (from any thread) return the same table or the same
/// error: "HTTP support isn't available: libcurl.so.4 can't be loaded: ...".
/// The library stays loaded until the process ends.
base::Result<const CurlAPI*> LoadCurl();

/// Opens `library` and resolves every function, without caching and without
/// global initialisation. Fails when a libcurl function is missing; the OpenSSL
/// ones are optional. On failure nothing stays loaded. For LoadCurl and tests.
base::Result<CurlAPI> OpenCurl(const char* library);

}  // namespace quenlor::httpc
