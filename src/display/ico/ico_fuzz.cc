// libFuzzer entry for the .ico reader: any input must decode or fail cleanly, and every image
// it returns must hold exactly width * height * 4 bytes.
#include <cstdint>
#include <cstdlib>

#include "display/ico/ico_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto images = display::DecodeIco({data, size});
  if (images) {
    for (const display::IcoImage& img : *images) {
      if (img.width <= 0 || img.height <= 0 ||
          img.argb.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
        std::abort();
      }
    }
  }
  return 0;
}
