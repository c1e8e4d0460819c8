// Decides whether a datagram from a client is a registration the server
// accepts, for both peers.
//
// Sealed registrations (AES-GCM envelope whose associated data is the client
// id, in clear at its end) are opened with the decryptor given; clear ones
// are parsed as they are. A registration is accepted when it is a Signal
// carrying a Register whose client_id is the expected id and whose key, when
// the field is present and the server has a key, names the server's key.
// Anything else is refused with one warning line; nothing a client sends can
// reach a check. Also tells sealed registrations apart from the other sealed
// signals of the same stream (which carry no associated data), so that each
// is opened once with the right form. Single-threaded.
#ifndef SERVER_REGISTRATION_CHECKER_H_
#define SERVER_REGISTRATION_CHECKER_H_

#include <cstdint>
#include <string>

#include "media/common/signal_cryptor.h"
#include "proto/control.pb.h"

namespace cloud::zentrik::server {

class RegistrationChecker {
 public:
  // |decryptor| (may be null: registrations arrive in clear) stays owned by
  // the caller and must outlive the checker. |key_text| is the server's key
  // as hexadecimal text, empty when it has none.
  RegistrationChecker(const std::string& client_id, const std::string& key_text,
                      media::SignalCryptor* decryptor);
  virtual ~RegistrationChecker() = default;

  // True when the |length| bytes end with the client id as a sealed
  // registration's associated data would.
  bool LooksSealedRegistration(const uint8_t* data, int length) const;

  // Opens or parses the datagram into |signal| and checks it. Returns true
  // for an accepted registration; |signal| then holds it.
  [[nodiscard]] bool Check(uint8_t* data, int length, proto::Signal* signal);

  // Whether a Register's key field names the server's key.
  bool KeyMatches(const std::string& key_text) const;

 private:
  const std::string client_id_;
  const std::string key_bytes_;
  media::SignalCryptor* const decryptor_;
};

}  // namespace cloud::zentrik::server

#endif  // SERVER_REGISTRATION_CHECKER_H_
