/*
 * Reads the whole icon file, decodes it, picks its largest image, and wraps those pixels in an SDL
 * surface without copying them. It then sets the surface as the window icon and frees it. A read,
 * decode or surface failure logs one line and returns early.
 */
#include "display/window/window_icon.h"

#include <SDL.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "utils/runtime/log.h"

namespace display {

std::size_t LargestIcoImage(const std::vector<IcoImage>& images) {
  std::size_t best = 0;
  // Only a strictly larger area replaces the best, so among equal sizes the earliest wins: 16x16,
  // 32x32, 32x32 gives index 1.
  for (std::size_t i = 1; i < images.size(); ++i) {
    // The areas are computed in long long so that the multiplication cannot overflow int.
    const long long area = static_cast<long long>(images[i].width) * images[i].height;
    const long long best_area = static_cast<long long>(images[best].width) * images[best].height;
    if (area > best_area) best = i;
  }
  return best;
}

void SetWindowIconFromTray(SDL_Window* window, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // The iterators read the stream buffer directly, so a file that opened stays good; one that
  // failed to open keeps failbit without eof.
  if (!in.good() && !in.eof()) {
    utils::Log("Error loading window icon: cannot read " + path);
    return;
  }
  utils::Result<std::vector<IcoImage>> images = DecodeIco(bytes);
  if (!images) {
    utils::Log("Error loading window icon: " + images.error().message);
    return;
  }
  IcoImage& image = (*images)[LargestIcoImage(*images)];
  // The decoder's bytes are A, R, G, B per pixel, which is SDL's ARGB32 byte order.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      image.argb.data(), image.width, image.height, 32, image.width * 4, SDL_PIXELFORMAT_ARGB32);
  if (surface == nullptr) {
    utils::Log(std::string("Error loading window icon: ") + SDL_GetError());
    return;
  }
  SDL_SetWindowIcon(window, surface);  // SDL copies the pixels
  SDL_FreeSurface(surface);
}

}  // namespace display
