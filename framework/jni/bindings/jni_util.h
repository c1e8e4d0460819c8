// Small JNI helpers shared by the natives: text conversion, the handle
// scheme and the handling of exceptions that Java code leaves pending.
//
// A handle is a direct java.nio.ByteBuffer whose address is a native object
// and whose capacity is the object's size. Java keeps it in an instance field;
// the native side only reads that field.
//
// Every function runs on the calling thread with that thread's JNIEnv.
#ifndef FRAMEWORK_JNI_BINDINGS_JNI_UTIL_H_
#define FRAMEWORK_JNI_BINDINGS_JNI_UTIL_H_

#include <jni.h>

#include <cstddef>
#include <string>

namespace cloud::zentrik::jni {

// The type of the handle fields.
constexpr const char kHandleFieldSignature[] = "Ljava/nio/ByteBuffer;";

// The modified UTF-8 text of |text|, obtained and released at once.
// Requires: |text| is not null.
std::string StringFromJava(JNIEnv* env, jstring text);

// A new direct ByteBuffer over |object| with capacity |size|: the handle
// that Java stores. Null (with the Java exception pending) on failure.
jobject NewHandle(JNIEnv* env, void* object, size_t size);

// The address of the handle held in |field| of |object|, or null when the
// field holds no buffer.
void* HandleAddress(JNIEnv* env, jobject object, jfieldID field);

// When an exception is pending: clears it and logs one error line made of
// |context| and the exception's text, then returns true. Returns false when
// none is pending. Leaves no exception and no local reference behind, so the
// caller may go on calling JNI.
bool LogAndClearPendingException(JNIEnv* env, const std::string& context);

}  // namespace cloud::zentrik::jni

#endif  // FRAMEWORK_JNI_BINDINGS_JNI_UTIL_H_
