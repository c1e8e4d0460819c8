// A descriptor that another thread makes readable to end a wait on a socket
// early: the owner of a blocking loop passes it to UdpSocket::ReceiveMany, and
// Signal() from any thread wakes that receive at once, whatever its time-out.
//
// Backed by an eventfd. Should the system refuse one (out of descriptors), the
// event logs an error and has no descriptor; waits then simply run their
// whole time-out, as they would without it.
//
// Signal() may be called from any thread at any time; Drain() belongs to the
// waiting thread.
#ifndef MEDIA_COMMON_WAKEUP_EVENT_H_
#define MEDIA_COMMON_WAKEUP_EVENT_H_

namespace cloud::zentrik::media {

class WakeupEvent {
 public:
  WakeupEvent();
  WakeupEvent(const WakeupEvent&) = delete;
  WakeupEvent& operator=(const WakeupEvent&) = delete;
  virtual ~WakeupEvent();

  // Makes the descriptor readable until the next Drain().
  void Signal();
  // Makes it unreadable again; true when it had been signalled.
  bool Drain();

  // -1 when the system refused one.
  int descriptor() const { return descriptor_; }

 private:
  const int descriptor_;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_WAKEUP_EVENT_H_
