// Statistics of a ControlStreamer since its construction, across every
// Connect and Send. The streamer publishes a snapshot after every event;
// any thread may take the latest one at any time, also while a Connect waits
// for the server. Times are microseconds on the monotonic clock.
#ifndef MEDIA_CONTROL_STREAMER_STATS_H_
#define MEDIA_CONTROL_STREAMER_STATS_H_

#include <cstdint>

namespace cloud::zentrik::media {

// A record of 64-bit words only, copied into a Java long[] in declaration
// order. Fields are only ever appended, never moved.
struct ControlStreamerStats {
  // When the snapshot was taken (by the reader).
  int64_t taken_at_us = 0;
  // Connect calls.
  int64_t connects = 0;
  // Register signals sent by the handshakes.
  int64_t registrations_sent = 0;
  // Handshake replies by kind: RegisterAck, Shutdown, and any other signal
  // (which makes the handshake register again).
  int64_t register_acks_received = 0;
  int64_t shutdowns_received = 0;
  int64_t other_replies_received = 0;
  // Signals sealed and sent whole by Send, and those it could not (sealing
  // refused, short or failed send, or no connection yet).
  int64_t signals_sent = 0;
  int64_t signals_not_sent = 0;
  // Signals received and opened, and datagrams that did not open or parse
  // as a signal.
  int64_t signals_received = 0;
  int64_t signals_failed_to_open = 0;
  // Signals that opened but were dropped by the replay window: opened
  // before, older than the window, or, during a Connect, not newer than
  // what the server sent before it began.
  int64_t signals_replayed = 0;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_CONTROL_STREAMER_STATS_H_
