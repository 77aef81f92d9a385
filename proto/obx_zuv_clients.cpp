/*
 * Turns the server's client-list and client-record payloads into records and hands them on. Whole
 * lists and edits end in list_, which QueueClientList puts on the play queue as a shared pointer;
 * shared_ remembers that another holder may be reading that array, so the next edit works on a
 * copy. Single records for the talker and the messenger arrive either directly or by index from a
 * record cache, and are reported through events with a running sequence number. The Read methods
 * reuse line_ as their line buffer, so pointers into it last only until the next line is read.
 * Malformed input is mostly raised as an Exception.
 */
#include "proto/obx_zuv_clients.h"

#include <utility>

#include "config/types/obx_zuv_cli_types.h"
#include "config/types/obx_zuv_shared_helpers.h"
#include "config/types/obx_zuv_types.h"
#include "foundation/base/obx_exception.h"
#include "foundation/charset/obx_ansi_unicode_converter.h"
#include "foundation/containers/obx_zuv_queue_cmd.h"
#include "foundation/text/obx_types.h"
#include "proto/obx_zuv_payload_read.h"

namespace {

constexpr char kCountError[] = "invalid number of lines at list of client";
constexpr char kCacheRangeError[] = "Cache index is out of cache range";
constexpr char kCacheNotSetError[] = "Cache value is not set";
// Sizes the stack array in ParseClientLineText and is handed to the tag parser as its capacity;
// both uses must stay equal.
constexpr int32_t kMaxTextFields = 30;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The status pair as a byte; false for a non-hex digit or a status or client
// type of 3.
bool StatusByte(const char* chars, uint8_t& b) {
  // Both characters are read before either is tested, so the caller must supply two readable
  // bytes.
  const int hi = HexDigit(chars[0]);
  const int lo = HexDigit(chars[1]);
  if (hi < 0 || lo < 0) return false;
  const int v = hi * 16 + lo;
  // Two bits can hold 3, but neither the status (bits 0-1) nor the client type (bits 4-5) has such
  // a value. "03" and "30" are refused, and b is written only on success.
  if ((v & 0x03) == 0x03 || (v & 0x30) == 0x30) return false;
  b = static_cast<uint8_t>(v);
  return true;
}

// Splits the byte into its fields. For example "95" is binary 1001 0101: status 1, LO set, not
// muted, client type 1, UTF8 set. Bit 0x40 is ignored.
void ApplyStatusByte(uint8_t b, TZUVClientRec& rec) {
  rec.Status = b & 0x03;
  rec.LO = (b & 0x04) != 0;
  rec.Muted = (b & 0x08) != 0;
  rec.ClientType = (b >> 4) & 0x03;
  rec.UTF8 = (b & 0x80) != 0;
}

// Texts reach log lines and the console: no unit below 32 survives, whatever
// the charset made of the bytes.
void BlankControlUnits(std::u16string& s) {
  for (char16_t& c : s) {
    if (c < 32) c = u' ';
  }
}

bool HasByteBelow32(const char* p, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    if (static_cast<uint8_t>(p[i]) < 32) return true;
  }
  return false;
}

// Empties only the six texts; status, client type and flags keep their values.
void ClearTexts(TZUVClientRec& rec) {
  rec.ID.clear();
  rec.ON.clear();
  rec.NN.clear();
  rec.CT.clear();
  rec.BC.clear();
  rec.DS.clear();
}

// The bytes of a text field's value with the ends trimmed (every byte below
// 33) and the bytes below 32 inside blanked. p points into the line, or into
// scratch when a byte had to be blanked.
void CleanValue(const TTaggedField& f, std::string& scratch, const char*& p, int32_t& len) {
  p = f.Value;
  len = f.ValueLength;
  TrimPtr(p, len);
  // The line is const, so blanking needs a copy, made only when a control byte is present. When it
  // is made, p stays valid only until scratch is used for the next field.
  if (len > 0 && HasByteBelow32(p, len)) {
    scratch.assign(p, static_cast<size_t>(len));
    ReplaceControlChars(&scratch[0], len);
    p = scratch.data();
  }
}

// A missing or empty field gives an empty string, so assigning the result clears a text left from
// an earlier parse. scratch is shared between calls to reuse its storage; that works because each
// value is converted before the next call overwrites it.
std::u16string TextField(const TTaggedFields& fields, const char* tag, int32_t tag_length,
                         TAnsiUnicodeConverter& converter, std::string& scratch) {
  const TTaggedField* f = FindTaggedField(fields, tag, tag_length);
  if (f == nullptr || f->ValueLength < 1) return std::u16string();
  const char* p = nullptr;
  int32_t len = 0;
  CleanValue(*f, scratch, p, len);
  std::u16string s = converter.BufToUnicode(p, len);
  BlankControlUnits(s);
  return s;
}

// The record's UTF-8 flag takes precedence over the converter, and without a converter each byte
// becomes the character of the same code. Unlike TextField, this does not trim the ends of the
// value.
std::u16string DecodeTlvValue(const char* p, int32_t len, bool utf8,
                              TAnsiUnicodeConverter* converter) {
  std::u16string s;
  if (utf8) {
    s = Utf8BufToUnicode(p, len);
  } else if (converter != nullptr) {
    s = converter->BufToUnicode(p, len);
  } else {
    s = WidenLatin1Buf(p, len);
  }
  BlankControlUnits(s);
  return s;
}

// "Unknown client list format: " + reason + ": " + the line, each byte taken
// as the character of the same code and control characters escaped, so the
// raw line cannot break the log line that shows the message.
[[noreturn]] void RaiseEditError(const std::string& reason, const std::string& line) {
  const std::u16string text = u"Unknown client list format: " + WidenLatin1(reason) + u": " +
                              EscapeControlChars(WidenLatin1(line));
  throw Exception(UnicodeToExceptionText(text));
}

// One edit line applied to list; raises Exception with the bare reason.
void ApplyEditLineCore(std::vector<TZUVClientRec>& list, const std::string& line,
                       TAnsiUnicodeConverter* converter) {
  const char* p = line.data();
  const int32_t len = static_cast<int32_t>(line.size());
  // Five characters are the least an edit can have: four hex digits of index and one command
  // character. "0003-2" means index 3, command '-', count 2.
  if (len < 5) throw Exception("Wrong length");
  uint32_t value = 0;
  if (!HexToUInt32(p, 4, value)) throw Exception("Wrong index");
  // Four hex digits: 0..65535, never negative.
  const int32_t index = static_cast<int32_t>(value);
  const int32_t size = static_cast<int32_t>(list.size());
  switch (p[4]) {
    case '*':
      if (index >= size) throw Exception("Wrong index");
      if (len < 7) throw Exception("Wrong length");
      // A pair that cannot be decoded leaves the entry as it was.
      DecodeClientStatus(p + 5, list[static_cast<size_t>(index)]);
      return;
    case '+': {
      // The record is built apart from the list, so a line that fails to parse adds nothing.
      TZUVClientRec rec;
      ClearClientRec(rec);
      ParseClientLineTLV(p + 5, len - 5, rec, converter);
      // The list never passes the cap, however many inserts arrive.
      if (size >= kZuvClientListMax) throw Exception("Invalid index");
      InsertClientRec(list, rec, index);
      return;
    }
    case '-': {
      // A bare "0003-" deletes one entry; text after the command must parse as a number.
      int32_t count = 1;
      if (len > 5 && !TryParseIntBuf(p + 5, len - 5, count)) {
        throw Exception("Wrong delete count");
      }
      DeleteClientRecs(list, index, count);
      return;
    }
    case '=': {
      if (index >= size) throw Exception("Wrong index");
      TZUVClientRec& entry = list[static_cast<size_t>(index)];
      // The replacement is built in a separate record and moved in only after the parse succeeds,
      // so a bad line leaves the entry as it was. Texts missing from the line are not carried over
      // from the old entry.
      TZUVClientRec rec;
      rec.Sequence = entry.Sequence;
      ClearClientRec(rec);
      ParseClientLineTLV(p + 5, len - 5, rec, converter);
      entry = std::move(rec);
      return;
    }
    default:
      throw Exception("Wrong command");
  }
}

void ApplyEditLine(std::vector<TZUVClientRec>& list, const std::string& line,
                   TAnsiUnicodeConverter* converter) {
  // The core raises short reasons such as "Wrong index". They are caught here, where the complete
  // line is at hand, and raised again with the line attached.
  try {
    ApplyEditLineCore(list, line, converter);
  } catch (const Exception& e) {
    RaiseEditError(e.Message(), line);
  }
}

}  // namespace

// ---- Line parsers.

bool DecodeClientStatus(const char* chars, TZUVClientRec& rec) {
  // rec is changed only when both characters decode; on false it keeps its previous status and
  // flags. chars must point to at least two bytes.
  uint8_t b = 0;
  if (chars == nullptr || !StatusByte(chars, b)) return false;
  ApplyStatusByte(b, rec);
  return true;
}

void ParseClientLineText(const char* line, int32_t length, TZUVClientRec& rec,
                         TAnsiUnicodeConverter& converter) {
  TTaggedField items[kMaxTextFields];
  TTaggedFields fields;
  fields.Items = items;
  fields.Capacity = kMaxTextFields;
  const int32_t n = (line != nullptr && length > 0) ? ParseTaggedFields(fields, line, length) : 0;
  // A line without a single tagged field empties the texts but leaves status, client type and
  // flags as the caller passed them.
  if (n <= 0) {
    ClearTexts(rec);
    return;
  }
  // Texts of this format go through the converter, so a UTF-8 flag left in a reused record must
  // not survive.
  rec.UTF8 = false;

  const TTaggedField* s = FindTaggedField(fields, "S", 1);
  if (s == nullptr) {
    rec.Status = vs_Available;
    rec.LO = false;
  } else {
    // An S field that is present but empty becomes '\0' and lands in the default branch: absent,
    // with LO set. That differs from a missing S field, which means available.
    const char c = s->ValueLength > 0 ? s->Value[0] : '\0';
    switch (c) {
      case '0':
      case '1':
      case '2':
        rec.Status = static_cast<uint8_t>(c - '0');
        rec.LO = false;
        break;
      case '5':
      case '6':
        // '5' and '6' are statuses 0 and 1 with LO set, so '6' gives status 1.
        rec.Status = static_cast<uint8_t>(c - '5');
        rec.LO = true;
        break;
      default:
        rec.Status = vs_Absent;
        rec.LO = true;
        break;
    }
  }

  const TTaggedField* m = FindTaggedField(fields, "M", 1);
  // Only the first character counts, and anything but '0' mutes; a missing or empty field does
  // not.
  rec.Muted = m != nullptr && m->ValueLength > 0 && m->Value[0] != '0';

  std::string scratch;
  rec.NN = TextField(fields, "NN", 2, converter, scratch);
  rec.CT = TextField(fields, "CT", 2, converter, scratch);
  rec.BC.clear();
  if (const TTaggedField* bc = FindTaggedField(fields, "BC", 2);
      bc != nullptr && bc->ValueLength > 0) {
    const char* p = nullptr;
    int32_t len = 0;
    CleanValue(*bc, scratch, p, len);
    // The client type is first derived from the trimmed bytes of BC. The CL field below is handled
    // afterwards so that an explicit type wins. With neither field present, rec keeps the type it
    // came with.
    rec.ClientType = ClientTypeFromBandChannel(p, len);
    rec.BC = converter.BufToUnicode(p, len);
    BlankControlUnits(rec.BC);
  }
  if (const TTaggedField* cl = FindTaggedField(fields, "CL", 2);
      cl != nullptr && cl->ValueLength > 0) {
    const char c = cl->Value[0];
    // Values other than '0' to '2' are ignored, leaving the type found so far.
    if (c >= '0' && c <= '2') rec.ClientType = static_cast<uint8_t>(c - '0');
  }
  rec.ON = TextField(fields, "ON", 2, converter, scratch);
  rec.ID = TextField(fields, "ID", 2, converter, scratch);
  rec.DS = TextField(fields, "DS", 2, converter, scratch);
}

void ParseClientLineText(const std::string& line, TZUVClientRec& rec,
                         TAnsiUnicodeConverter& converter) {
  ParseClientLineText(line.data(), static_cast<int32_t>(line.size()), rec, converter);
}

// Reads two hex status characters, then a run of tag, hex length and value. Since storing waits
// until the whole line has passed its checks, an Exception from those checks leaves rec untouched.
// A tag that is absent leaves its text in rec unchanged, so a caller that wants no leftovers must
// pass a cleared record.
void ParseClientLineTLV(const char* bytes, int32_t length, TZUVClientRec& rec,
                        TAnsiUnicodeConverter* converter) {
  if (bytes == nullptr || length < 2) throw Exception("Data is too short");
  uint8_t status = 0;
  if (!StatusByte(bytes, status)) throw Exception("Invalid status");

  // The whole line is walked and checked before any value is decoded or
  // stored. A repeated tag: the last value counts.
  struct TValue {
    const char* p = nullptr;
    int32_t len = 0;
    bool present = false;
  };
  enum { kON, kBC, kDS, kNN, kCT, kID, kFieldCount };
  // The entries point into the caller's bytes and copy nothing, so the line must stay in place
  // until the decoding loop at the end.
  TValue values[kFieldCount];
  const char* cursor = bytes + 2;
  const char* const end = bytes + length;
  while (cursor < end) {
    const uint8_t tag = static_cast<uint8_t>(*cursor++);
    int32_t value_length = 0;
    if (!ReadHexLengthUnbounded(cursor, end, value_length)) throw Exception("Invalid TLV");
    // Compared with what is left before the value is touched; 64 bits, so
    // no header value can wrap the comparison.
    if (static_cast<int64_t>(value_length) > static_cast<int64_t>(end - cursor)) {
      throw Exception("Invalid format client line");
    }
    // An unknown tag, '7' for instance, keeps field at -1: its value is skipped by its length and
    // the walk goes on, so extra fields do not make the line invalid.
    int field = -1;
    switch (tag) {
      case '2':
        field = kON;
        break;
      case '3':
        field = kBC;
        break;
      case '4':
        field = kDS;
        break;
      case '5':
        field = kNN;
        break;
      case '6':
        field = kCT;
        break;
      case '8':
        field = kID;
        break;
      default:
        break;
    }
    if (field >= 0) values[field] = TValue{cursor, value_length, true};
    cursor += value_length;
  }

  // The status goes in first because its UTF8 bit decides how the texts below are decoded.
  ApplyStatusByte(status, rec);
  const bool utf8 = rec.UTF8;
  // The order must match the enum above, since both arrays are indexed by it.
  std::u16string* const targets[kFieldCount] = {&rec.ON, &rec.BC, &rec.DS,
                                                &rec.NN, &rec.CT, &rec.ID};
  for (int i = 0; i < kFieldCount; ++i) {
    if (values[i].present)
      *targets[i] = DecodeTlvValue(values[i].p, values[i].len, utf8, converter);
  }
}

const TZUVClientRec* FindClientByKey(const std::vector<TZUVClientRec>& clients,
                                     const std::u16string& id) {
  // Without this test an empty key would read id[0] and match the first entry that has no ID.
  // Among duplicates the first entry wins. The returned pointer lasts only as long as the vector
  // is not changed.
  if (id.empty()) return nullptr;
  for (const TZUVClientRec& c : clients) {
    // The first unit rules most entries out before the whole compare.
    if (c.ID.size() == id.size() && c.ID[0] == id[0] && c.ID == id) return &c;
  }
  return nullptr;
}

// ---- TZUVClientLists.

TZUVClientLists::TZUVClientLists(TZUVConnection& conn, TAnsiUnicodeConverter& converter,
                                 TZUVQueueFlat& play_queue)
    : conn_(conn),
      converter_(converter),
      play_queue_(play_queue),
      list_(std::make_shared<TList>()) {
  line_.reserve(kZuvPayloadLineMax);
}

void TZUVClientLists::ReadHeaderBytes() {
  // Two bytes whose meaning the client does not use.
  char header[2];
  // The bytes must still be consumed, or the count that follows would be read from the wrong
  // place.
  ReadPayloadExact(conn_, header, 2);
}

void TZUVClientLists::ReplaceAndQueue(std::shared_ptr<TList> list) {
  list_ = std::move(list);
  // Nobody else holds a freshly built array, so the mark is dropped before queueing;
  // QueueClientList sets it again if the queue takes the list.
  shared_ = false;
  QueueClientList();
}

void TZUVClientLists::ReadClientListText() {
  ReadHeaderBytes();
  const int32_t count = ReadPayloadCount(conn_, line_, kZuvClientListMax, kCountError);
  // The array grows only as lines arrive, so a count alone cannot make it
  // allocate.
  auto list = std::make_shared<TList>();
  for (int32_t i = 0; i < count; ++i) {
    ReadPayloadLine(conn_, line_);
    list->emplace_back();
    ParseClientLineText(line_, list->back(), converter_);
  }
  ReplaceAndQueue(std::move(list));
}

void TZUVClientLists::ReadClientListCount() {
  const int32_t count = ReadPayloadCount(conn_, line_, kZuvClientListMax, kCountError);
  // This payload has a count but no lines and no header bytes. It produces that many default
  // records, which later edits can fill by index.
  ReplaceAndQueue(std::make_shared<TList>(static_cast<size_t>(count)));
}

void TZUVClientLists::ReadClientListFull() {
  ReadHeaderBytes();
  const int32_t count = ReadPayloadCount(conn_, line_, kZuvClientListMax, kCountError);
  auto list = std::make_shared<TList>();
  for (int32_t i = 0; i < count; ++i) {
    ReadPayloadLine(conn_, line_);
    list->emplace_back();
    ParseClientLineTLV(line_.data(), static_cast<int32_t>(line_.size()), list->back(), &converter_);
  }
  ReplaceAndQueue(std::move(list));
}

// Applies edit lines in order, so each index refers to the list as the lines before it left it. If
// a line raises, the edits already made stay in list_ and nothing is queued. A count of 0 copies
// nothing and queues the current list again.
void TZUVClientLists::ReadClientListDiff() {
  ReadHeaderBytes();
  const int32_t count = ReadPayloadCount(conn_, line_, kZuvClientListMax, kCountError);
  if (count > 0 && shared_) {
    // The engine may be reading the handed-over array: edits go to a copy,
    // made once per payload, which becomes the current list.
    list_ = std::make_shared<TList>(*list_);
    shared_ = false;
  }
  for (int32_t i = 0; i < count; ++i) {
    ReadPayloadLine(conn_, line_);
    ApplyEditLine(*list_, line_, &converter_);
  }
  QueueClientList();
}

void TZUVClientLists::QueueClientList() {
  TZUVQueueFlatRecord rec;
  rec.Kind = QCMD_CLIENTSLIST;
  // This shares the array and does not copy it, which is why edits must respect shared_ from here
  // on.
  rec.Clients = list_;
  // A list still waiting behind the head is replaced rather than joined, so
  // a server that sends lists faster than the engine drains them holds at
  // most two arrays in the queue.
  if (!play_queue_.PutClientList(rec, reserved_slots_)) return;
  shared_ = true;
  if (OnClientListQueued) OnClientListQueued();
}

// Advances the counter only when the event is really going to be raised, so delivered records
// carry consecutive numbers. The record events of this class share the one counter.
bool TZUVClientLists::NextSequence(bool event_set) {
  if (!record_events_ || !event_set) return false;
  // Wraps like the 32-bit counter it is, without signed overflow.
  sequence_ = static_cast<int32_t>(static_cast<uint32_t>(sequence_) + 1u);
  return true;
}

void TZUVClientLists::ReadSelectedRecord(TZUVClientRec& rec, bool& valid,
                                         const TZUVClientRecordEvent& event) {
  ReadPayloadLine(conn_, line_);
  // A line that does not parse raises here, before valid or the sequence changes.
  ParseClientLineTLV(line_.data(), static_cast<int32_t>(line_.size()), rec, &converter_);
  valid = true;
  if (NextSequence(static_cast<bool>(event))) {
    // The number is stamped on a copy, so the stored record keeps its own Sequence.
    TZUVClientRec copy = rec;
    copy.Sequence = sequence_;
    event(copy);
  }
}

void TZUVClientLists::ReadTalkerRecord() {
  ReadSelectedRecord(talker_, talker_valid_, OnTalkerRecord);
}

void TZUVClientLists::ReadMessengerRecord() {
  ReadSelectedRecord(messenger_, messenger_valid_, OnMessengerRecord);
}

// Reads a line that starts with a cache index. With whole_line the index must be all there is;
// otherwise rest and rest_length describe the record text behind it. rest points into line_, so it
// must be used before the next line is read.
int32_t TZUVClientLists::ReadCacheIndexLine(bool whole_line, const char*& rest,
                                            int32_t& rest_length) {
  ReadPayloadLine(conn_, line_);
  rest = line_.data();
  rest_length = static_cast<int32_t>(line_.size());
  int32_t index = -1;
  if (!ReadHexLength(rest, rest_length, index) || (whole_line && rest_length != 0) || index < 0 ||
      index >= CacheSize()) {
    throw Exception(kCacheRangeError);
  }
  return index;
}

void TZUVClientLists::StoreCachedRecord() {
  const char* rest = nullptr;
  int32_t rest_length = 0;
  const int32_t index = ReadCacheIndexLine(false, rest, rest_length);
  TCacheEntry& entry = cache_[static_cast<size_t>(index)];
  // Parsed straight into the entry: texts whose tags are missing keep what an earlier store put
  // there. Set follows only after a successful parse, so a bad first line does not make the entry
  // selectable.
  ParseClientLineTLV(rest, rest_length, entry.Rec, &converter_);
  entry.Set = true;
  // The talker and the messenger are copies, so a new version of the entry they were selected from
  // has to be copied again. Both tests are needed because one index can serve both.
  if (index == talker_cache_index_) {
    talker_ = entry.Rec;
    talker_valid_ = true;
  }
  if (index == messenger_cache_index_) {
    messenger_ = entry.Rec;
    messenger_valid_ = true;
  }
  if (NextSequence(static_cast<bool>(OnCacheRecordStored))) {
    TZUVClientRec copy = entry.Rec;
    copy.Sequence = sequence_;
    OnCacheRecordStored(index, copy);
  }
}

void TZUVClientLists::SelectFromCache(TZUVClientRec& rec, bool& valid, int32_t& cache_index,
                                      const TZUVClientIndexRecordEvent& event) {
  const char* rest = nullptr;
  int32_t rest_length = 0;
  const int32_t index = ReadCacheIndexLine(true, rest, rest_length);
  const TCacheEntry& entry = cache_[static_cast<size_t>(index)];
  // Checked before anything is assigned, so selecting an empty entry leaves the previous selection
  // in force.
  if (!entry.Set) throw Exception(kCacheNotSetError);
  rec = entry.Rec;
  valid = true;
  // Remembered so that StoreCachedRecord can refresh this selection when the same entry is stored
  // again.
  cache_index = index;
  if (NextSequence(static_cast<bool>(event))) {
    TZUVClientRec copy = rec;
    copy.Sequence = sequence_;
    event(index, copy);
  }
}

void TZUVClientLists::SelectTalkerFromCache() {
  SelectFromCache(talker_, talker_valid_, talker_cache_index_, OnCacheTalker);
}

void TZUVClientLists::SelectMessengerFromCache() {
  SelectFromCache(messenger_, messenger_valid_, messenger_cache_index_, OnCacheMessenger);
}

// The indexes must be reset along with the cache, or a store into a refilled cache would bring
// back an old selection. The old records stay in memory, but the valid flags hide them.
void TZUVClientLists::ClearRecordCache() {
  cache_.clear();
  talker_valid_ = false;
  messenger_valid_ = false;
  talker_cache_index_ = -1;
  messenger_cache_index_ = -1;
}

// Only grows the cache: entries already there keep their records, and just the added ones are
// cleared. Calling it again at full size does nothing.
void TZUVClientLists::PrepareRecordCache() {
  const size_t old = cache_.size();
  if (old >= static_cast<size_t>(kZuvRecordCacheSize)) return;
  cache_.resize(static_cast<size_t>(kZuvRecordCacheSize));
  for (size_t i = old; i < cache_.size(); ++i) ClearClientRec(cache_[i].Rec);
}

// Looks in the list first, for the two formats that address it by index; an index outside the list
// falls through to the separately received record. The result is a reference: one into the list is
// good only until the list is edited or replaced, while kNone is static and lasts.
const TZUVClientRec& TZUVClientLists::CurrentTalker(int32_t index, uint32_t sef) const {
  static const TZUVClientRec kNone;
  const uint32_t format = sef & static_cast<uint32_t>(ZUV_EXT_LIST_FORMAT_MASK);
  if ((format == fplf_ZUV || format == fplf_DIFF) && index >= 0 &&
      index < static_cast<int32_t>(list_->size())) {
    return (*list_)[static_cast<size_t>(index)];
  }
  // Either of the two bits is enough, and the talker record must also have been received since the
  // last ClearRecordCache.
  if ((sef & 0x880u) != 0 && talker_valid_) return talker_;
  return kNone;
}
