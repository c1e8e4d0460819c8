#include "media/common/logging.h"

#include <android/log.h>

#include <cstdlib>
#include <iostream>

namespace cloud::zentrik::media {

int AndroidLogPriority(LogSeverity severity) {
  if (severity < VERBOSE) severity = VERBOSE;
  if (severity > FATAL) severity = FATAL;
  return ANDROID_LOG_FATAL - (FATAL - severity);
}

std::string LogBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

LogMessage::LogMessage(const char* file, int line, const char* tag, LogSeverity severity)
    : file_(file),
      base_name_(LogBaseName(file_)),
      line_(line),
      tag_(tag),
      severity_(severity),
      always_fatal_(false) {
  Init();
}

LogMessage::LogMessage(const char* file, int line, const char* tag, AlwaysFatal)
    : file_(file),
      base_name_(LogBaseName(file_)),
      line_(line),
      tag_(tag),
      severity_(FATAL),
      always_fatal_(true) {
  Init();
}

void LogMessage::Init() { stream_ << base_name_ << ":" << line_ << " "; }

LogMessage::~LogMessage() {
  stream_ << "\n";
  const std::string text = stream_.str();
  __android_log_write(AndroidLogPriority(severity_), tag_.c_str(), text.c_str());
  // One write per line so lines of different threads do not interleave.
  const std::string line = tag_ + " : " + text;
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
  if (severity_ == FATAL) {
    __android_log_write(ANDROID_LOG_FATAL, tag_.c_str(), "terminating.\n");
  }
  if (severity_ == FATAL || always_fatal_) std::abort();
}

}  // namespace cloud::zentrik::media
