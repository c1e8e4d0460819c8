/*
 * Turns the arguments of Java calls into the native option structs of the video player and the
 * control streamer. Strings and numbers are carried over one by one without range checks, while
 * the player's remaining settings arrive as a serialized protobuf message.
 */
#include "framework/jni/bindings/java_arguments.h"

#include "framework/jni/bindings/jni_util.h"

namespace cloud::zentrik::jni {

// Requires a non-null array, since its length is read before anything else. Failure is not
// reported to the caller.
void ParseFromJava(JNIEnv* env, jbyteArray bytes, google::protobuf::MessageLite* message) {
  const jsize length = env->GetArrayLength(bytes);
  jbyte* elements = env->GetByteArrayElements(bytes, nullptr);
  if (elements == nullptr) {
    // The pending exception must be cleared before further JNI calls; emptying the message then
    // leaves defaults instead of stale fields.
    LogAndClearPendingException(env, "Failed to read a Java byte array: ");
    message->Clear();
    return;
  }
  // The result is deliberately not examined: a malformed tail leaves the
  // fields read before it.
  (void)message->ParseFromArray(elements, length);
  // Pairs with the successful get above; mode 0 also frees any copy the VM made.
  env->ReleaseByteArrayElements(bytes, elements, 0);
}

media::VideoPlayerOptions VideoPlayerOptionsFromJava(JNIEnv* env, jbyteArray params,
                                                     jstring address, jint port, jstring id,
                                                     jstring key) {
  media::VideoPlayerOptions options;
  options.port = port;
  options.address = StringFromJava(env, address);
  options.id = StringFromJava(env, id);
  options.key = StringFromJava(env, key);
  ParseFromJava(env, params, &options.params);
  return options;
}

media::ControlStreamerOptions ControlStreamerOptionsFromJava(JNIEnv* env, jstring address,
                                                             jint port, jstring id, jstring key,
                                                             jint handshake_timeout_ms,
                                                             jint receive_timeout_ms) {
  media::ControlStreamerOptions options;
  options.address = StringFromJava(env, address);
  options.port = port;
  options.id = StringFromJava(env, id);
  options.key = StringFromJava(env, key);
  options.handshake_timeout_ms = handshake_timeout_ms;
  options.receive_timeout_ms = receive_timeout_ms;
  return options;
}

}  // namespace cloud::zentrik::jni
