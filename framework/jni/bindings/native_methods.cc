/*
 * Defines the tables that link Java names and JNI signatures to the C++ functions behind them.
 * JNI_OnLoad walks the required table and then the optional one, registering each entry by itself,
 * while the lookup table lists members the native code finds by name. The keep-rules test reads
 * all three, so a new entry also needs its keep rule. Class, field and lookup names come from
 * constants shared with the code that uses them, which keeps the two in step.
 */
#include "framework/jni/bindings/native_methods.h"

#include <iterator>

#include "framework/jni/bindings/java_frame_renderer.h"
#include "framework/jni/bindings/jni_util.h"
#include "framework/jni/bindings/native_control_streamer.h"
#include "framework/jni/bindings/native_video_player.h"

namespace cloud::zentrik::jni {
namespace {

// JNINativeMethod stores a plain void*, so the cast drops the function's type. The compiler
// therefore cannot compare a signature string with its function; the two must be matched by hand.
template <typename Function>
void* Address(Function function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

// Signatures list the Java parameters only; the C++ functions take JNIEnv* and the object or class
// ahead of them. For example, ([B)Z is a byte[] parameter and a boolean result, which send
// implements as (JNIEnv*, jobject, jbyteArray) returning jboolean. The const_casts are there
// because some jni.h versions declare the name and signature as non-const char*.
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

// Counted from the array, so adding an entry needs no second edit. It is also where JNI_OnLoad's
// index crosses over: with 12 entries here, index 12 is kOptionalNatives[0].
const size_t kNumNatives = std::size(kNatives);

// An entry belongs here when older classes may not declare it, since a failed registration is then
// skipped instead of failing the load.
const NativeEntry kOptionalNatives[] = {
    {kNativeVideoPlayerClass,
     {const_cast<char*>("stats"), const_cast<char*>("([J)I"), Address(&NativeVideoPlayerStats)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("stats"), const_cast<char*>("([J)I"),
      Address(&NativeControlStreamerStats)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("cancel"), const_cast<char*>("()V"),
      Address(&NativeControlStreamerCancel)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("results"), const_cast<char*>("([I)I"),
      Address(&NativeControlStreamerResults)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("renewSocket"), const_cast<char*>("()V"),
      Address(&NativeVideoPlayerRenewSocket)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("setMinLogPriority"), const_cast<char*>("(I)V"),
      Address(&NativeVideoPlayerSetMinLogPriority)}},
    {kNativeVideoPlayerClass,
     {const_cast<char*>("setAddress"), const_cast<char*>("(Ljava/lang/String;)Z"),
      Address(&NativeVideoPlayerSetAddress)}},
    {kNativeControlStreamerClass,
     {const_cast<char*>("setAddress"), const_cast<char*>("(Ljava/lang/String;)Z"),
      Address(&NativeControlStreamerSetAddress)}},
};

const size_t kNumOptionalNatives = std::size(kOptionalNatives);

// The last value tells a field (true) from a method (false), which decides how the signature is
// read: a bare type for a field, parameters and result for a method.
const JavaMemberLookup kMemberLookups[] = {
    {kNativeVideoPlayerClass, kNativeVideoPlayerHandleField, kHandleFieldSignature, true},
    {kNativeControlStreamerClass, kNativeControlStreamerHandleField, kHandleFieldSignature, true},
    {kNativeVideoPlayerClass, JavaFrameRenderer::kMethodName, JavaFrameRenderer::kMethodSignature,
     false},
    {kNativeVideoPlayerClass, kStopRequestedMethod, kStopRequestedSignature, false},
};
const size_t kNumMemberLookups = std::size(kMemberLookups);

}  // namespace cloud::zentrik::jni
