// Carries every decodable frame from a VideoPlayer to its Java object: calls
// the Java method decodeAndRender(ByteBuffer frame, int frameNumber) with a
// direct buffer over the frame bytes, so nothing is copied.
//
// The renderer holds the Java VM, a weak global reference to the Java
// NativeVideoPlayer and the method ID. It owns the weak reference and
// deletes it when destroyed. Render() runs on the thread that runs the
// player's Start(); the bytes are valid only during the Java call. An
// exception that decodeAndRender leaves pending is logged and cleared, and
// the run goes on.
#ifndef FRAMEWORK_JNI_BINDINGS_JAVA_FRAME_RENDERER_H_
#define FRAMEWORK_JNI_BINDINGS_JAVA_FRAME_RENDERER_H_

#include <jni.h>

#include <cstdint>
#include <memory>

#include "media/video_player.h"

namespace cloud::zentrik::jni {

class JavaFrameRenderer {
 public:
  // The name and signature of the Java method every frame is handed to.
  static constexpr const char* kMethodName = "decodeAndRender";
  static constexpr const char* kMethodSignature = "(Ljava/nio/ByteBuffer;I)V";

  // Null when |player|'s class has no decodeAndRender method; the Java
  // NoSuchMethodError is then left pending for the caller to see.
  static std::unique_ptr<JavaFrameRenderer> Create(JNIEnv* env, jobject player);

  JavaFrameRenderer(const JavaFrameRenderer&) = delete;
  JavaFrameRenderer& operator=(const JavaFrameRenderer&) = delete;
  virtual ~JavaFrameRenderer();

  // Calls decodeAndRender(buffer over |data| with capacity |length|,
  // |frame_number| as a Java int). Attaches the calling thread to the VM
  // when it is not attached yet (and never detaches it).
  void Render(const uint8_t* data, int length, uint32_t frame_number);

  // A VideoPlayer renderer that owns |renderer|: the weak reference lives as
  // long as the installed callable (and its copies).
  static media::Renderer ToPlayerRenderer(std::unique_ptr<JavaFrameRenderer> renderer);

 private:
  JavaFrameRenderer(JavaVM* vm, jweak player, jmethodID decode_and_render);

  // The calling thread's environment, attaching it when needed; null if
  // the VM refuses.
  JNIEnv* AttachedEnv();

  JavaVM* const vm_;
  const jweak player_;
  const jmethodID decode_and_render_;
};

}  // namespace cloud::zentrik::jni

#endif  // FRAMEWORK_JNI_BINDINGS_JAVA_FRAME_RENDERER_H_
