// Clang's thread-safety annotations, so that the compiler checks which
// thread may touch which state (-Wthread-safety in the clang trees). Other
// compilers see nothing. See ThreadRole for the capability the library's
// single-threaded state is guarded by.
#ifndef MEDIA_COMMON_THREAD_ANNOTATIONS_H_
#define MEDIA_COMMON_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define ZENTRIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZENTRIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) ZENTRIK_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY ZENTRIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(capability) ZENTRIK_THREAD_ANNOTATION(guarded_by(capability))
#define PT_GUARDED_BY(capability) ZENTRIK_THREAD_ANNOTATION(pt_guarded_by(capability))
#define REQUIRES(...) ZENTRIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZENTRIK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZENTRIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZENTRIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ZENTRIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(capability) ZENTRIK_THREAD_ANNOTATION(assert_capability(capability))
#define ASSERT_SHARED_CAPABILITY(capability) \
  ZENTRIK_THREAD_ANNOTATION(assert_shared_capability(capability))
#define NO_THREAD_SAFETY_ANALYSIS ZENTRIK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // MEDIA_COMMON_THREAD_ANNOTATIONS_H_
