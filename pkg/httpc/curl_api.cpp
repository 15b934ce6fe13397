#include "pkg/httpc/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <utility>

namespace quenlor::httpc {

namespace {

constexpr const char* kUnavailable = "HTTP support isn't available: ";

std::string DlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

/// Looks `name` up in `lib` and stores it in `slot`; the dlerror text when absent.
template <typename F>
bool Resolve(void* lib, const char* name, F& slot, std::string& error) {
  dlerror();  // a stale error would be taken for this lookup's
  void* sym = dlsym(lib, name);
  if (!sym) {
    error = DlError();
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

base::Result<CurlAPI> OpenCurl(const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return base::Fail(std::string(kUnavailable) + library + " can't be loaded: " + DlError());

  CurlAPI api{};
  std::string error;
  bool ok = Resolve(lib, "curl_global_init", api.global_init, error) &&
            Resolve(lib, "curl_easy_init", api.easy_init, error) &&
            Resolve(lib, "curl_easy_cleanup", api.easy_cleanup, error) &&
            Resolve(lib, "curl_easy_setopt", api.easy_setopt, error) &&
            Resolve(lib, "curl_easy_getinfo", api.easy_getinfo, error) &&
            Resolve(lib, "curl_easy_strerror", api.easy_strerror, error) &&
            Resolve(lib, "curl_multi_init", api.multi_init, error) &&
            Resolve(lib, "curl_multi_cleanup", api.multi_cleanup, error) &&
            Resolve(lib, "curl_multi_add_handle", api.multi_add_handle, error) &&
            Resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, error) &&
            Resolve(lib, "curl_multi_perform", api.multi_perform, error) &&
            Resolve(lib, "curl_multi_poll", api.multi_poll, error) &&
            Resolve(lib, "curl_multi_wakeup", api.multi_wakeup, error) &&
            Resolve(lib, "curl_multi_info_read", api.multi_info_read, error) &&
            Resolve(lib, "curl_multi_strerror", api.multi_strerror, error) &&
            Resolve(lib, "curl_slist_append", api.slist_append, error) &&
            Resolve(lib, "curl_slist_free_all", api.slist_free_all, error) &&
            Resolve(lib, "curl_share_init", api.share_init, error) &&
            Resolve(lib, "curl_share_setopt", api.share_setopt, error) &&
            Resolve(lib, "curl_share_cleanup", api.share_cleanup, error) &&
            Resolve(lib, "curl_mime_init", api.mime_init, error) &&
            Resolve(lib, "curl_mime_free", api.mime_free, error) &&
            Resolve(lib, "curl_mime_addpart", api.mime_addpart, error) &&
            Resolve(lib, "curl_mime_name", api.mime_name, error) &&
            Resolve(lib, "curl_mime_data", api.mime_data, error) &&
            Resolve(lib, "curl_mime_data_cb", api.mime_data_cb, error) &&
            Resolve(lib, "curl_mime_headers", api.mime_headers, error);
  if (!ok) {
    dlclose(lib);
    return base::Fail(std::string(kUnavailable) + library + " can't be used: " + error);
  }
  // Found among libcurl's own dependencies when it is built with OpenSSL.
  api.has_openssl = Resolve(lib, "PEM_read_X509", api.pem_read_x509, error) &&
                    Resolve(lib, "X509_free", api.x509_free, error) &&
                    Resolve(lib, "X509_STORE_add_cert", api.x509_store_add_cert, error) &&
                    Resolve(lib, "SSL_CTX_get_cert_store", api.ssl_ctx_get_cert_store, error);
  if (!api.has_openssl) {
    api.pem_read_x509 = nullptr;
    api.x509_free = nullptr;
    api.x509_store_add_cert = nullptr;
    api.ssl_ctx_get_cert_store = nullptr;
  }
  return api;  // the handle is deliberately kept: the functions live in it
}

base::Result<const CurlAPI*> LoadCurl() {
  static std::once_flag once;
  // Never freed: clients destroyed during exit may still need the table.
  static const base::Result<CurlAPI>* loaded = nullptr;
  std::call_once(once, [] {
    auto api = OpenCurl(kCurlLibrary);
    if (api) {
      CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT);
      if (rc != CURLE_OK) api = base::Fail(std::string(kUnavailable) + "libcurl couldn't start: " + api->easy_strerror(rc));
    }
    loaded = new base::Result<CurlAPI>(std::move(api));
  });
  if (!*loaded) return base::Fail(loaded->error());
  return &**loaded;
}

}  // namespace quenlor::httpc
