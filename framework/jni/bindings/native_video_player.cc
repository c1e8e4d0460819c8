#include "framework/jni/bindings/native_video_player.h"

#include <android/log.h>

#include <atomic>
#include <new>
#include <utility>

#include "framework/jni/bindings/java_arguments.h"
#include "framework/jni/bindings/java_frame_renderer.h"
#include "framework/jni/bindings/java_stats.h"
#include "framework/jni/bindings/jni_util.h"
#include "media/common/logging.h"
#include "media/common/thread_annotations.h"
#include "media/common/thread_role.h"
#include "media/video_player.h"

namespace cloud::zentrik::jni {
namespace {

// The IDs init caches: written by init, which holds the role meanwhile, and
// only read afterwards, by any native on any thread (through the accessors).
media::ThreadRole g_init;
std::atomic<jfieldID> g_handle_field GUARDED_BY(g_init){nullptr};
// boolean stopRequested() of the class, when it has one (classes built
// before it existed do not): asked by start right after the run cleared its
// stop flag, so that a stop Java asked for just before is not lost.
std::atomic<jmethodID> g_stop_requested_method GUARDED_BY(g_init){nullptr};

jfieldID HandleField() {
  g_init.AssertReadOnly();
  return g_handle_field.load(std::memory_order_acquire);
}

jmethodID StopRequestedMethod() {
  g_init.AssertReadOnly();
  return g_stop_requested_method.load(std::memory_order_acquire);
}

media::VideoPlayer* PlayerOf(JNIEnv* env, jobject thiz) {
  return static_cast<media::VideoPlayer*>(HandleAddress(env, thiz, HandleField()));
}

}  // namespace

void NativeVideoPlayerInit(JNIEnv* env, jclass clazz) {
  media::ScopedThreadRole writing(&g_init);
  g_handle_field.store(env->GetFieldID(clazz, kNativeVideoPlayerHandleField, kHandleFieldSignature),
                       std::memory_order_release);
  const jmethodID stop_requested =
      env->GetMethodID(clazz, kStopRequestedMethod, kStopRequestedSignature);
  g_stop_requested_method.store(stop_requested, std::memory_order_release);
  if (stop_requested == nullptr) {
    env->ExceptionClear();
    LOG(DEBUG) << "NativeVideoPlayer has no " << kStopRequestedMethod
               << "(): a stop just before a run begins may be lost.";
  }
}

jobject NativeVideoPlayerNew(JNIEnv* env, jobject /*unused*/, jbyteArray params, jstring address,
                             jint port, jstring id, jstring key) {
  media::VideoPlayer* player = nullptr;
  try {
    player =
        new media::VideoPlayer(VideoPlayerOptionsFromJava(env, params, address, port, id, key));
  } catch (const std::bad_alloc&) {
    // Refused like any construction Java cannot use: no handle.
    LOG(ERROR) << "Failed to create the video player: out of memory.";
    return nullptr;
  }
  jobject handle = NewHandle(env, player, sizeof(*player));
  // Without a handle Java could never release the player.
  if (handle == nullptr) delete player;
  return handle;
}

void NativeVideoPlayerSetDecoderRenderer(JNIEnv* env, jobject thiz) {
  std::unique_ptr<JavaFrameRenderer> renderer = JavaFrameRenderer::Create(env, thiz);
  if (renderer == nullptr) return;
  PlayerOf(env, thiz)->set_renderer(JavaFrameRenderer::ToPlayerRenderer(std::move(renderer)));
}

void NativeVideoPlayerStart(JNIEnv* env, jobject thiz) {
  media::VideoPlayer* player = PlayerOf(env, thiz);
  const jmethodID stop_requested = StopRequestedMethod();
  if (stop_requested == nullptr) {
    player->Start();
    return;
  }
  player->Start([env, thiz, stop_requested] {
    const jboolean requested = env->CallBooleanMethod(thiz, stop_requested);
    if (LogAndClearPendingException(env, "stopRequested() threw: ")) return false;
    return requested == JNI_TRUE;
  });
}

void NativeVideoPlayerStop(JNIEnv* env, jobject thiz) { PlayerOf(env, thiz)->Stop(); }

void NativeVideoPlayerRenewSocket(JNIEnv* env, jobject thiz) { PlayerOf(env, thiz)->RenewSocket(); }

jboolean NativeVideoPlayerSetAddress(JNIEnv* env, jobject thiz, jstring address) {
  return PlayerOf(env, thiz)->SetAddress(StringFromJava(env, address)) ? JNI_TRUE : JNI_FALSE;
}

void NativeVideoPlayerSetMinLogPriority(JNIEnv* /*env*/, jclass /*clazz*/, jint priority) {
  // Android priorities 2 (verbose) to 7 (fatal) are severities -2 to 3.
  media::SetMinLogSeverity(static_cast<media::LogSeverity>(priority) - ANDROID_LOG_INFO);
}

jint NativeVideoPlayerError(JNIEnv* env, jobject thiz) { return PlayerOf(env, thiz)->error(); }

void NativeVideoPlayerRelease(JNIEnv* env, jobject thiz) {
  // The destructor also destroys the installed renderer and its weak
  // reference.
  delete PlayerOf(env, thiz);
}

jint NativeVideoPlayerStats(JNIEnv* env, jobject thiz, jlongArray values) {
  return CopyStatsToJava(env, PlayerOf(env, thiz)->stats(), values);
}

}  // namespace cloud::zentrik::jni
