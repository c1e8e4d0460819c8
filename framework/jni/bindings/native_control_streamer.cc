/*
 * Ties the lifetime and calls of a heap-allocated media::ControlStreamer to a Java object. Init
 * must come first, because it caches the field ID through which the instance natives find their
 * streamer. New allocates a streamer and returns it wrapped as a handle for Java to store; later
 * calls go from that field through StreamerOf to the object, until Release deletes it.
 */
#include "framework/jni/bindings/native_control_streamer.h"

#include <atomic>
#include <new>

#include "framework/jni/bindings/java_arguments.h"
#include "framework/jni/bindings/java_stats.h"
#include "framework/jni/bindings/jni_util.h"
#include "media/common/logging.h"
#include "media/common/thread_annotations.h"
#include "media/common/thread_role.h"
#include "media/control_streamer.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::jni {
namespace {

// Written by init, which holds the role meanwhile, and only read afterwards,
// by any native on any thread (through HandleField).
media::ThreadRole g_init;
std::atomic<jfieldID> g_handle_field GUARDED_BY(g_init){nullptr};

// The acquire load pairs with the release store in init, so a thread that sees the ID also sees
// what was written before it. Before init the result is null.
jfieldID HandleField() {
  g_init.AssertReadOnly();
  return g_handle_field.load(std::memory_order_acquire);
}

media::ControlStreamer* StreamerOf(JNIEnv* env, jobject thiz) {
  return static_cast<media::ControlStreamer*>(HandleAddress(env, thiz, HandleField()));
}

}  // namespace

void NativeControlStreamerInit(JNIEnv* env, jclass clazz) {
  media::ScopedThreadRole writing(&g_init);
  // If the class lacks the field, GetFieldID returns null with NoSuchFieldError pending, and that
  // null is what gets stored.
  g_handle_field.store(
      env->GetFieldID(clazz, kNativeControlStreamerHandleField, kHandleFieldSignature),
      std::memory_order_release);
}

jobject NativeControlStreamerNew(JNIEnv* env, jobject /*unused*/, jstring address, jint port,
                                 jstring id, jstring key, jint handshake_timeout_ms,
                                 jint receive_timeout_ms) {
  media::ControlStreamer* streamer = nullptr;
  try {
    // The options are built inside the try as well, so a std::bad_alloc from converting the
    // strings also ends in a logged null.
    streamer = new media::ControlStreamer(ControlStreamerOptionsFromJava(
        env, address, port, id, key, handshake_timeout_ms, receive_timeout_ms));
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "Failed to create the control streamer: out of memory.";
    return nullptr;
  }
  jobject handle = NewHandle(env, streamer, sizeof(*streamer));
  // Without a handle Java could never release the streamer.
  if (handle == nullptr) delete streamer;
  return handle;
}

jboolean NativeControlStreamerConnect(JNIEnv* env, jobject thiz) {
  return StreamerOf(env, thiz)->Connect() ? JNI_TRUE : JNI_FALSE;
}

jboolean NativeControlStreamerSend(JNIEnv* env, jobject thiz, jbyteArray signal) {
  proto::Signal message;
  ParseFromJava(env, signal, &message);
  return StreamerOf(env, thiz)->Send(message) ? JNI_TRUE : JNI_FALSE;
}

void NativeControlStreamerCancel(JNIEnv* env, jobject thiz) { StreamerOf(env, thiz)->Cancel(); }

jboolean NativeControlStreamerSetAddress(JNIEnv* env, jobject thiz, jstring address) {
  return StreamerOf(env, thiz)->SetAddress(StringFromJava(env, address)) ? JNI_TRUE : JNI_FALSE;
}

// With no buffer in the field the address is null, and deleting null does nothing.
void NativeControlStreamerRelease(JNIEnv* env, jobject thiz) { delete StreamerOf(env, thiz); }

jint NativeControlStreamerResults(JNIEnv* env, jobject thiz, jintArray values) {
  const media::ControlStreamer* streamer = StreamerOf(env, thiz);
  const jint results[] = {static_cast<jint>(streamer->last_connect_result()),
                          static_cast<jint>(streamer->last_send_result())};
  constexpr jsize kCount = 2;
  const jsize length = env->GetArrayLength(values);
  // Copies the smaller of the two lengths: an array of 1 receives just the connect result, and one
  // of 5 keeps its last three elements unchanged.
  env->SetIntArrayRegion(values, 0, length < kCount ? length : kCount, results);
  return kCount;
}

jint NativeControlStreamerStats(JNIEnv* env, jobject thiz, jlongArray values) {
  return CopyStatsToJava(env, StreamerOf(env, thiz)->stats(), values);
}

}  // namespace cloud::zentrik::jni
