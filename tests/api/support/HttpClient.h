#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace arvane::test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends one raw HTTP/1.1 request (the text as given, "Connection: close"
// expected in it) to 127.0.0.1:port and reads the reply until the server
// closes. With `tls`, speaks TLS without checking the certificate.
HttpReply sendRaw(std::uint16_t port, const std::string& request, bool tls = false);

// A request with the usual headers; `target` is sent as written.
HttpReply request(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = {}, bool tls = false);

}  // namespace arvane::test
