#include "display/xembed/x_errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

// Xlib defines Status as a macro, which would rename our result type; nothing here needs it.
#undef Status
#include "utils/base/mutex.h"

namespace display::xembed {
namespace {

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// A lost server first calls the process-wide I/O error handler, whose default prints and calls
// exit(); the connection's own exit handler comes only after it. So ours returns for the tray's
// connections and leaves any other to the handler it replaced.
utils::Mutex g_docks_mu;
std::vector<Display*> g_docks GUARDED_BY(g_docks_mu);  // lost ones stay, as they are never freed
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};  // set once

int OnIOError(Display* display) {
  {
    utils::MutexLock lock(&g_docks_mu);
    if (std::find(g_docks.begin(), g_docks.end(), display) != g_docks.end()) return 0;
  }
  const XIOErrorHandler previous = g_previous_io_handler.load();
  return previous != nullptr ? previous(display) : 0;
}

// The connection's exit handler: returning instead of exiting leaves the connection dead and the
// process alive; the tray's thread says so in the log.
void OnDisplayLost(Display*, void* data) { static_cast<std::atomic<bool>*>(data)->store(true); }

}  // namespace

void InstallErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(IgnoreXError);
    g_previous_io_handler.store(XSetIOErrorHandler(OnIOError));
  });
}

void AddTrayConnection(Display* display, std::atomic<bool>* lost) {
  XSetIOErrorExitHandler(display, OnDisplayLost, lost);
  utils::MutexLock lock(&g_docks_mu);
  g_docks.push_back(display);
}

void ForgetTrayConnection(Display* display) {
  utils::MutexLock lock(&g_docks_mu);
  std::erase(g_docks, display);
}

}  // namespace display::xembed
