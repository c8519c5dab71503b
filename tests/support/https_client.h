// An HTTPS client for the tests, over libcurl: one request, HTTP/1.1 or
// HTTP/2, trusting exactly the certificates of a PEM file (or none at all,
// to see what a handshake presents), with the version the exchange used
// and the presented leaf.
#pragma once

#include <curl/curl.h>

#include <strings.h>

#include <string>
#include <utility>
#include <vector>

namespace kiln::test {

struct HttpsReply {
  bool ok = false;      // the exchange completed (any status)
  std::string failure;  // curl's words when it did not
  int status = 0;
  long version = 0;  // 11 or 2
  std::string contentType;
  std::string body;
  std::string subject;  // the leaf's subject ("CN = ..."), when asked for
  std::string headerText;  // the answer's head as received

  // The first value of a response header (name in any case), or "".
  std::string header(const std::string& name) const {
    size_t pos = 0;
    while (pos < headerText.size()) {
      size_t end = headerText.find("\r\n", pos);
      if (end == std::string::npos) end = headerText.size();
      std::string line = headerText.substr(pos, end - pos);
      pos = end + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    return "";
  }
};

struct HttpsOptions {
  bool http2 = false;
  bool plain = false;     // plain HTTP instead
  std::string caFile;     // trusted certificates; empty: no verification
  std::string serverName = "127.0.0.1";  // the name connected to (resolved to 127.0.0.1)
  std::vector<std::string> headers;      // "Name: value"
  bool certInfo = false;
  long timeoutSeconds = 20;
};

inline HttpsReply httpsRequest(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& body = {}, const HttpsOptions& o = {}) {
  HttpsReply reply;
  CURL* c = curl_easy_init();
  if (!c) return reply;
  const std::string url = std::string(o.plain ? "http://" : "https://") + o.serverName + ":" + std::to_string(port) + target;
  curl_slist* resolve = nullptr;
  if (o.serverName != "127.0.0.1") {
    resolve = curl_slist_append(resolve, (o.serverName + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }
  curl_slist* headers = nullptr;
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, o.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (o.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (o.certInfo) curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headerText);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    reply.failure = curl_easy_strerror(rc);
  } else {
    reply.ok = true;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    reply.version = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_1 ? 11 : version;
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type) reply.contentType = type;
    if (o.certInfo) {
      curl_certinfo* info = nullptr;
      curl_easy_getinfo(c, CURLINFO_CERTINFO, &info);
      if (info && info->num_of_certs > 0) {
        for (curl_slist* s = info->certinfo[0]; s; s = s->next) {
          std::string line = s->data;
          if (line.starts_with("Subject:")) reply.subject = line.substr(8);
        }
      }
    }
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return reply;
}

}  // namespace kiln::test
