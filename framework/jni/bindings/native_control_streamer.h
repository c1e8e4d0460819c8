// The natives of the Java class NativeControlStreamer. Each forwards to the
// ControlStreamer that the handle in the object's mNativeControlStreamer
// field points at; none checks its arguments (a missing handle, or a call
// before init or after release, is the Java caller's fault). No two of them
// may run at once for one object, except cancel, which may come from any
// thread while connect or send runs.
#ifndef FRAMEWORK_JNI_BINDINGS_NATIVE_CONTROL_STREAMER_H_
#define FRAMEWORK_JNI_BINDINGS_NATIVE_CONTROL_STREAMER_H_

#include <jni.h>

namespace cloud::zentrik::jni {

constexpr const char kNativeControlStreamerClass[] =
    "com/brontel/android/libraries/zentrik/framework/NativeControlStreamer";
constexpr const char kNativeControlStreamerHandleField[] = "mNativeControlStreamer";

// static void init(): caches the handle field of |clazz|.
void NativeControlStreamerInit(JNIEnv* env, jclass clazz);
// ByteBuffer newControlStreamer(String address, int port, String id,
// String key, int handshakeTimeoutMs, int receiveTimeoutMs); null (logged)
// when there is no memory for it.
jobject NativeControlStreamerNew(JNIEnv* env, jobject unused, jstring address, jint port,
                                 jstring id, jstring key, jint handshake_timeout_ms,
                                 jint receive_timeout_ms);
// boolean connect(): the registration handshake.
jboolean NativeControlStreamerConnect(JNIEnv* env, jobject thiz);
// boolean send(byte[] signal): parses a serialized Signal, seals and sends it.
jboolean NativeControlStreamerSend(JNIEnv* env, jobject thiz, jbyteArray signal);
// void cancel(): ends a connect in progress at once (it returns false), and
// every later one; for Java's close. Registered only when the class
// declares it.
void NativeControlStreamerCancel(JNIEnv* env, jobject thiz);
// boolean setAddress(String): the server's address for every later connect
// (media::ControlStreamer::SetAddress). Not while another native of the
// streamer runs, cancel and stats aside.
jboolean NativeControlStreamerSetAddress(JNIEnv* env, jobject thiz, jstring address);
// Destroys the streamer when the handle gives an address.
void NativeControlStreamerRelease(JNIEnv* env, jobject thiz);

// int results(int[] values): why the latest connect and the latest send
// ended (media::ControlResult codes), into values[0] and values[1] as far as
// they fit; returns 2. Any thread, also while connect or send runs.
// Registered only when the Java class declares it.
jint NativeControlStreamerResults(JNIEnv* env, jobject thiz, jintArray values);

// int stats(long[] values): fills |values| with the streamer's statistics
// (media::ControlStreamerStats, word by word, as many as fit) and returns how
// many words the record has. Any thread, also while connect or send runs.
// Registered only when the Java class declares it.
jint NativeControlStreamerStats(JNIEnv* env, jobject thiz, jlongArray values);

}  // namespace cloud::zentrik::jni

#endif  // FRAMEWORK_JNI_BINDINGS_NATIVE_CONTROL_STREAMER_H_
