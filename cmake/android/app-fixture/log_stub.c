/* Stands in for Android's liblog.so in the app fixture: the one function
 * the library calls, writing to standard error. */
#include <stdio.h>

__attribute__((visibility("default"))) int __android_log_write(int prio, const char* tag,
                                                               const char* text) {
  return fprintf(stderr, "%d %s: %s\n", prio, tag, text);
}
