// Keeps the library's log lines out of a fuzzing run.
//
// Every refused datagram logs a line, and millions of them would drown the
// fuzzer's own output and slow it down. QuietLibraryLog() silences the
// library's standard error stream but still writes fatal lines (a failed
// check) to file descriptor 2, so the reason of an abort shows beside the
// sanitizer's report. With ZENTRIK_FUZZ_LOG set in the environment nothing is
// silenced. Call once, from LLVMFuzzerInitialize; not thread-safe.
#ifndef FUZZ_FUZZ_LOGGING_H_
#define FUZZ_FUZZ_LOGGING_H_

namespace cloud::zentrik::fuzz {

void QuietLibraryLog();

}  // namespace cloud::zentrik::fuzz

#endif  // FUZZ_FUZZ_LOGGING_H_
