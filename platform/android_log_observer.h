// Lets tests watch what the host stand-in of the Android log receives. There
// is no logcat on the host: an entry goes to the observer, when one is
// installed, and, when the environment variable ZENTRIK_LOGCAT names a file
// as the process first logs, is appended to that file with its priority as
// logcat shows it ("W/native: text"), so that tools can pick out the errors
// and warnings of a run. Not available on Android builds.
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
