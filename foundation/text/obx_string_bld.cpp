#include "foundation/text/obx_string_bld.h"

#include "foundation/base/obx_exception.h"
#include "foundation/text/obx_types.h"

namespace {

// The growth rule in 64-bit arithmetic; n is at most kStringBldMaxLen, so
// the result fits the 32-bit Cap.
size_t GrownCap(size_t n) {
  return (n + n / 2 + 63) & ~static_cast<size_t>(63);
}

std::u16string_view NormalisedView(std::u16string_view host) {
  if (host == u"::0") return u"::";
  if (host == u"[::0]") return u"[::]";
  return host;
}

// The three pieces of an address text in order: what goes before the host,
// the host itself, and what goes between host and port.
struct AddressParts {
  std::u16string_view open, host, close;
};

AddressParts SplitAddress(std::u16string_view host) {
  if (host.find(u':') == std::u16string_view::npos) return {u"", host, u":"};
  if (host.find(u'[') != std::u16string_view::npos) return {u"", NormalisedView(host), u":"};
  return {u"[", NormalisedView(host), u"]:"};
}

}  // namespace

void TStringBldU::Init(int32_t capacity) {
  const size_t c = capacity > 64 ? static_cast<size_t>(capacity) : 64;
  if (c > static_cast<size_t>(kStringBldMaxLen)) throw EOutOfMemory();
  Len = 0;
  Buffer.clear();  // keeps the allocation, so a re-Init of the same size is free
  const size_t cap = GrownCap(c);
  Buffer.resize(cap);
  Cap = static_cast<int32_t>(cap);
}

void TStringBldU::Grow(size_t n) {
  if (n > static_cast<size_t>(kStringBldMaxLen)) throw EOutOfMemory();
  const size_t cap = GrownCap(n);
  // Characters past Len are garbage; resize keeps the first Len.
  Buffer.resize(cap);
  Cap = static_cast<int32_t>(cap);
}

void TStringBldU::AddInt(int32_t v) {
  char16_t buf[32];
  int32_t count;
  const char16_t* p = WriteDecW(buf, 32, v, count);
  Add(std::u16string_view(p, static_cast<size_t>(count)));
}

void TStringBldU::AddInt64(int64_t v) {
  char16_t buf[32];
  int32_t count;
  const char16_t* p = WriteDec64W(buf, 32, v, count);
  Add(std::u16string_view(p, static_cast<size_t>(count)));
}

void TStringBldU::AddHostPort(std::u16string_view host, std::u16string_view port) {
  const AddressParts a = SplitAddress(host);
  // One extension for the whole address: a failing append changes nothing.
  char16_t* p = Extend(a.open.size() + a.host.size() + a.close.size() + port.size());
  for (const std::u16string_view piece : {a.open, a.host, a.close, port}) {
    p += piece.copy(p, piece.size());
  }
}

std::u16string TStringBldU::ToString() const {
  const size_t len = Len > 0 ? static_cast<size_t>(Len) : 0;
  return Buffer.substr(0, len);
}

std::u16string FormatHostPort(std::u16string_view host, std::u16string_view port) {
  const AddressParts a = SplitAddress(host);
  std::u16string s;
  s.reserve(a.open.size() + a.host.size() + a.close.size() + port.size());
  s.append(a.open).append(a.host).append(a.close).append(port);
  return s;
}

std::u16string NormaliseAnyAddress(std::u16string_view host) {
  return std::u16string(NormalisedView(host));
}
