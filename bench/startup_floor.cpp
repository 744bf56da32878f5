// The least a runtime can do before its first request: read the address, connect, send the
// next-invocation request and wait for the reply. Linked statically like bootstrap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API");
  if (api == nullptr) return 1;
  const char* colon = std::strrchr(api, ':');
  if (colon == nullptr) return 1;
  const std::string host(api, colon);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(colon + 1)));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return 1;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const std::string request =
      "GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: " + std::string(api) + "\r\n\r\n";
  if (send(fd, request.data(), request.size(), 0) < 0) return 1;
  char buf[512];
  (void)read(fd, buf, sizeof buf);
  return 1;
}
