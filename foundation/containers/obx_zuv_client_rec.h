// The client entry of the Zuv server's client lists and the shared list of
// them. They live this low because the flat play queue carries them from the
// protocol thread to the engine; the protocol's parsers and the domain
// enumerations fill and name them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One client of the network. A default (zeroed) entry has empty texts and
// every number and flag 0.
struct TZUVClientRec {
  std::u16string ID;     // identifier
  std::u16string ON;     // callsign (operator name)
  std::u16string NN;     // country
  std::u16string CT;     // city
  std::u16string BC;     // band and channel
  std::u16string DS;     // description
  int32_t Sequence = 0;  // running number of the copies handed out by record events
  uint8_t Status = 0;    // visible status: 0 available, 1 not available, 2 absent
  bool Muted = false;
  bool LO = false;
  uint8_t ClientType = 0;  // 0 crosslink, 1 gateway, 2 PC
  bool UTF8 = false;       // the server sent the texts as UTF-8
};

// Copies every field of from into to but Sequence, which stays to's own (a
// copy handed out by a record event numbers itself).
inline void CopyClientFields(const TZUVClientRec& from, TZUVClientRec& to) {
  to.ID = from.ID;
  to.ON = from.ON;
  to.NN = from.NN;
  to.CT = from.CT;
  to.BC = from.BC;
  to.DS = from.DS;
  to.Status = from.Status;
  to.Muted = from.Muted;
  to.LO = from.LO;
  to.ClientType = from.ClientType;
  to.UTF8 = from.UTF8;
}

// A client list as handed between threads: immutable once shared, so a
// queued list never changes under its reader; whoever changes the list
// builds a new one.
using TZUVClientsArray = std::shared_ptr<const std::vector<TZUVClientRec>>;
