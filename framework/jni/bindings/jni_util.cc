/*
 * Reads Java strings, wraps native objects as ByteBuffer handles and turns pending Java exceptions
 * into log lines. The string and exception paths call each other: LogAndClearPendingException()
 * describes the throwable through StringFromJava(), which comes back to it when the characters
 * cannot be obtained. An exception raised while describing another one is cleared too, so the
 * first still gets its log line.
 */
#include "framework/jni/bindings/jni_util.h"

#include "media/common/logging.h"

namespace cloud::zentrik::jni {
namespace {

// The text of Throwable.toString(), or a fixed text when even that fails.
std::string DescribeThrowable(JNIEnv* env, jthrowable throwable) {
  std::string description = "(no description)";
  jclass throwable_class = env->GetObjectClass(throwable);
  jmethodID to_string = env->GetMethodID(throwable_class, "toString", "()Ljava/lang/String;");
  if (to_string == nullptr) {
    env->ExceptionClear();
  } else {
    auto text = static_cast<jstring>(env->CallObjectMethod(throwable, to_string));
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
    } else if (text != nullptr) {
      description = StringFromJava(env, text);
      env->DeleteLocalRef(text);
    }
  }
  env->DeleteLocalRef(throwable_class);
  return description;
}

}  // namespace

std::string StringFromJava(JNIEnv* env, jstring text) {
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) {
    // Out of memory: an OutOfMemoryError is pending and the text is lost.
    LogAndClearPendingException(env, "Failed to read a Java string: ");
    return std::string();
  }
  // Modified UTF-8 writes U+0000 as two non-zero bytes, so the copy does not stop early at an
  // embedded null character.
  std::string result(chars);
  env->ReleaseStringUTFChars(text, chars);
  return result;
}

jobject NewHandle(JNIEnv* env, void* object, size_t size) {
  return env->NewDirectByteBuffer(object, static_cast<jlong>(size));
}

void* HandleAddress(JNIEnv* env, jobject object, jfieldID field) {
  jobject handle = env->GetObjectField(object, field);
  if (handle == nullptr) return nullptr;
  void* address = env->GetDirectBufferAddress(handle);
  env->DeleteLocalRef(handle);
  return address;
}

bool LogAndClearPendingException(JNIEnv* env, const std::string& context) {
  jthrowable throwable = env->ExceptionOccurred();
  if (throwable == nullptr) return false;
  // Cleared before the description, which calls a Java method and so needs no exception pending;
  // the local reference keeps the throwable usable.
  env->ExceptionClear();
  LOG(ERROR) << context << DescribeThrowable(env, throwable);
  env->DeleteLocalRef(throwable);
  return true;
}

}  // namespace cloud::zentrik::jni
