#include "HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <openssl/ssl.h>

namespace arvane::test {

namespace {

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Limits each send and receive to 30 seconds; sendRaw() takes a timeout as the end of the data,
  // so a silent server cannot hang the tests.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

std::string toLower(std::string s) {
  // Taken as unsigned char because std::tolower is undefined for negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Sizes are hexadecimal. For "4\r\nWiki\r\n0\r\n\r\n" the first line ends at 1, four bytes are
// copied from 3, and pos moves to 1 + 2 + 4 + 2 = 9, where size 0 ends the loop.
std::string decodeChunked(const std::string& in) {
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const auto eol = in.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const auto size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += in.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

HttpReply parse(const std::string& raw) {
  HttpReply reply;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  const std::string head = raw.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 are the
  // code.
  reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
  while (lineEnd != std::string::npos) {
    const auto start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const auto line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Names are stored in lower case, so lookups must use it; a repeated header keeps its last
    // value.
    reply.headers[toLower(line.substr(0, colon))] = value;
  }
  reply.body = raw.substr(headEnd + 4);
  if (toLower(reply.header("transfer-encoding")) == "chunked") reply.body = decodeChunked(reply.body);
  return reply;
}

}  // namespace

HttpReply sendRaw(std::uint16_t port, const std::string& request, bool tls) {
  const int fd = connectLoopback(port);
  std::string raw;
  char buf[65536];
  if (!tls) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // On an error the loop stops but the reply is still read, as a server may answer before
      // taking the whole body. MSG_NOSIGNAL turns a closed connection into an error instead of a
      // SIGPIPE.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    while (true) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // After a failed handshake raw stays empty and parse() returns a default reply.
    if (SSL_connect(ssl.get()) == 1) {
      SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
      while (true) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return parse(raw);
}

HttpReply request(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body,
                  bool tls) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    if (toLower(name) == "host") hasHost = true;
  }
  if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // These methods state their length even for an empty body, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + body;
  return sendRaw(port, text, tls);
}

}  // namespace arvane::test
