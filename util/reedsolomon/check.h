// Fatal checks for the finite-field and Reed-Solomon code, which must not
// depend on media/. A failed RS_CHECK writes one line in the library's form,
// "<base name>:<line> Check failed: <condition> <message>\n", to the Android
// log (tag "native", fatal priority) and to stderr, logs "terminating.\n" and
// aborts. Checks guard contracts inside this code only.
#ifndef UTIL_REEDSOLOMON_CHECK_H_
#define UTIL_REEDSOLOMON_CHECK_H_

#include <sstream>

namespace cloud::zentrik::reedsolomon::internal {

// Collects the text of a failed check; the destructor writes it and aborts.
class CheckFailure {
 public:
  CheckFailure(const char* file, int line);
  CheckFailure(const CheckFailure&) = delete;
  CheckFailure& operator=(const CheckFailure&) = delete;
  [[noreturn]] ~CheckFailure();

  std::ostream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
};

struct CheckVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace cloud::zentrik::reedsolomon::internal

#define RS_CHECK(condition)                                                                    \
  (condition)                                                                                  \
      ? (void)0                                                                                \
      : ::cloud::zentrik::reedsolomon::internal::CheckVoidify() &                              \
            ::cloud::zentrik::reedsolomon::internal::CheckFailure(__FILE__, __LINE__).stream() \
                << "Check failed: " #condition " "

#endif  // UTIL_REEDSOLOMON_CHECK_H_
