#pragma once
// Starting a thread as a value. std::thread throws std::system_error when the system cannot
// create one (the process or user limit reached); StartThread turns that into an Error, so the
// caller logs one line and takes its exit path instead of the exception aborting the program
// with the worker left running. The returned thread is the caller's to join.
//
// Threads: callable from any thread.

#include <pthread.h>

#include <string>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/base/result.h"

namespace utils {

// Runs `f` on a new thread named `name` (at most 15 bytes, as ps and debuggers show it). The error
// reads "<name> thread: <reason>", e.g. "wait thread: Resource temporarily unavailable".
template <typename F>
Result<std::thread> StartThread(const char* name, F&& f) {
  try {
    return std::thread([name, f = std::forward<F>(f)]() mutable {
      (void)pthread_setname_np(pthread_self(), name);  // a name is a help, never a need
      f();
    });
  } catch (const std::system_error& e) {
    return SysError(std::string(name) + " thread", e.code().value());
  }
}

// The same for a thread that takes a std::stop_token: a std::jthread, which asks it to stop and
// joins it when it goes.
template <typename F>
Result<std::jthread> StartStoppableThread(const char* name, F&& f) {
  try {
    return std::jthread([name, f = std::forward<F>(f)](std::stop_token stop) mutable {
      (void)pthread_setname_np(pthread_self(), name);
      f(std::move(stop));
    });
  } catch (const std::system_error& e) {
    return SysError(std::string(name) + " thread", e.code().value());
  }
}

}  // namespace utils
