// Arbitrary bytes as an "/up" body, through decoding and validation. Beyond
// "no crash, no undefined behaviour", checks what a validated tunnel promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapters/tunnel_request_json.hpp"
#include "src/validate.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = decodeTunnelRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request.ok()) return 0;
  auto tunnel = validate(*request);
  if (!tunnel.ok()) {
    require(!tunnel.error().text().empty());
    return 0;
  }
  require(request->MTU >= 1280 && request->MTU <= 1420);
  require(insidePrivate(tunnel->prefix));
  require(!tunnel->routes.empty() && tunnel->routes.size() <= 16);
  for (const Ipv4Prefix& route : tunnel->routes) {
    require(route == route.masked() && insidePrivate(route));
  }
  require(tunnel->engineConfig.starts_with("private_key=") && tunnel->engineConfig.ends_with("\n"));
  return 0;
}
