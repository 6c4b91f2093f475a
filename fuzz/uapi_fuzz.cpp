// Feeds arbitrary text to the set parser (and to the get parser). Text the
// set parser accepts is applied to a small model of a device's
// configuration, whose get text must read back to the same state.
// (device_config_fuzz holds the model against a real device.)
#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/uapi/uapi.hpp"
#include "fuzz/config_model.hpp"

namespace {

using namespace wg::uapi;

// Parses `text` as a set request and checks what follows from that.
void checkSet(std::string_view text) {
  const ParsedSet parsed = parseSet(text);
  if (parsed.code != 0) {
    if ((parsed.code != -EINVAL && parsed.code != -EPROTO) || !parsed.error) abort();
    return;
  }
  fuzz::ConfigModel model;
  if (model.apply(parsed.request) != 0) return;
  const DeviceState state = model.snapshot();
  const auto readBack = parseGet(writeGet(state));
  if (!readBack.ok() || !(*readBack == state)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseGet(text);
  checkSet(text);
  // The same text as the body of a peer section, which random text rarely
  // opens with a valid public key of its own.
  checkSet("public_key=6dc9d14d879972b3f360bbe1c2796a91d71cef997921358d7fce6db2474f306a\n" +
           std::string(text));
  return 0;
}
