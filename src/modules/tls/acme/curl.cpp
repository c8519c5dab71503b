// The libcurl transport (transport.h).
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "core/text.h"
#include "modules/tls/acme/transport.h"
#include "storage/storage.h"

namespace kiln::modules::tls::acme {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
// The extra roots, parsed once and added to the store of every connection.
using Roots = std::vector<X509Ptr>;

// Parses the bundle into certificates that every connection can share. A bundle without any
// certificate is an error, so a configured file cannot silently have no effect.
Result<std::shared_ptr<const Roots>> readRoots(const std::string& path) {
  auto text = storage::ReadFile(path);
  if (!text) return fail(text.error().wrap("acme: read ca"));
  // 16 << 20 is 16777216 bytes; the cap also keeps the size within the int that BIO_new_mem_buf
  // takes.
  if (text->size() > (16 << 20)) return fail("acme: read ca: file larger than 16 MiB");
  auto roots = std::make_shared<Roots>();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                &BIO_free);
  if (!bio) return fail("acme: read ca: out of memory");
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) roots->emplace_back(cert);
  ERR_clear_error();  // the end of the text reads as an error
  if (roots->empty()) return fail("acme: no certificate found in the ca bundle");
  return std::shared_ptr<const Roots>(std::move(roots));
}

// What one exchange collects while libcurl runs it.
struct Exchange {
  const Context* ctx;
  size_t maxResponse;
  HttpResponse resp;
  std::string limit;  // why a callback stopped the transfer
};

// Returning anything but `len` makes libcurl abort with a general write error, so the real reason
// goes into `limit`. The size is tested before appending: with a maximum of 1000 and 900 bytes
// held, a chunk of 100 fits and one of 101 stops the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->resp.body.size() + len > ex->maxResponse) {
    ex->limit = "response larger than " + formatLimit(ex->maxResponse);
    return 0;
  }
  ex->resp.body.append(data, len);
  return len;
}

// libcurl calls this once per header line, including the status line and the blank line at the
// end. Returning 0 aborts as in onBody, while returning `len` without storing anything just skips
// the line.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (len > kMaxHeaderLine) {
    ex->limit = "response header line too long";
    return 0;
  }
  std::string_view line(data, len);
  // A new status line (after an interim 1xx answer) starts a new header.
  if (line.starts_with("HTTP/")) {
    ex->resp.headers.clear();
    return len;
  }
  line = trimSpace(line);
  if (line.empty()) return len;
  // Splits at the first colon, so a value that contains colons itself, such as a URL, stays whole.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  if (ex->resp.headers.size() == kMaxResponseHeaders) {
    ex->limit = "more than " + std::to_string(kMaxResponseHeaders) + " response headers";
    return 0;
  }
  ex->resp.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                std::string(trimSpace(line.substr(colon + 1))));
  return len;
}

// libcurl calls this repeatedly during a transfer, and a nonzero result aborts it. This is how a
// cancelled context stops a request before its timeout.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->done() ? 1 : 0;
}

// Runs for each new TLS connection before the handshake. X509_STORE_add_cert takes its own
// reference, so the store can be freed with the connection while `roots` stays usable for the next
// one.
CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  const auto* roots = static_cast<const Roots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& cert : *roots) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();  // already there
  }
  return CURLE_OK;
}

// Each exchange creates its own curl handle and keeps its progress in a local Exchange. Calls
// share only options_ and roots_, which exchange reads and does not change.
class CurlTransport final : public Transport {
 public:
  CurlTransport(CurlOptions options, std::shared_ptr<const Roots> roots)
      : options_(std::move(options)), roots_(std::move(roots)) {}

  // An HTTP error status still counts as a result, with its body and headers, because callers need
  // the CA's problem document. Only a transfer that could not complete becomes an error.
  Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& req) override {
    auto failure = [&](std::string_view what) {
      return failf("acme: {} {}: {}", req.method, req.url, what);
    };
    if (auto st = ctx.check(); !st) return failure(st.error().message());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return failure("out of memory");
    CURL* h = curl.get();
    Exchange ex{&ctx, options_.maxResponse, {}, {}};
    char errbuf[CURL_ERROR_SIZE] = {};

    struct curl_slist* list = nullptr;
    // curl_slist_append copies the string, so the temporary may go away at once.
    for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // No "Expect: 100-continue" wait before a body.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        ctx.remaining(std::chrono::duration_cast<Clock::duration>(options_.timeout)));
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects come back as plain responses. A signed ACME request names its URL inside the
    // signature, so sending it on to another address would not match.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which do not work well in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "kiln-acme");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Zero would mean no timeout to libcurl, so a remainder below one millisecond, which the cast
    // truncates to 0, is raised to 1.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(timeout.count(), 1)));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Refuses early when the announced length is too large; onBody covers responses that announce
    // none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxResponse));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // Without this libcurl does not call the progress callback at all.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    if (roots_) {
      // The extra roots join the system's in each connection's own store.
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
      // libcurl takes a plain void pointer; onSSLContext casts it back to const and does not
      // modify the roots.
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<Roots*>(roots_.get()));
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // POSTFIELDS keeps the pointer and does not copy, so req.body has to stay unchanged until
      // curl_easy_perform returns. The size is set explicitly because the data is not measured as
      // a C string.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method != "GET") {
      return failure("unsupported method");
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // Checked first, because a stop by onBody or onHeader reaches this point only as a general
      // write error.
      if (!ex.limit.empty()) return failure(ex.limit);
      if (rc == CURLE_ABORTED_BY_CALLBACK) return failure(ctx.err().message());
      if (rc == CURLE_FILESIZE_EXCEEDED) return failure("response larger than " + formatLimit(options_.maxResponse));
      // errbuf starts out zeroed, so an empty first byte means libcurl left no detail and the
      // general text for the code is used.
      return failure(errbuf[0] != '\0' ? std::string(trimSpace(errbuf)) : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.resp.status = static_cast<int>(status);
    return std::move(ex.resp);
  }

 private:
  CurlOptions options_;
  std::shared_ptr<const Roots> roots_;
};

}  // namespace

Result<std::shared_ptr<Transport>> curlTransport(CurlOptions options) {
  static std::once_flag once;
  // Global initialisation has to come before the first handle, and call_once keeps it to one run
  // even when several threads create transports.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<const Roots> roots;
  // The bundle is read once, so a bad file fails here rather than at the first request, and later
  // edits to it are not seen. Without a caFile `roots` stays null and exchange installs no TLS
  // hook.
  if (!options.caFile.empty()) roots = KILN_TRY(readRoots(options.caFile));
  return std::shared_ptr<Transport>(std::make_shared<CurlTransport>(std::move(options), std::move(roots)));
}

}  // namespace kiln::modules::tls::acme
