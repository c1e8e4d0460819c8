// The entry point the Java VM calls when it loads libzentrik.so: registers
// the twelve natives of NativeVideoPlayer and NativeControlStreamer, one at a
// time in a fixed order. A missing class or a failed registration makes the
// load fail (-1); the natives registered before it stay registered.
//
// Then the optional natives, added after the twelve: classes built before
// one of them existed do not declare it, and must still load and run as
// they did. A native the class lacks is skipped with one debug line.

#include <jni.h>

#include <cstddef>
#include <string>

#include "framework/jni/bindings/jni_util.h"
#include "framework/jni/bindings/native_methods.h"
#include "media/common/logging.h"

namespace cloud::zentrik::jni {
namespace {

// Logs why the load fails, with the Java exception's text when there is one,
// and leaves no exception pending.
void ReportLoadFailure(JNIEnv* env, const std::string& what) {
  if (!LogAndClearPendingException(env, what + ": ")) LOG(ERROR) << what << ".";
}

}  // namespace
}  // namespace cloud::zentrik::jni

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  using namespace cloud::zentrik::jni;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) return -1;
  for (size_t i = 0; i < kNumNatives + kNumOptionalNatives; ++i) {
    const bool optional = i >= kNumNatives;
    const NativeEntry& entry = optional ? kOptionalNatives[i - kNumNatives] : kNatives[i];
    jclass clazz = env->FindClass(entry.class_name);
    if (clazz == nullptr) {
      // Cleared so that the VM reports the -1 rather than the lookup's error.
      ReportLoadFailure(env, std::string("Failed to find class ") + entry.class_name);
      return -1;
    }
    const jint result = env->RegisterNatives(clazz, &entry.method, 1);
    env->DeleteLocalRef(clazz);
    if (result >= 0) continue;
    if (!optional) {
      ReportLoadFailure(
          env, std::string("Failed to register ") + entry.class_name + "." + entry.method.name);
      return -1;
    }
    // The class does not declare the native (NoSuchMethodError).
    env->ExceptionClear();
    LOG(DEBUG) << entry.class_name << "." << entry.method.name << entry.method.signature
               << " is not declared; left out.";
  }
  return JNI_VERSION_1_4;
}
