/*
 * Delivers frames to a Java player through a method ID that Create() resolves once. For each
 * frame, Render() attaches the calling thread, wraps the bytes and calls the method if the player
 * object still exists. A failure there costs that frame only and is not reported to the caller.
 * ToPlayerRenderer() packs the whole object into a callable for the player.
 */
#include "framework/jni/bindings/java_frame_renderer.h"

#include <string>
#include <utility>

#include "framework/jni/bindings/jni_util.h"
#include "media/common/logging.h"

namespace cloud::zentrik::jni {

std::unique_ptr<JavaFrameRenderer> JavaFrameRenderer::Create(JNIEnv* env, jobject player) {
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != JNI_OK) {
    LOG(ERROR) << "Failed to get the Java VM.";
    return nullptr;
  }
  // Weak, so that the renderer alone does not keep the Java player from being collected.
  jweak weak_player = env->NewWeakGlobalRef(player);
  if (weak_player == nullptr) return nullptr;
  jclass player_class = env->GetObjectClass(player);
  jmethodID method = env->GetMethodID(player_class, kMethodName, kMethodSignature);
  env->DeleteLocalRef(player_class);
  if (method == nullptr) {
    // No renderer owns the reference yet, and JNI allows this call while an exception is pending.
    env->DeleteWeakGlobalRef(weak_player);
    return nullptr;
  }
  return std::unique_ptr<JavaFrameRenderer>(new JavaFrameRenderer(vm, weak_player, method));
}

JavaFrameRenderer::JavaFrameRenderer(JavaVM* vm, jweak player, jmethodID decode_and_render)
    : vm_(vm), player_(player), decode_and_render_(decode_and_render) {}

JavaFrameRenderer::~JavaFrameRenderer() {
  JNIEnv* env = AttachedEnv();
  if (env != nullptr) env->DeleteWeakGlobalRef(player_);
}

JNIEnv* JavaFrameRenderer::AttachedEnv() {
  JNIEnv* env = nullptr;
#ifdef __ANDROID__
  jint result = vm_->AttachCurrentThread(&env, nullptr);
#else
  jint result = vm_->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
#endif
  if (result != JNI_OK) {
    LOG(ERROR) << "Failed to attach the thread to the Java VM: " << result;
    return nullptr;
  }
  return env;
}

void JavaFrameRenderer::Render(const uint8_t* data, int length, uint32_t frame_number) {
  JNIEnv* env = AttachedEnv();
  if (env == nullptr) return;
  // Java sees the frame array itself; the view ends with this call.
  jobject buffer = env->NewDirectByteBuffer(const_cast<uint8_t*>(data), length);
  if (buffer == nullptr) {
    LogAndClearPendingException(env, "Failed to wrap frame " + std::to_string(frame_number) + ": ");
    return;
  }
  // Gives null once the player has been collected, and the frame is then dropped; otherwise the
  // local reference keeps the player alive through the call.
  jobject player = env->NewLocalRef(player_);
  if (player != nullptr) {
    env->CallVoidMethod(player, decode_and_render_, buffer, static_cast<jint>(frame_number));
    // Any further JNI call with the exception pending would be undefined.
    if (env->ExceptionCheck()) {
      LogAndClearPendingException(
          env, "decodeAndRender threw for frame " + std::to_string(frame_number) + ": ");
    }
    // A natively attached thread does not return to Java between frames, so undeleted local
    // references would pile up.
    env->DeleteLocalRef(player);
  }
  env->DeleteLocalRef(buffer);
}

media::Renderer JavaFrameRenderer::ToPlayerRenderer(std::unique_ptr<JavaFrameRenderer> renderer) {
  // A lambda that captured the unique_ptr could not be copied; with the shared_ptr, the last copy
  // to go destroys the renderer.
  std::shared_ptr<JavaFrameRenderer> shared(std::move(renderer));
  return [shared](const uint8_t* data, int length, uint32_t frame_number) {
    shared->Render(data, length, frame_number);
  };
}

}  // namespace cloud::zentrik::jni
