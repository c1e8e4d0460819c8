// Turns the arguments of the constructor and send natives into the records
// and messages of the library. Pure conversion: nothing is validated, and
// the outcome of a message parse is not examined, so bytes that do not
// parse give whatever was read before the fault.
//
// Requires: no argument is null. Runs on the calling Java thread.
#ifndef FRAMEWORK_JNI_BINDINGS_JAVA_ARGUMENTS_H_
#define FRAMEWORK_JNI_BINDINGS_JAVA_ARGUMENTS_H_

#include <jni.h>

#include <google/protobuf/message_lite.h>

#include "media/control_streamer.h"
#include "media/video_player.h"

namespace cloud::zentrik::jni {

// Replaces |message| by the bytes of |bytes| (fields the bytes lack read as
// 0, false or empty). The array's elements are released with mode 0.
void ParseFromJava(JNIEnv* env, jbyteArray bytes, google::protobuf::MessageLite* message);

// The options record of newVideoPlayer(params, address, port, id, key). The
// params replace the record's defaults entirely.
media::VideoPlayerOptions VideoPlayerOptionsFromJava(JNIEnv* env, jbyteArray params,
                                                     jstring address, jint port, jstring id,
                                                     jstring key);

// The options record of newControlStreamer(address, port, id, key,
// handshakeTimeoutMs, receiveTimeoutMs).
media::ControlStreamerOptions ControlStreamerOptionsFromJava(JNIEnv* env, jstring address,
                                                             jint port, jstring id, jstring key,
                                                             jint handshake_timeout_ms,
                                                             jint receive_timeout_ms);

}  // namespace cloud::zentrik::jni

#endif  // FRAMEWORK_JNI_BINDINGS_JAVA_ARGUMENTS_H_
