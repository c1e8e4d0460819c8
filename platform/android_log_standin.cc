#include <mutex>

#include "android/log.h"
#include "android_log_observer.h"

namespace cloud::zentrik::platform {
namespace {

std::mutex& ObserverMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

AndroidLogObserver g_observer = nullptr;
void* g_context = nullptr;

}  // namespace

void SetAndroidLogObserver(AndroidLogObserver observer, void* context) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  g_observer = observer;
  g_context = context;
}

}  // namespace cloud::zentrik::platform

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  using namespace cloud::zentrik::platform;
  std::lock_guard<std::mutex> lock(ObserverMutex());
  if (g_observer != nullptr) g_observer(g_context, prio, tag, text);
  return 1;
}
