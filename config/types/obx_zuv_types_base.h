// The lowest domain types: the password cycle, the IP-version preference
// that the listener and the settings share, and the checked conversion that
// turns an outside number (wire byte, file field, command-channel value)
// into a domain enumeration. Included by every unit with Zuv enumerations.
#pragma once

#include <cstdint>
#include <type_traits>

// Number of values of a domain enumeration; specialised next to each one.
template <typename E>
struct TZUVEnumCount;

// True and value set when ordinal names a value of E (0 .. count - 1);
// false and value untouched otherwise. The only way an outside number
// becomes an enumeration.
template <typename E>
bool TryEnumFromOrdinal(int64_t ordinal, E& value) {
  static_assert(std::is_enum_v<E>, "TryEnumFromOrdinal needs an enumeration");
  if (ordinal < 0 || ordinal >= static_cast<int64_t>(TZUVEnumCount<E>::Value)) return false;
  value = static_cast<E>(ordinal);
  return true;
}

// Which password the current login attempt uses.
enum TZUVPasswordCycle : uint8_t { dpc_Static, dpc_DynEMailOnly, dpc_DynEMailServer };
template <>
struct TZUVEnumCount<TZUVPasswordCycle> {
  static constexpr int Value = 3;
};

// IP versions a listener binds or a connection prefers: both, IPv4 only,
// IPv6 only. Also used by the listener thread of the command channel.
enum TSynapseListenerIPVersions : uint8_t { ipver_46, ipver_4, ipver_6 };
template <>
struct TZUVEnumCount<TSynapseListenerIPVersions> {
  static constexpr int Value = 3;
};
