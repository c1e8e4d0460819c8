// Reads what a client sends to either peer: opens (or, on a clear channel,
// parses) one datagram into a Signal, and judges registrations.
//
// A sealed Register carries the client id as associated data, in clear at
// the end of its envelope; every other sealed signal carries none. A
// datagram that ends with the client id is therefore opened with it, any
// other without. A registration is accepted when it is a Register whose
// client_id is the expected id, whose key field, when present and when the
// server has a key, names the server's key, and which, on a sealed channel,
// was sealed with the client id. Every refusal is one warning line; nothing
// a client sends can reach a check. A sealed datagram that does not open is
// told apart by the nonce prefix in its envelope: the prefix of the other
// channel means a client with its two ports swapped, this channel's prefix
// another key. Single-threaded.
//
// On a sealed channel the reader keeps the replay window of the client's
// stream (one client id, one key, one nonce prefix): a signal whose nonce
// was read before, or is older than the window, is refused like an
// unreadable one. Nothing of it outlives the reader: a server that starts
// again under the same key takes the first signal it opens as fresh.
#ifndef SERVER_CLIENT_SIGNAL_READER_H_
#define SERVER_CLIENT_SIGNAL_READER_H_

#include <cstdint>
#include <string>

#include "media/common/replay_window.h"
#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::server {

class ClientSignalReader {
 public:
  // |decryptor| (null: the channel is clear) stays owned by the caller and
  // must outlive the reader; |prefix| is the nonce prefix it opens, which
  // the clients of this channel seal with. |key_text| is the server's key as
  // hexadecimal text, empty when it has none.
  ClientSignalReader(const std::string& client_id, const std::string& key_text,
                     media::SignalCryptor* decryptor, media::NoncePrefix prefix = 0);
  virtual ~ClientSignalReader() = default;

  // Opens or parses the |length| bytes at |data| (which opening may
  // overwrite) into |signal|. |*with_client_id| tells whether the client id
  // was the associated data. False (logged) when the datagram is unreadable
  // or replayed (then replayed() is true). |*newest| (may be null) tells
  // whether the signal is newer than every signal read before, which a
  // clear channel, without nonces, cannot tell: there it is always true.
  [[nodiscard]] bool Read(uint8_t* data, int length, proto::Signal* signal, bool* with_client_id,
                          bool* newest = nullptr);
  // Whether the last Read refused a replayed signal.
  bool replayed() const { return replayed_; }

  // Whether |signal|, as returned by Read, is a registration to accept.
  [[nodiscard]] bool Accepts(const proto::Signal& signal, bool with_client_id) const;

 private:
  bool EndsWithClientId(const uint8_t* data, int length) const;
  bool KeyMatches(const std::string& key_text) const;

  const std::string client_id_;
  const std::string key_bytes_;
  media::SignalCryptor* const decryptor_;
  const media::NoncePrefix prefix_;
  media::ReplayWindow window_;
  bool replayed_ = false;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_CLIENT_SIGNAL_READER_H_
