// What libzentrik.so registers and looks up in the Java classes, as tables:
// JNI_OnLoad registers the natives from them, and the keep-rules test reads
// them to check that a minified app keeps every one of these names.
//
// Constant tables, built at compile time; any thread.
#ifndef FRAMEWORK_JNI_BINDINGS_NATIVE_METHODS_H_
#define FRAMEWORK_JNI_BINDINGS_NATIVE_METHODS_H_

#include <jni.h>

#include <cstddef>

namespace cloud::zentrik::jni {

// One native of one class.
struct NativeEntry {
  const char* class_name;
  JNINativeMethod method;
};

// A field or method of one class that the natives look up by name.
struct JavaMemberLookup {
  const char* class_name;
  const char* name;
  const char* signature;
  bool is_field;
};

// The twelve natives, in registration order: a class that lacks one fails
// the load.
extern const NativeEntry kNatives[];
extern const size_t kNumNatives;
// The natives added later; a class built before one of them existed may
// lack it.
extern const NativeEntry kOptionalNatives[];
extern const size_t kNumOptionalNatives;
// The handle fields, decodeAndRender and stopRequested.
extern const JavaMemberLookup kMemberLookups[];
extern const size_t kNumMemberLookups;

}  // namespace cloud::zentrik::jni

#endif  // FRAMEWORK_JNI_BINDINGS_NATIVE_METHODS_H_
