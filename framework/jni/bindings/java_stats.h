// Hands a statistics snapshot to Java as a long[]: the record's 64-bit words
// in declaration order (a double travels as its bits). Java passes the array;
// nothing is allocated here.
#ifndef FRAMEWORK_JNI_BINDINGS_JAVA_STATS_H_
#define FRAMEWORK_JNI_BINDINGS_JAVA_STATS_H_

#include <jni.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace cloud::zentrik::jni {

// Copies as many words of |stats| as |values| holds (none when it is null)
// and returns the record's word count, so that Java can tell a record longer
// or shorter than it expects.
template <typename Stats>
jint CopyStatsToJava(JNIEnv* env, const Stats& stats, jlongArray values) {
  static_assert(std::is_trivially_copyable_v<Stats> && sizeof(Stats) % sizeof(jlong) == 0,
                "a statistics record is made of 64-bit words");
  constexpr jsize kWords = static_cast<jsize>(sizeof(Stats) / sizeof(jlong));
  if (values != nullptr) {
    jlong words[kWords];
    std::memcpy(words, &stats, sizeof(Stats));
    env->SetLongArrayRegion(values, 0, std::min(env->GetArrayLength(values), kWords), words);
  }
  return kWords;
}

}  // namespace cloud::zentrik::jni

#endif  // FRAMEWORK_JNI_BINDINGS_JAVA_STATS_H_
