// The natives of the Java class NativeVideoPlayer. Each forwards to the
// VideoPlayer that the handle in the object's mNativeVideoPlayer field
// points at; none checks its arguments (a missing handle, or a call before
// init or after release, is the Java caller's fault).
//
// Threads: start blocks its Java thread for the whole run and calls
// decodeAndRender on it; stop and error may come from any other thread.
// Every other native must not overlap start or each other.
#ifndef FRAMEWORK_JNI_BINDINGS_NATIVE_VIDEO_PLAYER_H_
#define FRAMEWORK_JNI_BINDINGS_NATIVE_VIDEO_PLAYER_H_

#include <jni.h>

namespace cloud::zentrik::jni {

constexpr const char kNativeVideoPlayerClass[] =
    "com/brontel/android/libraries/zentrik/framework/NativeVideoPlayer";
constexpr const char kNativeVideoPlayerHandleField[] = "mNativeVideoPlayer";
constexpr const char kStopRequestedMethod[] = "stopRequested";
constexpr const char kStopRequestedSignature[] = "()Z";

// static void init(): caches the handle field of |clazz|, and its
// boolean stopRequested() when it has one.
void NativeVideoPlayerInit(JNIEnv* env, jclass clazz);
// ByteBuffer newVideoPlayer(byte[] params, String address, int port,
// String id, String key): a new player and its handle; null (logged) when
// there is no memory for it.
jobject NativeVideoPlayerNew(JNIEnv* env, jobject unused, jbyteArray params, jstring address,
                             jint port, jstring id, jstring key);
// void setDecoderRenderer(): frames go to this object's decodeAndRender.
void NativeVideoPlayerSetDecoderRenderer(JNIEnv* env, jobject thiz);
// void start(): the run. With stopRequested() present, a stop that Java
// records there before calling stop() is never lost, however close to the
// run's start it comes.
void NativeVideoPlayerStart(JNIEnv* env, jobject thiz);
void NativeVideoPlayerStop(JNIEnv* env, jobject thiz);
// void renewSocket(): the running start continues from a new socket and
// registers again from it (media::VideoPlayer::RenewSocket). Any thread.
// Registered only when the Java class declares it.
void NativeVideoPlayerRenewSocket(JNIEnv* env, jobject thiz);
// boolean setAddress(String): the server's address from the next start or
// socket renewal on (media::VideoPlayer::SetAddress). Any thread.
jboolean NativeVideoPlayerSetAddress(JNIEnv* env, jobject thiz, jstring address);
// static void setMinLogPriority(int priority): the lowest Android log
// priority (2 verbose to 7 fatal) the library writes from now on, for the
// whole process (media::SetMinLogSeverity). Any thread. Registered only
// when the Java class declares it.
void NativeVideoPlayerSetMinLogPriority(JNIEnv* env, jclass clazz, jint priority);
jint NativeVideoPlayerError(JNIEnv* env, jobject thiz);
// Destroys the player when the handle gives an address. The field keeps the
// stale handle.
void NativeVideoPlayerRelease(JNIEnv* env, jobject thiz);

// int stats(long[] values): fills |values| with the player's statistics
// (media::VideoPlayerStats, word by word, as many as fit) and returns how
// many words the record has. Any thread, also while start runs. Registered
// only when the Java class declares it.
jint NativeVideoPlayerStats(JNIEnv* env, jobject thiz, jlongArray values);

}  // namespace cloud::zentrik::jni

#endif  // FRAMEWORK_JNI_BINDINGS_NATIVE_VIDEO_PLAYER_H_
