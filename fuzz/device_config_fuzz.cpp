// Arbitrary set requests to a device that is down, held against a model of
// the configuration: the input, split at each NUL byte, is a sequence of set
// texts applied in turn to a fresh device and to the model. After each, the
// device must answer what the model expects (the parser's refusal, or
// success) and its get text must be exactly the model's; a refused request
// changes nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/device.hpp"
#include "engine/tun/tun_memory.hpp"
#include "fuzz/config_model.hpp"
#include "fuzz/expect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wg::Device device(std::make_unique<wg::MemoryTun>(), std::make_unique<wg::UdpBind>(), wg::Logger(),
                    wg::DeviceOptions{nullptr, 0, false});
  fuzz::ConfigModel model;
  using fuzz::expect;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t end = rest.find('\0');
    const std::string_view text = rest.substr(0, end);
    const wg::uapi::ParsedSet parsed = wg::uapi::parseSet(text);
    const int expected = parsed.code != 0 ? parsed.code : model.apply(parsed.request);
    const wg::IpcResult result = device.ipcSet(text);
    expect(result.errnoValue == expected, "the device answers as the model", std::string(text));
    expect((result.errnoValue == 0) == result.message.empty(), "a refusal says why", result.message);
    const std::string got = device.ipcGet();
    const std::string want = wg::uapi::writeGet(model.snapshot());
    expect(got == want, "the device's get text is the model's", got + "-- expected --\n" + want);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
