// Lets tests watch what the host stand-in of the Android log receives. There
// is no logcat on the host, so an entry goes nowhere unless an observer is
// installed. Not available on Android builds.
#ifndef PLATFORM_ANDROID_LOG_OBSERVER_H_
#define PLATFORM_ANDROID_LOG_OBSERVER_H_

namespace cloud::zentrik::platform {

// Called once per __android_log_write, on the writing thread, with the
// arguments unchanged. Calls are serialised.
using AndroidLogObserver = void (*)(void* context, int priority, const char* tag, const char* text);

// Installs |observer| (null removes it). Thread-safe.
void SetAndroidLogObserver(AndroidLogObserver observer, void* context);

}  // namespace cloud::zentrik::platform

#endif  // PLATFORM_ANDROID_LOG_OBSERVER_H_
