// The data paths' AEAD contexts for session keys: one per thread, lent for
// one seal or open at a time, and made to forget as keys are wiped.
//
// A context keeps the last key it used (AeadContext caches it, and so does
// OpenSSL's cipher state), so a keypair's keys would outlive the keypair in
// every thread that last used them, idle ones most of all. So when a
// keypair is destroyed (~Keypair) forgetSessionKeys() reaches every thread's
// context: one not lent forgets at once, on the destroying thread; one lent
// forgets as soon as the seal or open in progress ends, the destroying
// thread waiting for that. When forgetSessionKeys() returns, no context
// holds any key it held before the call.
#pragma once

#include "engine/crypto.hpp"

namespace wg {

struct SessionAeadSlot;

// The calling thread's context, lent while this object lives. Keep it for
// one seal or open: forgetSessionKeys() waits for it to be given back, so a
// thread that holds one must not drop a keypair meanwhile.
class SessionAead {
 public:
  SessionAead();
  ~SessionAead();
  SessionAead(const SessionAead&) = delete;
  SessionAead& operator=(const SessionAead&) = delete;

  AeadContext& context();

 private:
  SessionAeadSlot& slot_;
};

// Makes every thread's context forget its key and its last message (see
// above). Thread-safe.
void forgetSessionKeys();

}  // namespace wg
