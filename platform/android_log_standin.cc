/*
 * Hands each Android log entry to an installed observer and, if a log file could be opened,
 * appends it there as one line. A single mutex covers both the observer pair and the writing, so
 * entries from several threads come out one after another.
 */
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "android/log.h"
#include "android_log_observer.h"

namespace cloud::zentrik::platform {
namespace {

// Never freed, so code that logs during static destruction still finds a live mutex.
std::mutex& ObserverMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

AndroidLogObserver g_observer = nullptr;
void* g_context = nullptr;

// The file named by ZENTRIK_LOGCAT when the process first logs, -1 when none.
int LogcatFile() {
  static const int fd = [] {
    const char* path = std::getenv("ZENTRIK_LOGCAT");
    if (path == nullptr || *path == '\0') return -1;
    // A failed open gives -1 too, and the static keeps that result for the life of the process.
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  return fd;
}

char PriorityLetter(int priority) {
  // Indexed by priority: ANDROID_LOG_WARN is 5, which picks 'W'.
  static const char kLetters[] = "??VDIWEFS";
  return priority >= 0 && priority <= ANDROID_LOG_SILENT ? kLetters[priority] : '?';
}

}  // namespace

void SetAndroidLogObserver(AndroidLogObserver observer, void* context) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  g_observer = observer;
  g_context = context;
}

}  // namespace cloud::zentrik::platform

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  using namespace cloud::zentrik::platform;
  // Held while the observer runs, so an observer must neither log nor call SetAndroidLogObserver:
  // the mutex is not recursive.
  std::lock_guard<std::mutex> lock(ObserverMutex());
  if (g_observer != nullptr) g_observer(g_context, prio, tag, text);
  const int logcat = LogcatFile();
  if (logcat >= 0 && tag != nullptr && text != nullptr) {
    // One write per entry, as "logcat -v tag" shows it: "W/native: text".
    char priority[2] = {PriorityLetter(prio), '/'};
    const size_t length = std::strlen(text);
    // The last part is empty when the text already ends in a newline; the length test keeps empty
    // text from being indexed at -1.
    iovec parts[] = {{priority, sizeof(priority)},
                     {const_cast<char*>(tag), std::strlen(tag)},
                     {const_cast<char*>(": "), 2},
                     {const_cast<char*>(text), length},
                     {const_cast<char*>("\n"), length > 0 && text[length - 1] == '\n' ? 0u : 1u}};
    if (writev(logcat, parts, 5) < 0) {
      // Nowhere to report it: this is where reports go.
    }
  }
  return 1;
}
