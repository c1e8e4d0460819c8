// The entry point the Java VM calls when it loads libzentrik.so: registers
// the twelve natives of NativeVideoPlayer and NativeControlStreamer, one at a
// time in a fixed order. A missing class or a failed registration makes the
// load fail (-1); the natives registered before it stay registered.
//
// Then the optional natives, added after the twelve: classes built before
// one of them existed do not declare it, and must still load and run as
// they did. A native the class lacks is skipped with one debug line.

#include <jni.h>

#include <string>

#include "framework/jni/bindings/jni_util.h"
#include "framework/jni/bindings/native_control_streamer.h"
#include "framework/jni/bindings/native_video_player.h"
#include "media/common/logging.h"

namespace cloud::zentrik::jni {
namespace {

struct NativeEntry {
  const char* class_name;
  JNINativeMethod method;
};

template <typename Function>
void* Address(Function function) {
  return reinterpret_cast<void*>(function);
}

const NativeEntry kNatives[] = {
    {kNativeVideoPlayerClass,
     {const_cast<char*>("init"), const_cast<char*>("()V"), Address(&NativeVideoPlayerInit)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("newVideoPlayer"),
      const_cast<char*>(
          "([BLjava/lang/String;ILjava/lang/String;Ljava/lang/String;)Ljava/nio/ByteBuffer;"),
      Address(&NativeVideoPlayerNew)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("setDecoderRenderer"), const_cast<char*>("()V"),
      Address(&NativeVideoPlayerSetDecoderRenderer)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("start"), const_cast<char*>("()V"), Address(&NativeVideoPlayerStart)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("stop"), const_cast<char*>("()V"), Address(&NativeVideoPlayerStop)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("error"), const_cast<char*>("()I"), Address(&NativeVideoPlayerError)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("release"), const_cast<char*>("()V"), Address(&NativeVideoPlayerRelease)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("send"), const_cast<char*>("([B)Z"), Address(&NativeControlStreamerSend)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("release"), const_cast<char*>("()V"),
      Address(&NativeControlStreamerRelease)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("connect"), const_cast<char*>("()Z"),
      Address(&NativeControlStreamerConnect)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("init"), const_cast<char*>("()V"), Address(&NativeControlStreamerInit)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("newControlStreamer"),
      const_cast<char*>(
          "(Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;II)Ljava/nio/ByteBuffer;"),
      Address(&NativeControlStreamerNew)}},
};

const NativeEntry kOptionalNatives[] = {
    {kNativeVideoPlayerClass,
     {const_cast<char*>("stats"), const_cast<char*>("([J)I"), Address(&NativeVideoPlayerStats)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("stats"), const_cast<char*>("([J)I"),
      Address(&NativeControlStreamerStats)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("cancel"), const_cast<char*>("()V"),
      Address(&NativeControlStreamerCancel)}},
};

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
  for (const NativeEntry& entry : kNatives) {
    jclass clazz = env->FindClass(entry.class_name);
    if (clazz == nullptr) {
      // Cleared so that the VM reports the -1 rather than the lookup's error.
      ReportLoadFailure(env, std::string("Failed to find class ") + entry.class_name);
      return -1;
    }
    const jint result = env->RegisterNatives(clazz, &entry.method, 1);
    env->DeleteLocalRef(clazz);
    if (result < 0) {
      ReportLoadFailure(
          env, std::string("Failed to register ") + entry.class_name + "." + entry.method.name);
      return -1;
    }
  }
  for (const NativeEntry& entry : kOptionalNatives) {
    jclass clazz = env->FindClass(entry.class_name);
    if (clazz == nullptr) {
      ReportLoadFailure(env, std::string("Failed to find class ") + entry.class_name);
      return -1;
    }
    const jint result = env->RegisterNatives(clazz, &entry.method, 1);
    env->DeleteLocalRef(clazz);
    if (result < 0) {
      // The class does not declare the native (NoSuchMethodError).
      env->ExceptionClear();
      LOG(DEBUG) << entry.class_name << "." << entry.method.name << entry.method.signature
                 << " is not declared; left out.";
    }
  }
  return JNI_VERSION_1_4;
}
